#include "metadata/mp4_reader.h"

namespace metadata {

int ReadMp4Tags(const std::string&, TrackInfo&) { return -1; }
int ReadMp4Stream(const std::string&, TrackInfo&) { return -1; }

}  // namespace metadata
