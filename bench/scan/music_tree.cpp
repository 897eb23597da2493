/*
 * Writes a tree of tagged MP3 and FLAC files, plus one long WAV on request, and counts what it
 * wrote. The seed files are first reduced to bare audio frames, a STREAMINFO block and one JPEG;
 * then the artists are drawn, and after them the albums, one folder at a time, until the requested
 * number of tracks exists. A track is a newly built tag followed by audio shared with other
 * tracks. The random choices come from one generator seeded by the options, so adding, removing or
 * reordering a draw changes the rest of the tree for the same seed. Errors are thrown, and files
 * already written stay on disk.
 */
#include "bench/scan/music_tree.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "platform/fs.h"

namespace bench {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Rng = std::mt19937;

// Zero padding after the frames of a written tag, as taggers leave room to
// grow the tag in place.
constexpr std::size_t kTagPadding = 512;
// The text encoding byte for UTF-8, which ID3 knows from version 2.4 on, the version Id3Tag
// writes.
constexpr std::uint8_t kId3Utf8 = 3;
// ID3 APIC frames and FLAC PICTURE blocks share this numbering of picture types, so both tag
// writers use the constant.
constexpr std::uint8_t kFrontCover = 3;
// Tracks per artist folder on average sets how many artists a tree has.
constexpr int kFilesPerArtist = 80;

// Being noreturn, it may stand as the last statement of a function with a result, as in
// ApicPicture.
[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

Bytes ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read seed " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Joins four bytes of 7 bits each, the highest first; the caller passes at least four, with their
// top bits clear. 00 00 02 01 gives 2 * 128 + 1 = 257.
std::uint32_t SyncSafe(std::span<const std::uint8_t> b) {
  return (std::uint32_t{b[0]} << 21) | (std::uint32_t{b[1]} << 14) | (std::uint32_t{b[2]} << 7) | b[3];
}

// The inverse of SyncSafe. Four groups of 7 bits hold 28 bits, so the value must stay below 2^28
// (256 MiB).
void PutSyncSafe(Bytes& out, std::size_t value) {
  for (int shift : {21, 14, 7, 0}) out.push_back(static_cast<std::uint8_t>((value >> shift) & 0x7F));
}

void PutBe32(Bytes& out, std::size_t value) {
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFF));
}

// Vorbis comments and RIFF chunks count in little-endian order, while the FLAC picture fields need
// PutBe32.
void PutLe32(Bytes& out, std::size_t value) {
  for (int shift : {0, 8, 16, 24}) out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFF));
}

void PutText(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Length of the ID3v2 tag at the start of `file` (header, body and footer),
// 0 when there is none.
std::size_t Id3v2Length(std::span<const std::uint8_t> file) {
  if (file.size() < 10 || std::memcmp(file.data(), "ID3", 3) != 0) return 0;
  // The size field leaves out the 10-byte header and the 10-byte footer that flag 0x10 announces.
  // A stored size of 257 without a footer makes 267 bytes.
  std::size_t length = 10 + SyncSafe(file.subspan(6, 4)) + ((file[5] & 0x10) ? 10 : 0);
  // Callers index the file up to the returned length, so a length beyond the data has to stop
  // here.
  if (length > file.size()) Fail("seed ID3 tag is longer than its file");
  return length;
}

// The MPEG frames of an MP3 seed: the leading ID3v2 tag and a trailing
// ID3v1 tag removed, cut to `maxBytes`.
Bytes MpegAudio(const Bytes& file, std::size_t maxBytes) {
  std::size_t begin = Id3v2Length(file);
  std::size_t end = file.size();
  // An ID3v1 tag is a fixed 128 bytes at the end of the file. The subtraction cannot wrap, since
  // Id3v2Length returns at most the file's size.
  if (end - begin >= 128 && std::memcmp(&file[end - 128], "TAG", 3) == 0) end -= 128;
  // At least one byte is kept even for a limit of 0, so that the sync check below has a byte to
  // look at. The cut may fall inside a frame.
  end = std::min(end, begin + std::max<std::size_t>(maxBytes, 1));
  // An MPEG frame header starts with eleven set bits, hence a first byte of 0xFF.
  if (end <= begin || file[begin] != 0xFF) Fail("seed has no MPEG frame after its tag");
  return Bytes(file.begin() + static_cast<std::ptrdiff_t>(begin), file.begin() + static_cast<std::ptrdiff_t>(end));
}

// The picture data of the first APIC frame of an ID3v2.4 tag.
Bytes ApicPicture(const Bytes& file) {
  std::size_t end = Id3v2Length(file);
  // Version 2.4 stores frame sizes sync-safe while 2.3 uses plain 32-bit numbers, so the walk
  // below would misread an older tag. Testing for no tag first keeps file[3] within the file.
  if (end == 0 || file[3] != 4) Fail("picture seed has no ID3v2.4 tag");
  std::size_t pos = 10;
  // A frame header takes 10 bytes: id, size and two flag bytes. A zero where an id should start
  // means that the padding has been reached.
  while (pos + 10 <= end && file[pos] != 0) {
    std::size_t size = SyncSafe(std::span(file).subspan(pos + 4, 4));
    std::size_t body = pos + 10;
    if (body + size > end) break;
    if (std::memcmp(&file[pos], "APIC", 4) == 0) {
      // encoding, MIME text, picture type, description, data
      std::uint8_t encoding = file[body];
      std::size_t p = body + 1;
      while (p < body + size && file[p] != 0) ++p;
      // The loop stopped on the MIME text's terminating zero.
      p += 2;  // MIME terminator and picture type
      // Encodings 1 and 2 are UTF-16: their description ends with two zero bytes and must be
      // stepped through in pairs, because single zero bytes occur inside ordinary characters.
      if (encoding == 1 || encoding == 2) {
        while (p + 1 < body + size && (file[p] != 0 || file[p + 1] != 0)) p += 2;
        p += 2;
      } else {
        while (p < body + size && file[p] != 0) ++p;
        p += 1;
      }
      // FF D8 is the marker that opens a JPEG stream; the picture runs from there to the end of
      // the frame.
      if (p + 2 < body + size && file[p] == 0xFF && file[p + 1] == 0xD8)
        return Bytes(file.begin() + static_cast<std::ptrdiff_t>(p),
                     file.begin() + static_cast<std::ptrdiff_t>(body + size));
      // The search ends at the first APIC frame, so one holding another image format leads to the
      // failure below.
      break;
    }
    pos = body + size;
  }
  Fail("picture seed has no JPEG APIC frame");
}

struct FlacSeed {
  Bytes streamInfo;  // the STREAMINFO block body
  Bytes audio;       // the frames after the last metadata block
};

// Walks the chain of metadata blocks, each a 4-byte header and a body, until the one flagged as
// last; the audio frames start right behind it. The bounds checks in the loop make a truncated
// chain throw.
FlacSeed SplitFlac(const Bytes& file) {
  if (file.size() < 8 || std::memcmp(file.data(), "fLaC", 4) != 0) Fail("FLAC seed lacks its marker");
  FlacSeed seed;
  std::size_t pos = 4;
  bool last = false;
  while (!last) {
    if (pos + 4 > file.size()) Fail("FLAC seed ends inside its metadata");
    // The top bit of the first header byte marks the last block and the lower seven give its type;
    // the next three bytes are the body's length in big-endian order.
    last = (file[pos] & 0x80) != 0;
    int type = file[pos] & 0x7F;
    std::size_t length = (std::size_t{file[pos + 1]} << 16) | (std::size_t{file[pos + 2]} << 8) | file[pos + 3];
    std::size_t body = pos + 4;
    if (body + length > file.size()) Fail("FLAC seed block runs past its file");
    if (type == 0)
      seed.streamInfo.assign(file.begin() + static_cast<std::ptrdiff_t>(body),
                             file.begin() + static_cast<std::ptrdiff_t>(body + length));
    pos = body + length;
  }
  // A STREAMINFO body is 34 bytes by the format, so this catches both a missing block and one of a
  // wrong size.
  if (seed.streamInfo.size() != 34) Fail("FLAC seed has no STREAMINFO");
  seed.audio.assign(file.begin() + static_cast<std::ptrdiff_t>(pos), file.end());
  return seed;
}

struct Seeds {
  std::vector<Bytes> mpeg;  // frames of each MP3 seed
  FlacSeed flac;
  Bytes jpeg;
};

Seeds LoadSeeds(const std::string& dir, std::size_t maxAudioBytes) {
  Seeds seeds;
  // Kept in a variable because this seed supplies both MPEG frames and the cover picture.
  Bytes cbr = ReadWholeFile(dir + "/cbr_128_tagged.mp3");
  seeds.mpeg.push_back(MpegAudio(cbr, maxAudioBytes));
  seeds.mpeg.push_back(MpegAudio(ReadWholeFile(dir + "/vbr_xing.mp3"), maxAudioBytes));
  seeds.mpeg.push_back(MpegAudio(ReadWholeFile(dir + "/mpeg2_mono_untagged.mp3"), maxAudioBytes));
  seeds.jpeg = ApicPicture(cbr);
  seeds.flac = SplitFlac(ReadWholeFile(dir + "/flac_tagged.flac"));
  // The reader takes a FLAC file's length and format from STREAMINFO, so
  // its frames may be cut anywhere.
  if (seeds.flac.audio.size() > maxAudioBytes) seeds.flac.audio.resize(maxAudioBytes);
  return seeds;
}

// --- Tags -------------------------------------------------------------------

struct TrackTags {
  std::string title, artist, album, albumArtist, genre;
  int track = 0, tracks = 0, disc = 0, discs = 1, year = 0;
  bool picture = false;
};

// The id must have four characters. The size counts the encoding byte but not the 10-byte frame
// header: "Rock" is stored with size 5.
void PutId3TextFrame(Bytes& out, const char* id, std::string_view text) {
  PutText(out, std::string_view(id, 4));
  PutSyncSafe(out, 1 + text.size());
  out.push_back(0);
  out.push_back(0);
  out.push_back(kId3Utf8);
  PutText(out, text);
}

// Builds a complete ID3v2.4 tag that can be written straight before the MPEG frames. The frames
// are collected first because the tag header has to state their total size.
Bytes Id3Tag(const TrackTags& t, const Bytes& jpeg) {
  Bytes frames;
  PutId3TextFrame(frames, "TIT2", t.title);
  PutId3TextFrame(frames, "TPE1", t.artist);
  PutId3TextFrame(frames, "TALB", t.album);
  PutId3TextFrame(frames, "TPE2", t.albumArtist);
  PutId3TextFrame(frames, "TCON", t.genre);
  PutId3TextFrame(frames, "TRCK", std::to_string(t.track) + "/" + std::to_string(t.tracks));
  if (t.discs > 1) PutId3TextFrame(frames, "TPOS", std::to_string(t.disc) + "/" + std::to_string(t.discs));
  PutId3TextFrame(frames, "TDRC", std::to_string(t.year));
  if (t.picture) {
    constexpr std::string_view kMime = "image/jpeg";
    PutText(frames, "APIC");
    // Encoding byte, MIME text with its zero, picture type and the empty description's zero come
    // to 14 bytes before the JPEG data. This sum must match the pushes below, or a reader loses
    // its place in the tag.
    PutSyncSafe(frames, 1 + kMime.size() + 1 + 1 + 1 + jpeg.size());
    frames.push_back(0);
    frames.push_back(0);
    frames.push_back(kId3Utf8);
    PutText(frames, kMime);
    frames.push_back(0);
    frames.push_back(kFrontCover);
    frames.push_back(0);  // empty description
    frames.insert(frames.end(), jpeg.begin(), jpeg.end());
  }
  // Version 2.4, revision 0, with no flags set: no footer follows, which the format requires of a
  // tag with padding.
  Bytes tag = {'I', 'D', '3', 4, 0, 0};
  // The tag size includes the padding but not the 10-byte header.
  PutSyncSafe(tag, frames.size() + kTagPadding);
  tag.insert(tag.end(), frames.begin(), frames.end());
  tag.resize(tag.size() + kTagPadding, 0);
  return tag;
}

// The length field has 24 bits, so a body must stay below 16 MiB; a large cover picture is what
// could reach that.
void PutFlacBlock(Bytes& out, int type, bool last, const Bytes& body) {
  out.push_back(static_cast<std::uint8_t>((last ? 0x80 : 0) | type));
  out.push_back(static_cast<std::uint8_t>((body.size() >> 16) & 0xFF));
  out.push_back(static_cast<std::uint8_t>((body.size() >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(body.size() & 0xFF));
  out.insert(out.end(), body.begin(), body.end());
}

// Everything of a FLAC file before its frames.
Bytes FlacHead(const TrackTags& t, const Seeds& seeds) {
  std::vector<std::string> comments = {
      "TITLE=" + t.title,
      "ARTIST=" + t.artist,
      "ALBUM=" + t.album,
      "ALBUMARTIST=" + t.albumArtist,
      "GENRE=" + t.genre,
      "TRACKNUMBER=" + std::to_string(t.track),
      "TRACKTOTAL=" + std::to_string(t.tracks),
      "DATE=" + std::to_string(t.year),
  };
  if (t.discs > 1) comments.push_back("DISCNUMBER=" + std::to_string(t.disc));
  Bytes vorbis;
  constexpr std::string_view kVendor = "reference libFLAC 1.4.2 20221022";
  PutLe32(vorbis, kVendor.size());
  PutText(vorbis, kVendor);
  PutLe32(vorbis, comments.size());
  for (const std::string& c : comments) {
    PutLe32(vorbis, c.size());
    PutText(vorbis, c);
  }
  Bytes head = {'f', 'L', 'a', 'C'};
  // The format requires STREAMINFO to be the first block after the marker.
  PutFlacBlock(head, 0, false, seeds.flac.streamInfo);
  PutFlacBlock(head, 4, false, vorbis);
  if (t.picture) {
    constexpr std::string_view kMime = "image/jpeg";
    Bytes picture;
    PutBe32(picture, kFrontCover);
    PutBe32(picture, kMime.size());
    PutText(picture, kMime);
    PutBe32(picture, 0);  // no description
    // width, height, colour depth, palette size
    for (int v : {64, 64, 24, 0}) PutBe32(picture, static_cast<std::size_t>(v));
    PutBe32(picture, seeds.jpeg.size());
    picture.insert(picture.end(), seeds.jpeg.begin(), seeds.jpeg.end());
    PutFlacBlock(head, 6, false, picture);
  }
  // The padding block is written with or without a picture, so it can carry the last-block flag in
  // both cases.
  PutFlacBlock(head, 1, true, Bytes(kTagPadding, 0));
  return head;
}

// A RIFF WAV file of 16-bit stereo PCM at 44.1 kHz with about `bytes` of
// samples (a whole number of frames), its title, artist and genre in a
// LIST INFO chunk before the samples. Returns the file's size.
std::uint64_t WriteLongWav(const std::string& path, std::uint64_t bytes) {
  constexpr std::uint32_t kRate = 44100, kChannels = 2, kBits = 16, kFrame = kChannels * kBits / 8;
  // The cap keeps the RIFF and data sizes within their 32-bit fields, and the division rounds down
  // to whole 4-byte frames: 1,000,003 bytes become 1,000,000.
  const std::uint64_t dataBytes = std::min<std::uint64_t>(bytes, 0xF0000000u) / kFrame * kFrame;
  Bytes info = {'I', 'N', 'F', 'O'};
  auto infoText = [&info](const char* id, std::string_view text) {
    PutText(info, std::string_view(id, 4));
    const std::size_t size = text.size() + 1;  // with its terminating zero
    PutLe32(info, size);
    PutText(info, text);
    info.push_back(0);
    // RIFF chunks start at even offsets. The pad byte is not counted in the chunk's own size but
    // does count in the LIST size: a text of 4 characters has size 5 and takes 6 bytes.
    if (size % 2) info.push_back(0);
  };
  infoText("INAM", kLongWavTitle);
  infoText("IART", kLongWavArtist);
  infoText("IGNR", kLongWavGenre);
  Bytes head = {'R', 'I', 'F', 'F'};
  // What follows the size field: "WAVE", the fmt chunk, the LIST chunk, the data header and the
  // samples. The first 8 bytes of the file are not counted.
  PutLe32(head, static_cast<std::size_t>(4 + (8 + 16) + (8 + info.size()) + 8 + dataBytes));
  PutText(head, "WAVEfmt ");
  PutLe32(head, 16);
  // Two 16-bit fields written as one: 1 | 2 << 16 comes out as the bytes 01 00 02 00.
  PutLe32(head, 1 | (kChannels << 16));  // PCM, channels
  PutLe32(head, kRate);
  PutLe32(head, kRate * kFrame);
  PutLe32(head, kFrame | (kBits << 16));  // block align, bits per sample
  PutText(head, "LIST");
  PutLe32(head, info.size());
  head.insert(head.end(), info.begin(), info.end());
  PutText(head, "data");
  PutLe32(head, static_cast<std::size_t>(dataBytes));

  std::optional<platform::File> file = platform::File::CreateForWriting(path.c_str(), 0644);
  if (!file) Fail("cannot create " + path + ": " + std::strerror(errno));
  // One 1 MiB block with a repeating pattern is written again and again, so memory use does not
  // grow with the file's length.
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 37) % 251);
  if (!file->WriteAll({reinterpret_cast<const char*>(head.data()), head.size()})) Fail("cannot write " + path);
  for (std::uint64_t left = dataBytes; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    if (!file->WriteAll({block.data(), n})) Fail("cannot write " + path);
    left -= n;
  }
  return head.size() + dataBytes;
}

// A view that owns nothing: it is valid while the bytes exist and are not resized.
std::string_view Text(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

void WriteFile(const std::string& path, const Bytes& head, const Bytes& audio) {
  std::optional<platform::File> file = platform::File::CreateForWriting(path.c_str(), 0644);
  if (!file) Fail("cannot create " + path + ": " + std::strerror(errno));
  if (!file->WriteAll(Text(head)) || !file->WriteAll(Text(audio))) Fail("cannot write " + path);
}

// Creates one level, so the parent must exist. `count` rises for new folders alone: an artist's
// folder is asked for again with each further album, and EEXIST is then the normal case.
void MakeFolder(const std::string& path, int& count) {
  if (::mkdir(path.c_str(), 0755) == 0) {
    ++count;
    return;
  }
  if (errno != EEXIST) Fail("cannot create folder " + path + ": " + std::strerror(errno));
}

// --- Names ------------------------------------------------------------------

constexpr std::array kFirstNames = {"Ada",   "Bruno", "Clara", "Dmitri", "Elif",  "Farah",  "Gustav", "Hana",  "Ivo",
                                    "Jonas", "Kaito", "Lena",  "Mateo",  "Nadia", "Oskar",  "Priya",  "Quinn", "Rosa",
                                    "Sven",  "Tomás", "Ugo",   "Vera",   "Wen",   "Ximena", "Yusuf",  "Zoë"};
constexpr std::array kLastNames = {"Adler",   "Brandt", "Castillo", "Dahl",     "Eriksen",   "Fontaine", "García",
                                   "Holm",    "Ibsen",  "Jansen",   "Kowalski", "Lindqvist", "Moreau",   "Nakamura",
                                   "O'Brien", "Petrov", "Quist",    "Rossi",    "Sørensen",  "Tanaka",   "Ueda",
                                   "Varga",   "Weber",  "Xu",       "Young",    "Zeller"};
constexpr std::array kAdjectives = {"Velvet",  "Electric", "Silent",   "Golden",  "Northern", "Hollow", "Crimson",
                                    "Paper",   "Lucky",    "Midnight", "Wild",    "Broken",   "Neon",   "Quiet",
                                    "Burning", "Frozen",   "Blue",     "Distant", "Sweet",    "Iron"};
constexpr std::array kNouns = {"Harbour",   "Fox",     "Engine", "Lantern", "River",  "Machine", "Sparrow", "Mirror",
                               "Satellite", "Orchard", "Tide",   "Wolf",    "Pilot",  "Garden",  "Echo",    "Signal",
                               "Heart",     "Road",    "City",   "Summer",  "Winter", "Ghost",   "Fire",    "Ocean"};
constexpr std::array kWords = {"love",    "night",   "rain",    "home",  "light",  "dance",  "dream", "stone",
                               "gold",    "waves",   "letters", "salt",  "honey",  "smoke",  "glass", "thunder",
                               "morning", "shadows", "roses",   "wires", "silver", "coffee", "motel", "radio",
                               "paris",   "tokyo",   "île",     "señor", "café",   "über",   "naïve"};
constexpr std::array kTitleTails = {" (Live)", " (Remastered)", " (Demo)", " (Radio Edit)", " (Acoustic)"};

// Genres with their share of albums, largest first.
struct Genre {
  const char* name;
  int weight;
};
// The weights are relative and need not add up to 100: they sum to 104, so Rock gets 22 of 104
// albums on average, about 21%.
constexpr std::array kGenres = {
    Genre{"Rock", 22},   Genre{"Pop", 16},    Genre{"Jazz", 10},      Genre{"Electronic", 10}, Genre{"Classical", 8},
    Genre{"Hip-Hop", 7}, Genre{"Folk", 6},    Genre{"Metal", 5},      Genre{"Blues", 4},       Genre{"Soul", 4},
    Genre{"Reggae", 3},  Genre{"Country", 3}, Genre{"Soundtrack", 2}, Genre{"World", 2},       Genre{"R&B", 2}};

// The table must not be empty, since size() - 1 would wrap around.
template <typename Array>
const char* Pick(const Array& items, Rng& rng) {
  return items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(rng)];
}

bool Chance(double p, Rng& rng) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }

int Between(int low, int high, Rng& rng) { return std::uniform_int_distribution<int>(low, high)(rng); }

// Changes ASCII letters alone. A word such as "île" starts with a UTF-8 lead byte and stays as it
// is.
std::string Capitalised(std::string word) {
  if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

std::string ArtistName(Rng& rng) {
  // Of ten equally likely draws, five give a person's name, three "The ... s", one a person with a
  // band and one a plain band name.
  switch (Between(0, 9, rng)) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4: return std::string(Pick(kFirstNames, rng)) + " " + Pick(kLastNames, rng);
    case 5:
    case 6:
    case 7: return std::string("The ") + Pick(kAdjectives, rng) + " " + Pick(kNouns, rng) + "s";
    case 8: return std::string(Pick(kFirstNames, rng)) + " & the " + Pick(kNouns, rng) + "s";
    default: return std::string(Pick(kAdjectives, rng)) + " " + Pick(kNouns, rng);
  }
}

std::string AlbumTitle(Rng& rng) {
  std::string title;
  switch (Between(0, 4, rng)) {
    case 0: title = std::string(Pick(kAdjectives, rng)) + " " + Pick(kNouns, rng); break;
    case 1: title = std::string(Pick(kNouns, rng)) + " of " + Capitalised(Pick(kWords, rng)); break;
    case 2: title = std::string("The ") + Pick(kNouns, rng); break;
    case 3: title = Capitalised(Pick(kWords, rng)) + " & " + Capitalised(Pick(kWords, rng)); break;
    default: title = std::string(Pick(kAdjectives, rng)) + " " + Pick(kNouns, rng) + "s"; break;
  }
  if (Chance(0.05, rng)) title += " (Deluxe Edition)";
  return title;
}

std::string TrackTitle(Rng& rng) {
  std::string title = Capitalised(Pick(kWords, rng));
  int words = Between(0, 3, rng);
  for (int i = 0; i < words; ++i) title += std::string(" ") + Pick(kWords, rng);
  // One title in 25 each gets an apostrophe, double quotes or an ampersand, two in 25 get a tail
  // from kTitleTails, and the other 20 stay plain.
  switch (Between(0, 24, rng)) {
    case 0: title = "Don't " + title; break;
    case 1: title = "\"" + title + "\""; break;
    case 2: title += " & " + Capitalised(Pick(kWords, rng)); break;
    case 3:
    case 4: title += Pick(kTitleTails, rng); break;
    default: break;
  }
  return title;
}

// A name usable as one path component: no "/", and no leading "." (the scan
// skips dot entries).
std::string PathComponent(std::string name) {
  // Path names alone pass through here; the tags keep the unchanged text.
  std::replace(name.begin(), name.end(), '/', '-');
  if (!name.empty() && name[0] == '.') name[0] = '_';
  return name;
}

struct Artist {
  std::string name;
  int genre = 0;
  // The year of the artist's next album; it moves on by 1 to 4 with each one, so the albums come
  // out in order of time.
  int nextYear = 0;
};

int PickGenre(Rng& rng) {
  static const std::discrete_distribution<int> kWeights = [] {
    std::vector<int> w;
    for (const Genre& g : kGenres) w.push_back(g.weight);
    return std::discrete_distribution<int>(w.begin(), w.end());
  }();
  // Drawing changes a distribution object, so the shared constant is copied for each call. The
  // result is an index into kGenres, whose order the weights follow.
  auto distribution = kWeights;
  return distribution(rng);
}

}  // namespace

// `root` must exist already, as folders are made one level at a time. The seeds are loaded before
// anything is written, so a missing fixture leaves no partial tree.
TreeSummary GenerateMusicTree(const std::string& fixtureDir, const std::string& root, const TreeOptions& options) {
  const Seeds seeds = LoadSeeds(fixtureDir, options.maxAudioBytes);
  Rng rng(options.seed);
  TreeSummary summary;

  // Artists, most prolific first: album counts follow a Zipf-like weight.
  const int artistCount = std::max(1, options.files / kFilesPerArtist);
  std::vector<Artist> artists;
  std::set<std::string> artistNames;
  std::vector<double> weights;
  while (static_cast<int>(artists.size()) < artistCount) {
    std::string name = ArtistName(rng);
    // A name drawn twice gets the artist's index appended, such as "Ada Adler 7", so that two
    // artists do not share a folder.
    if (!artistNames.insert(name).second) name.append(1, ' ').append(std::to_string(artists.size()));
    artistNames.insert(name);
    // Braces evaluate their values from left to right, which fixes the order of the genre and year
    // draws.
    artists.push_back({name, PickGenre(rng), Between(1962, 2018, rng)});
    // The size after the push is the artist's rank: the first weighs 1, the second about 0.54, the
    // tenth about 0.13.
    weights.push_back(1.0 / std::pow(static_cast<double>(artists.size()), 0.9));
  }
  std::discrete_distribution<std::size_t> pickArtist(weights.begin(), weights.end());

  std::set<std::string> trackArtists, albumTitles, genres, albumFolders;
  int remaining = options.files;
  // Tracks of the featured genre still to write; its albums come at random
  // among the others, the last ones cut to make the count exact.
  int featuredLeft = std::clamp(options.featuredGenreTracks, 0, options.files);
  const double featuredShare = static_cast<double>(featuredLeft) / std::max(1, options.files);
  while (remaining > 0) {
    const bool compilation = Chance(0.06, rng);
    Artist& owner = artists[pickArtist(rng)];
    int tracks = std::min(remaining, compilation ? Between(14, 24, rng) : Between(10, 22, rng));
    // Once the files left are no more than the featured tracks owed, the rest must all be
    // featured. Before that it is a matter of chance, at the featured share of the whole tree.
    const bool featured = featuredLeft > 0 && (remaining <= featuredLeft || Chance(featuredShare, rng));
    // Other albums leave room for the featured tracks still owed. With 30 files left and 25 of
    // them featured, an ordinary album gets at most 5 tracks. Both limits are at least 1 here, so
    // each round makes progress.
    tracks = featured ? std::min(tracks, featuredLeft) : std::min(tracks, remaining - featuredLeft);
    int discs = tracks >= 16 && Chance(0.1, rng) ? 2 : 1;
    // About one album in eight draws a genre of its own, which may happen to be the artist's usual
    // one.
    const int pickedGenre = Chance(0.12, rng) ? PickGenre(rng) : owner.genre;
    const std::string genre = featured ? kFeaturedGenre : kGenres[static_cast<std::size_t>(pickedGenre)].name;
    if (featured) featuredLeft -= tracks;
    int year = compilation ? Between(1985, 2025, rng) : std::min(owner.nextYear, 2026);
    if (!compilation) owner.nextYear += Between(1, 4, rng);
    const bool flac = Chance(options.flacShare, rng);
    const bool picture = Chance(options.artShare, rng);
    std::string album = AlbumTitle(rng);
    std::string albumArtist = compilation ? "Various Artists" : owner.name;

    std::string artistFolder = root + "/" + PathComponent(albumArtist);
    std::string albumFolder = artistFolder + "/" + std::to_string(year) + " - " + PathComponent(album);
    // The same title in the same year would land in an existing folder and mix two albums, so a
    // number is appended from 2 up until the path is new.
    for (int n = 2; albumFolders.count(albumFolder) != 0; ++n)
      albumFolder = artistFolder + "/" + std::to_string(year) + " - " + PathComponent(album) + " " + std::to_string(n);
    albumFolders.insert(albumFolder);
    albumTitles.insert(album);
    MakeFolder(artistFolder, summary.folders);
    MakeFolder(albumFolder, summary.folders);
    ++summary.albums;
    if (compilation) ++summary.compilations;
    genres.insert(genre);

    // Rounded up, so the first disc takes the odd track: 17 tracks on two discs give 9, and i = 9
    // becomes disc 2, track 1.
    const int perDisc = (tracks + discs - 1) / discs;
    // Titles are unique within one album; a repeated one gets " II" until it differs.
    std::set<std::string> titles;
    for (int i = 0; i < tracks; ++i) {
      TrackTags t;
      t.title = TrackTitle(rng);
      while (!titles.insert(t.title).second) t.title += " II";
      // On a compilation each track draws its own artist, with "Various Artists" left as the album
      // artist.
      t.artist = compilation ? artists[static_cast<std::size_t>(Between(0, artistCount - 1, rng))].name : owner.name;
      t.album = album;
      t.albumArtist = albumArtist;
      t.genre = genre;
      t.discs = discs;
      t.disc = i / perDisc + 1;
      t.track = i % perDisc + 1;
      t.tracks = discs > 1 ? perDisc : tracks;
      t.year = year;
      t.picture = picture;
      trackArtists.insert(t.artist);

      char number[16];
      if (discs > 1)
        std::snprintf(number, sizeof number, "%d-%02d", t.disc, t.track);
      else
        std::snprintf(number, sizeof number, "%02d", t.track);
      std::string file = albumFolder + "/" + number + " - " + PathComponent(t.title) + (flac ? ".flac" : ".mp3");
      if (flac) {
        Bytes head = FlacHead(t, seeds);
        WriteFile(file, head, seeds.flac.audio);
        summary.bytes += head.size() + seeds.flac.audio.size();
        ++summary.flacFiles;
      } else {
        // `albums` was already raised for this album and stays put during its tracks, so they all
        // share one seed and the seeds take turns from album to album.
        const Bytes& audio = seeds.mpeg[static_cast<std::size_t>(summary.albums) % seeds.mpeg.size()];
        Bytes head = Id3Tag(t, seeds.jpeg);
        WriteFile(file, head, audio);
        summary.bytes += head.size() + audio.size();
        ++summary.mp3Files;
      }
      if (picture) ++summary.pictureFiles;
      ++summary.files;
    }
    remaining -= tracks;
    if (featured) summary.featuredGenreTracks += tracks;
  }
  // The long file comes on top of options.files, so the summary then reports one file more than
  // was asked for. It is not counted as an album.
  if (options.longWavBytes > 0) {
    const std::string folder = root + "/" + kLongWavArtist;
    MakeFolder(folder, summary.folders);
    summary.longWavPath = folder + "/" + kLongWavTitle + ".wav";
    summary.longWavBytes = WriteLongWav(summary.longWavPath, options.longWavBytes);
    summary.bytes += summary.longWavBytes;
    ++summary.files;
    trackArtists.insert(kLongWavArtist);
    genres.insert(kLongWavGenre);
  }
  // Distinct names found in the tags, not the number of artists drawn: an artist who got no track
  // is missing, and "Various Artists" is not counted.
  summary.artists = static_cast<int>(trackArtists.size());
  summary.albumTitles = static_cast<int>(albumTitles.size());
  summary.genres = static_cast<int>(genres.size());
  return summary;
}

}  // namespace bench
