// Fuzz target: the update descriptor the update service publishes, with
// the version comparison and the package-name check its fields go through.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzz_support.h"
#include "update/descriptor.h"

namespace {

// A name the check accepts must stay a single plain file name.
void CheckPlainName(const std::optional<std::string>& name) {
  if (!name || !update::IsPlainFileName(*name)) return;
  if (name->empty() || name->size() > 255 || name->front() == '.') std::abort();
  for (char c : *name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-' || c == '+';
    if (!plain) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const update::Descriptor descriptor = update::ParseDescriptor(text);
  for (const auto* field : {&descriptor.version, &descriptor.urlName, &descriptor.history, &descriptor.name}) {
    if (*field && (field->value().empty() || field->value().size() > update::kMaxDescriptorLine)) std::abort();
  }
  CheckPlainName(descriptor.urlName);
  CheckPlainName(descriptor.history);

  // The offered version against a few installed ones and against itself:
  // never newer than itself, never newer both ways.
  for (std::string_view installed : {"0.0.0.0", "1.2.3.4", "9999999999.0.0.0", ""}) {
    const std::optional<std::string> mine{std::string(installed)};
    if (update::IsNewer(mine, descriptor.version) && update::IsNewer(descriptor.version, mine)) std::abort();
  }
  if (update::IsNewer(descriptor.version, descriptor.version)) std::abort();

  // The whole input read as a version, split at its first line break.
  const std::size_t cut = text.find('\n');
  const std::optional<std::string> left{std::string(text.substr(0, cut))};
  const std::optional<std::string> right{cut == std::string_view::npos ? std::string()
                                                                       : std::string(text.substr(cut + 1))};
  const int forward = update::IsNewer(left, right);
  const int backward = update::IsNewer(right, left);
  if (forward != 0 && forward != 1) std::abort();
  if (forward == 1 && backward == 1) std::abort();
  if (forward == 1 && update::ReadVersionNumbers(*right) <= update::ReadVersionNumbers(*left)) std::abort();
  (void)update::ShownVersion(text);
  return 0;
}
