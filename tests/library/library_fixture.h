// Shared set-up for the library tests: a query buffer, a library folder of
// its own per test, a fresh insertion state, and small readers of the rows.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/server.h"
#include "library/database.h"
#include "library/object_tree.h"
#include "tests/support/test_support.h"

namespace library_test {

// Every test gets a temporary library folder; the database is closed and
// the shared folders and hooks are cleared afterwards.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ServerConfig config;
    config.logLevel = 0;
    ASSERT_EQ(core::InitServer(&config), 1);
    core::SetLibraryFolder(dir_.path());
    core::ClearMediaFolders();
    core::ServerHooks() = core::Hooks();
    library::ResetInsertionState();
    library::SetDetailsInserter(nullptr);
  }
  void TearDown() override {
    core::AbortLibraryJob();
    library::LibraryClose();
    library::SetDetailsInserter(nullptr);
    core::ClearMediaFolders();
    core::ServerHooks() = core::Hooks();
  }

  // A recreated, empty, marked library.
  void FreshLibrary() { ASSERT_TRUE(library::LibraryRecreate()); }

  const std::string& folder() const { return dir_.path(); }

  testing_support::TempDir dir_;
};

// One column of every row of `sql`, NULLs as "(null)".
inline std::vector<std::string> Column(const std::string& sql) {
  library::QueryTable table;
  EXPECT_EQ(library::LibraryQueryTable(sql.c_str(), table), 0) << sql;
  std::vector<std::string> out;
  for (int row = 0; row < table.rows(); ++row) {
    const char* value = table.value(row, 0);
    out.emplace_back(value ? value : "(null)");
  }
  return out;
}

inline int Count(const std::string& sql) { return library::LibraryQueryInt("%s", sql.c_str()); }

// The OBJECT_IDs of the children of a container, in insertion order.
inline std::vector<std::string> Children(const std::string& parent) {
  return Column("SELECT OBJECT_ID from OBJECTS where PARENT_ID = '" + parent + "' order by ID");
}

// A value of an object's row: "OBJECTS.<column>" or "DETAILS.<column>".
inline std::optional<std::string> ObjectValue(const std::string& objectId, const std::string& column) {
  return library::LibraryQueryText(
      "SELECT %s from OBJECTS o left join DETAILS d on (d.ID = o.DETAIL_ID) where o.OBJECT_ID = '%q'", column.c_str(),
      objectId.c_str());
}

}  // namespace library_test
