// Renderer discovery: telling players apart by their device descriptions.
//
// Some players cannot be recognised from their HTTP request headers. They
// announce themselves as media renderers on the SSDP group, so the server
// listens to those alive announcements, fetches the device description of
// the few renderer families that need it (marked by their SERVER header or
// description file name), derives a client profile row from its modelName,
// serialNumber and friendlyName, and records that row in the client cache
// under the renderer's address. Later HTTP requests from that address are
// then served with the recorded row.
//
// Only the address that sent the announcement is ever contacted, so a
// datagram cannot make the server connect to third parties. The fetch is an
// HTTP/1.0 GET whose connect and send are limited to 3.5 s, each receive to
// 3.5 s, and the whole fetch, connect included, to 5 s; it blocks the
// thread that runs it, unless it is stopped.
// To keep it from delaying SSDP answers, RendererDiscovery runs it on a
// background thread, one fetch at a time:
// an announcement that arrives while a fetch runs is dropped (renderers
// repeat their announcements, and the next one starts a new attempt).
//
// The parsers here never read past the text they are given and never throw.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "clients/client_cache.h"
#include "platform/net.h"
#include "platform/unique_fd.h"

namespace ssdp {

class SsdpService;

// The values of a renderer's alive announcement that matter here; views
// into the datagram.
struct RendererNotify {
  std::string_view location;
  std::string_view server;  // the SERVER value up to the end of its line
};

// Reads a NOTIFY datagram. The request line (the line of the first "*")
// must hold "HTTP/1.1" (any case); LOCATION, SERVER, NT and NTS must be
// present, NTS begin with "ssdp:alive" and NT with
// "urn:schemas-upnp-org:device:MediaRenderer". Nothing otherwise.
std::optional<RendererNotify> ParseRendererNotify(std::string_view datagram) noexcept;

// True for the renderers whose description is worth fetching: SERVER
// beginning with "Allegro-Software-RomPlug" or containing "DigiOn DiXiM",
// or a LOCATION containing "SamsungMRDesc.xml".
bool NeedsDescription(const RendererNotify& notify) noexcept;

// The parts of a description URL "http://a.b.c.d[:port]/path".
struct DescriptionUrl {
  std::string host;  // dotted IPv4 address
  platform::Ipv4Address address;
  std::uint16_t port = 80;
  std::string path;  // without its leading "/", never empty
};

// Nothing unless the scheme is "http://", the host a dotted IPv4 address,
// the port (when given) a number up to 65535 (0 means 80), and a non-empty
// path without white space or control characters follows.
std::optional<DescriptionUrl> ParseDescriptionUrl(std::string_view location) noexcept;

// The text of the last element named exactly `name` in `xml` (the content
// up to the next tag, with the five predefined entities decoded), or
// nothing when there is no such element.
std::optional<std::string> LastElementText(std::string_view xml, std::string_view name);

// The client profile row a renderer description gives, 0 for none: the
// first modelName row whose text occurs in modelName (the Samsung Series B
// row only with a serialNumber of at least 20081201); else the friendlyName
// row equal to friendlyName. Nothing is derived without a modelName.
int ProfileRowForDescription(std::string_view description);

// Records `row` for `address`: updates the cache entry when there is one,
// else adds one.
void RecordClientRow(clients::ClientCache& cache, platform::Ipv4Address address, int row);

struct FetchLimits {
  std::chrono::milliseconds sendTimeout{3500};     // also bounds the connect
  std::chrono::milliseconds receiveTimeout{3500};  // for each receive
  std::chrono::milliseconds totalLimit{5000};      // for the whole fetch
};

// The receive buffer of a description fetch: at most this many bytes minus
// one are read.
inline constexpr std::size_t kDescriptionBufferSize = 8192;

// Fetches the description at `location` from `sender` and records the row
// it gives in `cache`. Blocks for up to the limits, or until `stop` (when
// given) is signalled. Returns
// the recorded row, 0 when nothing was recorded (bad URL, a host other
// than the sender, refused connection, time-out, stop, status other than
// 200, no body, no row).
int FetchRendererDescription(std::string_view location, platform::Ipv4Address sender, clients::ClientCache& cache,
                             const FetchLimits& limits = {}, const platform::WakeEvent* stop = nullptr);

// Watches the NOTIFY datagrams of other devices. Created and attached on
// the control thread; Handle runs on the service thread; the fetch runs on
// a thread of its own. The cache must outlive this object, and this object
// the SsdpService it is attached to (or be detached first).
class RendererDiscovery {
 public:
  explicit RendererDiscovery(clients::ClientCache& cache, FetchLimits limits = {});
  ~RendererDiscovery();  // stops as Stop does
  RendererDiscovery(const RendererDiscovery&) = delete;
  RendererDiscovery& operator=(const RendererDiscovery&) = delete;

  // Makes `service` pass its NOTIFY datagrams to Handle.
  void Attach(SsdpService& service);

  // Handles one NOTIFY datagram from `sender`: a renderer alive message
  // that needs its description starts a background fetch, unless the
  // sender is already known as a specific device (its cache entry is then
  // only refreshed), the LOCATION is not a description URL on the sender's
  // own address, or a fetch is running (the message is dropped).
  void Handle(std::string_view datagram, const platform::Ipv4Endpoint& sender);

  // Ends a running fetch at once and waits for its thread (well within a
  // second); later announcements are ignored.
  void Stop();

  // Fetches started so far, and whether one is running (for tests).
  unsigned FetchesStarted() const noexcept { return started_.load(); }
  bool Busy() const noexcept { return busy_.load(); }

 private:
  clients::ClientCache& cache_;
  FetchLimits limits_;
  std::mutex mutex_;  // guards worker_
  std::thread worker_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> stopped_{false};
  platform::WakeEvent stop_;
  std::atomic<unsigned> started_{0};
};

}  // namespace ssdp
