// Fuzz target: the SortCriteria of a Browse or Search request. An accepted
// text must give an ORDER BY clause of fixed column names only, valid SQL.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/sql_check.h"
#include "upnp/browse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int validity = 7;
  const auto clause = upnp::TranslateSortCriteria(fuzz::AsText(data, size), validity);
  if (validity != 0 && validity != -1) std::abort();
  if (!clause) return 0;
  for (char c : *clause) {
    const bool fixed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '.' || c == ',' || c == ' ';
    if (!fixed) {
      std::fprintf(stderr, "request text in the clause: %s\n", clause->c_str());
      std::abort();
    }
  }
  if (fuzz::PreparedParameterCount(std::string(fuzz::kFuzzFrom) + *clause) != 0) {
    std::fprintf(stderr, "refused clause: %s\n", clause->c_str());
    std::abort();
  }
  return 0;
}
