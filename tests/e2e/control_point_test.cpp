// A real UPnP control point against the whole server: it discovers the
// server by SSDP from a second host, reads the device and service
// descriptions, and walks the content tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "client_host.h"
#include "core/server.h"
#include "library/content_query.h"
#include "library/library.h"
#include "library/library_control.h"
#include "test_support.h"
#include "upnp/media_server.h"

namespace {

using testing_support::ClientHost;

const std::string kControlPoint = std::string(ZMS_SOURCE_DIR) + "/tests/e2e/control_point.py";

class ControlPointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(client_.ok());
    core::SetLibraryFolder(library_.path());
    core::Identity().friendlyName.Set("End & End");
    core::ServerConfig config;
    config.port = 5500;
    ASSERT_EQ(core::InitServer(&config), 1);
    upnp::InstallMediaServer();
    library::InstallLibraryService();
    ASSERT_EQ(library::LibraryCheck(), 0);  // a new, empty library
  }
  void TearDown() override {
    core::StopNetworkService();
    core::ShutdownServer();
  }

  // Runs the control point on the client host; its JSON output.
  std::string RunControlPoint(const std::string& mode) {
    int status = -1;
    std::vector<std::string> argv = {"/usr/bin/python3",        kControlPoint, mode, "--interface",
                                     client_.clientDevice(),    "--timeout",   "60", "--library",
                                     library::LibraryFilePath()};
    std::string out = testing_support::RunCapture(client_.Command(argv), &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  }

  ClientHost client_;
  testing_support::TempDir library_;
};

TEST_F(ControlPointTest, FindsTheServerAndReadsItsServices) {
  ASSERT_EQ(core::StartNetworkService(), 1);
  std::string json = RunControlPoint("describe");
  const std::string udn(core::Identity().udn.view());
  EXPECT_NE(json.find("\"friendlyName\": \"End & End\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"udn\": \"" + udn + "\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"location\": \"http://" + client_.serverAddress() + ":5500/rootDesc.xml\""), std::string::npos)
      << json;
  EXPECT_NE(json.find("\"modelName\": \"Lumo Streaming Server\""), std::string::npos) << json;
  // Each service's description was read and parsed whole.
  struct Service {
    const char* type;
    const char* actions;
    const char* variables;
  };
  const Service services[] = {
      {"urn:schemas-upnp-org:service:ContentDirectory:1",
       "Browse,GetSearchCapabilities,GetSortCapabilities,GetSystemUpdateID,Search",
       "A_ARG_TYPE_BrowseFlag,A_ARG_TYPE_Count,A_ARG_TYPE_Filter,A_ARG_TYPE_Index,A_ARG_TYPE_ObjectID,"
       "A_ARG_TYPE_Result,A_ARG_TYPE_SearchCriteria,A_ARG_TYPE_SortCriteria,A_ARG_TYPE_UpdateID,SearchCapabilities,"
       "SortCapabilities,SystemUpdateID,TransferIDs"},
      {"urn:schemas-upnp-org:service:ConnectionManager:1",
       "GetCurrentConnectionIDs,GetCurrentConnectionInfo,GetProtocolInfo",
       "A_ARG_TYPE_AVTransportID,A_ARG_TYPE_ConnectionID,A_ARG_TYPE_ConnectionManager,A_ARG_TYPE_ConnectionStatus,"
       "A_ARG_TYPE_Direction,A_ARG_TYPE_ProtocolInfo,A_ARG_TYPE_RcsID,CurrentConnectionIDs,SinkProtocolInfo,"
       "SourceProtocolInfo"},
      {"urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1", "IsAuthorized,IsValidated",
       "A_ARG_TYPE_DeviceID,A_ARG_TYPE_RegistrationReqMsg,A_ARG_TYPE_RegistrationRespMsg,A_ARG_TYPE_Result,"
       "AuthorizationDeniedUpdateID,AuthorizationGrantedUpdateID,ValidationRevokedUpdateID,"
       "ValidationSucceededUpdateID"},
  };
  for (const auto& service : services) {
    EXPECT_NE(json.find(std::string("\"type\": \"") + service.type + "\""), std::string::npos) << service.type;
    EXPECT_NE(json.find(std::string("\"actionList\": \"") + service.actions + "\""), std::string::npos)
        << service.type << "\n"
        << json;
    EXPECT_NE(json.find(std::string("\"stateVariableList\": \"") + service.variables + "\""), std::string::npos)
        << service.type << "\n"
        << json;
  }
  EXPECT_EQ(json.find("\"error\""), std::string::npos) << json;
}

// A number the control point reported, e.g. "res" in "checked".
int Reported(const std::string& json, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + key + "\": ([0-9]+)"))) return -1;
  return std::stoi(m[1].str());
}

TEST_F(ControlPointTest, WalksTheScannedLibraryAndFetchesEveryItem) {
  // A small library of real files in two folders, one of them nested.
  const std::string fixtures = std::string(ZMS_SOURCE_DIR) + "/tests/fixtures/metadata/";
  testing_support::TempDir music;
  std::filesystem::create_directories(music.path() + "/Rock/Live");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"cbr_128_tagged.mp3", "Rock/a.mp3"}, {"vbr_xing.mp3", "Rock/Live/b.mp3"},
      {"flac_tagged.flac", "c.flac"},       {"flac_two_pictures.flac", "Rock/d.flac"},
      {"aac_tagged.m4a", "e.m4a"},          {"ogg_tagged.ogg", "Rock/Live/f.ogg"},
      {"wma_tagged.wma", "g.wma"},          {"pcm16_info.wav", "h.wav"},
      {"tagged.aiff", "Rock/i.aiff"},
  };
  for (const auto& [from, to] : files) std::filesystem::copy_file(fixtures + from, music.path() + "/" + to);
  core::AddMediaFolder(music.path().c_str());
  ASSERT_EQ(library::RebuildLibrary(), 1);
  ASSERT_TRUE(testing_support::WaitUntil([] { return !core::LibraryJobBusy(); }, std::chrono::seconds(60)));
  ASSERT_EQ(library::CountAudioFiles(), static_cast<int>(files.size()));
  ASSERT_EQ(core::StartNetworkService(), 1);

  std::string json = RunControlPoint("fetch");
  EXPECT_NE(json.find("\"errors\": []"), std::string::npos) << json;
  // Every file was found through Browse and its bytes came back whole and
  // in a range; the pictures of the tagged files were served.
  EXPECT_EQ(Reported(json, "res"), static_cast<int>(files.size())) << json;
  EXPECT_EQ(Reported(json, "ranges"), static_cast<int>(files.size()));
  EXPECT_GE(Reported(json, "albumArt"), 1) << json;
  // Searches find each track once, from the root and from the songs.
  EXPECT_EQ(Reported(json, "audioItems"), static_cast<int>(files.size())) << json;
  EXPECT_EQ(Reported(json, "songs"), static_cast<int>(files.size())) << json;
  EXPECT_GE(Reported(json, "titleContainsA"), 1) << json;
  core::ClearMediaFolders();
}

// What the control point reported of each file's res element ("streams":
// path, then name=value pairs), by file path.
std::map<std::string, std::map<std::string, std::string>> ReportedStreams(const std::string& json) {
  std::map<std::string, std::map<std::string, std::string>> out;
  const std::size_t start = json.find("\"streams\": {");
  if (start == std::string::npos) return out;
  const std::string block = json.substr(start, json.find('}', start) - start);
  static const std::regex entry("\"([^\"]+)\": \"([^\"]*)\"");
  static const std::regex pair("(\\w+)=(\\S+)");
  for (std::sregex_iterator it(block.begin(), block.end(), entry), last; it != last; ++it) {
    const std::string values = (*it)[2].str();
    auto& fields = out[(*it)[1].str()];
    for (std::sregex_iterator p(values.begin(), values.end(), pair); p != last; ++p) fields[(*p)[1]] = (*p)[2];
  }
  return out;
}

// "H:MM:SS.mmm" in milliseconds; -1 when it is not of that form.
long long DurationMs(const std::string& text) {
  int h = 0, m = 0, s = 0, ms = 0, length = 0;
  if (std::sscanf(text.c_str(), "%d:%d:%d.%3d%n", &h, &m, &s, &ms, &length) != 4) return -1;
  if (static_cast<std::size_t>(length) != text.size()) return -1;
  return ((h * 60LL + m) * 60 + s) * 1000 + ms;
}

// Hi-res and DSD files as a player sees them: the rate, channels and bit
// depth GUPnP-AV parsed from each res element are those of the file (no
// bitsPerSample for lossy formats, 1 with the DSD rate for DSD), the
// duration is the file's, and DSD files, which have no DLNA profile, are
// offered for byte seeking.
TEST_F(ControlPointTest, EveryFileShowsItsOwnStreamValues) {
  const std::string fixtures = std::string(ZMS_SOURCE_DIR) + "/tests/fixtures/metadata/";
  testing_support::TempDir music;
  // The values of each fixture file (see make_fixtures_hires.sh).
  const struct {
    const char* file;
    int rate, channels, bits;  // bits -1: not reported
    long long durationMs;
    const char* mime;
  } cases[] = {
      {"flac_24_192.flac", 192000, 2, 24, 50, "audio/x-flac"},
      {"alac_24_96.m4a", 96000, 2, 24, 100, "audio/mp4"},
      {"pcm24_extensible.wav", 48000, 1, 24, 50, "audio/x-wav"},
      {"float32.wav", 48000, 2, 32, 100, "audio/x-wav"},
      {"aiff_24_96.aiff", 96000, 2, 24, 50, "audio/aiff"},
      {"ape_24_96.ape", 96000, 2, 24, 3125, "audio/x-ape"},
      {"dsd64.dsf", 2822400, 2, 1, 10, "audio/dsf"},
      {"dsd128.dsf", 5644800, 2, 1, 5, "audio/dsf"},
      {"dsd128.dff", 5644800, 2, 1, 20, "audio/dff"},
      {"dst64.dff", 2822400, 5, 1, 200, "audio/dff"},
      {"aac_tagged.m4a", 44100, 2, -1, 1000, "audio/mp4"},
      {"cbr_128_tagged.mp3", 44100, 2, -1, 2037, "audio/mpeg"},
  };
  for (const auto& c : cases) std::filesystem::copy_file(fixtures + c.file, music.path() + "/" + c.file);
  core::AddMediaFolder(music.path().c_str());
  ASSERT_EQ(library::RebuildLibrary(), 1);
  ASSERT_TRUE(testing_support::WaitUntil([] { return !core::LibraryJobBusy(); }, std::chrono::seconds(60)));
  ASSERT_EQ(library::CountAudioFiles(), static_cast<int>(std::size(cases)));
  ASSERT_EQ(core::StartNetworkService(), 1);

  const std::string json = RunControlPoint("fetch");
  EXPECT_NE(json.find("\"errors\": []"), std::string::npos) << json;
  const auto streams = ReportedStreams(json);
  EXPECT_EQ(streams.size(), std::size(cases)) << json;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto found = streams.find(music.path() + "/" + c.file);
    ASSERT_NE(found, streams.end()) << json;
    const std::map<std::string, std::string>& seen = found->second;
    auto value = [&](const char* name) {
      const auto v = seen.find(name);
      return v == seen.end() ? std::string("<none>") : v->second;
    };
    EXPECT_EQ(value("sampleFrequency"), std::to_string(c.rate));
    EXPECT_EQ(value("nrAudioChannels"), std::to_string(c.channels));
    EXPECT_EQ(value("bitsPerSample"), std::to_string(c.bits));
    EXPECT_EQ(value("mime"), c.mime);
    // The duration sent is the file's; GUPnP-AV read its whole seconds.
    const long long ms = DurationMs(value("durationText"));
    EXPECT_NEAR(static_cast<double>(ms), static_cast<double>(c.durationMs), std::max(2.0, c.durationMs / 100.0))
        << value("durationText");
    EXPECT_EQ(value("duration"), std::to_string(ms / 1000));
    // DSD files offer byte seeking (DLNA.ORG_OP bit 0). GUPnP presents
    // itself as a DLNA client, which gets the flags for every file, so only
    // the Browse tests can tell DSD apart.
    if (c.bits == 1) {
      EXPECT_EQ(value("dlnaOperation"), "1");
    }
  }
  core::ClearMediaFolders();
}

}  // namespace
