// Vorbis comment mapping. The name table is tested in order and the first
// prefix that matches decides, so "ARTISTSORT=" never reaches the ARTIST
// field (its "=" sits where ARTIST's "=" would need to be).
#include "metadata/vorbis_comment.h"

#include <climits>
#include <cstdint>

#include "core/text.h"

namespace metadata {
namespace {

// Several names can share one enumerator, as the MUSICBRAINZ_* entries share Identifier, so the
// switch in ApplyVorbisComment needs one case per action and not one per name.
enum class CommentField {
  Album,
  Artist,
  ArtistSort,
  Title,
  Track,
  Disc,
  Genre,
  Date,
  Comment,
  Identifier,
};

// Because the "=" is part of the prefix, a match also proves that the name is complete, and the
// value starts right at prefix.size().
struct CommentName {
  std::string_view prefix;  // including the "="
  CommentField field;
};

constexpr CommentName kCommentNames[] = {
    {"ALBUM=", CommentField::Album},
    {"ARTIST=", CommentField::Artist},
    {"ARTISTSORT=", CommentField::ArtistSort},
    {"TITLE=", CommentField::Title},
    {"TRACKNUMBER=", CommentField::Track},
    {"DISCNUMBER=", CommentField::Disc},
    {"GENRE=", CommentField::Genre},
    {"DATE=", CommentField::Date},
    {"COMMENT=", CommentField::Comment},
    {"MUSICBRAINZ_ALBUMID=", CommentField::Identifier},
    {"MUSICBRAINZ_TRACKID=", CommentField::Identifier},
    {"MUSICBRAINZ_ARTISTID=", CommentField::Identifier},
    {"MUSICBRAINZ_ALBUMARTISTID=", CommentField::Identifier},
};

// A DATE comment this long or longer may hold a full "dd?dd?dddd" date
// after its "DATE=" prefix.
constexpr std::size_t kMinFullDateComment = 15;

bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// The four ranges are the printable ASCII characters other than space, digits and letters. The
// cast keeps bytes of 0x80 and above positive, so they fall outside every range whether or not
// char is signed.
bool IsPunct(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 0x21 && u <= 0x2F) || (u >= 0x3A && u <= 0x40) || (u >= 0x5B && u <= 0x60) || (u >= 0x7B && u <= 0x7E);
}

// "dd?dd?dddd" at the start of `value`.
bool IsDayMonthYear(std::string_view value) noexcept {
  if (value.size() < 10) return false;
  return IsDigit(value[0]) && IsDigit(value[1]) && IsPunct(value[2]) && IsDigit(value[3]) && IsDigit(value[4]) &&
         IsPunct(value[5]) && IsDigit(value[6]) && IsDigit(value[7]) && IsDigit(value[8]) && IsDigit(value[9]);
}

// For "03/02/2001" the year is the four characters from offset 6, 2001. "2001-02-03" has a digit
// at offset 2, so it fails the day-first test and its first four characters give 2001. A shorter
// value is used whole, since substr stops at its end.
int DateYear(std::string_view comment, std::string_view value) noexcept {
  if (comment.size() >= kMinFullDateComment && IsDayMonthYear(value)) {
    return TagLeadingNumber(value.substr(6, 4));
  }
  return TagLeadingNumber(value.substr(0, 4));
}

// An empty value leaves the field as it was, so "TITLE=" does not erase an earlier title.
void SetText(std::string& field, std::string_view value) {
  if (!value.empty()) field.assign(value);
}

}  // namespace

int TagLeadingNumber(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::int64_t value = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    value = value * 10 + (text[i] - '0');
    // Capping after each digit keeps the 64-bit value from overflowing however many digits follow.
    // The cap is INT_MAX + 1 so that "-2147483648" still comes out exactly; without a minus sign
    // the check below lowers it to INT_MAX.
    if (value > static_cast<std::int64_t>(INT_MAX) + 1) value = static_cast<std::int64_t>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

void ApplyVorbisComment(TrackInfo& info, std::string_view comment) {
  // The length is tested before the cut at the NUL, so an overlong comment is dropped even if its
  // visible part is short.
  if (comment.size() > kMaxVorbisCommentLength) return;
  // Everything after a NUL byte is invisible to the name and value rules.
  if (const auto nul = comment.find('\0'); nul != std::string_view::npos) comment = comment.substr(0, nul);

  for (const CommentName& name : kCommentNames) {
    if (!core::StartsWithNoCase(comment, name.prefix)) continue;
    const std::string_view value = comment.substr(name.prefix.size());
    switch (name.field) {
      case CommentField::Album: SetText(info.album, value); break;
      case CommentField::Artist: SetText(info.artist(ArtistRole::Artist), value); break;
      case CommentField::Title: SetText(info.title, value); break;
      // Parsing stops at the first non-digit, so "3/12" gives track 3. Unlike the texts, a number
      // is overwritten even by an empty value.
      case CommentField::Track: info.track = TagLeadingNumber(value); break;
      case CommentField::Disc: info.disc = TagLeadingNumber(value); break;
      case CommentField::Genre: SetText(info.genre, value); break;
      case CommentField::Date: info.year = DateYear(comment, value); break;
      case CommentField::Comment: SetText(info.comment, value); break;
      case CommentField::ArtistSort:
      case CommentField::Identifier: break;
    }
    return;
  }
}

}  // namespace metadata
