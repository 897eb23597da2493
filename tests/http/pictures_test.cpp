// Pictures over HTTP and the JPEG toolkit: decoding with DCT scaling and
// rotation, scaling, encoding, resized photos, EXIF thumbnails, album art,
// captions and icons. Test photos are made here with libjpeg (and libexif
// for the embedded thumbnail) rather than kept as files.
#include <gtest/gtest.h>

#include <jpeglib.h>
#include <libexif/exif-data.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "http/icon_data.h"
#include "http/jpeg.h"
#include "http/pictures.h"
#include "library/database.h"
#include "tests/http/media_test_support.h"

namespace {

using http::Image;
using http::JpegRotation;
using media_test::AsText;
using media_test::MediaTest;
using media_test::Reply;

// Builds small colour-marked photos and checks that they come back with the right size, turn,
// headers and status, first from direct calls to the image functions and then through HTTP
// requests. Most picture checks take the same path: Marked makes the pixels, EncodeJpeg turns them
// into bytes, the code under test decodes or serves them, and Quadrants reduces the result to four
// letters. The HTTP tests share a fixture that writes files to a temporary directory and adds
// database rows pointing at them. Rotation requests change their row, so the order of requests to
// one item matters.
constexpr std::uint32_t kRed = Image::Pack(255, 0, 0);
constexpr std::uint32_t kGreen = Image::Pack(0, 255, 0);
constexpr std::uint32_t kBlue = Image::Pack(0, 0, 255);

// A picture whose turn can be read back: the top half red with its left
// quarter green, the bottom half blue.
Image Marked(int width, int height) {
  // The top left quadrant is green, the top right red and both bottom ones blue, so an upright
  // picture reads "grbb" and each of the four turns reads differently.
  Image image{width, height, std::vector<std::uint32_t>(static_cast<std::size_t>(width) * height)};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      image.pixels[static_cast<std::size_t>(y) * width + x] = y >= height / 2 ? kBlue : x < width / 2 ? kGreen : kRed;
  return image;
}

// The clear colour of a pixel after JPEG: 'r', 'g', 'b', or '?' for none.
char ColourOf(std::uint32_t p) {
  // Red sits in the highest byte, then green, then blue. JPEG is lossy, so the limits are wide: a
  // channel above 180 counts as full and one below 80 as absent, and a blend at a colour border
  // gives '?'.
  int r = static_cast<int>(p >> 24), g = static_cast<int>((p >> 16) & 0xFF), b = static_cast<int>((p >> 8) & 0xFF);
  if (r > 180 && g < 80 && b < 80) return 'r';
  if (g > 180 && r < 80 && b < 80) return 'g';
  if (b > 180 && r < 80 && g < 80) return 'b';
  return '?';
}

// The colours at the centres of the four quadrants: top-left, top-right,
// bottom-left, bottom-right.
std::string Quadrants(const Image& image) {
  // The samples lie as far as possible from the colour borders, where compression and scaling mix
  // neighbours. A 64 x 32 picture is read at x 16 and 48 and y 8 and 24.
  int x0 = image.width / 4, x1 = image.width * 3 / 4, y0 = image.height / 4, y1 = image.height * 3 / 4;
  return {ColourOf(image.At(x0, y0)), ColourOf(image.At(x1, y0)), ColourOf(image.At(x0, y1)),
          ColourOf(image.At(x1, y1))};
}

// The span only views the string's memory and must not outlive it. Passing a temporary works
// inside a call because the temporary lives until the full expression ends; storing the span would
// leave it dangling.
std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::optional<Image> Decode(const std::string& jpeg) {
  return http::LoadJpegScaled(Bytes(jpeg), 1, JpegRotation::None);
}

// A one-component JPEG, made with libjpeg directly.
std::string GreyJpeg(int width, int height) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  // The error manager has to be in place before jpeg_create_compress, which already reports
  // failures through it. The standard manager ends the process on a fatal error, so no return
  // value is checked below.
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null pointer and zero size libjpeg allocates the output buffer itself and enlarges it
  // as needed. The two variables must stay alive until compression has finished.
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 1;
  info.in_color_space = JCS_GRAYSCALE;
  // The defaults depend on in_color_space, so that is set first; grey input gives a file with a
  // single component. The quality comes after, since the defaults would overwrite it.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(width));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) row[static_cast<std::size_t>(x)] = y < height / 2 ? 250 : 10;  // light top
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  // Finishing flushes the last bytes and sets the final pointer and size, so the buffer is copied
  // only after this call.
  jpeg_finish_compress(&info);
  std::string jpeg(reinterpret_cast<char*>(out), size);
  jpeg_destroy_compress(&info);
  // Destroying the compressor does not release the memory destination's buffer; it belongs to the
  // caller and came from malloc.
  std::free(out);
  return jpeg;
}

// `jpeg` with an EXIF block (APP1) that carries `thumbnail`.
std::string WithExifThumbnail(const std::string& jpeg, const std::string& thumbnail) {
  ExifData* exif = exif_data_new();
  exif_data_set_byte_order(exif, EXIF_BYTE_ORDER_INTEL);
  if (!thumbnail.empty()) {
    // The ExifData takes over this buffer and frees it in exif_data_unref, so it must come from
    // malloc and not point into the string. An empty thumbnail skips the block and leaves the data
    // pointer null and the size 0.
    exif->data = static_cast<unsigned char*>(std::malloc(thumbnail.size()));
    std::memcpy(exif->data, thumbnail.data(), thumbnail.size());
    exif->size = static_cast<unsigned int>(thumbnail.size());
  }
  unsigned char* block = nullptr;
  unsigned int length = 0;
  exif_data_save_data(exif, &block, &length);
  exif_data_unref(exif);
  // The saved block holds the EXIF header and directories as well as the thumbnail, so it has to
  // be longer than the thumbnail alone.
  EXPECT_GT(length, thumbnail.size());
  std::string app1 = "\xFF\xE1";
  // A JPEG segment length is big-endian and counts its own two bytes but not the marker. A block
  // of 600 bytes gives 602, written as 02 5A. Two bytes limit the block to 65533, so the thumbnail
  // must stay small.
  app1 += static_cast<char>((length + 2) >> 8);
  app1 += static_cast<char>((length + 2) & 0xFF);
  app1.append(reinterpret_cast<char*>(block), length);
  std::free(block);
  // The segment goes directly after the two-byte start-of-image marker, ahead of everything else
  // in the file.
  return jpeg.substr(0, 2) + app1 + jpeg.substr(2);
}

// The first value of the first quantisation table (DC of luminance).
int FirstQuantValue(const std::string& jpeg) {
  // FF DB opens a quantisation table segment. Two length bytes and one byte of precision and table
  // number follow, which puts the first value at offset 5. The result is -1 if there is no such
  // segment or it is cut short.
  std::size_t at = jpeg.find("\xFF\xDB");
  if (at == std::string::npos || at + 5 >= jpeg.size()) return -1;
  return static_cast<unsigned char>(jpeg[at + 5]);
}

// --- The toolkit -------------------------------------------------------------

TEST(JpegToolkit, DecodeTurnsThePictureAsAsked) {
  const std::string jpeg = AsText(http::EncodeJpeg(Marked(64, 32)));
  struct Case {
    JpegRotation rotation;
    int width, height;
    const char* quadrants;  // TL TR BL BR
  };
  // Turns are clockwise. For a quarter turn the old bottom left moves to the top left, the old top
  // left to the top right, the old bottom right to the bottom left and the old top right to the
  // bottom right, so "grbb" becomes "bgbr" and 64 x 32 becomes 32 x 64.
  const Case cases[] = {
      {JpegRotation::None, 64, 32, "grbb"},
      {JpegRotation::Quarter, 32, 64, "bgbr"},
      {JpegRotation::Half, 64, 32, "bbrg"},
      {JpegRotation::ThreeQuarters, 32, 64, "rbgb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.rotation));
    std::optional<Image> image = http::LoadJpegScaled(Bytes(jpeg), 1, c.rotation);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    EXPECT_EQ(Quadrants(*image), c.quadrants);
  }
  EXPECT_EQ(http::RotationForDegrees(90), JpegRotation::Quarter);
  EXPECT_EQ(http::RotationForDegrees(180), JpegRotation::Half);
  EXPECT_EQ(http::RotationForDegrees(270), JpegRotation::ThreeQuarters);
  // An angle that is not a multiple of 90 counts as no turn.
  EXPECT_EQ(http::RotationForDegrees(45), JpegRotation::None);
}

// A one-component file must still come out as packed colour pixels with equal channels, and
// turning must work on it as it does on colour.
TEST(JpegToolkit, GreyPicturesAreTurnedToo) {
  const std::string jpeg = GreyJpeg(32, 16);  // light top half, dark bottom
  std::optional<Image> upright = http::LoadJpegScaled(Bytes(jpeg), 1, JpegRotation::None);
  std::optional<Image> turned = http::LoadJpegScaled(Bytes(jpeg), 1, JpegRotation::Quarter);
  ASSERT_TRUE(upright && turned);
  EXPECT_GT(upright->At(4, 2) >> 24, 200u);
  EXPECT_EQ(upright->At(4, 2) >> 24, (upright->At(4, 2) >> 16) & 0xFF);  // R = G
  EXPECT_EQ(turned->width, 16);
  EXPECT_EQ(turned->height, 32);
  // The light top is on the right after a quarter turn.
  EXPECT_GT(turned->At(13, 16) >> 24, 200u);
  // A clockwise quarter turn sends row y of the 16-row picture to column 15 - y. The light row 2
  // lands in column 13, and the dark row 13 in column 2.
  EXPECT_LT(turned->At(2, 16) >> 24, 50u);
}

TEST(JpegToolkit, DctScalingAndRefusals) {
  const std::string jpeg = AsText(http::EncodeJpeg(Marked(64, 32)));
  // Both sides divide evenly by each of these, so no rounding is involved: at 8 the picture is 8 x
  // 4.
  for (int denominator : {1, 2, 4, 8}) {
    std::optional<Image> image = http::LoadJpegScaled(Bytes(jpeg), denominator, JpegRotation::None);
    ASSERT_TRUE(image) << denominator;
    EXPECT_EQ(image->width, 64 / denominator);
    EXPECT_EQ(image->height, 32 / denominator);
  }
  // Denominators other than the four above give no picture instead of being rounded to a near one.
  EXPECT_FALSE(http::LoadJpegScaled(Bytes(jpeg), 3, JpegRotation::None));
  EXPECT_FALSE(http::LoadJpegScaled(Bytes(jpeg), 0, JpegRotation::None));
  EXPECT_FALSE(http::LoadJpegScaled(Bytes("not a picture at all"), 1, JpegRotation::None));
  // Twenty bytes keep the start-of-image marker but end before any picture data, so the failure
  // comes later in decoding than for the plain text above.
  EXPECT_FALSE(http::LoadJpegScaled(Bytes(jpeg.substr(0, 20)), 1, JpegRotation::None));
  // A std::string argument is taken as a file path, while a span is taken as the JPEG itself. That
  // is why the other calls wrap their data in Bytes.
  EXPECT_FALSE(http::LoadJpegScaled(std::string("/nonexistent/photo.jpg"), 1, JpegRotation::None));
}

TEST(JpegToolkit, EachDecodeRecoversOnItsOwnAcrossThreads) {
  const std::string good = AsText(http::EncodeJpeg(Marked(64, 32)));
  std::string bad = good;
  bad[0] = 'x';  // no start-of-image marker: libjpeg gives up on it
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it while threads run. The
    // rest is captured by reference, which holds only because all threads are joined before these
    // locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Adding the thread number makes neighbouring threads start on opposite inputs, so failing
        // and successful decodes can overlap, and each thread also switches between them on every
        // pass.
        bool useGood = (i + t) % 2 == 0;
        std::optional<Image> image = http::LoadJpegScaled(Bytes(useGood ? good : bad), 2, JpegRotation::None);
        // Counts a good file that fails, a bad file that decodes, and a good file whose pixels are
        // wrong. At denominator 2 the picture is 32 x 16, still large enough for clear quadrants.
        if (useGood != image.has_value() || (image && Quadrants(*image) != "grbb")) ++wrong;
        if (http::EncodeJpeg(Marked(16, 16)).empty()) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

TEST(JpegToolkit, ScaleImageAveragesBoxesAndEnlargesByNearestNeighbour) {
  // 4 x 4 with a different red value in every pixel: red = 10 * (y * 4 + x).
  Image source{4, 4, {}};
  // Red rises in steps of 10 from 0 to 150. Green and blue stay constant, so a channel leaking
  // into another during averaging would show in the comparison below.
  for (int i = 0; i < 16; ++i) source.pixels.push_back(Image::Pack(static_cast<unsigned>(10 * i), 0, 200));
  std::optional<Image> half = http::ScaleImage(source, 2, 2);
  ASSERT_TRUE(half);
  // Top-left box: 0, 10, 40, 50 -> 25; top-right: 20, 30, 60, 70 -> 45 ...
  const unsigned means[] = {25, 45, 105, 125};
  // Each target pixel is the mean of a 2 x 2 box. The bottom left box holds 80, 90, 120 and 130,
  // which gives 105; all four means are whole numbers, so the comparison is exact.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(half->pixels[static_cast<std::size_t>(i)], Image::Pack(means[i], 0, 200)) << i;
  }

  Image two{2, 1, {kRed, kBlue}};
  std::optional<Image> big = http::ScaleImage(two, 4, 2);
  ASSERT_TRUE(big);
  // Each source pixel is doubled across and the single row is repeated, with no blending between
  // red and blue.
  const std::uint32_t expected[] = {kRed, kRed, kBlue, kBlue, kRed, kRed, kBlue, kBlue};
  EXPECT_EQ(big->pixels, std::vector<std::uint32_t>(std::begin(expected), std::end(expected)));

  // Narrower but not lower still enlarges (nearest neighbour both ways).
  std::optional<Image> tall = http::ScaleImage(two, 3, 1);
  ASSERT_TRUE(tall);
  // Target column x takes source column x * 2 / 3 rounded down: columns 0, 1 and 2 read 0, 0 and
  // 1.
  EXPECT_EQ(tall->pixels, (std::vector<std::uint32_t>{kRed, kRed, kBlue}));

  EXPECT_FALSE(http::ScaleImage(source, 0, 2));
  EXPECT_FALSE(http::ScaleImage(source, 2, -1));
  EXPECT_FALSE(http::ScaleImage(Image{}, 2, 2));
  // Each side alone is a positive int, but together they ask for 2^40 pixels. The refusal has to
  // come before such a buffer is allocated.
  EXPECT_FALSE(http::ScaleImage(source, 1 << 20, 1 << 20));
}

TEST(JpegToolkit, EncodeWritesQuality96) {
  std::vector<std::uint8_t> bytes = http::EncodeJpeg(Marked(64, 32));
  ASSERT_GT(bytes.size(), 4u);
  const std::string jpeg = AsText(bytes);
  EXPECT_TRUE(jpeg.starts_with("\xFF\xD8"));
  EXPECT_TRUE(jpeg.ends_with("\xFF\xD9"));
  // The standard luminance DC value 16 scaled to 8 percent.
  EXPECT_EQ(FirstQuantValue(jpeg), 1);
  std::optional<Image> back = Decode(jpeg);
  ASSERT_TRUE(back);
  EXPECT_EQ(Quadrants(*back), "grbb");
  EXPECT_TRUE(http::EncodeJpeg(Image{}).empty());
  // An image must hold width times height pixels. Here 1 is supplied where 16 are needed, and the
  // encoder answers with an empty result instead of reading past the vector.
  EXPECT_TRUE(http::EncodeJpeg(Image{4, 4, {kRed}}).empty());  // pixels missing
}

TEST(ResizeRules, TargetSizeAndDecodeScale) {
  struct Case {
    // Capitals are the source size and the words are the box asked for; the small letters below
    // are the size expected to fit inside that box.
    int W, H, width, height;
    int w, h, denominator;
  };
  // The shorter side matches a ratio cut to whole 1024ths. For 4000 x 3000 into 160 x 160, 160 *
  // 1024 / 4000 gives 40, and 40 * 3000 / 1024 gives 117, not 120. If the height would exceed the
  // box, the height leads instead, as with 100 x 50. The last row would compute a height of 0 and
  // is raised to 1.
  const Case cases[] = {
      {4000, 3000, 160, 160, 160, 117, 8}, {4000, 3000, 640, 480, 640, 477, 2}, {4000, 3000, 1024, 768, 1024, 767, 1},
      {3000, 4000, 160, 160, 117, 160, 8}, {1000, 1000, 100, 50, 49, 50, 8},    {4000, 3000, 251, 187, 251, 187, 4},
      {64, 32, 64, 64, 64, 32, 1},         {100000, 10, 50, 50, 50, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.W) + "x" + std::to_string(c.H) + " into " + std::to_string(c.width) + "x" +
                 std::to_string(c.height));
    http::TargetSize t = http::ResizedTarget(c.W, c.H, c.width, c.height);
    EXPECT_EQ(t.width, c.w);
    EXPECT_EQ(t.height, c.h);
    // In these cases a reduced decode keeps at least twice the target on both sides, leaving
    // pixels for the averaging step. Width 640 from 4000 allows 2, since a quarter is only 1000,
    // while 1024 needs 2048 and gets the full decode.
    EXPECT_EQ(http::DecodeDenominator(c.W, c.H, t.width, t.height), c.denominator);
  }
}

// --- Resized photos over HTTP -------------------------------------------------

class PicturesTest : public MediaTest {
 protected:
  // A JPEG file of the marked picture; returns its path.
  std::string Photo(const std::string& name, int width, int height) {
    std::string path = dir_.File(name);
    media_test::WriteFile(path, AsText(http::EncodeJpeg(Marked(width, height))));
    return path;
  }
  std::string Resized(std::int64_t id, const std::string& query = "") {
    return "/Resized/" + std::to_string(id) + ".jpg" + query;
  }
  std::optional<std::string> Rotation(std::int64_t id) {
    return library::LibraryQueryText("SELECT ROTATION from DETAILS where ID = %lld", static_cast<long long>(id));
  }
  // Stores an ALBUM_ART row with `bytes` and the BUFFERSIZE given.
  std::int64_t AddAlbumArt(const std::string& bytes, long long bufferSize) {
    // The lock is held to the end of the function, past the row id lookup. SQLite keeps the last
    // row id per connection, so an insert by someone else in between would change the answer.
    library::ConnectionLock lock;
    library::Statement insert = library::Statement::Prepare(
        library::LibraryConnection(), "INSERT into ALBUM_ART (PATH, BUFFERSIZE, BUFFER) VALUES (?, ?, ?)");
    EXPECT_TRUE(insert);
    insert.BindText(1, "/music/a.flac");
    // The size column is bound separately from the blob, so a test can store a size that disagrees
    // with the bytes.
    insert.BindInt64(2, bufferSize);
    insert.BindBlob(3, Bytes(bytes));
    EXPECT_EQ(insert.Step(), SQLITE_DONE);
    return sqlite3_last_insert_rowid(library::LibraryConnection());
  }
};

// DLNA.ORG_CI=1 marks the content as converted, which fits a photo that was scaled for the answer.
constexpr const char* kSmallFeatures =
    "DLNA.ORG_PN=JPEG_SM;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=00F00000000000000000000000000000";

TEST_F(PicturesTest, ResizedPhotoOfFourThousandByThreeThousand) {
  std::int64_t id = AddItem(Photo("big.jpg", 4000, 3000), "image/jpeg", "JPEG_LRG", "4000x3000");

  Reply chunked = Request(Resized(id, "?width=160,height=160"));
  ASSERT_EQ(chunked.status, 200) << chunked.head;
  // Comparing the raw start of the reply fixes the order of the first headers as well as their
  // values.
  EXPECT_TRUE(chunked.raw.starts_with("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nConnection: close\r\n"));
  EXPECT_EQ(chunked.Header("contentFeatures.dlna.org"), kSmallFeatures);
  EXPECT_EQ(chunked.Header("transferMode.dlna.org"), "Interactive");
  EXPECT_EQ(chunked.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(chunked.Header("Content-Length"), "<none>");
  std::optional<media_test::Chunked> body = media_test::Dechunk(chunked.body);
  ASSERT_TRUE(body) << "broken chunk framing";
  ASSERT_EQ(body->sizes.size(), 2u);  // one chunk and the zero chunk
  std::optional<Image> picture = Decode(body->data);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 160);
  EXPECT_EQ(picture->height, 117);
  EXPECT_EQ(Quadrants(*picture), "grbb");

  // HTTP/1.0 has no chunked coding, so the same picture must arrive with a Content-Length that
  // equals the body.
  Reply plain = Request(Resized(id, "?width=160,height=160"), "", "GET", "HTTP/1.0");
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.Header("Content-Length"), std::to_string(plain.body.size()));
  EXPECT_EQ(plain.Header("Transfer-Encoding"), "<none>");
  std::optional<Image> again = Decode(plain.body);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->width, 160);
  EXPECT_EQ(again->height, 117);
}

TEST_F(PicturesTest, SizeAndProfileFollowTheStoredResolution) {
  // A small file with a large stored resolution: the answer's size comes
  // from the resolution, the pixels from the file.
  const std::string path = Photo("small.jpg", 64, 32);
  struct Case {
    const char* resolution;
    const char* query;
    int width, height;
    const char* profile;
  };
  // An empty query acts like a 640 x 480 box. Parameters may be split by comma or ampersand, their
  // names ignore case, and an encoded equals sign works; parts without a usable name are skipped.
  // Zero and negative sizes become 1. The profile follows the size sent, so the same resolution
  // gives JPEG_SM at 640 x 477 and JPEG_MED at 1024 x 767.
  const Case cases[] = {
      {"4000x3000", "", 640, 477, "JPEG_SM"},
      {"4000x3000", "?width=1024&height=768", 1024, 767, "JPEG_MED"},
      {"4000x2000", "?width=2000,height=2000", 2000, 1000, "JPEG_LRG"},
      {"1000x1000", "?WIDTH=100,Height=50", 49, 50, "JPEG_SM"},
      {"1000x1000", "?width%3D120,height=120,junk,=5", 120, 119, "JPEG_SM"},
      {"1000x1000", "?width=0,height=-3", 1, 1, "JPEG_SM"},
      // Requests beyond the largest profile are served at 4096 at most.
      {"4000x100", "?width=99999999999999999999999,height=99999", 4096, 102, "JPEG_LRG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.resolution) + c.query);
    std::int64_t id = AddItem(path, "image/jpeg", "", c.resolution);
    // HTTP/1.0 gives an unchunked body, which can be passed to the decoder as it is.
    Reply r = Request(Resized(id, c.query), "", "GET", "HTTP/1.0");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.Header("contentFeatures.dlna.org").starts_with(std::string("DLNA.ORG_PN=") + c.profile + ";"));
    std::optional<Image> picture = Decode(r.body);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, c.width);
    EXPECT_EQ(picture->height, c.height);
  }
}

TEST_F(PicturesTest, RotationIsAddedStoredAndApplied) {
  // The file is 64 x 32; the displayed picture is turned by the stored
  // rotation after the request's is added.
  const std::string path = Photo("turn.jpg", 64, 32);
  struct Case {
    const char* stored;
    const char* query;
    const char* after;  // ROTATION afterwards
    int width, height;
    const char* quadrants;
  };
  // The sum is kept within 0 to 359: 270 + 90 becomes 0, and 0 + 450 becomes 90. An empty stored
  // value counts as 0, and a request without a rotation leaves the column alone but still shows
  // the stored turn.
  const Case cases[] = {
      {"270", "?width=64,height=64,rotation=90", "0", 64, 32, "grbb"},
      {"", "?width=64,height=64,rotation=90", "90", 32, 64, "bgbr"},
      {"0", "?width=64,height=64,rotation%3D180", "180", 64, 32, "bbrg"},
      {"90", "?width=64,height=64&rotation=-90", "0", 64, 32, "grbb"},
      {"0", "?width=64,height=64,Rotation=450", "90", 32, 64, "bgbr"},
      {"180", "?width=64,height=64", "180", 64, 32, "bbrg"},
      {"270", "?width=64,height=64", "270", 32, 64, "rbgb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("stored ") + c.stored + " " + c.query);
    // Each case gets its own row because a GET with a rotation changes the database. Repeating it
    // on one row would turn the picture further each time.
    std::int64_t id = AddItem(path, "image/jpeg", "", "64x32", c.stored);
    Reply r = Request(Resized(id, c.query), "", "GET", "HTTP/1.0");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(Rotation(id).value_or("(null)"), c.after);
    std::optional<Image> picture = Decode(r.body);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, c.width);
    EXPECT_EQ(picture->height, c.height);
    EXPECT_EQ(Quadrants(*picture), c.quadrants);
  }
}

TEST_F(PicturesTest, OddQueriesStillGetAPicture) {
  std::int64_t id = AddItem(Photo("odd.jpg", 64, 32), "image/jpeg", "", "64x32");
  // Covers empty parts, missing names and values, broken percent escapes, numbers too large to
  // hold, repeated equals signs and a second question mark. They all go to one item, so a turn
  // stored by one query carries over to the next.
  const char* queries[] = {"?",           "?&&,,",       "?width=",
                           "?=",          "?%",          "?%zz=1",
                           "?width=12%",  "?rotation=-", "?rotation=99999999999999999999999",
                           "?height=abc", "?x=1=2=3",    "?width=16?height=8"};
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    Reply r = Request(Resized(id, query), "", "GET", "HTTP/1.0");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(Decode(r.body).has_value());
  }
  // The saturated turn is stored as a number of degrees below 360.
  std::optional<std::string> stored = Rotation(id);
  ASSERT_TRUE(stored);
  int degrees = std::atoi(stored->c_str());
  EXPECT_TRUE(degrees >= 0 && degrees < 360) << *stored;
}

TEST_F(PicturesTest, PortraitResolutionWithAQuarterTurnIsLandscape) {
  // Stored 3000x4000 (the file is portrait) with rotation 90: shown 4000 x 3000.
  std::int64_t id = AddItem(Photo("portrait.jpg", 48, 64), "image/jpeg", "", "3000x4000", "90");
  Reply r = Request(Resized(id, "?width=160,height=160"), "", "GET", "HTTP/1.0");
  ASSERT_EQ(r.status, 200);
  std::optional<Image> picture = Decode(r.body);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 160);
  EXPECT_EQ(picture->height, 117);
  // The size comes from the stored resolution with its sides swapped, but the pixels come from the
  // 48 x 64 file, which has to be turned as well to read "bgbr".
  EXPECT_EQ(Quadrants(*picture), "bgbr");
  // The query asks for no rotation, so the stored value must not move.
  EXPECT_EQ(Rotation(id), "90");
}

TEST_F(PicturesTest, ResizedRefusalsAndFailures) {
  const std::string path = Photo("p.jpg", 64, 32);
  media_test::WriteFile(dir_.File("broken.jpg"), "this is not a JPEG file");
  std::int64_t good = AddItem(path, "image/jpeg", "", "64x32");
  std::int64_t noResolution = AddItem(path, "image/jpeg");
  std::int64_t badResolution = AddItem(path, "image/jpeg", "", "large");
  std::int64_t zeroResolution = AddItem(path, "image/jpeg", "", "0x10");
  // The row exists but this file is never written, which separates a missing file from an unknown
  // id.
  std::int64_t missing = AddItem(dir_.File("gone.jpg"), "image/jpeg", "", "64x32");
  std::int64_t broken = AddItem(dir_.File("broken.jpg"), "image/jpeg", "", "64x32");
  struct Case {
    const char* name;
    std::string target;
    std::string headers;
    const char* version;
    int status;
  };
  // Something absent, whether row, resolution or file, gives 404. Something present but unusable,
  // such as a resolution that is not a size or a file that is not a JPEG, gives 500. A 500 for the
  // broken file over HTTP/1.1 also means decoding was tried before the status line went out.
  const Case cases[] = {
      {"range", Resized(good), "Range: bytes=0-\r\n", "HTTP/1.1", 406},
      {"streaming", Resized(good), "transferMode.dlna.org: Streaming\r\n", "HTTP/1.1", 406},
      {"unknown id", Resized(987654), "", "HTTP/1.1", 404},
      {"no resolution", Resized(noResolution), "", "HTTP/1.1", 404},
      {"missing file", Resized(missing), "", "HTTP/1.1", 404},
      {"unreadable resolution", Resized(badResolution), "", "HTTP/1.1", 500},
      {"zero resolution", Resized(zeroResolution), "", "HTTP/1.1", 500},
      {"not a JPEG, chunked", Resized(broken), "", "HTTP/1.1", 500},
      {"not a JPEG, length", Resized(broken), "", "HTTP/1.0", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Request(c.target, c.headers, "GET", c.version);
    EXPECT_EQ(r.status, c.status) << r.head;
    EXPECT_EQ(r.Header("Transfer-Encoding"), "<none>");  // an error page is never chunked
  }
}

TEST_F(PicturesTest, ResizedHeadRequests) {
  std::int64_t id = AddItem(Photo("h.jpg", 64, 32), "image/jpeg", "", "64x32");
  Reply chunked = Request(Resized(id), "", "HEAD");
  EXPECT_EQ(chunked.status, 200);
  EXPECT_EQ(chunked.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(chunked.body, "");
  Reply length = Request(Resized(id), "", "HEAD", "HTTP/1.0");
  EXPECT_EQ(length.status, 200);
  // The length announced for HEAD is compared with a real GET of the same item. This relies on the
  // encoder giving the same bytes each time and on the query not changing the rotation.
  EXPECT_EQ(length.Header("Content-Length"), std::to_string(Request(Resized(id), "", "GET", "HTTP/1.0").body.size()));
  EXPECT_EQ(length.body, "");
}

// --- Thumbnails, album art, captions, icons ---------------------------------------

TEST_F(PicturesTest, ExifThumbnails) {
  const std::string thumbnail = AsText(http::EncodeJpeg(Marked(16, 16)));
  const std::string photo = AsText(http::EncodeJpeg(Marked(64, 32)));
  media_test::WriteFile(dir_.File("exif.jpg"), WithExifThumbnail(photo, thumbnail));
  media_test::WriteFile(dir_.File("plain.jpg"), photo);
  media_test::WriteFile(dir_.File("bare-exif.jpg"), WithExifThumbnail(photo, ""));
  std::int64_t withThumb = AddItem(dir_.File("exif.jpg"), "image/jpeg");
  std::int64_t without = AddItem(dir_.File("plain.jpg"), "image/jpeg");
  std::int64_t exifOnly = AddItem(dir_.File("bare-exif.jpg"), "image/jpeg");
  // The two refusals differ: one file has no EXIF block, the other one
  // without a thumbnail.
  EXPECT_EQ(exif_data_new_from_file(dir_.File("plain.jpg").c_str()), nullptr);
  ExifData* bare = exif_data_new_from_file(dir_.File("bare-exif.jpg").c_str());
  // A fatal check, because the next line reads through the pointer.
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->size, 0u);
  exif_data_unref(bare);
  std::int64_t gone = AddItem(dir_.File("gone.jpg"), "image/jpeg");

  Reply r = Request("/Thumbnails/" + std::to_string(withThumb) + ".jpg");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(r.Header("contentFeatures.dlna.org"), "DLNA.ORG_PN=JPEG_TN;DLNA.ORG_CI=1");
  EXPECT_EQ(r.Header("transferMode.dlna.org"), "Interactive");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(thumbnail.size()));
  // The embedded thumbnail is sent byte for byte and not encoded again. Comparing inside
  // EXPECT_TRUE keeps binary data out of the failure message.
  EXPECT_TRUE(r.body == thumbnail);

  Reply head = Request("/Thumbnails/" + std::to_string(withThumb) + ".jpg", "", "HEAD");
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(thumbnail.size()));
  EXPECT_EQ(head.body, "");

  const std::pair<std::string, int> refusals[] = {
      {"/Thumbnails/" + std::to_string(without) + ".jpg", 404},
      {"/Thumbnails/" + std::to_string(exifOnly) + ".jpg", 404},
      {"/Thumbnails/" + std::to_string(gone) + ".jpg", 404},
      {"/Thumbnails/424242.jpg", 404},
  };
  for (const auto& [target, status] : refusals) EXPECT_EQ(Request(target).status, status) << target;
  EXPECT_EQ(Request("/Thumbnails/" + std::to_string(withThumb) + ".jpg", "Range: bytes=0-\r\n").status, 406);
}

TEST_F(PicturesTest, AlbumArtFromTheStoredBytes) {
  const std::string jpeg = AsText(http::EncodeJpeg(Marked(16, 16)));
  // Zero bytes inside the picture would shorten it if any step on the way treated the blob as a C
  // string.
  const auto& png = http::icons::kSmallPng;  // has zero bytes inside
  const std::string pngText(png.begin(), png.end());
  std::int64_t jpegId = AddAlbumArt(jpeg, static_cast<long long>(jpeg.size()));
  std::int64_t pngId = AddAlbumArt(pngText, static_cast<long long>(pngText.size()));
  std::int64_t emptyId = AddAlbumArt("", 0);
  // The size column claims 500 bytes more than the blob holds. The reply must end with the real
  // bytes and announce their length.
  std::int64_t shortId = AddAlbumArt(jpeg, static_cast<long long>(jpeg.size()) + 500);

  struct Case {
    const char* name;
    std::string target;
    std::string headers;
    int status;
    const char* contentType;
    const char* features;
    std::string body;
  };
  // The id is the number at the start of the name, so "-1.jpg" after it does not matter. The type
  // is taken from the bytes: the PNG asked for as .jpg is still sent as image/png.
  const Case cases[] = {
      {"jpeg", "/AlbumArt/" + std::to_string(jpegId) + "-1.jpg", "", 200, "image/jpeg", "DLNA.ORG_PN=JPEG_TN", jpeg},
      {"png is sniffed", "/AlbumArt/" + std::to_string(pngId) + ".jpg", "", 200, "image/png", "DLNA.ORG_PN=PNG_TN",
       pngText},
      {"size beyond the stored bytes", "/AlbumArt/" + std::to_string(shortId) + ".jpg", "", 200, "image/jpeg",
       "DLNA.ORG_PN=JPEG_TN", jpeg},
      {"nothing stored", "/AlbumArt/" + std::to_string(emptyId) + ".jpg", "", 404, nullptr, nullptr, ""},
      {"unknown", "/AlbumArt/5555.jpg", "", 404, nullptr, nullptr, ""},
      {"range", "/AlbumArt/" + std::to_string(jpegId) + ".jpg", "Range: bytes=0-10\r\n", 406, nullptr, nullptr, ""},
      {"streaming", "/AlbumArt/" + std::to_string(jpegId) + ".jpg", "transferMode.dlna.org: Streaming\r\n", 406,
       nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Request(c.target, c.headers);
    ASSERT_EQ(r.status, c.status);
    // Refused cases have null expectations, which must not reach the string comparisons below.
    if (c.status != 200) continue;
    EXPECT_EQ(r.Header("Content-Type"), c.contentType);
    EXPECT_EQ(r.Header("contentFeatures.dlna.org"), c.features);
    EXPECT_EQ(r.Header("transferMode.dlna.org"), "Interactive");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_TRUE(r.body == c.body);
  }
  Reply head = Request("/AlbumArt/" + std::to_string(pngId) + ".png", "", "HEAD");
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(pngText.size()));
  EXPECT_EQ(head.body, "");
}

TEST_F(PicturesTest, Captions) {
  const std::string subtitles = "1\r\n00:00:01,000 --> 00:00:02,000\r\nHello\r\n";
  media_test::WriteFile(dir_.File("film.srt"), subtitles);
  // %Q makes SQLite quote and escape the paths. Row 8 points at a file that is never written, and
  // id 9 has no row, so the two 404 checks at the end fail for different reasons.
  ASSERT_EQ(library::LibraryExec("INSERT into CAPTIONS (ID, PATH) values (7, %Q), (8, %Q)",
                                 dir_.File("film.srt").c_str(), dir_.File("gone.srt").c_str()),
            0);
  // Captions ignore the range and the transfer mode: all three requests get the whole file with
  // status 200, whereas photos and album art answer 406 to the same headers.
  for (const char* headers : {"", "Range: bytes=5-10\r\n", "transferMode.dlna.org: Streaming\r\n"}) {
    SCOPED_TRACE(headers);
    Reply r = Request("/Captions/7.srt", headers);
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.raw.starts_with("HTTP/1.1 200 OK\r\nContent-Type: smi/caption\r\nContent-Length: " +
                                  std::to_string(subtitles.size()) + "\r\nConnection: close\r\n"));
    EXPECT_EQ(r.body, subtitles);
  }
  EXPECT_EQ(Request("/Captions/7.srt", "", "HEAD").body, "");
  EXPECT_EQ(Request("/Captions/8.srt").status, 404);
  EXPECT_EQ(Request("/Captions/9.srt").status, 404);
}

TEST_F(PicturesTest, Icons) {
  struct Case {
    const char* name;
    int status;
    const char* contentType;
    std::size_t bytes;
    int side;
  };
  // Names must match exactly, so other capitals, a query string or an empty name give 404. The
  // byte counts are those of the built-in icons and have to be updated together with the artwork.
  const Case cases[] = {
      {"sm.png", 200, "image/png", 2068, 16}, {"lrg.png", 200, "image/png", 3997, 32},
      {"sm.jpg", 200, "image/jpeg", 948, 16}, {"lrg.jpg", 200, "image/jpeg", 1554, 32},
      {"big.png", 404, nullptr, 0, 0},        {"sm.png?x=1", 404, nullptr, 0, 0},
      {"SM.PNG", 404, nullptr, 0, 0},         {"", 404, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Request(std::string("/icons/") + c.name);
    ASSERT_EQ(r.status, c.status);
    if (c.status != 200) continue;
    EXPECT_EQ(r.Header("Content-Type"), c.contentType);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.bytes));
    ASSERT_EQ(r.body.size(), c.bytes);
    if (std::string(c.contentType) == "image/png") {
      EXPECT_TRUE(r.body.starts_with("\x89PNG\r\n\x1A\n"));
      // IHDR: width and height, 8 bits, colour type 6 (RGBA).
      EXPECT_EQ(r.body.substr(16, 10), std::string("\0\0\0", 3) + static_cast<char>(c.side) + std::string("\0\0\0", 3) +
                                           static_cast<char>(c.side) + "\x08\x06");
    } else {
      std::optional<Image> picture = Decode(r.body);
      ASSERT_TRUE(picture);
      EXPECT_EQ(picture->width, c.side);
      EXPECT_EQ(picture->height, c.side);
    }
  }
  EXPECT_EQ(Request("/icons/sm.png", "", "HEAD").body, "");
}

// The built-in bytes are the artwork files the generator wrote beside it.
TEST(IconData, MatchesTheArtworkFiles) {
  // Reads the files from the source tree through the path compiled in as ZMS_SOURCE_DIR, so the
  // test needs that tree at run time. Changing an icon file without regenerating the built-in
  // bytes makes it fail.
  for (const http::Icon& icon : http::BuiltInIcons()) {
    SCOPED_TRACE(icon.name);
    std::FILE* file =
        std::fopen((std::string(ZMS_SOURCE_DIR) + "/resources/icons/" + std::string(icon.name)).c_str(), "rb");
    ASSERT_NE(file, nullptr);
    std::string bytes;
    char buffer[4096];
    // The loop stops when fread returns 0, and a short read appends only the bytes it delivered.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.append(buffer, n);
    std::fclose(file);
    EXPECT_TRUE(bytes == std::string(icon.bytes.begin(), icon.bytes.end()));
  }
}

}  // namespace
