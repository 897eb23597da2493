#include "update_server.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "test_support.h"

extern char** environ;

namespace testing_support {
namespace {

const std::string kScript = std::string(ZMS_SOURCE_DIR) + "/tests/update/update_server.py";

// Reads from `fd` until `word` arrives or `limit` passes.
bool AwaitWord(int fd, const std::string& word, std::chrono::milliseconds limit) {
  std::string seen;
  auto end = std::chrono::steady_clock::now() + limit;
  while (seen.find(word) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(got));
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
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  int out[2];
  if (pipe(out) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  // The read end stays open while the server runs: it may write more.
  output_ = out[0];
  if (rc == 0) {
    pid_ = pid;
    if (!AwaitWord(output_, "ready\n", std::chrono::seconds(20))) Stop();
  }
}

UpdateServer::~UpdateServer() {
  Stop();
  if (output_ >= 0) close(output_);
}

void UpdateServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void UpdateServer::Put(const std::string& relative, const std::string& bytes) const {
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
  std::string json = "{";
  for (const auto& [key, value] : behaviours_) {
    if (json.size() > 1) json += ",";
    json += "\"" + key + "\": " + value;
  }
  json += "}";
  std::ofstream(std::filesystem::path(root_) / "behaviours.json", std::ios::trunc) << json;
}

bool MakeSelfSignedCertificate(const std::string& address, const std::string& certificate, const std::string& key) {
  return Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
              "1", "-subj", "/CN=" + address, "-addext", "subjectAltName=IP:" + address, "-keyout", key, "-out",
              certificate}) == 0;
}

}  // namespace testing_support
