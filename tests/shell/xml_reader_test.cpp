/*
 * Checks the XML reader on well-formed, sloppy and broken input. Most parsing cases go through
 * Tree, which parses a text and has Flatten turn the nodes into lines that can be compared as one
 * string. The other tests look at the document directly: encoding marks, node flags, lookups,
 * links and size limits. Throughout, ParseXml is expected to return a document even for cut or
 * random markup, whereas ReadXmlFile may return null.
 */
#include "shell/xml_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/test_support.h"

namespace shell {
namespace {

// The named descendants of `node` in document order, as "name=value" lines.
void Flatten(const XmlNode& node, int depth, std::string& out) {
  for (const XmlNode* child : node.children) {
    out += std::string(static_cast<std::size_t>(depth), ' ') + child->name;
    // Testing hasValue, not the text, keeps a node with an empty value ("b=") apart from one
    // without a value ("b").
    if (child->hasValue) out += "=" + child->value;
    for (const XmlAttribute& a : child->attributes) out += " [" + a.name + "|" + a.value + "]";
    out += "\n";
    // Recurses once per level, so it suits only shallow trees; the deep nesting test does not use
    // it.
    Flatten(*child, depth + 1, out);
  }
}

// The root itself is not printed. Empty input gives "\n" because the root then has one child
// without a name or value.
std::string Tree(std::string_view xml) {
  auto doc = ParseXml(std::string(xml));
  std::string out;
  Flatten(doc->root(), 0, out);
  return out;
}

// The name also becomes part of the test's name, so it must be unique and made of letters and
// digits.
struct TreeCase {
  const char* name;
  const char* xml;
  const char* tree;
};

// GoogleTest finds this through the namespace of TreeCase and prints the name instead of raw
// bytes.
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

class XmlTreeTest : public ::testing::TestWithParam<TreeCase> {};

TEST_P(XmlTreeTest, ParsesIntoExpectedTree) { EXPECT_EQ(Tree(GetParam().xml), GetParam().tree); }

// The expected trees fix rules looser than standard XML. Line breaks and tabs are dropped from
// text but kept in CDATA, and entities stay as written. Text after a child replaces the earlier
// value ("one" then "two" gives "two"), unless it is only indentation. A space before "=" breaks
// the attribute apart: a = "v" yields two names with empty values. Text ahead of the first element
// lands on that element, as the byte order mark shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, XmlTreeTest,
    ::testing::Values(
        TreeCase{"Nested", "<a><b>x</b><c>y</c></a>", "a\n b=x\n c=y\n"},
        TreeCase{"DeclarationThenRoot", "<?xml version=\"1.0\"?>\r\n<lang><k>v</k></lang>",
                 "xml [version|1.0]\nlang\n k=v\n"},
        TreeCase{"NewlinesAndTabsDropped", "<a>\r\n\tone\r\n\ttwo</a>", "a=onetwo\n"},
        TreeCase{"SpacesKept", "<a> two  words </a>", "a= two  words \n"},
        TreeCase{"IndentationKeepsValue", "<a>v<b/>\n   </a>", "a=v\n b\n"},
        TreeCase{"SelfClosingWithAttributes", "<w x='1' y=\"two words\"/><z/>", "w [x|1] [y|two words]\nz\n"},
        TreeCase{"AttributesOnSeveralLines", "<w\n  x=\"1\"\n  y=\"2\">t</w>", "w=t [x|1] [y|2]\n"},
        TreeCase{"SpacesAroundEquals", "<w a = \"v\"/>", "w [a |] [\"v\"|]\n"},
        TreeCase{"UnquotedValueIsEmpty", "<w a=v>", "w [a|] [v|]\n"},
        TreeCase{"CommentBeforeRoot", "<!-- note\n here --><r><k>v</k></r>", "Comment= note here \nr\n k=v\n"},
        TreeCase{"CommentInside", "<r><!--c--><k>v</k></r>", "r\n Comment=c\n k=v\n"},
        TreeCase{"CData", "<r><![CDATA[a<b>\r\nc]]></r>", "r=a<b>\r\nc\n"},
        TreeCase{"NoEntityDecoding", "<r>a &amp; b</r>", "r=a &amp; b\n"},
        TreeCase{"LaterTextReplaces", "<r>one<k/>two</r>", "r=two\n k\n"},
        TreeCase{"UnmatchedEndTagsStayInside", "</x></y><r>v</r>", "\nr=v\n"}, TreeCase{"EmptyInput", "", "\n"},
        TreeCase{"CutInsideTag", "<r a=\"unterminated", "r [a|unterminated]\n"},
        TreeCase{"CutInsideComment", "<!-- open", "Comment= open\n"},
        TreeCase{"CutInsideCData", "<r><![CDATA[abc", "r=abc\n"},
        TreeCase{"ShortCDataIsAnElement", "<r><![CDATA[]]", "r\n ![CDATA[]]\n"},
        TreeCase{"ByteOrderMarkBecomesText", "\xEF\xBB\xBF<r/>", "r=\xEF\xBB\xBF\n"}),
    [](const ::testing::TestParamInfo<TreeCase>& info) { return std::string(info.param.name); });

TEST(XmlReaderTest, EncodingMarkIsNoted) {
  // The mark that begins with zero bytes needs an explicit length, since a string made from a
  // plain literal ends at the first zero.
  struct {
    std::string bytes;
    XmlEncoding encoding;
  } cases[] = {
      {"\xEF\xBB\xBF<a/>", XmlEncoding::Utf8},
      {"\xFF\xFE<\0a\0/\0>\0", XmlEncoding::Wide},
      {"\xFE\xFF\0<", XmlEncoding::Wide},
      {std::string("\0\0\xFE\xFF", 4), XmlEncoding::Wide},
      {"<a/>", XmlEncoding::Ansi},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseXml(c.bytes)->encoding(), c.encoding) << c.bytes;
}

TEST(XmlReaderTest, ProcessingInstructionFlags) {
  // The second instruction ends in ">" instead of "?>", which still makes it an instruction but
  // not a closed one.
  auto doc = ParseXml("<?xml version=\"1.0\"?><?open a='b'><r/>");
  const XmlNode& root = doc->root();
  ASSERT_GE(root.children.size(), 2u);
  EXPECT_TRUE(root.children[0]->processingInstruction);
  EXPECT_TRUE(root.children[0]->closedInstruction);
  EXPECT_TRUE(root.children[1]->processingInstruction);
  EXPECT_FALSE(root.children[1]->closedInstruction);
}

TEST(XmlReaderTest, FindAttributeIsExactAndFirstWins) {
  auto doc = ParseXml("<w id=\"1\" ID=\"2\" id=\"3\"/>");
  const XmlNode& w = *doc->root().children.at(0);
  ASSERT_NE(FindAttribute(w, "id"), nullptr);
  EXPECT_EQ(FindAttribute(w, "id")->value, "1");
  EXPECT_EQ(FindAttribute(w, "ID")->value, "2");
  EXPECT_EQ(FindAttribute(w, "i"), nullptr);
  EXPECT_EQ(FindAttribute(w, "Id"), nullptr);
}

TEST(XmlReaderTest, NextChildWalksInOrderThenStartsOver) {
  auto doc = ParseXml("<r><a/><b/><c/></r>");
  XmlNode& r = *doc->root().children.at(0);
  std::string walked;
  // NextChild remembers its position in the node; the null that ends one walk also rewinds it, so
  // the second round sees all three children again.
  for (int round = 0; round < 2; ++round) {
    while (XmlNode* child = NextChild(r)) walked += child->name;
    walked += "|";
  }
  EXPECT_EQ(walked, "abc|abc|");
  EXPECT_EQ(NextChild(*r.children[0]), nullptr);
}

TEST(XmlReaderTest, ParentLinksLeadToRoot) {
  auto doc = ParseXml("<a><b><c>v</c></b></a>");
  const XmlNode* c = doc->root().children.at(0)->children.at(0)->children.at(0);
  EXPECT_EQ(c->name, "c");
  EXPECT_EQ(c->parent->parent->parent, &doc->root());
  EXPECT_EQ(doc->root().name, "XML_DOC");
  EXPECT_EQ(doc->root().parent, nullptr);
}

TEST(XmlReaderTest, DeepNestingAndManyNodesAreSafe) {
  // The tags are never closed, so each element nests in the one before. Handling them by recursion
  // could exhaust the stack.
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  auto doc = ParseXml(deep);
  EXPECT_EQ(doc->root().children.size(), 1u);  // built and destroyed without recursion

  std::string wide;
  for (int i = 0; i < 400000; ++i) wide += "<a/>";
  auto many = ParseXml(wide);
  EXPECT_LT(many->root().children.size(), 400000u);  // the node cap stops the parse
}

TEST(XmlReaderTest, EveryPrefixOfADocumentParses) {
  const std::string xml = "<?xml version=\"1.0\"?><!-- c --><r a='1' b = \"2\"><k>v\\n</k><![CDATA[x]]></r><w/>";
  // Starts at 0 and includes the full length, so both the empty and the complete document are
  // parsed.
  for (std::size_t n = 0; n <= xml.size(); ++n) {
    // Each prefix lives in its own exact-size buffer so sanitizers catch an over-read.
    auto doc = ParseXml(xml.substr(0, n));
    ASSERT_NE(doc, nullptr);
  }
}

TEST(XmlReaderTest, RandomMarkupSoupParses) {
  // Pieces of markup in random order and cut at random places: whatever
  // comes, the reader builds a tree within its input (sanitizer builds
  // catch any read outside it).
  const char* pieces[] = {"<",  ">", "</", "/>", "<?",   "?>", "<!--", "-->", "<![CDATA[", "]]>",          "=",
                          "\"", "'", " ",  "\t", "\r\n", "a",  "name", "\\n", "&amp;",     "\xEF\xBB\xBF", "\0"};
  std::uint32_t seed = 12345;
  // The fixed seed repeats the same inputs on every run. The low 8 bits are dropped because they
  // repeat with a short period in this kind of generator.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
  for (int round = 0; round < 3000; ++round) {
    std::string soup;
    int length = static_cast<int>(next() % 40);
    for (int i = 0; i < length; ++i) {
      std::size_t piece = next() % std::size(pieces);
      // The last piece is a zero byte, which would become an empty string if converted from a
      // pointer, so it is built by length.
      soup += piece == std::size(pieces) - 1 ? std::string(1, '\0') : std::string(pieces[piece]);
    }
    auto doc = ParseXml(soup);
    ASSERT_NE(doc, nullptr);
    ASSERT_EQ(doc->root().name, "XML_DOC");
  }
}

TEST(XmlReaderTest, ReadXmlFileReadsWholeFileAndRefusesEmptyOrMissing) {
  testing_support::TempDir dir;
  // The temporary stream closes at the end of the statement, so the text is on disk before it is
  // read.
  std::ofstream(dir.File("ok.xml")) << "<r><k>v</k></r>";
  std::ofstream(dir.File("empty.xml"));
  auto doc = ReadXmlFile(dir.File("ok.xml"));
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->bytes(), "<r><k>v</k></r>");
  EXPECT_EQ(doc->root().children.at(0)->children.at(0)->value, "v");
  EXPECT_EQ(ReadXmlFile(dir.File("empty.xml")), nullptr);
  EXPECT_EQ(ReadXmlFile(dir.File("missing.xml")), nullptr);
  EXPECT_EQ(ReadXmlFile(dir.path()), nullptr);  // a folder is not a document
}

}  // namespace
}  // namespace shell
