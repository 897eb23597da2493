// Raw HTTP exchanges with an HttpServer over a socket pair, as the core
// hands it a connection, and readers of the answer.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "core/services.h"
#include "http/http_server.h"
#include "platform/net.h"

namespace http_test {

// An interface table of the given dotted addresses, each on its /24.
inline core::NetworkInterfaceTable InterfaceTable(std::initializer_list<const char*> addresses) {
  core::NetworkInterfaceTable table;
  for (const char* text : addresses) {
    core::InterfaceEntry& e = table.entries[static_cast<std::size_t>(table.count++)];
    std::strncpy(e.text, text, sizeof e.text - 1);
    e.address = platform::Ipv4Address::Parse(text).value_or(platform::Ipv4Address()).networkOrder();
    e.netmask = platform::Ipv4Address::FromOctets(255, 255, 255, 0).networkOrder();
  }
  return table;
}

struct Reply {
  std::string raw;
  int status = 0;
  std::string head;
  std::string body;

  // The value of header `name`, or "<none>".
  std::string Header(const std::string& name) const {
    std::size_t p = head.find("\r\n" + name + ": ");
    if (p == std::string::npos) {
      if (head.find("\r\n" + name + ":\r\n") != std::string::npos) return "";
      return "<none>";
    }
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

// Serves one connection whose client sends `request` (in pieces of
// `piece` bytes when given) from `peer`, and returns everything the client
// read until the server closed. The server's end of a socket pair is
// handed over as the core does after accepting.
inline Reply Exchange(http::HttpServer& server, const std::string& request, const char* peer = "10.0.0.5",
                      std::size_t piece = 0, core::NetworkInterfaceTable* interfaces = nullptr) {
  auto pair = platform::MakeSocketPair();
  EXPECT_TRUE(pair.has_value());
  if (!pair) return {};
  platform::UniqueSocket client = std::move(pair->second);
  const platform::Ipv4Endpoint from{platform::Ipv4Address::Parse(peer).value_or(platform::Ipv4Address()), 40000};
  server.Adopt(std::move(pair->first), from, interfaces);

  std::thread writer([&] {
    std::size_t step = piece ? piece : request.size();
    for (std::size_t at = 0; at < request.size(); at += step) {
      if (!client.SendAll(std::string_view(request).substr(at, std::min(step, request.size() - at)))) break;
      if (piece) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::string got;
  std::vector<char> buf(1 << 16);
  for (;;) {
    platform::IoResult r = client.Receive(buf);
    if (r.status != platform::IoStatus::Done) break;
    got.append(buf.data(), r.bytes);
  }
  // A writer still blocked on a refused request fails now.
  client.Shutdown();
  writer.join();
  return Split(std::move(got));
}

}  // namespace http_test
