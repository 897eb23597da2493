// Fuzz target: the SearchCriteria of a Search request. Whatever the text, a
// translated condition must be valid SQL whose only request-derived parts
// are bound parameters.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/sql_check.h"
#include "upnp/search.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto condition = upnp::TranslateSearchCriteria(fuzz::AsText(data, size));
  if (!condition) return 0;
  const std::string sql = std::string(fuzz::kFuzzFrom) + "where " + (condition->sql.empty() ? "1" : condition->sql);
  const int parameters = fuzz::PreparedParameterCount(sql);
  if (parameters < 0 || static_cast<std::size_t>(parameters) > condition->values.size()) {
    std::fprintf(stderr, "refused or unbound SQL: %s\n", sql.c_str());
    std::abort();
  }
  return 0;
}
