// CHttpClient against a real HTTP server (update_server.py) on a client
// host: the progress calls of every outcome, the local file each leaves,
// and the limits (stalls, redirects, schemes, certificates).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_host.h"
#include "test_support.h"
#include "tests/shell/shell_test_helpers.h"
#include "update/http_client.h"
#include "update_server.h"

namespace update {
namespace {

using shell::testing_helpers::ReadAll;
using shell::testing_helpers::RecordingSink;
using shell::testing_helpers::WriteAll;
using testing_support::ClientHost;
using testing_support::TempDir;
using testing_support::UpdateServer;

// Downloads from a real HTTP server through CHttpClient and judges an attempt by the traces it
// leaves: the progress calls, the bytes in the local file and the messages shown. Recorder turns
// progress calls into Call records, and two helpers compare these with the pattern of a download
// that opened and of one that did not. Download returns 1 once it has started, even when the
// transfer then fails, so the outcome has to be read from those traces. A session must be open
// before a download starts; the fixture opens it, and closing it stops a running download.
struct Call {
  bool data;
  std::size_t size;
  std::int64_t done;
  std::int64_t total;
};

// Records the progress calls of one download, from any thread.
class Recorder {
 public:
  // The returned function points back to this object, so the Recorder must outlive the download
  // that calls it.
  ProgressFn Fn() {
    return [this](const DownloadProgress& p) {
      std::lock_guard lock(mutex_);
      // Keeps whether there was data, not the pointer, so the records do not depend on how long
      // the buffer lives.
      calls_.push_back(Call{p.data != nullptr, p.size, p.done, p.total});
    };
  }
  // Returns a copy made under the lock, so a test can look at it while the download thread goes on
  // adding calls.
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

// Checks the pattern of a download that opened: chunks with rising counts
// that add up, then one final call; returns the final call.
Call ExpectChunksThenEnd(const std::vector<Call>& calls, std::int64_t total) {
  EXPECT_FALSE(calls.empty());
  // EXPECT_FALSE does not leave the function, and ASSERT cannot be used in one that returns a
  // value. Without this return, calls.back() below would read from an empty vector.
  if (calls.empty()) return Call{};
  std::int64_t sum = 0;
  for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
    EXPECT_TRUE(calls[i].data) << i;
    EXPECT_GT(calls[i].size, 0u);
    sum += static_cast<std::int64_t>(calls[i].size);
    // `done` already includes the chunk being reported: two chunks of 1000 bytes give 1000 and
    // then 2000.
    EXPECT_EQ(calls[i].done, sum) << i;
    EXPECT_EQ(calls[i].total, total) << i;
  }
  const Call& last = calls.back();
  EXPECT_FALSE(last.data);
  // The final call repeats the bytes received and the announced total, so a download that was cut
  // short shows up as `done` below `total`.
  EXPECT_EQ(last.done, sum);
  EXPECT_EQ(last.total, total);
  return last;
}

// A connection that never opened gives two calls without data, both with -1. That differs from an
// empty body, which gives a single call with zeros.
void ExpectConnectionFailure(const std::vector<Call>& calls) {
  ASSERT_EQ(calls.size(), 2u);
  for (const Call& c : calls) {
    EXPECT_FALSE(c.data);
    EXPECT_EQ(c.done, -1);
    EXPECT_EQ(c.total, -1);
  }
}

// Makes text in which a lost, repeated or swapped piece shows. The step of 7 runs through all 26
// letters, and i / 251 shifts the sequence by one every 251 bytes, so it does not simply repeat
// every 26. Index 0 gives a, 1 gives h, and 251 gives q where p would come without the shift.
std::string Pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

// Members are destroyed in reverse order, `recorder_` before `client_`, so a test that starts an
// asynchronous download has to wait for it before it ends.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.ok());
    ASSERT_TRUE(server_.ok());
    ASSERT_EQ(client_.OpenSession("ZanthMediaLauncher"), 1);
  }
  std::string Url(const std::string& path) const { return server_.url() + path; }

  ClientHost host_;
  TempDir root_, local_;
  UpdateServer server_{host_, root_.path()};
  CHttpClient client_;
  RecordingSink messages_;
  Recorder recorder_;
};

TEST_F(HttpClientTest, StoresABodyChunkByChunk) {
  const std::string body = Pattern(300000);
  server_.Put("big.bin", body);
  ASSERT_EQ(client_.Download(local_.File("big.bin"), Url("/big.bin"), recorder_.Fn()), 1);
  std::vector<Call> calls = recorder_.calls();
  EXPECT_GT(calls.size(), 2u) << "more than one chunk";
  ExpectChunksThenEnd(calls, static_cast<std::int64_t>(body.size()));
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both bodies, 300000 bytes each, on a
  // mismatch.
  EXPECT_TRUE(ReadAll(local_.File("big.bin")) == body);
  EXPECT_TRUE(messages_.messages.empty());
}

TEST_F(HttpClientTest, WithoutContentLengthTheTotalIsZero) {
  const std::string body = Pattern(50000);
  server_.Put("p.bin", body);
  server_.SetBehaviour("/p.bin", R"({"mode": "no-length"})");
  ASSERT_EQ(client_.Download(local_.File("p.bin"), Url("/p.bin"), recorder_.Fn()), 1);
  // Zero stands for an unknown total here, while `done` still counts up. Code that computes a
  // percentage from these values must allow for it.
  Call last = ExpectChunksThenEnd(recorder_.calls(), 0);
  EXPECT_EQ(last.done, static_cast<std::int64_t>(body.size()));
  EXPECT_TRUE(ReadAll(local_.File("p.bin")) == body);
}

TEST_F(HttpClientTest, AnEmptyBodyGivesOnlyTheFinalCall) {
  server_.Put("empty.bin", "");
  // The old contents show that the file is emptied even though no chunk is ever written to it.
  WriteAll(local_.File("empty.bin"), "old contents");
  ASSERT_EQ(client_.Download(local_.File("empty.bin"), Url("/empty.bin"), recorder_.Fn()), 1);
  std::vector<Call> calls = recorder_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].data);
  EXPECT_EQ(calls[0].done, 0);
  EXPECT_EQ(calls[0].total, 0);
  EXPECT_EQ(ReadAll(local_.File("empty.bin")), "");
}

TEST_F(HttpClientTest, AnErrorPageIsStoredAsTheBody) {
  // The HTTP status does not count as a failure: a 404 gives the same calls and result as a good
  // body, so the caller has to judge the content.
  ASSERT_EQ(client_.Download(local_.File("missing.inf"), Url("/missing.inf"), recorder_.Fn()), 1);
  std::string page = ReadAll(local_.File("missing.inf"));
  EXPECT_NE(page.find("404"), std::string::npos) << page;
  ExpectChunksThenEnd(recorder_.calls(), static_cast<std::int64_t>(page.size()));
  EXPECT_TRUE(messages_.messages.empty());
}

TEST_F(HttpClientTest, FailedConnectionsLeaveAnEmptyFile) {
  struct Case {
    const char* name;
    std::string url;
  };
  // A chain of six redirects is one too many.
  for (int i = 1; i <= 6; ++i)
    server_.SetBehaviour("/hop" + std::to_string(i),
                         R"({"mode": "redirect", "to": "/hop)" + std::to_string(i + 1) + R"("})");
  // The end of the chain exists, so only the number of redirects makes that case fail.
  server_.Put("hop7", "the end");
  const Case cases[] = {
      {"connection refused", "http://" + host_.clientAddress() + ":8099/x.inf"},
      {"too many redirects", Url("/hop1")},
      {"a scheme other than http", "file:///etc/hostname"},
      {"a redirect to another scheme", Url("/to-file")},
  };
  server_.SetBehaviour("/to-file", R"({"mode": "redirect", "to": "file:///etc/hostname"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    messages_.messages.clear();
    // The file starts with old text, so finding it empty afterwards proves that a failed
    // connection does not leave stale content for the caller to read.
    WriteAll(local_.File("x.inf"), "left over from before");
    ASSERT_EQ(client_.Download(local_.File("x.inf"), c.url, recorder.Fn()), 1);
    ExpectConnectionFailure(recorder.calls());
    EXPECT_EQ(ReadAll(local_.File("x.inf")), "");
    EXPECT_EQ(messages_.messages, std::vector<std::string>{"server_title: firmware_failed_connect"});
  }
}

TEST_F(HttpClientTest, FollowsUpToFiveRedirects) {
  for (int i = 1; i <= 5; ++i)
    server_.SetBehaviour("/hop" + std::to_string(i),
                         R"({"mode": "redirect", "to": "/hop)" + std::to_string(i + 1) + R"("})");
  server_.Put("hop6", "arrived");
  ASSERT_EQ(client_.Download(local_.File("hop"), Url("/hop1"), recorder_.Fn()), 1);
  EXPECT_EQ(ReadAll(local_.File("hop")), "arrived");
  // Only the 7 bytes of "arrived" are reported; the redirect answers on the way give no progress
  // calls.
  ExpectChunksThenEnd(recorder_.calls(), 7);
}

TEST_F(HttpClientTest, RefusesAnUnverifiedCertificate) {
  TempDir keys;
  UpdateServer::Tls tls{keys.File("cert.pem"), keys.File("key.pem")};
  ASSERT_TRUE(testing_support::MakeSelfSignedCertificate(host_.clientAddress(), tls.certificate, tls.key));
  // Serves the same folder as `server_`, so the file put there below is available here too and
  // only the certificate stands in the way.
  UpdateServer secure(host_, root_.path(), 8443, &tls);
  ASSERT_TRUE(secure.ok());
  server_.Put("secret.inf", "version=9");
  ASSERT_EQ(client_.Download(local_.File("secret.inf"), secure.url() + "/secret.inf", recorder_.Fn()), 1);
  ExpectConnectionFailure(recorder_.calls());
  EXPECT_EQ(ReadAll(local_.File("secret.inf")), "");
}

TEST_F(HttpClientTest, AFileThatCannotBeCreatedIsReportedOnce) {
  server_.Put("d.inf", "data");
  ASSERT_EQ(client_.Download(local_.File("no/such/folder/d.inf"), Url("/d.inf"), recorder_.Fn()), 1);
  std::vector<Call> calls = recorder_.calls();
  // One call rather than the two of a failed connection, and with its own message.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].done, -1);
  EXPECT_EQ(calls[0].total, -1);
  EXPECT_EQ(messages_.messages, std::vector<std::string>{"server_title: text_write_file_access_denied"});
}

TEST_F(HttpClientTest, SendsTheUserAgent) {
  server_.SetBehaviour("/headers", R"({"mode": "echo-headers"})");
  // An empty progress function is allowed. The server answers with the request headers as the
  // body, so the stored file shows what was sent.
  ASSERT_EQ(client_.Download(local_.File("headers"), Url("/headers"), ProgressFn{}), 1);
  EXPECT_NE(ReadAll(local_.File("headers")).find("User-Agent: ZanthMediaLauncher"), std::string::npos);
}

TEST_F(HttpClientTest, AStalledServerEndsTheDownload) {
  const std::string body = Pattern(100000);
  server_.Put("stall.zip", body);
  server_.SetBehaviour("/stall.zip", R"({"mode": "stall", "after": 40000})");
  // A client of its own with a 2 s stall limit keeps the test short; the 20 s checked below leaves
  // room for a slow machine.
  CHttpClient quick(HttpLimits{.connect = std::chrono::seconds(5), .stall = std::chrono::seconds(2)});
  ASSERT_EQ(quick.OpenSession("ZanthMediaLauncher"), 1);
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(quick.Download(local_.File("stall.zip"), Url("/stall.zip"), recorder_.Fn()), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  Call last = ExpectChunksThenEnd(recorder_.calls(), static_cast<std::int64_t>(body.size()));
  // A stall gives neither -1 nor a message of its own in these records: the total stays at 100000,
  // the count stops at 40000, and the partial file is kept.
  EXPECT_EQ(last.done, 40000);
  EXPECT_TRUE(ReadAll(local_.File("stall.zip")) == body.substr(0, 40000));
}

TEST_F(HttpClientTest, ClosingTheSessionStopsARunningDownload) {
  server_.Put("slow.zip", Pattern(100000));
  server_.SetBehaviour("/slow.zip", R"({"mode": "stall", "after": 30000})");
  // Written by the download's thread and read by the test, hence the mutex around both.
  bool finished = false;
  std::mutex mutex;
  ASSERT_EQ(client_.DownloadAsync(local_.File("slow.zip"), Url("/slow.zip"), recorder_.Fn(),
                                  [&] {
                                    std::lock_guard lock(mutex);
                                    finished = true;
                                  }),
            1);
  // Everything the server sends has arrived; the download waits for more.
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    std::vector<Call> calls = recorder_.calls();
    return !calls.empty() && calls.back().done == 30000;
  }));
  auto start = std::chrono::steady_clock::now();
  // Closing makes the transfer stop, and waiting then lets its thread finish. The wait also
  // matters because the callbacks refer to local variables of this test.
  client_.CloseSession();
  client_.WaitForAsync();
  // Well before the 30 s the stall would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // A stopped download still makes its final call, and the finish function still runs, before
  // WaitForAsync returns.
  Call last = ExpectChunksThenEnd(recorder_.calls(), 100000);
  EXPECT_EQ(last.done, 30000);
  std::lock_guard lock(mutex);
  EXPECT_TRUE(finished);
}

TEST_F(HttpClientTest, AnAsynchronousDownloadReportsFromItsOwnThread) {
  const std::string body = Pattern(70000);
  server_.Put("pkg.zip", body);
  std::thread::id caller = std::this_thread::get_id(), reporter, finisher;
  std::mutex mutex;
  ProgressFn record = recorder_.Fn();
  ASSERT_EQ(client_.DownloadAsync(
                local_.File("pkg.zip"), Url("/pkg.zip"),
                [&](const DownloadProgress& p) {
                  {
                    // The lock ends before `record` is called, which takes the Recorder's own
                    // mutex, so the two are never held together.
                    std::lock_guard lock(mutex);
                    reporter = std::this_thread::get_id();
                  }
                  record(p);
                },
                [&] {
                  std::lock_guard lock(mutex);
                  finisher = std::this_thread::get_id();
                }),
            1);
  client_.WaitForAsync();
  ExpectChunksThenEnd(recorder_.calls(), static_cast<std::int64_t>(body.size()));
  EXPECT_TRUE(ReadAll(local_.File("pkg.zip")) == body);
  std::lock_guard lock(mutex);
  // `reporter` holds the thread of the last progress call. The finish function must run on that
  // same thread, not on the one that started the download.
  EXPECT_NE(reporter, caller);
  EXPECT_EQ(finisher, reporter);
}

TEST_F(HttpClientTest, DoesNotStartWithoutSessionPathOrUrl) {
  // The result 0 means that nothing was started: no progress call is made and no local file is
  // created, unlike the failures above that return 1.
  EXPECT_EQ(client_.Download("", Url("/x"), ProgressFn{}), 0);
  EXPECT_EQ(client_.Download(local_.File("x"), "", ProgressFn{}), 0);
  // From here on the path and the URL are good, so the closed session alone is what refuses both
  // kinds of download.
  client_.CloseSession();
  EXPECT_FALSE(client_.SessionOpen());
  EXPECT_EQ(client_.Download(local_.File("x"), Url("/x"), recorder_.Fn()), 0);
  EXPECT_EQ(client_.DownloadAsync(local_.File("x"), Url("/x"), recorder_.Fn()), 0);
  EXPECT_TRUE(recorder_.calls().empty());
  EXPECT_FALSE(std::filesystem::exists(local_.File("x")));
}

}  // namespace
}  // namespace update
