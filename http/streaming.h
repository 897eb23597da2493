// Media streaming: GET and HEAD of "/MediaItems/<id>.<ext>".
//
// A player fetches a library file by its detail ID. The handler looks the
// item up in the library (PATH, MIME, DLNA_PN of DETAILS), adapts the MIME
// type to the client's quirks, checks the requested DLNA transfer mode,
// honours a byte range and sends the file with sendfile. Sizes, offsets and
// ranges are 64-bit, so files of 2 GiB and more stream correctly.
//
// Handlers run on the HTTP worker that owns the connection; a long stream
// keeps that worker until the last byte, until the client goes away, or
// until the network service stops (the quit flags are looked at between
// pieces of the file).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/http_connection.h"
#include "http/http_server.h"

namespace http {

// Serves "/MediaItems/<rest>": a complete response (or an error page) is
// sent and the connection closed in every case.
//  - The id is the decimal number at the start of `rest`.
//  - A client with the MediaConnect quirk asking "?albumArt=true" gets the
//    item's album art instead (404 when it has none).
//  - 500 when the library cannot be read; 404 for an unknown id, an empty
//    PATH or MIME, or a file that cannot be opened.
//  - 406 for Streaming of an image, or Interactive of anything else unless
//    the client has the Samsung quirk; 400 for Interactive together
//    with realTimeInfo.dlna.org.
//  - With a Range: 206, or 400 (start after end, negative start), or 416
//    (end beyond the file). An end of 0 or equal to the size means the last
//    byte.
void ServeMediaItem(HttpConnection& connection, std::string_view rest);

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

// Sends bytes `start` to `end` (inclusive) of the open file `fd` on the
// connection's socket, in pieces between which the quit flags
// (core::NetworkQuitRequested and the connection's finished flag) are
// looked at. Nothing is sent when end < start. Does not close anything.
// SIGPIPE must be ignored (InitServer does so): sendfile has no flag to
// suppress it when the peer has gone.
SendOutcome SendFileRange(int fd, HttpConnection& connection, std::int64_t start, std::int64_t end,
                          FileSendMethod method = FileSendMethod::Sendfile);

// The decimal number at the start of `text` (0 when there is none;
// saturates rather than overflowing).
std::int64_t LeadingId(std::string_view text) noexcept;

// The MIME type a client is sent for a stored one: with the Samsung
// quirk, "x-matroska" becomes "x-mkv"; for client row 18, the video
// subtypes "x-matroska" and "mpeg" become "divx" (audio types keep their
// names). Only the first 31 characters of the stored type are used.
std::string AdjustMimeForClient(std::string_view mime, int clientRow);

// Sets the handlers of "/MediaItems/", "/AlbumArt/", "/Thumbnails/",
// "/Resized/", "/Captions/" and "/icons/" (GET, which takes HEAD too).
void RegisterMediaRoutes(RouteTable& routes);

}  // namespace http
