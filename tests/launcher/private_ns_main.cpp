// gtest main for the launcher's tests: the process enters a private mount
// namespace (the small file systems the full-disk cases mount stay inside
// it) and a private network namespace with only loopback, before any test
// runs. If that is not possible the tests refuse to run.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdio>
#include <cstring>

#include "test_support.h"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
  if (!listing) {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      std::perror("private namespaces (these tests need root, see README)");
      return 1;
    }
    testing_support::BringLoopbackUp();
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
