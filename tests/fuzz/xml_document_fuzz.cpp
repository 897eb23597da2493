// Fuzz target: the program's XML reader on any bytes (language files and
// skins come from the application folder, which the user can edit), with
// the walk the skin and language loaders make over the tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/xml_reader.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Visits every node through NextChild, checking the parent links, and
// counts them. Iterative, as a hostile file may nest deeply.
std::size_t WalkTree(shell::XmlNode& root) {
  std::size_t count = 0;
  std::vector<shell::XmlNode*> stack{&root};
  while (!stack.empty()) {
    shell::XmlNode* node = stack.back();
    stack.pop_back();
    ++count;
    (void)shell::FindAttribute(*node, "name");
    (void)shell::FindAttribute(*node, "value");
    while (shell::XmlNode* child = shell::NextChild(*node)) {
      if (child->parent != node) std::abort();
      stack.push_back(child);
    }
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto document = shell::ParseXml(std::string(fuzz::AsText(data, size)));
  if (!document || document->root().parent != nullptr) std::abort();
  const std::size_t nodes = WalkTree(document->root());
  // The walk starts over after the last child: a second walk sees the same tree.
  if (WalkTree(document->root()) != nodes) std::abort();
  return 0;
}
