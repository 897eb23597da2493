// The single-instance lock: one holder at a time, show requests answered
// by the holder, and a socket file left behind by a holder that died.
#include "shell/single_instance.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/shell/shell_test_helpers.h"
#include "tests/support/test_support.h"

namespace shell {
namespace {

TEST(SingleInstance, OneHolderAnswersShowRequests) {
  testing_support::TempDir dir;
  EXPECT_EQ(AskRunningInstanceToShow(dir.path()), ShowRequest::NoInstance);
  std::atomic<bool> hidden{true};
  SingleInstance first;
  ASSERT_TRUE(first.Acquire(dir.path(), [&] { return hidden.exchange(false); }));
  SingleInstance second;
  EXPECT_FALSE(second.Acquire(dir.path(), {}));
  EXPECT_EQ(AskRunningInstanceToShow(dir.path()), ShowRequest::Restored);
  EXPECT_EQ(AskRunningInstanceToShow(dir.path()), ShowRequest::AlreadyVisible);
  first.Release();
  EXPECT_EQ(AskRunningInstanceToShow(dir.path()), ShowRequest::NoInstance);
  EXPECT_TRUE(second.Acquire(dir.path(), {}));
  // A socket file left behind by a holder that died is replaced.
  second.Release();
  testing_helpers::WriteAll(dir.File(kInstanceSocketName), "");
  SingleInstance third;
  ASSERT_TRUE(third.Acquire(dir.path(), [] { return false; }));
  EXPECT_EQ(AskRunningInstanceToShow(dir.path()), ShowRequest::AlreadyVisible);
}

}  // namespace
}  // namespace shell
