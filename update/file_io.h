// Small file helpers the update client and the launcher share. They keep
// their system calls in one place, ready to move to the platform layer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace update {

// Writes all `size` bytes to `fd`, retrying short writes; false on error.
bool WriteFull(int fd, const char* data, std::size_t size);

// At most `limit` bytes from the start of the file at `path` (a symbolic
// link is not followed); nothing when it cannot be opened.
std::optional<std::string> ReadFileHead(const std::string& path, std::size_t limit);

// True when `path` names a regular file (links followed).
bool IsRegularFile(const std::string& path);

}  // namespace update
