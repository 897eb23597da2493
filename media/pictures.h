// Pictures and captions over HTTP: album art kept in the library, the
// thumbnail inside a photo's EXIF data, photos scaled and turned on
// request, subtitle files, and the four device icons.
//
// Each handler gets the path text after its prefix, answers (or sends an
// error page) and closes the connection. Album art, thumbnails and resized
// pictures are only offered for interactive transfer: a Streaming transfer
// mode is answered 406. A Range header is ignored: the whole picture, 200.
// HEAD requests get the head only.
// All handlers run on HTTP worker threads, several at once; the JPEG work
// uses its own libjpeg objects per request.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "http/http_connection.h"

namespace media {

// "/AlbumArt/<id>...": the stored picture bytes of ALBUM_ART row <id>
// (404 when it has none). PNG pictures are sent as image/png, everything
// else as image/jpeg.
void ServeAlbumArt(http::HttpConnection& connection, std::string_view rest);
// The same for an ALBUM_ART id already known (the media-item quirk).
void ServeAlbumArtId(http::HttpConnection& connection, std::int64_t albumArtId);

// "/Thumbnails/<id>...": the EXIF thumbnail of the photo at DETAILS.PATH of
// <id>; 404 when the row, the file or the thumbnail is missing.
void ServeThumbnail(http::HttpConnection& connection, std::string_view rest);

// "/Resized/<id>.jpg?width=W,height=H,rotation=R": the photo of DETAILS
// row <id> decoded at the largest DCT scale that leaves it at least twice
// the target size, turned by its stored rotation, box-scaled to fit W x H
// (default 640 x 480) keeping its proportions, and encoded as JPEG. A
// rotation parameter is added to the stored rotation and stored back.
// HTTP/1.0 gets Content-Length, later versions one chunk and the zero
// chunk. 404 for a missing row, path, resolution or file; 500 for a
// resolution that does not read as WIDTHxHEIGHT or a photo that does not
// decode.
void ServeResized(http::HttpConnection& connection, std::string_view rest);

// "/Captions/<id>...": the file at CAPTIONS.PATH of <id>, as smi/caption.
// Ranges and transfer modes are ignored here.
void ServeCaption(http::HttpConnection& connection, std::string_view rest);

// "/icons/<name>": one of "sm.png", "lrg.png", "sm.jpg", "lrg.jpg"
// exactly; anything else 404.
void ServeIcon(http::HttpConnection& connection, std::string_view rest);

// The built-in icon of that name, or an empty span.
struct Icon {
  std::string_view name;
  std::string_view contentType;
  std::span<const std::uint8_t> bytes;
};
std::span<const Icon> BuiltInIcons() noexcept;

// The size a picture of displayed size W x H is scaled to for a request of
// width x height: as wide as asked, and lower when the proportions demand;
// when that is too high, as high as asked and narrower. Integer steps as
// the clients have always seen them (160 x 117 for 4000 x 3000 into
// 160 x 160). Both results are at least 1.
struct TargetSize {
  int width;
  int height;
};
TargetSize ResizedTarget(int W, int H, int width, int height) noexcept;

// The DCT scale denominator (8, 4, 2 or 1) to decode a W x H picture with
// for a target of w x h: the largest that leaves at least twice the target
// in both directions.
int DecodeDenominator(int W, int H, int w, int h) noexcept;

}  // namespace media
