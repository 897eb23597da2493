/*
 * Checks ProfileList, which keeps settings as fixed-size key and value records, both by the bytes
 * on disk and by the list in memory. Loading puts each record at the front of the list and saving
 * writes from the front, so one load and save turns the file's order round. Setters need a loaded
 * list; a successful save unloads it, while a failed one keeps it. The last test covers
 * ParseDecimal, which turns number text into an int.
 */
#include "shell/profile_file.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "tests/shell/shell_test_helpers.h"
#include "tests/support/test_support.h"

namespace shell {
namespace {

using testing_helpers::ReadAll;
using testing_helpers::WriteAll;

// Starts from all NUL bytes, which gives both fields their terminator and padding. The copies are
// not checked, so key and value must each be shorter than their field.
std::string Record(std::string_view key, std::string_view value) {
  std::string r(kProfileRecordSize, '\0');
  std::memcpy(r.data(), key.data(), key.size());
  std::memcpy(r.data() + kProfileKeySize, value.data(), value.size());
  return r;
}

// The keys of the file's records in file order.
std::vector<std::string> FileKeys(const std::string& path) {
  std::string bytes = ReadAll(path);
  std::vector<std::string> keys;
  // Steps over whole records only and ignores a partial one at the end. Each key is read up to its
  // first NUL, so the records must have terminated keys.
  for (std::size_t at = 0; at + kProfileRecordSize <= bytes.size(); at += kProfileRecordSize)
    keys.emplace_back(bytes.c_str() + at);
  return keys;
}

class ProfileTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir;
  // Built from dir, so it has to be declared after it.
  std::string file = dir.File("ProfileListFile.dat");
};

TEST_F(ProfileTest, RecordLayoutIsExact) {
  ProfileList list(file);
  // The file does not exist yet; loading still gives an empty, loaded list, which the setters
  // below need.
  list.LoadProfile();
  ASSERT_EQ(list.SetText("Name", "Value"), 1);
  ASSERT_EQ(list.SetNumber("Port", -42), 1);
  ASSERT_TRUE(list.SaveProfile());
  EXPECT_FALSE(list.loaded());
  // Added records go to the front, and the front is written first.
  EXPECT_EQ(ReadAll(file), Record("Port", "-42") + Record("Name", "Value"));
}

TEST_F(ProfileTest, EachLoadSaveCycleReversesTheOrder) {
  WriteAll(file, Record("A", "1") + Record("B", "2") + Record("C", "3"));
  // The file A, B, C is held as C, B, A and written that way; the second round turns it back.
  for (const auto& expected : {std::vector<std::string>{"C", "B", "A"}, std::vector<std::string>{"A", "B", "C"}}) {
    ProfileList list(file);
    list.LoadProfile();
    ASSERT_TRUE(list.SaveProfile());
    EXPECT_EQ(FileKeys(file), expected);
  }
  ProfileList list(file);
  list.LoadProfile();
  std::string value;
  EXPECT_TRUE(list.GetText("B", value));
  EXPECT_EQ(value, "2");
}

TEST_F(ProfileTest, LoadOnceAndGetLeavesOutputWhenAbsent) {
  WriteAll(file, Record("K", "v"));
  ProfileList list(file);
  list.LoadProfile();
  // Changes the file behind the list, so a second read would show up as "changed" where "v" is
  // expected.
  WriteAll(file, Record("K", "changed"));
  list.LoadProfile();  // already loaded: nothing happens
  std::string text = "unchanged";
  int number = 77;
  EXPECT_TRUE(list.GetText("K", text));
  EXPECT_EQ(text, "v");
  text = "unchanged";
  EXPECT_FALSE(list.GetText("k", text));  // case matters
  EXPECT_FALSE(list.GetNumber("Missing", number));
  EXPECT_EQ(text, "unchanged");
  EXPECT_EQ(number, 77);
}

TEST_F(ProfileTest, SetBeforeLoadFails) {
  ProfileList list(file);
  EXPECT_EQ(list.SetText("K", "v"), 0);
  EXPECT_EQ(list.SetNumber("K", 1), 0);
}

TEST_F(ProfileTest, SetChangesTheFirstRecordInPlace) {
  WriteAll(file, Record("A", "1") + Record("B", "2"));
  ProfileList list(file);
  list.LoadProfile();
  ASSERT_EQ(list.SetText("A", "changed"), 1);
  // Still two records, with "A" still at the back where loading put it: a known key is neither
  // added again nor moved to the front.
  ASSERT_EQ(list.records().size(), 2u);
  EXPECT_EQ(list.records().back().key, "A");
  EXPECT_EQ(list.records().back().value, "changed");
}

TEST_F(ProfileTest, DuplicateKeyTheFrontOfTheListWins) {
  // The list holds the file in reverse, so the later record is met first.
  WriteAll(file, Record("K", "earlier") + Record("K", "later"));
  ProfileList list(file);
  list.LoadProfile();
  std::string value;
  ASSERT_TRUE(list.GetText("K", value));
  EXPECT_EQ(value, "later");
}

TEST_F(ProfileTest, ShortRecordEndsLoading) {
  // The 700 bytes must stay below kProfileRecordSize for the second record to be a partial one; it
  // is dropped and the first is kept.
  WriteAll(file, Record("A", "1") + Record("B", "2").substr(0, 700));
  ProfileList list(file);
  list.LoadProfile();
  ASSERT_EQ(list.records().size(), 1u);
  EXPECT_EQ(list.records().front().key, "A");
}

TEST_F(ProfileTest, FieldsWithoutTerminatorAndLongTextsAreCut) {
  std::string full(kProfileRecordSize, 'x');  // no NUL anywhere
  WriteAll(file, full);
  ProfileList list(file);
  list.LoadProfile();
  ASSERT_EQ(list.records().size(), 1u);
  // One byte of each field is set aside for the terminator, even when the file has none.
  EXPECT_EQ(list.records().front().key.size(), kProfileKeySize - 1);
  EXPECT_EQ(list.records().front().value.size(), kProfileValueSize - 1);

  ASSERT_EQ(list.SetText(std::string(400, 'k'), std::string(5000, 'v')), 1);
  std::string value;
  ASSERT_TRUE(list.GetText(std::string(400, 'k'), value));  // the lookup key is cut alike
  EXPECT_EQ(value, std::string(kProfileValueSize - 1, 'v'));
  ASSERT_TRUE(list.SaveProfile());
  // The loaded record and the added one, each at its exact size: overlong texts do not spill into
  // the next field or record.
  EXPECT_EQ(ReadAll(file).size(), 2 * kProfileRecordSize);
}

TEST_F(ProfileTest, MissingFileGivesEmptyListAndUnwritableFileKeepsItLoaded) {
  // The parent folders are missing, so the file can be neither read nor created. The failed save
  // must keep the record in memory, or the setting would be lost.
  ProfileList list(dir.File("no/such/folder/ProfileListFile.dat"));
  list.LoadProfile();
  EXPECT_TRUE(list.loaded());
  EXPECT_TRUE(list.records().empty());
  ASSERT_EQ(list.SetText("K", "v"), 1);
  EXPECT_FALSE(list.SaveProfile());
  EXPECT_TRUE(list.loaded());
  EXPECT_EQ(list.records().size(), 1u);
}

TEST(ParseDecimalTest, ReadsLikeTheStoredNumbers) {
  // Leading blanks and one sign are accepted and reading stops at the first other character, so
  // "12abc" gives 12 and text without digits gives 0. Values beyond the int range stop at its ends
  // and do not wrap: "99999999999" gives INT_MAX, the same as "2147483647".
  struct {
    const char* text;
    int expected;
  } cases[] = {
      {"5500", 5500},
      {"  42", 42},
      {"\t-7", -7},
      {"+5", 5},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"99999999999", INT_MAX},
      {"-99999999999", INT_MIN},
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDecimal(c.text), c.expected) << '"' << c.text << '"';
}

}  // namespace
}  // namespace shell
