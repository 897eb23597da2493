// The address watcher: which link states count as a change, and the
// netlink messages a real veth pair produces. Runs in a private network
// namespace, where the test makes its own links.
#include "platform/address_watcher.h"

#include <net/if.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Run;
using WaitResult = platform::AddressWatcher::WaitResult;

TEST(LinkStates, OnlyUpAndRunningCount) {
  struct Step {
    const char* what;
    int index;
    unsigned flags;
    bool removed;
    bool changed;
  };
  constexpr unsigned kUp = IFF_UP | IFF_BROADCAST | IFF_MULTICAST;
  constexpr unsigned kRunning = kUp | IFF_RUNNING;
  const Step steps[] = {
      {"a new link, down", 3, IFF_BROADCAST, false, false},
      {"the same, again", 3, IFF_BROADCAST | IFF_MULTICAST, false, false},
      {"brought up", 3, kUp, false, true},
      {"up again (other flags)", 3, kUp | IFF_PROMISC, false, false},
      {"carrier", 3, kRunning, false, true},
      {"carrier again", 3, kRunning, false, false},
      {"carrier lost", 3, kUp, false, true},
      {"down", 3, IFF_BROADCAST, false, true},
      {"a new link, up", 4, kRunning, false, true},
      {"removed while up", 4, 0, true, true},
      {"removed again", 4, 0, true, false},
      {"removed while down", 3, 0, true, false},
      {"never known", 9, 0, true, false},
  };
  platform::LinkStates links;
  for (const Step& s : steps)
    EXPECT_EQ(s.removed ? links.Remove(s.index) : links.Update(s.index, s.flags), s.changed) << s.what;
}

// Waits on the watcher until `limit` passes; Changed, or Interrupted when
// nothing that counts arrived.
WaitResult WaitAtMost(platform::AddressWatcher& watcher, std::chrono::milliseconds limit) {
  std::mutex mutex;
  std::condition_variable done;
  bool returned = false;
  std::thread timer([&] {
    std::unique_lock lock(mutex);
    if (!done.wait_for(lock, limit, [&] { return returned; })) watcher.Interrupt();
  });
  WaitResult result = watcher.Wait();
  {
    std::lock_guard lock(mutex);
    returned = true;
  }
  done.notify_all();
  timer.join();
  return result;
}

int Ip(const std::string& command) {
  std::vector<std::string> argv = {"ip"};
  std::size_t start = 0;
  while (start < command.size()) {
    std::size_t end = command.find(' ', start);
    if (end == std::string::npos) end = command.size();
    argv.push_back(command.substr(start, end - start));
    start = end + 1;
  }
  return Run(argv);
}

// Each case starts from a fresh veth pair wa/wb, arranged, then the watcher
// is made and one action taken. A carrier change reaches netlink through
// the kernel's link watch, which may take up to a second.
TEST(AddressWatcher, LinkAndAddressChangesOfARealVethPair) {
  struct Case {
    const char* name;
    std::vector<const char*> arrange;
    std::vector<const char*> act;
    bool changed;
  };
  const Case cases[] = {
      {"link brought up with its address already set",
       {"addr add 10.91.0.1/24 dev wa", "link set wb up"},
       {"link set wa up"},
       true},
      {"the peer comes up: carrier", {"addr add 10.91.0.1/24 dev wa", "link set wa up"}, {"link set wb up"}, true},
      {"link taken down",
       {"addr add 10.91.0.1/24 dev wa", "link set wa up", "link set wb up"},
       {"link set wa down"},
       true},
      {"address added", {"link set wa up", "link set wb up"}, {"addr add 10.91.0.1/24 dev wa"}, true},
      {"address removed", {"addr add 10.91.0.1/24 dev wa"}, {"addr del 10.91.0.1/24 dev wa"}, true},
      {"MTU of an up link", {"link set wa up", "link set wb up"}, {"link set wa mtu 1400"}, false},
      {"a new pair, down", {}, {"link add wc type veth peer name wd"}, false},
      {"a down link's name", {}, {"link set wa alias music"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ip("link del wc");  // from an earlier case, if any
    Ip("link del wa");
    ASSERT_EQ(Ip("link add wa type veth peer name wb"), 0);
    for (const char* step : c.arrange) ASSERT_EQ(Ip(step), 0) << step;
    // Let a pending carrier change of the arrangement pass first.
    std::this_thread::sleep_for(1200ms);

    platform::AddressWatcher watcher;
    ASSERT_TRUE(watcher.valid());
    for (const char* step : c.act) ASSERT_EQ(Ip(step), 0) << step;
    const WaitResult result = WaitAtMost(watcher, c.changed ? 3000ms : 600ms);
    ASSERT_NE(result, WaitResult::Failed);
    EXPECT_EQ(result == WaitResult::Changed, c.changed);
  }
  Ip("link del wc");
  Ip("link del wa");
}

}  // namespace
