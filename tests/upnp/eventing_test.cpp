// Event subscriptions: callback parsing, the event bodies and NOTIFY text,
// the subscriber list, and SUBSCRIBE/UNSUBSCRIBE end to end with the
// subscriber's HTTP listener on a second host.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client_host.h"
#include "core/server.h"
#include "http/http_connection.h"
#include "http/http_server.h"
#include "library/library.h"
#include "platform/net.h"
#include "platform/readiness.h"
#include "test_support.h"
#include "upnp/eventing.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ClientHost;
using testing_support::WaitUntil;
using upnp::CallbackTarget;
using upnp::EventService;
using upnp::EventSubscriptions;

// The address in network order, as the subscriptions keep it; 0 when the
// text is not one.
std::uint32_t Address(const std::string& text) {
  // Parse accepts numeric IPv4 text only, so a name or malformed text ends in the 0 below instead
  // of starting a lookup.
  const std::optional<platform::Ipv4Address> address = platform::Ipv4Address::Parse(text);
  return address ? address->networkOrder() : 0;
}

// A listener on 127.0.0.1 at a port the system picks, and the callback URL
// that reaches it.
struct LoopbackListener {
  platform::TcpListener listener;
  std::string callback;
};
// Port 0 asks the system for a free port, so the endpoint is read back afterwards to learn which
// one to put in the callback URL. Either step can fail, and the caller then gets nullopt. The
// listener is moved into the result, which keeps the port open for as long as the caller holds it.
std::optional<LoopbackListener> ListenOnLoopback(int backlog = 4) {
  std::optional<platform::TcpListener> listener =
      platform::TcpListener::Open({platform::Ipv4Address::Loopback(), 0}, backlog);
  if (!listener) return std::nullopt;
  const std::optional<platform::Ipv4Endpoint> local = listener->LocalEndpoint();
  if (!local) return std::nullopt;
  std::string callback = "http://127.0.0.1:" + std::to_string(local->port) + "/evt";
  return LoopbackListener{std::move(*listener), std::move(callback)};
}

// Whether `socket` has something to read (or a connection to accept)
// within `limit`.
bool Readable(platform::SocketDescriptor socket, std::chrono::milliseconds limit) {
  // The limit becomes an absolute deadline here. With 0ms the deadline is already now, which turns
  // the call into a check of the present state; several tests use it that way.
  return platform::WaitReady(socket.get(), platform::kReadable, platform::Clock::now() + limit) ==
         platform::Readiness::Ready;
}

// ---------------------------------------------------------------------------
// Pure parts

TEST(EventPaths, OnlyTheThreeEventUrlsMapToServices) {
  // The match is exact. A different case, a trailing slash, the bare prefix or the control path of
  // the same service all give nullopt.
  struct Case {
    const char* path;
    std::optional<EventService> service;
  } cases[] = {
      {"/evt/ContentDir", EventService::ContentDirectory},
      {"/evt/ConnectionMgr", EventService::ConnectionManager},
      {"/evt/X_MS_MediaReceiverRegistrar", EventService::MediaReceiverRegistrar},
      {"/evt/contentdir", std::nullopt},
      {"/evt/ContentDir/", std::nullopt},
      {"/evt/", std::nullopt},
      {"/ctl/ContentDir", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(upnp::EventServiceForPath(c.path), c.service) << c.path;
}

TEST(CallbackParsing, SplitsDottedAddressPortAndPath) {
  struct Case {
    const char* callback;
    const char* host;
    int port;
    const char* portText;
    const char* path;
  } cases[] = {
      {"http://10.0.0.5:49152/evt", "10.0.0.5", 49152, ":49152", "/evt"},
      {"http://10.0.0.5/evt", "10.0.0.5", 80, "", "/evt"},
      {"http://10.0.0.5", "10.0.0.5", 80, "", "/"},
      {"http://10.0.0.5:8080", "10.0.0.5", 8080, ":8080", "/"},
      {"http://192.168.100.200:1/a/b?c=d", "192.168.100.200", 1, ":1", "/a/b?c=d"},
      {"http://10.0.0.5:65535/", "10.0.0.5", 65535, ":65535", "/"},
  };
  for (const Case& c : cases) {
    std::optional<CallbackTarget> t = upnp::ParseCallback(c.callback);
    // This has to be an ASSERT, because the lines below dereference the optional.
    ASSERT_TRUE(t) << c.callback;
    EXPECT_EQ(t->host, c.host) << c.callback;
    EXPECT_EQ(t->address, Address(c.host)) << c.callback;
    EXPECT_EQ(t->port, c.port) << c.callback;
    EXPECT_EQ(t->portText, c.portText) << c.callback;
    EXPECT_EQ(t->path, c.path) << c.callback;
  }
}

TEST(CallbackParsing, RefusesNamesAndMalformedUrls) {
  // The port cases sit around the valid range: empty, 0, 65536 just past the top, six digits, and
  // trailing text. The cases with a space or a line break matter because the path is written into
  // the NOTIFY request line, where such a character would end the path or the line early.
  for (const char* callback : {
           "http://subscriber.example:49152/evt",  // a name is never looked up
           "http://localhost/evt",
           "https://10.0.0.5/evt",
           "HTTP://10.0.0.5/evt",
           "http://",
           "http:///evt",
           "http://10.0.0/evt",
           "http://10.0.0.256/evt",
           "http://10.0.0.5.6/evt",
           "http://10.0.0.5:/evt",
           "http://10.0.0.5:0/evt",
           "http://10.0.0.5:65536/evt",
           "http://10.0.0.5:123456/evt",
           "http://10.0.0.5:80x/evt",
           "http://10.0.0.5?x",
           "http://10.0.0.5/a b",
           "http://10.0.0.5/evt\nX-Injected: 1",
           "http://10.0.0.5/evt\r\n",
           "http://1234567890.1.1.1/evt",
           "10.0.0.5/evt",
           "",
       }) {
    EXPECT_FALSE(upnp::ParseCallback(callback)) << callback;
  }
  // A NUL byte ends the text inet_pton reads, not the host.
  EXPECT_FALSE(upnp::ParseCallback(std::string_view("http://10.0.0.5\0x/evt", 21)));
}

TEST(CallbackParsing, NeverReadsPastTheGivenText) {
  const std::string full = "http://10.0.0.5:49152/evt";
  for (std::size_t n = 0; n <= full.size(); ++n) {
    std::string prefix = full.substr(0, n);  // its own allocation: an over-read shows under ASan
    std::optional<CallbackTarget> t = upnp::ParseCallback(prefix);
    if (t) {
      EXPECT_LE(t->host.size() + t->portText.size() + t->path.size(), n);
    }
  }
}

// A library of the test's own (closed) whose update counter reads 4102.
class EventBodies : public ::testing::Test {
 protected:
  // SetUp runs after the fixture's members are constructed, so current_ is already in place and
  // the counter set here belongs to library_.
  void SetUp() override { library::SetSystemUpdateID(4102); }
  // Must stay declared before current_, which is built from it: members are destroyed in reverse
  // order, so the scope ends before the library goes.
  library::Library library_;
  library::ScopedLibrary current_{library_};
};

TEST_F(EventBodies, ListEveryEventedVariableWithItsInitialValue) {
  // The text shared by all three bodies stops just before the name of the service type, so each
  // expectation supplies its own type and the closing quote.
  const std::string head = "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\" xmlns:s=\"";
  EXPECT_EQ(upnp::WriteEventBody(EventService::ContentDirectory),
            head +
                "urn:schemas-upnp-org:service:ContentDirectory:1\">"
                "<e:property><TransferIDs></TransferIDs></e:property>"
                "<e:property><SystemUpdateID>4102</SystemUpdateID></e:property>"
                "</e:propertyset>");
  EXPECT_EQ(upnp::WriteEventBody(EventService::MediaReceiverRegistrar),
            head + "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1\"></e:propertyset>");

  // The list of source protocols is long, so this body is checked in parts: its start, the first
  // entry of the list, everything from the last entry to the end, and one entry with parameters in
  // between. Adding a format in the middle leaves the test valid; changing the first or last entry
  // does not.
  const std::string cm = upnp::WriteEventBody(EventService::ConnectionManager);
  // Calling rfind with position 0 can match only at the very start, so a result of 0 means "begins
  // with". The same idiom checks status lines and request lines throughout these tests.
  EXPECT_EQ(cm.rfind(head + "urn:schemas-upnp-org:service:ConnectionManager:1\">", 0), 0u);
  const std::string source = "<e:property><SourceProtocolInfo>http-get:*:audio/mpeg:DLNA.ORG_PN=MP3,";
  const std::string tail =
      "http-get:*:application/ogg:*</SourceProtocolInfo></e:property>"
      "<e:property><SinkProtocolInfo></SinkProtocolInfo></e:property>"
      "<e:property><CurrentConnectionIDs>0</CurrentConnectionIDs></e:property></e:propertyset>";
  EXPECT_NE(cm.find(source), std::string::npos);
  EXPECT_EQ(cm.substr(cm.size() - tail.size()), tail);
  EXPECT_NE(cm.find("audio/L16;rate=44100;channels=2:DLNA.ORG_PN=LPCM"), std::string::npos);
}

TEST_F(EventBodies, SystemUpdateIdIsTheCurrentCounter) {
  // This overrides the 4102 from SetUp, so a body that kept an earlier value would still show the
  // old number.
  library::SetSystemUpdateID(4107);
  EXPECT_NE(upnp::WriteEventBody(EventService::ContentDirectory).find("<SystemUpdateID>4107</SystemUpdateID>"),
            std::string::npos);
}

TEST(NotifyRequest, HasTheFixedHeadAndCountsTheFinalLineEnd) {
  // Content-Length covers the line end sent after the body: "<body/>" is 7 characters, and the
  // closing CR LF makes it 9.
  CallbackTarget withPort = *upnp::ParseCallback("http://10.0.0.5:49152/evt");
  EXPECT_EQ(upnp::FormatNotifyRequest(withPort, "uuid:{X}", 7, "<body/>"),
            "NOTIFY /evt HTTP/1.1\r\nHost: 10.0.0.5:49152\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
            "Content-Length: 9\r\nNT: upnp:event\r\nNTS: upnp:propchange\r\nSID: uuid:{X}\r\nSEQ: 7\r\n"
            "Connection: close\r\nCache-Control: no-cache\r\n\r\n<body/>\r\n");
  CallbackTarget noPort = *upnp::ParseCallback("http://10.0.0.5");
  // With an empty body only the final line end is left, hence the length of 2 checked below. Host
  // carries no port because the callback had none.
  std::string request = upnp::FormatNotifyRequest(noPort, "uuid:{X}", 0, "");
  EXPECT_EQ(request.rfind("NOTIFY / HTTP/1.1\r\nHost: 10.0.0.5\r\n", 0), 0u);
  EXPECT_NE(request.find("Content-Length: 2\r\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The subscriber list without a network

// Subscriptions whose notifications all fail at once (nothing routes to
// the subscriber's address), with a clock the test moves.
class SubscriberList : public ::testing::Test {
 protected:
  SubscriberList() : subs_(Options()) {}
  EventSubscriptions::Options Options() {
    EventSubscriptions::Options o;
    // The clock reads now_ on each call, so a test moves time by assigning to it and needs no
    // sleep. While now_ stands still, nothing can expire.
    o.clock = [this] { return now_.load(); };
    return o;
  }
  // The callback's host and the subscriber's address are the same, since Subscribe refuses a
  // callback that points elsewhere. A timeout of 0 asks for the default.
  std::string Add(int timeout, const char* path = "/evt/ContentDir") {
    auto sid = subs_.AddSubscriber("http://10.9.9.8/evt", timeout, path, Address("10.9.9.8"));
    EXPECT_TRUE(sid);
    // A gtest ASSERT cannot be used in a function that returns a value, so a failed add is
    // recorded above and the caller gets an empty SID.
    return sid.value_or("");
  }
  // One pass of the service thread: collect, then process with nothing ready.
  void Pass() {
    // The two blank items stand for the entries the server's own loop puts first. Collect appends
    // its entries behind them, and the 2 handed to Process is the index where those begin.
    std::vector<platform::PollItem> fds(2);
    subs_.Collect(fds);
    subs_.Process(fds, 2);
  }

  // Declared before subs_, whose clock reads it, so it exists for the whole life of the
  // subscriptions. It is atomic because the threaded test reads it from the workers and the
  // service thread at once.
  std::atomic<std::int64_t> now_{1'000'000};
  EventSubscriptions subs_;
};

// The 43 characters are "uuid:{" (6), the UUID with its dashes (36) and the closing brace. The
// UUID's dashes stand at its offsets 8, 13, 18 and 23, which become 14, 19, 24 and 29 once the
// prefix is counted.
TEST_F(SubscriberList, SidIsUuidInBracedUpperCaseForm) {
  std::string sid = Add(300);
  ASSERT_EQ(sid.size(), 43u);
  EXPECT_EQ(sid.substr(0, 6), "uuid:{");
  EXPECT_EQ(sid.back(), '}');
  for (std::size_t i = 6; i < 42; ++i) {
    char c = sid[i];
    if (i == 14 || i == 19 || i == 24 || i == 29)
      EXPECT_EQ(c, '-') << sid;
    else
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << sid;
  }
  // A second subscription to the same callback and path gets a SID of its own rather than the
  // first one again.
  EXPECT_NE(Add(300), sid);
}

TEST_F(SubscriberList, UnknownPathGivesNoSubscription) {
  EXPECT_FALSE(subs_.AddSubscriber("http://10.9.9.8/", 300, "/evt/Other", Address("10.9.9.8")));
  // The trailing space is enough to make the path unknown; nothing is trimmed before the
  // comparison.
  EXPECT_FALSE(subs_.AddSubscriber("http://10.9.9.8/", 300, "/evt/ContentDir ", Address("10.9.9.8")));
  EXPECT_EQ(subs_.SubscriberCount(), 0u);
  EXPECT_EQ(subs_.JobCount(), 0u);
}

// The first 41 characters take in the prefix and all but the last digit of the UUID. The last
// digit and the brace are therefore free to differ, which is why the SID ending in "ZZ" still
// renews, while 40 characters are too few to match.
TEST_F(SubscriberList, RenewAndRemoveFindTheSidByItsFirst41Characters) {
  std::string sid = Add(300);
  EXPECT_EQ(subs_.ExpiryOf(sid), now_ + 300);
  EXPECT_EQ(subs_.RenewSubscriber(sid.substr(0, 41), 600), 0);
  EXPECT_EQ(subs_.ExpiryOf(sid), now_ + 600);
  EXPECT_EQ(subs_.RenewSubscriber(sid.substr(0, 41) + "ZZ", 900), 0);
  EXPECT_EQ(subs_.ExpiryOf(sid), now_ + 900);
  EXPECT_EQ(subs_.RenewSubscriber(sid.substr(0, 40), 300), -1);
  // Index 40 holds the last character that is compared. Swapping it for another hex digit makes a
  // SID that differs from the real one as late as possible and must still be unknown to both renew
  // and remove.
  std::string other = sid;
  other[40] = other[40] == 'A' ? 'B' : 'A';
  EXPECT_EQ(subs_.RenewSubscriber(other, 300), -1);
  EXPECT_EQ(subs_.RemoveSubscriber(other), -1);
  EXPECT_EQ(subs_.RemoveSubscriber(sid), 0);
  EXPECT_EQ(subs_.RemoveSubscriber(sid), -1);
  EXPECT_EQ(subs_.RenewSubscriber(sid, 300), -1);
}

TEST_F(SubscriberList, EverySubscriptionExpiresAfterTheTimeGranted) {
  struct Case {
    int requested;  // as the request parser gives it: 0 for none, "infinite" or zero
    int granted;
  } cases[] = {
      {0, 300}, {-1, 300}, {1, 1}, {10, 10}, {1800, 1800}, {3600, 3600}, {3601, 3600}, {2'147'483'647, 3600},
  };
  EXPECT_EQ(EventSubscriptions::kDefaultTimeoutSeconds, 300);
  std::vector<std::pair<std::string, int>> made;
  for (const Case& c : cases) {
    EXPECT_EQ(EventSubscriptions::GrantedTimeout(c.requested), c.granted) << c.requested;
    std::string sid = Add(c.requested);
    EXPECT_EQ(subs_.ExpiryOf(sid), now_ + c.granted) << c.requested;
    made.emplace_back(sid, c.granted);
  }
  // Two passes have to clear all eight jobs, so that the checks below see expiry alone and no
  // leftover notification.
  Pass();  // every notification fails
  Pass();
  EXPECT_EQ(subs_.JobCount(), 0u);
  const std::int64_t start = now_;
  // The times come in pairs around each granted length. At 300 a subscription of 300 seconds is
  // still listed, and at 301 it is gone. Each pass after moving the clock gives the service the
  // chance to drop what has run out.
  for (int at : {1, 2, 10, 11, 300, 301, 1800, 1801, 3600, 3601}) {
    now_ = start + at;
    Pass();
    for (const auto& [sid, granted] : made) {
      // Expired means strictly in the past.
      EXPECT_EQ(subs_.ExpiryOf(sid).has_value(), at <= granted) << "granted " << granted << " at " << at;
    }
  }
  EXPECT_EQ(subs_.SubscriberCount(), 0u);
}

TEST_F(SubscriberList, RenewalsAreGrantedTheSameWay) {
  std::string sid = Add(60);
  // A renewal counts from the present time and replaces the old expiry instead of adding to it.
  // The second step therefore shortens the subscription, from now + 300 to now + 100.
  for (auto [requested, granted] : {std::pair{0, 300}, {100, 100}, {-1, 300}, {99'999, 3600}, {3600, 3600}}) {
    ASSERT_EQ(subs_.RenewSubscriber(sid, requested), 0);
    EXPECT_EQ(subs_.ExpiryOf(sid), now_ + granted) << requested;
  }
}

TEST_F(SubscriberList, RefusalsSayWhyAndLeaveNothing) {
  struct Case {
    const char* callback;
    const char* path;
    const char* subscriber;
    upnp::SubscribeOutcome outcome;
  } cases[] = {
      {"http://10.9.9.8:49152/evt", "/evt/ContentDir", "10.9.9.8", upnp::SubscribeOutcome::Subscribed},
      {"http://10.9.9.8/", "/evt/X_MS_MediaReceiverRegistrar", "10.9.9.8", upnp::SubscribeOutcome::Subscribed},
      {"http://10.9.9.8/evt", "/evt/Other", "10.9.9.8", upnp::SubscribeOutcome::UnknownService},
      {"http://10.9.9.9/evt", "/evt/ContentDir", "10.9.9.8", upnp::SubscribeOutcome::ForeignCallback},
      {"http://127.0.0.1/evt", "/evt/ContentDir", "10.9.9.8", upnp::SubscribeOutcome::ForeignCallback},
      {"http://subscriber.example/evt", "/evt/ContentDir", "10.9.9.8", upnp::SubscribeOutcome::ForeignCallback},
      {"http://10.9.9.8:0/evt", "/evt/ContentDir", "10.9.9.8", upnp::SubscribeOutcome::ForeignCallback},
  };
  // Counts the subscriptions made so far. It reaches 2 after the first two cases and has to stay
  // there through the refusals. No pass runs in this loop, so each accepted subscription also
  // keeps its initial job and JobCount follows the same number.
  std::size_t subscribed = 0;
  for (const Case& c : cases) {
    // A callback that does not parse, such as one with a name or port 0, is reported as
    // ForeignCallback, the same as a valid address that is not the subscriber's. The requested
    // timeout of 0 explains the 300 checked below.
    upnp::NewSubscription made = subs_.Subscribe(c.callback, 0, c.path, Address(c.subscriber), upnp::InitialEvent::Now);
    EXPECT_EQ(made.outcome, c.outcome) << c.callback << " " << c.path;
    if (c.outcome == upnp::SubscribeOutcome::Subscribed) {
      ++subscribed;
      EXPECT_EQ(made.sid.size(), 43u);
      EXPECT_EQ(made.timeoutSeconds, 300);
    } else {
      EXPECT_TRUE(made.sid.empty()) << c.callback;
    }
    EXPECT_EQ(subs_.SubscriberCount(), subscribed) << c.callback;
    EXPECT_EQ(subs_.JobCount(), subscribed) << c.callback;
  }
}

// One host gets 32 subscriptions; the list holds 1,024 in all.
TEST_F(SubscriberList, LimitsPerHostAndInAll) {
  // Gives each number its own address: host(5) is 10.9.0.6. The numbers used here run from 0 to
  // 32, so the last part stays between 1 and 33.
  auto host = [](int n) { return "10.9." + std::to_string(n / 256) + "." + std::to_string(n % 256 + 1); };
  auto subscribe = [&](int n) {
    return subs_.Subscribe("http://" + host(n) + "/", 0, "/evt/ConnectionMgr", Address(host(n)),
                           upnp::InitialEvent::Now);
  };
  constexpr int kPerHost = static_cast<int>(EventSubscriptions::kMaxSubscribersPerHost);
  constexpr int kHosts = static_cast<int>(EventSubscriptions::kMaxSubscribers) / kPerHost;
  // 32 hosts with 32 subscriptions each fill the 1,024 places exactly. The expectations below
  // depend on these numbers, so a changed limit stops the build here instead of failing in a
  // confusing way later.
  static_assert(kPerHost == 32 && kHosts == 32);
  std::vector<std::string> ofHost5;
  for (int h = 0; h < kHosts; ++h) {
    for (int i = 0; i < kPerHost; ++i) {
      upnp::NewSubscription made = subscribe(h);
      ASSERT_EQ(made.outcome, upnp::SubscribeOutcome::Subscribed) << h << " " << i;
      // The SIDs of one host are kept so that a single place can be freed later on.
      if (h == 5) ofHost5.push_back(made.sid);
    }
    // The last host's next one finds the whole list full first.
    EXPECT_EQ(subscribe(h).outcome, h + 1 < kHosts ? upnp::SubscribeOutcome::HostLimit : upnp::SubscribeOutcome::Full)
        << h;
    Pass();
  }
  EXPECT_EQ(subs_.SubscriberCount(), EventSubscriptions::kMaxSubscribers);
  // This host has no subscription yet, so only the limit on the whole list can turn it away.
  // AddSubscriber reports the same refusal as an empty optional.
  EXPECT_EQ(subscribe(kHosts).outcome, upnp::SubscribeOutcome::Full);
  EXPECT_FALSE(subs_.AddSubscriber("http://" + host(kHosts) + "/", 0, "/evt/ContentDir", Address(host(kHosts))));

  // Removing one leaves 1,023 in the list and host 5 with 31. The new host takes the free place.
  // Host 5 is now below its own limit, so its refusal has to be Full and not HostLimit.
  ASSERT_EQ(subs_.RemoveSubscriber(ofHost5.front()), 0);
  EXPECT_EQ(subscribe(kHosts).outcome, upnp::SubscribeOutcome::Subscribed) << "room again";
  EXPECT_EQ(subscribe(5).outcome, upnp::SubscribeOutcome::Full);

  // Once they expire, the room is there again for everyone.
  for (int i = 0; i < 20 && subs_.JobCount() > 0; ++i) Pass();
  EXPECT_EQ(subs_.JobCount(), 0u);
  // One second more than the default, because a subscription still counts at the exact second of
  // its expiry.
  now_ += EventSubscriptions::kDefaultTimeoutSeconds + 1;
  Pass();
  EXPECT_EQ(subs_.SubscriberCount(), 0u);
  // Host 0 had used up its share before, so this also shows that the count per host goes down when
  // subscriptions expire.
  EXPECT_EQ(subscribe(0).outcome, upnp::SubscribeOutcome::Subscribed);
}

// A subscription made while its answer is on the way: the initial NOTIFY
// waits for the word that the answer was written.
TEST(HeldInitialEvent, StartsOnlyWhenReleasedAndGoesWithAnUnwrittenAnswer) {
  enum class Then { Written, NotWritten, Nothing };
  struct Case {
    const char* name;
    Then then;
    bool subscriptionKept;
  } cases[] = {
      {"answer written", Then::Written, true},
      {"answer lost", Then::NotWritten, false},
      {"never released", Then::Nothing, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventSubscriptions::Options options;
    // Short enough for the job that is never released to be dropped well within the two seconds
    // allowed below.
    options.stallLimit = 200ms;
    EventSubscriptions subs(options);
    // The subscriber's listener on this host: a started NOTIFY connects.
    std::optional<LoopbackListener> loopback = ListenOnLoopback();
    ASSERT_TRUE(loopback);
    const std::string& callback = loopback->callback;
    const platform::SocketDescriptor listener = loopback->listener.socket();

    upnp::NewSubscription made =
        subs.Subscribe(callback, 0, "/evt/ContentDir", Address("127.0.0.1"), upnp::InitialEvent::AfterAnswer);
    ASSERT_EQ(made.outcome, upnp::SubscribeOutcome::Subscribed);
    // Here there are no entries of a server loop in front, so the list starts empty and the index
    // for Process is 0. Unlike the pass of SubscriberList, this one really polls, because a
    // connection to the listener has to make progress.
    auto pass = [&subs] {
      std::vector<platform::PollItem> fds;
      subs.Collect(fds);
      platform::Poll(fds, 10ms);
      subs.Process(fds, 0);
    };
    // Looks without accepting, so a connection stays queued on the listener and can be seen again
    // by the later check.
    auto connected = [listener] { return Readable(listener, 0ms); };
    // Five passes wait at most about 50ms together, below the 200ms stall limit, so the held job
    // must still be there afterwards.
    for (int i = 0; i < 5; ++i) pass();
    EXPECT_FALSE(connected()) << "nothing before the release";
    EXPECT_EQ(subs.JobCount(), 1u);

    if (c.then == Then::Written) subs.ReleaseInitialEvent(made.sid, true);
    if (c.then == Then::NotWritten) subs.ReleaseInitialEvent(made.sid, false);
    // The loop ends at whichever comes first: the job is gone, the subscriber has been contacted,
    // or two seconds are over. After a written answer the connection ends it; in the other two
    // cases it is the job's removal.
    auto end = std::chrono::steady_clock::now() + 2s;
    while (subs.JobCount() > 0 && !connected() && std::chrono::steady_clock::now() < end) pass();
    EXPECT_EQ(connected(), c.then == Then::Written);
    if (c.then != Then::Written) {
      EXPECT_EQ(subs.JobCount(), 0u) << "dropped, not left waiting";
    }
    EXPECT_EQ(subs.ExpiryOf(made.sid).has_value(), c.subscriptionKept);
    subs.ReleaseInitialEvent(made.sid, true);  // a late or second word changes nothing
    // In the written case the subscriber never answers, so a notification may still be in flight;
    // this clears it before the next round.
    subs.RemoveAll();
  }
}

TEST_F(SubscriberList, CollectAsksForAnEarlyPassWhenWorkIsWaiting) {
  std::vector<platform::PollItem> fds(2);
  // Collect returns how long the caller may wait, in milliseconds, and -1 stands for no limit.
  EXPECT_EQ(subs_.Collect(fds), -1) << "nothing to do: no limit";
  ASSERT_EQ(fds.size(), 3u) << "the wake-up entry";
  subs_.Process(fds, 2);

  std::string sid = Add(30);
  // Collect appends to the list, so the entries of the previous pass are cut off first, leaving
  // the two that stand for the server's own.
  fds.resize(2);
  EXPECT_EQ(subs_.Collect(fds), 0) << "a failed job is freed on the next pass";
  subs_.Process(fds, 2);
  fds.resize(2);
  // With the failed job gone, the next thing due is the expiry 30 seconds ahead. The range leaves
  // a second on either side, since a subscription ends only after its last second has passed.
  int wait = subs_.Collect(fds);
  EXPECT_GT(wait, 29'000) << "the expiry";
  EXPECT_LE(wait, 31'000);
  subs_.Process(fds, 2);
}

TEST_F(SubscriberList, RemoveAllDropsSubscriptionsAndJobs) {
  Add(0);
  Add(300, "/evt/X_MS_MediaReceiverRegistrar");
  subs_.RemoveAll();
  EXPECT_EQ(subs_.SubscriberCount(), 0u);
  EXPECT_EQ(subs_.JobCount(), 0u);
  // A pass over the emptied lists has to get by without the entries just removed.
  Pass();
}

// HTTP workers add, renew and remove while the service thread runs its
// passes; the lists stay consistent (run under the sanitizers).
TEST_F(SubscriberList, WorkersAndServiceThreadShareTheListsSafely) {
  std::atomic<bool> stop{false};
  std::thread service([&] {
    while (!stop) Pass();
  });
  std::vector<std::thread> workers;
  std::atomic<int> kept{0};
  // Four workers adding 200 each make 800 at the very most, so the limit of 1,024 is out of reach
  // however the threads interleave. Each worker removes every second one it adds, which leaves 400
  // in the end.
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        // A host of its own for each: the per-host limit is not the point here.
        const std::string host = "10.9." + std::to_string(w) + "." + std::to_string(i + 1);
        auto sid = subs_.AddSubscriber("http://" + host + "/", 0, "/evt/ContentDir", Address(host));
        // Inside a thread's lambda a failed ASSERT only returns from that lambda. The other
        // workers run on, and all of them can still be joined.
        ASSERT_TRUE(sid);
        EXPECT_EQ(subs_.RenewSubscriber(*sid, 60), 0);
        if ((i + w) % 2 == 0) {
          EXPECT_EQ(subs_.RemoveSubscriber(*sid), 0);
        } else {
          ++kept;
        }
      }
    });
  }
  // The workers are joined before the service is told to stop, so passes keep running next to them
  // until the last change is made. The passes after the join clear jobs the service thread had not
  // finished. The clock never moves here, so no subscription can expire and spoil the count.
  for (auto& t : workers) t.join();
  stop = true;
  service.join();
  for (int i = 0; i < 5; ++i) Pass();
  EXPECT_EQ(subs_.SubscriberCount(), static_cast<std::size_t>(kept.load()));
  EXPECT_EQ(subs_.JobCount(), 0u);
}

// ---------------------------------------------------------------------------
// End to end: the server in this namespace, the subscriber on a second host

constexpr int kHttpPort = 5600;
// The time a subscriber may leave a notification unanswered in the network tests. The silent
// subscriber test also uses it as the bound that tells a prompt delivery from one that was held
// up.
constexpr auto kStallLimit = 1500ms;

// Reads from `fd` until the peer closes, `enough` says the text is
// complete, or `limit` passes.
std::string ReadUntil(platform::SocketDescriptor socket, const std::function<bool(const std::string&)>& enough,
                      std::chrono::milliseconds limit = 3000ms) {
  std::string text;
  const platform::Deadline end = platform::Clock::now() + limit;
  while (!enough(text)) {
    if (platform::WaitReady(socket.get(), platform::kReadable, end) != platform::Readiness::Ready) break;
    char buffer[4096];
    platform::IoResult got = socket.Receive(buffer);
    if (got.status != platform::IoStatus::Done) break;
    text.append(buffer, got.bytes);
  }
  return text;
}

// A whole HTTP message: the head and Content-Length bytes of body.
bool CompleteMessage(const std::string& text) {
  std::size_t headEnd = text.find("\r\n\r\n");
  if (headEnd == std::string::npos) return false;
  // A missing Content-Length counts as 0, and one found after the blank line belongs to the body
  // and is ignored. The 16 skipped below is the length of "Content-Length: ". A NOTIFY that
  // announces 9 is complete once 4 + 9 bytes follow the end of its last header line.
  std::size_t at = text.find("Content-Length: ");
  std::size_t length = at == std::string::npos || at > headEnd ? 0 : std::stoul(text.substr(at + 16));
  return text.size() >= headEnd + 4 + length;
}

std::string HeaderValue(const std::string& message, const std::string& name) {
  // The line break in front ties the name to the start of a line, and the colon behind it keeps
  // "NT" from matching "NTS". The value then starts name + 4 characters on. Names are matched with
  // their exact case, and an absent header gives the same empty text as an empty one.
  std::size_t at = message.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  at += name.size() + 4;
  return message.substr(at, message.find("\r\n", at) - at);
}

std::string BodyOf(const std::string& message) {
  std::size_t headEnd = message.find("\r\n\r\n");
  return headEnd == std::string::npos ? std::string() : message.substr(headEnd + 4);
}

// The subscriber's event listener: a TCP socket listening on one host
// (`host`, or this one when null).
class Listener {
 public:
  Listener(const ClientHost* host, const std::string& address, int port) {
    // Text that is not an address falls back to listening on all addresses. A port that cannot be
    // opened shows up only through ok(), so the tests check that before they subscribe.
    const platform::Ipv4Endpoint local{platform::Ipv4Address::Parse(address).value_or(platform::Ipv4Address::Any()),
                                       static_cast<std::uint16_t>(port)};
    auto open = [&] { return platform::TcpListener::Open(local, 16); };
    listener_ = host ? host->Within(open) : open();
  }
  bool ok() const { return listener_.has_value(); }

  // The next connection, or an invalid one when none arrives within
  // `limit`. The listener closes it at the end.
  platform::SocketDescriptor Accept(std::chrono::milliseconds limit = 3000ms) {
    if (!listener_ || !Readable(listener_->socket(), limit)) return {};
    std::optional<platform::TcpListener::Accepted> accepted = listener_->Accept();
    if (!accepted) return {};
    // The listener keeps the socket and the caller gets a descriptor that does not own it. The
    // connection thus stays open after the caller is done with it, and the descriptor must not be
    // used once the listener is gone.
    accepted_.push_back(std::move(accepted->socket));
    return accepted_.back();
  }

  // Accepts one NOTIFY, reads it whole and, when `answer`, answers 200.
  std::string ReceiveNotify(bool answer = true) {
    platform::SocketDescriptor socket = Accept();
    if (!socket.valid()) return {};
    std::string request = ReadUntil(socket, CompleteMessage);
    if (answer) socket.SendAll("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    return request;
  }

 private:
  std::optional<platform::TcpListener> listener_;
  std::vector<platform::UniqueSocket> accepted_;
};

class EventingNetwork : public ::testing::Test {
 protected:
  EventingNetwork() : subs_(Options()) {}
  static EventSubscriptions::Options Options() {
    EventSubscriptions::Options o;
    o.stallLimit = kStallLimit;
    return o;
  }

  void SetUp() override {
    // A failed ASSERT in SetUp skips the test body, yet TearDown still runs and then meets a
    // server that was only partly set up.
    ASSERT_TRUE(client_.ok());
    library::SetSystemUpdateID(4102);
    core::ServerConfig config;
    config.port = kHttpPort;
    ASSERT_EQ(core::InitServer(&config), 1);
    // The event routes are added before the table is moved into the server, and both the handler
    // and the subscriptions are registered before the network service starts, so the first request
    // already finds them.
    http::RouteTable routes = http::RouteTable::WithServerSpaces();
    upnp::RegisterEventRoutes(routes, subs_);
    server_ = std::make_unique<http::HttpServer>(std::move(routes));
    core::SetConnectionHandler(server_.get());
    core::SetNotificationService(&subs_);
    ASSERT_EQ(core::StartNetworkService(), 1);
  }
  void TearDown() override {
    // The service is stopped first, so nothing is using server_ or subs_ when their pointers are
    // taken back. Those pointers have to be cleared because the core would otherwise keep
    // addresses of members that end with this fixture. Jobs still open are dropped last, when no
    // pass can touch them any more.
    core::StopNetworkService();
    core::SetNotificationService(nullptr);
    core::SetConnectionHandler(nullptr);
    core::ShutdownServer();
    subs_.RemoveAll();
  }

  // Sends one request from the client host and returns the whole answer.
  std::string Request(const std::string& head) { return RequestFrom(&client_, head); }
  // The same from `host` (this one when null).
  std::string RequestFrom(const ClientHost* host, const std::string& head) {
    const platform::Ipv4Endpoint server{platform::Ipv4Address::Parse(client_.serverAddress()).value(), kHttpPort};
    auto connect = [&] { return testing_support::ConnectTcp(server); };
    platform::UniqueSocket socket = host ? host->Within(connect) : connect();
    if (!socket.valid() || !socket.SendAll(head)) return {};
    // The condition is never true, so this reads until the server closes the connection. An answer
    // after which the server stayed open would cost the full default limit of three seconds on
    // each request.
    return ReadUntil(socket, [](const std::string&) { return false; });
  }

  std::string Subscribe(const std::string& path, const std::string& callback,
                        const std::string& timeout = "Second-1800") {
    // The port is written out here and has to agree with kHttpPort. The angle brackets belong to
    // the CALLBACK header, not to the URL passed in.
    return Request("SUBSCRIBE " + path + " HTTP/1.1\r\nHOST: " + client_.serverAddress() + ":5600\r\nCALLBACK: <" +
                   callback + ">\r\nNT: upnp:event\r\nTIMEOUT: " + timeout + "\r\n\r\n");
  }
  std::string Unsubscribe(const std::string& path, const std::string& sid) {
    return Request("UNSUBSCRIBE " + path + " HTTP/1.1\r\nHOST: " + client_.serverAddress() + ":5600\r\nSID: " + sid +
                   "\r\n\r\n");
  }
  // Uses the client host's own address, which is also the source of its requests; a callback
  // anywhere else would be refused.
  std::string Callback(int port, const std::string& path = "/evt") {
    return "http://" + client_.clientAddress() + ":" + std::to_string(port) + path;
  }

  ClientHost client_;
  EventSubscriptions subs_;
  std::unique_ptr<http::HttpServer> server_;
  // The test's own library, whose update counter the notifications carry.
  library::Library library_;
  library::ScopedLibrary current_{library_};
};

TEST_F(EventingNetwork, EachServiceSendsOneNotifyWithSeqZeroAndItsBody) {
  struct Case {
    const char* path;
    EventService service;
    std::vector<std::string> properties;
  } cases[] = {
      {"/evt/ContentDir",
       EventService::ContentDirectory,
       {"<TransferIDs></TransferIDs>", "<SystemUpdateID>4102</SystemUpdateID>"}},
      {"/evt/ConnectionMgr",
       EventService::ConnectionManager,
       {"<SourceProtocolInfo>http-get:*:audio/mpeg:DLNA.ORG_PN=MP3,", "<SinkProtocolInfo></SinkProtocolInfo>",
        "<CurrentConnectionIDs>0</CurrentConnectionIDs>"}},
      {"/evt/X_MS_MediaReceiverRegistrar", EventService::MediaReceiverRegistrar, {}},
  };
  Listener listener(&client_, client_.clientAddress(), 49152);
  ASSERT_TRUE(listener.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string answer = Subscribe(c.path, Callback(49152));
    ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    std::string sid = HeaderValue(answer, "SID");
    ASSERT_EQ(sid.size(), 43u) << answer;
    EXPECT_EQ(HeaderValue(answer, "Timeout"), "Second-1800");
    EXPECT_EQ(HeaderValue(answer, "Content-Length"), "0");

    // The connection may have been made before this call, as the listener has been open since
    // before the SUBSCRIBE; it simply waits in the backlog.
    std::string notify = listener.ReceiveNotify();
    ASSERT_FALSE(notify.empty());
    EXPECT_EQ(notify.rfind("NOTIFY /evt HTTP/1.1\r\n", 0), 0u) << notify;
    EXPECT_EQ(HeaderValue(notify, "Host"), client_.clientAddress() + ":49152");
    EXPECT_EQ(HeaderValue(notify, "SID"), sid);
    EXPECT_EQ(HeaderValue(notify, "SEQ"), "0");
    EXPECT_EQ(HeaderValue(notify, "NT"), "upnp:event");
    EXPECT_EQ(HeaderValue(notify, "NTS"), "upnp:propchange");
    // The library does not change in between, so writing the body again here must give the same
    // text the service sent. The request carries two more bytes for the final line end.
    const std::string body = upnp::WriteEventBody(c.service);
    EXPECT_EQ(BodyOf(notify), body + "\r\n");
    EXPECT_EQ(HeaderValue(notify, "Content-Length"), std::to_string(body.size() + 2));
    for (const std::string& property : c.properties) EXPECT_NE(body.find(property), std::string::npos) << property;
    if (c.properties.empty()) {
      EXPECT_EQ(body.find("<e:property>"), std::string::npos);
    }

    // The service thread handles the 200 on its own time, so the test waits for the job to end
    // before it reads the sequence. The next event for this SID would carry 1.
    EXPECT_TRUE(WaitUntil([&] { return subs_.JobCount() == 0; }));
    EXPECT_EQ(subs_.SequenceOf(sid), 1u) << "the answer moves the sequence on";
    EXPECT_FALSE(listener.Accept(300ms).valid()) << "exactly one notification";

    // A renewal names the SID and leaves out CALLBACK and NT; sending those along with a SID is
    // answered with 400.
    std::string renewal = Request("SUBSCRIBE " + std::string(c.path) + " HTTP/1.1\r\nHOST: " + client_.serverAddress() +
                                  "\r\nSID: " + sid + "\r\nTIMEOUT: Second-100\r\n\r\n");
    EXPECT_EQ(renewal.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << renewal;
    EXPECT_EQ(HeaderValue(renewal, "Timeout"), "Second-100");
    EXPECT_FALSE(listener.Accept(300ms).valid()) << "a renewal sends nothing";
  }
}

TEST_F(EventingNetwork, CallbackWithoutPortGoesToPort80WithHostAlone) {
  Listener listener(&client_, client_.clientAddress(), 80);
  ASSERT_TRUE(listener.ok());
  std::string answer = Subscribe("/evt/ContentDir", "http://" + client_.clientAddress() + "/evt");
  ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  std::string notify = listener.ReceiveNotify();
  EXPECT_EQ(notify.rfind("NOTIFY /evt HTTP/1.1\r\n", 0), 0u) << notify;
  EXPECT_EQ(HeaderValue(notify, "Host"), client_.clientAddress());
}

TEST_F(EventingNetwork, CallbacksToNamesOrOtherHostsAreRefusedAndNeverContacted) {
  // A listener on this host (the server's side): a notification sent to a
  // third party would arrive here.
  Listener thirdParty(nullptr, client_.serverAddress(), 49153);
  Listener subscriber(&client_, client_.clientAddress(), 49153);
  ASSERT_TRUE(thirdParty.ok());
  ASSERT_TRUE(subscriber.ok());
  for (const std::string& callback : {
           "http://" + client_.serverAddress() + ":49153/evt",
           std::string("http://subscriber.example:49153/evt"),
           std::string("http://localhost:49153/evt"),
       }) {
    SCOPED_TRACE(callback);
    std::string answer = Subscribe("/evt/ContentDir", callback);
    EXPECT_EQ(answer.rfind("HTTP/1.1 412 Precondition Failed\r\n", 0), 0u) << answer;
    EXPECT_EQ(HeaderValue(answer, "SID"), "") << "no subscription is made";
    // The 300ms spent here are enough waiting for both listeners, so the second check only has to
    // look.
    EXPECT_FALSE(thirdParty.Accept(300ms).valid());
    EXPECT_FALSE(subscriber.Accept(0ms).valid());
  }
  EXPECT_EQ(subs_.SubscriberCount(), 0u);
  EXPECT_EQ(subs_.JobCount(), 0u);
}

TEST_F(EventingNetwork, AnswersNameTheTimeoutGranted) {
  struct Case {
    const char* timeoutHeader;  // empty: none sent
    const char* granted;
  } cases[] = {
      {"", "Second-300"},
      {"TIMEOUT: Second-infinite\r\n", "Second-300"},
      {"TIMEOUT: Second-0\r\n", "Second-300"},
      {"TIMEOUT: Second-120\r\n", "Second-120"},
      {"TIMEOUT: Second-99999\r\n", "Second-3600"},
  };
  const std::string host = "HOST: " + client_.serverAddress() + ":5600\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeoutHeader);
    // Nothing listens on this port, so the notifications fail. The subscription has to survive
    // that, as its expiry is read next.
    std::string answer = Request("SUBSCRIBE /evt/ContentDir HTTP/1.1\r\n" + host + "CALLBACK: <" + Callback(49160) +
                                 ">\r\nNT: upnp:event\r\n" + c.timeoutHeader + "\r\n");
    ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_EQ(HeaderValue(answer, "Timeout"), c.granted);
    const std::string sid = HeaderValue(answer, "SID");
    // "Second-" is 7 characters long, so the rest of "Second-300" is the number 300.
    const std::int64_t granted = std::stoll(std::string(c.granted).substr(7));
    std::optional<std::int64_t> expiry = subs_.ExpiryOf(sid);
    ASSERT_TRUE(expiry);
    // The subscriptions run on the default clock here, so real time passes between the grant and
    // this comparison; two seconds of difference are allowed for it.
    EXPECT_NEAR(static_cast<double>(*expiry - std::time(nullptr)), static_cast<double>(granted), 2.0);

    // The renewal is granted from its own header. Without one it gets 300 seconds again, whatever
    // is left of the first grant.
    std::string renewal =
        Request("SUBSCRIBE /evt/ContentDir HTTP/1.1\r\n" + host + "SID: " + sid + "\r\n" + c.timeoutHeader + "\r\n");
    EXPECT_EQ(renewal.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << renewal;
    EXPECT_EQ(HeaderValue(renewal, "SID"), sid);
    EXPECT_EQ(HeaderValue(renewal, "Timeout"), c.granted);
    expiry = subs_.ExpiryOf(sid);
    ASSERT_TRUE(expiry);
    EXPECT_NEAR(static_cast<double>(*expiry - std::time(nullptr)), static_cast<double>(granted), 2.0);
  }
}

// A flood of SUBSCRIBEs without a timeout from one host: it gets its share
// and then 503 without a SID, and another host can still subscribe.
TEST_F(EventingNetwork, FloodFromOneHostLeavesRoomForAnother) {
  // More than the 1,024 places of the whole list, so without a share per host this one client
  // would fill it. With the share, 32 are accepted and 998 refused.
  constexpr int kFlood = 1030;
  const std::string request = "SUBSCRIBE /evt/ContentDir HTTP/1.1\r\nHOST: " + client_.serverAddress() +
                              ":5600\r\nCALLBACK: <" + Callback(49161) + ">\r\nNT: upnp:event\r\n\r\n";
  int accepted = 0;
  int refused = 0;
  for (int i = 0; i < kFlood; ++i) {
    std::string answer = Request(request);
    if (answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && HeaderValue(answer, "SID").size() == 43) {
      EXPECT_EQ(HeaderValue(answer, "Timeout"), "Second-300");
      ++accepted;
    } else {
      ASSERT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << i << ": " << answer;
      EXPECT_EQ(HeaderValue(answer, "SID"), "");
      ++refused;
    }
  }
  EXPECT_EQ(accepted, static_cast<int>(EventSubscriptions::kMaxSubscribersPerHost));
  EXPECT_EQ(refused, kFlood - accepted);

  // The second host: this one, subscribing from its own address.
  const std::string own = "SUBSCRIBE /evt/ContentDir HTTP/1.1\r\nHOST: " + client_.serverAddress() +
                          ":5600\r\nCALLBACK: <http://" + client_.serverAddress() +
                          ":49162/evt>\r\nNT: upnp:event\r\n\r\n";
  // Sent from this host, whose address is the one in the callback, so it counts as a second
  // subscriber with a share of its own. The list then holds 32 + 1.
  std::string answer = RequestFrom(nullptr, own);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_EQ(HeaderValue(answer, "SID").size(), 43u);
  EXPECT_EQ(subs_.SubscriberCount(), EventSubscriptions::kMaxSubscribersPerHost + 1);
}

TEST_F(EventingNetwork, UnsubscribeWhileTheNotifyIsInFlightCompletesIt) {
  Listener listener(&client_, client_.clientAddress(), 49155);
  ASSERT_TRUE(listener.ok());
  std::string sid = HeaderValue(Subscribe("/evt/ConnectionMgr", Callback(49155)), "SID");
  ASSERT_EQ(sid.size(), 43u);
  platform::SocketDescriptor fd = listener.Accept();
  ASSERT_TRUE(fd.valid());
  // Twenty bytes prove that the notification has started. A single read may already bring the
  // whole request, and leaving it unanswered keeps the job open for the checks that follow.
  std::string first = ReadUntil(fd, [](const std::string& t) { return t.size() >= 20; });
  ASSERT_FALSE(first.empty());

  std::string answer = Unsubscribe("/evt/ConnectionMgr", sid);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_EQ(subs_.SubscriberCount(), 0u);
  EXPECT_EQ(subs_.JobCount(), 1u) << "the notification goes on";

  // What was read before has to count towards completeness, so the condition joins it to the new
  // text. If the first read already had everything, this returns without waiting.
  std::string notify = first + ReadUntil(fd, [&](const std::string& t) { return CompleteMessage(first + t); });
  EXPECT_TRUE(CompleteMessage(notify));
  EXPECT_EQ(HeaderValue(notify, "SID"), sid);
  EXPECT_EQ(BodyOf(notify), upnp::WriteEventBody(EventService::ConnectionManager) + "\r\n");
  fd.SendAll("HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_TRUE(WaitUntil([&] { return subs_.JobCount() == 0; }));

  // The subscription is gone from the first request on, so a second one finds no such SID.
  answer = Unsubscribe("/evt/ConnectionMgr", sid);
  EXPECT_EQ(answer.rfind("HTTP/1.1 412 Precondition Failed\r\n", 0), 0u) << answer;
}

TEST_F(EventingNetwork, RequestChecksGiveTheirAnswers) {
  const std::string host = "HOST: " + client_.serverAddress() + "\r\n";
  const std::string cb = "CALLBACK: <" + Callback(49156) + ">\r\n";
  const std::string unknownSid = "SID: uuid:{00000000-0000-0000-0000-000000000000}\r\n";
  struct Case {
    std::string request;
    std::string statusLine;
  } cases[] = {
      {"SUBSCRIBE /evt/ContentDir HTTP/1.1\r\n" + host + "NT: upnp:event\r\n\r\n", "HTTP/1.1 412 Precondition Failed"},
      {"SUBSCRIBE /evt/ContentDir HTTP/1.1\r\n" + host + cb + unknownSid + "NT: upnp:event\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"SUBSCRIBE /evt/ContentDir HTTP/1.1\r\n" + host + cb + "\r\n", "HTTP/1.1 400 Bad Request"},
      {"SUBSCRIBE /evt/ContentDir HTTP/1.1\r\n" + host + unknownSid + "NT: upnp:event\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"SUBSCRIBE /evt/ContentDir HTTP/1.1\r\n" + host + "CALLBACK: <ftp://10.0.0.1/>\r\nNT: upnp:event\r\n\r\n",
       "HTTP/1.1 412 Precondition Failed"},
      {"SUBSCRIBE /evt/ContentDir HTTP/1.1\r\n" + host + cb + "NT: ssdp:all\r\n\r\n",
       "HTTP/1.1 412 Precondition Failed"},
      {"SUBSCRIBE /evt/ContentDir HTTP/1.1\r\n" + host + unknownSid + "\r\n", "HTTP/1.1 412 Precondition Failed"},
      {"UNSUBSCRIBE /evt/ContentDir HTTP/1.1\r\n" + host + unknownSid + "\r\n", "HTTP/1.1 412 Precondition Failed"},
      {"UNSUBSCRIBE /evt/ContentDir HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 412 Precondition Failed"},
      {"UNSUBSCRIBE /evt/ContentDir HTTP/1.1\r\n" + host + cb + "NT: upnp:event\r\n\r\n",
       "HTTP/1.1 412 Precondition Failed"},
  };
  for (const Case& c : cases) {
    std::string answer = Request(c.request);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.statusLine) << c.request;
    // Only the 400 answers carry a body; the 412 ones must announce a length of 0.
    if (c.statusLine.find("400") != std::string::npos) {
      EXPECT_EQ(BodyOf(answer), "<html><body>Bad request</body></html>");
      EXPECT_EQ(HeaderValue(answer, "Content-Type"), "text/xml; charset=\"utf-8\"");
    } else {
      EXPECT_EQ(HeaderValue(answer, "Content-Length"), "0") << c.request;
    }
    EXPECT_TRUE(HeaderValue(answer, "SID").empty()) << c.request;
  }
  EXPECT_EQ(subs_.SubscriberCount(), 0u);
}

TEST_F(EventingNetwork, OtherEventPathIsNotFound) {
  std::string answer = Subscribe("/evt/Unknown", Callback(49157));
  EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << answer;
  EXPECT_TRUE(HeaderValue(answer, "SID").empty());
  EXPECT_TRUE(HeaderValue(answer, "Timeout").empty());
  EXPECT_EQ(subs_.SubscriberCount(), 0u);
}

TEST_F(EventingNetwork, SilentSubscriberHoldsNothingAndIsDroppedSoItCanExpire) {
  Listener silent(&client_, client_.clientAddress(), 49158);
  Listener prompt(&client_, client_.clientAddress(), 49159);
  ASSERT_TRUE(silent.ok());
  ASSERT_TRUE(prompt.ok());
  // The silent one's connection completes in the kernel's backlog; it never
  // reads nor answers.
  std::string silentSid = HeaderValue(Subscribe("/evt/ContentDir", Callback(49158), "Second-1"), "SID");
  ASSERT_EQ(silentSid.size(), 43u);
  // The job has to remain open here, because the rest of the test depends on a notification that
  // is waiting for its answer.
  ASSERT_TRUE(WaitUntil([&] { return subs_.JobCount() == 1; }, 1000ms));

  auto start = std::chrono::steady_clock::now();
  // If one unanswered notification blocked the passes, this delivery would take at least the stall
  // limit. Measuring from just before the SUBSCRIBE keeps the whole exchange below that bound.
  std::string sid = HeaderValue(Subscribe("/evt/ContentDir", Callback(49159)), "SID");
  std::string notify = prompt.ReceiveNotify();
  EXPECT_EQ(HeaderValue(notify, "SID"), sid);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kStallLimit) << "not held up by the silent subscriber";
  EXPECT_TRUE(WaitUntil([&] { return subs_.SequenceOf(sid) == 1u; }));

  // The silent notification is dropped at the stall limit; then the
  // subscription (one second) expires.
  EXPECT_TRUE(WaitUntil([&] { return subs_.JobCount() == 0; }, kStallLimit + 2000ms));
  EXPECT_TRUE(WaitUntil([&] { return !subs_.ExpiryOf(silentSid); }, 4000ms));
  EXPECT_TRUE(subs_.ExpiryOf(sid));
  EXPECT_EQ(subs_.SequenceOf(sid), 1u);
}

// The answer first, then the NOTIFY: while the SUBSCRIBE answer cannot be
// written (the subscriber does not read yet), no NOTIFY starts.
TEST(InitialEventOrder, NotifyFollowsTheWrittenAnswer) {
  std::optional<LoopbackListener> loopback = ListenOnLoopback();
  ASSERT_TRUE(loopback);
  const std::string& callback = loopback->callback;
  // Hands the accepted socket to the caller, who then owns it; an invalid one means nothing
  // arrived in time.
  auto acceptWithin = [&](std::chrono::milliseconds limit) {
    std::optional<platform::TcpListener::Accepted> accepted;
    if (Readable(loopback->listener.socket(), limit)) accepted = loopback->listener.Accept();
    return accepted ? std::move(accepted->socket) : platform::UniqueSocket();
  };

  EventSubscriptions subs;
  std::atomic<bool> stop{false};
  std::thread service([&] {
    while (!stop) {
      std::vector<platform::PollItem> fds;
      subs.Collect(fds);
      platform::Poll(fds, 10ms);
      subs.Process(fds, 0);
    }
  });

  // The way to the subscriber is full, so the answer has to wait.
  std::optional<platform::SocketPair> pair = platform::MakeSocketPair();
  ASSERT_TRUE(pair);
  std::size_t filled = 0;
  const std::string block(4096, '\0');
  ASSERT_TRUE(pair->first.SetMode(platform::SocketMode::NonBlocking));
  // Without blocking, sending goes on until the socket takes no more. Partial sends are added up
  // too, so `filled` is exactly the number of bytes that precede the answer.
  for (platform::IoResult sent; (sent = pair->first.Send(block)).status == platform::IoStatus::Done;)
    filled += sent.bytes;
  // Back to blocking, so that the worker's answer waits for room instead of failing, which would
  // end the subscription.
  ASSERT_TRUE(pair->first.SetMode(platform::SocketMode::Blocking));
  core::Connection core;
  core.fd = pair->first.get();
  core.peer.sin_family = AF_INET;
  // The peer address has to equal the callback's host, or the subscription would be refused as
  // foreign.
  core.peer.sin_addr.s_addr = Address("127.0.0.1");
  // The handler needs a thread of its own: it cannot return until the answer is written, and that
  // needs the reading further down. The fields set here are the ones a request parser would
  // otherwise fill in.
  std::thread worker([&] {
    http::HttpConnection c(core);
    c.method = http::Method::Subscribe;
    c.path = "/evt/ContentDir";
    c.callback = callback;
    c.notificationType = "upnp:event";
    upnp::HandleSubscribe(subs, c);
  });

  // The subscription is in the list before its answer can be written. From this point on only the
  // release keeps the NOTIFY back, which makes the silence checked next meaningful.
  EXPECT_TRUE(WaitUntil([&] { return subs.SubscriberCount() == 1; }));
  EXPECT_FALSE(acceptWithin(500ms).valid()) << "a NOTIFY before the answer";

  // The subscriber reads: what was queued, then its answer.
  std::string received = ReadUntil(
      pair->second, [&](const std::string& t) { return t.size() > filled && CompleteMessage(t.substr(filled)); });
  ASSERT_GT(received.size(), filled);
  const std::string answer = received.substr(filled);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  const std::string sid = HeaderValue(answer, "SID");
  EXPECT_EQ(sid.size(), 43u);
  worker.join();

  platform::UniqueSocket notifying = acceptWithin(3000ms);
  ASSERT_TRUE(notifying.valid()) << "the NOTIFY follows the answer";
  std::string notify = ReadUntil(notifying, CompleteMessage);
  EXPECT_EQ(HeaderValue(notify, "SID"), sid);
  EXPECT_EQ(HeaderValue(notify, "SEQ"), "0");

  // The NOTIFY was never answered, so its job may still be open. The thread has to end first, then
  // the lists are emptied.
  stop = true;
  service.join();
  subs.RemoveAll();
}

// Many subscribers at once: at most 64 notifications hold a socket and are
// waited on in one pass; the others follow as those end.
TEST(NotifySockets, AtMost64InFlightAndEveryoneIsServedInTurn) {
  std::optional<platform::TcpListener> listener =
      platform::TcpListener::Open({platform::Ipv4Address::Loopback(), 49200}, 256);
  ASSERT_TRUE(listener);

  EventSubscriptions::Options options;
  constexpr int kSubscribers = 150;
  // All of them come from one address, so the share of 32 per host is raised for this test.
  options.maxSubscribersPerHost = kSubscribers;
  EventSubscriptions subs(options);
  for (int i = 0; i < kSubscribers; ++i)
    ASSERT_TRUE(subs.AddSubscriber("http://127.0.0.1:49200/evt", 0, "/evt/ContentDir", Address("127.0.0.1")));

  int accepted = 0;
  std::size_t mostPolled = 0;
  auto end = std::chrono::steady_clock::now() + 10s;
  while (subs.JobCount() > 0 && std::chrono::steady_clock::now() < end) {
    std::vector<platform::PollItem> fds(2);
    subs.Collect(fds);
    // Collect adds its wake-up entry on every pass, so the list has at least three entries and the
    // subtraction cannot wrap around.
    mostPolled = std::max(mostPolled, fds.size() - 3);  // less the two core entries and the wake-up
    platform::Poll(fds, 20ms);
    subs.Process(fds, 2);
    // The subscriber side: read each NOTIFY and answer it.
    while (Readable(listener->socket(), 0ms)) {
      std::optional<platform::TcpListener::Accepted> notifying = listener->Accept();
      if (!notifying) break;
      ++accepted;
      // Answering ends the job and frees its socket for one that is still waiting. With 150
      // subscribers and 64 sockets at least three rounds are needed.
      ReadUntil(notifying->socket, CompleteMessage, 1000ms);
      notifying->socket.SendAll("HTTP/1.1 200 OK\r\n\r\n");
    }
  }
  listener.reset();
  EXPECT_EQ(subs.JobCount(), 0u);
  EXPECT_EQ(accepted, kSubscribers);
  // Equality shows both that the limit is kept and that it is really reached.
  EXPECT_EQ(mostPolled, EventSubscriptions::kMaxSocketsPerPass);
  EXPECT_EQ(subs.SubscriberCount(), static_cast<std::size_t>(kSubscribers));
}

// A change of the library reaches the ContentDirectory's subscribers with
// the value current when the event is written, at most once per moderation
// interval (changes meanwhile fold into one event); other services hear
// nothing.
TEST_F(EventingNetwork, LibraryChangesAreEventedModerated) {
  Listener content(&client_, client_.clientAddress(), 49160);
  Listener connections(&client_, client_.clientAddress(), 49161);
  ASSERT_TRUE(content.ok() && connections.ok());
  std::string sid = HeaderValue(Subscribe("/evt/ContentDir", Callback(49160)), "SID");
  ASSERT_EQ(sid.size(), 43u);
  ASSERT_EQ(HeaderValue(Subscribe("/evt/ConnectionMgr", Callback(49161)), "SID").size(), 43u);
  // The initial events are read and answered first, so the next one for this SID has to carry 1
  // and anything arriving later comes from a change.
  ASSERT_EQ(HeaderValue(content.ReceiveNotify(), "SEQ"), "0");
  ASSERT_FALSE(connections.ReceiveNotify().empty());
  ASSERT_TRUE(WaitUntil([&] { return subs_.JobCount() == 0; }));

  library::SetSystemUpdateID(4103);
  subs_.NotifyChanged(EventService::ContentDirectory);
  std::string first = content.ReceiveNotify();
  // Taken after the first event was read, which is a little later than it was sent. The gap
  // measured below can therefore come out slightly short, and the 100ms allow for that.
  auto firstAt = std::chrono::steady_clock::now();
  EXPECT_EQ(HeaderValue(first, "SID"), sid);
  EXPECT_EQ(HeaderValue(first, "SEQ"), "1");
  EXPECT_NE(first.find("<SystemUpdateID>4103</SystemUpdateID>"), std::string::npos) << first;

  // Both changes fall within the moderation interval of the first event. Only one event may
  // follow, and it has to carry 4105, since the value is read when the event is written and not
  // when the change is reported.
  for (std::uint32_t value : {4104u, 4105u}) {
    library::SetSystemUpdateID(value);
    subs_.NotifyChanged(EventService::ContentDirectory);
  }
  std::string second = content.ReceiveNotify();
  auto gap = std::chrono::steady_clock::now() - firstAt;
  EXPECT_GE(gap, EventSubscriptions::kModeration - 100ms);
  EXPECT_EQ(HeaderValue(second, "SEQ"), "2");
  EXPECT_NE(second.find("<SystemUpdateID>4105</SystemUpdateID>"), std::string::npos) << second;
  EXPECT_FALSE(content.Accept(500ms).valid()) << "two changes, one event";
  EXPECT_FALSE(connections.Accept(100ms).valid()) << "another service hears nothing";
}

}  // namespace
