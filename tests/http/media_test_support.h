// Shared set-up for the streaming and picture tests: a library of its own in
// a temporary folder, a server with the media routes, raw exchanges over a
// socket pair, and readers of the answers.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/server.h"
#include "http/http_server.h"
#include "http/streaming.h"
#include "library/database.h"
#include "tests/support/test_support.h"

namespace media_test {

struct Reply {
  std::string raw;
  int status = 0;
  std::string head;
  std::string body;

  // The value of header `name` (exact case), or "<none>".
  std::string Header(const std::string& name) const {
    std::size_t p = head.find("\r\n" + name + ": ");
    if (p == std::string::npos) return head.find("\r\n" + name + ":\r\n") != std::string::npos ? "" : "<none>";
    p += name.size() + 4;
    return head.substr(p, head.find("\r\n", p) - p);
  }
};

inline Reply Split(std::string raw) {
  Reply r;
  r.raw = std::move(raw);
  std::size_t end = r.raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = r.raw.substr(0, end + 2);
  r.body = r.raw.substr(end + 4);
  if (r.raw.rfind("HTTP/1.1 ", 0) == 0) r.status = std::atoi(r.raw.c_str() + 9);
  return r;
}

// Serves one connection whose client sends `request` from `peer` and
// returns everything the client read until the server closed.
inline Reply Exchange(http::HttpServer& server, const std::string& request, const char* peer = "10.0.0.5",
                      core::NetworkInterfaceTable* interfaces = nullptr) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  core::Connection connection;
  connection.fd = fds[0];
  connection.peer.sin_family = AF_INET;
  connection.peer.sin_addr.s_addr = inet_addr(peer);
  std::strncpy(connection.peerText, peer, sizeof connection.peerText - 1);
  connection.interfaces = interfaces;
  std::thread worker([&] {
    server.Serve(connection);
    // As the core does after serving: the socket goes, so a connection left
    // unanswered shows as an empty reply rather than a hang.
    shutdown(fds[0], SHUT_RDWR);
  });
  EXPECT_EQ(send(fds[1], request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string got;
  std::vector<char> buf(1 << 16);
  for (ssize_t n; (n = recv(fds[1], buf.data(), buf.size(), 0)) > 0;)
    got.append(buf.data(), static_cast<std::size_t>(n));
  worker.join();
  close(fds[0]);
  close(fds[1]);
  return Split(std::move(got));
}

// The body of a chunked response as {chunk sizes..., 0} and the joined
// data; nothing when the framing is broken.
struct Chunked {
  std::vector<std::size_t> sizes;
  std::string data;
};
inline std::optional<Chunked> Dechunk(const std::string& body) {
  Chunked out;
  std::size_t at = 0;
  for (;;) {
    std::size_t eol = body.find("\r\n", at);
    if (eol == std::string::npos) return std::nullopt;
    char* end = nullptr;
    std::string sizeText = body.substr(at, eol - at);
    unsigned long size = std::strtoul(sizeText.c_str(), &end, 16);
    if (sizeText.empty() || *end != '\0') return std::nullopt;
    out.sizes.push_back(size);
    at = eol + 2;
    if (size == 0) return body.substr(at) == "\r\n" ? std::optional<Chunked>(out) : std::nullopt;
    if (at + size + 2 > body.size() || body.compare(at + size, 2, "\r\n") != 0) return std::nullopt;
    out.data += body.substr(at, size);
    at += size + 2;
  }
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// `n` bytes that differ from their neighbours and repeat only every 251.
inline std::string Pattern(std::size_t n, unsigned seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i + seed) % 251);
  return s;
}

inline std::string AsText(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

constexpr const char* kHost = "Host: 10.0.0.1:5500\r\n";

// Every test gets an empty library in its own folder and a server with the
// media routes.
class MediaTest : public ::testing::Test {
 protected:
  MediaTest() : server_(Routes(), Options()) {}

  static http::RouteTable Routes() {
    http::RouteTable routes = http::RouteTable::WithServerSpaces();
    http::RegisterMediaRoutes(routes);
    return routes;
  }
  static http::HttpServer::Options Options() {
    http::HttpServer::Options o;
    o.limits.idle = std::chrono::milliseconds(3000);
    return o;
  }

  void SetUp() override {
    core::ServerConfig config;
    config.logLevel = 0;
    ASSERT_EQ(core::InitServer(&config), 1);
    // A network stop earlier in this process leaves the quit flag set until
    // the next start, and the request cycle then reads nothing. A start in
    // this namespace (loopback only) clears the flag and fails at once.
    if (core::NetworkQuitRequested()) {
      ASSERT_EQ(core::StartNetworkService(), -1);
    }
    core::SetLibraryFolder(dir_.path());
    ASSERT_TRUE(library::LibraryRecreate());
  }
  void TearDown() override { library::LibraryClose(); }

  // A DETAILS row; returns its ID.
  std::int64_t AddItem(const std::string& path, const std::string& mime, const std::string& profile = "",
                       const std::string& resolution = "", const std::string& rotation = "") {
    std::int64_t id = library::LibraryInsert(
        "INSERT into DETAILS (PATH, MIME, DLNA_PN, RESOLUTION, ROTATION, SIZE) values (%Q, %Q, %Q, %Q, %Q, 0)",
        path.c_str(), mime.c_str(), profile.c_str(), resolution.empty() ? nullptr : resolution.c_str(),
        rotation.empty() ? nullptr : rotation.c_str());
    EXPECT_GT(id, 0);
    return id;
  }

  // A GET (or other method) of `target` with a Host header and `headers`.
  Reply Request(const std::string& target, const std::string& headers = "", const std::string& method = "GET",
                const std::string& version = "HTTP/1.1") {
    return Exchange(server_, method + " " + target + " " + version + "\r\n" + kHost + headers + "\r\n");
  }

  testing_support::TempDir dir_;
  http::HttpServer server_;
};

}  // namespace media_test
