// gtest main for tests that open sockets: the process enters a private
// network namespace with only loopback before any test runs. If that is not
// possible the tests refuse to run rather than touch the real network.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <cstring>

#include "test_support.h"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
  if (!listing) {
    if (unshare(CLONE_NEWNET) != 0) {
      std::perror("unshare(CLONE_NEWNET) (these tests need root, see README)");
      return 1;
    }
    testing_support::BringLoopbackUp();
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
