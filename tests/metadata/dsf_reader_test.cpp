// DSF readers: real files and byte-built structure cases.
#include "metadata/dsf_reader.h"

#include <gtest/gtest.h>

#include "metadata/media_details.h"
#include "tests/metadata/reader_fixtures.h"

namespace metadata {
namespace {

using namespace fixtures;

class DsfReaderTest : public ReaderFileTest {};

TEST_F(DsfReaderTest, MetadataPointer) {
  const Bytes tag = Id3v2Builder().Text("TIT2", "Dsd Title").Text("TLEN", "5000").Build();
  Bytes badTotal = DsfFile(200, tag, true);
  badTotal[12] ^= 1;
  Bytes badChunk = DsfFile(200, tag, true);
  badChunk[4] = 29;
  Bytes pastEnd = DsfFile(200, tag, true);
  pastEnd[20] = 0xFF;
  pastEnd[21] = 0xFF;
  const struct {
    const char* what;
    Bytes file;
    int result;
    const char* title;
  } cases[] = {
      {"tag at the pointer", DsfFile(200, tag, true), 0, "Dsd Title"},
      {"pointer 0", DsfFile(200, tag, false), -1, ""},
      {"total size differs", badTotal, -1, ""},
      {"chunk size not 28", badChunk, -1, ""},
      {"pointer past the end", pastEnd, -1, ""},
      {"shorter than the header", Bytes{'D', 'S', 'D', ' ', 28}, 0, ""},
      {"empty file", Bytes{}, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TrackInfo info;
    EXPECT_EQ(ReadDsfTags(Write("t.dsf", c.file), info), c.result);
    EXPECT_EQ(info.title, c.title);
  }
}

TEST_F(DsfReaderTest, DetailsUseTheLengthFrame) {
  const Bytes tag = Id3v2Builder().Text("TIT2", "Dsd Title").Text("TLEN", "5000").Build();
  auto d = ReadMediaDetails(Write("t.DSF", DsfFile(200, tag, true)), "t.DSF");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->mime, "audio/dsf");
  EXPECT_EQ(d->title, "Dsd Title");
  EXPECT_EQ(d->duration, "0:00:05.000");
  EXPECT_EQ(d->sampleRate, 0);
}

}  // namespace
}  // namespace metadata
