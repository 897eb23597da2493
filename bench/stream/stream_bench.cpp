// Streaming throughput: one and eight concurrent GETs of a 200 MB library
// file through the media handler, against a plain sendfile copy of the same
// file over the same link, between two network namespaces joined by a veth
// pair. Reports MB/s and the server threads' CPU time per MB.
//
// Runs as root. The program first moves itself into a private network
// namespace, and the client lives in a second one made by ClientHost, so no
// byte leaves the machine. Every run is bounded: a fixed number of rounds,
// and sockets that give up after 30 seconds of silence.
//
//   stream_bench [--size-mb N] [--rounds N] [--sndbuf BYTES]
//
// --sndbuf sets the server sockets' send buffer (the server core uses
// 32768); 0 keeps the system default.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/server.h"
#include "http/http_server.h"
#include "library/details_store.h"
#include "library/library.h"
#include "media/media_routes.h"
#include "metadata/media_details.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/send_file.h"
#include "tests/support/client_host.h"
#include "tests/support/test_support.h"

namespace {

constexpr std::uint16_t kPort = 5500;
constexpr std::chrono::seconds kSilence{30};

struct Settings {
  long long sizeMb = 200;
  int rounds = 3;
  int sendBuffer = 32768;
};

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void SetTimeouts(const platform::SocketDescriptor& socket) { socket.SetTimeouts(kSilence, kSilence); }

// What the server side of one run cost.
struct ServerCost {
  std::mutex mutex;
  double cpuSeconds = 0;
  void Add(double seconds) {
    std::lock_guard lock(mutex);
    cpuSeconds += seconds;
  }
};

// How a server answers one accepted connection.
enum class Mode { Http, PlainSendfile };

// Accepts `connections` connections on `listener` and serves each on a
// thread of its own, like the core's workers.
void ServeConnections(const platform::TcpListener& listener, int connections, Mode mode, http::HttpServer& server,
                      const platform::File& file, long long fileSize, int sendBuffer, ServerCost& cost) {
  std::vector<std::thread> workers;
  for (int i = 0; i < connections; ++i) {
    std::optional<platform::TcpListener::Accepted> accepted = listener.Accept();
    if (!accepted) break;
    SetTimeouts(accepted->socket);
    accepted->socket.SetBufferSizes(sendBuffer, 0);
    workers.emplace_back([&, socket = std::move(accepted->socket), peer = accepted->peer] {
      double start = ThreadCpuSeconds();
      if (mode == Mode::Http) {
        core::Connection connection;
        connection.fd = socket.get();
        connection.SetPeer(peer);
        server.Serve(connection);
      } else {
        char request[1024];
        socket.Receive(request);  // the client's GET, not parsed
        std::uint64_t offset = 0;
        const auto size = static_cast<std::uint64_t>(fileSize);
        while (offset < size) {
          platform::SendFileResult sent =
              platform::SendFile(socket, file, offset, static_cast<std::size_t>(size - offset));
          if (sent.status != platform::SendFileStatus::Done) break;
          offset += sent.bytes;
        }
        socket.Shutdown();
      }
      cost.Add(ThreadCpuSeconds() - start);
    });
  }
  for (std::thread& worker : workers) worker.join();
}

// Fetches `request` on a new client socket and returns the bytes received.
long long Fetch(const testing_support::ClientHost& client, const std::string& request) {
  const platform::Ipv4Endpoint server{platform::Ipv4Address::Parse(client.serverAddress()).value(), kPort};
  platform::NonBlockingConnect connect = client.Within([&] { return platform::NonBlockingConnect::Start(server); });
  if (connect.WaitUntil(platform::Clock::now() + kSilence) != platform::NonBlockingConnect::Status::Connected)
    return -1;
  const platform::UniqueSocket socket = connect.TakeSocket();
  socket.SetMode(platform::SocketMode::Blocking);
  SetTimeouts(socket);
  socket.Send(request);
  long long total = 0;
  std::vector<char> buffer(1 << 20);
  for (platform::IoResult n; (n = socket.Receive(buffer)).status == platform::IoStatus::Done;)
    total += static_cast<long long>(n.bytes);
  return total;
}

struct Result {
  double seconds = 0;
  double megabytes = 0;
  double cpuSeconds = 0;
};

Result RunOnce(const testing_support::ClientHost& client, const platform::TcpListener& listener, int streams, Mode mode,
               http::HttpServer& server, const platform::File& file, long long fileSize, long long itemId,
               int sendBuffer) {
  ServerCost cost;
  std::thread acceptor(ServeConnections, std::cref(listener), streams, mode, std::ref(server), std::cref(file),
                       fileSize, sendBuffer, std::ref(cost));
  const std::string request = "GET /MediaItems/" + std::to_string(itemId) +
                              ".flac HTTP/1.1\r\nHost: " + client.serverAddress() + ":" + std::to_string(kPort) +
                              "\r\n\r\n";
  std::atomic<long long> received{0};
  auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < streams; ++i)
    clients.emplace_back([&] {
      long long n = Fetch(client, request);
      if (n > 0) received += n;
    });
  for (std::thread& c : clients) c.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  acceptor.join();
  Result result;
  result.seconds = seconds;
  result.megabytes = static_cast<double>(received.load()) / 1e6;
  result.cpuSeconds = cost.cpuSeconds;
  return result;
}

bool ParseArguments(int argc, char** argv, Settings& settings) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    long long value = std::atoll(argv[i + 1]);
    if (name == "--size-mb" && value > 0 && value <= 4096)
      settings.sizeMb = value;
    else if (name == "--rounds" && value > 0 && value <= 20)
      settings.rounds = static_cast<int>(value);
    else if (name == "--sndbuf" && value >= 0)
      settings.sendBuffer = static_cast<int>(value);
    else
      return false;
  }
  return argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!ParseArguments(argc, argv, settings)) {
    std::fprintf(stderr, "usage: %s [--size-mb N] [--rounds N] [--sndbuf BYTES]\n", argv[0]);
    return 2;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET) (run as root)");
    return 1;
  }
  testing_support::BringLoopbackUp();
  std::signal(SIGPIPE, SIG_IGN);

  testing_support::ClientHost client;
  if (!client.ok()) {
    std::fprintf(stderr, "could not make the client namespace\n");
    return 1;
  }

  // The library and the file.
  testing_support::TempDir dir;
  core::ServerConfig config;
  config.logLevel = 0;
  core::InitServer(&config);
  core::SetLibraryFolder(dir.path());
  if (!library::LibraryRecreate()) {
    std::fprintf(stderr, "could not create the library\n");
    return 1;
  }
  const long long fileSize = settings.sizeMb * 1000 * 1000;
  const std::string path = dir.File("stream.flac");
  {
    std::optional<platform::File> out = platform::File::CreateForWriting(path.c_str(), 0644);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 % 251);
    for (long long written = 0; written < fileSize;) {
      std::size_t n = static_cast<std::size_t>(std::min<long long>(block.size(), fileSize - written));
      if (!out || !out->WriteAll({block.data(), n})) {
        std::perror("write");
        return 1;
      }
      written += static_cast<long long>(n);
    }
  }
  metadata::MediaDetails details;
  details.path = path;
  details.mime = "audio/x-flac";
  details.dlnaProfile = "FLAC";
  details.size = static_cast<std::uint64_t>(fileSize);
  long long itemId = library::StoreMediaDetails(details);
  std::optional<platform::File> file = platform::File::OpenForReading(path.c_str());
  if (!file) {
    std::perror("open");
    return 1;
  }

  http::RouteTable routes = http::RouteTable::WithServerSpaces();
  media::RegisterMediaRoutes(routes);
  http::HttpServer server(std::move(routes));

  std::optional<platform::TcpListener> listener =
      platform::TcpListener::Open({platform::Ipv4Address::Parse(client.serverAddress()).value(), kPort}, 16);
  if (!listener) {
    std::perror("listen");
    return 1;
  }

  std::printf("file %lld MB, %d rounds, server send buffer %s\n", settings.sizeMb, settings.rounds,
              settings.sendBuffer > 0 ? std::to_string(settings.sendBuffer).c_str() : "default");
  std::printf("%-22s %8s %10s %12s\n", "case", "streams", "MB/s", "CPU ms/MB");
  struct Case {
    const char* name;
    Mode mode;
    int streams;
  };
  const Case cases[] = {
      {"media handler", Mode::Http, 1},
      {"media handler", Mode::Http, 8},
      {"plain sendfile", Mode::PlainSendfile, 1},
      {"plain sendfile", Mode::PlainSendfile, 8},
  };
  int failures = 0;
  for (const Case& c : cases) {
    Result best;
    for (int round = 0; round < settings.rounds; ++round) {
      Result r = RunOnce(client, *listener, c.streams, c.mode, server, *file, fileSize, itemId, settings.sendBuffer);
      double expected = static_cast<double>(fileSize) * c.streams / 1e6;
      if (r.megabytes < expected) ++failures;  // a short transfer is a fault, not a data point
      if (best.seconds == 0 || r.seconds < best.seconds) best = r;
    }
    std::printf("%-22s %8d %10.1f %12.3f\n", c.name, c.streams, best.megabytes / best.seconds,
                best.cpuSeconds * 1000 / best.megabytes);
  }
  library::LibraryClose();
  if (failures) std::printf("%d transfers were short\n", failures);
  return failures ? 1 : 0;
}
