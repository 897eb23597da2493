// The DIDL-Lite row writer: the worked example byte for byte for two
// clients, Filter bits, the artist and genre rules, containers, the MIME
// extensions and the result-buffer limit. Rows are handed to the writer
// directly, as the queries would.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "clients/client_profile.h"
#include "core/text.h"
#include "upnp/didl.h"

namespace {

using upnp::BrowseContext;
using upnp::Col;
using upnp::ResultBuffer;

// A result row with every column NULL unless set.
struct Row {
  // The pointers are what the writer reads; the braces start them as null, which stands for SQL
  // NULL. An empty string set with Set() is a different case from a column never set, and some
  // tests below use both.
  std::array<const char*, upnp::kResultColumnCount> values{};
  std::array<std::string, upnp::kResultColumnCount> storage;
  // Keeps its own copy of the value and points the column at it, so callers may pass temporaries.
  // Setting a column again replaces both, which the tests use to change one property of an
  // existing row. Returning the row allows the calls to be chained.
  Row& Set(Col column, std::string value) {
    auto index = static_cast<std::size_t>(column);
    storage[index] = std::move(value);
    values[index] = storage[index].c_str();
    return *this;
  }
  upnp::RowValues view() const { return upnp::RowValues(values.data(), values.size()); }
};

// The child row of the worked example: one FLAC track of album 1$7$2.
Row ExampleRow() {
  // These values can be found again in the expected texts: detail 42 names the media URL, and
  // album art 7 with detail 42 gives "7-42.jpg". Bit depth, DLNA profile and art profile stay
  // NULL, and the tests that need them add them.
  Row row;
  row.Set(Col::ObjectId, "1$7$2$0")
      .Set(Col::ParentId, "1$7$2")
      .Set(Col::RefId, "64$0$3")
      .Set(Col::DetailId, "42")
      .Set(Col::Class, "item.audioItem.musicTrack")
      .Set(Col::Size, "31457280")
      .Set(Col::Title, "Song")
      .Set(Col::Duration, "0:04:12.000")
      .Set(Col::Bitrate, "176400")
      .Set(Col::SampleRate, "44100")
      .Set(Col::Artist, "Band")
      .Set(Col::Album, "Disc")
      .Set(Col::Genre, "Rock")
      .Set(Col::Channels, "2")
      .Set(Col::Track, "3")
      .Set(Col::Date, "2012-01-01")
      .Set(Col::Mime, "audio/x-flac")
      .Set(Col::AlbumArt, "7");
  return row;
}

// Writes `row` for the client of `clientRow` with `filter` and returns the text.
std::string Write(const Row& row, int clientRow, std::optional<std::string_view> filter, int requested = -1) {
  const clients::ClientProfile& profile = clients::ClientProfileRow(clientRow);
  ResultBuffer buffer;
  // The client's quirks go in twice: ParseFilter may add bits for them, and the context keeps them
  // for the row writer. The address is a plain word, so it can be recognised in the URLs.
  BrowseContext context(buffer, requested, "ADDRESS", 5500, upnp::ParseFilter(filter, profile.quirks), profile.quirks,
                        static_cast<int>(profile.type));
  EXPECT_EQ(upnp::WriteDidlRow(context, row.view()), 0);
  // A written row must be counted exactly once, since the context starts a new count for each call
  // of this helper.
  EXPECT_EQ(context.returned, 1);
  return buffer.text();
}

// Indexes into the client profile table. They must follow the table if its rows move, because
// ClientProfileRow is asked by number.
constexpr int kGenericDlna = 23;
constexpr int kXbox360 = 1;
constexpr int kSamsungSeriesC = 5;

TEST(DidlRow, WorkedExampleForBothClients) {
  // The markup is escaped because the DIDL-Lite document travels as text inside the XML of the
  // reply. Quotes need no escape in element text and stay plain.
  const std::string generic =
      "&lt;item id=\"1$7$2$0\" parentID=\"1$7$2\" restricted=\"1\" refID=\"64$0$3\" detailID=\"42\"&gt;"
      "&lt;dc:title&gt;Song&lt;/dc:title&gt;&lt;upnp:class&gt;object.item.audioItem.musicTrack&lt;/upnp:class&gt;"
      "&lt;dc:date&gt;2012-01-01&lt;/dc:date&gt;&lt;upnp:artist&gt;Band&lt;/upnp:artist&gt;"
      "&lt;upnp:album&gt;Disc&lt;/upnp:album&gt;&lt;upnp:genre&gt;Rock&lt;/upnp:genre&gt;"
      "&lt;upnp:originalTrackNumber&gt;3&lt;/upnp:originalTrackNumber&gt;"
      "&lt;upnp:albumArtURI dlna:profileID=\"JPEG_TN\" xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\"&gt;"
      "http://ADDRESS:5500/AlbumArt/7-42.jpg&lt;/upnp:albumArtURI&gt;"
      "&lt;res size=\"31457280\" duration=\"0:04:12.000\" bitrate=\"176400\" sampleFrequency=\"44100\" "
      "nrAudioChannels=\"2\" protocolInfo=\"http-get:*:audio/x-flac:DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
      "DLNA.ORG_FLAGS=00700000000000000000000000000000\"&gt;http://ADDRESS:5500/MediaItems/42.flac&lt;/res&gt;"
      "&lt;/item&gt;";
  EXPECT_EQ(Write(ExampleRow(), kGenericDlna, "*"), generic);

  // This client is given the bitrate divided by eight: 176400 / 8 = 22050. The second difference
  // is the last field of protocolInfo, which shrinks to "*" because the row has no DLNA profile.
  // Everything else must match the generic text byte for byte.
  std::string xbox = core::ReplaceAll(generic, "bitrate=\"176400\"", "bitrate=\"22050\"");
  xbox = core::ReplaceAll(xbox,
                          "audio/x-flac:DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00700000000000000000000000000000",
                          "audio/x-flac:*");
  EXPECT_EQ(Write(ExampleRow(), kXbox360, "*"), xbox);
}

// A known bit depth goes on the res element between sampleFrequency and
// nrAudioChannels when the Filter asks for it; an unknown one (NULL or 0)
// leaves the element as it always was.
TEST(DidlRow, BitsPerSampleWhenKnownAndAskedFor) {
  const std::string plain = Write(ExampleRow(), kGenericDlna, "*");
  struct Case {
    const char* bits;  // nullptr: NULL
    const char* filter;
    const char* resStart;  // the res element up to protocolInfo; nullptr: no res element
  };
  // Each case names the whole start of the res element, so a superfluous or misplaced attribute
  // fails too. An "@" form brings in res by itself, while the bare name needs a res earlier in the
  // filter. An unknown depth drops the attribute but keeps the element.
  const Case cases[] = {
      {"24", "*",
       "&lt;res size=\"31457280\" duration=\"0:04:12.000\" bitrate=\"176400\" sampleFrequency=\"44100\" "
       "bitsPerSample=\"24\" nrAudioChannels=\"2\" protocolInfo="},
      {"1", "res@sampleFrequency,res@bitsPerSample,res@nrAudioChannels",
       "&lt;res sampleFrequency=\"44100\" bitsPerSample=\"1\" nrAudioChannels=\"2\" protocolInfo="},
      {"16", "res@bitsPerSample", "&lt;res bitsPerSample=\"16\" protocolInfo="},
      {"32", "@bitsPerSample", "&lt;res bitsPerSample=\"32\" protocolInfo="},
      {"24", "res,bitsPerSample", "&lt;res bitsPerSample=\"24\" protocolInfo="},
      {"24", "bitsPerSample", nullptr},  // a bare name counts only after res
      {"24", "res@duration", "&lt;res duration=\"0:04:12.000\" protocolInfo="},
      {"0", "res@bitsPerSample", "&lt;res protocolInfo="},
      {nullptr, "res@bitsPerSample", "&lt;res protocolInfo="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bits ? c.bits : "NULL") + " / " + c.filter);
    Row row = ExampleRow();
    // A null pointer leaves the column unset, which is a different input from the "0" and "" tried
    // further down.
    if (c.bits) row.Set(Col::BitsPerSample, c.bits);
    const std::string text = Write(row, kGenericDlna, c.filter);
    if (c.resStart) {
      EXPECT_NE(text.find(c.resStart), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("&lt;res"), std::string::npos) << text;
    }
  }
  // Unknown depths write the item byte for byte as before.
  for (const char* bits : {"0", ""}) {
    Row row = ExampleRow();
    row.Set(Col::BitsPerSample, bits);
    EXPECT_EQ(Write(row, kGenericDlna, "*"), plain) << bits;
  }
}

// DSD files have no DLNA profile; their protocolInfo still offers seeking
// (OP=01) to every client, while other files without a profile keep "*"
// for clients without the DlnaStrict quirk.
TEST(DidlRow, DsdFilesAreOfferedForSeeking) {
  const std::string seekable = "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00700000000000000000000000000000";
  // The DSD test and the file extension are decided separately. "audio/x-dsf" counts as DSD but
  // gets the extension "dat", while "audio/dsfx" gets "dsf" without counting as DSD, so the type
  // must match in full.
  const struct {
    const char* mime;
    const char* extension;
    bool dsd;
  } cases[] = {
      {"audio/dsf", "dsf", true},   {"audio/dff", "dff", true},      {"audio/x-dsf", "dat", true},
      {"audio/x-dff", "dat", true}, {"audio/x-flac", "flac", false}, {"audio/x-ape", "ape", false},
      {"audio/dsfx", "dsf", false}, {"video/dsf", "dat", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime);
    EXPECT_EQ(upnp::IsDsdMime(c.mime), c.dsd);
    Row row = ExampleRow();
    row.Set(Col::Mime, c.mime);
    const std::string fourth = c.dsd ? seekable : "*";
    // The filter "res" selects the element without its optional attributes, so protocolInfo and
    // the URL can be checked as one piece.
    EXPECT_NE(Write(row, kXbox360, "res")
                  .find(std::string("protocolInfo=\"http-get:*:") + c.mime + ":" + fourth +
                        "\"&gt;http://ADDRESS:5500/MediaItems/42." + c.extension + "&lt;"),
              std::string::npos);
    // With a profile the profile is named, DSD or not.
    row.Set(Col::DlnaPn, "LPCM");
    // Once a profile is set, the seek flags follow it even for a client that got "*" a moment ago.
    EXPECT_NE(Write(row, kXbox360, "res").find(":DLNA.ORG_PN=LPCM;DLNA.ORG_OP=01;"), std::string::npos);
  }
}

// The album-art URI names the profile recorded for its picture; a PNG's URL
// ends in ".png". Rows without a recorded profile read as JPEG_TN, as every
// cover did before profiles were recorded.
TEST(DidlRow, AlbumArtProfileOfThePicture) {
  const struct {
    const char* profile;  // nullptr: NULL
    const char* named;
    const char* file;
  } cases[] = {
      {nullptr, "JPEG_TN", "7-42.jpg"}, {"", "JPEG_TN", "7-42.jpg"},        {"JPEG_TN", "JPEG_TN", "7-42.jpg"},
      {"PNG_TN", "PNG_TN", "7-42.png"}, {"PNG_LRG", "PNG_LRG", "7-42.png"},
  };
  const std::string plain = Write(ExampleRow(), kGenericDlna, "*");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile ? c.profile : "NULL");
    Row row = ExampleRow();
    // NULL is left unset and the empty string is really stored; both have to read as JPEG_TN.
    if (c.profile) row.Set(Col::AlbumArtProfile, c.profile);
    const std::string item = Write(row, kGenericDlna, "*");
    EXPECT_NE(item.find(std::string("&lt;upnp:albumArtURI dlna:profileID=\"") + c.named +
                        "\" xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\"&gt;http://ADDRESS:5500/AlbumArt/" +
                        c.file + "&lt;/upnp:albumArtURI&gt;"),
              std::string::npos)
        << item;
    // Naming the default profile must not change a byte compared with a row that has none
    // recorded.
    if (std::string_view(c.named) == "JPEG_TN") {
      EXPECT_EQ(item, plain);
    }
    // Without the profile attribute only the URL tells.
    EXPECT_NE(Write(row, kGenericDlna, "upnp:albumArtURI")
                  .find(std::string("&lt;upnp:albumArtURI&gt;http://ADDRESS:5500/AlbumArt/") + c.file + "&lt;"),
              std::string::npos);
    // Containers carry the same profile (the Samsung quirk asks for it).
    row.Set(Col::Class, "container.album.musicAlbum");
    EXPECT_NE(Write(row, kSamsungSeriesC, "upnp:albumArtURI")
                  .find(std::string("&lt;upnp:albumArtURI dlna:profileID=\"") + c.named + "\" xmlns:dlna="),
              std::string::npos);
  }
}

TEST(DidlRow, FilterChoosesTheProperties) {
  struct Case {
    const char* filter;
    std::vector<const char*> present;
    std::vector<const char*> absent;
  };
  // Title and class need no filter bit. Genre is special: when not asked for it is still written,
  // but as "Unknown" instead of "Rock". "size" alone brings in res, whereas a bare "bitrate" does
  // nothing without a res before it. Blanks in front of a name are skipped, and names are
  // case-sensitive, so "UPNP:ALBUM" selects nothing.
  const Case cases[] = {
      {"dc:title",
       {"&lt;dc:title&gt;Song", "&lt;upnp:genre&gt;Unknown&lt;/upnp:genre&gt;"},
       {"&lt;res", "upnp:artist", "refID", "dc:date", "albumArtURI", "originalTrackNumber"}},
      {"dc:title,bitrate", {}, {"&lt;res", "bitrate"}},
      {"size", {"&lt;res size=\"31457280\" protocolInfo=\"http-get:*:audio/x-flac:"}, {"duration=", "bitrate="}},
      {"res,bitrate", {"&lt;res bitrate=\"176400\" protocolInfo="}, {"size="}},
      {"res@duration,upnp:artist", {"&lt;res duration=\"0:04:12.000\" protocolInfo=", "upnp:artist&gt;Band"}, {}},
      {"upnp:genre,@refID", {"&lt;upnp:genre&gt;Rock&lt;", "refID=\"64$0$3\""}, {"&lt;res"}},
      {"upnp:albumArtURI", {"&lt;upnp:albumArtURI&gt;http://ADDRESS:5500/AlbumArt/7-42.jpg"}, {"JPEG_TN"}},
      {"upnp:albumArtURI@dlna:profileID", {"&lt;upnp:albumArtURI dlna:profileID=\"JPEG_TN\""}, {}},
      {" upnp:album, upnp:originalTrackNumber",
       {"&lt;upnp:album&gt;Disc&lt;", "originalTrackNumber&gt;3&lt;"},
       {"upnp:artist"}},
      {"UPNP:ALBUM,dc:title ", {}, {"upnp:album&gt;"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    std::string text = Write(ExampleRow(), kGenericDlna, c.filter);
    for (const char* part : c.present) EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    for (const char* part : c.absent) EXPECT_EQ(text.find(part), std::string::npos) << part << "\n" << text;
  }
}

TEST(DidlRow, ParseFilterBits) {
  // For this quirk the DLNA bit is set whatever the filter names, and asking for the album art
  // also sets the art profile bit.
  constexpr clients::Quirk Samsung = clients::Quirk::Samsung;
  struct Case {
    std::optional<std::string_view> filter;
    clients::Quirks quirks;
    std::uint32_t bits;
  };
  // An absent, empty or "*" filter sets the same full mask. The order of names matters:
  // "bitrate,res" gives res alone, since bitrate was read before res was known, and "res,bitrate"
  // gives both. "@size" sets the res bit itself, so the bare duration after it counts.
  const Case cases[] = {
      {std::nullopt, {}, 0xffffff},
      {"*", {}, 0xffffff},
      {"", {}, 0xffffff},
      {"dc:title", {}, 0},
      {"dc:title", Samsung, upnp::kFilterDlna},
      {"bitrate,res", {}, upnp::kFilterRes},
      {"res,bitrate", {}, upnp::kFilterRes | upnp::kFilterBitrate},
      {"@size,duration", {}, upnp::kFilterRes | upnp::kFilterSize | upnp::kFilterDuration},
      {"upnp:albumArtURI", Samsung, upnp::kFilterDlna | upnp::kFilterAlbumArt | upnp::kFilterAlbumArtProfile},
      {"sec:dcmInfo,av:mediaClass,sec:CaptionInfoEx",
       {},
       upnp::kFilterDcmInfo | upnp::kFilterMediaClass | upnp::kFilterCaptionInfo},
      {"res@pv:subtitleFileUri,  @childCount", {}, upnp::kFilterSubtitleUri | upnp::kFilterChildCount},
      {"res@bitsPerSample", {}, upnp::kFilterRes | upnp::kFilterBitsPerSample},
      {"@bitsPerSample", {}, upnp::kFilterRes | upnp::kFilterBitsPerSample},
      {"bitsPerSample", {}, 0},
      {"@duration, bitsPerSample", {}, upnp::kFilterRes | upnp::kFilterDuration | upnp::kFilterBitsPerSample},
  };
  for (const Case& c : cases) {
    // The absent filter needs a text of its own here, as it would otherwise look like the empty
    // one in a failure message.
    SCOPED_TRACE(c.filter.value_or("<absent>"));
    EXPECT_EQ(upnp::ParseFilter(c.filter, c.quirks), c.bits);
  }
}

TEST(DidlRow, ArtistGenreAndTrackRules) {
  struct Case {
    const char* name;
    // An empty optional leaves the column NULL, so a case states just the values its rule depends
    // on.
    std::optional<std::string> artist, albumArtist, genre, track, objectId;
    const char* expected;
    const char* unexpected;
  };
  // The album artist replaces the artist only when the artist is "Various Artists" and the album
  // artist is not "Unknown". A genre of blanks counts as none. Track 0 is left out. For an object
  // below 1$F the last part of its ID is the track number, so "1$F$2$9" gives 9 although the
  // column says 5.
  const Case cases[] = {
      {"album artist for Various Artists",
       "Various Artists",
       "Orchestra",
       {},
       {},
       {},
       "&lt;upnp:artist&gt;Orchestra&lt;",
       "Various"},
      {"album artist Unknown",
       "Various Artists",
       "Unknown",
       {},
       {},
       {},
       "&lt;upnp:artist&gt;Various Artists&lt;",
       "Orchestra"},
      {"plain artist keeps its name", "Band", "Orchestra", {}, {}, {}, "&lt;upnp:artist&gt;Band&lt;", "Orchestra"},
      {"blank genre", {}, {}, "   ", {}, {}, "&lt;upnp:genre&gt;Unknown&lt;", nullptr},
      {"no genre", {}, {}, {}, {}, {}, "&lt;upnp:genre&gt;Unknown&lt;", nullptr},
      {"track 0", {}, {}, {}, "0", {}, "&lt;upnp:genre&gt;", "originalTrackNumber"},
      {"track from 1$F id", {}, {}, {}, "5", "1$F$2$9", "originalTrackNumber&gt;9&lt;", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Row row;
    // The default ID lies outside 1$F, so the track column decides in the cases that give no ID.
    row.Set(Col::ObjectId, c.objectId.value_or("1$4$0"))
        .Set(Col::ParentId, "1$4")
        .Set(Col::DetailId, "5")
        .Set(Col::Class, "item.audioItem.musicTrack")
        .Set(Col::Title, "T")
        .Set(Col::Mime, "audio/mpeg");
    if (c.artist) row.Set(Col::Artist, *c.artist);
    if (c.albumArtist) row.Set(Col::AlbumArtist, *c.albumArtist);
    if (c.genre) row.Set(Col::Genre, *c.genre);
    if (c.track) row.Set(Col::Track, *c.track);
    std::string text = Write(row, 0, "*");
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    // A null pointer means the case has nothing to rule out; it must not reach find(), which needs
    // a real string.
    if (c.unexpected) {
      EXPECT_EQ(text.find(c.unexpected), std::string::npos) << text;
    }
  }
}

TEST(DidlRow, ContainerForms) {
  // A storage folder answers a request for storageUsed with -1. Title and class are written though
  // the filter does not name them.
  Row folder;
  folder.Set(Col::ObjectId, "1$14$0")
      .Set(Col::ParentId, "1$14")
      .Set(Col::DetailId, "9")
      .Set(Col::Class, "container.storageFolder")
      .Set(Col::Title, "Music");
  // No library connection: the child count reads as 0.
  EXPECT_EQ(Write(folder, 0, "upnp:storageUsed,@childCount"),
            "&lt;container id=\"1$14$0\" parentID=\"1$14\" restricted=\"1\" childCount=\"0\"&gt;"
            "&lt;dc:title&gt;Music&lt;/dc:title&gt;&lt;upnp:class&gt;object.container.storageFolder"
            "&lt;/upnp:class&gt;&lt;upnp:storageUsed&gt;-1&lt;/upnp:storageUsed&gt;&lt;/container&gt;");

  Row album;
  album.Set(Col::ObjectId, "1$7$0")
      .Set(Col::ParentId, "1$7")
      .Set(Col::DetailId, "11")
      .Set(Col::Class, "container.album.musicAlbum")
      .Set(Col::Title, "Disc")
      .Set(Col::Creator, "Band")
      .Set(Col::Artist, "Band")
      .Set(Col::AlbumArt, "3");
  // The filter asks for more than is written. The row has no genre, and unlike an item a container
  // gets no "Unknown" in its place; storageUsed is left out for an album. The blank before the
  // closing bracket of the start tag belongs to the expected bytes.
  EXPECT_EQ(Write(album, kSamsungSeriesC, "dc:creator,upnp:artist,upnp:genre,upnp:albumArtURI,upnp:storageUsed"),
            "&lt;container id=\"1$7$0\" parentID=\"1$7\" restricted=\"1\" &gt;&lt;dc:title&gt;Disc&lt;/dc:title&gt;"
            "&lt;upnp:class&gt;object.container.album.musicAlbum&lt;/upnp:class&gt;"
            "&lt;dc:creator&gt;Band&lt;/dc:creator&gt;&lt;upnp:artist&gt;Band&lt;/upnp:artist&gt;"
            "&lt;upnp:albumArtURI dlna:profileID=\"JPEG_TN\" xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\"&gt;"
            "http://ADDRESS:5500/AlbumArt/3-11.jpg&lt;/upnp:albumArtURI&gt;&lt;/container&gt;");

  Row root;
  root.Set(Col::ObjectId, "0")
      .Set(Col::ParentId, "-1")
      .Set(Col::Class, "container.storageFolder")
      .Set(Col::Title, "root");
  // The last argument is the requested count. Object "0" with a count of 1 is treated as a
  // metadata request for the root, which adds the searchable attribute and the three search
  // classes. Detail ID stays NULL for the root.
  std::string metadata = Write(root, 0, "upnp:searchClass", 1);
  EXPECT_EQ(metadata,
            "&lt;container id=\"0\" parentID=\"-1\" restricted=\"1\"  searchable=\"1\""
            "&gt;&lt;upnp:searchClass includeDerived=\"1\"&gt;object.item.audioItem&lt;/upnp:searchClass&gt;"
            "&lt;upnp:searchClass includeDerived=\"1\"&gt;object.item.imageItem&lt;/upnp:searchClass&gt;"
            "&lt;upnp:searchClass includeDerived=\"1\"&gt;object.item.videoItem&lt;/upnp:searchClass"
            "&gt;&lt;dc:title&gt;root&lt;/dc:title&gt;&lt;upnp:class&gt;object.container.storageFolder"
            "&lt;/upnp:class&gt;&lt;/container&gt;");
  // As a child (not BrowseMetadata) the root would not be searchable.
  EXPECT_EQ(Write(root, 0, "upnp:searchClass", 5).find("searchable"), std::string::npos);
}

TEST(DidlRow, DescriptionIsCutWithoutBreakingAnEntity) {
  Row row = ExampleRow();
  // The comment is 393 bytes long, 380 letters followed by a doubly escaped ampersand and four
  // more letters. The length limit falls after the ampersand has begun, so the writer backs up to
  // its start and keeps the 380 letters. Half an entity would make the reply malformed.
  std::string comment(380, 'x');
  comment += "&amp;amp;yyyy";
  row.Set(Col::Comment, comment);
  std::string text = Write(row, 0, "dc:description");
  EXPECT_NE(text.find("&lt;dc:description&gt;" + std::string(380, 'x') + "&lt;/dc:description&gt;"), std::string::npos)
      << text;
}

TEST(DidlRow, OtherClassesCountButWriteNothing) {
  Row row;
  row.Set(Col::ObjectId, "1$4$0").Set(Col::Class, "other");
  ResultBuffer buffer;
  // Every filter bit is set, so the empty text comes from the class and not from the filter.
  BrowseContext context(buffer, -1, "A", 1, upnp::kFilterEverything, {}, 0);
  EXPECT_EQ(upnp::WriteDidlRow(context, row.view()), 0);
  EXPECT_EQ(context.returned, 1);
  EXPECT_TRUE(buffer.text().empty());
}

TEST(DidlRow, DlnaFeaturesAndExtensions) {
  EXPECT_EQ(upnp::DlnaFeatures("MP3", {}),
            "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS="
            "00700000000000000000000000000000");
  // Without a profile the DlnaStrict quirk still asks for the flags; just the DLNA.ORG_PN part is
  // missing.
  EXPECT_EQ(upnp::DlnaFeatures(nullptr, clients::Quirk::DlnaStrict),
            "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS="
            "00700000000000000000000000000000");
  EXPECT_EQ(upnp::DlnaFeatures(nullptr, clients::Quirks{0x84}), "*");
  // The same quirks gave "*" without a MIME type. The DSD type is what switches the seek flags on,
  // and the FLAC type after it does not.
  EXPECT_EQ(upnp::DlnaFeatures(nullptr, clients::Quirks{0x84}, "audio/dsf"),
            "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS="
            "00700000000000000000000000000000");
  EXPECT_EQ(upnp::DlnaFeatures(nullptr, clients::Quirks{0x84}, "audio/x-flac"), "*");

  // The extension follows from the leading characters of the subtype, so "audio/mpegurl" reads as
  // mp3, "audio/aifc" as aiff, and L16 gives pcm in spite of its rate parameter. A type that
  // matches nothing gets "dat", including the short inputs "", "a" and "audio/", which end before
  // there is a subtype to look at.
  const std::pair<const char*, const char*> cases[] = {
      {"audio/mpeg", "mp3"},
      {"audio/x-ms-wma", "wma"},
      {"audio/x-wav", "wav"},
      {"audio/x-flac", "flac"},
      {"audio/mp4", "m4a"},
      {"audio/ogg", "ogg"},
      {"audio/x-ape", "ape"},
      {"audio/dsf", "dsf"},
      {"audio/dff", "dff"},
      {"audio/aiff", "aiff"},
      {"audio/mpegurl", "mp3"},
      {"audio/aac-adts", "aac"},
      {"audio/L16;rate=44100", "pcm"},
      {"audio/x-aiff", "dat"},
      {"video/mp4", "dat"},
      {"", "dat"},
      {"audio/", "dat"},
      {"a", "dat"},
      {"audio/3gpp", "3gp"},
      {"audio/aifc", "aiff"},
  };
  for (const auto& [mime, extension] : cases) EXPECT_EQ(upnp::MediaUrlExtension(mime), extension) << mime;
}

TEST(DidlRow, BufferLimitStopsBeforeTheRowThatDoesNotFit) {
  Row row = ExampleRow();
  // The long title fills the buffer after some hundred rows. With more than 300 rows of over 3000
  // bytes each, the text passes 900,000 bytes before the limit stops it.
  row.Set(Col::Title, std::string(3000, 't'));
  ResultBuffer buffer;
  BrowseContext context(buffer, -1, "A", 1, upnp::kFilterEverything, {}, 0);
  int written = 0;
  while (upnp::WriteDidlRow(context, row.view()) == 0) ++written;
  // The loop ends at the refused row, which must not be counted, because the count is reported to
  // the client along with the text.
  EXPECT_EQ(context.returned, written);
  EXPECT_GT(written, 300);
  EXPECT_LE(buffer.text().size(), ResultBuffer::kLimit);
  // Every row written is whole.
  EXPECT_EQ(buffer.text().size() % (buffer.text().size() / static_cast<std::size_t>(written)), 0u);
  EXPECT_TRUE(buffer.text().ends_with("&lt;/item&gt;"));

  // A single object larger than the room left is not written at all.
  ResultBuffer small;
  BrowseContext huge(small, -1, "A", 1, upnp::kFilterEverything, {}, 0);
  // The title alone is as long as the limit, so the row cannot fit even in an empty buffer once
  // its markup is added.
  row.Set(Col::Title, std::string(ResultBuffer::kLimit, 't'));
  EXPECT_NE(upnp::WriteDidlRow(huge, row.view()), 0);
  // Refusing the row must leave neither a count nor a half-written start behind.
  EXPECT_EQ(huge.returned, 0);
  EXPECT_TRUE(small.text().empty());
}

}  // namespace
