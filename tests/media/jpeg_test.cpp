// The JPEG toolkit: decoding with DCT scaling and rotation, grey pictures,
// refusals, recovery from broken input on many threads at once, scaling
// and encoding. Test pictures are made here rather than kept as files.
#include <gtest/gtest.h>

#include <jpeglib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "media/jpeg.h"
#include "tests/media/picture_test_support.h"

namespace {

using namespace media_test;

// A one-component JPEG, made with libjpeg directly.
std::string GreyJpeg(int width, int height) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  // The error manager must be in place before jpeg_create_compress, which can already report
  // errors through it. The standard one ends the process on a fatal error, so width and height
  // must be positive and within libjpeg's limit.
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // Starting from a null pointer and size 0, libjpeg allocates the buffer itself and grows it as
  // needed; the caller frees it.
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 1;
  info.in_color_space = JCS_GRAYSCALE;
  // The defaults are derived from in_color_space, so that has to be set first; grey input then
  // gives a one-component file.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(width));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) row[static_cast<std::size_t>(x)] = y < height / 2 ? 250 : 10;  // light top
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  // out and size are final only after jpeg_finish_compress. jpeg_destroy_compress does not release
  // the buffer, hence the separate free after the copy.
  std::string jpeg(reinterpret_cast<char*>(out), size);
  jpeg_destroy_compress(&info);
  std::free(out);
  return jpeg;
}

// The first value of the first quantisation table (DC of luminance).
int FirstQuantValue(const std::string& jpeg) {
  // After the two marker bytes come two length bytes and one byte for precision and table number,
  // so the first value sits at offset 5. A missing marker or a file that ends too early gives -1.
  std::size_t at = jpeg.find("\xFF\xDB");
  if (at == std::string::npos || at + 5 >= jpeg.size()) return -1;
  return static_cast<unsigned char>(jpeg[at + 5]);
}

// The turns are clockwise: the marked picture reads "grbb" upright, and a quarter turn brings
// bottom-left to top-left and top-left to top-right, hence "bgbr". Quarter turns also swap width
// and height.
TEST(JpegToolkit, DecodeTurnsThePictureAsAsked) {
  const std::string jpeg = AsText(media::EncodeJpeg(Marked(64, 32)));
  struct Case {
    JpegRotation rotation;
    int width, height;
    const char* quadrants;  // TL TR BL BR
  };
  const Case cases[] = {
      {JpegRotation::None, 64, 32, "grbb"},
      {JpegRotation::Quarter, 32, 64, "bgbr"},
      {JpegRotation::Half, 64, 32, "bbrg"},
      {JpegRotation::ThreeQuarters, 32, 64, "rbgb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.rotation));
    std::optional<Image> image = media::LoadJpegScaled(Bytes(jpeg), 1, c.rotation);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    EXPECT_EQ(Quadrants(*image), c.quadrants);
  }
  EXPECT_EQ(media::RotationForDegrees(90), JpegRotation::Quarter);
  EXPECT_EQ(media::RotationForDegrees(180), JpegRotation::Half);
  EXPECT_EQ(media::RotationForDegrees(270), JpegRotation::ThreeQuarters);
  EXPECT_EQ(media::RotationForDegrees(45), JpegRotation::None);
}

TEST(JpegToolkit, GreyPicturesAreTurnedToo) {
  const std::string jpeg = GreyJpeg(32, 16);  // light top half, dark bottom
  std::optional<Image> upright = media::LoadJpegScaled(Bytes(jpeg), 1, JpegRotation::None);
  std::optional<Image> turned = media::LoadJpegScaled(Bytes(jpeg), 1, JpegRotation::Quarter);
  ASSERT_TRUE(upright && turned);
  EXPECT_GT(upright->At(4, 2) >> 24, 200u);
  EXPECT_EQ(upright->At(4, 2) >> 24, (upright->At(4, 2) >> 16) & 0xFF);  // R = G
  // Source row y lands in column 15 - y, so column 13 shows row 2 (light) and column 2 shows row
  // 13 (dark).
  EXPECT_EQ(turned->width, 16);
  EXPECT_EQ(turned->height, 32);
  // The light top is on the right after a quarter turn.
  EXPECT_GT(turned->At(13, 16) >> 24, 200u);
  EXPECT_LT(turned->At(2, 16) >> 24, 50u);
}

TEST(JpegToolkit, DctScalingAndRefusals) {
  const std::string jpeg = AsText(media::EncodeJpeg(Marked(64, 32)));
  for (int denominator : {1, 2, 4, 8}) {
    std::optional<Image> image = media::LoadJpegScaled(Bytes(jpeg), denominator, JpegRotation::None);
    ASSERT_TRUE(image) << denominator;
    EXPECT_EQ(image->width, 64 / denominator);
    EXPECT_EQ(image->height, 32 / denominator);
  }
  EXPECT_FALSE(media::LoadJpegScaled(Bytes(jpeg), 3, JpegRotation::None));
  EXPECT_FALSE(media::LoadJpegScaled(Bytes(jpeg), 0, JpegRotation::None));
  EXPECT_FALSE(media::LoadJpegScaled(Bytes("not a picture at all"), 1, JpegRotation::None));
  // Twenty bytes still begin like a JPEG but end before there is any image data, so the failure
  // comes later than with the plain text above.
  EXPECT_FALSE(media::LoadJpegScaled(Bytes(jpeg.substr(0, 20)), 1, JpegRotation::None));
  EXPECT_FALSE(media::LoadJpegScaled(std::string("/nonexistent/photo.jpg"), 1, JpegRotation::None));
}

TEST(JpegToolkit, EachDecodeRecoversOnItsOwnAcrossThreads) {
  const std::string good = AsText(media::EncodeJpeg(Marked(64, 32)));
  std::string bad = good;
  bad[0] = 'x';  // no start-of-image marker: libjpeg gives up on it
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it; the pictures and the counter are shared by
    // reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // At each i two threads take the good file and two the bad one, and each thread
        // alternates, so failed and successful decodes overlap and follow one another.
        bool useGood = (i + t) % 2 == 0;
        std::optional<Image> image = media::LoadJpegScaled(Bytes(useGood ? good : bad), 2, JpegRotation::None);
        if (useGood != image.has_value() || (image && Quadrants(*image) != "grbb")) ++wrong;
        if (media::EncodeJpeg(Marked(16, 16)).empty()) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

TEST(JpegToolkit, ScaleImageAveragesBoxesAndEnlargesByNearestNeighbour) {
  // 4 x 4 with a different red value in every pixel: red = 10 * (y * 4 + x).
  Image source{4, 4, {}};
  for (int i = 0; i < 16; ++i) source.pixels.push_back(Image::Pack(static_cast<unsigned>(10 * i), 0, 200));
  std::optional<Image> half = media::ScaleImage(source, 2, 2);
  // The lower boxes work the same way: 80, 90, 120, 130 give 105 and 100, 110, 140, 150 give 125.
  ASSERT_TRUE(half);
  // Top-left box: 0, 10, 40, 50 -> 25; top-right: 20, 30, 60, 70 -> 45 ...
  const unsigned means[] = {25, 45, 105, 125};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(half->pixels[static_cast<std::size_t>(i)], Image::Pack(means[i], 0, 200)) << i;
  }

  Image two{2, 1, {kRed, kBlue}};
  std::optional<Image> big = media::ScaleImage(two, 4, 2);
  ASSERT_TRUE(big);
  const std::uint32_t expected[] = {kRed, kRed, kBlue, kBlue, kRed, kRed, kBlue, kBlue};
  EXPECT_EQ(big->pixels, std::vector<std::uint32_t>(std::begin(expected), std::end(expected)));

  // Narrower but not lower still enlarges (nearest neighbour both ways).
  std::optional<Image> tall = media::ScaleImage(two, 3, 1);
  // The expected pixels fit source column x * 2 / 3 rounded down: 0, 0, 1.
  ASSERT_TRUE(tall);
  EXPECT_EQ(tall->pixels, (std::vector<std::uint32_t>{kRed, kRed, kBlue}));

  EXPECT_FALSE(media::ScaleImage(source, 0, 2));
  EXPECT_FALSE(media::ScaleImage(source, 2, -1));
  EXPECT_FALSE(media::ScaleImage(Image{}, 2, 2));
  // This would be 2^40 pixels; the call must refuse it rather than try to allocate them.
  EXPECT_FALSE(media::ScaleImage(source, 1 << 20, 1 << 20));
}

// At quality 96 libjpeg scales its tables by 200 - 2 * 96 = 8 percent, and (16 * 8 + 50) / 100 is
// 1. Quality 95 would give (16 * 10 + 50) / 100 = 2, so a lower setting shows up in this value.
TEST(JpegToolkit, EncodeWritesQuality96) {
  std::vector<std::uint8_t> bytes = media::EncodeJpeg(Marked(64, 32));
  ASSERT_GT(bytes.size(), 4u);
  const std::string jpeg = AsText(bytes);
  EXPECT_TRUE(jpeg.starts_with("\xFF\xD8"));
  EXPECT_TRUE(jpeg.ends_with("\xFF\xD9"));
  // The standard luminance DC value 16 scaled to 8 percent.
  EXPECT_EQ(FirstQuantValue(jpeg), 1);
  std::optional<Image> back = Decode(jpeg);
  ASSERT_TRUE(back);
  EXPECT_EQ(Quadrants(*back), "grbb");
  EXPECT_TRUE(media::EncodeJpeg(Image{}).empty());
  EXPECT_TRUE(media::EncodeJpeg(Image{4, 4, {kRed}}).empty());  // pixels missing
}

}  // namespace
