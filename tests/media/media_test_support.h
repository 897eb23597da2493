// Shared set-up for the media tests: a library of its own in a temporary
// folder, a server with the media routes, raw exchanges over a socket pair,
// readers of the answers, and test files.
#pragma once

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
#include "media/media_routes.h"
#include "tests/http/http_exchange.h"
#include "tests/library/library_rows.h"
#include "tests/support/library_fixture.h"
#include "tests/support/test_support.h"

namespace media_test {

using http_test::Exchange;
using http_test::Reply;
using http_test::Split;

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
  ASSERT_TRUE(testing_support::WriteFile(path, bytes)) << path;
}

// `n` bytes that differ from their neighbours and repeat only every 251.
inline std::string Pattern(std::size_t n, unsigned seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i + seed) % 251);
  return s;
}

constexpr const char* kHost = "Host: 10.0.0.1:5500\r\n";

// Every test gets an empty library in its own folder and a server with the
// media routes.
class MediaTest : public testing_support::LibraryFixture {
 protected:
  MediaTest() : server_(Routes(), Options()) {}

  static http::RouteTable Routes() {
    http::RouteTable routes = http::RouteTable::WithServerSpaces();
    media::RegisterMediaRoutes(routes);
    return routes;
  }
  static http::HttpServer::Options Options() {
    http::HttpServer::Options o;
    o.limits.idle = std::chrono::milliseconds(3000);
    return o;
  }

  void SetUp() override {
    testing_support::LibraryFixture::SetUp();
    // A network stop earlier in this process leaves the quit flag set until
    // the next start, and the request cycle then reads nothing. A start in
    // this namespace (loopback only) clears the flag and fails at once.
    if (core::NetworkQuitRequested()) {
      ASSERT_EQ(core::StartNetworkService(), -1);
    }
    FreshLibrary();
  }

  // A DETAILS row; returns its ID.
  std::int64_t AddItem(const std::string& path, const std::string& mime, const std::string& profile = "",
                       const std::string& resolution = "", const std::string& rotation = "") {
    return library_test::AddDetailsRow(path, mime, profile, resolution, rotation);
  }

  // A GET (or other method) of `target` with a Host header and `headers`.
  Reply Request(const std::string& target, const std::string& headers = "", const std::string& method = "GET",
                const std::string& version = "HTTP/1.1") {
    return Exchange(server_, method + " " + target + " " + version + "\r\n" + kHost + headers + "\r\n");
  }

  http::HttpServer server_;
};

}  // namespace media_test
