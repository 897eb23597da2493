// ProfileListFile.dat: the key/value settings file both programs share.
//
// The file is a flat run of 1292-byte records and nothing else:
//   0    260  key, NUL-terminated, rest zero
//   260 1024  value, NUL-terminated, rest zero
//   1284   4  zero
//   1288   4  zero
// Loading puts each record at the front of the list, so the list holds the
// records in reverse file order, and saving writes the list from the
// front: every load-and-save cycle reverses the order in the file. Readers
// rely only on key lookup (byte-wise, first match wins).
//
// A ProfileList belongs to one thread (the window thread, or the
// launcher's); it has no lock.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>

namespace shell {

inline constexpr std::size_t kProfileKeySize = 260;
inline constexpr std::size_t kProfileValueSize = 1024;
inline constexpr std::size_t kProfileRecordSize = 1292;
inline constexpr const char* kProfileFileName = "ProfileListFile.dat";

class ProfileList {
 public:
  // `path` is the full name of the file.
  explicit ProfileList(std::string path) : path_(std::move(path)) {}

  // Reads the file once; does nothing while the list is loaded. A missing
  // or unreadable file gives an empty (but loaded) list; reading stops at
  // the first short record. Running out of memory shows "Out of memory"
  // (caption "error") and keeps what was read.
  void LoadProfile();
  // Writes the list from the front and unloads it. When the file cannot be
  // written the list stays loaded and the old file stays as it was (the
  // records go to a temporary file that replaces the old one at the end).
  // True when the file was written.
  bool SaveProfile();

  bool loaded() const noexcept { return loaded_; }

  // Copy the value of the first record with `key` into `out`; leave `out`
  // unchanged (and return false) when there is none.
  bool GetText(std::string_view key, std::string& out) const;
  // Reads the value as a decimal: leading white space, an optional sign and
  // the leading digits; no digits reads as 0, values beyond int are clamped.
  bool GetNumber(std::string_view key, int& out) const;

  // Change the first record with `key`, or add a record at the front. The
  // key is cut to 259 bytes and the value to 1023 (at a UTF-8 boundary).
  // 1 on success; 0 when the list is not loaded or memory runs out ("Out
  // of memory" is shown).
  int SetText(std::string_view key, std::string_view text);
  int SetNumber(std::string_view key, int number);

  // The records in list order, for tests and diagnostics.
  struct Record {
    std::string key;
    std::string value;
  };
  const std::list<Record>& records() const noexcept { return records_; }

 private:
  const Record* Find(std::string_view key) const;
  Record* Find(std::string_view key);

  std::string path_;
  std::list<Record> records_;
  bool loaded_ = false;
};

// Decimal reading as GetNumber does it.
int ParseDecimal(std::string_view text) noexcept;

}  // namespace shell
