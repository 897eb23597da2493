// Helpers shared by the fuzz targets: a per-process scratch folder for
// parsers that read files, and a byte view of the input.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace fuzz {

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) noexcept {
  return {reinterpret_cast<const char*>(data), size};
}

// True when `part` lies within `whole` (an empty part anywhere counts).
inline bool Inside(std::string_view part, std::string_view whole) noexcept {
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// A folder of this process under the temporary folder, created on first use
// and removed at exit. Memory-backed /dev/shm is preferred: the readers of
// files run once per input.
inline const std::filesystem::path& ScratchFolder() {
  static const std::filesystem::path folder = [] {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                                               : std::filesystem::temp_directory_path();
    std::filesystem::path made = base / ("zms-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(made, ec);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(ScratchFolder(), ignored);
    });
    return made;
  }();
  return folder;
}

// Writes the input to `name` in the scratch folder (replacing it) and
// returns its full path; empty when it could not be written.
inline std::string WriteScratchFile(const std::string& name, const std::uint8_t* data, std::size_t size) {
  const std::string path = (ScratchFolder() / name).string();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return {};
  const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
  const bool closed = std::fclose(file) == 0;
  return written && closed ? path : std::string();
}

}  // namespace fuzz
