#include "shell/profile_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/text.h"
#include "platform/unique_fd.h"
#include "shell/message_box.h"

namespace shell {
namespace {

// Reads exactly n bytes unless the file ends or fails first; returns the
// count read.
std::size_t ReadFull(int fd, char* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = read(fd, data + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

bool WriteFull(int fd, const char* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t put = write(fd, data + done, n - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// The text of a zero-padded field: up to the first NUL, at most size-1 bytes.
std::string FieldText(const char* field, std::size_t size) {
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
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<int>(value);
}

void ProfileList::LoadProfile() {
  if (loaded_) return;
  loaded_ = true;
  platform::UniqueFd fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return;
  std::array<char, kProfileRecordSize> record{};
  try {
    while (ReadFull(fd.get(), record.data(), record.size()) == record.size()) {
      records_.push_front(Record{FieldText(record.data(), kProfileKeySize),
                                 FieldText(record.data() + kProfileKeySize, kProfileValueSize)});
    }
  } catch (const std::bad_alloc&) {
    ShowMessage("error", "Out of memory");  // what was read stays loaded
  }
}

bool ProfileList::SaveProfile() {
  std::string temporary = path_ + ".new";
  platform::UniqueFd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return false;
  bool ok = true;
  for (const Record& r : records_) {
    std::array<char, kProfileRecordSize> record{};
    std::string_view key = Cut(r.key, kProfileKeySize);
    std::string_view value = Cut(r.value, kProfileValueSize);
    std::memcpy(record.data(), key.data(), key.size());
    std::memcpy(record.data() + kProfileKeySize, value.data(), value.size());
    if (!WriteFull(fd.get(), record.data(), record.size())) {
      ok = false;
      break;
    }
  }
  if (ok) ok = fsync(fd.get()) == 0;
  fd.reset();
  if (!ok || std::rename(temporary.c_str(), path_.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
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
