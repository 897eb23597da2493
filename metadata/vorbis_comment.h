// Vorbis comments ("NAME=value") to TrackInfo fields, shared by the FLAC and
// Ogg Vorbis readers, and the leading-number rule every tag reader of this
// folder uses for numeric values.
#pragma once

#include <string_view>

#include "metadata/track_info.h"

namespace metadata {

// Comments longer than this many bytes (lyrics, embedded pictures) are
// ignored whole: they never carry a field the library stores.
inline constexpr std::size_t kMaxVorbisCommentLength = 1023;

// Applies one "NAME=value" comment to `info`. The name is matched ignoring
// ASCII case: ALBUM, ARTIST (artist role 1), TITLE, GENRE and COMMENT set
// their text when the value is not empty (a later comment replaces an earlier
// one); TRACKNUMBER and DISCNUMBER take the value's leading number (0 for an
// empty value); DATE sets the year: from the last four digits when the value
// has the form "dd?dd?dddd" (? any punctuation, e.g. "03/02/2001"), else from
// the number in its first four characters ("2001-02-03"). ARTISTSORT and the
// MUSICBRAINZ_* identifiers are recognised and not stored; other names and
// comments without "=" are ignored. A comment longer than
// kMaxVorbisCommentLength bytes is ignored. Never reads outside `comment`.
void ApplyVorbisComment(TrackInfo& info, std::string_view comment);

// The number at the start of `text` as C's atoi reads it: leading white
// space, an optional sign, then decimal digits; 0 when there are none.
// Values beyond the int range are clamped instead of overflowing.
int TagLeadingNumber(std::string_view text) noexcept;

}  // namespace metadata
