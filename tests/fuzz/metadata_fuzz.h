// The body of the metadata fuzz targets: the input becomes an audio file
// with the given extension and is read the way a scan reads it, through the
// reader table (tag reader, then stream reader) and the details step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "metadata/media_details.h"
#include "tests/fuzz/fuzz_support.h"

namespace fuzz {

inline int ReadAsAudioFile(const char* extension, const std::uint8_t* data, std::size_t size) {
  const std::string name = std::string("track") + extension;
  const std::string path = WriteScratchFile(name, data, size);
  if (path.empty()) return 0;
  const auto details = metadata::ReadMediaDetails(path, name);
  if (details && details->size != size) std::abort();
  return 0;
}

}  // namespace fuzz
