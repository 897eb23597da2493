// ZanthMediaServer: the media server program.
//
//   ZanthMediaServer [LANG] [--headless] [--share DIR]... [--port N] [--name NAME]
//
// Starts the core in its start order: identity, InitServer, the library
// check (a library that cannot be used is rebuilt, and the network starts
// when the rebuild's scan has ended), the shared folders given on the
// command line (each scanned by a folder job with the server stopped, as
// adding a folder does), then the network service. Runs until SIGINT or
// SIGTERM, then stops the network (byebye) and shuts the core down.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <deque>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/server.h"
#include "library/database.h"
#include "library/library_control.h"
#include "platform/unique_fd.h"
#include "upnp/media_server.h"

namespace {

struct CommandLine {
  std::string language;
  bool headless = false;
  std::vector<std::string> shares;
  int port = 5500;
  std::string name;
};

void Usage() {
  std::fprintf(stderr, "usage: ZanthMediaServer [LANG] [--headless] [--share DIR]... [--port N] [--name NAME]\n");
}

bool ParseCommandLine(int argc, char** argv, CommandLine& out) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--headless") {
      out.headless = true;
    } else if (arg == "--share") {
      const char* v = value();
      if (!v) return false;
      out.shares.emplace_back(v);
    } else if (arg == "--port") {
      const char* v = value();
      char* end = nullptr;
      long port = v ? std::strtol(v, &end, 10) : 0;
      if (!v || *end != '\0' || port < 1 || port > 65535) return false;
      out.port = static_cast<int>(port);
    } else if (arg == "--name") {
      const char* v = value();
      if (!v) return false;
      out.name = v;
    } else if (!arg.empty() && arg[0] != '-' && out.language.empty()) {
      out.language = arg.substr(0, 2);
    } else {
      return false;
    }
  }
  return true;
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "Lumo Streaming Server";
  return name;
}

// Folder scans still to run, one job at a time; the network starts when
// the last one has ended.
struct StartupJobs {
  std::deque<std::string> folders;
  bool rebuilding = false;

  // Starts the next job; false when none is left.
  bool StartNext() {
    while (!folders.empty()) {
      std::string path = folders.front();
      folders.pop_front();
      std::string name(core::LastPathComponent(path));
      if (core::StartLibraryJob(name.c_str(), static_cast<int>(core::JobType::ScanFolder), path.c_str(), 0) == 1)
        return true;
    }
    return false;
  }
};

int StartNetwork() {
  int started = core::StartNetworkService();
  if (started == 1) {
    std::fprintf(stderr, "%s serving on port %d\n", core::Identity().friendlyName.c_str(), core::HttpPort());
  } else {
    std::fprintf(stderr, "The network service could not be started (%d).\n", started);
  }
  return started;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine cmd;
  if (!ParseCommandLine(argc, argv, cmd)) {
    Usage();
    return 2;
  }

  // Only this thread takes the stop signals; every thread the core starts
  // inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  core::DeviceIdentity& id = core::Identity();
  id.friendlyName.Set(core::AnsiToUtf8(cmd.name.empty() ? HostName() : cmd.name));
  id.modelNumber.Set("0.4.7.0");
  id.serialNumber.Set("00000000000000");
  core::SetLibraryFolder(".");

  core::ServerConfig config;
  config.port = cmd.port;
  config.notifyInterval = 300;
  config.logLevel = 2;
  if (core::InitServer(&config) != 1) {
    std::fprintf(stderr, "The server could not be initialised.\n");
    return 1;
  }
  upnp::InstallMediaServer();
  library::InstallLibraryService();

  // The job thread reports the end of each job here; the main thread starts
  // the next one (or the network) so that the core's control operations
  // never overlap.
  platform::WakeEvent jobEnded;
  core::ServerHooks().jobStatus = [&jobEnded](const char*, int status, int) {
    if (status == 3) jobEnded.Signal();
  };

  StartupJobs jobs;
  for (const auto& dir : cmd.shares) {
    std::size_t before = core::MediaFolders().size();
    core::AddMediaFolder(dir.c_str());
    if (core::MediaFolders().size() > before) jobs.folders.push_back(core::MediaFolders().back().path);
    else std::fprintf(stderr, "Not shared (missing or listed twice): %s\n", dir.c_str());
  }

  if (library::LibraryCheck() != 1) {
    // The rebuild's full scan covers every shared folder.
    jobs.folders.clear();
    jobs.rebuilding = library::RebuildLibrary() == 1;
    if (!jobs.rebuilding) std::fprintf(stderr, "The library could not be rebuilt or is empty.\n");
  }
  if (!jobs.rebuilding && !jobs.StartNext()) StartNetwork();

  platform::UniqueFd signals(signalfd(-1, &stopSignals, SFD_CLOEXEC));
  for (;;) {
    pollfd fds[2] = {{signals.get(), POLLIN, 0}, {jobEnded.fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents) {
      jobEnded.Clear();
      // The job thread may still be finishing; wait for it before the next.
      while (core::LibraryJobBusy()) core::WaitForNetworkQuit(5);
      jobs.rebuilding = false;
      if (!jobs.StartNext() && !core::NetworkRunning()) StartNetwork();
    }
  }
  core::AbortLibraryJob();
  core::StopNetworkService();
  core::ShutdownServer();
  return 0;
}
