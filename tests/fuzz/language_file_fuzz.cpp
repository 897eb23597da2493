// Fuzz target: a language file in the application folder, loaded into the
// process's text table and looked up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "shell/language_xml.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (fuzz::WriteScratchFile("language_zz.xml", data, size).empty()) return 0;
  shell::LanguageXML table;
  const int result = table.LoadLanguage(fuzz::ScratchFolder().string(), "zz");
  if (result != 0 && result != -1) std::abort();
  for (const char* key : {"IDS_TITLE", "", "\\n"}) {
    const char* text = table.Lookup(key);
    if (text == nullptr || std::strlen(text) > size + std::strlen(key)) std::abort();
  }
  (void)shell::UnescapeLanguageValue(fuzz::AsText(data, size));
  return 0;
}
