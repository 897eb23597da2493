// DSF readers: real files and byte-built structure cases.
#include "metadata/dsf_reader.h"

#include <gtest/gtest.h>

#include "metadata/media_details.h"
#include "tests/metadata/reader_fixtures.h"

namespace metadata {
namespace {

using namespace fixtures;

// Tests DSF files at three levels: ReadDsfStream for the audio values, ReadDsfTags for the ID3 tag
// that the header points to, and ReadMediaDetails, which brings both together. Most inputs are
// built in memory, with single header bytes changed to break one rule at a time. A result of 0
// does not prove that anything was read, so the tests also compare the values or the title.
class DsfReaderTest : public ReaderFileTest {};

TEST_F(DsfReaderTest, StreamValues) {
  Bytes cutFmt = DsfStreamFile(2, 2822400, 1, 2822400);
  // Keeps the 28-byte DSD chunk and 40 of the 52 bytes of the fmt chunk.
  cutFmt.resize(28 + 40);
  // Bitrate is frequency times channels, as in 11289600 * 6 = 67737600. Duration is the sample
  // count over the frequency: 22579200 / 4 samples at 22579200 Hz last 250 ms. The count is per
  // channel, so zero channels still give 1000 ms.
  const struct {
    const char* what;
    std::string path;
    StreamValues stream;
  } cases[] = {
      {"DSD64 fixture", FixturePath("dsd64.dsf"), {2822400, 2, 1, 5644800, 10}},
      {"DSD128 fixture", FixturePath("dsd128.dsf"), {5644800, 2, 1, 11289600, 5}},
      {"DSD256 5.1",
       Write("a.dsf", DsfStreamFile(6, 11289600, 1, 11289600 * 90ull)),
       {11289600, 6, 1, 67737600, 90000}},
      // Bits per sample 8 is the other bit order; a sample is still one bit.
      {"DSD512, bytes most significant bit first",
       Write("b.dsf", DsfStreamFile(2, 22579200, 8, 22579200 / 4)),
       {22579200, 2, 1, 45158400, 250}},
      {"zero frequency", Write("c.dsf", DsfStreamFile(2, 0, 1, 1000)), {0, 2, 1, 0, 0}},
      {"zero channels", Write("d.dsf", DsfStreamFile(0, 2822400, 1, 2822400)), {2822400, 0, 1, 0, 1000}},
      // The count times 1000 passes 64 bits; the duration is still exact.
      {"largest sample count",
       Write("e.dsf", DsfStreamFile(2, 2822400, 1, ~0ull)),
       {2822400, 2, 1, 5644800, 6535836193916366}},
      {"format other than raw DSD", Write("f.dsf", DsfStreamFile(2, 2822400, 1, 2822400, 1)), {0, 0, 0, 0, 0}},
      {"fmt chunk cut short", Write("g.dsf", cutFmt), {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TrackInfo info;
    EXPECT_EQ(ReadDsfStream(c.path, info), 0);
    ExpectStreamValues(info, c.stream);
  }
}

TEST_F(DsfReaderTest, DetailsOfATaggedFixture) {
  auto d = ReadMediaDetails(FixturePath("dsd64.dsf"), "dsd64.dsf");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->title, "Dsf Title");
  EXPECT_EQ(d->artist, "Dsf Artist");
  EXPECT_EQ(d->duration, "0:00:00.010");
  EXPECT_EQ(d->sampleRate, 2822400);
  EXPECT_EQ(d->bitsPerSample, 1);
}

TEST_F(DsfReaderTest, MetadataPointer) {
  const Bytes tag = Id3v2Builder().Text("TIT2", "Dsd Title").Text("TLEN", "5000").Build();
  Bytes badTotal = DsfFile(200, tag, true);
  // Lowest byte of the total file size, which starts at offset 12.
  badTotal[12] ^= 1;
  Bytes badChunk = DsfFile(200, tag, true);
  // Lowest byte of the DSD chunk's own size, which has to be 28.
  badChunk[4] = 29;
  Bytes pastEnd = DsfFile(200, tag, true);
  // The two lowest bytes of the metadata pointer at offset 20. The pointer becomes at least 65535,
  // far beyond this small file.
  pastEnd[20] = 0xFF;
  pastEnd[21] = 0xFF;
  // A file that ends inside the header gives 0 with no title, whereas an empty one gives -1.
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
  // The upper-case extension must still lead to the DSF type.
  auto d = ReadMediaDetails(Write("t.DSF", DsfFile(200, tag, true)), "t.DSF");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->mime, "audio/dsf");
  EXPECT_EQ(d->title, "Dsd Title");
  // TLEN is in milliseconds. The sample rate of 0 checked below shows that the audio values were
  // not read, so these five seconds can only come from the tag.
  EXPECT_EQ(d->duration, "0:00:05.000");
  EXPECT_EQ(d->sampleRate, 0);
}

}  // namespace
}  // namespace metadata
