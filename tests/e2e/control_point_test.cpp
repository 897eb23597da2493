// A real UPnP control point against the whole server: it discovers the
// server by SSDP from a second host, reads the device and service
// descriptions, and walks the content tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "client_host.h"
#include "core/server.h"
#include "library/database.h"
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
    std::string out = testing_support::RunCapture(
        client_.Command({"/usr/bin/python3", kControlPoint, mode, "--interface", client_.clientDevice(), "--timeout",
                         "30"}),
        &status);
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
  EXPECT_NE(json.find("\"location\": \"http://" + client_.serverAddress() + ":5500/rootDesc.xml\""),
            std::string::npos)
      << json;
  for (const char* service : {"urn:schemas-upnp-org:service:ContentDirectory:1",
                              "urn:schemas-upnp-org:service:ConnectionManager:1",
                              "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1"})
    EXPECT_NE(json.find(std::string("\"type\": \"") + service + "\""), std::string::npos) << service;
  // The descriptions were read and parsed: actions of each service.
  for (const char* action : {"\"Browse\"", "\"Search\"", "\"GetSystemUpdateID\"", "\"GetProtocolInfo\"",
                             "\"GetCurrentConnectionInfo\"", "\"IsAuthorized\"", "\"IsValidated\""})
    EXPECT_NE(json.find(action), std::string::npos) << action << "\n" << json;
  EXPECT_EQ(json.find("\"error\""), std::string::npos) << json;
}

}  // namespace
