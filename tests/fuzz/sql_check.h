// Checks that what the translators of request text give the library runs:
// every query is made against a real library file (the server's own schema,
// created once per process in the scratch folder), so a condition or an
// order the library cannot run shows up as a failed query.
#pragma once

#include "core/server.h"
#include "library/content_query.h"
#include "library/library.h"
#include "tests/fuzz/fuzz_support.h"

namespace fuzz {

// Opens (once) an empty library in the scratch folder; false when it cannot
// be made.
inline bool FuzzLibraryReady() {
  static const bool ready = [] {
    core::ServerConfig config;
    config.logLevel = 0;
    if (core::InitServer(&config) != 1) return false;
    core::SetLibraryFolder(ScratchFolder().string());
    return library::LibraryRecreate();
  }();
  return ready;
}

// True when a search with `condition` and `order` runs, counted and listed,
// below the root and below a container, grouped and not.
inline bool SearchRuns(const library::SearchCondition& condition, const library::SortOrder& order) {
  const auto ignore = [](library::RowValues) { return true; };
  for (const char* scope : {"0", "1$4"}) {
    const bool grouped = scope[0] == '0';
    if (library::CountSearch(scope, condition, grouped) < 0) return false;
    if (library::VisitSearch(scope, condition, grouped, order, 0, -1, ignore) == library::RowsEnd::Failed) return false;
  }
  return true;
}

}  // namespace fuzz
