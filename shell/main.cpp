// ZanthMediaServer: the media server program.
//
//   ZanthMediaServer [LANG] [--headless] [--share DIR]... [--port N] [--name NAME]
//
// Starts the core in its start order (identity, InitServer, shared folders,
// network service) and runs until SIGINT or SIGTERM, then stops the network
// (byebye) and shuts the core down.
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/server.h"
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
  for (const auto& dir : cmd.shares) core::AddMediaFolder(dir.c_str());

  int started = core::StartNetworkService();
  if (started != 1) {
    std::fprintf(stderr, "The network service could not be started (%d).\n", started);
    core::ShutdownServer();
    return 1;
  }
  std::fprintf(stderr, "%s serving on port %d\n", id.friendlyName.c_str(), core::HttpPort());

  int signal = 0;
  sigwait(&stopSignals, &signal);
  core::StopNetworkService();
  core::ShutdownServer();
  return 0;
}
