#include "metadata/ogg_reader.h"

namespace metadata {

int ReadOggStream(const std::string&, TrackInfo&) { return -1; }

}  // namespace metadata
