// Renderer discovery: the NOTIFY reader, the URL and description readers,
// and the whole path with a fake renderer on a second host.
#include "ssdp/renderer_discovery.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "ssdp/ssdp.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ClientHost;
using testing_support::WaitUntil;

in_addr_t Address(const std::string& text) {
  in_addr a{};
  inet_pton(AF_INET, text.c_str(), &a);
  return a.s_addr;
}

std::string Notify(const std::string& nt, const std::string& nts, const std::string& server,
                   const std::string& location) {
  return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\nLOCATION: " + location +
         "\r\nNT: " + nt + "\r\nNTS: " + nts + "\r\nSERVER: " + server + "\r\nUSN: uuid:x::" + nt + "\r\n\r\n";
}

const std::string kRenderer = "urn:schemas-upnp-org:device:MediaRenderer:1";
const std::string kAllegro = "Allegro-Software-RomPlug/5.40b1 UPnP/1.0";

// ---------------------------------------------------------------------------
// Pure parts

TEST(RendererNotify, ReadsAliveMessagesOfMediaRenderers) {
  const std::string plain = Notify(kRenderer, "ssdp:alive", kAllegro, "http://10.0.0.7:80/desc.xml");
  auto n = ssdp::ParseRendererNotify(plain);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->location, "http://10.0.0.7:80/desc.xml");
  EXPECT_EQ(n->server, kAllegro);

  // Header names in any case, values after spaces and tabs.
  std::string mixed =
      "NOTIFY * http/1.1\r\nlocation:\t http://10.0.0.7/d.xml\r\nnt: " + kRenderer +
      "\r\nNtS: ssdp:alive\r\nServer: Linux DigiOn DiXiM/3\r\n\r\n";
  n = ssdp::ParseRendererNotify(mixed);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->location, "http://10.0.0.7/d.xml");
  EXPECT_EQ(n->server, "Linux DigiOn DiXiM/3");
}

TEST(RendererNotify, IgnoresEverythingElse) {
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
      {"no LOCATION", "NOTIFY * HTTP/1.1\r\nNT: " + kRenderer + "\r\nNTS: ssdp:alive\r\nSERVER: " + kAllegro + "\r\n\r\n"},
      {"no SERVER", "NOTIFY * HTTP/1.1\r\nLOCATION: " + loc + "\r\nNT: " + kRenderer + "\r\nNTS: ssdp:alive\r\n\r\n"},
      {"no NTS", "NOTIFY * HTTP/1.1\r\nLOCATION: " + loc + "\r\nNT: " + kRenderer + "\r\nSERVER: " + kAllegro + "\r\n\r\n"},
      {"empty", ""},
      {"star at the very end", "NOTIFY *"},
  };
  for (const Case& c : cases) EXPECT_FALSE(ssdp::ParseRendererNotify(c.datagram)) << c.what;
}

TEST(RendererNotify, NeverReadsPastTheDatagram) {
  const std::string full = Notify(kRenderer, "ssdp:alive", kAllegro, "http://10.0.0.7/desc.xml");
  for (std::size_t n = 0; n < full.size(); ++n) {
    std::string prefix = full.substr(0, n);  // own allocation: an over-read shows under ASan
    auto parsed = ssdp::ParseRendererNotify(prefix);
    if (parsed) {
      EXPECT_LE(parsed->location.data() + parsed->location.size(), prefix.data() + prefix.size());
    }
  }
}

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
    EXPECT_EQ(ssdp::NeedsDescription({c.location, c.server}), c.needed) << c.server << " " << c.location;
  }
}

TEST(DescriptionUrl, SplitsHostPortAndPath) {
  struct Case {
    const char* url;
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
      {"", std::nullopt, 0, ""},
  };
  for (const Case& c : cases) {
    auto url = ssdp::ParseDescriptionUrl(c.url);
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
  EXPECT_EQ(ssdp::LastElementText(xml, "friendlyName"), "second");
  EXPECT_EQ(ssdp::LastElementText(xml, "modelName"), "A & B");
  EXPECT_EQ(ssdp::LastElementText(xml, "serialNumber"), "");
  EXPECT_EQ(ssdp::LastElementText(xml, "modelNumber"), std::nullopt);
  EXPECT_EQ(ssdp::LastElementText("<modelName>cut", "modelName"), "cut");
  EXPECT_EQ(ssdp::LastElementText("<modelName", "modelName"), std::nullopt);
  EXPECT_EQ(ssdp::LastElementText("", "modelName"), std::nullopt);
}

std::string Description(const std::string& modelName, const std::optional<std::string>& serial,
                        const std::string& friendlyName = "Living room") {
  std::string xml = "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
                    "<deviceType>" + kRenderer + "</deviceType><friendlyName>" + friendlyName + "</friendlyName>";
  if (!modelName.empty()) xml += "<modelName>" + modelName + "</modelName>";
  if (serial) xml += "<serialNumber>" + *serial + "</serialNumber>";
  return xml + "</device></root>";
}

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
  http::ClientCache cache([](in_addr_t) { return std::nullopt; }, [] { return std::int64_t{1000}; });
  const in_addr_t a = Address("10.0.0.7");
  ssdp::RecordClientRow(cache, a, 7);
  int entry = cache.LookupClientCache(a);
  ASSERT_GE(entry, 0);
  EXPECT_EQ(cache.RowOf(entry), 7);
  ssdp::RecordClientRow(cache, a, 20);
  EXPECT_EQ(cache.LookupClientCache(a), entry);
  EXPECT_EQ(cache.RowOf(entry), 20);
}

}  // namespace
