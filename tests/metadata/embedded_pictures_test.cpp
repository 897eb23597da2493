// Which embedded pictures a record keeps and which becomes album art.
#include "metadata/embedded_pictures.h"

#include <gtest/gtest.h>

#include "tests/metadata/reader_fixtures.h"

namespace metadata {
namespace {

using namespace fixtures;

struct Offer {
  PictureFormat format;
  std::uint8_t tag;  // the picture is one byte, to tell them apart; 0: empty
};

TEST(EmbeddedPicturesTest, AlbumArtBySource) {
  using F = PictureFormat;
  using S = PictureSource;
  const struct {
    const char* what;
    S source;
    std::vector<Offer> offers;
    std::optional<std::uint8_t> art;
  } cases[] = {
      {"ID3: the first JPEG", S::Id3, {{F::Png, 1}, {F::Jpeg, 2}, {F::Jpeg, 3}}, 2},
      {"ID3: a PNG alone is no album art", S::Id3, {{F::Png, 1}}, std::nullopt},
      {"ASF: the last JPEG", S::Asf, {{F::Jpeg, 1}, {F::Png, 2}, {F::Jpeg, 3}}, 3},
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
    ASSERT_EQ(art != nullptr, c.art.has_value());
    if (art) {
      EXPECT_EQ(art->bytes, Bytes{*c.art});
    }
  }
}

TEST(EmbeddedPicturesTest, OneKeptPerFormat) {
  EmbeddedPictures id3, flac;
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
// picture reaches the record in every container, and becomes album art
// where the containers' rules take any format.
TEST(EmbeddedPicturesTest, PngCoversReachTheRecord) {
  const struct {
    const char* file;
    bool albumArt;
  } cases[] = {{"png_cover.mp3", false}, {"png_cover.flac", true}, {"png_cover.m4a", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const TrackInfo info = ReadThroughTable(FixturePath(c.file));
    const EmbeddedPicture* png = info.pictures.Get(PictureFormat::Png);
    ASSERT_NE(png, nullptr);
    EXPECT_TRUE(IsPng(png->bytes));
    EXPECT_EQ(png->mime, "image/png");
    EXPECT_EQ(info.pictures.AlbumArt() == png, c.albumArt);
  }
}

}  // namespace
}  // namespace metadata
