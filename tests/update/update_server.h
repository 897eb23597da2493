// The tests' update service: update_server.py (Python's http.server) run on
// a client host, serving the files of a folder.
//
//   ClientHost client;
//   UpdateServer server(client, folder.path());
//   server.Put("update/server/linux/history.txt", "...");
//   server.SetBehaviour("/update/server/linux/p.zip", R"({"mode": "stall", "after": 100})");
//   fetch server.url() + "/update/server/linux/p.zip"
//
// The server runs until the object goes (at most as long as the test).
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "client_host.h"
#include "platform/unique_fd.h"

namespace testing_support {

class UpdateServer {
 public:
  struct Tls {
    std::string certificate;  // PEM files
    std::string key;
  };
  // Serves `root` on the client host's address at `port`.
  UpdateServer(const ClientHost& host, std::string root, int port = 8080, const Tls* tls = nullptr);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  bool ok() const { return pid_ > 0; }
  // Ends the server now (a refused connection from then on).
  void Stop();
  // "http://ADDRESS:PORT" (https with TLS), without a trailing "/".
  const std::string& url() const { return url_; }

  // Writes `bytes` to `relative` under the root, making its folders.
  void Put(const std::string& relative, const std::string& bytes) const;
  // The paths requested so far, in order.
  std::vector<std::string> Requests() const;
  // Sets how `path` (a request path, "/update/...") is answered; a JSON
  // object as update_server.py describes. An empty rule restores the plain
  // file.
  void SetBehaviour(const std::string& path, const std::string& rule);

 private:
  std::string root_;
  std::string url_;
  pid_t pid_ = -1;
  platform::UniqueFd output_;  // the server's standard output
  std::map<std::string, std::string> behaviours_;
};

// Makes a self-signed certificate for `address` (an IP address) with the
// openssl program; true when both files were written.
bool MakeSelfSignedCertificate(const std::string& address, const std::string& certificate, const std::string& key);

}  // namespace testing_support
