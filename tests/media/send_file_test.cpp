// SendFileRange on its own, over a socket pair: exact ranges by both
// methods, a file shorter than the range, a client that leaves, and the
// stop flag between pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/services.h"
#include "http/http_connection.h"
#include "media/send_file.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "tests/media/media_test_support.h"

namespace {

using media_test::Pattern;
using testing_support::ReceiveUntilClosed;

// A connected pair whose first end is the server's connection.
platform::SocketPair Pair() {
  // A helper that returns a value can't use ASSERT, so a failed pair is only recorded here and
  // handed back empty. Callers therefore check first.valid() before they take the descriptor.
  std::optional<platform::SocketPair> pair = platform::MakeSocketPair();
  EXPECT_TRUE(pair.has_value());
  return pair ? std::move(*pair) : platform::SocketPair{};
}

class SendFileRangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the server does at start-up: a vanished peer is an error, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    pair_ = Pair();
    ASSERT_TRUE(pair_.first.valid());
    // core_ gets only the raw descriptor while pair_ keeps ownership, so pair_ has to stay open as
    // long as a test uses core_.
    core_.fd = pair_.first.get();
    std::strcpy(core_.peerText, "test");
  }
  platform::File OpenFile(const std::string& name, const std::string& bytes) {
    EXPECT_TRUE(testing_support::WriteFile(dir_.File(name), bytes));
    std::optional<platform::File> file = platform::File::OpenForReading(dir_.File(name).c_str());
    EXPECT_TRUE(file.has_value());
    return std::move(file).value();
  }
  platform::File OpenSparse(const std::string& name, std::int64_t size) {
    std::optional<platform::File> file = platform::File::OpenOrCreate(dir_.File(name).c_str(), 0644);
    EXPECT_TRUE(file.has_value());
    // Setting the size writes no data, so a 256 MiB file costs almost no time or disk space, and
    // its bytes read back as zeros.
    EXPECT_TRUE(file->SetSize(static_cast<std::uint64_t>(size)));
    return std::move(file).value();
  }

  testing_support::TempDir dir_;
  platform::SocketPair pair_;
  core::Connection core_;
};

TEST_F(SendFileRangeTest, BothMethodsSendExactlyTheRange) {
  // 307205 bytes, so last is 307204. The odd 5 bytes keep the length from being a multiple of a
  // round block size.
  const std::string bytes = Pattern(300 * 1024 + 5, 1);
  const std::int64_t last = static_cast<std::int64_t>(bytes.size()) - 1;
  struct Case {
    std::int64_t start, end;
  };
  // Both ends are inclusive. {70000, 135536} is 65537 bytes, one more than 64 KiB; {last, last}
  // and {0, 0} are single bytes; {10, 9} is the empty range, which must succeed without sending
  // anything.
  const Case cases[] = {{0, last}, {4096, last}, {last, last}, {70000, 70000 + 65536}, {10, 9}, {0, 0}};
  for (media::FileSendMethod method : {media::FileSendMethod::Sendfile, media::FileSendMethod::ReadSend}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(static_cast<int>(method)) + ": " + std::to_string(c.start) + "-" +
                   std::to_string(c.end));
      // Each case needs a new pair, because the sender shuts down its sending side and the stream
      // can't be used again.
      platform::SocketPair pair = Pair();
      ASSERT_TRUE(pair.first.valid());
      core::Connection core;
      core.fd = pair.first.get();
      http::HttpConnection connection(core);
      platform::File file = OpenFile("range.bin", bytes);
      media::SendOutcome outcome{};
      // Sending runs on its own thread because the range can be larger than the socket buffers: on
      // one thread the send could wait forever for a reader. outcome is read only after join, so
      // it needs no lock.
      std::thread sender([&] {
        outcome = media::SendFileRange(file, connection, c.start, c.end, method);
        // The shutdown gives the reader its end of stream; without it ReceiveUntilClosed would go
        // on waiting after the last byte.
        pair.first.ShutdownSending();
      });
      std::string got = ReceiveUntilClosed(pair.second);
      sender.join();
      EXPECT_EQ(outcome, media::SendOutcome::Complete);
      std::string expected = c.end >= c.start ? bytes.substr(static_cast<std::size_t>(c.start),
                                                             static_cast<std::size_t>(c.end - c.start + 1))
                                              : "";
      // Compared through EXPECT_TRUE so that a mismatch prints two sizes and not 300 KB of
      // pattern.
      EXPECT_TRUE(got == expected) << got.size() << " bytes instead of " << expected.size();
    }
  }
}

TEST_F(SendFileRangeTest, AFileShorterThanTheRangeIsAFileError) {
  platform::File file = OpenFile("short.bin", Pattern(1000));
  http::HttpConnection connection(core_);
  media::SendOutcome outcome{};
  std::thread sender([&] {
    // The range asks for 5000 bytes of a 1000-byte file. The bytes that exist still go out, and
    // the end of the file then turns the result into FileError.
    outcome = media::SendFileRange(file, connection, 0, 4999);
    pair_.first.ShutdownSending();
  });
  std::string got = ReceiveUntilClosed(pair_.second);
  sender.join();
  EXPECT_EQ(outcome, media::SendOutcome::FileError);
  EXPECT_EQ(got, Pattern(1000));
}

TEST_F(SendFileRangeTest, AClientThatLeavesEndsTheStreamAtOnce) {
  for (media::FileSendMethod method : {media::FileSendMethod::Sendfile, media::FileSendMethod::ReadSend}) {
    SCOPED_TRACE(static_cast<int>(method));
    platform::SocketPair pair = Pair();
    ASSERT_TRUE(pair.first.valid());
    core::Connection core;
    core.fd = pair.first.get();
    http::HttpConnection connection(core);
    platform::File file = OpenSparse("leave.bin", 256LL * 1024 * 1024);
    std::atomic<bool> done{false};
    media::SendOutcome outcome{};
    auto started = std::chrono::steady_clock::now();
    std::thread sender([&] {
      outcome = media::SendFileRange(file, connection, 0, 256LL * 1024 * 1024 - 1, method);
      done = true;
    });
    // Reading exactly 102400 bytes proves that the stream is under way, with nearly all of the 256
    // MiB still to send when the client goes.
    ASSERT_EQ(ReceiveUntilClosed(pair.second, 100 * 1024).size(), 100u * 1024);
    pair.second.reset();
    sender.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(outcome, media::SendOutcome::ClientGone);
    // Far below the stall limit: the failing send ended it, not a timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
}

TEST_F(SendFileRangeTest, TheConnectionsStopFlagEndsTheStreamBetweenPieces) {
  constexpr std::int64_t kSize = 256LL * 1024 * 1024;
  platform::File file = OpenSparse("stop.bin", kSize);
  http::HttpConnection connection(core_);
  media::SendOutcome outcome{};
  std::thread sender([&] {
    outcome = media::SendFileRange(file, connection, 0, kSize - 1);
    pair_.first.ShutdownSending();
  });
  std::string first = ReceiveUntilClosed(pair_.second, 1024 * 1024);
  core_.finished = true;
  // Draining the rest frees a sender that is blocked on a full socket, so it can finish its
  // current piece and reach the check of the flag.
  std::string rest = ReceiveUntilClosed(pair_.second);
  sender.join();
  EXPECT_EQ(outcome, media::SendOutcome::Stopped);
  // What was already buffered or being sent may still arrive, so the limit is loose: a quarter of
  // the file, 64 MiB.
  EXPECT_LT(first.size() + rest.size(), static_cast<std::size_t>(kSize / 4));

  // Already finished: nothing at all goes out.
  platform::SocketPair again = Pair();
  ASSERT_TRUE(again.first.valid());
  core::Connection ended;
  ended.fd = again.first.get();
  ended.finished = true;
  http::HttpConnection endedConnection(ended);
  platform::File small = OpenFile("small.bin", Pattern(10));
  // No reader thread is needed for a call that sends nothing. Ten bytes would otherwise end as
  // Complete, so Stopped shows that the flag also counts before the first piece.
  EXPECT_EQ(media::SendFileRange(small, endedConnection, 0, 9), media::SendOutcome::Stopped);
}

}  // namespace
