// Once warmed up, a steady flow of segments between two control blocks allocates nothing:
// payloads come from the pool and the segment lists reuse their storage. This program
// replaces the global allocator with a counting one to check it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "kcp/kcp.h"
#include "tests/support/fake_clock.h"

// clang links its sanitizer runtimes statically, with their own operator new; gcc's shared
// runtimes let this program replace it.
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define COUNT_WITH_SANITIZER_HOOKS 1
#endif
#endif

namespace {
std::atomic<uint64_t> allocations{0};
}  // namespace

#ifdef COUNT_WITH_SANITIZER_HOOKS
// The sanitizer's allocator hooks see every allocation instead.
#include <sanitizer/allocator_interface.h>
namespace {
void countMalloc(const volatile void*, size_t) {
  allocations.fetch_add(1, std::memory_order_relaxed);
}
void ignoreFree(const volatile void*) {}
const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks(countMalloc, ignoreFree);
}  // namespace
#else
#if defined(__GNUC__) && !defined(__clang__)
// This file is the allocator: its deletes pair with its own malloc-based news.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace kcp {
namespace {

using testsupport::FakeClock;

// Preallocated datagram slots, so that the link itself allocates nothing.
class Link {
 public:
  explicit Link(uint32_t lossPercent) : loss_(lossPercent), slots_(4096) {}
  void Push(const uint8_t* buf, int size) {
    if (size < 24 || count_ == slots_.size()) return;
    rng_ = rng_ * 1103515245u + 12345u;
    if ((rng_ >> 16) % 100 < loss_) return;
    std::memcpy(slots_[count_].data, buf, static_cast<size_t>(size));
    slots_[count_++].len = size;
  }
  void DeliverTo(KCP& dst) {
    for (size_t i = 0; i < count_; ++i) {
      ASSERT_EQ(dst.Input(slots_[i].data, slots_[i].len, true, false), 0);
    }
    count_ = 0;
  }

 private:
  struct Slot {
    uint8_t data[MAX_DATAGRAM_SIZE];
    int len;
  };
  uint32_t loss_;
  uint32_t rng_ = 1;
  std::vector<Slot> slots_;
  size_t count_ = 0;
};

class KcpAllocTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(KcpAllocTest, SteadyFlowAllocatesNothing) {
  FakeClock clock;
  Link ab(GetParam()), ba(GetParam());
  KCP a(1, [&ab](const uint8_t* p, int n) { ab.Push(p, n); });
  KCP b(1, [&ba](const uint8_t* p, int n) { ba.Push(p, n); });
  for (KCP* k : {&a, &b}) {
    k->SetClock(FakeClock::Read, &clock);
    k->NoDelay(1, 10, 2, 1);
    k->SetWindows(256, 256);
    k->SetStream(true);
  }
  std::vector<uint8_t> chunk(a.Mss(), 1), rbuf(MAX_DATAGRAM_SIZE);
  uint64_t received = 0;
  auto round = [&] {
    while (!a.SendWindowFull()) {
      ASSERT_EQ(a.Send(chunk.data(), static_cast<int>(chunk.size())), 0);
    }
    a.flush(false);
    ab.DeliverTo(b);
    for (int n; (n = b.Recv(rbuf.data(), static_cast<int>(rbuf.size()))) > 0;) received += n;
    b.flush(false);
    ba.DeliverTo(a);
    clock.ms += 5;
  };
  for (int i = 0; i < 2000; ++i) round();
  ASSERT_GT(allocations.load(), 0u) << "the counter sees allocations at all";
  uint64_t before = allocations.load();
  uint64_t receivedBefore = received;
  for (int i = 0; i < 500; ++i) round();
  EXPECT_EQ(allocations.load(), before);
  EXPECT_GT(received, receivedBefore + 500 * a.Mss()) << "data kept flowing";
}

INSTANTIATE_TEST_SUITE_P(Loss, KcpAllocTest, ::testing::Values(0u, 10u));

}  // namespace
}  // namespace kcp
