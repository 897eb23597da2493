// The server control driven through the application: restarts on the
// port box's port, rebuild and reset refused while a library job runs,
// the name and port boxes, address changes and the connection lamp.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/shell/app_test_fixture.h"

namespace shell {
namespace {

using ServerControlTest = testing_helpers::AppTest;
using testing_helpers::Contains;
using testing_helpers::LibraryTracks;
using testing_helpers::Message;

TEST_F(ServerControlTest, RestartStopsAndStartsOnTheBoxPort) {
  ASSERT_TRUE(Start());
  EXPECT_TRUE(Accepts(5500));

  // A port typed into the box is used by the next start as it stands
  // (1024 passes the start rule, though not the settings rule).
  window->SetText(control::kServerPort, "1024");
  EXPECT_EQ(app->RestartServer(), 0);
  EXPECT_TRUE(core::NetworkRunning());
  EXPECT_EQ(core::HttpPort(), 1024);
  EXPECT_TRUE(Accepts(1024));
  EXPECT_FALSE(Accepts(5500));
  EXPECT_EQ(window->Messages(), std::vector<std::string>{Message("server_restart")});

  // A box outside the start rule falls back to 5500.
  window->SetText(control::kServerPort, "70000");
  app->OnCommand(control::kRestart);
  EXPECT_EQ(core::HttpPort(), 5500);
  EXPECT_TRUE(Accepts(5500));
  app->Exit();
}

TEST_F(ServerControlTest, RebuildAndResetAreRefusedWhileAJobRuns) {
  ASSERT_TRUE(Start());

  std::string extra = data.path() + "/Extra";
  ASSERT_TRUE(ShareWithHeldScan(extra));
  ASSERT_TRUE(core::LibraryJobBusy());
  window->ClearMessages();

  EXPECT_EQ(app->RebuildCommand(), -1);
  EXPECT_EQ(app->ResetCommand(), 0);
  app->OnCommand(control::kRestart);  // skipped without a message
  app->OnCommand(control::kClearLibrary);
  EXPECT_EQ(window->Messages(), (std::vector<std::string>{Message("db_already_used"), Message("db_already_used")}));
  EXPECT_EQ(LibraryTracks(music + "/song.flac"), 1);

  app->Hold(false);
  ASSERT_TRUE(Settle());
  EXPECT_EQ(LibraryTracks(extra + "/song.flac"), 1);

  // Idle, the reset asks first; the headless answer No leaves the library.
  window->ClearMessages();
  EXPECT_EQ(app->ResetCommand(), 0);
  ASSERT_EQ(window->Messages().size(), 1u);
  EXPECT_NE(window->Messages()[0].find(Lookup("db_clear_all")), std::string::npos);
  EXPECT_EQ(LibraryTracks(music + "/song.flac"), 1);

  // Idle, the rebuild stops the network and scans every folder again.
  EXPECT_EQ(app->RebuildCommand(), 0);
  EXPECT_FALSE(core::NetworkRunning());
  ASSERT_TRUE(Settle());
  EXPECT_EQ(LibraryTracks(music + "/song.flac"), 1);
  EXPECT_EQ(LibraryTracks(extra + "/song.flac"), 1);
  app->Exit();
}

TEST_F(ServerControlTest, NameAndPortBoxesRestartOnlyWhenChanged) {
  ASSERT_TRUE(Start());
  firewall.calls.clear();

  app->OnNameChange();  // unchanged: no restart
  window->SetText(control::kServerPort, "5500");
  app->OnPortChange();
  EXPECT_TRUE(window->Messages().empty());
  EXPECT_TRUE(firewall.calls.empty());

  window->SetText(control::kServerName, "Kitchen");
  app->OnEditFinished(control::kServerName);
  EXPECT_EQ(core::Identity().friendlyName.view(), "Kitchen");
  EXPECT_EQ(window->Messages(), std::vector<std::string>{Message("server_restart")});
  EXPECT_EQ(*window->GetText(control::kStatusText), "Kitchen - " + std::string(Lookup("server_status_on")));

  // While a job runs a new port is stored and opened but the server keeps
  // its port until the next restart.
  window->ClearMessages();
  std::string extra = data.path() + "/Extra";
  ASSERT_TRUE(ShareWithHeldScan(extra));
  firewall.state = FirewallBackend::State::Active;
  window->SetText(control::kServerPort, "5601");
  app->OnEditFinished(control::kServerPort);
  EXPECT_EQ(app->settings().serverPort, 5601);
  EXPECT_TRUE(Contains(firewall.calls, "add 5601/tcp LUMO_STREAMING_SERVER_TCP"));
  EXPECT_TRUE(window->Messages().empty());
  app->Hold(false);
  ASSERT_TRUE(Settle());
  EXPECT_EQ(core::HttpPort(), 5601);  // the box's port, taken by the start after the scan
  app->Exit();
}

TEST_F(ServerControlTest, AnAddressChangeRestartsTheServerSilently) {
  AppOptions options = Options();
  options.watchAddresses = true;
  ASSERT_TRUE(Start(options));
  auto hasAddress = [](const char* text) {
    core::NetworkInterfaceTable table = core::Interfaces();
    for (int i = 0; i < table.count; ++i)
      if (std::string(table.entries[static_cast<std::size_t>(i)].text) == text) return true;
    return false;
  };
  ASSERT_FALSE(hasAddress("10.79.0.1"));
  ASSERT_EQ(testing_support::Run({"ip", "addr", "add", "10.79.0.1/24", "dev", client.serverDevice()}), 0);
  // The restart rebuilds the interface table.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return hasAddress("10.79.0.1") && core::NetworkRunning(); },
                                         std::chrono::seconds(10)));
  EXPECT_TRUE(window->Messages().empty());
  EXPECT_EQ(window->Control(control::kStatusLamp)->colour, kLampRunning);
  app->Exit();
}

TEST_F(ServerControlTest, ConnectionEventsColourTheLamp) {
  ASSERT_TRUE(Start());
  app->OnConnectionEvent("10.0.0.2", 0, 0);
  EXPECT_EQ(window->Control(control::kStatusLamp)->colour, kLampBusy);
  app->OnConnectionEvent("10.0.0.2", 1, 0);
  EXPECT_EQ(window->Control(control::kStatusLamp)->colour, kLampRunning);
  app->OnConnectionEvent("10.0.0.2", 1, 0);  // a late close never makes the count negative
  EXPECT_EQ(app->ConnectionCount(), 0);
  app->Exit();
}

}  // namespace
}  // namespace shell
