/*
 * Turns the bytes of an XML file into a tree of nodes in one forward pass that reports no syntax
 * errors and makes what it can of malformed input. ReadXmlFile loads a whole file and hands it to
 * ParseXml, which stores the bytes in a new document, notes their encoding and runs a Parser over
 * them. The parser adds nodes through NewNode and keeps one current node, to which text,
 * attributes and end tags apply. Callers then read the tree with FindAttribute and NextChild.
 */
#include "shell/xml_reader.h"

#include <optional>

#include "platform/fs.h"

namespace shell {
namespace {

// Beyond this many nodes the rest of the input is ignored: a few bytes per
// element must not turn into unbounded memory.
constexpr std::size_t kMaxNodes = 1u << 18;

bool IsDropped(char c) noexcept { return c == '\t' || c == '\r' || c == '\n'; }

// Needs pos <= s.size(); beyond that the unsigned subtraction would wrap round to a huge length.
bool StartsAt(std::string_view s, std::size_t pos, std::string_view what) noexcept {
  return s.size() - pos >= what.size() && s.compare(pos, what.size(), what) == 0;
}

// Bytes of s[from, to) without tab, CR and LF.
std::string WithoutDropped(std::string_view s, std::size_t from, std::size_t to) {
  std::string out;
  out.reserve(to - from);
  for (std::size_t i = from; i < to; ++i)
    if (!IsDropped(s[i])) out.push_back(s[i]);
  return out;
}

class Parser {
 public:
  Parser(XmlDocument& doc, std::string_view s) : doc_(doc), s_(s) {}

  void Run() {
    // This node has no name yet, so the first element or comment fills it instead of adding a
    // child. The root is named from the start and is never filled that way.
    current_ = &doc_.NewNode(&doc_.root());
    while (pos_ < s_.size() && !Full()) {
      char c = s_[pos_];
      if (IsDropped(c)) {
        ++pos_;
      } else if (StartsAt(s_, pos_, "<!--")) {
        Comment();
      } else if (StartsAt(s_, pos_, "<![CDATA[") && s_.size() - pos_ >= 12) {
        CData();
      } else if (StartsAt(s_, pos_, "</")) {
        // The name in the end tag is not compared: it closes whatever node is current, and at the
        // root it does nothing.
        if (current_->parent) current_ = current_->parent;
        SkipPast('>');
      } else if (c == '<') {
        Element();
      } else {
        Text();
      }
    }
  }

 private:
  // Tested between constructs, each of which adds at most one node, so the count stops exactly at
  // the limit.
  bool Full() const noexcept { return count_ >= kMaxNodes; }

  XmlNode& Child() {
    ++count_;
    return doc_.NewNode(current_);
  }

  // Moves past the next `c`, or to the end when there is none.
  void SkipPast(char c) {
    std::size_t at = s_.find(c, pos_);
    pos_ = at == std::string_view::npos ? s_.size() : at + 1;
  }

  void Comment() {
    std::size_t from = pos_ + 4;
    std::size_t end = s_.find("-->", from);
    std::size_t to = end == std::string_view::npos ? s_.size() : end;
    XmlNode& node = current_->hasName ? Child() : *current_;
    node.name = "Comment";
    node.hasName = true;
    node.value = WithoutDropped(s_, from, to);
    node.hasValue = true;
    current_ = node.parent ? node.parent : &doc_.root();
    pos_ = end == std::string_view::npos ? s_.size() : end + 3;
  }

  void CData() {
    std::size_t from = pos_ + 9;
    std::size_t end = s_.find("]]>", from);
    std::size_t to = end == std::string_view::npos ? s_.size() : end;
    // The bytes are kept as they are, tabs and line ends included, and replace an earlier value.
    current_->value.assign(s_.substr(from, to - from));
    current_->hasValue = true;
    pos_ = end == std::string_view::npos ? s_.size() : end + 3;
  }

  void Element() {
    bool instruction = StartsAt(s_, pos_, "<?");
    pos_ += instruction ? 2 : 1;
    std::string name;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '>' || c == '/' || IsDropped(c) || (instruction && c == '?')) break;
      name.push_back(c);
      ++pos_;
    }
    if (current_->hasName) current_ = &Child();
    current_->name = std::move(name);
    current_->hasName = true;
    current_->processingInstruction = instruction;
    Attributes(instruction);
  }

  // Reads attributes up to the end of the tag and applies "/>" or "?>".
  void Attributes(bool instruction) {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || IsDropped(c)) {
        ++pos_;
      } else if (c == '>') {
        ++pos_;
        return;
      } else if (StartsAt(s_, pos_, "/>")) {
        pos_ += 2;
        Close();
        return;
      } else if (instruction && StartsAt(s_, pos_, "?>")) {
        pos_ += 2;
        current_->closedInstruction = true;
        Close();
        return;
      } else {
        // What reaches this point is either "=" or a byte of a name, so each call moves forward
        // and the loop ends.
        Attribute(instruction);
      }
    }
  }

  // name="value" or name='value'. The name runs up to "=" and keeps its
  // spaces; a value that does not start with a quote is empty.
  void Attribute(bool instruction) {
    XmlAttribute attribute;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '=' || c == '>' || StartsAt(s_, pos_, "/>") || (instruction && StartsAt(s_, pos_, "?>"))) break;
      if (!IsDropped(c)) attribute.name.push_back(c);
      ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '=') {
      ++pos_;
      // Without a quote nothing more is consumed, so the unquoted text starts the next name: a=5
      // b="1" gives "a" with an empty value and then "5 b" with "1".
      if (pos_ < s_.size() && (s_[pos_] == '"' || s_[pos_] == '\'')) {
        char quote = s_[pos_++];
        std::size_t end = s_.find(quote, pos_);
        std::size_t to = end == std::string_view::npos ? s_.size() : end;
        attribute.value = WithoutDropped(s_, pos_, to);
        pos_ = end == std::string_view::npos ? s_.size() : end + 1;
      }
    }
    current_->attributes.push_back(std::move(attribute));
  }

  void Close() {
    if (current_->parent) current_ = current_->parent;
  }

  // Text up to the next "<". Text made only of spaces (the indentation
  // between elements) does not replace a value.
  void Text() {
    std::size_t end = s_.find('<', pos_);
    std::size_t to = end == std::string_view::npos ? s_.size() : end;
    std::string text = WithoutDropped(s_, pos_, to);
    pos_ = to;
    // The position has already moved on; returning before that would repeat the same spaces
    // forever.
    if (text.find_first_not_of(' ') == std::string::npos) return;
    // Later text replaces earlier text: after <a>x<b/>y</a> the value of "a" is "y".
    current_->value = std::move(text);
    current_->hasValue = true;
  }

  XmlDocument& doc_;
  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t count_ = 0;
  XmlNode* current_ = nullptr;
};

XmlEncoding DetectEncoding(std::string_view s) noexcept {
  if (StartsAt(s, 0, "\xEF\xBB\xBF")) return XmlEncoding::Utf8;
  // The four-byte mark needs its explicit length, as its leading zero bytes would otherwise end
  // the literal.
  if (StartsAt(s, 0, "\xFF\xFE") || StartsAt(s, 0, "\xFE\xFF") ||
      StartsAt(s, 0, std::string_view("\x00\x00\xFE\xFF", 4)))
    return XmlEncoding::Wide;
  return XmlEncoding::Ansi;
}

}  // namespace

XmlDocument::XmlDocument() {
  root_ = &NewNode(nullptr);
  root_->name = "XML_DOC";
  root_->hasName = true;
}

XmlNode& XmlDocument::NewNode(XmlNode* parent) {
  // Parents and children refer to nodes by address, so nodes_ must be a container that does not
  // move its elements as it grows.
  XmlNode& node = nodes_.emplace_back();
  node.parent = parent;
  if (parent) parent->children.push_back(&node);
  return node;
}

std::unique_ptr<XmlDocument> ParseXml(std::string bytes) {
  auto doc = std::make_unique<XmlDocument>();
  // The bytes must be in the document before the parser takes its view: moving a short string
  // later could leave that view dangling.
  doc->bytes_ = std::move(bytes);
  doc->encoding_ = DetectEncoding(doc->bytes_);
  Parser(*doc, doc->bytes_).Run();
  return doc;
}

std::unique_ptr<XmlDocument> ReadXmlFile(const std::string& path) {
  std::optional<platform::File> file = platform::File::OpenForReading(path.c_str());
  if (!file) return nullptr;
  std::optional<platform::FileStatus> status = file->Status();
  // The status comes from the opened file, so the type and size checked belong to the file that is
  // read.
  if (!status || status->type != platform::FileType::Regular || status->size == 0 || status->size > kMaxXmlFileSize)
    return nullptr;
  std::string bytes(static_cast<std::size_t>(status->size), '\0');
  if (file->ReadFull(bytes) != bytes.size()) return nullptr;  // a short read fails the whole file
  return ParseXml(std::move(bytes));
}

// The first of several equal names wins. Names keep their spaces, so a ="1" is found only as "a ".
const XmlAttribute* FindAttribute(const XmlNode& node, std::string_view name) noexcept {
  for (const XmlAttribute& attribute : node.attributes)
    if (attribute.name == name) return &attribute;
  return nullptr;
}

// The position is kept in the node, so two walks over one node disturb each other. With three
// children the fourth call returns null and rewinds; a walk left early resumes where it stopped.
XmlNode* NextChild(XmlNode& node) noexcept {
  if (node.cursor >= node.children.size()) {
    node.cursor = 0;
    return nullptr;
  }
  return node.children[node.cursor++];
}

}  // namespace shell
