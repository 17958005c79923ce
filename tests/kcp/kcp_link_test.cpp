// Two control blocks back to back over an in-memory link that drops, duplicates, delays and
// thereby reorders datagrams, with a seed and a clock the test advances. Every message and
// every stream byte must arrive once, in order and intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kcp/kcp.h"
#include "kcp/snmp.h"
#include "tests/kcp/kcp_test_peer.h"
#include "tests/support/fake_clock.h"

namespace kcp {
namespace {

using testsupport::FakeClock;

struct LinkParams {
  double loss = 0;
  double dup = 0;
  uint32_t maxDelay = 1;  // each datagram takes 1..maxDelay ms
};

class LossyLink {
 public:
  LossyLink(uint32_t seed, LinkParams p) : rng_(seed), p_(p) {}

  void Push(const uint8_t* buf, int size, uint32_t now) {
    if (size < 24) return;  // what the session's callback drops too
    if (chance(p_.loss)) return;
    int copies = chance(p_.dup) ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      uint32_t delay = 1 + static_cast<uint32_t>(rng_() % p_.maxDelay);
      inFlight_.push_back({now + delay, seq_++, std::vector<uint8_t>(buf, buf + size)});
    }
  }

  // Hands every datagram due by now to dst, earliest first.
  void Deliver(uint32_t now, KCP& dst) {
    std::vector<Packet> due;
    auto it = std::stable_partition(inFlight_.begin(), inFlight_.end(), [now](const Packet& p) {
      return static_cast<int32_t>(now - p.due) < 0;
    });
    due.assign(std::make_move_iterator(it), std::make_move_iterator(inFlight_.end()));
    inFlight_.erase(it, inFlight_.end());
    std::sort(due.begin(), due.end(), [](const Packet& a, const Packet& b) {
      return a.due != b.due ? a.due < b.due : a.seq < b.seq;
    });
    for (const Packet& p : due) {
      ASSERT_EQ(dst.Input(p.bytes.data(), static_cast<int>(p.bytes.size()), true, false), 0);
      delivered++;
    }
  }

  size_t delivered = 0;

 private:
  struct Packet {
    uint32_t due;
    uint64_t seq;
    std::vector<uint8_t> bytes;
  };
  bool chance(double p) { return p > 0 && std::uniform_real_distribution<>(0, 1)(rng_) < p; }

  std::mt19937 rng_;
  LinkParams p_;
  uint64_t seq_ = 0;
  std::vector<Packet> inFlight_;
};

struct Profile {
  const char* name;
  int nodelay, interval, resend, nc;
};

struct Scenario {
  double loss;
  bool stream;
  Profile profile;
  bool slowReader;         // the receiver pauses, so its window closes and the sender must probe
  uint32_t maxDelay = 30;  // 1: every datagram takes 1 ms, so nothing is reordered
  uint32_t firstSn = 0;    // both directions' first sequence number
  int thinRepair = 0;      // SetThinRepair on both blocks
};

std::string ScenarioName(const ::testing::TestParamInfo<Scenario>& info) {
  const Scenario& s = info.param;
  return std::string(s.stream ? "Stream" : "Message") + "Loss" +
         std::to_string(static_cast<int>(s.loss * 100)) + s.profile.name +
         (s.slowReader ? "SlowReader" : "") + (s.maxDelay == 1 ? "InOrder" : "") +
         (s.firstSn != 0 ? "AcrossTheWrap" : "") +
         (s.thinRepair != 0 ? "Repair" + std::to_string(s.thinRepair) : "");
}

class KcpLinkTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(KcpLinkTest, DeliversEverythingInOrder) {
  const Scenario sc = GetParam();
  FakeClock clock;
  clock.ms = 0xFFFFF000u;  // the clock wraps during the run
  LinkParams lp{sc.loss, sc.loss > 0 ? 0.05 : 0, sc.maxDelay};
  LossyLink ab(1234, lp), ba(5678, lp);
  KCP a(7, [&](const uint8_t* b, int n) { ab.Push(b, n, clock.ms); });
  KCP b(7, [&](const uint8_t* p, int n) { ba.Push(p, n, clock.ms); });
  for (KCP* k : {&a, &b}) {
    k->SetClock(FakeClock::Read, &clock);
    k->NoDelay(sc.profile.nodelay, sc.profile.interval, sc.profile.resend, sc.profile.nc);
    k->SetWindows(64, 64);
    k->SetThinRepair(sc.thinRepair);
    k->SetStream(sc.stream);
    internals(*k).snd_una = internals(*k).snd_nxt = internals(*k).rcv_nxt = sc.firstSn;
  }

  // Random messages (up to four fragments each) whose bytes encode their position.
  std::mt19937 rng(42);
  std::vector<std::vector<uint8_t>> msgs;
  size_t total = 0;
  while (total < 300000) {
    size_t n = 1 + rng() % (3 * a.Mss() + 100);
    std::vector<uint8_t> m(n);
    for (size_t i = 0; i < n; ++i)
      m[i] = static_cast<uint8_t>((total + i) * 131 + (total + i) / 251);
    total += n;
    msgs.push_back(std::move(m));
  }
  std::vector<uint8_t> expectStream;
  for (const auto& m : msgs) expectStream.insert(expectStream.end(), m.begin(), m.end());

  size_t nextSend = 0, nextMsg = 0;
  std::vector<uint8_t> gotStream;
  std::vector<uint8_t> buf(256 * 1500);
  const uint32_t start = clock.ms;
  const uint64_t retransBefore = SharedSnmp.RetransSegs.load();
  bool sawZeroWindow = false;
  const uint32_t step = static_cast<uint32_t>(sc.profile.interval);
  for (uint32_t t = 0; t < 3000000; t += step) {
    clock.ms = start + t;
    ab.Deliver(clock.ms, b);
    ba.Deliver(clock.ms, a);
    while (nextSend < msgs.size() && !a.SendWindowFull()) {
      const auto& m = msgs[nextSend++];
      ASSERT_EQ(a.Send(m.data(), static_cast<int>(m.size())), 0);
    }
    a.flush(false);
    sawZeroWindow |= internals(a).rmt_wnd == 0;
    bool paused = sc.slowReader && (t / 20000) % 2 == 0;  // 20 s reading, 20 s not
    while (!paused) {
      int n = b.Recv(buf.data(), static_cast<int>(buf.size()));
      if (n < 0) break;
      if (sc.stream) {
        gotStream.insert(gotStream.end(), buf.begin(), buf.begin() + n);
      } else {
        ASSERT_LT(nextMsg, msgs.size()) << "more messages than sent";
        ASSERT_EQ(static_cast<size_t>(n), msgs[nextMsg].size()) << "message " << nextMsg;
        ASSERT_EQ(std::memcmp(buf.data(), msgs[nextMsg].data(), n), 0) << "message " << nextMsg;
        nextMsg++;
      }
    }
    b.flush(false);
    bool done = sc.stream ? gotStream.size() == expectStream.size() : nextMsg == msgs.size();
    if (done && a.WaitSnd() == 0) break;
  }
  if (sc.stream) {
    ASSERT_EQ(gotStream.size(), expectStream.size());
    EXPECT_TRUE(gotStream == expectStream);
  } else {
    EXPECT_EQ(nextMsg, msgs.size());
  }
  EXPECT_EQ(a.WaitSnd(), 0) << "everything sent is acknowledged";
  // The link really lost data and the reader really closed its window.
  if (sc.loss > 0) {
    EXPECT_GT(SharedSnmp.RetransSegs.load(), retransBefore);
  } else if (sc.maxDelay == 1) {
    EXPECT_EQ(SharedSnmp.RetransSegs.load(), retransBefore) << "nothing lost, nothing resent";
  }
  if (sc.slowReader) {
    EXPECT_TRUE(sawZeroWindow);
  }
  EXPECT_EQ(a.RepairCopies() > 0, sc.thinRepair > 0);
  EXPECT_EQ(b.Recv(buf.data(), static_cast<int>(buf.size())), -1);
}

constexpr Profile kFast{"Fast", 1, 10, 2, 1};
constexpr Profile kNormal{"Normal", 0, 10, 0, 0};

std::vector<Scenario> Scenarios() {
  std::vector<Scenario> out;
  for (double loss : {0.0, 0.1, 0.3}) {
    for (bool stream : {false, true}) {
      for (const Profile& p : {kFast, kNormal}) out.push_back({loss, stream, p, false});
    }
  }
  out.push_back({0.1, true, kFast, true});
  out.push_back({0.0, false, kNormal, true});
  out.push_back({0.0, true, kFast, false, 1});
  out.push_back({0.0, false, kNormal, false, 1});
  // Sequence numbers wrap early in the run (300,000 bytes are a few hundred segments).
  out.push_back({0.1, true, kFast, false, 30, 0xFFFFFF00u});
  out.push_back({0.3, false, kNormal, false, 30, 0xFFFFFFF0u});
  out.push_back({0.0, true, kFast, false, 1, 0xFFFFFF80u});
  // Repair copies: with a bound of the whole window every segment is copied; the duplicates
  // must change nothing the reader sees, and they are no retransmissions.
  out.push_back({0.1, true, kFast, false, 30, 0, 64});
  out.push_back({0.3, false, kNormal, false, 30, 0xFFFFFFF0u, 4});
  out.push_back({0.0, true, kFast, false, 1, 0, 64});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Link, KcpLinkTest, ::testing::ValuesIn(Scenarios()), ScenarioName);

// A receiver that stops reading closes its window; the sender then probes after 7 s, and
// once the reader drains the queue the window-size report restarts the flow.
TEST(KcpProbeTest, ZeroWindowIsProbedAndReopened) {
  FakeClock clock;
  std::vector<std::vector<uint8_t>> toB, toA;
  KCP a(9, [&](const uint8_t* p, int n) { toB.emplace_back(p, p + n); });
  KCP b(9, [&](const uint8_t* p, int n) { toA.emplace_back(p, p + n); });
  for (KCP* k : {&a, &b}) {
    k->SetClock(FakeClock::Read, &clock);
    k->NoDelay(1, 10, 2, 1);
    k->SetWindows(8, 8);
  }
  auto deliver = [](std::vector<std::vector<uint8_t>>& q, KCP& dst) {
    for (const auto& d : q)
      ASSERT_EQ(dst.Input(d.data(), static_cast<int>(d.size()), true, false), 0);
    q.clear();
  };
  auto countCmd = [](const std::vector<std::vector<uint8_t>>& q, uint8_t cmd) {
    int n = 0;
    for (const auto& d : q) {
      for (size_t off = 0; off + 24 <= d.size(); off += 24 + (d[off + 20] | d[off + 21] << 8)) {
        n += d[off + 4] == cmd;
      }
    }
    return n;
  };
  std::vector<uint8_t> msg(100, 1);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(a.Send(msg.data(), 100), 0);
  for (int i = 0; i < 5; ++i) {
    a.flush(false);
    deliver(toB, b);
    b.flush(false);
    deliver(toA, a);
    clock.ms += 10;
  }
  ASSERT_EQ(internals(b).rcv_queue.size(), 8u);
  ASSERT_EQ(internals(a).rmt_wnd, 0u);
  // The sender now waits; the first probe leaves 7000 ms after it saw the zero window.
  int probes = 0;
  uint32_t firstProbe = 0;
  for (int i = 0; i < 800 && probes == 0; ++i) {
    clock.ms += 10;
    a.flush(false);
    probes = countCmd(toB, CMD_WINDOW_PROBE);
    if (probes) firstProbe = clock.ms;
    deliver(toB, b);
    b.flush(false);
    EXPECT_EQ(countCmd(toA, CMD_WINDOW_SIZE), probes) << "the probe is answered";
    deliver(toA, a);
  }
  ASSERT_EQ(probes, 1);
  EXPECT_GE(firstProbe, 7000u);
  EXPECT_LE(firstProbe, 7060u);

  // Draining the full queue makes b tell its window without being asked.
  uint8_t buf[200];
  int got = 0;
  while (b.Recv(buf, sizeof(buf)) == 100) got++;
  EXPECT_EQ(internals(b).probe, PROBE_SEND_TELL);
  b.flush(false);
  EXPECT_EQ(countCmd(toA, CMD_WINDOW_SIZE), 1);
  deliver(toA, a);
  EXPECT_EQ(internals(a).rmt_wnd, 8u);
  for (int i = 0; i < 50 && got < 20; ++i) {
    clock.ms += 10;
    a.flush(false);
    deliver(toB, b);
    while (b.Recv(buf, sizeof(buf)) == 100) got++;
    b.flush(false);
    deliver(toA, a);
  }
  EXPECT_EQ(got, 20);
  EXPECT_EQ(a.WaitSnd(), 0);
}

}  // namespace
}  // namespace kcp
