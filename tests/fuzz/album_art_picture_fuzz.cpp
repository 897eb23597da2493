// Fuzz target: the bytes of an album-art picture, as the library reads them
// to label and list it (format by signature, PNG size from its header).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "metadata/embedded_pictures.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const metadata::PictureShape shape = metadata::SniffPicture(bytes);
  // Only a PNG header gives a size.
  if (shape.format != metadata::PictureFormat::Png && (shape.width != 0 || shape.height != 0)) std::abort();
  const std::string_view profile = metadata::AlbumArtProfile(bytes);
  if (profile != "JPEG_TN" && profile != "PNG_TN" && profile != "PNG_LRG") std::abort();
  return 0;
}
