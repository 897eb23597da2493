/*
 * Fills a key-to-text map from an XML file and answers lookups from it. LoadLanguage clears the
 * map, tries the requested code and then English, while LoadFile walks the parsed tree and stores
 * unescaped, length-limited values. The constructor publishes the object through an atomic pointer
 * that the free Lookup reads, so callers get bare keys until a table exists and is loaded.
 */
#include "shell/language_xml.h"

#include <atomic>
#include <vector>

#include "core/text.h"
#include "shell/xml_reader.h"

namespace shell {
namespace {

std::atomic<const LanguageXML*> g_table{nullptr};

}  // namespace

std::string LanguageFileName(std::string_view folder, std::string_view code) {
  std::string name(folder);
  name += "/language_";
  name += code;
  name += ".xml";
  return name;
}

bool IsValidLanguageCode(std::string_view code) noexcept {
  if (code.empty() || code.size() > 16) return false;
  for (char c : code) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string UnescapeLanguageValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char next = text[i + 1];
      // '\0' marks an unknown escape: its backslash is then copied as it is and the next character
      // gets its own turn.
      char replaced = next == 'r' ? '\r' : next == 'n' ? '\n' : next == 't' ? '\t' : '\0';
      if (replaced != '\0') {
        out.push_back(replaced);
        ++i;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

LanguageXML::LanguageXML() { g_table.store(this); }

LanguageXML::~LanguageXML() {
  const LanguageXML* self = this;
  // Clears the pointer only while it still holds this object, so a newer table stays registered.
  g_table.compare_exchange_strong(self, nullptr);
}

int LanguageXML::LoadLanguage(std::string_view folder, std::string_view code) {
  table_.clear();
  if (IsValidLanguageCode(code) && LoadFile(LanguageFileName(folder, code))) return 0;
  if (LoadFile(LanguageFileName(folder, "en"))) return 0;
  return -1;
}

bool LanguageXML::LoadFile(const std::string& path) {
  std::unique_ptr<XmlDocument> doc = ReadXmlFile(path);
  if (!doc) return false;
  // Pre-order walk with an explicit stack: nesting depth is the file's
  // choice and must not become recursion depth.
  std::vector<const XmlNode*> pending{&doc->root()};
  while (!pending.empty()) {
    const XmlNode* node = pending.back();
    pending.pop_back();
    // The first element of a name in document order wins; later duplicates are skipped.
    if (!node->name.empty() && !node->value.empty() && table_.find(node->name) == table_.end()) {
      std::string value = UnescapeLanguageValue(node->value);
      // Cut after unescaping, so the limit counts the bytes stored.
      value.resize(core::TruncateUtf8(value, kMaxLanguageValue).size());
      table_.emplace(node->name, std::move(value));
    }
    // Pushed last to first, so the first child is popped next and document order holds.
    for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) pending.push_back(*it);
  }
  return true;
}

const char* LanguageXML::Lookup(const char* key) const noexcept {
  if (!key) return "(null)";
  auto it = table_.find(std::string_view(key));
  return it == table_.end() ? key : it->second.c_str();
}

const char* Lookup(const char* key) noexcept {
  if (!key) return "(null)";
  const LanguageXML* table = g_table.load();
  return table ? table->Lookup(key) : key;
}

}  // namespace shell
