// The language table: every text the programs show, looked up by key.
//
// A language file is an XML document read with the reader of xml_reader.h.
// Every element at any depth is an entry: its name is the key and its text
// the value. The table is filled once at start-up on the window thread and
// only read afterwards, so lookups from other threads need no lock as long
// as no reload runs at the same time.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace shell {

// Longest value kept, in bytes; longer texts are cut at a UTF-8 boundary.
inline constexpr std::size_t kMaxLanguageValue = 1023;

// The file of a language: "<folder>/language_<code>.xml".
std::string LanguageFileName(std::string_view folder, std::string_view code);

// True for a code that may name a language file: 1 to 16 letters, digits,
// '_' or '-'. Anything else (a path, an empty text) is refused, so a code
// from the command line can never point outside the folder.
bool IsValidLanguageCode(std::string_view code) noexcept;

class LanguageXML {
 public:
  // The newest table object becomes the process-wide one that Lookup reads;
  // destroying it clears that again.
  LanguageXML();
  virtual ~LanguageXML();
  LanguageXML(const LanguageXML&) = delete;
  LanguageXML& operator=(const LanguageXML&) = delete;

  // Clears the table and fills it from the file of `code` in `folder`, or,
  // when that file cannot be opened or read (or the code is not valid),
  // from the English file "language_en.xml". 0 on success; -1 when neither
  // file could be read, leaving the table empty.
  virtual int LoadLanguage(std::string_view folder, std::string_view code);

  // The text of `key`; `key` itself when it is absent; "(null)" for null.
  // The pointer stays valid until the table is reloaded or destroyed.
  const char* Lookup(const char* key) const noexcept;

  std::size_t size() const noexcept { return table_.size(); }

 private:
  bool LoadFile(const std::string& path);
  std::map<std::string, std::string, std::less<>> table_;
};

// Lookup through the process-wide table; without one every key returns
// itself.
const char* Lookup(const char* key) noexcept;

// Turns the two-character sequences \r, \n and \t into carriage return,
// line feed and tab; every other backslash stays as it is.
std::string UnescapeLanguageValue(std::string_view text);

}  // namespace shell
