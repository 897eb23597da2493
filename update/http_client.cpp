// CHttpClient on libcurl's easy interface (see http_client.h).
//
// libcurl runs a whole transfer in one call, while the download routine is
// written in terms of "open the URL, then read chunks". The bridge is the
// header callback: the end of the final response's header block (not a
// 1xx, not a redirect that will be followed) is the moment the URL counts
// as opened; the local file is created there and the total taken from that
// response's Content-Length. A transfer that ends before that moment failed
// to open.
#include "update/http_client.h"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/log.h"
#include "core/text.h"
#include "platform/fs.h"
#include "shell/message_box.h"

namespace update {
namespace {

// Set when a download starts, cleared when any session closes.
std::atomic<int> gRunFlag{0};

struct CurlEasyDelete {
  void operator()(CURL* curl) const noexcept { curl_easy_cleanup(curl); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDelete>;

bool CurlReady() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

// The download's file, created empty (or emptied); a link there is refused.
std::optional<platform::File> CreateTruncated(const std::string& path) {
  return platform::File::CreateForWriting(path.c_str(), 0600);
}

// Content-Length as a decimal; anything else (absent, empty, signed,
// junk, too large) gives 0.
std::int64_t ParseContentLength(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() &&
         (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
    value.remove_suffix(1);
  if (value.empty() || value.size() > 18) return 0;
  std::int64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// One download: the request record of the routine and its running state.
class Transfer {
 public:
  Transfer(std::string localPath, const ProgressFn& progress, const HttpLimits& limits)
      : localPath_(std::move(localPath)), progress_(progress), limits_(limits) {}

  void Run(CURL* curl, const std::string& url, const std::string& userAgent);

 private:
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self) noexcept;
  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self) noexcept;
  static int OnTick(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept;

  bool Header(std::string_view line);
  bool Body(const char* data, std::size_t size);
  bool Opened();
  void Report(const char* data, std::size_t size, std::int64_t done, std::int64_t total) const;

  std::string localPath_;
  const ProgressFn& progress_;
  const HttpLimits& limits_;
  CURL* curl_ = nullptr;
  std::optional<platform::File> file_;
  std::int64_t contentLength_ = 0;  // of the response whose header is being read
  std::int64_t total_ = 0;
  std::int64_t done_ = 0;
  // When the server last sent something (or the transfer started).
  std::chrono::steady_clock::time_point lastData_;
  bool redirect_ = false;  // the response being read has a Location
  bool opened_ = false;
  bool fileFailed_ = false;
  bool writeFailed_ = false;
};

void Transfer::Report(const char* data, std::size_t size, std::int64_t done, std::int64_t total) const {
  if (progress_) progress_(DownloadProgress{data, size, done, total});
}

void Transfer::Run(CURL* curl, const std::string& url, const std::string& userAgent) {
  curl_ = curl;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(limits_.maxRedirects));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits_.connect.count()));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::OnTick);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

  lastData_ = std::chrono::steady_clock::now();
  CURLcode result = curl_easy_perform(curl);
  if (!opened_) {
    core::Log(core::Facility::General, core::LogLevel::Warn, "update download failed: %s", curl_easy_strerror(result));
    shell::ShowLanguageMessage("firmware_failed_connect");
    Report(nullptr, 0, -1, -1);
    // A failed download leaves an empty local file.
    file_ = CreateTruncated(localPath_);
    file_.reset();
    Report(nullptr, 0, -1, -1);
    return;
  }
  if (fileFailed_) return;
  if (result != CURLE_OK)
    core::Log(core::Facility::General, core::LogLevel::Warn, "update download ended after %lld bytes: %s",
              static_cast<long long>(done_), curl_easy_strerror(result));
  if (writeFailed_) shell::ShowLanguageMessage("text_write_file_access_denied");
  file_.reset();
  Report(nullptr, 0, done_, total_);
}

std::size_t Transfer::OnHeader(char* data, std::size_t size, std::size_t count, void* self) noexcept {
  std::size_t bytes = size * count;
  return static_cast<Transfer*>(self)->Header(std::string_view(data, bytes)) ? bytes : 0;
}

std::size_t Transfer::OnBody(char* data, std::size_t size, std::size_t count, void* self) noexcept {
  std::size_t bytes = size * count;
  return static_cast<Transfer*>(self)->Body(data, bytes) ? bytes : 0;
}

int Transfer::OnTick(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  // A closed session also ends a transfer that is waiting for data, and so
  // does a server that has sent nothing for too long.
  auto* transfer = static_cast<Transfer*>(self);
  if (!gRunFlag.load()) return 1;
  return std::chrono::steady_clock::now() - transfer->lastData_ > transfer->limits_.stall ? 1 : 0;
}

bool Transfer::Header(std::string_view line) {
  lastData_ = std::chrono::steady_clock::now();
  if (line.starts_with("HTTP/")) {
    contentLength_ = 0;
    redirect_ = false;
    return true;
  }
  if (core::StartsWithNoCase(line, "content-length:")) {
    contentLength_ = ParseContentLength(line.substr(15));
    return true;
  }
  if (core::StartsWithNoCase(line, "location:")) {
    redirect_ = true;
    return true;
  }
  if (line != "\r\n" && line != "\n") return true;
  // The end of one response's header block. An interim response, or a
  // redirect libcurl follows (or refuses to follow, which fails the
  // transfer), is not the one whose body is stored.
  long status = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return true;
  if (status >= 300 && status < 400 && redirect_) return true;
  return Opened();
}

bool Transfer::Opened() {
  if (opened_) return true;
  opened_ = true;
  total_ = contentLength_;
  file_ = CreateTruncated(localPath_);
  if (file_) return true;
  fileFailed_ = true;
  shell::ShowLanguageMessage("text_write_file_access_denied");
  Report(nullptr, 0, -1, -1);
  return false;
}

bool Transfer::Body(const char* data, std::size_t size) {
  if (!Opened()) return false;
  if (size == 0) return true;
  lastData_ = std::chrono::steady_clock::now();
  if (done_ + static_cast<std::int64_t>(size) > limits_.maxBytes) return false;
  if (!file_->WriteAll({data, size})) {
    writeFailed_ = true;
    return false;
  }
  done_ += static_cast<std::int64_t>(size);
  Report(data, size, done_, total_);
  return gRunFlag.load() != 0;
}

}  // namespace

CHttpClient::CHttpClient(HttpLimits limits) : limits_(limits) {}

CHttpClient::~CHttpClient() {
  CloseSession();
  WaitForAsync();
}

int CHttpClient::OpenSession(std::string_view userAgent) {
  if (!CurlReady()) return 0;
  userAgent_ = std::string(userAgent);
  return 1;
}

void CHttpClient::CloseSession() {
  gRunFlag = 0;
  userAgent_.reset();
}

int CHttpClient::Download(const std::string& localPath, const std::string& url, const ProgressFn& progress) {
  if (!userAgent_ || localPath.empty() || url.empty()) return 0;
  CurlEasy curl(curl_easy_init());
  if (!curl) return 0;
  gRunFlag = 1;
  Transfer transfer(localPath, progress, limits_);
  transfer.Run(curl.get(), url, *userAgent_);
  return 1;
}

int CHttpClient::DownloadAsync(std::string localPath, std::string url, ProgressFn progress,
                               std::function<void()> finished) {
  if (!userAgent_ || localPath.empty() || url.empty()) return 0;
  if (async_.joinable()) {
    if (running_.load()) return 0;
    async_.join();
  }
  CurlEasy curl(curl_easy_init());
  if (!curl) return 0;
  gRunFlag = 1;
  running_ = true;
  try {
    async_ = std::thread([this, curl = std::move(curl), localPath = std::move(localPath), url = std::move(url),
                          progress = std::move(progress), finished = std::move(finished),
                          userAgent = *userAgent_]() mutable {
      Transfer transfer(localPath, progress, limits_);
      transfer.Run(curl.get(), url, userAgent);
      curl.reset();
      if (finished) finished();
      running_ = false;
    });
  } catch (const std::system_error&) {
    running_ = false;
    return 0;
  }
  return 1;
}

void CHttpClient::WaitForAsync() {
  if (async_.joinable() && async_.get_id() != std::this_thread::get_id()) async_.join();
}

}  // namespace update
