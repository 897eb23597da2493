/*
 * Detaches the process from the machine's network namespace, then raises loopback, because a new
 * namespace starts with that interface down.
 */
#include "bench/scan/net_lab.h"

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tests/support/test_support.h"

namespace bench {

bool EnterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "unshare(CLONE_NEWNET): %s (the benchmark needs root)\n", std::strerror(errno));
    return false;
  }
  testing_support::BringLoopbackUp();
  return true;
}

}  // namespace bench
