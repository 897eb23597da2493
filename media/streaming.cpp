// Media streaming. The response head is built from the DETAILS row and the
// client's profile; the body goes out through SendFileRange.
#include "media/streaming.h"

#include <ctime>
#include <optional>
#include <string>

#include "clients/client_profile.h"
#include "core/log.h"
#include "core/server.h"
#include "core/text.h"
#include "library/content_query.h"
#include "media/media_query.h"
#include "media/pictures.h"
#include "media/send_file.h"
#include "platform/fs.h"

namespace media {
namespace {

using http::CloseConnection;
using http::HttpConnection;
using http::HttpError;
using http::kServerHeader;
using http::SendError;
using http::SendResponse;

// The stored MIME type is used up to this many characters.
constexpr std::size_t kMaxMimeLength = 31;
// The client row that receives DivX names for MPEG and Matroska video.
constexpr int kDivxClientRow = 18;

// The DLNA flags: interactive, background, connection stall, DLNA 1.5 for
// pictures; streaming, background, connection stall, DLNA 1.5 otherwise.
constexpr unsigned kInteractiveFlags = 0x00F00000;
constexpr unsigned kStreamingFlags = 0x01700000;

bool StartsWith(std::string_view text, std::string_view prefix) noexcept {
  // substr clamps the count, so a text shorter than the prefix compares unequal instead of reading
  // past its end.
  return text.substr(0, prefix.size()) == prefix;
}

void ServeItemAlbumArt(HttpConnection& c, std::int64_t id) {
  std::int64_t artId = library::ItemAlbumArt(id);
  // Zero and negative ids both count as no art and end in a 404.
  if (artId <= 0) {
    SendError(c, HttpError::NotFound);
    return;
  }
  ServeAlbumArtId(c, artId);
}

// The "DLNA.ORG_PN=...;" part, empty without a profile. Profile names are
// short; a longer stored text is cut so the head stays bounded.
std::string ProfilePart(std::string_view profile) {
  constexpr std::size_t kMaxProfilePart = 96;
  if (profile.empty()) return {};
  std::string part = "DLNA.ORG_PN=";
  // The prefix takes 12 characters and 2 are held back, so at most 82 characters of the profile
  // are kept. With the closing semicolon the part never exceeds 95.
  part += profile.substr(0, kMaxProfilePart - part.size() - 2);
  part += ';';
  return part;
}

}  // namespace

std::string AdjustMimeForClient(std::string_view mime, int clientRow) {
  std::string adjusted(mime.substr(0, kMaxMimeLength));
  constexpr std::size_t kTypePart = 6;  // "audio/", "video/", "image/"
  // A type with nothing after the first six characters has no subtype to rename. Returning here
  // also keeps the substr below in range.
  if (adjusted.size() <= kTypePart) return adjusted;
  // This view points into `adjusted`, so it must not be read after an assignment to that string.
  // Each branch below compares first and assigns last.
  std::string_view subtype = std::string_view(adjusted).substr(kTypePart);
  // The Samsung test comes first, so a row with that quirk never reaches the DivX names.
  // "video/x-matroska" becomes "video/x-mkv" here and "video/divx" for the DivX row.
  if (clients::ClientProfileRow(clientRow).quirks.Has(clients::Quirk::Samsung)) {
    if (subtype == "x-matroska") adjusted = adjusted.substr(0, kTypePart) + "x-mkv";
  } else if (clientRow == kDivxClientRow && StartsWith(adjusted, "video/")) {
    // Only video: an MP3 (audio/mpeg) must keep its name for the player to
    // take it.
    if (subtype == "x-matroska" || subtype == "mpeg") adjusted = adjusted.substr(0, kTypePart) + "divx";
  }
  return adjusted;
}

void ServeMediaItem(HttpConnection& c, std::string_view rest) {
  const std::int64_t id = LeadingId(rest);
  const clients::Quirks quirks = clients::ClientProfileRow(c.clientRow).quirks;

  // Answered before the item lookup, so an art request does not depend on the media file being
  // present or readable.
  if (quirks.Has(clients::Quirk::MediaConnect) && rest.find("?albumArt=true") != std::string_view::npos) {
    ServeItemAlbumArt(c, id);
    return;
  }

  library::StreamItem item;
  switch (library::FindStreamItem(id, item)) {
    case library::Lookup::Failed: SendError(c, HttpError::InternalError); return;
    case library::Lookup::Missing: SendError(c, HttpError::NotFound); return;
    case library::Lookup::Found: break;
  }

  const std::string mime = AdjustMimeForClient(item.mime, c.clientRow);
  const bool isImage = StartsWith(mime, "image");

  if (c.HasFlag(http::kRequestTransferStreaming) && isImage) {
    SendError(c, HttpError::NotAcceptable);
    return;
  }
  if (c.HasFlag(http::kRequestTransferInteractive)) {
    // Tested before the image check, so an interactive request with realTimeInfo gets 400 even
    // where the type alone would give 406.
    if (c.HasFlag(http::kRequestRealTimeInfo)) {
      SendError(c, HttpError::BadRequest);
      return;
    }
    if (!isImage && !quirks.Has(clients::Quirk::Samsung)) {
      SendError(c, HttpError::NotAcceptable);
      return;
    }
  }

  // The file is opened and measured before any of the head is sent, so a failure can still become
  // an error page. The size comes from the same open file that is later sent.
  const std::optional<platform::File> file = platform::File::OpenForReading(item.path.c_str());
  const std::optional<platform::FileStatus> info = file ? file->Status() : std::nullopt;
  if (!info || info->type != platform::FileType::Regular) {
    SendError(c, HttpError::NotFound);
    return;
  }
  const auto size = static_cast<std::int64_t>(info->size);

  const bool ranged = c.HasFlag(http::kRequestRange);
  std::int64_t start = 0;
  // `end` is inclusive. An empty file gives -1, for which SendFileRange sends nothing and reports
  // Complete.
  std::int64_t end = size - 1;
  std::string head = core::FormatNew("HTTP/1.1 20%c OK\r\nContent-Type: %s\r\n", ranged ? '6' : '0', mime.c_str());
  if (ranged) {
    // For a size of 1000 and a span of 200 to 299, the head says Content-Length 100 and "bytes
    // 200-299/1000".
    const std::optional<http::ByteSpan> span = http::SelectBytes(c.range, size);
    if (!span) {
      http::SendRangeNotSatisfiable(c, size);
      return;
    }
    start = span->start;
    end = span->end;
    head += core::FormatNew("Content-Length: %lld\r\nContent-Range: bytes %lld-%lld/%lld\r\n",
                            static_cast<long long>(end - start + 1), static_cast<long long>(start),
                            static_cast<long long>(end), static_cast<long long>(size));
  } else {
    head += core::FormatNew("Content-Length: %lld\r\n", static_cast<long long>(size));
  }
  head += isImage ? "transferMode.dlna.org: Interactive\r\n" : "transferMode.dlna.org: Streaming\r\n";

  // The flag is tested first, so the caption lookup runs only for clients that asked for it.
  if (c.HasFlag(http::kRequestCaptionInfo) && library::CaptionPath(id).has_value()) {
    head += core::FormatNew("CaptionInfo.sec: http://%s:%d/Captions/%lld.srt\r\n", c.InterfaceAddress().c_str(),
                            core::HttpPort(), static_cast<long long>(id));
  }

  // The flags print as 8 hex digits followed by 24 zeros, 32 in all. ProfilePart brings its own
  // semicolon, so an empty profile leaves no stray separator.
  head += core::FormatNew(
      "Accept-Ranges: bytes\r\nConnection: close\r\nDate: %s\r\nEXT:\r\nrealTimeInfo.dlna.org: "
      "DLNA.ORG_TLAG=*\r\ncontentFeatures.dlna.org: %sDLNA.ORG_OP=%02X;DLNA.ORG_CI=%X;DLNA.ORG_FLAGS=%08X%024X\r\n"
      "Server: %.*s\r\n\r\n",
      core::HttpDate(std::time(nullptr)).c_str(), ProfilePart(item.profile).c_str(), 1u, 0u,
      mime.front() == 'i' ? kInteractiveFlags : kStreamingFlags, 0u, static_cast<int>(kServerHeader.size()),
      kServerHeader.data());

  c.response = std::move(head);
  // The head must go out before the body. A HEAD request gets the same head, lengths included, and
  // stops there.
  if (SendResponse(c) && !c.IsHead()) {
    // Complete may only mean queued: a deferred connection gets its own duplicate of the file, so
    // `file` can close when this function returns. Other outcomes are just logged, since the head
    // has already been handed over and the status cannot change.
    SendOutcome outcome = SendFileRange(*file, c, start, end);
    if (outcome != SendOutcome::Complete)
      core::Log(core::Facility::Http, core::LogLevel::Debug, "stream of %lld to %s ended early (%d)",
                static_cast<long long>(id), c.core.peerText, static_cast<int>(outcome));
  }
  CloseConnection(c);
}

}  // namespace media
