// The cache of recognised clients: its merge rules, the neighbour-table
// check of stale entries, and a full cache.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "clients/client_cache.h"
#include "platform/net.h"

namespace {

using clients::ClientCache;
using clients::HardwareAddress;

in_addr_t Ip(const char* text) { return platform::Ipv4Address::Parse(text).value().networkOrder(); }

// A cache with a settable clock and neighbour table.
struct FakeSystem {
  std::int64_t now = 1'000'000;
  std::map<in_addr_t, HardwareAddress> neighbours;
  ClientCache MakeCache() {
    return ClientCache(
        [this](in_addr_t a) -> std::optional<HardwareAddress> {
          auto it = neighbours.find(a);
          if (it == neighbours.end()) return std::nullopt;
          return it->second;
        },
        [this] { return now; });
  }
};

constexpr int kXbox = 1, kSeriesA = 6, kSeriesB = 7, kBravia = 14, kGeneric = 23, kLg = 13;

TEST(ClientCacheMerge, Rules) {
  struct Step {
    int recognised;  // row the request's headers gave
    int served;      // row the request is served with
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"nothing known stays unknown", {{0, 0}, {0, 0}}},
      {"a later plain request takes the cached row", {{kXbox, kXbox}, {0, kXbox}}},
      {"a specific device beats a later generic match", {{kBravia, kBravia}, {kGeneric, kBravia}, {0, kBravia}}},
      {"generic first is replaced by a specific one", {{kGeneric, kGeneric}, {kBravia, kBravia}, {0, kBravia}}},
      {"Series B beats a later Series A", {{kSeriesB, kSeriesB}, {kSeriesA, kSeriesB}}},
      {"Series A is replaced by Series B", {{kSeriesA, kSeriesA}, {kSeriesB, kSeriesB}, {0, kSeriesB}}},
      {"one specific device replaces another", {{kXbox, kXbox}, {kLg, kLg}, {0, kLg}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    ClientCache cache = sys.MakeCache();
    for (const Step& s : c.steps) EXPECT_EQ(cache.Merge(Ip("10.0.0.7"), s.recognised), s.served);
    // Another address is not affected.
    EXPECT_EQ(cache.Merge(Ip("10.0.0.8"), 0), 0);
  }
}

TEST(ClientCacheLookup, StaleEntriesAreCheckedAgainstTheNeighbourTable) {
  FakeSystem sys;
  const HardwareAddress mac{0, 0x11, 0x22, 0x33, 0x44, 0x55};
  const HardwareAddress other{0, 0x11, 0x22, 0x33, 0x44, 0x66};
  sys.neighbours[Ip("10.0.0.7")] = mac;
  ClientCache cache = sys.MakeCache();
  ASSERT_EQ(cache.AddClientCache(Ip("10.0.0.7"), kXbox), 0);

  sys.now += ClientCache::kFreshSeconds;  // exactly an hour: still fresh
  EXPECT_EQ(cache.LookupClientCache(Ip("10.0.0.7")), 0);
  sys.now -= 10 * ClientCache::kFreshSeconds;  // a time in the future counts as fresh
  EXPECT_EQ(cache.LookupClientCache(Ip("10.0.0.7")), 0);

  sys.now += 20 * ClientCache::kFreshSeconds;  // stale, same hardware address: kept and refreshed
  EXPECT_EQ(cache.LookupClientCache(Ip("10.0.0.7")), 0);
  sys.neighbours[Ip("10.0.0.7")] = other;  // refreshed, so not asked again within the hour
  EXPECT_EQ(cache.LookupClientCache(Ip("10.0.0.7")), 0);

  sys.now += ClientCache::kFreshSeconds + 1;  // stale and another device now: dropped
  EXPECT_EQ(cache.LookupClientCache(Ip("10.0.0.7")), -1);
  EXPECT_EQ(cache.Merge(Ip("10.0.0.7"), 0), 0);

  // An address with no neighbour entry is stored with all 0xFF and dropped
  // once stale, because no neighbour row can match it.
  sys.neighbours.clear();
  ASSERT_EQ(cache.AddClientCache(Ip("10.0.0.9"), kLg), 0);
  sys.now += ClientCache::kFreshSeconds + 1;
  EXPECT_EQ(cache.LookupClientCache(Ip("10.0.0.9")), -1);
  EXPECT_EQ(cache.LookupClientCache(Ip("10.0.0.99")), -1);
}

TEST(ClientCacheAdd, TwentyEntriesThenFull) {
  FakeSystem sys;
  ClientCache cache = sys.MakeCache();
  for (int i = 1; i <= ClientCache::kEntries; ++i) {
    std::string ip = "10.0.1." + std::to_string(i);
    ASSERT_EQ(cache.AddClientCache(Ip(ip.c_str()), kXbox), 0) << ip;
  }
  EXPECT_EQ(cache.AddClientCache(Ip("10.0.2.1"), kXbox), -1);
  // A full cache still serves recognised rows without remembering them.
  EXPECT_EQ(cache.Merge(Ip("10.0.2.1"), kLg), kLg);
  EXPECT_EQ(cache.Merge(Ip("10.0.2.1"), 0), 0);
  EXPECT_EQ(cache.RowOf(cache.LookupClientCache(Ip("10.0.1.20"))), kXbox);
}

}  // namespace
