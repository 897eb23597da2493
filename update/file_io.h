// Small file helpers the update client and the launcher share, on top of
// the platform layer's files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace update {

// At most `limit` bytes from the start of the file at `path` (a symbolic
// link is not followed); nothing when it cannot be opened.
std::optional<std::string> ReadFileHead(const std::string& path, std::size_t limit);

// True when `path` names a regular file (links followed).
bool IsRegularFile(const std::string& path);

}  // namespace update
