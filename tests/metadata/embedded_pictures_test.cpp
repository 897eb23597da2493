// Which embedded pictures a record keeps and which becomes album art.
#include "metadata/embedded_pictures.h"

#include <gtest/gtest.h>

#include "tests/metadata/reader_fixtures.h"

namespace metadata {
namespace {

using namespace fixtures;

// Tests how EmbeddedPictures chooses among the pictures offered to it, and how SniffPicture and
// AlbumArtProfile judge a picture by its bytes. Pictures go in through Offer with their source and
// format, one is kept for each format, and AlbumArt picks from those by the rules of the source.
// One-byte pictures are enough for the choice, since the format is passed in, not detected. Real
// files then show that a PNG cover gets from the container to the record.
struct Offer {
  PictureFormat format;
  std::uint8_t tag;  // the picture is one byte, to tell them apart; 0: empty
};

TEST(EmbeddedPicturesTest, AlbumArtBySource) {
  using F = PictureFormat;
  using S = PictureSource;
  // ID3 prefers the first JPEG and ASF the last one, each falling back to a PNG. FLAC and MP4 take
  // the last picture of any format. An empty picture is passed over for ID3, but as the last one
  // for FLAC it leaves no album art at all.
  const struct {
    const char* what;
    S source;
    std::vector<Offer> offers;
    std::optional<std::uint8_t> art;
  } cases[] = {
      {"ID3: the first JPEG", S::Id3, {{F::Png, 1}, {F::Jpeg, 2}, {F::Jpeg, 3}}, 2},
      {"ID3: a PNG alone", S::Id3, {{F::Png, 1}, {F::Png, 2}}, 1},
      {"ASF: the last JPEG", S::Asf, {{F::Jpeg, 1}, {F::Png, 2}, {F::Jpeg, 3}}, 3},
      {"ASF: a PNG alone", S::Asf, {{F::Png, 1}, {F::Png, 2}}, 2},
      {"ASF: another format is no album art", S::Asf, {{F::Other, 1}}, std::nullopt},
      {"ID3: an empty JPEG leaves the PNG", S::Id3, {{F::Jpeg, 0}, {F::Png, 1}}, 1},
      {"FLAC: the last of any format", S::Flac, {{F::Jpeg, 1}, {F::Other, 2}, {F::Png, 3}}, 3},
      {"FLAC: a later JPEG wins over an earlier PNG", S::Flac, {{F::Png, 1}, {F::Jpeg, 2}}, 2},
      {"FLAC: an empty last picture leaves none", S::Flac, {{F::Jpeg, 1}, {F::Png, 0}}, std::nullopt},
      {"MP4: another format last", S::Mp4, {{F::Jpeg, 1}, {F::Other, 2}}, 2},
      {"nothing offered", S::Id3, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EmbeddedPictures pictures;
    for (const Offer& offer : c.offers) {
      const Bytes bytes = offer.tag ? Bytes{offer.tag} : Bytes{};
      pictures.Offer(c.source, offer.format, "image/x", bytes);
    }
    const EmbeddedPicture* art = pictures.AlbumArt();
    // Must stop the test on a mismatch: the check below dereferences `c.art` whenever `art` is
    // set.
    ASSERT_EQ(art != nullptr, c.art.has_value());
    if (art) {
      EXPECT_EQ(art->bytes, Bytes{*c.art});
    }
  }
}

TEST(EmbeddedPicturesTest, OneKeptPerFormat) {
  EmbeddedPictures id3, flac;
  // Both sets get the same three pictures, so only the source can explain why one keeps the first
  // and the other the last.
  for (std::uint8_t tag : {1, 2, 3}) {
    id3.Offer(PictureSource::Id3, PictureFormat::Png, "image/png", Bytes{tag});
    flac.Offer(PictureSource::Flac, PictureFormat::Png, "image/png", Bytes{tag});
  }
  ASSERT_NE(id3.Get(PictureFormat::Png), nullptr);
  EXPECT_EQ(id3.Get(PictureFormat::Png)->bytes, Bytes{1});
  EXPECT_EQ(flac.Get(PictureFormat::Png)->bytes, Bytes{3});
  EXPECT_EQ(flac.Get(PictureFormat::Jpeg), nullptr);
}

// Real files whose only cover is a PNG (see make_fixtures_hires.sh): the
// picture reaches the record in every container and becomes its album art.
TEST(EmbeddedPicturesTest, PngCoversReachTheRecord) {
  for (const char* file : {"png_cover.mp3", "png_cover.flac", "png_cover.m4a"}) {
    SCOPED_TRACE(file);
    const TrackInfo info = ReadThroughTable(FixturePath(file));
    const EmbeddedPicture* png = info.pictures.Get(PictureFormat::Png);
    ASSERT_NE(png, nullptr);
    EXPECT_TRUE(IsPng(png->bytes));
    EXPECT_EQ(png->mime, "image/png");
    // Compares addresses: the album art is the kept PNG itself, not a copy of it.
    EXPECT_EQ(info.pictures.AlbumArt(), png);
    EXPECT_EQ(AlbumArtProfile(png->bytes), "PNG_TN");  // the fixtures' cover is 16 x 16
  }
}

// A PNG whose header chunk declares `width` x `height`.
Bytes PngOfSize(std::uint32_t width, std::uint32_t height) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The length of the chunk data, big-endian: 4 bytes of width, 4 of height and the 5 appended
  // last. No checksum follows, so the result is 29 bytes long and sniffing must manage with that.
  AppendBe32(png, 13);
  Append(png, "IHDR");
  AppendBe32(png, width);
  AppendBe32(png, height);
  Append(png, Bytes{8, 6, 0, 0, 0});
  return png;
}

TEST(EmbeddedPicturesTest, ShapeAndProfileFromTheBytes) {
  using F = PictureFormat;
  Bytes cutHeader = PngOfSize(100, 100);
  // Width lies at offsets 16 to 19 and height at 20 to 23. The cut keeps the width and loses the
  // height, and then both must be reported as 0.
  cutHeader.resize(20);
  Bytes renamedChunk = PngOfSize(100, 100);
  // Offset 12 is the first letter of "IHDR", after the 8-byte signature and the 4-byte length.
  renamedChunk[12] = 'X';
  // PNG_TN reaches up to and including 160 on both sides, so 161 on either one gives PNG_LRG. A
  // PNG of unknown or zero size is PNG_LRG too. Whatever is not a PNG gets JPEG_TN here, even
  // empty data.
  const struct {
    const char* what;
    Bytes bytes;
    F format;
    std::uint32_t width, height;
    const char* profile;
  } cases[] = {
      {"JPEG", JpegBytes(), F::Jpeg, 0, 0, "JPEG_TN"},
      {"PNG 16 x 16", PngOfSize(16, 16), F::Png, 16, 16, "PNG_TN"},
      {"PNG 160 x 160", PngOfSize(160, 160), F::Png, 160, 160, "PNG_TN"},
      {"PNG 161 x 100", PngOfSize(161, 100), F::Png, 161, 100, "PNG_LRG"},
      {"PNG 100 x 161", PngOfSize(100, 161), F::Png, 100, 161, "PNG_LRG"},
      {"PNG 600 x 600", PngOfSize(600, 600), F::Png, 600, 600, "PNG_LRG"},
      {"PNG 0 x 0", PngOfSize(0, 0), F::Png, 0, 0, "PNG_LRG"},
      {"PNG with its header cut", cutHeader, F::Png, 0, 0, "PNG_LRG"},
      {"PNG whose first chunk is not IHDR", renamedChunk, F::Png, 0, 0, "PNG_LRG"},
      {"signature only", PngBytes(), F::Png, 0, 0, "PNG_LRG"},
      {"GIF", Bytes{'G', 'I', 'F', '8', '9', 'a'}, F::Other, 0, 0, "JPEG_TN"},
      {"two JPEG bytes", Bytes{0xFF, 0xD8}, F::Other, 0, 0, "JPEG_TN"},
      {"empty", Bytes{}, F::Other, 0, 0, "JPEG_TN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const PictureShape shape = SniffPicture(c.bytes);
    EXPECT_EQ(shape.format, c.format);
    EXPECT_EQ(shape.width, c.width);
    EXPECT_EQ(shape.height, c.height);
    EXPECT_EQ(AlbumArtProfile(c.bytes), c.profile);
  }
}

}  // namespace
}  // namespace metadata
