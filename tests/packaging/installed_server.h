// Helpers of the install and package tests: an install tree's expected
// layout, and a run of an installed server program, headless, in the test's
// private network namespace, asked over HTTP from a client host.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "client_host.h"
#include "test_support.h"
#include "tests/shell/shell_test_helpers.h"

namespace packaging_test {

// One file an install must hold, relative to its prefix.
struct ExpectedFile {
  std::string path;
  bool executable = false;
  int iconSize = 0;  // a PNG of this many pixels square; 0: not an icon
};

// Every file of an install, in the layout the install rules make.
std::vector<ExpectedFile> ExpectedInstall();

// Width and height of a PNG file; {0, 0} when it is none.
std::pair<int, int> PngSize(const std::string& path);

// The line after `heading` in a --help text, without its indent.
std::string HelpPlace(const std::string& help, const std::string& heading);

// The server program at `program`, started headless in a home and
// application folder of its own, sharing copies of a few fixture tracks,
// with its library in a folder --library makes. Output goes to a log
// file. The destructor stops it.
class ServerRun {
 public:
  static constexpr int kPort = 5610;
  static constexpr int kTracks = 3;

  ServerRun(const std::string& program, const testing_support::ClientHost& host,
            const std::vector<std::string>& extra = {});
  ~ServerRun();
  ServerRun(const ServerRun&) = delete;
  ServerRun& operator=(const ServerRun&) = delete;

  bool started() const { return pid_ > 0; }
  // True once the log says the server serves.
  bool WaitServing(std::chrono::seconds limit = std::chrono::seconds(60)) const;
  // The status page from the client host ("" when it cannot be fetched).
  std::string StatusPage() const;
  // SIGTERM and the exit status (-1: killed after waiting too long).
  int Stop();

  std::string Log() const;
  std::string AppFolder() const { return home_.File("data") + "/Tolvan/Lumo Streaming Server"; }
  std::string LibraryFolder() const { return home_.File("library"); }

 private:
  const testing_support::ClientHost& host_;
  testing_support::TempDir home_;
  shell::testing_helpers::ScopedEnv homeEnv_{"HOME", home_.path().c_str()};
  shell::testing_helpers::ScopedEnv dataEnv_{"XDG_DATA_HOME", home_.File("data").c_str()};
  shell::testing_helpers::ScopedEnv configEnv_{"XDG_CONFIG_HOME", home_.File("config").c_str()};
  shell::testing_helpers::ScopedEnv displayEnv_{"DISPLAY", nullptr};
  shell::testing_helpers::ScopedEnv waylandEnv_{"WAYLAND_DISPLAY", nullptr};
  pid_t pid_ = -1;
};

}  // namespace packaging_test
