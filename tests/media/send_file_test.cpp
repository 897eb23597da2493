// SendFileRange on its own, over a socket pair: exact ranges by both
// methods, a file shorter than the range, a client that leaves, and the
// stop flag between pieces.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/services.h"
#include "http/http_connection.h"
#include "media/send_file.h"
#include "tests/media/media_test_support.h"

namespace {

using media_test::Pattern;

class SendFileRangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the server does at start-up: a vanished peer is an error, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    core_.fd = fds_[0];
    std::strcpy(core_.peerText, "test");
  }
  void TearDown() override {
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  int OpenFile(const std::string& name, const std::string& bytes) {
    media_test::WriteFile(dir_.File(name), bytes);
    return open(dir_.File(name).c_str(), O_RDONLY);
  }
  int OpenSparse(const std::string& name, std::int64_t size) {
    int fd = open(dir_.File(name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(ftruncate(fd, size), 0);
    return fd;
  }
  // Reads everything until the sender's side is shut down or `limit` bytes.
  std::string Drain(std::size_t limit = SIZE_MAX) {
    std::string got;
    std::vector<char> buf(1 << 16);
    while (got.size() < limit) {
      ssize_t n = recv(fds_[1], buf.data(), std::min(buf.size(), limit - got.size()), 0);
      if (n <= 0) break;
      got.append(buf.data(), static_cast<std::size_t>(n));
    }
    return got;
  }

  testing_support::TempDir dir_;
  int fds_[2] = {-1, -1};
  core::Connection core_;
};

TEST_F(SendFileRangeTest, BothMethodsSendExactlyTheRange) {
  const std::string bytes = Pattern(300 * 1024 + 5, 1);
  const std::int64_t last = static_cast<std::int64_t>(bytes.size()) - 1;
  struct Case {
    std::int64_t start, end;
  };
  const Case cases[] = {{0, last}, {4096, last}, {last, last}, {70000, 70000 + 65536}, {10, 9}, {0, 0}};
  for (media::FileSendMethod method : {media::FileSendMethod::Sendfile, media::FileSendMethod::ReadSend}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(static_cast<int>(method)) + ": " + std::to_string(c.start) + "-" +
                   std::to_string(c.end));
      int fds[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      core::Connection core;
      core.fd = fds[0];
      http::HttpConnection connection(core);
      int file = OpenFile("range.bin", bytes);
      media::SendOutcome outcome{};
      std::thread sender([&] {
        outcome = media::SendFileRange(file, connection, c.start, c.end, method);
        shutdown(fds[0], SHUT_WR);
      });
      std::string got;
      std::vector<char> buf(1 << 16);
      for (ssize_t n; (n = recv(fds[1], buf.data(), buf.size(), 0)) > 0;)
        got.append(buf.data(), static_cast<std::size_t>(n));
      sender.join();
      close(file);
      close(fds[0]);
      close(fds[1]);
      EXPECT_EQ(outcome, media::SendOutcome::Complete);
      std::string expected = c.end >= c.start ? bytes.substr(static_cast<std::size_t>(c.start),
                                                             static_cast<std::size_t>(c.end - c.start + 1))
                                              : "";
      EXPECT_TRUE(got == expected) << got.size() << " bytes instead of " << expected.size();
    }
  }
}

TEST_F(SendFileRangeTest, AFileShorterThanTheRangeIsAFileError) {
  int file = OpenFile("short.bin", Pattern(1000));
  http::HttpConnection connection(core_);
  media::SendOutcome outcome{};
  std::thread sender([&] {
    outcome = media::SendFileRange(file, connection, 0, 4999);
    shutdown(fds_[0], SHUT_WR);
  });
  std::string got = Drain();
  sender.join();
  close(file);
  EXPECT_EQ(outcome, media::SendOutcome::FileError);
  EXPECT_EQ(got, Pattern(1000));
}

TEST_F(SendFileRangeTest, AClientThatLeavesEndsTheStreamAtOnce) {
  for (media::FileSendMethod method : {media::FileSendMethod::Sendfile, media::FileSendMethod::ReadSend}) {
    SCOPED_TRACE(static_cast<int>(method));
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    core::Connection core;
    core.fd = pair[0];
    http::HttpConnection connection(core);
    int file = OpenSparse("leave.bin", 256LL * 1024 * 1024);
    std::atomic<bool> done{false};
    media::SendOutcome outcome{};
    auto started = std::chrono::steady_clock::now();
    std::thread sender([&] {
      outcome = media::SendFileRange(file, connection, 0, 256LL * 1024 * 1024 - 1, method);
      done = true;
    });
    std::vector<char> buf(100 * 1024);
    std::size_t got = 0;
    while (got < buf.size()) {
      ssize_t n = recv(pair[1], buf.data(), buf.size() - got, 0);
      ASSERT_GT(n, 0);
      got += static_cast<std::size_t>(n);
    }
    close(pair[1]);
    sender.join();
    close(file);
    close(pair[0]);
    EXPECT_TRUE(done);
    EXPECT_EQ(outcome, media::SendOutcome::ClientGone);
    // Far below the stall limit: the failing send ended it, not a timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
}

TEST_F(SendFileRangeTest, TheConnectionsStopFlagEndsTheStreamBetweenPieces) {
  constexpr std::int64_t kSize = 256LL * 1024 * 1024;
  int file = OpenSparse("stop.bin", kSize);
  http::HttpConnection connection(core_);
  media::SendOutcome outcome{};
  std::thread sender([&] {
    outcome = media::SendFileRange(file, connection, 0, kSize - 1);
    shutdown(fds_[0], SHUT_WR);
  });
  std::string first = Drain(1024 * 1024);
  core_.finished = true;
  std::string rest = Drain();
  sender.join();
  close(file);
  EXPECT_EQ(outcome, media::SendOutcome::Stopped);
  EXPECT_LT(first.size() + rest.size(), static_cast<std::size_t>(kSize / 4));

  // Already finished: nothing at all goes out.
  int again[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, again), 0);
  core::Connection ended;
  ended.fd = again[0];
  ended.finished = true;
  http::HttpConnection endedConnection(ended);
  int small = OpenFile("small.bin", Pattern(10));
  EXPECT_EQ(media::SendFileRange(small, endedConnection, 0, 9), media::SendOutcome::Stopped);
  close(small);
  close(again[0]);
  close(again[1]);
}

}  // namespace
