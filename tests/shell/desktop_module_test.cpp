// The desktop window module against the program that loads it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace shell {
namespace {

const std::string kProgramFolder = std::string(ZMS_BINARY_DIR) + "/shell";

// The functions and variables `file` defines for others (its dynamic
// symbols), leaving out inline functions and templates, which every user
// may carry (weak).
std::set<std::string> DefinedSymbols(const std::string& file) {
  testing_support::RunResult listed = testing_support::RunCaptureAll({"nm", "-D", "--defined-only", file});
  EXPECT_EQ(listed.status, 0) << listed.err;
  std::set<std::string> names;
  std::istringstream lines(listed.out);
  std::string address, type, name;
  while (lines >> address >> type >> name) {
    if (type == "T" || type == "D" || type == "B" || type == "R") names.insert(name);
  }
  return names;
}

// The module binds the shell and the core to the program's own: it defines
// none of what the program defines, since a second copy of a global there
// would split its state in two. The only names both have are the ones the
// linker puts in every file.
TEST(DesktopModuleTest, TakesTheShellFromTheProgram) {
  const std::set<std::string> program = DefinedSymbols(kProgramFolder + "/ZanthMediaServer");
  const std::set<std::string> module = DefinedSymbols(kProgramFolder + "/" + ZMS_DESKTOP_MODULE);
  ASSERT_TRUE(program.contains("main"));
  ASSERT_TRUE(module.contains("ZmsMakeDesktopWindow"));
  std::vector<std::string> both;
  std::set_intersection(program.begin(), program.end(), module.begin(), module.end(), std::back_inserter(both));
  EXPECT_THAT(both, testing::UnorderedElementsAre("__bss_start", "_edata", "_end"));
}

}  // namespace
}  // namespace shell
