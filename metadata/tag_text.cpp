// Tag text rules. See tag_text.h for the contracts.
//
// The conversions go through iconv with fixed output limits (1023 bytes),
// because the recoding only ever deals with single tag texts and a longer
// result means the guess about the text's origin was wrong.
#include "metadata/tag_text.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <span>

#include "core/text.h"

namespace metadata {
namespace {

// ---- Genres ---------------------------------------------------------------

// clang-format off
constexpr std::array<std::string_view, kUnknownGenre + 1> kGenres = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz", "Metal",
    "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno", "Industrial",
    "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack", "Euro-Techno", "Ambient", "Trip-Hop", "Vocal",
    "Jazz+Funk", "Fusion", "Trance", "Classical", "Instrumental", "Acid", "House", "Game", "Sound Clip",
    "Gospel", "Noise", "AlternRock", "Bass", "Soul", "Punk", "Space", "Meditative", "Instrumental Pop",
    "Instrumental Rock", "Ethnic", "Gothic", "Darkwave", "Techno-Industrial", "Electronic", "Pop-Folk",
    "Eurodance", "Dream", "Southern Rock", "Comedy", "Cult", "Gangsta", "Top 40", "Christian Rap", "Pop/Funk",
    "Jungle", "Native American", "Cabaret", "New Wave", "Psychedelic", "Rave", "Showtunes", "Trailer", "Lo-Fi",
    "Tribal", "Acid Punk", "Acid Jazz", "Polka", "Retro", "Musical", "Rock & Roll", "Hard Rock", "Folk",
    "Folk/Rock", "National folk", "Swing", "Fast-fusion", "Bebob", "Latin", "Revival", "Celtic", "Bluegrass",
    "Avantgarde", "Gothic Rock", "Progressive Rock", "Psychedelic Rock", "Symphonic Rock", "Slow Rock",
    "Big Band", "Chorus", "Easy Listening", "Acoustic", "Humour", "Speech", "Chanson", "Opera", "Chamber Music",
    "Sonata", "Symphony", "Booty Bass", "Primus", "Porn Groove", "Satire", "Slow Jam", "Club", "Tango", "Samba",
    "Folklore", "Ballad", "Powder Ballad", "Rhythmic Soul", "Freestyle", "Duet", "Punk Rock", "Drum Solo",
    "A Capella", "Euro-House", "Dance Hall", "Goa", "Drum & Bass", "Club House", "Hardcore", "Terror", "Indie",
    "BritPop", "NegerPunk", "Polsk Punk", "Beat", "Christian Gangsta", "Heavy Metal", "Black Metal",
    "Crossover", "Contemporary C", "Christian Rock", "Merengue", "Salsa", "Thrash Metal", "Anime", "JPop",
    "SynthPop", "Unknown"};
// clang-format on

// ---- Charset table --------------------------------------------------------

struct LanguageRow {
  std::string_view code;
  std::array<const char*, 3> charsets;  // nullptr-padded; the first is primary
  unsigned bit;
};

constexpr std::array<LanguageRow, 4> kLanguages = {{
    {"ja_JP", {"EUC-JP", "SHIFT_JIS", "CP932"}, 1},
    {"zh_CN", {"EUC-CN", "GBK", "CP936"}, 2},
    {"zh_TW", {"EUC-TW", "BIG5", "CP950"}, 4},
    {"ko_KR", {"EUC-KR", "CP949", nullptr}, 8},
}};

bool ValidLanguage(int index) noexcept { return index >= 0 && index < static_cast<int>(kLanguages.size()); }

// ---- Repertoires ----------------------------------------------------------

struct CodeRange {
  std::uint16_t first, last;  // inclusive
};

// The range tables are generated from the C library's iconv code pages by
// metadata/tools/make_repertoire_tables.sh and committed as data.
#include "metadata/repertoire_tables.inc"

struct Repertoire {
  std::span<const CodeRange> ranges;
  unsigned bit;
};

constexpr std::array<Repertoire, 4> kRepertoires = {{
    {kCp932Ranges, 1},
    {kCp936Ranges, 2},
    {kCp950Ranges, 4},
    {kCp949Ranges, 8},
}};

bool InRanges(std::span<const CodeRange> ranges, std::uint16_t code) noexcept {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), code,
                             [](std::uint16_t c, const CodeRange& r) { return c < r.first; });
  if (it == ranges.begin()) return false;
  --it;
  return code <= it->last;
}

// ---- Language state -------------------------------------------------------

struct LanguageState {
  std::mutex mutex;
  bool codeSet = false;
  std::string code;
  int index = kTagLanguageUnset;
};

LanguageState& State() {
  static LanguageState state;
  return state;
}

// ---- iconv ----------------------------------------------------------------

constexpr std::size_t kConvertLimit = 1023;  // usable bytes of the fixed output buffers

enum class ConvertStatus { Ok, Invalid, NoConverter, TooLong };

// Owner of one iconv descriptor; move-only.
class IconvDescriptor {
 public:
  IconvDescriptor(const char* to, const char* from) noexcept : cd_(iconv_open(to, from)) {}
  ~IconvDescriptor() {
    if (valid()) iconv_close(cd_);
  }
  IconvDescriptor(const IconvDescriptor&) = delete;
  IconvDescriptor& operator=(const IconvDescriptor&) = delete;
  IconvDescriptor(IconvDescriptor&& other) noexcept : cd_(other.cd_) { other.cd_ = Invalid(); }
  IconvDescriptor& operator=(IconvDescriptor&& other) noexcept {
    std::swap(cd_, other.cd_);
    return *this;
  }
  bool valid() const noexcept { return cd_ != Invalid(); }
  iconv_t get() const noexcept { return cd_; }

 private:
  static iconv_t Invalid() noexcept { return reinterpret_cast<iconv_t>(-1); }
  iconv_t cd_;
};

// Converts all of `input` from charset `from` to `to` into at most
// kConvertLimit bytes. An invalid or an incomplete sequence both count as
// Invalid: either way the bytes are not text of that charset.
ConvertStatus Convert(const char* from, const char* to, std::string_view input, std::string& output) {
  IconvDescriptor cd(to, from);
  if (!cd.valid()) return ConvertStatus::NoConverter;
  std::array<char, kConvertLimit + 1> buffer{};
  std::string in(input);  // iconv takes a non-const input pointer
  char* ip = in.data();
  std::size_t inLeft = in.size();
  char* op = buffer.data();
  std::size_t outLeft = kConvertLimit;
  if (iconv(cd.get(), &ip, &inLeft, &op, &outLeft) == static_cast<std::size_t>(-1)) {
    if (errno == EILSEQ || errno == EINVAL) return ConvertStatus::Invalid;
    return ConvertStatus::TooLong;
  }
  // Flush any shift state; a stateful encoder that cannot fit it is too long.
  if (iconv(cd.get(), nullptr, nullptr, &op, &outLeft) == static_cast<std::size_t>(-1)) return ConvertStatus::TooLong;
  output.assign(buffer.data(), kConvertLimit - outLeft);
  return ConvertStatus::Ok;
}

// Folds text whose legacy bytes were each stored as a two-byte UTF-8
// sequence back into those bytes: a byte of 0x80 or more and the byte after
// it become ((first << 6) + (second & 0x3F)) & 0xFF. The result ends at the
// first zero byte, as the legacy text it stands for could not hold one.
std::string FoldLatin1Pairs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) {
      unsigned next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
      b = static_cast<unsigned char>(((b << 6) + (next & 0x3F)) & 0xFF);
      ++i;
    }
    if (b == 0) break;
    out += static_cast<char>(b);
  }
  return out;
}

}  // namespace

std::string_view GenreName(int number) noexcept {
  if (number < 0 || number > kUnknownGenre) return kGenres[kUnknownGenre];
  return kGenres[static_cast<std::size_t>(number)];
}

int TagLanguageIndexOf(std::string_view code) noexcept {
  if (code.empty()) return kTagLanguageUnset;
  code = code.substr(0, 5);
  for (std::size_t i = 0; i < kLanguages.size(); ++i)
    if (core::EqualsNoCase(code, kLanguages[i].code)) return static_cast<int>(i);
  return kTagLanguageNone;
}

int TagLanguageIndex() {
  LanguageState& state = State();
  std::lock_guard lock(state.mutex);
  if (!state.codeSet) {
    const char* lang = std::getenv("LANG");
    state.code = lang ? std::string(std::string_view(lang).substr(0, 5)) : std::string("ko_KR");
    state.codeSet = true;
  }
  if (state.index == kTagLanguageUnset) state.index = TagLanguageIndexOf(state.code);
  return state.index;
}

void SetTagLanguageCode(std::string_view code) {
  LanguageState& state = State();
  std::lock_guard lock(state.mutex);
  state.code = std::string(code.substr(0, 5));
  state.codeSet = true;
  state.index = kTagLanguageUnset;
}

unsigned LanguageBit(int index) noexcept { return ValidLanguage(index) ? kLanguages[index].bit : 0; }

std::string_view PrimaryCharset(int index) noexcept {
  return ValidLanguage(index) ? std::string_view(kLanguages[index].charsets[0]) : std::string_view();
}

unsigned CodeRepertoireMask(std::uint16_t code) noexcept {
  if (code < 256) return 15;
  unsigned mask = 0;
  for (const Repertoire& r : kRepertoires)
    if (InRanges(r.ranges, code)) mask |= r.bit;
  return mask;
}

unsigned RepertoireMask(std::string_view text) noexcept {
  unsigned mask = 15;
  const std::size_t n = text.size();
  auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(text[i])); };
  std::size_t i = 0;
  while (i < n) {
    unsigned b = byte(i);
    if (b < 0x80) {
      ++i;
      continue;
    }
    if (i + 3 > n) break;
    unsigned a = ((b << 6) + (byte(i + 1) & 0x3F)) & 0xFF;
    unsigned d = byte(i + 2);
    std::size_t step = 3;
    if (d >= 0x80) {
      if (i + 4 > n) break;
      d = ((d << 6) + (byte(i + 3) & 0x3F)) & 0xFF;
      step = 4;
    }
    mask &= CodeRepertoireMask(static_cast<std::uint16_t>(a * 256 + d));
    i += step;
  }
  return mask;
}

void RecodeTagText(std::string& text, int languageIndex) {
  if (!ValidLanguage(languageIndex)) return;
  const LanguageRow& row = kLanguages[languageIndex];
  std::string copy = text;
  if (RepertoireMask(copy) & row.bit) copy = FoldLatin1Pairs(copy);
  std::string out;
  if (Convert("UTF-8", "UTF-8", copy, out) != ConvertStatus::Invalid) return;
  for (const char* charset : row.charsets) {
    if (!charset) break;
    switch (Convert(charset, "UTF-8", copy, out)) {
      case ConvertStatus::Ok: text = std::move(out); return;
      case ConvertStatus::Invalid: continue;
      case ConvertStatus::NoConverter:
      case ConvertStatus::TooLong: return;
    }
  }
}

void RecodeTagText(std::string& text) { RecodeTagText(text, TagLanguageIndex()); }

std::string_view TrimTagText(std::string_view text) noexcept {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  return text;
}

std::string RecodeAndCutTagText(std::string_view text, bool cut, int languageIndex) {
  std::string s(text);
  if (languageIndex >= 0) RecodeTagText(s, languageIndex);
  // Texts longer than 128 bytes keep 127. The cut goes back to a character
  // boundary so that no broken UTF-8 sequence reaches the stored text.
  if (cut && s.size() > 128) s.resize(core::TruncateUtf8(s, 127).size());
  return s;
}

std::string NormaliseTagText(std::string_view text, bool cut, int languageIndex) {
  std::string s = RecodeAndCutTagText(text, cut, languageIndex);
  std::string_view trimmed = TrimTagText(s);
  if (auto escaped = core::XmlEscapeTwice(trimmed, false)) return *std::move(escaped);
  return std::string(trimmed);
}

std::string NormaliseTagText(std::string_view text, bool cut) {
  return NormaliseTagText(text, cut, TagLanguageIndex());
}

std::string Ucs4ToUtf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) core::AppendUtf8(out, cp);
  return out;
}

std::string ConvertId3Text(std::u32string_view text, int languageIndex) {
  std::string utf8 = Ucs4ToUtf8(text);
  if (!ValidLanguage(languageIndex)) return utf8;
  const LanguageRow& row = kLanguages[languageIndex];
  static constexpr std::string_view kUnknown = "UNKNOWN";

  // Text the legacy code page can hold is real Unicode text.
  std::string out;
  switch (Convert("UTF-8", row.charsets[0], utf8, out)) {
    case ConvertStatus::Ok: return utf8;
    case ConvertStatus::Invalid: break;
    case ConvertStatus::NoConverter:
    case ConvertStatus::TooLong: return std::string(kUnknown);
  }

  // Otherwise take each character as one legacy byte and decode the bytes
  // with the language's charsets. A character above U+00FF cannot stand for
  // one byte: such text is real Unicode that the legacy code page lacks, and
  // turning it into '?' bytes would destroy it.
  std::string latin1;
  latin1.reserve(text.size());
  for (char32_t cp : text) {
    if (cp > 0xFF) return utf8;
    latin1 += static_cast<char>(cp);
  }
  for (const char* charset : row.charsets) {
    if (!charset) break;
    switch (Convert(charset, "UTF-8", latin1, out)) {
      case ConvertStatus::Ok: return out;
      case ConvertStatus::Invalid: continue;
      case ConvertStatus::NoConverter:
      case ConvertStatus::TooLong: return std::string(kUnknown);
    }
  }
  return utf8;
}

std::string ConvertId3Text(std::u32string_view text) { return ConvertId3Text(text, TagLanguageIndex()); }

}  // namespace metadata
