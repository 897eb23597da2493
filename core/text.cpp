/*
 * Byte-level text routines: matching without case, splitting and trimming, printf into strings,
 * percent and XML coding, UTF-8 checks and conversion, and HTTP dates. The functions that return
 * views point into the caller's text, which must outlive them; the others build new strings.
 * Conversion of legacy text first tests whether the bytes are already strict UTF-8 and only then
 * runs iconv, whose code points go through the shared UTF-8 encoder. The only state kept between
 * calls is the per-thread cache of the last date.
 */
#include "core/text.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace core {
namespace {

// Spelled out rather than taken from std::tolower, whose result follows the process locale and
// could change how protocol names match.
constexpr char Lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Returns -1 for anything that is not a hex digit; PercentDecode relies on this to leave malformed
// escapes alone.
int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Owns one iconv descriptor and closes it on every way out of the scope. Copying is deleted
// because two owners would close the same descriptor twice.
struct IconvHandle {
  iconv_t cd;
  explicit IconvHandle(const char* to, const char* from) : cd(iconv_open(to, from)) {}
  ~IconvHandle() {
    if (valid()) iconv_close(cd);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  // iconv_open reports failure as (iconv_t)-1, not as null.
  bool valid() const noexcept { return cd != reinterpret_cast<iconv_t>(-1); }
};

// Stricter than IsValidUtf8: shortest forms only, no surrogates, nothing
// above U+10FFFF. Names that pass are sent to clients as they are, so what
// an XML parser would refuse must not pass.
bool IsWellFormedUtf8(std::string_view s) noexcept {
  // The smallest code point each sequence length may carry: anything below
  // is an overlong form.
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the sequence length: 0xC3 >> 5 is 6, so two bytes. A
    // stray continuation byte or a lead of 0xF8 and above gives 0 and is refused.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // The mask strips the length bits from the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // C0 AF, for example, decodes to 0x2F, which is below 0x80 and has a one-byte form, so it is
    // refused.
    if (n > 1 && cp < kSmallest[n]) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

std::size_t FindNoCase(std::string_view haystack, std::string_view needle) noexcept {
  if (needle.empty()) return 0;
  // Checked first so that the loop runs only when at least one position can hold the whole needle.
  if (needle.size() > haystack.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i)
    if (EqualsNoCase(haystack.substr(i, needle.size()), needle)) return i;
  return std::string_view::npos;
}

std::vector<std::string_view> Tokenize(std::string_view text, std::string_view delimiters) {
  std::vector<std::string_view> tokens;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = text.find_first_not_of(delimiters, pos);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find_first_of(delimiters, start);
    if (end == std::string_view::npos) end = text.size();
    tokens.push_back(text.substr(start, end - start));
    pos = end;
  }
  return tokens;
}

std::string_view TrimSpaces(std::string_view text) noexcept {
  std::size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  return text.substr(b, e - b);
}

std::string_view TrimQuotes(std::string_view text) noexcept {
  text = TrimSpaces(text);
  // The length test keeps a lone quote, which is both front and back, from being taken for a pair.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  return text;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  // An empty pattern would be found at every position without moving `pos`, and the loop would
  // never end.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos)).append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". The result can hold any byte,
// including '/' and NUL, so checks on a path belong after decoding.
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string_view LastPathComponent(std::string_view path) noexcept {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string FormatNewV(const char* format, va_list args) {
  constexpr std::size_t kStep = 512;
  std::string out(kStep, '\0');
  for (;;) {
    va_list copy;
    // vsnprintf uses up the argument list it is given, so each attempt works on a fresh copy and
    // `args` stays usable for the next one.
    va_copy(copy, args);
    int n = std::vsnprintf(out.data(), out.size(), format, copy);
    va_end(copy);
    // A negative count is a formatting error, not a lack of room; growing the buffer would not
    // help, so the result is empty.
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < out.size()) {
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
    // The count leaves out the terminating NUL. A text of 600 bytes needs 601, which rounds up to
    // 1024, and the second attempt then fits.
    std::size_t need = static_cast<std::size_t>(n) + 1;
    out.resize((need + kStep - 1) / kStep * kStep);
  }
}

std::string FormatNew(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = FormatNewV(format, args);
  va_end(args);
  return out;
}

// Each input character is looked at once, so the '&' of an inserted entity is not escaped again.
// Apostrophes pass unchanged, so an attribute holding the result must be quoted with double
// quotes.
std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// An empty optional tells the caller that its own text can be used as it is, which saves a copy.
// Otherwise both escapes are done in one pass: '<' would become "&lt;" and then "&amp;lt;", and
// the latter is written directly.
std::optional<std::string> XmlEscapeTwice(std::string_view text, bool alwaysCopy) {
  if (text.find_first_of("&<>\"") == std::string_view::npos) {
    if (!alwaysCopy) return std::nullopt;
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size() + 32);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;amp;"; break;
      case '<': out += "&amp;lt;"; break;
      case '>': out += "&amp;gt;"; break;
      case '"': out += "&amp;quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string AnsiToUtf8(std::string_view text) {
  // Linux names are UTF-8 whatever the locale says; only bytes that cannot
  // be UTF-8 come from a legacy code page.
  if (IsWellFormedUtf8(text)) return std::string(text);
  const char* codeset = nl_langinfo(CODESET);
  bool utf8Locale = codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
  // The C locale reports ANSI_X3.4-1968, and a UTF-8 locale names no legacy
  // code page: bytes above 0x7F then most likely come from a Western one,
  // so read them as Windows-1252.
  const char* from = (utf8Locale || !codeset || std::strncmp(codeset, "ANSI_X3.4", 9) == 0) ? "WINDOWS-1252" : codeset;
  // The LE form writes no byte order mark, so on a little-endian host the output can be read
  // straight as char32_t.
  IconvHandle conv("UTF-32LE", from);
  std::string out;
  out.reserve(text.size());
  // When iconv does not know the codeset, ASCII still comes through and each other byte becomes
  // one '?'.
  if (!conv.valid()) {
    for (char c : text) out += (static_cast<unsigned char>(c) < 0x80) ? c : '?';
    return out;
  }
  std::string in(text);
  char* inPtr = in.data();
  std::size_t inLeft = in.size();
  while (inLeft > 0) {
    // Each round yields at most 256 code points. E2BIG only means that this buffer is full: 600
    // single-byte characters take three rounds of 256, 256 and 88.
    char32_t cps[256];
    char* outPtr = reinterpret_cast<char*>(cps);
    std::size_t outLeft = sizeof(cps);
    std::size_t rc = iconv(conv.cd, &inPtr, &inLeft, &outPtr, &outLeft);
    // Counted before the error check, because iconv may have converted part of the input before it
    // stopped.
    std::size_t produced = (sizeof(cps) - outLeft) / sizeof(char32_t);
    for (std::size_t i = 0; i < produced; ++i) AppendUtf8(out, cps[i]);
    // The input at inPtr is invalid or cut short. Skipping one byte guarantees progress, and the
    // call with null pointers puts the converter back into its initial state.
    if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
      out += '?';
      ++inPtr;
      --inLeft;
      iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  return out;
}

// Replacing invalid values first means that only encodable code points reach the branches. U+20AC
// takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Checks only lead and continuation bytes, so ED A0 80, an encoded surrogate, passes here but
// fails IsWellFormedUtf8.
bool IsValidUtf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

std::string_view TruncateUtf8(std::string_view text, std::size_t maxBytes) noexcept {
  if (text.size() <= maxBytes) return text;
  // text[cut] is the first byte to be dropped. While it is a continuation byte the cut lies inside
  // a sequence, so it moves back to the lead byte. With 61 E2 82 AC and a limit of 3, the cut goes
  // from 3 to 1 and only "a" is left.
  std::size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string HttpDate(std::time_t when) {
  // Every answer carries the date, and a busy server sends thousands in
  // the same second: each thread keeps the text of the last second it
  // wrote.
  thread_local std::time_t lastWhen = -1;
  thread_local std::string lastText;
  // The test for an empty text is needed because -1, the initial value of lastWhen, is also a time
  // a caller can pass.
  if (when == lastWhen && !lastText.empty()) return lastText;
  // Fixed tables, because the names strftime writes follow the locale that InitServer may have
  // set.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  // A time that cannot be broken down gives an empty string and leaves the cached date as it was.
  if (!gmtime_r(&when, &tm)) return {};
  char out[64];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  lastWhen = when;
  lastText = out;
  return lastText;
}

}  // namespace core
