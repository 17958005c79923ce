// Throughput of the engine alone: two control blocks back to back in memory (mtu 1400, so
// mss 1376; windows 1024; stream mode, no-delay profile), with a driven clock and a link that
// drops a given percentage of datagrams in each direction. Prints MB/s of user data delivered
// and the time per delivered segment.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "kcp/kcp.h"
#include "tests/support/fake_clock.h"

namespace {

using testsupport::FakeClock;

// Datagrams waiting to be delivered, in preallocated slots: the link itself allocates nothing.
class Link {
 public:
  Link(uint32_t lossPercent, uint32_t seed) : lossPercent_(lossPercent), rng_(seed) {
    slots_.resize(8192);
  }

  void Push(const uint8_t* buf, int size) {
    if (size < 24) return;
    if (lossPercent_ > 0 && next() % 100 < lossPercent_) return;
    if (count_ == slots_.size()) return;  // a full link drops, like a full socket buffer
    Slot& s = slots_[count_++];
    std::memcpy(s.data, buf, static_cast<size_t>(size));
    s.len = size;
  }

  void DeliverTo(kcp::KCP& dst) {
    for (size_t i = 0; i < count_; ++i) dst.Input(slots_[i].data, slots_[i].len, true, false);
    count_ = 0;
  }

 private:
  struct Slot {
    uint8_t data[kcp::MAX_DATAGRAM_SIZE];
    int len;
  };
  uint32_t next() {  // xorshift32
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 17;
    rng_ ^= rng_ << 5;
    return rng_;
  }

  std::vector<Slot> slots_;
  size_t count_ = 0;
  uint32_t lossPercent_;
  uint32_t rng_;
};

void BM_BackToBack(benchmark::State& state) {
  const uint32_t loss = static_cast<uint32_t>(state.range(0));
  FakeClock clock;
  Link ab(loss, 0x9E3779B9u), ba(loss, 0x7F4A7C15u);
  kcp::KCP a(1, [&ab](const uint8_t* p, int n) { ab.Push(p, n); });
  kcp::KCP b(1, [&ba](const uint8_t* p, int n) { ba.Push(p, n); });
  for (kcp::KCP* k : {&a, &b}) {
    k->SetClock(FakeClock::Read, &clock);
    k->SetMtu(1400);
    k->NoDelay(1, 10, 2, 1);
    k->SetWindows(1024, 1024);
    k->SetStream(true);
  }
  std::vector<uint8_t> chunk(a.Mss(), 0x5A);
  std::vector<uint8_t> rbuf(kcp::MAX_DATAGRAM_SIZE);
  uint64_t received = 0, segments = 0;

  auto start = std::chrono::steady_clock::now();
  // One iteration is one round trip: the sender fills its window, flushes, the receiver takes
  // everything in, reads it and acknowledges; the clock moves 1 ms.
  for (auto _ : state) {
    while (!a.SendWindowFull()) {
      a.Send(chunk.data(), static_cast<int>(chunk.size()));
    }
    a.flush(false);
    ab.DeliverTo(b);
    for (;;) {
      int n = b.Recv(rbuf.data(), static_cast<int>(rbuf.size()));
      if (n < 0) break;
      received += static_cast<uint64_t>(n);
      segments++;
    }
    b.flush(false);
    ba.DeliverTo(a);
    clock.ms += 1;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetBytesProcessed(static_cast<int64_t>(received));
  state.counters["MB_per_s"] = static_cast<double>(received) / 1e6 / secs;
  state.counters["ns_per_seg"] = secs * 1e9 / static_cast<double>(segments);
  state.counters["segs_per_round"] =
      benchmark::Counter(static_cast<double>(segments), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_BackToBack)->Arg(0)->Arg(10)->ArgName("loss%")->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
