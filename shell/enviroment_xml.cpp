// EnviromentXML (see enviroment_xml.h).
#include "shell/enviroment_xml.h"

#include <new>

namespace shell {

int EnviromentXML::BuildEnvironment(std::string_view code, const std::string& folder, bool withSkin) {
  ReleaseEnvironment();
  folder_ = folder;
  code_ = IsValidLanguageCode(code) ? std::string(code) : std::string("en");
  try {
    language_ = std::make_unique<LanguageXML>();
    // A failed load drops the new table again, so HasLanguage answers false, and the skin is not
    // tried.
    if (int result = language_->LoadLanguage(folder_, code_); result != 0) {
      language_.reset();
      return result;
    }
  } catch (const std::bad_alloc&) {
    language_.reset();
    return kNoMemoryForLanguage;
  }
  if (!withSkin) return 0;
  try {
    // A skin that fails to load leaves the language table in place, so a nonzero result can still
    // come with HasLanguage true.
    return skin_.Load(folder_);
  } catch (const std::bad_alloc&) {
    skin_.Clear();
    return kNoMemoryForSkin;
  }
}

// folder_ and code_ keep their last values.
void EnviromentXML::ReleaseEnvironment() {
  skin_.Clear();
  language_.reset();
}

}  // namespace shell
