// End to end: a real UPnP control point (GUPnP, run with Debian's Python on
// a second host) finds the server by SSDP and reads the device and its
// three services through the HTTP server.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "client_host.h"
#include "core/server.h"
#include "core/services.h"
#include "test_support.h"
#include "upnp/media_server.h"

namespace {

using testing_support::ClientHost;

// Both the probe and the control point script run under this interpreter, so an import that works
// in the probe uses the same Python modules as the script.
constexpr const char* kPython = "/usr/bin/python3";

// The versions are pinned before the import because gi picks a version when the module is loaded.
// A missing 1.6 typelib raises in Python, which makes the exit status nonzero and the result
// false.
bool ControlPointAvailable() {
  return testing_support::Run({kPython, "-c",
                               "import gi; gi.require_version('GUPnP', '1.6'); gi.require_version('GSSDP', '1.6'); "
                               "from gi.repository import GUPnP"}) == 0;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Gives back the first match. With none it returns a text naming the prefix, so a failed
// comparison says which line was absent. The service prefixes below end in a space, which keeps
// "ContentDirectory:1" from matching a longer version number.
std::string LineStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& l : lines)
    if (l.rfind(prefix, 0) == 0) return l;
  return "<missing " + prefix + ">";
}

TEST(ControlPoint, FindsTheServerAndReadsItsServices) {
  ASSERT_TRUE(ControlPointAvailable()) << "python3-gi and gir1.2-gupnp-1.6 are needed for this test";
  ClientHost client;
  ASSERT_TRUE(client.ok());

  core::ServerConfig config;
  config.port = 5500;
  config.notifyInterval = 2;  // announcements come quickly as well
  ASSERT_EQ(core::InitServer(&config), 1);
  // The ampersand has to be escaped in the XML and come back plain from the control point, as the
  // expected device line shows.
  core::Identity().friendlyName.Set("Lab & Music");
  core::Identity().modelNumber.Set("0.4.7.0");
  upnp::InstallMediaServer();
  ASSERT_EQ(core::StartNetworkService(), 1);

  // Starts as a failure value, so a run that never fills it in cannot pass for exit status 0.
  int status = -1;
  std::string script = std::string(ZMS_SOURCE_DIR) + "/tests/upnp/gupnp_control_point.py";
  std::string out =
      testing_support::RunCapture(client.Command({kPython, script, client.clientDevice(), "20"}), &status);
  // The server is taken down before the first check of the results, because a failing ASSERT
  // returns from the test at once and would leave it running.
  core::StopNetworkService();
  core::SetConnectionHandler(nullptr);
  core::SetDiscoveryService(nullptr);
  core::ShutdownServer();

  ASSERT_EQ(status, 0) << out;
  std::vector<std::string> lines = Lines(out);
  EXPECT_EQ(lines.back(), "done");
  // This test never sets the UDN, so the expected value is read back from the shared identity
  // instead of being written out.
  EXPECT_EQ(LineStartingWith(lines, "device "),
            "device Lab & Music|Lumo Streaming Server|0.4.7.0|" + std::string(core::Identity().udn.view()));
  // The whole line is compared, so the order of actions and variables counts as well as their
  // names.
  EXPECT_EQ(LineStartingWith(lines, "service urn:schemas-upnp-org:service:ContentDirectory:1 "),
            "service urn:schemas-upnp-org:service:ContentDirectory:1 "
            "actions=GetSearchCapabilities,GetSortCapabilities,GetSystemUpdateID,Browse,Search "
            "variables=TransferIDs,A_ARG_TYPE_ObjectID,A_ARG_TYPE_Result,A_ARG_TYPE_SearchCriteria,"
            "A_ARG_TYPE_BrowseFlag,A_ARG_TYPE_Filter,A_ARG_TYPE_SortCriteria,A_ARG_TYPE_Index,A_ARG_TYPE_Count,"
            "A_ARG_TYPE_UpdateID,SearchCapabilities,SortCapabilities,SystemUpdateID");
  EXPECT_EQ(LineStartingWith(lines, "service urn:schemas-upnp-org:service:ConnectionManager:1 "),
            "service urn:schemas-upnp-org:service:ConnectionManager:1 "
            "actions=GetProtocolInfo,GetCurrentConnectionIDs,GetCurrentConnectionInfo "
            "variables=SourceProtocolInfo,SinkProtocolInfo,CurrentConnectionIDs,A_ARG_TYPE_ConnectionStatus,"
            "A_ARG_TYPE_ConnectionManager,A_ARG_TYPE_Direction,A_ARG_TYPE_ProtocolInfo,A_ARG_TYPE_ConnectionID,"
            "A_ARG_TYPE_AVTransportID,A_ARG_TYPE_RcsID");
  EXPECT_EQ(LineStartingWith(lines, "service urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1 "),
            "service urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1 actions=IsAuthorized,IsValidated "
            "variables=A_ARG_TYPE_DeviceID,A_ARG_TYPE_RegistrationReqMsg,A_ARG_TYPE_RegistrationRespMsg,"
            "A_ARG_TYPE_Result,AuthorizationDeniedUpdateID,AuthorizationGrantedUpdateID,"
            "ValidationRevokedUpdateID,ValidationSucceededUpdateID");
}

}  // namespace
