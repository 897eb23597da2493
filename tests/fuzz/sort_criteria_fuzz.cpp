// Fuzz target: the SortCriteria of a Browse or Search request. An accepted
// text must give an order the library can run, for children and searches.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/sql_check.h"
#include "upnp/browse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!fuzz::FuzzLibraryReady()) std::abort();
  int validity = 7;
  const auto order = upnp::TranslateSortCriteria(fuzz::AsText(data, size), validity);
  if (validity != 0 && validity != -1) std::abort();
  if (!order) return 0;
  if (order->empty()) {
    std::fprintf(stderr, "an accepted criteria without terms\n");
    std::abort();
  }
  const auto ignore = [](library::RowValues) { return true; };
  if (library::VisitChildren("1$4", *order, library::ChildOrder::Insertion, 0, -1, ignore) ==
          library::RowsEnd::Failed ||
      !fuzz::SearchRuns(library::SearchCondition(), *order)) {
    std::fprintf(stderr, "order of %zu terms does not run\n", order->size());
    std::abort();
  }
  return 0;
}
