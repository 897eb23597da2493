// Renderer discovery: the NOTIFY reader, the URL and description readers,
// and the whole path with a fake renderer on a second host.
#include "ssdp/renderer_discovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client_host.h"
#include "core/server.h"
#include "platform/net.h"
#include "platform/readiness.h"
#include "ssdp/ssdp.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ClientHost;
using testing_support::WaitUntil;

platform::Ipv4Address Address(const std::string& text) { return platform::Ipv4Address::Parse(text).value(); }

// HOST, CACHE-CONTROL and USN only make the message complete; the reader also accepts a message
// without them, as the mixed-case test shows.
std::string Notify(const std::string& nt, const std::string& nts, const std::string& server,
                   const std::string& location) {
  return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\nLOCATION: " + location +
         "\r\nNT: " + nt + "\r\nNTS: " + nts + "\r\nSERVER: " + server + "\r\nUSN: uuid:x::" + nt + "\r\n\r\n";
}

const std::string kRenderer = "urn:schemas-upnp-org:device:MediaRenderer:1";
// Begins with a mark that makes a description needed, so announcements built with it lead to a
// fetch unless something else rules it out.
const std::string kAllegro = "Allegro-Software-RomPlug/5.40b1 UPnP/1.0";

// ---------------------------------------------------------------------------
// Pure parts

TEST(RendererNotify, ReadsAliveMessagesOfMediaRenderers) {
  // Kept in a named string because the parsed location points into the datagram; a temporary would
  // leave it dangling.
  const std::string plain = Notify(kRenderer, "ssdp:alive", kAllegro, "http://10.0.0.7:80/desc.xml");
  auto n = ssdp::ParseRendererNotify(plain);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->location, "http://10.0.0.7:80/desc.xml");
  EXPECT_EQ(n->server, kAllegro);

  // Header names in any case, values after spaces and tabs.
  std::string mixed = "NOTIFY * http/1.1\r\nlocation:\t http://10.0.0.7/d.xml \t\r\nnt: " + kRenderer +
                      "\r\nNtS: ssdp:alive\r\nServer: Linux DigiOn DiXiM/3\r\n\r\n";
  // Blanks are trimmed at both ends, so the space and tab after d.xml are gone, while the spaces
  // inside the SERVER value stay.
  n = ssdp::ParseRendererNotify(mixed);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->location, "http://10.0.0.7/d.xml");
  EXPECT_EQ(n->server, "Linux DigiOn DiXiM/3");
}

TEST(RendererNotify, IgnoresEverythingElse) {
  // One valid location for all rows, so that a refusal has to come from the part named in `what`.
  const std::string loc = "http://10.0.0.7/desc.xml";
  struct Case {
    const char* what;
    std::string datagram;
  } cases[] = {
      {"byebye", Notify(kRenderer, "ssdp:byebye", kAllegro, loc)},
      {"media server", Notify("urn:schemas-upnp-org:device:MediaServer:1", "ssdp:alive", kAllegro, loc)},
      {"NT in other case", Notify("urn:schemas-upnp-org:device:mediarenderer:1", "ssdp:alive", kAllegro, loc)},
      {"no HTTP/1.1", "NOTIFY * HTTP/1.0\r\nLOCATION: " + loc + "\r\nNT: " + kRenderer +
                          "\r\nNTS: ssdp:alive\r\nSERVER: " + kAllegro + "\r\n\r\n"},
      {"no star", "NOTIFY / HTTP/1.1\r\nLOCATION: " + loc + "\r\nNT: " + kRenderer +
                      "\r\nNTS: ssdp:alive\r\nSERVER: " + kAllegro + "\r\n\r\n"},
      {"no LOCATION",
       "NOTIFY * HTTP/1.1\r\nNT: " + kRenderer + "\r\nNTS: ssdp:alive\r\nSERVER: " + kAllegro + "\r\n\r\n"},
      {"no SERVER", "NOTIFY * HTTP/1.1\r\nLOCATION: " + loc + "\r\nNT: " + kRenderer + "\r\nNTS: ssdp:alive\r\n\r\n"},
      {"no NTS",
       "NOTIFY * HTTP/1.1\r\nLOCATION: " + loc + "\r\nNT: " + kRenderer + "\r\nSERVER: " + kAllegro + "\r\n\r\n"},
      {"empty", ""},
      {"star at the very end", "NOTIFY *"},
  };
  // NT is compared with its exact case, unlike the header names and the protocol name. The last
  // row has nothing after the star, so looking for the version there must not run off the end.
  for (const Case& c : cases) EXPECT_FALSE(ssdp::ParseRendererNotify(c.datagram)) << c.what;
}

TEST(RendererNotify, NeverReadsPastTheDatagram) {
  const std::string full = Notify(kRenderer, "ssdp:alive", kAllegro, "http://10.0.0.7/desc.xml");
  for (std::size_t n = 0; n < full.size(); ++n) {
    std::string prefix = full.substr(0, n);  // own allocation: an over-read shows under ASan
    auto parsed = ssdp::ParseRendererNotify(prefix);
    // A prefix may well be accepted: one cut inside the USN line already holds LOCATION, NT, NTS
    // and SERVER. The location must then still end within the prefix.
    if (parsed) {
      EXPECT_LE(parsed->location.data() + parsed->location.size(), prefix.data() + prefix.size());
    }
  }
}

// Either the SERVER text or the location can mark a renderer. The Allegro name counts only at the
// start of SERVER, the DigiOn name also further in but only in its exact case, and
// SamsungMRDesc.xml counts in the location whatever SERVER says.
TEST(RendererNotify, OnlyMarkedRenderersNeedTheirDescription) {
  struct Case {
    const char* server;
    const char* location;
    bool needed;
  } cases[] = {
      {"Allegro-Software-RomPlug/5.40b1", "http://10.0.0.7/a.xml", true},
      {"Linux/2.6 UPnP/1.0 DigiOn DiXiM/3.0", "http://10.0.0.7/a.xml", true},
      {"Linux/2.6 UPnP/1.0 Samsung", "http://10.0.0.7:52235/dmr/SamsungMRDesc.xml", true},
      {"Linux/2.6 UPnP/1.0 Samsung", "http://10.0.0.7:52235/dmr/desc.xml", false},
      {"UPnP/1.0 Allegro-Software-RomPlug/5.40b1", "http://10.0.0.7/a.xml", false},
      {"Linux/2.6 UPnP/1.0 digion dixim/3.0", "http://10.0.0.7/a.xml", false},
  };
  for (const Case& c : cases) {
    // The braces fill location first and server second, the reverse of the order in Case. Both are
    // text, so swapping them would still compile.
    EXPECT_EQ(ssdp::NeedsDescription({c.location, c.server}), c.needed) << c.server << " " << c.location;
  }
}

TEST(DescriptionUrl, SplitsHostPortAndPath) {
  struct Case {
    const char* url;
    // Empty when the URL must be refused; port and path are then not compared.
    std::optional<std::string> host;
    int port;
    const char* path;
  } cases[] = {
      {"http://10.0.0.7:52235/dmr/SamsungMRDesc.xml", "10.0.0.7", 52235, "dmr/SamsungMRDesc.xml"},
      {"http://10.0.0.7/desc.xml", "10.0.0.7", 80, "desc.xml"},
      {"http://10.0.0.7:0/desc.xml", "10.0.0.7", 80, "desc.xml"},
      {"http://10.0.0.7/", std::nullopt, 0, ""},
      {"http://10.0.0.7", std::nullopt, 0, ""},
      {"http://renderer.example/desc.xml", std::nullopt, 0, ""},
      {"http://10.0.0.7:65536/desc.xml", std::nullopt, 0, ""},
      {"http://10.0.0.7:8x/desc.xml", std::nullopt, 0, ""},
      {"https://10.0.0.7/desc.xml", std::nullopt, 0, ""},
      {"http://10.0.0.7/desc .xml", std::nullopt, 0, ""},
      {"http://10.0.0.7/desc\x01.xml", std::nullopt, 0, ""},
      {"", std::nullopt, 0, ""},
  };
  // A missing port and port 0 both become 80, while 65536 and "8x" refuse the URL. The host must
  // be a numeric address, so no name lookup is needed. The path loses its leading slash and may
  // not be empty, nor hold a space or control character, since it is later placed in the GET line.
  for (const Case& c : cases) {
    auto url = ssdp::ParseDescriptionUrl(c.url);
    // Both must be present or both absent; only then may the code below dereference them.
    ASSERT_EQ(url.has_value(), c.host.has_value()) << c.url;
    if (!url) continue;
    EXPECT_EQ(url->host, *c.host);
    EXPECT_EQ(url->address, Address(*c.host));
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->path, c.path);
  }
}

TEST(DescriptionReader, TakesTheLastElementOfTheExactName) {
  const std::string xml =
      "<?xml version=\"1.0\"?><root><device><friendlyName>first</friendlyName>"
      "<modelNameX>no</modelNameX><modelName attr=\"1\">A &amp; B</modelName>"
      "<serialNumber/><deviceList><device><friendlyName>second</friendlyName></device></deviceList>"
      "</device></root>";
  // The nested device comes later in the text, so its name wins over the outer one.
  EXPECT_EQ(ssdp::LastElementText(xml, "friendlyName"), "second");
  // Passes over modelNameX, which only begins with the name, skips the attribute and decodes the
  // entity.
  EXPECT_EQ(ssdp::LastElementText(xml, "modelName"), "A & B");
  // An empty element gives empty text, which differs from the missing element on the next line.
  EXPECT_EQ(ssdp::LastElementText(xml, "serialNumber"), "");
  EXPECT_EQ(ssdp::LastElementText(xml, "modelNumber"), std::nullopt);
  // A text cut off before its end tag runs to the end of the input, but a start tag that never
  // closes gives nothing.
  EXPECT_EQ(ssdp::LastElementText("<modelName>cut", "modelName"), "cut");
  EXPECT_EQ(ssdp::LastElementText("<modelName", "modelName"), std::nullopt);
  EXPECT_EQ(ssdp::LastElementText("", "modelName"), std::nullopt);
}

// Builds a description with the parts under test. An empty modelName or an absent serial leaves
// out the whole element, so a case can tell a missing element from one with an unusable value.
std::string Description(const std::string& modelName, const std::optional<std::string>& serial,
                        const std::string& friendlyName = "Living room") {
  std::string xml =
      "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
      "<deviceType>" +
      kRenderer + "</deviceType><friendlyName>" + friendlyName + "</friendlyName>";
  if (!modelName.empty()) xml += "<modelName>" + modelName + "</modelName>";
  if (serial) xml += "<serialNumber>" + *serial + "</serialNumber>";
  return xml + "</device></root>";
}

// The modelName is needed for any row. The Samsung model gives row 7 only with a serial number of
// at least 20081201: 20081200 gives 0. A Samsung that fails this is still tried by its friendly
// name, which must match as a whole, and 0 means no row was found.
TEST(DescriptionReader, DerivesTheProfileRow) {
  struct Case {
    const char* what;
    std::string description;
    int row;
  } cases[] = {
      {"Samsung B, new firmware", Description("Samsung DTV DMR", "20081201"), 7},
      {"Samsung B, later firmware", Description("Samsung DTV DMR", "20100315"), 7},
      {"Samsung B, old firmware", Description("Samsung DTV DMR", "20081200"), 0},
      {"Samsung B, no serial", Description("Samsung DTV DMR", std::nullopt), 0},
      {"Samsung B, serial not a number", Description("Samsung DTV DMR", "abc"), 0},
      {"Roku", Description("Roku SoundBridge M1001", "1"), 19},
      {"marantz by friendly name", Description("NA7004", "1", "marantz DMP"), 20},
      {"friendly name must be whole", Description("NA7004", "1", "marantz DMP 2"), 0},
      {"old Samsung falls back to the friendly name", Description("Samsung DTV DMR", "1", "marantz DMP"), 20},
      {"no modelName: nothing", Description("", "1", "marantz DMP"), 0},
      {"unknown", Description("Other", "1"), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ssdp::ProfileRowForDescription(c.description), c.row) << c.what;
}

TEST(ClientRows, RecordUpdatesOrAddsTheEntry) {
  // The first callback finds nothing for any address, and the clock stands still at 1000, so no
  // time passes between the calls.
  clients::ClientCache cache([](in_addr_t) { return std::nullopt; }, [] { return std::int64_t{1000}; });
  const platform::Ipv4Address a = Address("10.0.0.7");
  ssdp::RecordClientRow(cache, a, 7);
  int entry = cache.LookupClientCache(a.networkOrder());
  // A negative index means no entry, and RowOf needs a real one.
  ASSERT_GE(entry, 0);
  EXPECT_EQ(cache.RowOf(entry), 7);
  ssdp::RecordClientRow(cache, a, 20);
  // The same index as before: the second call changed the row in place and did not add a second
  // entry for the address.
  EXPECT_EQ(cache.LookupClientCache(a.networkOrder()), entry);
  EXPECT_EQ(cache.RowOf(entry), 20);
}

// ---------------------------------------------------------------------------
// End to end: the server's SSDP service here, a fake renderer on a second host

constexpr int kHttpPort = 5510;
// Shared by all fake renderers. Two can run at once only on different addresses, and one on the
// same address must be gone before the next one listens.
constexpr std::uint16_t kRendererPort = 52235;
const platform::Ipv4Endpoint kGroup{platform::Ipv4Address::FromOctets(239, 255, 255, 250), 1900};

// Without the length, the end of the body is known only from the connection closing, which
// FakeRenderer does after its answer.
std::string HttpAnswer(const std::string& body, const std::string& status = "200 OK", bool withLength = true) {
  std::string head = "HTTP/1.1 " + status + "\r\nContent-Type: text/xml\r\n";
  if (withLength) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return head + "\r\n" + body;
}

// A renderer's description server: answers every GET with `answer` and
// closes; when silent, accepts and never answers; when trickling, sends the
// answer one byte every 100 ms.
class FakeRenderer {
 public:
  // The two slow modes run into different limits: Silent sends nothing, so a single receive times
  // out, while Trickle satisfies each receive and can only be stopped by a limit on the whole.
  enum class Mode { Answer, Silent, Trickle };
  // Serves on `listener`, the renderer's port on its address.
  FakeRenderer(std::optional<platform::TcpListener> listener, std::string answer, Mode mode = Mode::Answer)
      : listener_(std::move(listener)),
        answer_(std::move(answer)),
        silent_(mode == Mode::Silent),
        trickle_(mode == Mode::Trickle) {
    // The thread starts in the body, after the other members are set up, and only with a listener,
    // because Loop dereferences it. Tests check ok() first, or they would wait for requests that
    // cannot come.
    ok_ = listener_.has_value();
    if (ok_) thread_ = std::thread([this] { Loop(); });
  }
  ~FakeRenderer() {
    // The flag must be set before the join, or Loop would never end. The join must come before the
    // members go, since the thread uses them.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  int requests() const { return requests_.load(); }
  // Returns a copy made under the lock, because Loop may be writing the string on its own thread.
  std::string lastRequest() {
    std::lock_guard lock(mutex_);
    return lastRequest_;
  }

 private:
  void Loop() {
    while (!stop_) {
      // Waits in short turns, so an idle loop sees stop_ within about 50 ms.
      if (platform::WaitReady(listener_->socket().get(), platform::kReadable, platform::Clock::now() + 50ms) !=
          platform::Readiness::Ready)
        continue;
      std::optional<platform::TcpListener::Accepted> accepted = listener_->Accept();
      if (!accepted) continue;
      platform::UniqueSocket socket = std::move(accepted->socket);
      std::string request;
      // At most 2 s for the request head. A client that connects and sends nothing, or closes
      // early, is still counted below, with whatever text arrived.
      auto end = std::chrono::steady_clock::now() + 2s;
      while (request.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
        if (platform::WaitReady(socket.get(), platform::kReadable, platform::Clock::now() + 100ms) !=
            platform::Readiness::Ready)
          continue;
        char buffer[1024];
        platform::IoResult r = socket.Receive(buffer);
        if (r.status != platform::IoStatus::Done) break;
        request.append(buffer, r.bytes);
      }
      {
        std::lock_guard lock(mutex_);
        lastRequest_ = request;
      }
      // Raised only after the text is stored, so a test that has seen the count can read the
      // matching request. It is also raised before the answer goes out, so tests must wait for the
      // fetch separately.
      ++requests_;
      if (silent_) {
        // Keeps the connection open. If the socket were destroyed here, the client would see a
        // close at once and never reach its receive limit.
        held_.push_back(std::move(socket));
        continue;
      }
      if (trickle_) {
        for (std::size_t i = 0; i < answer_.size() && !stop_; ++i) {
          // Anything but one byte sent means the client has gone, so the loop ends here and does
          // not go through the rest of the answer.
          if (socket.Send(std::string_view(answer_).substr(i, 1)).bytes != 1) break;
          std::this_thread::sleep_for(100ms);
        }
      } else {
        // The socket is closed at the end of this round, which tells a client without a
        // Content-Length that the body is complete.
        socket.SendAll(answer_);
      }
    }
  }

  std::optional<platform::TcpListener> listener_;
  std::string answer_;
  bool silent_;
  bool trickle_;
  bool ok_ = false;
  // Written by the thread that destroys the object and read by Loop, hence atomic.
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::string lastRequest_;
  // Touched only by the loop's thread until the join, so it needs no lock.
  std::vector<platform::UniqueSocket> held_;
  std::thread thread_;
};

// Runs the whole path: an announcement sent from the client host reaches the server's SSDP
// service, passes to the discovery, makes it fetch the description from a FakeRenderer on the
// client host, and ends as a row in cache_.
class RendererDiscoveryNetwork : public ::testing::Test {
 protected:
  // Uses the real clock, and fetch limits short enough for a stuck fetch to end within the waits
  // of the tests below.
  RendererDiscoveryNetwork()
      : cache_([](in_addr_t) { return std::nullopt; }, [] { return static_cast<std::int64_t>(std::time(nullptr)); }),
        discovery_(cache_, ssdp::FetchLimits{1500ms, 1500ms, 3000ms}) {}

  void SetUp() override {
    ASSERT_TRUE(client_.ok());
    core::ServerConfig config;
    config.port = kHttpPort;
    ASSERT_EQ(core::InitServer(&config), 1);
    // Attached before the network service starts, so announcements find the discovery in place
    // from the first datagram on.
    discovery_.Attach(service_);
    core::SetDiscoveryService(&service_);
    ASSERT_EQ(core::StartNetworkService(), 1);
  }
  void TearDown() override {
    // Stopping the service first means no new announcement can start a fetch. The core then lets
    // go of service_, which is a member of this fixture and is about to be destroyed.
    core::StopNetworkService();
    core::SetDiscoveryService(nullptr);
    core::ShutdownServer();
    // Gives a running fetch time to finish while the client host and the cache still exist.
    WaitUntil([&] { return !discovery_.Busy(); });
  }

  // A UDP socket on the client host sending from its address.
  platform::UdpSocket ClientUdp() {
    const platform::Ipv4Address here = Address(client_.clientAddress());
    // Port 0 lets the system pick a free port. The multicast interface set below makes datagrams
    // to the group leave from the client's address.
    std::optional<platform::UdpSocket> socket = client_.Within([&] { return platform::UdpSocket::Open({here, 0}); });
    EXPECT_TRUE(socket && socket->SetMulticastInterface(here));
    return std::move(socket).value();
  }

  // Sends `datagram` to the SSDP group from the client host.
  void Announce(const std::string& datagram) { ClientUdp().SendTo(datagram, kGroup); }

  // A listener on the renderer's port on the client host.
  std::optional<platform::TcpListener> ClientListener() {
    // Opened within the client host, so the renderer has another address than the server. A
    // failure to open arrives as an empty value and shows up in FakeRenderer::ok().
    return client_.Within([&] {
      return platform::TcpListener::Open({Address(client_.clientAddress()), kRendererPort}, 8);
    });
  }

  // The default path is itself a mark for fetching. An announcement that should not need a
  // description must therefore change both this path and the default SERVER text.
  std::string RendererLocation(const std::string& path = "dmr/SamsungMRDesc.xml") {
    return "http://" + client_.clientAddress() + ":" + std::to_string(kRendererPort) + "/" + path;
  }
  std::string Alive(const std::string& location, const std::string& server = kAllegro) {
    return Notify(kRenderer, "ssdp:alive", server, location);
  }

  // The row cached for the renderer, 0 when none.
  int CachedRow() {
    // Returning 0 for no entry matches what FetchRendererDescription returns when it records
    // nothing, so both can be compared with the same number.
    int entry = cache_.LookupClientCache(Address(client_.clientAddress()).networkOrder());
    return entry < 0 ? 0 : cache_.RowOf(entry);
  }

  ClientHost client_;
  ssdp::SsdpService service_;
  clients::ClientCache cache_;
  ssdp::RendererDiscovery discovery_;
};

TEST_F(RendererDiscoveryNetwork, DescriptionGivesTheRecordedRow) {
  struct Case {
    const char* what;
    std::string answer;
    int row;
  } cases[] = {
      {"Samsung B, new firmware", HttpAnswer(Description("Samsung DTV DMR", "20081201")), 7},
      {"Samsung B, old firmware", HttpAnswer(Description("Samsung DTV DMR", "20081200")), 0},
      {"marantz", HttpAnswer(Description("NA7004", "1", "marantz DMP")), 20},
      {"answer without Content-Length", HttpAnswer(Description("Roku SoundBridge", "1"), "200 OK", false), 19},
      {"status other than 200", HttpAnswer(Description("Samsung DTV DMR", "20081201"), "404 Not Found"), 0},
      {"no body", HttpAnswer(""), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the row 7 of the first case would still be there when the second expects 0.
    cache_.Clear();
    FakeRenderer renderer(ClientListener(), c.answer);
    ASSERT_TRUE(renderer.ok());
    // The counter runs on across the cases, so only the difference is compared.
    unsigned before = discovery_.FetchesStarted();
    Announce(Alive(RendererLocation()));
    // This wait has to come first: Busy() is also false before the announcement has been handled.
    // Once the request has been seen, Busy() turning false means the fetch has ended and the row
    // can be read.
    ASSERT_TRUE(WaitUntil([&] { return renderer.requests() == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return !discovery_.Busy(); }));
    EXPECT_EQ(discovery_.FetchesStarted(), before + 1);
    // The whole request is compared: HTTP/1.0, HOST as the only header, and the path with its
    // leading slash put back.
    EXPECT_EQ(renderer.lastRequest(), "GET /dmr/SamsungMRDesc.xml HTTP/1.0\r\nHOST: " + client_.clientAddress() + ":" +
                                          std::to_string(kRendererPort) + "\r\n\r\n");
    EXPECT_EQ(CachedRow(), c.row);
  }
}

TEST_F(RendererDiscoveryNetwork, OtherMessagesAndForeignLocationsAreNeverFetched) {
  FakeRenderer renderer(ClientListener(), HttpAnswer(Description("Samsung DTV DMR", "20081201")));
  // A description server on the server's own side: a LOCATION naming it
  // must never be fetched, since it is not the sender.
  FakeRenderer thirdParty(platform::TcpListener::Open({Address(client_.serverAddress()), kRendererPort}, 8),
                          HttpAnswer(Description("Samsung DTV DMR", "20081201")));
  ASSERT_TRUE(renderer.ok());
  ASSERT_TRUE(thirdParty.ok());
  const std::string location = RendererLocation();
  const std::string foreign =
      "http://" + client_.serverAddress() + ":" + std::to_string(kRendererPort) + "/dmr/SamsungMRDesc.xml";
  for (const std::string& datagram : {
           // Except for the message type or the missing mark under test, these would qualify for a
           // fetch; the last two carry the mark but name a host other than the sender.
           Notify(kRenderer, "ssdp:byebye", kAllegro, location),
           Notify("urn:schemas-upnp-org:device:MediaServer:1", "ssdp:alive", kAllegro, location),
           Alive(RendererLocation("description.xml"), "Linux/2.6 UPnP/1.0 Player/1.0"),
           Alive(foreign),
           Alive("http://renderer.example:52235/dmr/SamsungMRDesc.xml"),
       }) {
    Announce(datagram);
  }
  // Datagrams are handled in order: once this one has been fetched, the
  // ones before it have been handled too.
  Announce(Alive(RendererLocation("last.xml"), "Linux DigiOn DiXiM/3"));
  ASSERT_TRUE(WaitUntil([&] { return renderer.requests() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return !discovery_.Busy(); }));
  // Searching backwards from position 0 can only match at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(renderer.lastRequest().rfind("GET /last.xml HTTP/1.0\r\n", 0), 0u) << renderer.lastRequest();
  EXPECT_EQ(thirdParty.requests(), 0);
  // Counts fetches begun, not only requests received, so the foreign locations were turned down
  // before a fetch was started.
  EXPECT_EQ(discovery_.FetchesStarted(), 1u);
  EXPECT_EQ(CachedRow(), 7);

  // The fetch itself refuses a location that is not the sender's.
  cache_.Clear();
  // Called directly, the fetch runs on the test's own thread and returns the row, so no waiting is
  // needed. The second argument is the sender the location must match.
  EXPECT_EQ(ssdp::FetchRendererDescription(foreign, Address(client_.clientAddress()), cache_), 0);
  EXPECT_EQ(thirdParty.requests(), 0);
  EXPECT_EQ(CachedRow(), 0);
  EXPECT_EQ(ssdp::FetchRendererDescription(location, Address(client_.clientAddress()), cache_), 7);
  EXPECT_EQ(renderer.requests(), 2);

  // Nobody listens at the sender's location: nothing is recorded.
  cache_.Clear();
  // The address is the sender's, so the location passes that check and the fetch fails only when
  // connecting.
  const std::string closedPort = "http://" + client_.clientAddress() + ":1/dmr/SamsungMRDesc.xml";
  EXPECT_EQ(ssdp::FetchRendererDescription(closedPort, Address(client_.clientAddress()), cache_), 0);
  EXPECT_EQ(CachedRow(), 0);
}

TEST_F(RendererDiscoveryNetwork, KnownSpecificDeviceIsOnlyRefreshed) {
  FakeRenderer renderer(ClientListener(), HttpAnswer(Description("Samsung DTV DMR", "20081201")));
  ASSERT_TRUE(renderer.ok());
  ASSERT_EQ(cache_.AddClientCache(Address(client_.clientAddress()).networkOrder(), 4), 0);  // Samsung Series C TV
  Announce(Alive(RendererLocation()));
  // There is no event to wait for when nothing should happen, so the test allows half a second in
  // which a wrong fetch would show up.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(renderer.requests(), 0);
  EXPECT_EQ(discovery_.FetchesStarted(), 0u);
  // The description would have given 7, so a row of 4 shows that the entry was left as it was.
  EXPECT_EQ(CachedRow(), 4);

  // A generic fallback row is refined by the description.
  cache_.Clear();
  ASSERT_EQ(cache_.AddClientCache(Address(client_.clientAddress()).networkOrder(), 23), 0);  // Generic DLNA 1.5
  Announce(Alive(RendererLocation()));
  ASSERT_TRUE(WaitUntil([&] { return renderer.requests() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return !discovery_.Busy(); }));
  EXPECT_EQ(CachedRow(), 7);
}

TEST_F(RendererDiscoveryNetwork, SlowRendererDoesNotStallSearchAnswers) {
  // The answer is empty because this mode never sends it.
  FakeRenderer renderer(ClientListener(), "", FakeRenderer::Mode::Silent);
  ASSERT_TRUE(renderer.ok());
  Announce(Alive(RendererLocation()));
  ASSERT_TRUE(WaitUntil([&] { return renderer.requests() == 1; }));
  ASSERT_TRUE(discovery_.Busy());

  // Another announcement while the fetch runs is dropped.
  Announce(Alive(RendererLocation()));
  // A search is answered while the fetch still waits for the renderer.
  platform::UdpSocket searcher = ClientUdp();
  const std::string search =
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
      "ST: urn:schemas-upnp-org:device:MediaServer:1\r\n\r\n";
  // The answer comes back to the socket that sent the search, so the same one is read below.
  searcher.SendTo(search, kGroup);
  // One second is shorter than the 1500 ms receive limit of the waiting fetch, so an answer held
  // up until the fetch ends would come too late.
  ASSERT_EQ(platform::WaitReady(searcher.socket().get(), platform::kReadable, platform::Clock::now() + 1s),
            platform::Readiness::Ready);
  char buffer[2048];
  std::optional<platform::UdpSocket::Datagram> answer = searcher.ReceiveFrom(buffer);
  ASSERT_TRUE(answer && answer->size > 0);
  EXPECT_EQ(std::string(buffer, answer->size).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_TRUE(discovery_.Busy()) << "the answer came while the fetch was still waiting";

  // The fetch gives up at its receive limit and records nothing.
  EXPECT_TRUE(WaitUntil([&] { return !discovery_.Busy(); }, 4000ms));
  // Still one: the second announcement was not kept for later either.
  EXPECT_EQ(discovery_.FetchesStarted(), 1u);
  EXPECT_EQ(renderer.requests(), 1);
  EXPECT_EQ(CachedRow(), 0);
}

TEST_F(RendererDiscoveryNetwork, TricklingRendererIsGivenUpAtTheAnswerLimit) {
  FakeRenderer renderer(ClientListener(), HttpAnswer(Description("Samsung DTV DMR", "20081201")),
                        FakeRenderer::Mode::Trickle);
  ASSERT_TRUE(renderer.ok());
  Announce(Alive(RendererLocation()));
  // At one byte per 100 ms the status line and Content-Type line, 41 bytes together, take about 4
  // s, which is more than the 3000 ms set in the fixture. The fetch therefore ends before the
  // header is complete.
  ASSERT_TRUE(WaitUntil([&] { return renderer.requests() == 1; }));
  // Every byte comes well within the receive limit, but the whole answer
  // would take far longer than the answer limit.
  EXPECT_TRUE(WaitUntil([&] { return !discovery_.Busy(); }, 6000ms));
  EXPECT_EQ(CachedRow(), 0);
}

// With the default limits: the whole fetch, not each receive, is bounded,
// and what came before the limit is not used.
TEST_F(RendererDiscoveryNetwork, TricklingRendererIsGivenUpAtTheTotalLimit) {
  FakeRenderer renderer(ClientListener(), HttpAnswer(Description("Samsung DTV DMR", "20081201")),
                        FakeRenderer::Mode::Trickle);
  ASSERT_TRUE(renderer.ok());
  const auto start = std::chrono::steady_clock::now();
  // Passes no limits, so the defaults apply, and it blocks until the fetch gives up.
  EXPECT_EQ(ssdp::FetchRendererDescription(RendererLocation(), Address(client_.clientAddress()), cache_), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the fetch really kept reading until its limit and did not fail
  // early; the upper one shows that slow bytes do not extend it.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 6000ms);
  // One request: giving up does not lead to another try.
  EXPECT_EQ(renderer.requests(), 1);
  EXPECT_EQ(CachedRow(), 0);
}

// A fetch that still runs never holds up the end of the discovery (and with
// it the exit of the program, whose media server goes last).
TEST_F(RendererDiscoveryNetwork, AStopEndsARunningFetchAtOnce) {
  for (FakeRenderer::Mode mode : {FakeRenderer::Mode::Trickle, FakeRenderer::Mode::Silent}) {
    FakeRenderer renderer(ClientListener(), HttpAnswer(Description("Samsung DTV DMR", "20081201")), mode);
    ASSERT_TRUE(renderer.ok());
    // A separate discovery with the default limits, under which a trickled answer runs for at
    // least 4.5 s. It is held in an optional so that the test can choose when its destructor runs.
    std::optional<ssdp::RendererDiscovery> discovery(std::in_place, cache_);
    const platform::Ipv4Endpoint sender{Address(client_.clientAddress()), 1900};
    // Handed over directly, as this discovery is not attached to the service. The sender has the
    // location's address, or the fetch would be refused.
    discovery->Handle(Alive(RendererLocation()), sender);
    ASSERT_TRUE(WaitUntil([&] { return renderer.requests() == 1; }));
    // Lets the fetch get well into waiting for the answer; a trickling renderer has sent about
    // three bytes by then.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(discovery->Busy());
    const auto start = std::chrono::steady_clock::now();
    // The destructor has to break off the fetch. The renderer is still alive and its connection
    // open, so the fetch cannot end because the other side closed.
    discovery.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    // A fetch that was broken off records nothing, though the full answer would have given row 7.
    EXPECT_EQ(CachedRow(), 0);
  }
}

}  // namespace
