// The version a program carries in its ELF file.
//
// The build puts the version string into a section of its own in both
// programs (embedded_version.cpp). ReadEmbeddedVersion finds that section by
// parsing the file's ELF headers — 32- or 64-bit, either byte order — and
// never runs the program. The file is untrusted input (it may be truncated,
// damaged or not a program at all): every offset and size is checked
// against the file before it is used.
#pragma once

#include <optional>
#include <string>

namespace update {

inline constexpr char kVersionSection[] = ".zanth_version";

// The text of the version section of the ELF file at `path`: the bytes up
// to the first NUL, 1 to 63 printable ASCII characters. Nothing when the
// file cannot be read, is not ELF, has no such section, or the section
// holds anything else.
std::optional<std::string> ReadEmbeddedVersion(const std::string& path);

}  // namespace update
