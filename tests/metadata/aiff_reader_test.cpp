// AIFF readers: real files and byte-built structure cases.
#include "metadata/aiff_reader.h"

#include <gtest/gtest.h>

#include "metadata/media_details.h"
#include "tests/metadata/reader_fixtures.h"

namespace metadata {
namespace {

using namespace fixtures;

class AiffReaderTest : public ReaderFileTest {};

TEST_F(AiffReaderTest, TagPlacement) {
  const Bytes tag = Id3v2Builder().Text("TIT2", "Aiff").Text("TPE1", "Artist").Build();
  const struct {
    const char* what;
    Bytes file;
    int result;
  } cases[] = {
      {"ID3 chunk directly after SSND", AiffFile(5000, tag, false), 0},
      {"after an odd-sized SSND and its pad byte", AiffFile(5001, tag, false), 0},
      {"another chunk in between", AiffFile(5000, tag, true), -1},
      {"shorter than 4096 bytes", AiffFile(100, tag, false), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TrackInfo info;
    EXPECT_EQ(ReadAiffTags(Write("t.aiff", c.file), info), c.result);
    EXPECT_EQ(info.title, c.result == 0 ? "Aiff" : "");
  }
}

TEST_F(AiffReaderTest, WithoutSsndInTheHead) {
  Bytes file(5000, 0);
  std::copy_n("FORM", 4, file.begin());
  TrackInfo info;
  EXPECT_EQ(ReadAiffTags(Write("n.aiff", file), info), -1);
}

}  // namespace
}  // namespace metadata
