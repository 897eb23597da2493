// Waits and reads that a signal must not cut short.
#include "platform/readiness.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/unique_fd.h"

namespace {

using namespace std::chrono_literals;

// RunInterrupted puts a wait on a worker thread while a second thread signals it about every 10
// ms. The tests then check that the wait kept its full time or brought all its bytes, and that the
// count is above zero, without which they would prove nothing. Results come back through captured
// locals, read after the worker is joined. This counter and the SIGUSR1 handler belong to the
// whole process, so runs must not overlap.
std::atomic<int> gInterruptions{0};

// Runs `work` on a thread and keeps sending it a signal whose handler is
// installed without SA_RESTART, so every blocking call it makes fails with
// EINTR unless the caller retries. `whileRunning` runs on this thread in
// between. Returns the number of signals handled.
int RunInterrupted(const std::function<void()>& work, const std::function<void()>& whileRunning = {}) {
  struct sigaction action {
  }, previous{};
  // The handler only touches an atomic, since it can interrupt the worker at any point.
  action.sa_handler = [](int) { ++gInterruptions; };
  sigemptyset(&action.sa_mask);
  // Installed before the threads start: the default action of SIGUSR1 would end the process.
  sigaction(SIGUSR1, &action, &previous);
  gInterruptions = 0;

  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
  });
  std::thread signaller([&] {
    while (!done) {
      // The worker may finish between the check and this call, but it is not joined yet, so its
      // handle is still valid.
      pthread_kill(worker.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(10ms);
    }
  });
  if (whileRunning) whileRunning();
  // The signaller is joined first because it uses the worker's handle; the old action comes back
  // only when no more signals can be sent.
  signaller.join();
  worker.join();
  sigaction(SIGUSR1, &previous, nullptr);
  return gInterruptions.load();
}

TEST(Poll, SignalsDoNotShortenTheTimeout) {
  std::optional<platform::Pipe> pipe = platform::MakePipe();
  ASSERT_TRUE(pipe.has_value());
  int result = -2;
  std::chrono::steady_clock::duration took{};
  int interruptions = RunInterrupted([&] {
    platform::PollItem item{pipe->readEnd.get(), platform::kReadable, 0};
    auto begin = std::chrono::steady_clock::now();
    // A retry must wait only for the time left: with a signal every 10 ms, starting again at the
    // full 250 ms each time would never end.
    result = platform::Poll({&item, 1}, 250ms);
    took = std::chrono::steady_clock::now() - begin;
  });
  EXPECT_GT(interruptions, 0);
  EXPECT_EQ(result, 0);
  EXPECT_GE(took, 250ms);
}

TEST(Poll, SignalsDoNotEndAWaitWithoutLimit) {
  std::optional<platform::Pipe> pipe = platform::MakePipe();
  ASSERT_TRUE(pipe.has_value());
  platform::PollItem item{pipe->readEnd.get(), platform::kReadable, 0};
  int result = -2;
  int interruptions = RunInterrupted(
      [&] {
        result = platform::Poll({&item, 1}, platform::kNoTimeout);
      },
      [&] {
        // The delay lets about 15 signals hit the wait before there is anything to read.
        std::this_thread::sleep_for(150ms);
        platform::WriteAll(pipe->writeEnd.get(), "x");
      });
  EXPECT_GT(interruptions, 0);
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(item.revents & platform::kReadable);
}

TEST(ReadFull, SignalsDoNotCutABlockingRead) {
  std::optional<platform::Pipe> pipe = platform::MakePipe();
  ASSERT_TRUE(pipe.has_value());
  char buffer[6] = {};
  std::size_t got = 0;
  int interruptions = RunInterrupted([&] { got = platform::ReadFull(pipe->readEnd.get(), buffer); },
                                     [&] {
                                       // Two halves with a pause between them: the read has to go
                                       // on after three of its six bytes as well as after each
                                       // signal.
                                       std::this_thread::sleep_for(100ms);
                                       platform::WriteAll(pipe->writeEnd.get(), "abc");
                                       std::this_thread::sleep_for(100ms);
                                       platform::WriteAll(pipe->writeEnd.get(), "def");
                                     });
  EXPECT_GT(interruptions, 0);
  EXPECT_EQ(got, 6u);
  EXPECT_EQ(std::string(buffer, got), "abcdef");
}

TEST(WaitReady, TellsReadyFromTimedOut) {
  std::optional<platform::Pipe> pipe = platform::MakePipe();
  ASSERT_TRUE(pipe.has_value());
  // A function and not a fixed time, because the first wait uses up its whole 50 ms and the later
  // ones need a new deadline.
  auto soon = [] { return platform::Clock::now() + 50ms; };
  EXPECT_EQ(platform::WaitReady(pipe->readEnd.get(), platform::kReadable, soon()), platform::Readiness::TimedOut);
  // An empty pipe has room, so its write end is ready at once.
  EXPECT_EQ(platform::WaitReady(pipe->writeEnd.get(), platform::kWritable, soon()), platform::Readiness::Ready);
  pipe->writeEnd.reset();  // a hang-up counts as ready: the read then sees the end
  EXPECT_EQ(platform::WaitReady(pipe->readEnd.get(), platform::kReadable, soon()), platform::Readiness::Ready);
  char c;
  EXPECT_EQ(platform::ReadSome(pipe->readEnd.get(), {&c, 1}).status, platform::IoStatus::Closed);
}

}  // namespace
