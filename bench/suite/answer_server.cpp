// The request-rate reference: the least a server answering one request per
// connection can do. One thread accepts a connection, reads the request,
// writes a fixed answer (the bytes of a file, head included) and closes.
//   answer_server PORT ANSWER_FILE
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/net.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: answer_server PORT ANSWER_FILE\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  const std::string answer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  std::optional<platform::TcpListener> listener =
      platform::TcpListener::Open({platform::Ipv4Address::Any(), port}, 1024);
  if (answer.empty() || !listener) {
    std::fprintf(stderr, "answer_server: no answer or no listener on port %u\n", port);
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  for (;;) {
    std::optional<platform::TcpListener::Accepted> accepted = listener->Accept();
    if (!accepted) continue;
    // The whole request comes in one segment; reading it lets the close end
    // with a FIN instead of a reset.
    char request[4096];
    accepted->socket.Receive(request);
    accepted->socket.SendAll(answer);
  }
}
