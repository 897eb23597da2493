// The update descriptor's parser and the version comparison.
#include <gtest/gtest.h>

#include <string>

#include "update/descriptor.h"

namespace update {
namespace {

using std::nullopt;
using std::optional;
using std::string;

// Feeds literal text to the version comparison and the descriptor parser and checks the plain
// values they return, with no file or network in between. ParseDescriptor fills a Descriptor of
// optional strings, and its version is the kind of text that IsNewer compares and ShownVersion
// trims. The tests share no state and can run in any order. In the tables a failing row names
// itself through the streamed text, and the rows after it still run.
TEST(IsNewerTest, ComparesFieldByField) {
  struct Case {
    optional<string> installed;
    optional<string> offered;
    // IsNewer's answer as a number: 1 when `offered` is the later version, 0 otherwise, which
    // covers equal versions and a side that is missing.
    int newer;
  };
  const Case cases[] = {
      {"0.4.7.0", "0.4.7.1", 1},
      {"0.4.7.0", "0.4.8.0", 1},
      {"0.4.7.0", "0.4.7.0", 0},
      {"0.4.7.0", "0.3.9.0", 0},
      // A weighted sum would offer these older versions as newer.
      {"1.2.0.0", "1.0.5.0", 0},
      {"1.0.0.0", "0.9.0.0", 0},
      {"0.9.9.9", "1.0.0.0", 1},
      {"0.4.7.0", "0.4.7.10", 1},
      // Spaces, tabs, CR and LF anywhere do not count.
      {"0.4.7.0", "0.4.7.1  ", 1},
      {"0.4.7.0", "0.4.7.1\r", 1},
      {"0.4.7.1\r\n", "0.4.7.1", 0},
      {"0.4.7.0", " 0. 4 .\t8.0", 1},
      // Missing numbers are 0; reading stops at the first misfit.
      {"0.4", "0.4.0.1", 1},
      {"0.4.7.0\"", "0.4.7.0", 0},
      {"0.4.7.0", "0.4.7.0-beta", 0},
      {"0.4.7.0", "0.4x.9.9", 0},
      {"0.0.0.0", "<html>", 0},
      {"0.0.0.0", "0.0.0.1", 1},
      {"0.4.7.0", "99999999999999999999.0.0.0", 1},
      // Nothing on either side is never newer.
      {nullopt, "9.9.9.9", 0},
      {"0.4.7.0", nullopt, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsNewer(c.installed, c.offered), c.newer)
        << c.installed.value_or("(none)") << " -> " << c.offered.value_or("(none)");
}

TEST(IsNewerTest, ShowsVersionsWithoutSurroundingBlanks) {
  EXPECT_EQ(ShownVersion(" \t0.4.8.0\r\n"), "0.4.8.0");
  EXPECT_EQ(ShownVersion("0.4.8.0 beta"), "0.4.8.0 beta");
  EXPECT_EQ(ShownVersion("\r"), "");
}

TEST(DescriptorTest, ParsesTheForms) {
  // The bytes include zeros, the first one among them, so the string below is built with sizeof
  // less the final zero. Built from the pointer alone it would be empty and test nothing.
  static constexpr char kBinary[] = "\x00\xff[SERVER]\nver\x00sion=1\n\x89PNG\r\n\x00version=1";
  struct Case {
    const char* name;
    string text;
    optional<string> version;
    optional<string> urlName;
  };
  const string good = "[INI_VERSION]\n=2\n[SERVER]\nversion=0.4.8.0\nurl_name=pkg.zip\n";
  // A version section must be followed directly by a line that says =2, or every field is dropped,
  // even those read before it. Only LF ends a line, so CRLF input leaves a CR in the values while
  // spaces around them go; the =2 line must be accepted with its CR too. nullopt means that a
  // field was never set.
  const Case cases[] = {
      {"plain", good, "0.4.8.0", "pkg.zip"},
      {"CRLF lines keep the CR", "[INI_VERSION]\r\n=2\r\n[SERVER]\r\nversion=0.4.8.0\r\nurl_name=pkg.zip\r\n",
       "0.4.8.0\r", "pkg.zip\r"},
      {"spaces around the value", "[SERVER]\nversion=   0.4.8.0   \n", "0.4.8.0", nullopt},
      {"spaces before the two", "[INI_VERSION]\n=   2\n[SERVER]\nversion=1.0.0.0\n", "1.0.0.0", nullopt},
      {"no version section", "[SERVER]\nversion=1.0.0.0\n", "1.0.0.0", nullopt},
      {"version section with 1", "[INI_VERSION]\n=1\n[SERVER]\nversion=1.0.0.0\nurl_name=p.zip\n", nullopt, nullopt},
      {"version section with 20", "[INI_VERSION]\n=20\n[SERVER]\nversion=1.0.0.0\n", nullopt, nullopt},
      {"version line without =", "[INI_VERSION]\n2\n[SERVER]\nversion=1.0.0.0\n", nullopt, nullopt},
      {"fields before a bad version section are dropped", "[SERVER]\nversion=1.0.0.0\n[INI_VERSION]\n=3\n", nullopt,
       nullopt},
      {"an empty line is the version line", "[INI_VERSION]\n\n=2\n[SERVER]\nversion=1.0.0.0\n", nullopt, nullopt},
      {"keys by prefix", "[SERVER]\nversionNumber=1.2.3.4\nurl_names=a.zip\n", "1.2.3.4", "a.zip"},
      {"a later line replaces", "[SERVER]\nversion=1.0.0.0\nversion=2.0.0.0\n", "2.0.0.0", nullopt},
      {"an empty value keeps the earlier one", "[SERVER]\nversion=1.0.0.0\nversion=   \n", "1.0.0.0", nullopt},
      {"a line without = is ignored", "[SERVER]\nversion 1.0.0.0\n", nullopt, nullopt},
      {"value after the first =", "[SERVER]\nversion==1.0=2\n", "=1.0=2", nullopt},
      {"lines in no section", "version=1.0.0.0\n[OTHER]\n", nullopt, nullopt},
      {"unknown keys", "[SERVER]\ncolour=blue\nversion=1.0.0.0\n", "1.0.0.0", nullopt},
      {"no final line feed", "[SERVER]\nversion=1.0.0.0", "1.0.0.0", nullopt},
      {"a section after SERVER ends nothing", "[SERVER]\n[X]\nversion=1.0.0.0\n", "1.0.0.0", nullopt},
      {"empty", "", nullopt, nullopt},
      {"a 404 page", "<html><head><title>404 Not Found</title></head>\n<body>version=1</body></html>\n", nullopt,
       nullopt},
      {"binary", string(kBinary, sizeof kBinary - 1), nullopt, nullopt},
  };
  for (const Case& c : cases) {
    Descriptor d = ParseDescriptor(c.text);
    EXPECT_EQ(d.version, c.version) << c.name;
    EXPECT_EQ(d.urlName, c.urlName) << c.name;
  }
}

TEST(DescriptorTest, FillsEveryField) {
  // Each key has its own digit, so a value that lands in the wrong field is noticed. Keys match by
  // prefix, which makes `name`, `url_name` and `update_name` worth telling apart.
  Descriptor d = ParseDescriptor(
      "[SERVER]\nversion=1\ntype=2\nlevel=3\nlanguage=4\nname=5\nfirmware_size=6\nurl_name=7\nhistory=8\n"
      "update_name=9\n");
  EXPECT_EQ(d.version, "1");
  EXPECT_EQ(d.type, "2");
  EXPECT_EQ(d.level, "3");
  EXPECT_EQ(d.language, "4");
  EXPECT_EQ(d.name, "5");
  EXPECT_EQ(d.firmwareSize, "6");
  EXPECT_EQ(d.urlName, "7");
  EXPECT_EQ(d.history, "8");
  EXPECT_EQ(d.updateName, "9");
}

TEST(DescriptorTest, CutsLongLines) {
  // The value is cut with its line; what followed on that line does not
  // start a new one.
  string line = "version=" + string(2000, '7');
  Descriptor d = ParseDescriptor("[SERVER]\n" + line + "url_name=x.zip\n");
  ASSERT_TRUE(d.version);
  // "version=" takes 8 characters of the limit and the value gets the rest. The test needs a limit
  // no greater than the 2022 characters of the joined line.
  EXPECT_EQ(d.version->size(), kMaxDescriptorLine - 8);
  EXPECT_FALSE(d.urlName);
}

TEST(DescriptorTest, TenMegabytesOfJunkGiveNoVersion) {
  string junk(10 << 20, 'x');
  // Gives lines of 996 x's, a little over ten thousand of them.
  for (std::size_t i = 0; i < junk.size(); i += 997) junk[i] = '\n';
  EXPECT_FALSE(ParseDescriptor(junk).version);
}

TEST(DescriptorTest, AcceptsOnlyPlainFileNames) {
  // The longest accepted name has 255 characters. "p.zip\r" is refused, which is the form a
  // url_name takes when the descriptor has CRLF line ends.
  const std::pair<string, bool> cases[] = {
      {"ZanthMediaServer-0.4.8.0.zip", true},
      {"a+b_c-d.zip", true},
      {"", false},
      {".hidden", false},
      {"..", false},
      {"../x.zip", false},
      {"a/b.zip", false},
      {"a\\b.zip", false},
      {"p.zip\r", false},
      {"p.zip?x=1", false},
      {"p%2e.zip", false},
      {"p zip", false},
      {string(255, 'a'), true},
      {string(256, 'a'), false},
  };
  for (const auto& [name, plain] : cases) EXPECT_EQ(IsPlainFileName(name), plain) << name;
}

}  // namespace
}  // namespace update
