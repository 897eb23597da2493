// The fixture of the tests that drive the whole application through the
// headless window: a client host for an interface, an application folder
// and a music folder in temporary folders, a fake firewall, and the
// start-up every test begins with (Launch, Start).
//
// The application starts the network service, so these tests run in the
// private network namespace of the NETNS main.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/server.h"
#include "core/text.h"
#include "library/library.h"
#include "platform/net.h"
#include "platform/unique_fd.h"
#include "shell/app.h"
#include "shell/headless_window.h"
#include "shell/language_xml.h"
#include "tests/library/library_rows.h"
#include "tests/shell/fake_firewall.h"
#include "tests/shell/shell_test_helpers.h"
#include "tests/shell/test_app.h"
#include "tests/support/client_host.h"
#include "tests/support/test_support.h"

namespace shell::testing_helpers {

// A message box as the headless window records it: the caption, then the
// language text of `key`.
inline std::string Message(const char* key) { return std::string(Lookup("server_title")) + ": " + Lookup(key); }

inline bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

using library_test::LibraryRowsUnder;
using library_test::LibraryTracks;

inline std::vector<std::string> SharedPaths() {
  std::vector<std::string> paths;
  for (const core::MediaFolder& folder : core::MediaFolders()) paths.push_back(folder.path);
  return paths;
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(client.ok());
    core::ClearMediaFolders();
    oldFolder = std::filesystem::current_path();
    std::filesystem::current_path(work.path());  // files.db goes to the working folder
    MakeMusicFolder(music);
  }
  void TearDown() override {
    app.reset();
    window.reset();
    std::filesystem::current_path(oldFolder);
    core::ClearMediaFolders();
  }

  AppOptions Options() {
    AppOptions options;
    options.appFolder = appFolder;
    options.resourceFolder = std::string(ZMS_SOURCE_DIR) + "/resources";
    options.firewall = &firewall;
    options.defaultFolders = {music};
    options.watchAddresses = false;
    options.watchMounts = false;
    return options;
  }

  // A fresh headless window and an application on it (the previous ones
  // are gone first), initialised in English; Initialize's result. A first
  // start may still be rebuilding the library.
  int Launch(AppOptions options) {
    app.reset();
    window = std::make_unique<HeadlessWindow>(false);
    app = std::make_unique<TestApp>(*window, std::move(options));
    return app->Initialize("en");
  }
  int Launch() { return Launch(Options()); }

  // Launch, then Settle: the application serves and is idle.
  ::testing::AssertionResult Start(AppOptions options) {
    if (int result = Launch(std::move(options)); result != 0)
      return ::testing::AssertionFailure() << "Initialize gave " << result;
    if (!Settle()) return ::testing::AssertionFailure() << "the application did not settle";
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult Start() { return Start(Options()); }

  // Handles the window's messages until no job or batch runs, the network
  // service runs, and the window has taken in everything posted to it, the
  // end of the last job included (its job buttons are free again; the
  // server no longer stops for a job, not even for a first start's scan,
  // so that end may still be waiting to be handled).
  static bool Settle(HeadlessWindow& window, ZanthMediaServerApp& app) {
    return window.PumpUntil(app, [&] {
      const std::optional<HeadlessWindow::ControlState> restart = window.Control(control::kRestart);
      return !core::LibraryJobBusy() && !app.BatchRunning() && core::NetworkRunning() &&
             (!restart || restart->enabled) && window.Idle();
    });
  }
  bool Settle() { return Settle(*window, *app); }

  // Shares `folder` (made with one track) and holds its scan inside the
  // first entry, so the library job stays busy until app->Hold(false).
  ::testing::AssertionResult ShareWithHeldScan(const std::string& folder) {
    MakeMusicFolder(folder);
    app->Hold(true);
    if (int result = app->AddSharedFolder(folder); result != 1)
      return ::testing::AssertionFailure() << "AddSharedFolder gave " << result;
    if (!app->WaitForEntry()) return ::testing::AssertionFailure() << "the scan never reached its first entry";
    return ::testing::AssertionSuccess();
  }

  // A UDP socket on the client host that receives the SSDP group, each
  // receive waiting at most 200 ms.
  std::optional<platform::UdpSocket> SsdpListener() {
    const platform::Ipv4Address clientAddress = platform::Ipv4Address::Parse(client.clientAddress()).value();
    std::optional<platform::UdpSocket> socket = client.Within([] {
      return platform::UdpSocket::Open({platform::Ipv4Address::Any(), 1900}, true);
    });
    EXPECT_TRUE(socket.has_value());
    if (!socket) return socket;
    EXPECT_TRUE(socket->JoinGroup(platform::Ipv4Address::FromOctets(239, 255, 255, 250), clientAddress));
    socket->socket().SetTimeouts(std::chrono::milliseconds(0), std::chrono::milliseconds(200));
    return socket;
  }

  // Datagrams received within `seconds` (stops early after an idle gap
  // once something arrived).
  static std::string Receive(const std::optional<platform::UdpSocket>& socket, int seconds) {
    std::string all;
    if (!socket) return all;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
      char buffer[2048];
      platform::IoResult n = socket->socket().Receive(buffer);
      if (n.status == platform::IoStatus::Done)
        all.append(buffer, n.bytes);
      else if (!all.empty())
        break;
    }
    return all;
  }

  // True when a TCP connection from the client host to the server's port
  // is accepted.
  bool Accepts(int port) {
    const platform::Ipv4Endpoint server{platform::Ipv4Address::Parse(client.serverAddress()).value(),
                                        static_cast<std::uint16_t>(port)};
    return client.Within([&] { return testing_support::ConnectTcp(server); }).valid();
  }

  testing_support::ClientHost client;
  testing_support::TempDir data;
  testing_support::TempDir work;
  ScopedEnv xdg{"XDG_DATA_HOME", data.path().c_str()};
  std::string appFolder = data.path() + "/Tolvan/Lumo Streaming Server";
  std::string music = data.path() + "/Music";
  FakeFirewall firewall;
  std::filesystem::path oldFolder;
  // Made by Launch; the application goes before its window.
  std::unique_ptr<HeadlessWindow> window;
  std::unique_ptr<TestApp> app;
};

}  // namespace shell::testing_helpers
