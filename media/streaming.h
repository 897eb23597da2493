// Media streaming: GET and HEAD of "/MediaItems/<id>.<ext>".
//
// A player fetches a library file by its detail ID. The handler looks the
// item up in the library (PATH, MIME, DLNA_PN of DETAILS), adapts the MIME
// type to the client's quirks, checks the requested DLNA transfer mode,
// honours a byte range and sends the file (media/send_file.h). Sizes,
// offsets and ranges are 64-bit, so files of 2 GiB and more stream
// correctly.
//
// Handlers run on the HTTP worker that owns the connection; a long stream
// keeps that worker until the last byte, until the client goes away, or
// until the network service stops.
#pragma once

#include <string>
#include <string_view>

#include "http/http_connection.h"

namespace media {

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
//  - With a single byte range: 206 with the bytes it selects (an end at or
//    past the size means the last byte; "-N" the last N bytes), or 416 with
//    "Content-Range: bytes */SIZE" when it selects none (a start at or past
//    the size). A Range that does not parse is ignored: 200, whole file.
void ServeMediaItem(http::HttpConnection& connection, std::string_view rest);

// The MIME type a client is sent for a stored one: with the Samsung
// quirk, "x-matroska" becomes "x-mkv"; for client row 18, the video
// subtypes "x-matroska" and "mpeg" become "divx" (audio types keep their
// names). Only the first 31 characters of the stored type are used.
std::string AdjustMimeForClient(std::string_view mime, int clientRow);

}  // namespace media
