// CHttpClient: fetches one URL into one local file over libcurl, reporting
// progress to an optional progress function. Both programs use it for the
// update descriptor and the history text (on the caller's thread) and the
// launcher for the update package (on a thread of its own).
//
// The progress calls follow one fixed pattern, which the callers rely on:
//   - the URL cannot be opened: (none, -1, -1) twice, and the local file
//     is left empty;
//   - the local file cannot be created: (none, -1, -1) once;
//   - otherwise one call per chunk written (data, bytes so far, total) and a
//     final call (none, bytes so far, total), also when the transfer broke
//     off or was stopped midway.
// The total is the response's Content-Length, 0 without one. The HTTP
// status is not examined: whatever body the server sends is stored.
//
// Beyond that pattern the transfer is kept safe and bounded: only http and
// https, https verified against the system's certificate store, at most
// five redirects, a connect time-out, and a server that stops sending for
// `stall` ends the transfer as a read that broke off. Proxies are used only
// when the environment names one (http_proxy and the like); nothing is
// looked up.
//
// Threads: a client belongs to the thread that opens and closes its
// session. The run flag is process-wide, as the downloads of a process
// share it: closing any session stops every running download after its
// current chunk (or at once while it waits for data).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace update {

// One call of a progress function.
struct DownloadProgress {
  const char* data = nullptr;  // the chunk just written; null for the failure and final calls
  std::size_t size = 0;
  std::int64_t done = 0;   // bytes so far; -1 (with total -1) reports a failure
  std::int64_t total = 0;  // the Content-Length, 0 when the response had none

  bool failure() const noexcept { return data == nullptr && done < 0; }
  bool end() const noexcept { return data == nullptr && done >= 0; }
};

// Runs on the downloading thread; must not throw.
using ProgressFn = std::function<void(const DownloadProgress&)>;

struct HttpLimits {
  std::chrono::seconds connect{15};
  // A transfer that receives nothing for this long ends (the time to
  // connect counts too, so it should exceed `connect`).
  std::chrono::seconds stall{30};
  int maxRedirects = 5;
  // A body larger than this is cut there (a package can never be larger
  // than the unpacker accepts).
  std::int64_t maxBytes = std::int64_t{1} << 30;
};

class CHttpClient {
 public:
  explicit CHttpClient(HttpLimits limits = {});
  // Closes the session and waits for an asynchronous download to end.
  ~CHttpClient();
  CHttpClient(const CHttpClient&) = delete;
  CHttpClient& operator=(const CHttpClient&) = delete;

  // Opens a session with `userAgent` as the User-Agent of its requests.
  // 1, or 0 when libcurl cannot be set up.
  int OpenSession(std::string_view userAgent);
  // Clears the run flag and closes the session. Harmless when closed.
  void CloseSession();
  bool SessionOpen() const noexcept { return userAgent_.has_value(); }

  // Fetches `url` into `localPath` on the calling thread, calling `progress`
  // (may be empty) as the header says. Nonzero when the transfer ran
  // (whatever its outcome); 0 when it could not start: no session, an empty
  // path or URL.
  int Download(const std::string& localPath, const std::string& url, const ProgressFn& progress);

  // The same on a new thread. `finished` (may be empty) runs on that thread
  // after the last progress call. 1 when the thread started; 0 when the
  // download could not start or the previous asynchronous download is still
  // running. Not to be called from a progress function.
  int DownloadAsync(std::string localPath, std::string url, ProgressFn progress, std::function<void()> finished = {});

  // Waits until the asynchronous download (if any) has ended.
  void WaitForAsync();

 private:
  HttpLimits limits_;
  std::optional<std::string> userAgent_;
  std::thread async_;
  std::atomic<bool> running_{false};
};

}  // namespace update
