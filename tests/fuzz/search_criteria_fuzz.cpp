// Fuzz target: the SearchCriteria of a Search request. Whatever the text, a
// translated condition must run against the real library as counted and as
// listed search, with its values bound.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/sql_check.h"
#include "upnp/search.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!fuzz::FuzzLibraryReady()) std::abort();
  const auto condition = upnp::TranslateSearchCriteria(fuzz::AsText(data, size));
  if (!condition) return 0;
  if (!fuzz::SearchRuns(*condition, {})) {
    std::fprintf(stderr, "condition does not run: %s\n", condition->Describe().c_str());
    std::abort();
  }
  return 0;
}
