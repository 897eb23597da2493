// Fuzz target: the settings file ProfileListFile.dat, loaded and read the
// way the program reads its settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shell/profile_file.h"
#include "tests/fuzz/fuzz_support.h"

// Writes the input to a scratch file, loads it as a profile list and aborts if the records break
// their size limits or cannot be looked up by their own keys.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzz::WriteScratchFile(shell::kProfileFileName, data, size);
  if (path.empty()) return 0;
  shell::ProfileList list(path);
  list.LoadProfile();
  // Division rounds down, so input shorter than one record must still load, with no records.
  if (!list.loaded() || list.records().size() > size / shell::kProfileRecordSize) std::abort();
  for (const auto& record : list.records()) {
    if (record.key.size() >= shell::kProfileKeySize || record.value.size() >= shell::kProfileValueSize) std::abort();
    std::string text;
    int number = 0;
    // Only success is checked, so duplicate keys or non-numeric values must not make either lookup
    // fail.
    if (!list.GetText(record.key, text) || !list.GetNumber(record.key, number)) std::abort();
  }
  (void)shell::ParseDecimal(fuzz::AsText(data, size));
  return 0;
}
