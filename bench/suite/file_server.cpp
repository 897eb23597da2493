// The streaming reference: a plain sendfile server. Each connection gets a
// thread that reads the request, writes a short head and sends the whole
// file with sendfile in as large pieces as the kernel takes, then closes.
// With SEND_BUFFER the accepted connections get that send buffer (bytes,
// as the program's connection set-up gives its own); without it the kernel
// sizes and grows the buffer.
//   file_server PORT FILE [SEND_BUFFER]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/fs.h"
#include "platform/net.h"
#include "platform/send_file.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: file_server PORT FILE [SEND_BUFFER]\n");
    return 2;
  }
  std::optional<platform::File> file = platform::File::OpenForReading(argv[2]);
  std::optional<platform::FileStatus> info = platform::StatusOf(argv[2]);
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const int sendBuffer = argc == 4 ? std::atoi(argv[3]) : 0;
  std::optional<platform::TcpListener> listener = platform::TcpListener::Open({platform::Ipv4Address::Any(), port}, 64);
  if (!file || !info || !listener || sendBuffer < 0) {
    std::fprintf(stderr, "file_server: cannot open %s or listen on port %u\n", argv[2], port);
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const std::uint64_t size = info->size;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: audio/x-wav\r\nContent-Length: " + std::to_string(size) +
                           "\r\nConnection: close\r\n\r\n";
  for (;;) {
    std::optional<platform::TcpListener::Accepted> accepted = listener->Accept();
    if (!accepted) continue;
    if (sendBuffer > 0 && !accepted->socket.SetBufferSizes(sendBuffer, 0)) {
      std::perror("file_server: send buffer");
      return 1;
    }
    std::thread([&, socket = std::move(accepted->socket)] {
      char request[4096];
      socket.Receive(request);
      if (!socket.SendAll(head)) return;
      for (std::uint64_t offset = 0; offset < size;) {
        platform::SendFileResult sent = platform::SendFile(socket, *file, offset, size - offset);
        if (sent.status != platform::SendFileStatus::Done) break;
        offset += sent.bytes;
      }
    }).detach();
  }
}
