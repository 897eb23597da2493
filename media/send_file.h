// Sending a byte range of an open file on a connection: the body transfer
// of media items and captions.
//
// On a connection of the server (deferred) the range is handed to the
// server's event loop, which sends it as the client takes it, however long
// the client pauses, without holding a thread. On a connection used on its
// own the bytes go out here with sendfile in pieces, so that a network stop
// or an ended connection is noticed between pieces; a client that closes
// or resets ends the transfer at the failing call, and one that takes
// nothing for the stall limit is given up.
#pragma once

#include <cstdint>

#include "http/http_connection.h"
#include "platform/fs.h"

namespace media {

// How SendFileRange moves the bytes.
enum class FileSendMethod {
  Sendfile,  // the kernel copies file to socket; read+send where it cannot
  ReadSend,  // always read into a buffer and send it
};

// How a body transfer ended.
enum class SendOutcome {
  Complete,    // every byte from start to end went out
  ClientGone,  // the peer closed, reset, or stopped reading for too long
  Stopped,     // the network service is stopping or the connection was ended
  FileError,   // the file could not be read (or ended early)
};

// Sends bytes `start` to `end` (inclusive) of the open `file` on the
// connection's socket (on a deferred connection: queues them, with a
// descriptor of its own for the file, and reports Complete, or Stopped
// when the exchange has ended), in pieces between which the quit flags
// (core::NetworkQuitRequested and the connection's finished flag) are
// looked at. Nothing is sent when end < start. Does not close anything.
// SIGPIPE must be ignored (InitServer does so): sendfile has no flag to
// suppress it when the peer has gone.
SendOutcome SendFileRange(const platform::File& file, http::HttpConnection& connection, std::int64_t start,
                          std::int64_t end, FileSendMethod method = FileSendMethod::Sendfile);

}  // namespace media
