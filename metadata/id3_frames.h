// ID3 tags: owners for libid3tag objects and the mapping of ID3 frames onto
// a TrackInfo, shared by the MP3, AIFF and DSF readers.
#pragma once

#include <id3tag.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "metadata/input_file.h"
#include "metadata/track_info.h"

namespace metadata {

struct Id3TagDelete {
  void operator()(id3_tag* tag) const noexcept { id3_tag_delete(tag); }
};
// A tag parsed from memory; owns every frame in it.
using Id3TagPtr = std::unique_ptr<id3_tag, Id3TagDelete>;

struct Id3FileClose {
  void operator()(id3_file* file) const noexcept { id3_file_close(file); }
};
// A file opened through libid3tag's file interface; owns the tag it read
// (id3_file_tag() stays valid while this lives).
using Id3FilePtr = std::unique_ptr<id3_file, Id3FileClose>;

// Parses an ID3v2 (or ID3v1) tag that starts at the first byte of `bytes`.
// Nothing when the bytes do not hold a complete tag, or when its compressed
// frames announce too much (Id3InflatesSafely).
Id3TagPtr ParseId3Tag(std::span<const std::uint8_t> bytes) noexcept;

// libid3tag allocates the size a compressed frame announces for its
// inflated data before inflating it, so a few bytes of tag can ask for
// gigabytes. Tags whose compressed frames announce more than this in total
// are not parsed.
inline constexpr std::uint64_t kMaxId3InflatedBytes = std::uint64_t{64} << 20;

// True unless the ID3v2.3 or v2.4 tag at the start of `tag` (its header
// included; unsynchronisation and an extended header taken into account)
// has compressed frames that announce more than kMaxId3InflatedBytes in
// total. Bytes that are not such a tag give true: nothing is inflated.
bool Id3InflatesSafely(std::span<const std::uint8_t> tag) noexcept;
// The same for the tag at `offset` in `file`, reading only its frame
// headers (a whole v2.3 tag only when it is unsynchronised; one larger
// than kMaxId3InflatedBytes then counts as unsafe).
bool Id3InflatesSafely(const InputFile& file, std::uint64_t offset);

// Copies the frames of `tag` into `info`, in frame order; see the .cpp for
// the frame table. Texts of "T" frames go through ConvertId3Text when
// `languageIndex` is 0 or more. APIC frames with data and a JPEG or PNG MIME
// text are offered to info.pictures (the first of each format is kept).
void ApplyId3Frames(const id3_tag& tag, TrackInfo& info, int languageIndex);
// The same with the process's tag language.
void ApplyId3Frames(const id3_tag& tag, TrackInfo& info);

// The leading decimal number of `text` after any spaces, 0 when it does not
// begin with a digit; saturates at the largest int64.
std::int64_t LeadingNumber(std::string_view text) noexcept;

// The genre text for an ID3 genre: an empty text is "Unknown"; "17" and
// "(17)" give the name of genre 17 (numbers beyond the list "Unknown");
// any other text is kept.
std::string Id3GenreText(std::string text);

}  // namespace metadata
