// Sending a file from the kernel and the local socket pair it is tried on:
// exact pieces at offsets, the end of the file, a full non-blocking socket,
// a file the kernel cannot send from, a peer that has gone, and the half
// shutdown that lets the peer see the end while it can still answer.
#include "platform/send_file.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/net.h"
#include "test_support.h"

namespace {

using platform::IoStatus;
using platform::SendFileStatus;

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

class SendFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);  // as the server does: a vanished peer is an error
    ASSERT_TRUE(testing_support::WriteFile(dir_.File("data"), content_));
    std::optional<platform::File> file = platform::File::OpenForReading(dir_.File("data").c_str());
    ASSERT_TRUE(file.has_value());
    file_ = std::move(file);
    std::optional<platform::SocketPair> pair = platform::MakeSocketPair();
    ASSERT_TRUE(pair.has_value());
    pair_ = std::move(*pair);
  }
  // What arrived at the second end after the first ended its sending.
  std::string Arrived() {
    pair_.first.ShutdownSending();
    return testing_support::ReceiveUntilClosed(pair_.second);
  }

  testing_support::TempDir dir_;
  const std::string content_ = Pattern(10000);
  std::optional<platform::File> file_;
  platform::SocketPair pair_;
};

TEST_F(SendFileTest, SendsThePieceAskedForAndStopsAtTheEnd) {
  struct Case {
    std::uint64_t offset;
    std::size_t count;
    SendFileStatus status;
    std::size_t bytes;
  } cases[] = {
      {0, 10000, SendFileStatus::Done, 10000},
      {0, 1, SendFileStatus::Done, 1},
      {9999, 1, SendFileStatus::Done, 1},
      {4000, 100, SendFileStatus::Done, 100},
      {9000, 5000, SendFileStatus::Done, 1000},  // cut at the end of the file
      {10000, 1, SendFileStatus::FileEnded, 0},
      {20000, 1, SendFileStatus::FileEnded, 0},
      {UINT64_MAX, 1, SendFileStatus::FileEnded, 0},
      {10, 0, SendFileStatus::Done, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.count));
    std::optional<platform::SocketPair> pair = platform::MakeSocketPair();
    ASSERT_TRUE(pair.has_value());
    platform::SendFileResult result = platform::SendFile(pair->first, *file_, c.offset, c.count);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.bytes, c.bytes);
    pair->first.ShutdownSending();
    std::string expected = c.bytes ? content_.substr(static_cast<std::size_t>(c.offset), c.bytes) : "";
    EXPECT_EQ(testing_support::ReceiveUntilClosed(pair->second), expected);
  }
  // The file position is not moved: a read sees the file from its start.
  char head[4];
  ASSERT_EQ(file_->ReadFull(head), 4u);
  EXPECT_EQ(std::string(head, 4), content_.substr(0, 4));
}

TEST_F(SendFileTest, AFullNonBlockingSocketWouldBlock) {
  ASSERT_TRUE(pair_.first.SetMode(platform::SocketMode::NonBlocking));
  ASSERT_TRUE(pair_.first.SetBufferSizes(4096, 0));
  std::uint64_t sent = 0;
  platform::SendFileResult result;
  // The receiver reads nothing, so the socket fills within a few rounds.
  for (int round = 0; round < 10000; ++round) {
    result = platform::SendFile(pair_.first, *file_, sent % content_.size(), content_.size() - sent % content_.size());
    if (result.status != SendFileStatus::Done) break;
    sent += result.bytes;
  }
  EXPECT_EQ(result.status, SendFileStatus::WouldBlock);
  EXPECT_GT(sent, 0u);
}

TEST_F(SendFileTest, APeerThatHasGoneIsToldApart) {
  pair_.second.reset();
  platform::SendFileResult result = platform::SendFile(pair_.first, *file_, 0, 100);
  EXPECT_EQ(result.status, SendFileStatus::PeerGone);
  EXPECT_TRUE(platform::IsPeerGoneError(result.error));
  for (int error : {EPIPE, ECONNRESET, ENOTCONN, ECONNABORTED, ESHUTDOWN})
    EXPECT_TRUE(platform::IsPeerGoneError(error));
  for (int error : {0, EIO, EAGAIN, EBADF, EINVAL}) EXPECT_FALSE(platform::IsPeerGoneError(error));
}

TEST_F(SendFileTest, AFileTheKernelCannotSendFromIsUnsupported) {
  // A folder opens for reading but has no bytes to hand to a socket.
  std::optional<platform::File> folder = platform::File::OpenForReading(dir_.path().c_str());
  ASSERT_TRUE(folder.has_value());
  platform::SendFileResult result = platform::SendFile(pair_.first, *folder, 0, 100);
  EXPECT_EQ(result.status, SendFileStatus::Unsupported);
  EXPECT_EQ(Arrived(), "");
}

TEST(SocketPair, CarriesBytesBothWaysAndEndsOneDirectionAtATime) {
  std::optional<platform::SocketPair> pair = platform::MakeSocketPair();
  ASSERT_TRUE(pair.has_value());
  ASSERT_TRUE(pair->first.SendAll("request"));
  pair->first.ShutdownSending();
  EXPECT_EQ(testing_support::ReceiveUntilClosed(pair->second), "request");
  // The other direction still works after the half shutdown.
  ASSERT_TRUE(pair->second.SendAll("answer"));
  pair->second.ShutdownSending();
  EXPECT_EQ(testing_support::ReceiveUntilClosed(pair->first), "answer");
  // Sending on an ended direction fails.
  EXPECT_EQ(pair->first.Send("late").status, IoStatus::Failed);

  // A non-blocking pair with nothing queued would block instead of waiting.
  std::optional<platform::SocketPair> quiet = platform::MakeSocketPair(platform::SocketMode::NonBlocking);
  ASSERT_TRUE(quiet.has_value());
  char buffer[8];
  EXPECT_EQ(quiet->second.Receive(buffer).status, IoStatus::WouldBlock);
  EXPECT_EQ(quiet->first.Receive(buffer).status, IoStatus::WouldBlock);
  // Closing one end is the end of the stream for the other.
  quiet->first.reset();
  EXPECT_EQ(quiet->second.Receive(buffer).status, IoStatus::Closed);
}

}  // namespace
