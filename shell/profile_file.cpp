/*
 * Keeps settings as a list of key/value strings, read from and written to a file of fixed-size
 * records. LoadProfile has to run first: until then SetText refuses changes and look-ups find
 * nothing. Look-ups and changes cut the key the same way, so an overlong key still finds the
 * record stored under it. A successful save empties the list, so the next use needs a new load.
 */
#include "shell/profile_file.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <new>

#include "core/text.h"
#include "platform/fs.h"
#include "shell/message_box.h"

namespace shell {
namespace {

// The text of a zero-padded field: up to the first NUL, at most size-1 bytes.
std::string FieldText(const char* field, std::size_t size) {
  // The last byte is left out of the search, so a field without a terminator gives size-1 bytes,
  // 259 for a key.
  const void* nul = std::memchr(field, '\0', size - 1);
  std::size_t length = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : size - 1;
  return std::string(field, length);
}

std::string_view Cut(std::string_view text, std::size_t size) noexcept {
  return text.substr(0, std::min(text.size(), size - 1));
}

}  // namespace

int ParseDecimal(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Capping at each digit keeps long inputs from overflowing. The cap is one above INT_MAX so
    // that INT_MIN stays reachable: "-2147483650" stops at 2147483648 and becomes -2147483648,
    // while the same digits without a sign are lowered to 2147483647.
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<int>(value);
}

void ProfileList::LoadProfile() {
  if (loaded_) return;
  // Set before the file is opened, so a missing file still leaves a loaded list that SetText can
  // fill.
  loaded_ = true;
  std::optional<platform::File> file = platform::File::OpenForReading(path_.c_str());
  if (!file) return;
  std::array<char, kProfileRecordSize> record{};
  try {
    while (file->ReadFull(record) == record.size()) {
      // When a key occurs twice, the record later in the file ends up nearer the front and is the
      // one found.
      records_.push_front(Record{FieldText(record.data(), kProfileKeySize),
                                 FieldText(record.data() + kProfileKeySize, kProfileValueSize)});
    }
  } catch (const std::bad_alloc&) {
    ShowMessage("error", "Out of memory");  // what was read stays loaded
  }
}

bool ProfileList::SaveProfile() {
  std::string bytes;
  bytes.reserve(records_.size() * kProfileRecordSize);
  for (const Record& r : records_) {
    // Zeroed anew for each record: this supplies the terminators, the padding and the eight
    // closing bytes.
    std::array<char, kProfileRecordSize> record{};
    std::string_view key = Cut(r.key, kProfileKeySize);
    std::string_view value = Cut(r.value, kProfileValueSize);
    std::memcpy(record.data(), key.data(), key.size());
    std::memcpy(record.data() + kProfileKeySize, value.data(), value.size());
    bytes.append(record.data(), record.size());
  }
  if (!platform::WriteFileAtomically(path_, bytes)) return false;
  records_.clear();
  loaded_ = false;
  return true;
}

const ProfileList::Record* ProfileList::Find(std::string_view key) const {
  for (const Record& r : records_)
    if (r.key == key) return &r;
  return nullptr;
}

ProfileList::Record* ProfileList::Find(std::string_view key) {
  for (Record& r : records_)
    if (r.key == key) return &r;
  return nullptr;
}

bool ProfileList::GetText(std::string_view key, std::string& out) const {
  const Record* r = Find(Cut(key, kProfileKeySize));
  if (!r) return false;
  out = r->value;
  return true;
}

bool ProfileList::GetNumber(std::string_view key, int& out) const {
  const Record* r = Find(Cut(key, kProfileKeySize));
  if (!r) return false;
  out = ParseDecimal(r->value);
  return true;
}

int ProfileList::SetText(std::string_view key, std::string_view text) {
  if (!loaded_) return 0;
  key = Cut(key, kProfileKeySize);
  // A value holding a NUL would not survive the file; keep what it would read back as.
  text = text.substr(0, text.find('\0'));
  text = core::TruncateUtf8(text, kProfileValueSize - 1);
  try {
    if (Record* found = Find(key)) {
      found->value.assign(text);
      return 1;
    }
    records_.push_front(Record{std::string(key), std::string(text)});
    return 1;
  } catch (const std::bad_alloc&) {
    ShowMessage("error", "Out of memory");
    return 0;
  }
}

int ProfileList::SetNumber(std::string_view key, int number) { return SetText(key, std::to_string(number)); }

}  // namespace shell
