#include "metadata/flac_reader.h"

namespace metadata {

int ReadFlacTags(const std::string&, TrackInfo&) { return -1; }

}  // namespace metadata
