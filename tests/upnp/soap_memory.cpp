// Heap use of SOAP argument handling: eight large bodies handled at once
// keep only what the actions use. Its own executable, because it counts
// every allocation of the process through a replaced operator new.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "upnp/soap.h"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

// Each block carries its size in front, so that delete can count it.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* Allocate(std::size_t size) noexcept {
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (block == nullptr) return nullptr;
  *reinterpret_cast<std::size_t*>(block) = size;
  std::size_t live = g_live.fetch_add(size) + size;
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return block + kHeader;
}

void Release(void* pointer) noexcept {
  if (pointer == nullptr) return;
  auto* block = static_cast<unsigned char*>(pointer) - kHeader;
  g_live.fetch_sub(*reinterpret_cast<std::size_t*>(block));
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

namespace {

constexpr std::size_t kBodyBytes = 4 << 20;
constexpr int kAtOnce = 8;
// What eight requests may add to the heap beyond their bodies: the kept
// arguments, the replies and the threads' own bookkeeping.
constexpr std::size_t kExtraLimit = 1 << 20;

// A 4 MB body: `element` repeated, then the one argument the action needs.
std::string LargeBody(const std::string& element) {
  std::string body = "<s:Envelope><s:Body><u:QueryStateVariable>";
  while (body.size() + element.size() < kBodyBytes - 100) body += element;
  return body + "<varName>ConnectionStatus</varName></u:QueryStateVariable></s:Body></s:Envelope>";
}

TEST(SoapMemory, EightLargeBodiesAtOnceAddLittleToTheHeap) {
  struct Case {
    const char* name;
    std::string element;
    upnp::SoapFault fault;
  } cases[] = {
      {"tiny elements", "<a>1</a>", upnp::SoapFault::InvalidArgs},
      {"few elements with long texts", "<note>" + std::string(2000, 'x') + "</note>", upnp::SoapFault::None},
      {"one huge text", "<note>" + std::string(kBodyBytes - 400, 'x') + "</note>", upnp::SoapFault::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> bodies(kAtOnce, LargeBody(c.element));
    ASSERT_GT(bodies.front().size(), kBodyBytes - 2000);
    std::vector<upnp::SoapFault> faults(kAtOnce, upnp::SoapFault::InvalidAction);
    std::vector<std::thread> threads;
    threads.reserve(kAtOnce);
    const std::size_t before = g_live.load();
    g_peak = before;
    std::atomic<int> ready{0};
    for (int i = 0; i < kAtOnce; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (ready < kAtOnce) std::this_thread::yield();
        upnp::ActionRequest request;
        request.body = bodies[static_cast<std::size_t>(i)];
        faults[static_cast<std::size_t>(i)] =
            upnp::RunSoapAction("urn:schemas-upnp-org:control-1-0#QueryStateVariable", request).fault;
      });
    }
    for (std::thread& t : threads) t.join();
    for (upnp::SoapFault fault : faults) EXPECT_EQ(fault, c.fault);
    EXPECT_LT(g_peak.load() - before, kExtraLimit) << "bytes added at the peak";
  }
}

}  // namespace
