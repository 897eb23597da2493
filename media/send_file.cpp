// The body transfer: sendfile in pieces of kSendfilePiece bytes, or pread
// and send where sendfile cannot serve the file (a file system without it),
// with a poll for writability whenever the socket is full.
#include "media/send_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/server.h"
#include "platform/net.h"
#include "platform/readiness.h"
#include "platform/send_file.h"

namespace media {
namespace {

using http::HttpConnection;

// Bytes handed to one sendfile call: large enough that the system call
// cost vanishes, small enough that a stop request waits for at most one
// piece.
constexpr std::int64_t kSendfilePiece = 512 * 1024;
// The read+send way reads this much at a time.
constexpr std::size_t kReadPiece = 64 * 1024;
// A client that takes nothing for this long has stopped reading; the stream
// ends rather than holding the worker.
constexpr std::chrono::seconds kStallLimit{20};
// How often a wait for the socket looks at the quit flags.
constexpr std::chrono::milliseconds kWaitSlice{250};

bool QuitRequested(const HttpConnection& c) noexcept {
  return core::NetworkQuitRequested() || c.core.finished.load() || c.socket < 0;
}

enum class WaitResult { Ready, Stalled, Stopped };

// Waits until the socket takes more bytes, giving up when nothing has moved
// for the stall limit or a stop is requested.
WaitResult WaitWritable(const HttpConnection& c, std::chrono::steady_clock::time_point lastProgress) {
  for (;;) {
    if (QuitRequested(c)) return WaitResult::Stopped;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(lastProgress + kStallLimit -
                                                                      std::chrono::steady_clock::now());
    if (left.count() <= 0) return WaitResult::Stalled;
    platform::PollItem item{c.socket, platform::kWritable, 0};
    int ready = platform::Poll({&item, 1}, std::min(left, kWaitSlice));
    if (ready < 0) return WaitResult::Stalled;
    if (ready > 0)
      return (item.revents & (platform::kError | platform::kHangUp | platform::kInvalid)) ? WaitResult::Stalled
                                                                                          : WaitResult::Ready;
  }
}

}  // namespace

SendOutcome SendFileRange(const platform::File& file, HttpConnection& c, std::int64_t start, std::int64_t end,
                          FileSendMethod method) {
  if (start < 0 || end < start) return SendOutcome::Complete;
  if (c.deferred) {
    // The server's event loop sends it as the client takes it.
    std::optional<platform::File> own = file.Duplicate();
    if (!own) return SendOutcome::FileError;
    return http::SendFileBody(c, std::move(*own), start, end) ? SendOutcome::Complete : SendOutcome::Stopped;
  }
  const platform::SocketDescriptor socket(c.socket);
  std::int64_t offset = start;
  bool useSendfile = method == FileSendMethod::Sendfile;
  std::vector<std::uint8_t> buffer;
  auto lastProgress = std::chrono::steady_clock::now();

  while (offset <= end) {
    if (QuitRequested(c)) return SendOutcome::Stopped;
    std::int64_t wanted = end - offset + 1;

    if (useSendfile) {
      platform::SendFileResult sent = platform::SendFile(socket, file, static_cast<std::uint64_t>(offset),
                                                         static_cast<std::size_t>(std::min(wanted, kSendfilePiece)));
      switch (sent.status) {
        case platform::SendFileStatus::Done:
          offset += static_cast<std::int64_t>(sent.bytes);
          lastProgress = std::chrono::steady_clock::now();
          continue;
        case platform::SendFileStatus::FileEnded: return SendOutcome::FileError;  // before `end`
        case platform::SendFileStatus::WouldBlock: {
          WaitResult wait = WaitWritable(c, lastProgress);
          if (wait == WaitResult::Ready) continue;
          return wait == WaitResult::Stopped ? SendOutcome::Stopped : SendOutcome::ClientGone;
        }
        case platform::SendFileStatus::Unsupported:
          useSendfile = false;  // this file (or socket) cannot be served so
          continue;
        case platform::SendFileStatus::PeerGone: return SendOutcome::ClientGone;
        case platform::SendFileStatus::Failed:
          core::Log(core::Facility::Http, core::LogLevel::Warn, "sendfile to %s failed: %s", c.core.peerText,
                    std::strerror(sent.error));
          return sent.error == EIO ? SendOutcome::FileError : SendOutcome::ClientGone;
      }
    }

    if (buffer.empty()) buffer.resize(kReadPiece);
    const std::size_t got =
        file.ReadAt(static_cast<std::uint64_t>(offset),
                    std::span(buffer.data(), static_cast<std::size_t>(std::min<std::int64_t>(wanted, kReadPiece))));
    if (got == 0) return SendOutcome::FileError;
    std::string_view piece(reinterpret_cast<const char*>(buffer.data()), got);
    while (!piece.empty()) {
      if (QuitRequested(c)) return SendOutcome::Stopped;
      platform::IoResult n = socket.Send(piece);
      if (n.status == platform::IoStatus::Done && n.bytes > 0) {
        piece.remove_prefix(n.bytes);
        lastProgress = std::chrono::steady_clock::now();
        continue;
      }
      if (n.status == platform::IoStatus::WouldBlock) {
        WaitResult wait = WaitWritable(c, lastProgress);
        if (wait == WaitResult::Ready) continue;
        return wait == WaitResult::Stopped ? SendOutcome::Stopped : SendOutcome::ClientGone;
      }
      return SendOutcome::ClientGone;
    }
    offset += static_cast<std::int64_t>(got);
  }
  return SendOutcome::Complete;
}

}  // namespace media
