// The epoll set the event loop waits on.
#include "platform/event_io.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/fs.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// The epoll set reports each ready descriptor once per wait with its key,
// follows changes of interest, and forgets removed descriptors.
TEST(Epoll, ReportsReadyDescriptorsByKey) {
  platform::Epoll epoll = platform::Epoll::Create();
  ASSERT_TRUE(epoll.valid());
  std::optional<platform::Pipe> a = platform::MakePipe(), b = platform::MakePipe();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(epoll.Add(a->readEnd.get(), platform::Epoll::kIn, 11));
  ASSERT_TRUE(epoll.Add(b->readEnd.get(), platform::Epoll::kIn, 22));
  EXPECT_FALSE(epoll.Add(a->readEnd.get(), platform::Epoll::kIn, 33));  // already there
  platform::Epoll::Event events[8];
  EXPECT_EQ(epoll.Wait(events, 20ms), 0);

  ASSERT_TRUE(platform::WriteAll(b->writeEnd.get(), "x"));
  ASSERT_EQ(epoll.Wait(events, 1000ms), 1);
  EXPECT_EQ(events[0].key, 22u);
  EXPECT_TRUE(events[0].events & platform::Epoll::kIn);
  // Level-triggered: still ready until read.
  ASSERT_EQ(epoll.Wait(events, 0ms), 1);

  ASSERT_TRUE(epoll.Modify(b->readEnd.get(), 0, 44));  // no interest
  EXPECT_EQ(epoll.Wait(events, 20ms), 0);
  ASSERT_TRUE(epoll.Modify(b->readEnd.get(), platform::Epoll::kIn, 44));
  ASSERT_EQ(epoll.Wait(events, 1000ms), 1);
  EXPECT_EQ(events[0].key, 44u);

  ASSERT_TRUE(epoll.Remove(b->readEnd.get()));
  EXPECT_FALSE(epoll.Remove(b->readEnd.get()));
  EXPECT_EQ(epoll.Wait(events, 20ms), 0);

  // A closed writer is a hang-up on the reader.
  a->writeEnd.reset();
  ASSERT_EQ(epoll.Wait(events, 1000ms), 1);
  EXPECT_EQ(events[0].key, 11u);
  EXPECT_TRUE(events[0].events & platform::Epoll::kHup);
}

}  // namespace
