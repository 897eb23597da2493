/*
 * Picks a path's readers by comparing its ending with the extensions of one constant table. The
 * span and pointers handed out refer to that table, which lives for the whole run, so callers free
 * nothing. A row may lack either reader: the .flac row has no stream reader and the .ogg row no
 * tag reader, so test each pointer before calling it.
 */
#include "metadata/reader_table.h"

#include <array>

#include "core/text.h"
#include "metadata/aiff_reader.h"
#include "metadata/ape_reader.h"
#include "metadata/asf_reader.h"
#include "metadata/dff_reader.h"
#include "metadata/dsf_reader.h"
#include "metadata/flac_reader.h"
#include "metadata/mp4_reader.h"
#include "metadata/mpeg_reader.h"
#include "metadata/ogg_reader.h"
#include "metadata/wav_reader.h"

namespace metadata {
namespace {

// In test order.
constexpr std::array<TrackReaderEntry, 15> kTable = {{
    {".mp3", "mp3", "audio/mpeg", ReadMp3Tags, ReadMpegStream},
    {".m4a", "aac", "audio/mp4", ReadMp4Tags, ReadMp4Stream},
    {".mp4", "aac", "audio/mp4", ReadMp4Tags, ReadMp4Stream},
    {".aac", "aac", "audio/mp4", ReadMp4Tags, ReadMp4Stream},
    {".wma", "asf", "audio/x-ms-wma", nullptr, ReadAsfStream},
    {".flac", "flc", "audio/x-flac", ReadFlacTags, nullptr},
    {".flc", "flc", "audio/x-flac", ReadFlacTags, nullptr},
    {".wav", "wav", "audio/x-wav", ReadWavTags, nullptr},
    {".ogg", "ogg", "audio/ogg", nullptr, ReadOggStream},
    {".oga", "ogg", "audio/ogg", nullptr, ReadOggStream},
    {".ape", "ape", "audio/x-ape", ReadApeTags, ReadApeStream},
    {".dsf", "dsf", "audio/dsf", ReadDsfTags, ReadDsfStream},
    {".aiff", "aiff", "audio/aiff", ReadAiffTags, ReadAiffStream},
    {".aif", "aiff", "audio/aiff", ReadAiffTags, ReadAiffStream},
    {".dff", "dff", "audio/dff", ReadDffTags, ReadDffStream},
}};

bool EndsWithNoCase(std::string_view text, std::string_view suffix) noexcept {
  // The size test must come first: for a shorter text the subtraction would wrap and substr would
  // throw inside a noexcept function.
  return text.size() >= suffix.size() && core::EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace

std::span<const TrackReaderEntry> TrackReaderTable() noexcept { return kTable; }

// Each extension has its only dot in front, so none is the ending of another: "x.aiff" ends in
// "aiff", not ".aif".
const TrackReaderEntry* FindTrackReader(std::string_view path) noexcept {
  for (const TrackReaderEntry& entry : kTable)
    if (EndsWithNoCase(path, entry.extension)) return &entry;
  return nullptr;
}

}  // namespace metadata
