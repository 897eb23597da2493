// Media streaming through the request cycle: byte ranges, the DLNA head,
// transfer-mode checks, client MIME names and large files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "clients/client_profile.h"
#include "media/streaming.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "tests/media/media_test_support.h"

namespace {

using media_test::MediaTest;
using media_test::Pattern;
using media_test::Reply;

// The value expected for an item stored with the profile name MP3, the third argument of AddItem
// in SetUp.
constexpr const char* kAudioFeatures =
    "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";

// Every test starts with one indexed 1000-byte file: content_ holds its bytes for comparing
// bodies, and song_ is the id that the URLs are built from.
class StreamingTest : public MediaTest {
 protected:
  void SetUp() override {
    // The base class goes first, since the lines below build on its directory and its AddItem.
    MediaTest::SetUp();
    content_ = Pattern(1000);
    media_test::WriteFile(dir_.File("song.mp3"), content_);
    song_ = AddItem(dir_.File("song.mp3"), "audio/mpeg", "MP3");
  }
  // The URL carries the library id and not the file name. The extension doesn't have to match the
  // file: other tests ask for this same file as .flac, .mpg and .mkv.
  std::string Song() const { return "/MediaItems/" + std::to_string(song_) + ".mp3"; }

  std::string content_;
  std::int64_t song_ = 0;
};

TEST_F(StreamingTest, RangesOfAThousandByteFile) {
  struct Case {
    const char* range;  // nullptr: no Range header
    int status;
    const char* contentRange;
    std::size_t first, count;  // expected body: content_.substr(first, count)
  };
  const Case cases[] = {
      {nullptr, 200, "<none>", 0, 1000},
      {"bytes=0-", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=0-0", 206, "bytes 0-0/1000", 0, 1},
      {"bytes=0-999", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=999-999", 206, "bytes 999-999/1000", 999, 1},
      {"bytes=999-", 206, "bytes 999-999/1000", 999, 1},
      {"bytes=100-199", 206, "bytes 100-199/1000", 100, 100},
      {"bytes=700-", 206, "bytes 700-999/1000", 700, 300},
      // An end at or past the size is the last byte: a reader in fixed
      // blocks gets its last, short block.
      {"bytes=0-1000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=0-1001", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=768-1023", 206, "bytes 768-999/1000", 768, 232},
      {"bytes=0-99999999999999999999999", 206, "bytes 0-999/1000", 0, 1000},
      // Suffix ranges: the last N bytes, all of them when N is larger.
      {"bytes=-1", 206, "bytes 999-999/1000", 999, 1},
      {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=-1000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      // A start at or past the size selects nothing, nor does an empty suffix.
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=1000-1200", 416, "bytes */1000", 0, 0},
      {"bytes=5000-5999", 416, "bytes */1000", 0, 0},
      {"bytes=-0", 416, "bytes */1000", 0, 0},
      // What does not parse as one range is ignored: the whole file.
      {"bytes=500-499", 200, "<none>", 0, 1000},
      {"bytes=abc", 200, "<none>", 0, 1000},
      {"bytes=", 200, "<none>", 0, 1000},
      {"bytes=-", 200, "<none>", 0, 1000},
      {"bytes=10", 200, "<none>", 0, 1000},
      {"bytes=0-1,5-6", 200, "<none>", 0, 1000},
      {"bytes=1-2x", 200, "<none>", 0, 1000},
      {"items=0-1", 200, "<none>", 0, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range ? c.range : "no range");
    // The nullptr case sends no Range line at all, which is a different request from the "bytes="
    // row with its empty value.
    std::string headers = c.range ? std::string("Range: ") + c.range + "\r\n" : "";
    Reply r = Request(Song(), headers);
    ASSERT_EQ(r.status, c.status) << r.head;
    EXPECT_EQ(r.Header("Content-Range"), c.contentRange);
    // Checked against the body that really arrived, so it also holds for the 416 replies, whose
    // body is not compared with anything else.
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    if (c.status < 300) {
      EXPECT_EQ(r.body, content_.substr(c.first, c.count));
      // The status line is compared as raw text because the reason phrase is "OK" for 206 as well.
      EXPECT_TRUE(r.raw.starts_with(std::string("HTTP/1.1 ") + (c.status == 206 ? "206 OK\r\n" : "200 OK\r\n")));
    }
  }
}

TEST_F(StreamingTest, TheHeadCarriesTheDlnaFields) {
  Reply r = Request(Song(), "Range: bytes=10-19\r\n");
  ASSERT_EQ(r.status, 206);
  // The start of the head is fixed byte for byte, including the order of the fields, up to the
  // Date value, which changes with every run. Bytes 10 to 19 are ten bytes, hence Content-Length
  // 10.
  EXPECT_TRUE(
      r.raw.starts_with("HTTP/1.1 206 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 10\r\n"
                        "Content-Range: bytes 10-19/1000\r\ntransferMode.dlna.org: Streaming\r\n"
                        "Accept-Ranges: bytes\r\nConnection: close\r\nDate: "))
      << r.head;
  EXPECT_EQ(r.Header("contentFeatures.dlna.org"), kAudioFeatures);
  EXPECT_EQ(r.Header("realTimeInfo.dlna.org"), "DLNA.ORG_TLAG=*");
  EXPECT_EQ(r.Header("Server"), "Windows7 DLNADOC/1.50 UPnP/1.0 server/1.1.0");
  EXPECT_EQ(r.Header("EXT"), "");
  EXPECT_EQ(r.Header("CaptionInfo.sec"), "<none>");

  // Without a profile name the features start with the operations.
  std::int64_t plain = AddItem(dir_.File("song.mp3"), "audio/x-flac");
  Reply p = Request("/MediaItems/" + std::to_string(plain) + ".flac");
  EXPECT_EQ(p.Header("contentFeatures.dlna.org"),
            "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000");
}

TEST_F(StreamingTest, HeadHasTheHeadAndNoBody) {
  // HEAD is compared with a GET of the same range instead of fixed numbers, so the two can't drift
  // apart. For 200-299 both announce 100 bytes, but only GET delivers them.
  for (const char* range : {"", "Range: bytes=0-\r\n", "Range: bytes=200-299\r\n"}) {
    SCOPED_TRACE(range);
    Reply get = Request(Song(), range);
    Reply head = Request(Song(), range, "HEAD");
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.Header("Content-Length"), get.Header("Content-Length"));
    EXPECT_EQ(head.Header("Content-Range"), get.Header("Content-Range"));
    EXPECT_EQ(head.body, "");
  }
}

TEST_F(StreamingTest, ItemsThatCannotBeServed) {
  // These four rows exist in the library but can't be served: an empty path, an empty MIME type, a
  // path with no file behind it, and a path that is a directory. Each answers 404, just like an id
  // that has no row.
  std::int64_t noPath = AddItem("", "audio/mpeg");
  std::int64_t noMime = AddItem(dir_.File("song.mp3"), "");
  std::int64_t gone = AddItem(dir_.File("missing.mp3"), "audio/mpeg");
  std::int64_t folder = AddItem(dir_.path(), "audio/mpeg");
  // The last id has 23 digits, more than a 64-bit integer can hold, so it has to be rejected while
  // parsing and not wrap round to some other item.
  const std::pair<std::string, int> cases[] = {
      {"/MediaItems/999999.mp3", 404},
      {"/MediaItems/abc.mp3", 404},
      {"/MediaItems/" + std::to_string(noPath) + ".mp3", 404},
      {"/MediaItems/" + std::to_string(noMime) + ".mp3", 404},
      {"/MediaItems/" + std::to_string(gone) + ".mp3", 404},
      {"/MediaItems/" + std::to_string(folder) + ".mp3", 404},
      {"/MediaItems/99999999999999999999999.mp3", 404},
  };
  for (const auto& [target, status] : cases) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Request(target).status, status);
  }
  // A library that cannot be read is a server error.
  library::LibraryClose();
  // This comes last because the library stays closed afterwards. The id itself is valid, so the
  // 500 tells a failed lookup apart from a missing item.
  EXPECT_EQ(Request(Song()).status, 500);
}

TEST_F(StreamingTest, TransferModes) {
  media_test::WriteFile(dir_.File("photo.jpg"), Pattern(64));
  std::int64_t photo = AddItem(dir_.File("photo.jpg"), "image/jpeg", "JPEG_SM");
  const std::string photoPath = "/MediaItems/" + std::to_string(photo) + ".jpg";
  // A nullptr transferMode marks a refused request, for which only the status is checked.
  struct Case {
    const char* name;
    std::string target;
    std::string headers;
    int status;
    const char* transferMode;
  };
  // An image defaults to Interactive and refuses Streaming; audio defaults to Streaming and
  // refuses Interactive. Background is accepted for audio but answered as Streaming. The quirk
  // lets one client ask for audio as Interactive, and it still gets Streaming back. realTimeInfo
  // together with Interactive is a 400, even for the image that accepts Interactive alone.
  const Case cases[] = {
      {"streaming an image", photoPath, "transferMode.dlna.org: Streaming\r\n", 406, nullptr},
      {"image, interactive", photoPath, "transferMode.dlna.org: Interactive\r\n", 200, "Interactive"},
      {"image, no mode", photoPath, "", 200, "Interactive"},
      {"audio, streaming", Song(), "transferMode.dlna.org: Streaming\r\n", 200, "Streaming"},
      {"audio, background", Song(), "transferMode.dlna.org: Background\r\n", 200, "Streaming"},
      {"audio, interactive", Song(), "transferMode.dlna.org: Interactive\r\n", 406, nullptr},
      {"audio, interactive, a client with the rename quirk", Song(),
       "User-Agent: SEC_HHP_[TV]UE40C6000/1.0\r\ntransferMode.dlna.org: Interactive\r\n", 200, "Streaming"},
      {"interactive with realTimeInfo", photoPath,
       "transferMode.dlna.org: Interactive\r\nrealTimeInfo.dlna.org: DLNA.ORG_TLAG=*\r\n", 400, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Request(c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << r.head;
    if (c.transferMode) {
      EXPECT_EQ(r.Header("transferMode.dlna.org"), c.transferMode);
    }
  }
  Reply image = Request(photoPath);
  EXPECT_EQ(image.Header("contentFeatures.dlna.org"),
            "DLNA.ORG_PN=JPEG_SM;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00F00000000000000000000000000000");
}

TEST(MimeForClient, RenamesByClientRow) {
  // Both constants are positions in the client table, so moving rows there means changing them
  // here and in the cases below.
  constexpr int kSamsung = 5;  // has the rename quirk
  constexpr int kToshiba = 18;
  struct Case {
    const char* stored;
    int row;
    const char* sent;
  };
  // Only the two listed video types change, and the new name depends on the row. A bare "video/"
  // passes through unchanged. The last case shows the length limit: the name is cut after 31
  // characters, even for row 0, which renames nothing.
  const Case cases[] = {
      {"video/x-matroska", kSamsung, "video/x-mkv"},
      {"video/mpeg", kSamsung, "video/mpeg"},
      {"video/mpeg", kToshiba, "video/divx"},
      {"video/x-matroska", kToshiba, "video/divx"},
      {"video/mp4", kToshiba, "video/mp4"},
      {"audio/mpeg", kToshiba, "audio/mpeg"},  // an MP3 keeps its name
      {"video/x-matroska", 0, "video/x-matroska"},
      {"video/mpeg", 23, "video/mpeg"},
      {"video/", kToshiba, "video/"},
      {"audio/this-type-name-is-longer-than-31-characters", 0, "audio/this-type-name-is-longer-"},
  };
  // If the table is reordered, the test stops here with a clear cause and not with a series of
  // wrong names below.
  ASSERT_TRUE(clients::ClientProfileRow(kSamsung).quirks.Has(clients::Quirk::Samsung));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " row " + std::to_string(c.row));
    EXPECT_EQ(media::AdjustMimeForClient(c.stored, c.row), c.sent);
  }
}

TEST_F(StreamingTest, ClientRowEighteenGetsDivx) {
  // Both items point to the same MP3 file, so the type in the reply can come only from the stored
  // MIME name and the client, not from the content.
  std::int64_t mpeg = AddItem(dir_.File("song.mp3"), "video/mpeg");
  std::int64_t mkv = AddItem(dir_.File("song.mp3"), "video/x-matroska");
  const std::string toshiba = "User-Agent: UPnP/1.0 DLNADOC/1.50 Intel_SDK_for_UPnP_devices/1.2\r\n";
  for (std::int64_t id : {mpeg, mkv}) {
    // A fresh address each time, so the cache of recognised clients plays no part.
    Reply r = media_test::Exchange(
        server_, "GET /MediaItems/" + std::to_string(id) + ".mpg HTTP/1.1\r\n" + media_test::kHost + toshiba + "\r\n",
        id == mpeg ? "10.0.0.31" : "10.0.0.32");
    EXPECT_EQ(r.Header("Content-Type"), "video/divx");
  }
  // Without the special User-Agent the same item keeps its stored type: the rename applies to one
  // reply and leaves the library row alone.
  EXPECT_EQ(Request("/MediaItems/" + std::to_string(mkv) + ".mkv").Header("Content-Type"), "video/x-matroska");
}

TEST_F(StreamingTest, AlbumArtThroughTheMediaUrlForClientsThatAskSo) {
  const std::string art = "\xFF\xD8\xFF\xE0 picture bytes";
  // The picture is a row of its own, and the next call links the song to its id. The second item
  // below gets no such link.
  std::int64_t artId = library_test::AddAlbumArtRow(art, static_cast<long long>(art.size()), "/a.mp3");
  ASSERT_GT(artId, 0);
  library_test::SetAlbumArtOf(song_, artId);
  std::int64_t bare = AddItem(dir_.File("song.mp3"), "audio/mpeg");
  const std::string xbox = "User-Agent: Xbox/2.0.4548.0 UPnP/1.0 Xbox/2.0.4548.0\r\n";

  // The path is the song's own; only the query together with this User-Agent turns the reply into
  // the picture.
  Reply withArt = Request(Song() + "?albumArt=true", xbox);
  EXPECT_EQ(withArt.status, 200);
  EXPECT_EQ(withArt.Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(withArt.body, art);
  // An item without art is a 404 for this client; it doesn't fall back to the audio file.
  EXPECT_EQ(Request("/MediaItems/" + std::to_string(bare) + ".mp3?albumArt=true", xbox).status, 404);
  // Other clients get the file itself.
  Reply plain = media_test::Exchange(
      server_, "GET " + Song() + "?albumArt=true HTTP/1.1\r\n" + media_test::kHost + "\r\n", "10.0.0.77");
  // The request came from an address of its own, because recognised clients are cached by address
  // and the earlier one must not affect it.
  EXPECT_EQ(plain.body, content_);
}

TEST_F(StreamingTest, CaptionInfoNamesTheCaptionUrl) {
  library_test::AddCaptionRow(song_, dir_.File("song.srt"));
  // The host in the caption URL comes from this table, so the test supplies one with a single
  // known address.
  core::NetworkInterfaceTable table = http_test::InterfaceTable({"10.0.0.1"});
  Reply r = media_test::Exchange(
      server_, "GET " + Song() + " HTTP/1.1\r\n" + media_test::kHost + "getCaptionInfo.sec: 1\r\n\r\n", "10.0.0.5", 0,
      &table);
  // The URL joins the interface address, the current HTTP port and the id of the song. It ends in
  // .srt, like the caption file that was added.
  EXPECT_EQ(r.Header("CaptionInfo.sec"),
            "http://10.0.0.1:" + std::to_string(core::HttpPort()) + "/Captions/" + std::to_string(song_) + ".srt");
  EXPECT_EQ(r.body, content_);
  // Not asked, not told.
  EXPECT_EQ(Request(Song()).Header("CaptionInfo.sec"), "<none>");
}

TEST_F(StreamingTest, LargerFileFromAnOffset) {
  // 3145745 bytes: 17 more than 3 MiB, so the body doesn't end on a round block boundary.
  const std::string big = Pattern(3 * 1024 * 1024 + 17, 7);
  media_test::WriteFile(dir_.File("big.flac"), big);
  std::int64_t id = AddItem(dir_.File("big.flac"), "audio/x-flac");
  const std::string target = "/MediaItems/" + std::to_string(id) + ".flac";
  // One aligned start and two unaligned ones. The last, 2097155, leaves 1048590 bytes to send.
  for (std::int64_t start : {4096LL, 1LL, 2LL * 1024 * 1024 + 3}) {
    SCOPED_TRACE(start);
    Reply r = Request(target, "Range: bytes=" + std::to_string(start) + "-\r\n");
    EXPECT_EQ(r.status, 206);
    // The size is asserted first, so a short body reports two numbers; the contents are then
    // compared without printing megabytes.
    ASSERT_EQ(r.body.size(), big.size() - static_cast<std::size_t>(start));
    EXPECT_TRUE(r.body == big.substr(static_cast<std::size_t>(start)));
  }
  Reply whole = Request(target);
  EXPECT_TRUE(whole.body == big);
}

// The same over TCP on loopback, with the server socket's send buffer as
// small as the server core makes it, so the body goes out in many pieces.
TEST_F(StreamingTest, StreamsOverTcp) {
  const std::string big = Pattern(2 * 1024 * 1024 + 3, 5);
  media_test::WriteFile(dir_.File("tcp.flac"), big);
  std::int64_t id = AddItem(dir_.File("tcp.flac"), "audio/x-flac");

  // Port 0 lets the system choose a free port, so parallel runs don't collide; LocalEndpoint then
  // tells the client where to connect.
  std::optional<platform::TcpListener> listener =
      platform::TcpListener::Open({platform::Ipv4Address::Loopback(), 0}, 1);
  ASSERT_TRUE(listener.has_value());
  const std::optional<platform::Ipv4Endpoint> address = listener->LocalEndpoint();
  ASSERT_TRUE(address.has_value());

  // Accepting and serving need their own thread, since this one has to connect, send the request
  // and keep reading while the body is on its way.
  std::thread serverThread([&] {
    std::optional<platform::TcpListener::Accepted> accepted = listener->Accept();
    ASSERT_TRUE(accepted.has_value());
    // A 32 KiB send buffer against a body of 2097155 - 4096 = 2093059 bytes: the server can't hand
    // over everything at once and has to continue after partial sends.
    accepted->socket.SetBufferSizes(32768, 0);
    core::Connection connection;
    connection.fd = accepted->socket.get();
    connection.SetPeer(accepted->peer);
    // accepted owns the socket and connection only borrows its descriptor, so accepted has to live
    // until Serve returns.
    server_.Serve(connection);
  });
  platform::UniqueSocket client = testing_support::ConnectTcp(*address);
  ASSERT_TRUE(client.valid());
  const std::string request =
      "GET /MediaItems/" + std::to_string(id) + ".flac HTTP/1.1\r\n" + media_test::kHost + "Range: bytes=4096-\r\n\r\n";
  ASSERT_TRUE(client.SendAll(request));
  std::string got = testing_support::ReceiveUntilClosed(client);
  serverThread.join();
  Reply r = media_test::Split(std::move(got));
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(big.size() - 4096));
  EXPECT_TRUE(r.body == big.substr(4096));
}

// A sparse file past every 32-bit limit: the head and the bytes near its end.
TEST_F(StreamingTest, ThreeGibibyteFileStreamsItsLastBytes) {
  // 3221225472 is more than 2^31 - 1 = 2147483647, so a size or offset kept in a signed 32-bit
  // integer would turn negative.
  constexpr std::int64_t kSize = 3LL * 1024 * 1024 * 1024;
  // 2147483658, ten bytes past 2^31: a start that already needs more than 31 bits.
  constexpr std::int64_t kPast2G = 2147483648LL + 10;
  const std::string path = dir_.File("long.dsf");
  std::optional<platform::File> file = platform::File::CreateForWriting(path.c_str(), 0644);
  ASSERT_TRUE(file.has_value());
  const std::string tail = Pattern(100, 3), middle = Pattern(50, 9);
  // SetSize makes the hole first; only the 150 bytes of the two patterns are then written, at
  // 3221225372 and 2147483658.
  ASSERT_TRUE(file->SetSize(kSize));
  ASSERT_TRUE(file->WriteAt(kSize - 100, tail));
  ASSERT_TRUE(file->WriteAt(kPast2G, middle));
  file.reset();
  std::int64_t id = AddItem(path, "audio/x-dsf");
  const std::string target = "/MediaItems/" + std::to_string(id) + ".dsf";

  // HEAD checks the full length without moving 3 GiB through the test.
  Reply head = Request(target, "", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "3221225472");

  Reply last = Request(target, "Range: bytes=3221225372-\r\n");
  EXPECT_EQ(last.status, 206);
  EXPECT_EQ(last.Header("Content-Range"), "bytes 3221225372-3221225471/3221225472");
  EXPECT_EQ(last.body, tail);

  // The 50 bytes of middle, from kPast2G to kPast2G + 49.
  Reply inside = Request(target, "Range: bytes=2147483658-2147483707\r\n");
  EXPECT_EQ(inside.Header("Content-Length"), "50");
  EXPECT_EQ(inside.body, middle);

  EXPECT_EQ(Request(target, "Range: bytes=3221225372-3221225472\r\n").body, tail);  // end == size
  EXPECT_EQ(Request(target, "Range: bytes=3221225372-9999999999\r\n").body, tail);  // end past the size
  // The suffix form works out the same start from the size: 3221225472 - 100 = 3221225372.
  EXPECT_EQ(Request(target, "Range: bytes=-100\r\n").body, tail);
  // The last valid offset is size - 1, so a start equal to the size selects nothing, as with the
  // small file.
  Reply past = Request(target, "Range: bytes=3221225472-\r\n");
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.Header("Content-Range"), "bytes */3221225472");
}

}  // namespace
