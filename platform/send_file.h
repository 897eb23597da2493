// Copying part of an open file to a socket inside the kernel (sendfile),
// for the body of a streamed file: no bytes pass through user memory.
//
// One call moves at most the count asked, from a given offset, without
// moving the file position, and tells how it went in terms the caller acts
// on: progress, a full socket to wait for, the end of the file, a file or
// socket the kernel cannot serve this way (read and send it instead), or a
// peer that has gone. A signal never fails a call (EINTR is retried).
//
// sendfile has no flag against SIGPIPE: the process must ignore SIGPIPE
// before it sends to a peer that may have closed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/fs.h"
#include "platform/net.h"

namespace platform {

enum class SendFileStatus {
  Done,         // bytes > 0 went out
  WouldBlock,   // a non-blocking socket has no room now
  FileEnded,    // the offset is at or past the end of the file
  Unsupported,  // this file or socket cannot be sent from in the kernel
  PeerGone,     // the peer closed or reset the connection
  Failed,       // anything else; error says which
};

struct SendFileResult {
  SendFileStatus status = SendFileStatus::Failed;
  std::size_t bytes = 0;
  int error = 0;
};

// Sends up to `count` bytes of `file`, starting at `offset`, on `socket`.
// A count of 0 sends nothing and reports Done with 0 bytes.
SendFileResult SendFile(SocketDescriptor socket, const File& file, std::uint64_t offset, std::size_t count) noexcept;

// Whether a failed send's error means the peer has gone (closed, reset,
// not connected any more) rather than a fault on this side.
bool IsPeerGoneError(int error) noexcept;

}  // namespace platform
