// EnviromentXML: what the program's windows are built from, in one place:
// the language table, the skin, the application folder they were read
// from and the language code.
//
// BuildEnvironment reads both at start-up; the application keeps the
// object for its whole life, because the window backend holds on to the
// skin's records and every lookup reads the language table. The object
// belongs to the window thread; what it holds is read from other threads
// as language_xml.h and graphic_xml.h allow.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "shell/graphic_xml.h"
#include "shell/language_xml.h"

namespace shell {

class EnviromentXML {
 public:
  // Results of BuildEnvironment besides the language table's own (-1) and
  // kNoSkinWindow.
  static constexpr int kNoMemoryForLanguage = -10;
  static constexpr int kNoMemoryForSkin = -11;

  EnviromentXML() = default;
  EnviromentXML(const EnviromentXML&) = delete;
  EnviromentXML& operator=(const EnviromentXML&) = delete;

  // Releases what was built before, then loads the language table of
  // `code` ("en" when the code is empty or not valid) from `folder` and,
  // when `withSkin`, the skin "graphic.xml" from the same folder. 0; the
  // language table's -1 when no language file can be read; kNoSkinWindow
  // when the skin cannot be read or has no window; kNoMemoryForLanguage or
  // kNoMemoryForSkin when memory runs out.
  int BuildEnvironment(std::string_view code, const std::string& folder, bool withSkin);
  // Drops the skin and the language table (lookups return their keys).
  void ReleaseEnvironment();

  bool HasLanguage() const noexcept { return language_ != nullptr; }
  GraphicXML& skin() noexcept { return skin_; }
  const std::string& folder() const noexcept { return folder_; }
  const std::string& code() const noexcept { return code_; }

 private:
  std::unique_ptr<LanguageXML> language_;
  GraphicXML skin_;
  std::string folder_;
  std::string code_;
};

}  // namespace shell
