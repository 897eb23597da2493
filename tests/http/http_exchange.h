// Raw HTTP exchanges with an HttpServer over a socket pair, as the core
// hands it a connection, and readers of the answer.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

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

namespace http_test {

// An interface table of the given dotted addresses, each on its /24.
inline core::NetworkInterfaceTable InterfaceTable(std::initializer_list<const char*> addresses) {
  core::NetworkInterfaceTable table;
  for (const char* text : addresses) {
    core::InterfaceEntry& e = table.entries[static_cast<std::size_t>(table.count++)];
    std::strncpy(e.text, text, sizeof e.text - 1);
    e.address = inet_addr(text);
    e.netmask = inet_addr("255.255.255.0");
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
// read until the server closed. As the core does after serving, the socket
// is shut down, so a connection left unanswered shows as an empty reply
// rather than a hang.
inline Reply Exchange(http::HttpServer& server, const std::string& request, const char* peer = "10.0.0.5",
                      std::size_t piece = 0, core::NetworkInterfaceTable* interfaces = nullptr) {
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
    shutdown(fds[0], SHUT_RDWR);  // the core closes the socket after Serve
  });

  std::thread writer([&] {
    std::size_t step = piece ? piece : request.size();
    for (std::size_t at = 0; at < request.size(); at += step) {
      if (send(fds[1], request.data() + at, std::min(step, request.size() - at), MSG_NOSIGNAL) < 0) break;
      if (piece) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::string got;
  std::vector<char> buf(1 << 16);
  for (ssize_t n; (n = recv(fds[1], buf.data(), buf.size(), 0)) > 0;)
    got.append(buf.data(), static_cast<std::size_t>(n));
  worker.join();
  close(fds[0]);  // a writer still blocked on a refused request fails now
  writer.join();
  close(fds[1]);
  return Split(std::move(got));
}

}  // namespace http_test
