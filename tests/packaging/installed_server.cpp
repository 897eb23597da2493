/*
 * Supports tests that check an install tree and run the server found in it. The plain functions
 * give the expected layout, read an icon's pixel size and pick a path out of a help text.
 * ServerRun spawns the program in its constructor with a private home, copied tracks and a log
 * file. Callers then check that it started, wait for the serving line in the log, and fetch the
 * status page through the client host. The child's pid is the shared state: it is positive only
 * between a successful spawn and Stop, which the destructor also calls.
 */
#include "installed_server.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/fs.h"
#include "platform/net.h"

extern char** environ;

namespace packaging_test {
namespace fs = std::filesystem;
using shell::testing_helpers::ReadAll;

std::vector<ExpectedFile> ExpectedInstall() {
  std::vector<ExpectedFile> files = {
      {"bin/ZanthMediaServer", true},
      {"bin/ZanthMediaLauncher", true},
      {"bin/zanth-media-server-desktop.so"},
      {"share/zanth-media-server/graphic.xml"},
      {"share/zanth-media-server/language_en.xml"},
      {"share/zanth-media-server/language_de.xml"},
      {"share/zanth-media-server/skin_background.png"},
      {"share/zanth-media-server/skin_lamp_ring.png"},
      {"share/zanth-media-server/skin_open.png"},
      {"share/applications/com.tolvan.ZanthMediaServer.desktop"},
      {"share/metainfo/com.tolvan.ZanthMediaServer.metainfo.xml"},
      {"lib/systemd/user/zanth-media-server.service"},
      {"lib/systemd/system/zanth-media-server.service"},
      {"share/doc/zanth-media-server/README.md"},
  };
  // Icons carry their size twice, in the path and in iconSize: 16 gives
  // share/icons/hicolor/16x16/apps/zanth-media-server.png with iconSize 16.
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    std::string n = std::to_string(size);
    files.push_back({"share/icons/hicolor/" + n + "x" + n + "/apps/zanth-media-server.png", false, size});
  }
  return files;
}

std::pair<int, int> PngSize(const std::string& path) {
  std::string bytes = ReadAll(path);
  static const std::string kSignature = "\x89PNG\r\n\x1a\n";
  // A PNG starts with 8 signature bytes, a 4-byte chunk length and the type IHDR at 12. Width and
  // height follow at 16 and 20, so 24 bytes are enough.
  if (bytes.size() < 24 || bytes.compare(0, 8, kSignature) != 0 || bytes.compare(12, 4, "IHDR") != 0) return {0, 0};
  auto be32 = [&](std::size_t at) {
    int value = 0;
    // Big-endian: 00 00 01 00 becomes 256. The unsigned cast keeps bytes from 0x80 up from being
    // sign-extended over the higher ones.
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  return {be32(16), be32(20)};
}

std::string HelpPlace(const std::string& help, const std::string& heading) {
  // The newline in the search makes the heading end its line, so the next line starts at `at +
  // heading.size() + 1`. The wanted line must itself end in a newline, or the result is empty.
  std::size_t at = help.find(heading + "\n");
  if (at == std::string::npos) return {};
  std::size_t from = help.find_first_not_of(' ', at + heading.size() + 1);
  std::size_t end = help.find('\n', from);
  return from == std::string::npos || end == std::string::npos ? std::string() : help.substr(from, end - from);
}

ServerRun::ServerRun(const std::string& program, const testing_support::ClientHost& host,
                     const std::vector<std::string>& extra)
    : host_(host) {
  const std::string fixtures = std::string(ZMS_SOURCE_DIR) + "/tests/fixtures/metadata/";
  const std::string music = home_.File("Music");
  fs::create_directories(music + "/Album");
  // The number of tracks here must equal kTracks, which the status page's count is compared with.
  for (const char* track : {"flac_tagged.flac", "cbr_128_tagged.mp3", "dsd64.dsf"})
    fs::copy_file(fixtures + track, music + "/Album/" + track);
  fs::create_directories(home_.File("work"));

  std::vector<std::string> argv = {program, "--headless", "--library",           LibraryFolder(), "--share",
                                   music,   "--port",     std::to_string(kPort), "--name",        "Packaged"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  const std::string log = home_.File("output.log");
  std::optional<platform::File> input = platform::File::OpenForReading("/dev/null");
  std::optional<platform::File> output = platform::File::CreateForWriting(log.c_str(), 0600);
  // Returning here leaves pid_ at -1, so started() reports false.
  if (!input || !output) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input->get(), 0);
  posix_spawn_file_actions_adddup2(&actions, output->get(), 1);
  posix_spawn_file_actions_adddup2(&actions, output->get(), 2);
  // The child changes folder before the program is executed, so a relative `program` would be
  // looked up from the work folder.
  posix_spawn_file_actions_addchdir_np(&actions, home_.File("work").c_str());
  std::vector<char*> args;
  // These pointers lead into the strings of argv, which must stay unchanged until posix_spawn
  // returns.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

// The body runs before the members are destroyed, so the server has ended before home_ goes.
ServerRun::~ServerRun() { Stop(); }

std::string ServerRun::Log() const { return ReadAll(home_.File("output.log")); }

bool ServerRun::WaitServing(std::chrono::seconds limit) const {
  const std::string line = "serving on port " + std::to_string(kPort);
  return pid_ > 0 && testing_support::WaitUntil([&] { return Log().find(line) != std::string::npos; }, limit);
}

std::string ServerRun::StatusPage() const {
  const platform::Ipv4Endpoint server{platform::Ipv4Address::Parse(host_.serverAddress()).value(),
                                      static_cast<std::uint16_t>(kPort)};
  // Only the connecting happens inside Within; the request and the reply use the finished socket
  // outside it.
  platform::UniqueSocket socket = host_.Within([&] { return testing_support::ConnectTcp(server); });
  if (!socket.valid() || !socket.SetTimeouts(std::chrono::seconds(10), std::chrono::seconds(10))) return {};
  // With HTTP/1.0 and no keep-alive asked for, the server closes after its reply, which is what
  // ends the receiving below.
  const std::string request =
      "GET / HTTP/1.0\r\nHost: " + host_.serverAddress() + ":" + std::to_string(kPort) + "\r\n\r\n";
  if (!socket.SendAll(request)) return {};
  return testing_support::ReceiveUntilClosed(socket);
}

int ServerRun::Stop() {
  if (pid_ <= 0) return -1;
  pid_t pid = pid_;
  // Cleared before signalling, so a second Stop, such as the destructor's, returns -1 and cannot
  // signal a pid that has been reused.
  pid_ = -1;
  kill(pid, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 || std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  // Waits without WNOHANG, as the killed child has to be reaped or it stays a zombie.
  waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace packaging_test
