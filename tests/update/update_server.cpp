/*
 * Runs a Python HTTP server as a child process and controls it through its process ID, its output
 * pipe and files under the served root. The constructor returns once the child has printed its
 * ready line or the start has failed, so callers check ok() first. Put and SetBehaviour write
 * files below the root, and Requests reads the log there.
 */
#include "update_server.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "platform/readiness.h"
#include "test_support.h"

extern char** environ;

namespace testing_support {
namespace {

const std::string kScript = std::string(ZMS_SOURCE_DIR) + "/tests/update/update_server.py";

// Reads from `fd` until `word` arrives or `limit` passes.
bool AwaitWord(int fd, const std::string& word, std::chrono::milliseconds limit) {
  // Text is collected across reads because the word may arrive split, such as "rea" and then "dy".
  std::string seen;
  auto end = std::chrono::steady_clock::now() + limit;
  while (seen.find(word) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) return false;
    // Any result but Ready goes back to the deadline check, which ends the loop.
    if (platform::WaitReady(fd, platform::kReadable, end) != platform::Readiness::Ready) continue;
    char buffer[256];
    platform::IoResult got = platform::ReadSome(fd, buffer);
    if (got.status != platform::IoStatus::Done) return false;
    seen.append(buffer, got.bytes);
  }
  return true;
}

}  // namespace

UpdateServer::UpdateServer(const ClientHost& host, std::string root, int port, const Tls* tls)
    : root_(std::move(root)) {
  url_ = std::string(tls ? "https" : "http") + "://" + host.clientAddress() + ":" + std::to_string(port);
  std::vector<std::string> argv = {
      "/usr/bin/python3", kScript, "--root", root_, "--bind", host.clientAddress(), "--port", std::to_string(port)};
  if (tls) argv.insert(argv.end(), {"--tls", tls->certificate, tls->key});
  argv = host.Command(argv);
  std::vector<char*> args;
  // These pointers refer to the strings in argv, so argv must not change until the spawn call is
  // done.
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  std::optional<platform::Pipe> out = platform::MakePipe();
  if (!out) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out->writeEnd.get(), 1);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, a child that dies early can end the wait by end of file
  // instead of the full 20 seconds.
  out->writeEnd.reset();
  // The read end stays open while the server runs: it may write more.
  output_ = std::move(out->readEnd);
  if (rc == 0) {
    pid_ = pid;
    if (!AwaitWord(output_.get(), "ready\n", std::chrono::seconds(20))) Stop();
  }
}

UpdateServer::~UpdateServer() { Stop(); }

void UpdateServer::Stop() {
  // Makes repeated calls harmless and keeps kill from getting -1, which would signal every process
  // the user may reach.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void UpdateServer::Put(const std::string& relative, const std::string& bytes) const {
  // The relative path must not start with "/", or the path operator would drop the root.
  std::filesystem::path path = std::filesystem::path(root_) / relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::string> UpdateServer::Requests() const {
  std::vector<std::string> out;
  std::ifstream log(std::filesystem::path(root_) / "requests.log");
  for (std::string line; std::getline(log, line);) out.push_back(line);
  return out;
}

void UpdateServer::SetBehaviour(const std::string& path, const std::string& rule) {
  if (rule.empty())
    behaviours_.erase(path);
  else
    behaviours_[path] = rule;
  // The whole file is rewritten from the map on each call. Rules go in unquoted because they are
  // JSON objects already.
  std::string json = "{";
  for (const auto& [key, value] : behaviours_) {
    if (json.size() > 1) json += ",";
    json += "\"" + key + "\": " + value;
  }
  json += "}";
  std::ofstream(std::filesystem::path(root_) / "behaviours.json", std::ios::trunc) << json;
}

bool MakeSelfSignedCertificate(const std::string& address, const std::string& certificate, const std::string& key) {
  // The address is also given as an IP subjectAltName, which TLS clients match when a URL names an
  // IP address.
  return Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
              "1", "-subj", "/CN=" + address, "-addext", "subjectAltName=IP:" + address, "-keyout", key, "-out",
              certificate}) == 0;
}

}  // namespace testing_support
