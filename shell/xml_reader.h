// A small XML document reader for the program's own files: the language
// tables and the skin description "graphic.xml".
//
// It is deliberately forgiving rather than validating: any byte sequence
// yields a tree, end tags are not matched against start tags, entities are
// not decoded and no encoding conversion takes place. The files it serves
// are written by us and are well formed; what matters is that hostile or
// broken input can neither crash the reader nor make it read past its
// buffer. Parsing never throws except std::bad_alloc.
//
// Every node is owned by its document (a flat store, so a deeply nested
// file cannot exhaust the stack when the tree is destroyed); the pointers
// between nodes are non-owning and stay valid for the document's lifetime.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct XmlAttribute {
  std::string name;
  std::string value;
};

struct XmlNode {
  std::string name;
  std::string value;
  bool hasName = false;
  bool hasValue = false;
  bool processingInstruction = false;    // written as <?name ...?>
  bool closedInstruction = false;        // its "?>" was seen
  std::vector<XmlAttribute> attributes;  // document order
  std::vector<XmlNode*> children;        // document order
  XmlNode* parent = nullptr;             // null only for the root
  std::size_t cursor = 0;                // position of NextChild
};

// The encoding the first bytes of a file announce. Nothing is converted;
// the mark is only noted.
enum class XmlEncoding { Ansi, Utf8, Wide };

class XmlDocument {
 public:
  XmlDocument();
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  // The root node, named "XML_DOC". Everything read hangs below it.
  XmlNode& root() noexcept { return *root_; }
  const XmlNode& root() const noexcept { return *root_; }
  XmlEncoding encoding() const noexcept { return encoding_; }
  // The bytes the document was parsed from.
  const std::string& bytes() const noexcept { return bytes_; }

  // A new node owned by this document; `parent` may be null.
  XmlNode& NewNode(XmlNode* parent);

 private:
  friend std::unique_ptr<XmlDocument> ParseXml(std::string bytes);
  std::deque<XmlNode> nodes_;  // a deque never moves its elements
  XmlNode* root_ = nullptr;
  std::string bytes_;
  XmlEncoding encoding_ = XmlEncoding::Ansi;
};

// Parses `bytes` into a tree. Never fails: an empty input gives a root with
// one unnamed child.
std::unique_ptr<XmlDocument> ParseXml(std::string bytes);

// Reads the whole file at `path` and parses it. Null when the file cannot
// be opened or read, is empty, or is larger than kMaxXmlFileSize.
std::unique_ptr<XmlDocument> ReadXmlFile(const std::string& path);
inline constexpr std::size_t kMaxXmlFileSize = 16 * 1024 * 1024;  // far above any skin or table

// The first attribute of `node` whose name equals `name` exactly, or null.
const XmlAttribute* FindAttribute(const XmlNode& node, std::string_view name) noexcept;

// Walks the children of `node` in document order: each call returns the
// next child; after the last one it returns null and starts over.
XmlNode* NextChild(XmlNode& node) noexcept;

}  // namespace shell
