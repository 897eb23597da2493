#include "metadata/asf_reader.h"

namespace metadata {

int ReadAsfStream(const std::string&, TrackInfo&) { return -1; }

}  // namespace metadata
