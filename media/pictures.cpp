// Album art, EXIF thumbnails, resized photos, captions and icons.
//
// Album art is served from the bytes the library stored when it read the
// audio file or found the folder picture; the bytes decide between PNG and
// JPEG and give the DLNA profile (a PNG's size picks PNG_TN or PNG_LRG), the
// same profile the library recorded for the row and the DIDL-Lite names.
// Resizing decodes with libjpeg's DCT scaling (a 4000 x 3000 photo asked at
// thumbnail size is decoded at 500 x 375), then box-averages down to the
// target and encodes at quality 96; the picture is made before anything is
// sent, so a photo that fails to decode gets a clean 500 instead of a broken
// 200.
#include "media/pictures.h"

#include <libexif/exif-data.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/server.h"
#include "core/text.h"
#include "library/content_query.h"
#include "media/icon_data.h"
#include "media/jpeg.h"
#include "media/media_query.h"
#include "media/send_file.h"
#include "metadata/embedded_pictures.h"
#include "platform/fs.h"

namespace media {
namespace {

using http::CloseConnection;
using http::HttpConnection;
using http::HttpError;
using http::kServerHeader;
using http::SendError;
using http::SendResponse;

// The requested size of a resized picture when the request names none.
constexpr int kDefaultWidth = 640;
constexpr int kDefaultHeight = 480;
// Requests for larger pictures are served at this size at most (the largest
// JPEG profile): nobody needs more, and memory stays bounded.
constexpr int kMaxRequestedSide = 4096;

std::span<const std::uint8_t> Bytes(std::string_view text) noexcept {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::string ServerLine() { return std::string("Server: ").append(kServerHeader).append("\r\n"); }

std::string Date() { return core::HttpDate(std::time(nullptr)); }

// Pictures are interactive only: a Streaming request is refused. A Range is
// ignored: the whole picture is sent, 200.
bool RefuseNonInteractive(HttpConnection& c) {
  if (!c.HasFlag(http::kRequestTransferStreaming)) return false;
  SendError(c, HttpError::NotAcceptable);
  return true;
}

// Sends `head` and, unless HEAD, `body`; then closes.
void SendHeadAndBody(HttpConnection& c, std::string head, std::string_view body) {
  c.response = std::move(head);
  if (!c.IsHead()) c.response.append(body);
  SendResponse(c);
  CloseConnection(c);
}

// libexif objects are reference counted; giving up the reference also ends the life of the
// thumbnail bytes inside.
struct ExifDataUnref {
  void operator()(ExifData* data) const noexcept { exif_data_unref(data); }
};
using ExifDataPtr = std::unique_ptr<ExifData, ExifDataUnref>;

// Bounds a side to 1..4096, which also makes the narrowing to int lossless: 0, as read from a
// value without digits, becomes 1 and 9000 becomes 4096.
int ClampSide(std::int64_t value) noexcept {
  return static_cast<int>(std::clamp<std::int64_t>(value, 1, kMaxRequestedSide));
}

// The remainder keeps the sign of its left operand, so a negative one is lifted by 360: -90
// becomes 270 and 450 becomes 90.
int NormalizeDegrees(std::int64_t degrees) noexcept {
  std::int64_t r = degrees % 360;
  return static_cast<int>(r < 0 ? r + 360 : r);
}

// The "DLNA.ORG_PN=...;" part for a picture of w x h.
const char* JpegProfilePart(int w, int h) noexcept {
  // Both sides must fit, width against width and height against height, so a 480 x 640 portrait is
  // JPEG_MED although 640 x 480 is JPEG_SM.
  if (w <= 640 && h <= 480) return "DLNA.ORG_PN=JPEG_SM;";
  if (w <= 1024 && h <= 768) return "DLNA.ORG_PN=JPEG_MED;";
  return "DLNA.ORG_PN=JPEG_LRG;";
}

}  // namespace

// The table is static because the returned span only refers to it.
std::span<const Icon> BuiltInIcons() noexcept {
  static const std::array<Icon, 4> kIcons = {{
      {"sm.png", "image/png", icons::kSmallPng},
      {"lrg.png", "image/png", icons::kLargePng},
      {"sm.jpg", "image/jpeg", icons::kSmallJpeg},
      {"lrg.jpg", "image/jpeg", icons::kLargeJpeg},
  }};
  return kIcons;
}

TargetSize ResizedTarget(int W, int H, int width, int height) noexcept {
  // Without a usable source size the divisions below could be by zero, so the requested size is
  // used.
  if (W <= 0 || H <= 0) return {std::max(width, 1), std::max(height, 1)};
  std::int64_t w = width;
  // Fixed-point scaling with 10 fraction bits, in 64 bits because the products can exceed int. For
  // 4000 x 3000 into 160 x 160 the factor is 163840 / 4000 = 40, and 40 * 3000 >> 10 gives 117.
  std::int64_t h = ((w * 1024 / W) * H) >> 10;
  // Too high at full width, so the height is fixed and the width derived by the same steps: 3000 x
  // 4000 into 160 x 160 first gives height 210, then height 160 and width 117.
  if (h > height) {
    h = height;
    w = ((h * 1024 / H) * W) >> 10;
  }
  // Truncation can reach 0 for extreme proportions: 4000 x 10 at width 160 gives 40 * 10 >> 10 =
  // 0, which is raised to 1.
  return {static_cast<int>(std::max<std::int64_t>(w, 1)), static_cast<int>(std::max<std::int64_t>(h, 1))};
}

int DecodeDenominator(int W, int H, int w, int h) noexcept {
  // Tried from the largest down, so the first match is the smallest decode allowed. 4000 x 3000
  // for 160 x 117 passes at 8, since 4000 / 16 = 250 and 3000 / 16 = 187; for 640 x 477 it falls
  // to 2.
  for (int denominator : {8, 4, 2}) {
    int limit = denominator * 2;
    if (W / limit >= w && H / limit >= h) return denominator;
  }
  return 1;
}

void ServeAlbumArt(HttpConnection& c, std::string_view rest) { ServeAlbumArtId(c, LeadingId(rest)); }

void ServeAlbumArtId(HttpConnection& c, std::int64_t id) {
  if (RefuseNonInteractive(c)) return;
  std::optional<std::string> stored = library::AlbumArtPicture(id);
  if (!stored) {
    SendError(c, HttpError::NotFound);
    return;
  }
  // Only a view: `stored` has to stay alive until SendHeadAndBody has appended the bytes to the
  // response.
  std::string_view picture(*stored);
  const bool png = metadata::SniffPicture(Bytes(picture)).format == metadata::PictureFormat::Png;
  const std::string_view profile = metadata::AlbumArtProfile(Bytes(picture));
  std::string head = core::FormatNew(
      "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %zu\r\nConnection: close\r\nDate: %s\r\nEXT:\r\n"
      "realTimeInfo.dlna.org: DLNA.ORG_TLAG=*\r\ncontentFeatures.dlna.org: DLNA.ORG_PN=%.*s\r\n",
      png ? "image/png" : "image/jpeg", picture.size(), Date().c_str(), static_cast<int>(profile.size()),
      profile.data());
  head += ServerLine();
  head += "transferMode.dlna.org: Interactive\r\n\r\n";
  SendHeadAndBody(c, std::move(head), picture);
}

void ServeThumbnail(HttpConnection& c, std::string_view rest) {
  if (RefuseNonInteractive(c)) return;
  std::optional<std::string> path = library::DetailPath(LeadingId(rest));
  if (!path || !IsRegularFile(*path)) {
    SendError(c, HttpError::NotFound);
    return;
  }
  ExifDataPtr exif(exif_data_new_from_file(path->c_str()));
  // The object's data and size fields hold the embedded thumbnail; a photo can have EXIF data
  // without one, which is a 404 like an unreadable file.
  if (!exif || exif->data == nullptr || exif->size == 0) {
    SendError(c, HttpError::NotFound);
    return;
  }
  std::string_view thumbnail(reinterpret_cast<const char*>(exif->data), exif->size);
  std::string head = core::FormatNew(
      "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: %zu\r\nConnection: close\r\nDate: %s\r\n"
      "EXT:\r\nrealTimeInfo.dlna.org: DLNA.ORG_TLAG=*\r\ncontentFeatures.dlna.org: "
      "DLNA.ORG_PN=JPEG_TN;DLNA.ORG_CI=1\r\n",
      thumbnail.size(), Date().c_str());
  head += ServerLine();
  head += "transferMode.dlna.org: Interactive\r\n\r\n";
  SendHeadAndBody(c, std::move(head), thumbnail);
}

// Target size and denominator come from the stored resolution text alone, so a request refused
// before decoding costs no JPEG work.
void ServeResized(HttpConnection& c, std::string_view rest) {
  const std::int64_t id = LeadingId(rest);
  int requestedWidth = kDefaultWidth;
  int requestedHeight = kDefaultHeight;

  library::PhotoRow row;
  if (library::FindPhoto(id, row) == library::Lookup::Failed) {
    SendError(c, HttpError::InternalError);
    return;
  }
  if (!row.path || row.path->empty() || !row.resolution || row.resolution->empty() || !IsRegularFile(*row.path)) {
    SendError(c, HttpError::NotFound);
    return;
  }
  const std::string path = *row.path;
  const std::string resolution = *row.resolution;
  int rotation = NormalizeDegrees(row.rotation);

  std::size_t query = rest.find('?');
  if (query != std::string_view::npos) {
    // Splitting comes before percent-decoding, so an encoded %26 or %2C stays part of its value
    // instead of ending the token.
    for (std::string_view token : core::Tokenize(rest.substr(query + 1), "&,")) {
      std::string decoded = core::PercentDecode(token);
      std::size_t equals = decoded.find('=');
      if (equals == std::string::npos) continue;
      std::string_view name = std::string_view(decoded).substr(0, equals);
      std::string_view value = std::string_view(decoded).substr(equals + 1);
      if (core::EqualsNoCase(name, "width")) {
        requestedWidth = ClampSide(LeadingId(value));
      } else if (core::EqualsNoCase(name, "height")) {
        requestedHeight = ClampSide(LeadingId(value));
      } else if (core::EqualsNoCase(name, "rotation")) {
        bool negative = !value.empty() && value.front() == '-';
        // LeadingId stops at a minus sign, so the sign is taken off first. Reducing to below 360
        // before adding keeps even a saturated number from overflowing the sum.
        std::int64_t turn = LeadingId(negative ? value.substr(1) : value) % 360;
        // A stored 270 with rotation=180 makes 450 and so 90. Repeated rotation parameters add up,
        // while the last width or height wins.
        rotation = NormalizeDegrees(rotation + (negative ? -turn : turn));
        library::SetPhotoRotation(id, rotation);
      }
    }
  }

  if (RefuseNonInteractive(c)) return;

  const JpegRotation turn = RotationForDegrees(rotation);
  int first = 0, second = 0;
  if (std::sscanf(resolution.c_str(), "%dx%d", &first, &second) < 2 || first <= 0 || second <= 0) {
    SendError(c, HttpError::InternalError);
    return;
  }
  // The decoder turns the picture while reading, so ScaleImage receives it already turned and the
  // sides must be swapped here: a 4000 x 3000 photo at 90 degrees counts as 3000 x 4000.
  const bool turned = turn == JpegRotation::Quarter || turn == JpegRotation::ThreeQuarters;
  const int W = turned ? second : first;
  const int H = turned ? first : second;
  const TargetSize target = ResizedTarget(W, H, requestedWidth, requestedHeight);
  const int denominator = DecodeDenominator(W, H, target.width, target.height);

  // The body framing is added later, as it depends on the HTTP version and the encoded size.
  std::string head = core::FormatNew(
      "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nConnection: close\r\nDate: %s\r\nEXT:\r\n"
      "realTimeInfo.dlna.org: DLNA.ORG_TLAG=*\r\ncontentFeatures.dlna.org: "
      "%sDLNA.ORG_CI=%X;DLNA.ORG_FLAGS=%08X%024X\r\n",
      Date().c_str(), JpegProfilePart(target.width, target.height), 1u, 0x00F00000u, 0u);
  head += ServerLine();
  head += "transferMode.dlna.org: Interactive\r\n";

  const bool lengthFramed = c.version == "HTTP/1.0";
  // A chunked head states no size, so HEAD is answered here without decoding. For HTTP/1.0 the
  // head needs Content-Length, so even HEAD makes the whole picture.
  if (!lengthFramed && c.IsHead()) {
    head += "Transfer-Encoding: chunked\r\n\r\n";
    SendHeadAndBody(c, std::move(head), {});
    return;
  }

  std::vector<std::uint8_t> jpeg;
  if (std::optional<Image> decoded = LoadJpegScaled(path, denominator, turn)) {
    if (std::optional<Image> scaled = ScaleImage(*decoded, target.width, target.height)) jpeg = EncodeJpeg(*scaled);
  }
  if (jpeg.empty()) {
    core::Log(core::Facility::Artwork, core::LogLevel::Warn, "resizing item %lld failed", static_cast<long long>(id));
    SendError(c, HttpError::InternalError);
    return;
  }
  std::string_view picture(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());

  if (lengthFramed) {
    head += core::FormatNew("Content-Length: %zu\r\n\r\n", picture.size());
    SendHeadAndBody(c, std::move(head), picture);
    return;
  }
  head += "Transfer-Encoding: chunked\r\n\r\n";
  // The chunk size is hexadecimal without a prefix, so 50000 bytes are announced as c350; the zero
  // chunk and empty line after the picture end the body.
  head += core::FormatNew("%zx\r\n", picture.size());
  head.append(picture);
  head += "\r\n0\r\n\r\n";
  c.response = std::move(head);
  SendResponse(c);
  CloseConnection(c);
}

void ServeCaption(HttpConnection& c, std::string_view rest) {
  std::optional<std::string> path = library::CaptionPath(LeadingId(rest));
  if (!path) {
    SendError(c, HttpError::NotFound);
    return;
  }
  const std::optional<platform::File> file = platform::File::OpenForReading(path->c_str());
  // The status comes from the open file and not from the path, so type, length and the bytes sent
  // describe the same file even if the path is replaced meanwhile.
  const std::optional<platform::FileStatus> info = file ? file->Status() : std::nullopt;
  if (!info || info->type != platform::FileType::Regular) {
    SendError(c, HttpError::NotFound);
    return;
  }
  const auto size = static_cast<std::int64_t>(info->size);
  c.response = core::FormatNew(
      "HTTP/1.1 200 OK\r\nContent-Type: smi/caption\r\nContent-Length: %lld\r\nConnection: close\r\nDate: %s\r\n"
      "EXT:\r\n",
      static_cast<long long>(size), Date().c_str());
  c.response += ServerLine();
  c.response += "\r\n";
  // The last offset is inclusive, so 10 bytes are 0 to 9. The body bypasses c.response and is sent
  // from the open file only after the head has gone out.
  if (SendResponse(c) && !c.IsHead()) SendFileRange(*file, c, 0, size - 1);
  CloseConnection(c);
}

void ServeIcon(HttpConnection& c, std::string_view rest) {
  for (const Icon& icon : BuiltInIcons()) {
    // The whole remaining text must match, case included, so "SM.PNG" or "sm.png?x=1" finds
    // nothing.
    if (icon.name != rest) continue;
    std::string head = core::FormatNew(
        "HTTP/1.1 200 OK\r\nContent-Type: %.*s\r\nContent-Length: %zu\r\nConnection: close\r\nDate: %s\r\n",
        static_cast<int>(icon.contentType.size()), icon.contentType.data(), icon.bytes.size(), Date().c_str());
    head += ServerLine();
    head += "\r\n";
    SendHeadAndBody(c, std::move(head),
                    std::string_view(reinterpret_cast<const char*>(icon.bytes.data()), icon.bytes.size()));
    return;
  }
  SendError(c, HttpError::NotFound);
}

}  // namespace media
