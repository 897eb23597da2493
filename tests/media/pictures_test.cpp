// Pictures over HTTP: resized photos, EXIF thumbnails, album art, captions
// and icons. Test photos are made here with libjpeg (and libexif for the
// embedded thumbnail) rather than kept as files.
#include <gtest/gtest.h>

#include <libexif/exif-data.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "media/icon_data.h"
#include "media/jpeg.h"
#include "media/pictures.h"
#include "tests/media/media_test_support.h"
#include "tests/media/picture_test_support.h"

namespace {

using media_test::AsText;
using media_test::Bytes;
using media_test::Decode;
using media_test::Image;
using media_test::Marked;
using media_test::MediaTest;
using media_test::Quadrants;
using media_test::Reply;

// `jpeg` with an EXIF block (APP1) that carries `thumbnail`.
std::string WithExifThumbnail(const std::string& jpeg, const std::string& thumbnail) {
  ExifData* exif = exif_data_new();
  exif_data_set_byte_order(exif, EXIF_BYTE_ORDER_INTEL);
  if (!thumbnail.empty()) {
    // The ExifData takes ownership of this buffer and releases it with free when unreferenced, so
    // it must be a malloc copy and not point into the string.
    exif->data = static_cast<unsigned char*>(std::malloc(thumbnail.size()));
    std::memcpy(exif->data, thumbnail.data(), thumbnail.size());
    exif->size = static_cast<unsigned int>(thumbnail.size());
  }
  unsigned char* block = nullptr;
  unsigned int length = 0;
  // libexif allocates the block and starts it with the "Exif" identifier, so it can follow the
  // segment length directly. It is separate from the ExifData and stays valid after the unref,
  // until the free below.
  exif_data_save_data(exif, &block, &length);
  exif_data_unref(exif);
  EXPECT_GT(length, thumbnail.size());
  std::string app1 = "\xFF\xE1";
  // The segment length is stored high byte first and counts its own two bytes but not the marker:
  // a block of 700 bytes gives 702, written as 02 BE. The field has 16 bits, so the block may be
  // at most 65533 bytes.
  app1 += static_cast<char>((length + 2) >> 8);
  app1 += static_cast<char>((length + 2) & 0xFF);
  app1.append(reinterpret_cast<char*>(block), length);
  std::free(block);
  // The start-of-image marker must stay first, so the segment goes in right after those two bytes.
  return jpeg.substr(0, 2) + app1 + jpeg.substr(2);
}

// The target keeps the picture's proportions inside the requested box. The denominator is then
// chosen from that target, not from the box, so the two functions are checked as a chain.
TEST(ResizeRules, TargetSizeAndDecodeScale) {
  struct Case {
    int W, H, width, height;
    int w, h, denominator;
  };
  // The sizes fit a 10-bit fixed-point ratio rounded down at each step: for 4000 x 3000 into 160,
  // 160 * 1024 / 4000 is 40, and 40 * 3000 / 1024 is 117, not the exact 120. If the height
  // overshoots the box, the width is derived from it instead, as in 1000 x 1000 into 100 x 50,
  // which gives 49 x 50. A side never drops below 1. The denominators leave the decoded picture at
  // least twice the target: width 251 gets 4 because 4000 / 8 / 2 is only 250.
  const Case cases[] = {
      {4000, 3000, 160, 160, 160, 117, 8}, {4000, 3000, 640, 480, 640, 477, 2}, {4000, 3000, 1024, 768, 1024, 767, 1},
      {3000, 4000, 160, 160, 117, 160, 8}, {1000, 1000, 100, 50, 49, 50, 8},    {4000, 3000, 251, 187, 251, 187, 4},
      {64, 32, 64, 64, 64, 32, 1},         {100000, 10, 50, 50, 50, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.W) + "x" + std::to_string(c.H) + " into " + std::to_string(c.width) + "x" +
                 std::to_string(c.height));
    media::TargetSize t = media::ResizedTarget(c.W, c.H, c.width, c.height);
    EXPECT_EQ(t.width, c.w);
    EXPECT_EQ(t.height, c.h);
    EXPECT_EQ(media::DecodeDenominator(c.W, c.H, t.width, t.height), c.denominator);
  }
}

// --- Resized photos over HTTP -------------------------------------------------

class PicturesTest : public MediaTest {
 protected:
  // A JPEG file of the marked picture; returns its path.
  std::string Photo(const std::string& name, int width, int height) {
    // The file is written into the test's own folder, and the returned path is what AddItem stores
    // in the row.
    std::string path = dir_.File(name);
    media_test::WriteFile(path, AsText(media::EncodeJpeg(Marked(width, height))));
    return path;
  }
  // The query has to bring its own question mark; an empty one asks for the default size.
  std::string Resized(std::int64_t id, const std::string& query = "") {
    return "/Resized/" + std::to_string(id) + ".jpg" + query;
  }
  // Reads the column back from the library, so a test sees what a request has stored there.
  std::optional<std::string> Rotation(std::int64_t id) { return library_test::DetailsValue(id, "ROTATION"); }
  // Stores an ALBUM_ART row with `bytes` and the BUFFERSIZE given.
  std::int64_t AddAlbumArt(const std::string& bytes, long long bufferSize) {
    // The size is passed apart from the bytes so that a test can make the two disagree.
    return library_test::AddAlbumArtRow(bytes, bufferSize);
  }
};

// Profile expected for the 160 x 117 answer: it describes the picture sent, while the row in the
// test below says JPEG_LRG for the original.
constexpr const char* kSmallFeatures =
    "DLNA.ORG_PN=JPEG_SM;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=00F00000000000000000000000000000";

TEST_F(PicturesTest, ResizedPhotoOfFourThousandByThreeThousand) {
  std::int64_t id = AddItem(Photo("big.jpg", 4000, 3000), "image/jpeg", "JPEG_LRG", "4000x3000");

  // HTTP/1.1 without a length gives a chunked answer; the HTTP/1.0 request further down gets the
  // same picture with a Content-Length, as that version has no chunked coding.
  Reply chunked = Request(Resized(id, "?width=160,height=160"));
  ASSERT_EQ(chunked.status, 200) << chunked.head;
  // Comparing the raw text also fixes the order of the first headers, which the lookups by name
  // below do not.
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
  // The quadrants show that the picture kept its orientation through decoding, scaling and
  // encoding.
  EXPECT_EQ(Quadrants(*picture), "grbb");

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
  // Without a query the box is 640 x 480, which gives 640 x 477. Parameters may be split by a
  // comma or an ampersand, names ignore case, and %3D counts as an equals sign; junk between them
  // is skipped. Zero and negative sides end up as 1. In the last case the width is cut to 4096,
  // and 4096 * 1024 / 4000 = 1048, times 100 / 1024, gives a height of 102.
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
    // HTTP/1.0 keeps the body free of chunk framing, so it can be decoded as it is.
    Reply r = Request(Resized(id, c.query), "", "GET", "HTTP/1.0");
    ASSERT_EQ(r.status, 200);
    // The closing semicolon makes the whole profile name match, not just its beginning.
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
  // The sum is taken modulo 360: 270 + 90 gives 0, 90 - 90 gives 0, and 0 + 450 gives 90. An empty
  // stored value counts as 0. The last two cases ask for no turn: the stored one is still applied
  // and stays as it was.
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
    // A request with a rotation changes the row, so each case needs a fresh one; a shared row
    // would carry the turn of one case into the next.
    std::int64_t id = AddItem(path, "image/jpeg", "", "64x32", c.stored);
    Reply r = Request(Resized(id, c.query), "", "GET", "HTTP/1.0");
    ASSERT_EQ(r.status, 200);
    // The stored value is the sum, not the requested turn, so a client that repeats the request
    // turns the picture further.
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
  const char* queries[] = {"?",           "?&&,,",       "?width=",
                           "?=",          "?%",          "?%zz=1",
                           "?width=12%",  "?rotation=-", "?rotation=99999999999999999999999",
                           "?height=abc", "?x=1=2=3",    "?width=16?height=8"};
  // The queries share one row, so a rotation stored by one of them stays in force for those after
  // it. Each answer must still be a picture that decodes, not merely have status 200.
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
  // The quarter turn swaps the stored 3000 x 4000 before the size is worked out, giving 160 x 117;
  // without the swap it would be 117 x 160. The request has no rotation of its own, so the row
  // must still say 90 afterwards.
  Reply r = Request(Resized(id, "?width=160,height=160"), "", "GET", "HTTP/1.0");
  ASSERT_EQ(r.status, 200);
  std::optional<Image> picture = Decode(r.body);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 160);
  EXPECT_EQ(picture->height, 117);
  EXPECT_EQ(Quadrants(*picture), "bgbr");
  EXPECT_EQ(Rotation(id), "90");
}

TEST_F(PicturesTest, ResizedRefusalsAndFailures) {
  const std::string path = Photo("p.jpg", 64, 32);
  media_test::WriteFile(dir_.File("broken.jpg"), "this is not a JPEG file");
  // Apart from one property each, the rows are alike, so a refusal can be put down to that
  // property; the good row is refused only because of the Streaming header.
  std::int64_t good = AddItem(path, "image/jpeg", "", "64x32");
  std::int64_t noResolution = AddItem(path, "image/jpeg");
  std::int64_t badResolution = AddItem(path, "image/jpeg", "", "large");
  std::int64_t zeroResolution = AddItem(path, "image/jpeg", "", "0x10");
  std::int64_t missing = AddItem(dir_.File("gone.jpg"), "image/jpeg", "", "64x32");
  std::int64_t broken = AddItem(dir_.File("broken.jpg"), "image/jpeg", "", "64x32");
  struct Case {
    const char* name;
    std::string target;
    std::string headers;
    const char* version;
    int status;
  };
  // An unknown row, a row without a resolution and a file that is gone count as not found (404). A
  // resolution that cannot be used, or a file that does not decode, is a failure of the server
  // (500).
  const Case cases[] = {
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
    // The broken file must give 500 on HTTP/1.1 too. That works only if the picture is decoded
    // before the head is sent, since the status cannot change once a chunked answer has begun.
    Reply r = Request(c.target, c.headers, "GET", c.version);
    EXPECT_EQ(r.status, c.status) << r.head;
    EXPECT_EQ(r.Header("Transfer-Encoding"), "<none>");  // an error page is never chunked
  }
}

TEST_F(PicturesTest, ResizedHeadRequests) {
  std::int64_t id = AddItem(Photo("h.jpg", 64, 32), "image/jpeg", "", "64x32");
  Reply chunked = Request(Resized(id), "", "HEAD");
  EXPECT_EQ(chunked.status, 200);
  // A HEAD answer announces the same framing as the GET would, yet has no body, not even the
  // closing zero chunk.
  EXPECT_EQ(chunked.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(chunked.body, "");
  Reply length = Request(Resized(id), "", "HEAD", "HTTP/1.0");
  EXPECT_EQ(length.status, 200);
  // The length can only be known by making the picture, so HEAD has to go through the same scaling
  // and encoding as GET. Both give the same size because equal input encodes to equal bytes.
  EXPECT_EQ(length.Header("Content-Length"), std::to_string(Request(Resized(id), "", "GET", "HTTP/1.0").body.size()));
  EXPECT_EQ(length.body, "");
}

// --- Thumbnails, album art, captions, icons ---------------------------------------

TEST_F(PicturesTest, ExifThumbnails) {
  // The thumbnail is square and the photo is not, so the two files differ and the body comparison
  // below shows which one was sent.
  const std::string thumbnail = AsText(media::EncodeJpeg(Marked(16, 16)));
  const std::string photo = AsText(media::EncodeJpeg(Marked(64, 32)));
  media_test::WriteFile(dir_.File("exif.jpg"), WithExifThumbnail(photo, thumbnail));
  media_test::WriteFile(dir_.File("plain.jpg"), photo);
  // An empty thumbnail leaves exif->data unset, which yields a valid EXIF block with no picture in
  // it.
  media_test::WriteFile(dir_.File("bare-exif.jpg"), WithExifThumbnail(photo, ""));
  std::int64_t withThumb = AddItem(dir_.File("exif.jpg"), "image/jpeg");
  std::int64_t without = AddItem(dir_.File("plain.jpg"), "image/jpeg");
  std::int64_t exifOnly = AddItem(dir_.File("bare-exif.jpg"), "image/jpeg");
  // The two refusals differ: one file has no EXIF block, the other one
  // without a thumbnail.
  EXPECT_EQ(exif_data_new_from_file(dir_.File("plain.jpg").c_str()), nullptr);
  ExifData* bare = exif_data_new_from_file(dir_.File("bare-exif.jpg").c_str());
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->size, 0u);
  exif_data_unref(bare);
  // This row names a file that was never written.
  std::int64_t gone = AddItem(dir_.File("gone.jpg"), "image/jpeg");

  Reply r = Request("/Thumbnails/" + std::to_string(withThumb) + ".jpg");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(r.Header("contentFeatures.dlna.org"), "DLNA.ORG_PN=JPEG_TN;DLNA.ORG_CI=1");
  EXPECT_EQ(r.Header("transferMode.dlna.org"), "Interactive");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(thumbnail.size()));
  // The embedded bytes must arrive unchanged, not decoded and encoded again. Comparing inside
  // EXPECT_TRUE keeps binary data out of the failure message.
  EXPECT_TRUE(r.body == thumbnail);

  Reply head = Request("/Thumbnails/" + std::to_string(withThumb) + ".jpg", "", "HEAD");
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(thumbnail.size()));
  EXPECT_EQ(head.body, "");

  // In order: no EXIF block, an EXIF block without a thumbnail, a missing file, and an id with no
  // row.
  const std::pair<std::string, int> refusals[] = {
      {"/Thumbnails/" + std::to_string(without) + ".jpg", 404},
      {"/Thumbnails/" + std::to_string(exifOnly) + ".jpg", 404},
      {"/Thumbnails/" + std::to_string(gone) + ".jpg", 404},
      {"/Thumbnails/424242.jpg", 404},
  };
  for (const auto& [target, status] : refusals) EXPECT_EQ(Request(target).status, status) << target;
}

// The start of a PNG file of `width` x `height`: the signature and the
// header chunk, which is all the handler reads of it.
std::string PngStart(std::uint32_t width, std::uint32_t height) {
  // The explicit length of 16 is needed because the literal contains zero bytes: 8 for the
  // signature, 4 for the chunk length (13) and 4 for the chunk name.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (std::uint32_t side : {width, height}) {
    // PNG stores numbers high byte first, so 161 becomes 00 00 00 A1. The width ends up at offset
    // 16 and the height at offset 20.
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<char>((side >> shift) & 0xFF));
  }
  png.append("\x08\x06\0\0\0\0\0\0\0", 9);  // 8 bits RGBA, then a CRC not checked here
  return png;
}

// The served type and profile come from the picture's bytes: a PNG is a
// thumbnail up to 160 x 160 and large beyond that (or when its size cannot
// be read); every other picture is JPEG_TN.
TEST_F(PicturesTest, AlbumArtFromTheStoredBytes) {
  const std::string jpeg = AsText(media::EncodeJpeg(Marked(16, 16)));
  const auto& png = media::icons::kSmallPng;  // has zero bytes inside
  // Built from the range, not from a C string, which would stop at the first zero byte.
  const std::string pngText(png.begin(), png.end());
  std::int64_t jpegId = AddAlbumArt(jpeg, static_cast<long long>(jpeg.size()));
  std::int64_t pngId = AddAlbumArt(pngText, static_cast<long long>(pngText.size()));
  // The first two lie on either side of the limit: 160 x 160 is still a thumbnail, while 161 x 90
  // is large through its width alone.
  const std::string edgePng = PngStart(160, 160), widePng = PngStart(161, 90), bigPng = PngStart(1000, 1000);
  // Twelve bytes hold the signature and the chunk length but stop before the chunk name, so the
  // type can be told and the size cannot.
  const std::string headlessPng = edgePng.substr(0, 12);
  std::int64_t edgeId = AddAlbumArt(edgePng, static_cast<long long>(edgePng.size()));
  std::int64_t wideId = AddAlbumArt(widePng, static_cast<long long>(widePng.size()));
  std::int64_t bigId = AddAlbumArt(bigPng, static_cast<long long>(bigPng.size()));
  std::int64_t headlessId = AddAlbumArt(headlessPng, static_cast<long long>(headlessPng.size()));
  std::int64_t emptyId = AddAlbumArt("", 0);
  // BUFFERSIZE claims 500 bytes more than are stored; the answer must have the length of the real
  // bytes and must not read past them.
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
  // The id is taken from the leading digits, and neither the "-1" nor the extension matters: a PNG
  // asked for as .jpg is still sent as image/png.
  const Case cases[] = {
      {"jpeg", "/AlbumArt/" + std::to_string(jpegId) + "-1.jpg", "", 200, "image/jpeg", "DLNA.ORG_PN=JPEG_TN", jpeg},
      {"png is sniffed", "/AlbumArt/" + std::to_string(pngId) + ".jpg", "", 200, "image/png", "DLNA.ORG_PN=PNG_TN",
       pngText},
      {"png of 160 x 160", "/AlbumArt/" + std::to_string(edgeId) + "-1.png", "", 200, "image/png", "DLNA.ORG_PN=PNG_TN",
       edgePng},
      {"png one pixel wider", "/AlbumArt/" + std::to_string(wideId) + "-1.png", "", 200, "image/png",
       "DLNA.ORG_PN=PNG_LRG", widePng},
      {"large png", "/AlbumArt/" + std::to_string(bigId) + "-1.png", "", 200, "image/png", "DLNA.ORG_PN=PNG_LRG",
       bigPng},
      {"png without its header", "/AlbumArt/" + std::to_string(headlessId) + ".png", "", 200, "image/png",
       "DLNA.ORG_PN=PNG_LRG", headlessPng},
      {"size beyond the stored bytes", "/AlbumArt/" + std::to_string(shortId) + ".jpg", "", 200, "image/jpeg",
       "DLNA.ORG_PN=JPEG_TN", jpeg},
      {"nothing stored", "/AlbumArt/" + std::to_string(emptyId) + ".jpg", "", 404, nullptr, nullptr, ""},
      {"unknown", "/AlbumArt/5555.jpg", "", 404, nullptr, nullptr, ""},
      {"range is ignored", "/AlbumArt/" + std::to_string(jpegId) + ".jpg", "Range: bytes=0-10\r\n", 200, "image/jpeg",
       "DLNA.ORG_PN=JPEG_TN", jpeg},
      {"streaming", "/AlbumArt/" + std::to_string(jpegId) + ".jpg", "transferMode.dlna.org: Streaming\r\n", 406,
       nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Request(c.target, c.headers);
    ASSERT_EQ(r.status, c.status);
    // Refused cases have null pointers for type and features, so they must not reach the
    // comparisons below.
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

// Every kind of picture ignores a Range (players ask covers with
// "bytes=0-") and sends the whole picture; only Streaming is refused.
TEST_F(PicturesTest, ARangeGetsTheWholePictureStreamingIsRefused) {
  const std::string thumbnail = AsText(media::EncodeJpeg(Marked(16, 16)));
  const std::string photo = AsText(media::EncodeJpeg(Marked(64, 32)));
  media_test::WriteFile(dir_.File("exif.jpg"), WithExifThumbnail(photo, thumbnail));
  const std::int64_t withThumb = AddItem(dir_.File("exif.jpg"), "image/jpeg");
  const std::int64_t resizable = AddItem(Photo("r.jpg", 64, 32), "image/jpeg", "", "64x32");
  // The thumbnail's bytes serve as album art here, since any small JPEG will do.
  const std::int64_t art = AddAlbumArt(thumbnail, static_cast<long long>(thumbnail.size()));

  // One address for each way of getting a picture: from the library, from inside a photo, and made
  // on request.
  const std::string targets[] = {
      "/AlbumArt/" + std::to_string(art) + ".jpg",
      "/Thumbnails/" + std::to_string(withThumb) + ".jpg",
      Resized(resizable),
  };
  struct Case {
    const char* headers;
    int status;
  };
  // The ranges cover an open end, a closed one, the last bytes and a start beyond the end; the
  // last would be refused with 416 if ranges were honoured. With Streaming the answer is 406
  // whether or not a Range comes along.
  const Case cases[] = {
      {"Range: bytes=0-\r\n", 200},
      {"Range: bytes=0-10\r\n", 200},
      {"Range: bytes=-5\r\n", 200},
      {"Range: bytes=99999-\r\n", 200},
      {"Range: bytes=0-\r\ntransferMode.dlna.org: Interactive\r\n", 200},
      {"transferMode.dlna.org: Streaming\r\n", 406},
      {"Range: bytes=0-\r\ntransferMode.dlna.org: Streaming\r\n", 406},
  };
  for (const std::string& target : targets) {
    // This answer is the reference for the cases below. HTTP/1.0 is used for both so that the
    // resized photo is not chunked and bodies can be compared directly. The target has no
    // rotation, so repeated requests do not alter the row.
    const Reply whole = Request(target, "", "GET", "HTTP/1.0");
    ASSERT_EQ(whole.status, 200) << target;
    ASSERT_FALSE(whole.body.empty()) << target;
    for (const Case& c : cases) {
      SCOPED_TRACE(target + " " + c.headers);
      Reply r = Request(target, c.headers, "GET", "HTTP/1.0");
      ASSERT_EQ(r.status, c.status) << r.head;
      // A partial answer would carry Content-Range, so its absence is checked along with the
      // status.
      EXPECT_EQ(r.Header("Content-Range"), "<none>");
      if (c.status == 200) {
        EXPECT_TRUE(r.body == whole.body);
      }
    }
  }
}

TEST_F(PicturesTest, Captions) {
  const std::string subtitles = "1\r\n00:00:01,000 --> 00:00:02,000\r\nHello\r\n";
  media_test::WriteFile(dir_.File("film.srt"), subtitles);
  // Row 7 has its file and row 8 points to one that does not exist; id 9, asked for below, has no
  // row at all. Both failures give 404.
  library_test::AddCaptionRow(7, dir_.File("film.srt"));
  library_test::AddCaptionRow(8, dir_.File("gone.srt"));
  // Unlike pictures, captions accept the Streaming mode; a Range is ignored here as well, and the
  // whole file comes back each time.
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
  // The name must match exactly: a query after it, capital letters, an unknown name and an empty
  // one each give 404. The sizes are those of the built-in icons, so replacing an icon means
  // changing its number here.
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
      // A JPEG does not keep its size at a fixed offset as a PNG does, so it is decoded to check
      // the sides.
      std::optional<Image> picture = Decode(r.body);
      ASSERT_TRUE(picture);
      EXPECT_EQ(picture->width, c.side);
      EXPECT_EQ(picture->height, c.side);
    }
  }
  EXPECT_EQ(Request("/icons/sm.png", "", "HEAD").body, "");
}

}  // namespace
