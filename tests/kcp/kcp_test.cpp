// Unit tests of the control block's steps, driven by a clock the test sets, with outputs
// captured and decoded independently of the engine's own encoder.
#include "kcp/kcp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "base/endian.h"
#include "kcp/snmp.h"
#include "tests/kcp/kcp_test_peer.h"
#include "tests/support/fake_clock.h"

namespace kcp {
namespace {

using testsupport::FakeClock;

using Header = segmentHeader;

std::vector<Header> ParseDatagram(const std::vector<uint8_t>& d) {
  std::vector<Header> out;
  size_t off = 0;
  while (off + SEGMENT_HEADER_SIZE <= d.size()) {
    const Header h = Header::Decode(d.data() + off);
    out.push_back(h);
    off += SEGMENT_HEADER_SIZE + h.len;
  }
  EXPECT_EQ(off, d.size()) << "datagram does not end on a segment boundary";
  return out;
}

// One wire segment, as a peer would send it (the codec's layout is pinned by its own test).
void AppendSegment(std::vector<uint8_t>& d, uint32_t conv, uint8_t cmd, uint8_t frg, uint16_t wnd,
                   uint32_t ts, uint32_t sn, uint32_t una,
                   const std::vector<uint8_t>& payload = {}) {
  size_t at = d.size();
  d.resize(at + SEGMENT_HEADER_SIZE + payload.size());
  uint8_t* p = Header{conv, cmd, frg, wnd, ts, sn, una, static_cast<uint32_t>(payload.size())}
                   .Encode(d.data() + at);
  if (!payload.empty()) std::memcpy(p, payload.data(), payload.size());
}

constexpr uint32_t kConv = 0x11223344;

// A control block whose outputs are kept, one vector per output call.
class KcpTest : public ::testing::Test {
 protected:
  KcpTest() { k = MakeKcp(); }

  std::unique_ptr<KCP> MakeKcp() {
    auto cb = std::make_unique<KCP>(
        kConv, [this](const uint8_t* buf, int size) { outs.emplace_back(buf, buf + size); });
    cb->SetClock(FakeClock::Read, &clock);
    return cb;
  }
  // A fresh block, no output yet, at 100 ms, repairing flows of at most thin segments.
  void FreshRepairingBlock(int thin) {
    k = MakeKcp();
    outs.clear();
    clock.ms = 100;
    k->SetThinRepair(thin);
  }

  std::vector<Header> AllOutput() {
    std::vector<Header> all;
    for (const auto& d : outs) {
      for (const Header& h : ParseDatagram(d)) all.push_back(h);
    }
    return all;
  }

  int Feed(const std::vector<uint8_t>& d, bool regular = true) {
    return k->Input(d.data(), static_cast<int>(d.size()), regular, false);
  }

  void SendBytes(size_t n, uint8_t fill = 0xAB) {
    std::vector<uint8_t> b(n, fill);
    ASSERT_EQ(k->Send(b.data(), static_cast<int>(b.size())), 0);
  }

  // Puts n one-byte segments into flight (first transmission at the current clock).
  void PutInFlight(int n) {
    k->NoDelay(-1, -1, -1, 1);
    k->SetWindows(1024, -1);
    for (int i = 0; i < n; ++i) SendBytes(1);
    k->flush(false);
    ASSERT_EQ(internals(*k).snd_buf.size(), static_cast<size_t>(n));
    outs.clear();
  }

  FakeClock clock;
  std::vector<std::vector<uint8_t>> outs;
  std::unique_ptr<KCP> k;
};

TEST(SegmentTest, HeaderEncodingMatchesTheWireLayout) {
  uint8_t payload[3] = {9, 8, 7};
  segment s;
  s.conv = 0x01020304;
  s.cmd = CMD_PUSH;
  s.frg = 2;
  s.wnd = 0x0102;
  s.ts = 5;
  s.sn = 6;
  s.una = 7;
  s.data = payload;
  s.len = 3;
  uint8_t buf[24];
  uint64_t before = SharedSnmp.OutSegs.load();
  EXPECT_EQ(s.encode(buf), buf + 24);
  EXPECT_EQ(SharedSnmp.OutSegs.load(), before + 1);
  const uint8_t want[24] = {0x04, 0x03, 0x02, 0x01, 0x51, 0x02, 0x02, 0x01, 5, 0, 0, 0,
                            6,    0,    0,    0,    7,    0,    0,    0,    3, 0, 0, 0};
  EXPECT_EQ(std::memcmp(buf, want, 24), 0);
}

TEST(SegmentTest, SequenceOrderIsBySignedDifference) {
  EXPECT_TRUE(seqAfter(0, 0xFFFFFFFF));
  EXPECT_TRUE(seqBefore(0xFFFFFFFF, 0));
  EXPECT_TRUE(seqBefore(0x80000000, 0));
  EXPECT_TRUE(seqBefore(0, 0x80000000));
  EXPECT_FALSE(seqAfter(5, 5));
  EXPECT_FALSE(seqBefore(5, 5));
}

// The segment lists: random operations against std::deque, through growth and wrap-around.
TEST(RingTest, MatchesADequeUnderRandomOperations) {
  Ring<uint32_t> ring;
  std::deque<uint32_t> ref;
  std::mt19937 rng(7);
  size_t peak = 0;
  for (uint32_t op = 0; op < 6000; ++op) {
    // The first half mostly grows the ring (and its storage), the second half drains it.
    uint32_t kind = rng() % 10;
    if (op >= 3000 && kind < 4) kind = 9;
    if (kind < 4 || ref.empty()) {
      ring.push_back(op);
      ref.push_back(op);
    } else if (kind < 6) {
      size_t i = rng() % (ref.size() + 1);
      ring.insert(i, op);
      ref.insert(ref.begin() + static_cast<std::ptrdiff_t>(i), op);
    } else if (kind < 8) {
      size_t i = rng() % ref.size();
      ring.erase(i);
      ref.erase(ref.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      size_t n = rng() % (std::min<size_t>(ref.size(), 2) + 1);
      ring.remove_front(n);
      ref.erase(ref.begin(), ref.begin() + static_cast<std::ptrdiff_t>(n));
    }
    ASSERT_EQ(ring.size(), ref.size()) << "op " << op;
    for (size_t i = 0; i < ref.size(); ++i) ASSERT_EQ(ring[i], ref[i]) << "op " << op;
    peak = std::max(peak, ref.size());
  }
  EXPECT_GT(peak, 300u) << "the ring grew several times";
}

TEST_F(KcpTest, DecodesTheHeaderVector) {
  KCP rx(0x01020304, [](const uint8_t*, int) {});
  rx.SetClock(FakeClock::Read, &clock);
  rx.SetWindows(-1, 64);
  internals(rx).rcv_nxt = 1;  // sn 6 lands out of order and stays in rcv_buf with every field
  const uint8_t wire[27] = {0x04, 0x03, 0x02, 0x01, 0x51, 0x02, 0x02, 0x01, 5, 0, 0, 0, 6, 0,
                            0,    0,    7,    0,    0,    0,    3,    0,    0, 0, 9, 8, 7};
  ASSERT_EQ(rx.Input(wire, sizeof(wire), true, false), 0);
  EXPECT_EQ(internals(rx).rmt_wnd, 0x0102u);
  ASSERT_EQ(internals(rx).rcv_buf.size(), 1u);
  const segment& s = internals(rx).rcv_buf[0];
  EXPECT_EQ(s.conv, 0x01020304u);
  EXPECT_EQ(s.cmd, CMD_PUSH);
  EXPECT_EQ(s.frg, 2);
  EXPECT_EQ(s.wnd, 0x0102);
  EXPECT_EQ(s.ts, 5u);
  EXPECT_EQ(s.sn, 6u);
  EXPECT_EQ(s.una, 7u);
  ASSERT_EQ(s.len, 3u);
  EXPECT_EQ(s.data[0], 9);
  EXPECT_EQ(s.data[2], 7);
  ASSERT_EQ(internals(rx).acklist.size(), 1u);
  EXPECT_EQ(internals(rx).acklist[0].sn, 6u);
  EXPECT_EQ(internals(rx).acklist[0].ts, 5u);
}

TEST_F(KcpTest, InitialValues) {
  EXPECT_EQ(internals(*k).conv, kConv);
  EXPECT_EQ(internals(*k).mtu, 1400u);
  EXPECT_EQ(internals(*k).mss, 1376u);
  EXPECT_EQ(internals(*k).buffer.size(), 4272u);
  EXPECT_EQ(internals(*k).rx_rto, 200u);
  EXPECT_EQ(internals(*k).rx_minrto, 100u);
  EXPECT_EQ(internals(*k).snd_wnd, 32u);
  EXPECT_EQ(internals(*k).rcv_wnd, 32u);
  EXPECT_EQ(internals(*k).rmt_wnd, 32u);
  EXPECT_EQ(internals(*k).cwnd, 0u);
  EXPECT_EQ(internals(*k).ssthresh, 2u);
  EXPECT_EQ(internals(*k).interval, 100u);
  EXPECT_EQ(internals(*k).ts_flush, 100u);
  EXPECT_EQ(internals(*k).dead_link, 20u);
  EXPECT_EQ(k->WaitSnd(), 0);
}

TEST_F(KcpTest, TuningOperations) {
  EXPECT_EQ(k->SetMtu(49), -1);
  EXPECT_EQ(internals(*k).mtu, 1400u);
  EXPECT_EQ(internals(*k).mss, 1376u);
  // Above the pool's buffer size payloads would not fit: refused the same way.
  EXPECT_EQ(k->SetMtu(1501), -1);
  EXPECT_EQ(internals(*k).mtu, 1400u);
  EXPECT_EQ(k->SetMtu(50), 0);
  EXPECT_EQ(internals(*k).mss, 26u);
  EXPECT_GE(internals(*k).buffer.size(), 222u);
  EXPECT_EQ(k->SetMtu(1000), 0);
  EXPECT_EQ(internals(*k).buffer.size(), 3072u);

  internals(*k).rx_rto = 250;
  EXPECT_EQ(k->NoDelay(1, 5, 2, 1), 0);
  EXPECT_EQ(internals(*k).rx_minrto, 30u);
  EXPECT_EQ(internals(*k).rx_rto, 250u);
  EXPECT_EQ(internals(*k).interval, 10u);
  EXPECT_EQ(internals(*k).fastresend, 2);
  EXPECT_EQ(internals(*k).nocwnd, 1);
  EXPECT_EQ(k->NoDelay(0, 6000, -1, -1), 0);
  EXPECT_EQ(internals(*k).rx_minrto, 100u);
  EXPECT_EQ(internals(*k).interval, 5000u);
  EXPECT_EQ(internals(*k).fastresend, 2);
  EXPECT_EQ(internals(*k).nocwnd, 1);

  EXPECT_EQ(k->SetWindows(0, 128), 0);
  EXPECT_EQ(internals(*k).snd_wnd, 32u);
  EXPECT_EQ(internals(*k).rcv_wnd, 128u);
  EXPECT_EQ(k->SetWindows(-3, 0), 0);
  EXPECT_EQ(internals(*k).rcv_wnd, 128u);
}

TEST_F(KcpTest, LoweringMtuWithQueuedDataStaysInBounds) {
  k->NoDelay(-1, -1, -1, 1);
  SendBytes(1376);
  ASSERT_EQ(k->SetMtu(50), 0);
  k->flush(false);  // the old-size segment still goes out whole
  std::vector<Header> hs = AllOutput();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].len, 1376u);
}

TEST_F(KcpTest, SendCutsMessagesIntoFragments) {
  EXPECT_EQ(k->Send(nullptr, 0), -1);
  std::vector<uint8_t> big(255 * 1376 + 1, 1);
  EXPECT_EQ(k->Send(big.data(), static_cast<int>(big.size())), -2);
  EXPECT_EQ(k->WaitSnd(), 0);
  EXPECT_EQ(k->Send(big.data(), 255 * 1376), 0);
  ASSERT_EQ(internals(*k).snd_queue.size(), 255u);
  for (size_t i = 0; i < 255; ++i) {
    EXPECT_EQ(internals(*k).snd_queue[i].frg, 254 - i);
    EXPECT_EQ(internals(*k).snd_queue[i].len, 1376u);
  }
  EXPECT_EQ(k->WaitSnd(), 255);
}

TEST_F(KcpTest, StreamModeTopsUpTheLastQueuedSegment) {
  k->SetStream(true);
  k->NoDelay(-1, -1, -1, 1);
  SendBytes(10, 1);
  SendBytes(20, 2);
  ASSERT_EQ(internals(*k).snd_queue.size(), 1u);
  EXPECT_EQ(internals(*k).snd_queue[0].len, 30u);
  EXPECT_EQ(internals(*k).snd_queue[0].data[9], 1);
  EXPECT_EQ(internals(*k).snd_queue[0].data[10], 2);
  EXPECT_EQ(internals(*k).snd_queue[0].frg, 0);

  SendBytes(1376 + 5, 3);  // fills the first to mss, then one more segment of 35
  ASSERT_EQ(internals(*k).snd_queue.size(), 2u);
  EXPECT_EQ(internals(*k).snd_queue[0].len, 1376u);
  EXPECT_EQ(internals(*k).snd_queue[1].len, 35u);

  k->flush(false);
  EXPECT_EQ(internals(*k).snd_queue.size(), 0u);
  SendBytes(4);  // a sent segment is never topped up
  ASSERT_EQ(internals(*k).snd_queue.size(), 1u);
  EXPECT_EQ(internals(*k).snd_queue[0].len, 4u);
}

TEST_F(KcpTest, StreamModeRefusalLeavesTheQueueUntouched) {
  k->SetStream(true);
  SendBytes(10);
  std::vector<uint8_t> big(1366 + 255 * 1376 + 1, 7);
  EXPECT_EQ(k->Send(big.data(), static_cast<int>(big.size())), -2);
  ASSERT_EQ(internals(*k).snd_queue.size(), 1u);
  EXPECT_EQ(internals(*k).snd_queue[0].len, 10u);
  // The largest acceptable write: top-up plus 255 full segments.
  EXPECT_EQ(k->Send(big.data(), static_cast<int>(big.size()) - 1), 0);
  EXPECT_EQ(internals(*k).snd_queue.size(), 256u);
}

// Queues a message of `frags` fragments at the receiver as if it had arrived.
TEST_F(KcpTest, RecvReturnsWholeMessagesOnly) {
  k->SetWindows(-1, 64);
  std::vector<uint8_t> d;
  AppendSegment(d, kConv, CMD_PUSH, 2, 32, 0, 0, 0, {1, 2});
  AppendSegment(d, kConv, CMD_PUSH, 1, 32, 0, 1, 0, {3});
  ASSERT_EQ(Feed(d), 0);
  uint8_t buf[16];
  EXPECT_EQ(k->PeekSize(), -1);
  EXPECT_EQ(k->Recv(buf, sizeof(buf)), -2);

  d.clear();
  AppendSegment(d, kConv, CMD_PUSH, 0, 32, 0, 2, 0, {4, 5, 6});
  AppendSegment(d, kConv, CMD_PUSH, 0, 32, 0, 3, 0, {7});
  ASSERT_EQ(Feed(d), 0);
  EXPECT_EQ(k->PeekSize(), 6);
  EXPECT_EQ(k->Recv(buf, 5), -3);
  EXPECT_EQ(internals(*k).rcv_queue.size(), 4u);
  ASSERT_EQ(k->Recv(buf, 6), 6);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(k->PeekSize(), 1);
  EXPECT_EQ(k->Recv(buf, sizeof(buf)), 1);
  EXPECT_EQ(buf[0], 7);
  EXPECT_EQ(k->Recv(buf, sizeof(buf)), -1);
  EXPECT_EQ(k->PeekSize(), -1);
}

TEST_F(KcpTest, RecvFromAFullQueueRefillsAndTellsThePeer) {
  k->SetWindows(-1, 4);
  std::vector<uint8_t> d;
  for (uint32_t sn = 0; sn < 6; ++sn) {
    AppendSegment(d, kConv, CMD_PUSH, 0, 32, 0, sn, 0, {static_cast<uint8_t>(sn)});
  }
  ASSERT_EQ(Feed(d), 0);
  // The queue holds a full window; the rest waits in rcv_buf.
  EXPECT_EQ(internals(*k).rcv_queue.size(), 4u);
  EXPECT_EQ(internals(*k).rcv_buf.size(), 2u);
  EXPECT_EQ(internals(*k).wnd_unused(), 0);

  // Each Recv refills from rcv_buf; only the one that leaves the queue below the window
  // raises the window-size report.
  uint8_t buf[4];
  for (uint8_t want = 0; want < 3; ++want) {
    EXPECT_EQ(internals(*k).probe, 0u);
    ASSERT_EQ(k->Recv(buf, 4), 1);
    EXPECT_EQ(buf[0], want);
  }
  EXPECT_EQ(internals(*k).probe, PROBE_SEND_TELL);
  EXPECT_EQ(internals(*k).rcv_queue.size(), 3u);
  EXPECT_EQ(internals(*k).rcv_nxt, 6u);
  EXPECT_EQ(internals(*k).wnd_unused(), 1);
  internals(*k).probe = 0;
  ASSERT_EQ(k->Recv(buf, 4), 1);
  EXPECT_EQ(internals(*k).probe, 0u) << "the queue was not full before this Recv";
}

// Raising the receive window over a queue that is full tells the peer at the next flush, since
// no Recv will (the queue is no longer full by the new size). Nothing else sends the report.
TEST_F(KcpTest, RaisingTheWindowOverAFullQueueTellsThePeer) {
  struct Case {
    const char* name;
    uint32_t queued;     // segments in the receive queue, of a 4-segment window
    int sndwnd, rcvwnd;  // the SetWindows call
    bool tells;
  } cases[] = {
      {"full, raised", 4, -1, 8, true},      {"full, raised with the send window", 4, 64, 8, true},
      {"full, same size", 4, -1, 4, false},  {"full, only the send window", 4, 64, -1, false},
      {"not full, raised", 3, -1, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    k = MakeKcp();
    k->SetWindows(-1, 4);
    std::vector<uint8_t> d;
    for (uint32_t sn = 0; sn < c.queued; ++sn)
      AppendSegment(d, kConv, CMD_PUSH, 0, 32, 0, sn, 0, {1});
    ASSERT_EQ(Feed(d), 0);
    ASSERT_EQ(internals(*k).rcv_queue.size(), c.queued);
    k->flush(false);  // the acknowledgements
    outs.clear();

    EXPECT_EQ(k->SetWindows(c.sndwnd, c.rcvwnd), 0);
    k->flush(false);
    size_t reports = 0;
    for (const Header& h : AllOutput()) reports += h.cmd == CMD_WINDOW_SIZE;
    EXPECT_EQ(reports, c.tells ? 1u : 0u);
    EXPECT_EQ(internals(*k).probe, 0u);
  }
}

TEST_F(KcpTest, InputRejectsMalformedPayloadsAfterProcessingTheGoodPrefix) {
  uint8_t tiny[23] = {};
  EXPECT_EQ(k->Input(tiny, sizeof(tiny), true, false), -1);

  uint64_t inSegs = SharedSnmp.InSegs.load();
  std::vector<uint8_t> d;
  AppendSegment(d, kConv, CMD_PUSH, 0, 32, 0, 0, 0, {1});
  AppendSegment(d, kConv, CMD_PUSH, 0, 32, 0, 1, 0, {2});
  AppendSegment(d, kConv + 1, CMD_PUSH, 0, 32, 0, 2, 0, {3});
  EXPECT_EQ(Feed(d), -1);
  EXPECT_EQ(internals(*k).acklist.size(), 2u);
  EXPECT_EQ(internals(*k).rcv_queue.size(), 2u);
  EXPECT_EQ(SharedSnmp.InSegs.load(), inSegs);

  d.clear();
  AppendSegment(d, kConv, CMD_PUSH, 0, 32, 0, 2, 0, {1, 2, 3});
  d.pop_back();
  EXPECT_EQ(Feed(d), -2);
  // A length field larger than any datagram.
  d.clear();
  AppendSegment(d, kConv, CMD_ACK, 0, 32, 0, 0, 0);
  base::PutU32(d.data() + 20, 0xFFFFFFF0u);
  EXPECT_EQ(Feed(d), -2);

  d.clear();
  AppendSegment(d, kConv, 80, 0, 32, 0, 0, 0);
  EXPECT_EQ(Feed(d), -3);
  d.clear();
  AppendSegment(d, kConv, 85, 0, 32, 0, 0, 0);
  EXPECT_EQ(Feed(d), -3);
  EXPECT_EQ(internals(*k).rcv_queue.size(), 2u);
  EXPECT_EQ(SharedSnmp.InSegs.load(), inSegs);

  d.clear();
  AppendSegment(d, kConv, CMD_WINDOW_SIZE, 0, 9, 0, 0, 0);
  AppendSegment(d, kConv, CMD_WINDOW_PROBE, 0, 9, 0, 0, 0);
  EXPECT_EQ(Feed(d), 0);
  EXPECT_EQ(SharedSnmp.InSegs.load(), inSegs + 2);
  EXPECT_EQ(internals(*k).rmt_wnd, 9u);
  EXPECT_EQ(internals(*k).probe, PROBE_SEND_TELL);
}

TEST_F(KcpTest, ReceiveWindowEdges) {
  internals(*k).rcv_nxt = 100;
  uint64_t repeats = SharedSnmp.RepeatSegs.load();
  std::vector<uint8_t> d;
  AppendSegment(d, kConv, CMD_PUSH, 0, 32, 0, 100 + 32, 0, {1});  // rcv_nxt + rcv_wnd
  ASSERT_EQ(Feed(d), 0);
  EXPECT_TRUE(internals(*k).acklist.empty());
  EXPECT_EQ(SharedSnmp.RepeatSegs.load(), repeats + 1);
  EXPECT_EQ(internals(*k).probe, PROBE_SEND_TELL);  // a sender past our window is told the window
  internals(*k).probe = 0;

  d.clear();
  AppendSegment(d, kConv, CMD_PUSH, 0, 32, 0, 99, 0, {1});  // already delivered
  ASSERT_EQ(Feed(d), 0);
  ASSERT_EQ(internals(*k).acklist.size(), 1u);
  EXPECT_EQ(internals(*k).acklist[0].sn, 99u);
  EXPECT_EQ(SharedSnmp.RepeatSegs.load(), repeats + 2);
  EXPECT_TRUE(internals(*k).rcv_buf.empty());

  d.clear();
  AppendSegment(d, kConv, CMD_PUSH, 0, 32, 0, 131, 0, {1});  // last in-window slot
  AppendSegment(d, kConv, CMD_PUSH, 0, 32, 0, 105, 0, {1});
  AppendSegment(d, kConv, CMD_PUSH, 0, 32, 0, 105, 0, {1});  // held already
  ASSERT_EQ(Feed(d), 0);
  ASSERT_EQ(internals(*k).rcv_buf.size(), 2u);
  EXPECT_EQ(internals(*k).rcv_buf[0].sn, 105u);
  EXPECT_EQ(internals(*k).rcv_buf[1].sn, 131u);
  EXPECT_EQ(SharedSnmp.RepeatSegs.load(), repeats + 3);
  EXPECT_EQ(internals(*k).acklist.size(), 4u);
}

// Datagrams from the peer as (time, una, wnd), fed after ten of our segments were
// acknowledged (snd_una 10); whether the peer then counts as reset.
TEST_F(KcpTest, PeerResetOnlyWhenEveryDatagramDeniesAcknowledgedDataForASecond) {
  struct dgram {
    uint32_t ms, una;
    uint16_t wnd;
  };
  struct testCase {
    const char* name;
    std::vector<dgram> in;
    bool reset;
  };
  const testCase cases[] = {
      {"fresh block answering: una 0, open window",
       {{0, 0, 32}, {500, 0, 32}, {1000, 0, 32}},
       true},
      {"old datagrams of the live peer sent again: una behind ours but past 0",
       {{0, 5, 32}, {500, 5, 32}, {1000, 7, 32}, {1500, 5, 32}},
       false},
      {"three denials within less than a second", {{0, 0, 32}, {400, 0, 32}, {999, 0, 32}}, false},
      {"two denials over two seconds", {{0, 0, 32}, {2000, 0, 32}}, false},
      {"reordered old datagrams between current ones",
       {{0, 5, 32}, {600, 10, 32}, {700, 5, 32}, {1200, 5, 32}, {1600, 10, 32}, {1800, 5, 32}},
       false},
      {"a full receive queue lags its acknowledgements (zero window)",
       {{0, 3, 0}, {800, 3, 0}, {1600, 3, 0}, {2400, 3, 0}, {3200, 3, 0}},
       false},
      {"una ahead of ours is current", {{0, 12, 32}, {1000, 12, 32}, {2000, 12, 32}}, false},
  };
  for (const testCase& c : cases) {
    k = MakeKcp();
    clock.ms = 0;
    PutInFlight(10);
    std::vector<uint8_t> ack;
    AppendSegment(ack, kConv, CMD_WINDOW_SIZE, 0, 32, 0, 0, 10);
    ASSERT_EQ(Feed(ack), 0);
    ASSERT_EQ(internals(*k).snd_una, 10u);
    for (const dgram& g : c.in) {
      clock.ms = 10000 + g.ms;
      std::vector<uint8_t> d;
      AppendSegment(d, kConv, CMD_WINDOW_SIZE, 0, g.wnd, clock.ms, 0, g.una);
      ASSERT_EQ(Feed(d), 0);
    }
    EXPECT_EQ(internals(*k).peer_reset, c.reset) << c.name;
  }
}

// Proof that the peer received what we sent since a point in time: an acknowledgement of a
// segment in flight echoing one of its transmission stamps from then on.
TEST_F(KcpTest, AcknowledgementsProveReceiptOnlyWithAStampOfOurs) {
  clock.ms = 1000;
  PutInFlight(3);  // sn 0, 1, 2 sent at 1000
  struct {
    const char* name;
    uint8_t cmd;
    uint32_t sn, ts, since;
    bool proves;
  } cases[] = {
      {"its stamp, sent since", CMD_ACK, 1, 1000, 900, true},
      {"its stamp, exactly since", CMD_ACK, 1, 1000, 1000, true},
      {"sent before the point", CMD_ACK, 1, 1000, 1001, false},
      {"a stamp later than its transmission", CMD_ACK, 1, 1001, 900, false},
      {"a stamp before the point", CMD_ACK, 1, 899, 900, false},
      {"a segment never sent", CMD_ACK, 7, 1000, 900, false},
      {"not an acknowledgement", CMD_WINDOW_SIZE, 1, 1000, 900, false},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> d;
    AppendSegment(d, kConv, c.cmd, 0, 32, c.ts, c.sn, 0);
    EXPECT_EQ(k->AcknowledgesSentSince(d.data(), d.size(), c.since), c.proves) << c.name;
  }
  std::vector<uint8_t> d;
  AppendSegment(d, kConv + 1, CMD_ACK, 0, 32, 1000, 1, 0);
  EXPECT_FALSE(k->AcknowledgesSentSince(d.data(), d.size(), 900)) << "another conversation";
}

// Segments cut small and still queued are merged into full ones once the mss grows, bytes in
// order; message mode keeps its fragments.
TEST_F(KcpTest, RepackMergesQueuedStreamSegmentsUpToTheMss) {
  for (bool streamMode : {true, false}) {
    k = MakeKcp();
    k->SetStream(streamMode);
    ASSERT_EQ(k->SetMtu(80), 0);  // mss 56
    std::vector<uint8_t> b(300);
    for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(k->Send(b.data(), static_cast<int>(b.size())), 0);
    const size_t cut = internals(*k).snd_queue.size();
    ASSERT_EQ(cut, 6u);
    ASSERT_EQ(k->SetMtu(224), 0);  // mss 200
    k->RepackQueue();
    auto& q = internals(*k).snd_queue;
    if (!streamMode) {
      EXPECT_EQ(q.size(), cut);
      continue;
    }
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].len, 168u);  // three whole segments of 56; a fourth would pass 200
    std::vector<uint8_t> back;
    for (size_t i = 0; i < q.size(); i++) back.insert(back.end(), q[i].data, q[i].data + q[i].len);
    EXPECT_EQ(back, b);
  }
}

TEST_F(KcpTest, ReorderedDataIsQueuedInOrder) {
  k->SetWindows(-1, 64);
  std::vector<uint32_t> order = {3, 1, 4, 0, 2, 6, 5};
  for (uint32_t sn : order) {
    std::vector<uint8_t> d;
    AppendSegment(d, kConv, CMD_PUSH, 0, 32, 0, sn, 0, {static_cast<uint8_t>(sn)});
    ASSERT_EQ(Feed(d), 0);
  }
  EXPECT_EQ(internals(*k).rcv_nxt, 7u);
  ASSERT_EQ(internals(*k).rcv_queue.size(), 7u);
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(internals(*k).rcv_queue[i].data[0], i);
}

TEST_F(KcpTest, NewestAckFeedsRttAndFastAckCounts) {
  clock.ms = 1000;
  PutInFlight(7);  // sn 0..6 sent at 1000
  clock.ms = 1100;
  std::vector<uint8_t> d;
  AppendSegment(d, kConv, CMD_ACK, 0, 32, 1000, 5, 0);
  AppendSegment(d, kConv, CMD_ACK, 0, 32, 1090, 3, 0);
  ASSERT_EQ(Feed(d), 0);
  EXPECT_EQ(internals(*k).rx_srtt, 100);  // from the ack of 5, not the 10 ms of the ack of 3
  EXPECT_EQ(internals(*k).rx_rttvar, 50);
  EXPECT_EQ(internals(*k).rx_rto, 300u);
  ASSERT_EQ(internals(*k).snd_buf.size(), 5u);
  std::vector<uint32_t> sns, fastacks;
  for (size_t i = 0; i < internals(*k).snd_buf.size(); ++i) {
    sns.push_back(internals(*k).snd_buf[i].sn);
    fastacks.push_back(internals(*k).snd_buf[i].fastack);
  }
  EXPECT_EQ(sns, (std::vector<uint32_t>{0, 1, 2, 4, 6}));
  EXPECT_EQ(fastacks, (std::vector<uint32_t>{1, 1, 1, 1, 0}));
}

// The acknowledgement of data the peer already had (a copy that reached it late, rebuilt by
// FEC or resent) echoes an old send time: it takes no round-trip sample.
TEST_F(KcpTest, AcksOfDataAlreadyAcknowledgedTakeNoSample) {
  clock.ms = 1000;
  PutInFlight(2);  // sn 0 and 1 sent at 1000
  clock.ms = 1050;
  std::vector<uint8_t> d;
  AppendSegment(d, kConv, CMD_ACK, 0, 32, 1000, 1, 0);
  ASSERT_EQ(Feed(d), 0);
  EXPECT_EQ(internals(*k).rx_srtt, 50);
  EXPECT_EQ(internals(*k).rx_rttvar, 25);
  clock.ms = 1250;
  d.clear();
  AppendSegment(d, kConv, CMD_ACK, 0, 32, 1000, 1, 0);
  ASSERT_EQ(Feed(d), 0);
  EXPECT_EQ(internals(*k).rx_srtt, 50) << "a late duplicate's acknowledgement is no sample";
  EXPECT_EQ(internals(*k).rx_rttvar, 25);
  // Beside a fresh one, the fresh one gives the sample although the other is newer.
  clock.ms = 1300;
  d.clear();
  AppendSegment(d, kConv, CMD_ACK, 0, 32, 1000, 1, 2);
  AppendSegment(d, kConv, CMD_ACK, 0, 32, 1200, 0, 2);
  ASSERT_EQ(Feed(d), 0);
  EXPECT_TRUE(internals(*k).snd_buf.empty());
  EXPECT_EQ(internals(*k).rx_srtt, 50 + ((100 - 50) >> 3));
}

// Repeated acknowledgements at the sender: one of a segment it no longer holds takes no sample
// and counts toward no fast retransmit, even when it is the newest in its datagram; one of a
// segment still in flight (its first acknowledgement was lost) counts as that one would have.
TEST_F(KcpTest, RepeatedAcksAddNoSampleNorFastAckCount) {
  k->NoDelay(-1, -1, 3, -1);
  clock.ms = 1000;
  PutInFlight(7);  // sn 0..6 sent at 1000
  auto feed = [&](std::vector<std::pair<uint32_t, uint32_t>> acks) {  // sn, ts
    std::vector<uint8_t> d;
    for (auto [sn, ts] : acks) AppendSegment(d, kConv, CMD_ACK, 0, 32, ts, sn, 0);
    ASSERT_EQ(Feed(d), 0);
  };
  auto fastacks = [&]() {
    std::vector<uint32_t> f;
    for (size_t i = 0; i < internals(*k).snd_buf.size(); ++i)
      f.push_back(internals(*k).snd_buf[i].fastack);
    return f;
  };
  clock.ms = 1100;
  feed({{5, 1000}});
  EXPECT_EQ(internals(*k).rx_srtt, 100);
  EXPECT_EQ(fastacks(), (std::vector<uint32_t>{1, 1, 1, 1, 1, 0}));  // 0..4 and 6

  // A fresh ack of 2 beside a repeat of 5 (echoing 10 ms later): the count is what the ack of 2
  // alone gives, and so is the sample.
  clock.ms = 1110;
  feed({{2, 1000}, {5, 1010}});
  EXPECT_EQ(fastacks(), (std::vector<uint32_t>{2, 2, 1, 1, 0}));  // 0, 1, 3, 4, 6
  EXPECT_EQ(internals(*k).rx_srtt, 100 + ((110 - 100) >> 3));
  const int32_t srtt = internals(*k).rx_srtt;

  // Repeats alone: nothing changes, and nothing left snd_buf (so the pacer hears of no
  // delivery either).
  clock.ms = 1120;
  feed({{5, 1020}, {2, 1020}});
  EXPECT_EQ(fastacks(), (std::vector<uint32_t>{2, 2, 1, 1, 0}));
  EXPECT_EQ(internals(*k).rx_srtt, srtt);
  EXPECT_EQ(internals(*k).snd_buf.size(), 5u);

  // The first ack of 4 was lost and its repeat echoes 1000 + 20 ms held: the sample is the
  // path's 110 ms, and the count goes to the segments sent no later than 4 was (1000), not to
  // 1, whose copy resent at 1010 the ack of 4 says nothing about.
  internals(*k).snd_buf[1].ts = 1010;
  internals(*k).snd_buf[1].fastack = 0;
  clock.ms = 1130;
  feed({{4, 1020}});
  EXPECT_EQ(fastacks(), (std::vector<uint32_t>{3, 0, 2, 0}));  // 0, 1, 3, 6
  EXPECT_EQ(internals(*k).rx_srtt, srtt + ((110 - srtt) >> 3));
}

TEST_F(KcpTest, RebuiltDatagramsTakeNoSampleAndKeepTheWindow) {
  PutInFlight(3);
  clock.ms = 50;
  std::vector<uint8_t> d;
  AppendSegment(d, kConv, CMD_ACK, 0, 7, 0, 2, 0);
  ASSERT_EQ(Feed(d, /*regular=*/false), 0);
  EXPECT_EQ(internals(*k).snd_buf.size(), 2u);
  EXPECT_EQ(internals(*k).rx_srtt, 0);
  EXPECT_EQ(internals(*k).rx_rto, 200u);
  EXPECT_EQ(internals(*k).rmt_wnd, 32u);
  EXPECT_EQ(internals(*k).snd_buf[0].fastack, 0u);
  EXPECT_EQ(internals(*k).snd_buf[1].fastack, 0u);
}

TEST_F(KcpTest, RttEstimator) {
  internals(*k).update_ack(100);
  EXPECT_EQ(internals(*k).rx_srtt, 100);
  EXPECT_EQ(internals(*k).rx_rttvar, 50);
  EXPECT_EQ(internals(*k).rx_rto, 300u);
  // A sample above: srtt += 80/8, rttvar += (80 - 50) / 4.
  internals(*k).update_ack(180);
  EXPECT_EQ(internals(*k).rx_srtt, 110);
  EXPECT_EQ(internals(*k).rx_rttvar, 57);
  EXPECT_EQ(internals(*k).rx_rto, 110u + 228u);
  // A sample far below the expected range moves rttvar with a small weight.
  internals(*k).update_ack(10);
  EXPECT_EQ(internals(*k).rx_srtt, 110 + ((10 - 110) >> 3));
  EXPECT_EQ(internals(*k).rx_rttvar, 57 + ((100 - 57) >> 5));
  internals(*k).update_ack(1000000);
  EXPECT_EQ(internals(*k).rx_rto, RTO_MAX);
}

TEST_F(KcpTest, CongestionWindowGrowth) {
  ASSERT_EQ(k->SetMtu(1024), 0);  // mss 1000
  PutInFlight(8);
  internals(*k).cwnd = 2;
  internals(*k).ssthresh = 2;
  internals(*k).incr = 2000;
  auto ackUna = [&](uint32_t una) {
    std::vector<uint8_t> d;
    AppendSegment(d, kConv, CMD_WINDOW_SIZE, 0, 32, 0, 0, una);
    ASSERT_EQ(Feed(d), 0);
  };
  ackUna(1);
  EXPECT_EQ(internals(*k).incr, 2562u);
  EXPECT_EQ(internals(*k).cwnd, 2u);
  ackUna(1);  // nothing new acknowledged: no growth
  EXPECT_EQ(internals(*k).incr, 2562u);
  ackUna(2);  // 2562 + 1000000 / 2562 + 62
  EXPECT_EQ(internals(*k).incr, 3014u);
  EXPECT_EQ(internals(*k).cwnd, 3u);

  // Slow start below ssthresh, capped at the peer's window.
  internals(*k).cwnd = 1;
  internals(*k).ssthresh = 10;
  internals(*k).incr = 1000;
  std::vector<uint8_t> d;
  AppendSegment(d, kConv, CMD_WINDOW_SIZE, 0, 1, 0, 0, 5);
  ASSERT_EQ(Feed(d), 0);
  EXPECT_EQ(internals(*k).cwnd, 1u) << "cwnd is not below rmt_wnd 1";
  d.clear();
  AppendSegment(d, kConv, CMD_WINDOW_SIZE, 0, 32, 0, 0, 6);
  ASSERT_EQ(Feed(d), 0);
  EXPECT_EQ(internals(*k).cwnd, 2u);
  EXPECT_EQ(internals(*k).incr, 2000u);
}

TEST_F(KcpTest, AckFilterUsesUnsignedOrderAndKeepsTheLast) {
  struct Case {
    uint32_t rcv_nxt;
    std::vector<uint32_t> acks;
    std::vector<uint32_t> sent;
  };
  const Case cases[] = {
      {6, {3, 4, 5}, {5}},
      {4, {3, 4, 5}, {4, 5}},
      {2, {0xFFFFFFFE, 1}, {0xFFFFFFFE, 1}},
      // Received ahead of a gap just before the wrap: not yet covered by una, so each is sent.
      {0xFFFFFFFE, {0, 1, 2}, {0, 1, 2}},
      {0, {}, {}},
  };
  k->SetAckRepeat(0, -1);  // each case on its own: no repeats of the case before
  for (const Case& c : cases) {
    outs.clear();
    internals(*k).rcv_nxt = c.rcv_nxt;
    for (uint32_t sn : c.acks) internals(*k).ack_push(sn, sn + 1000);
    k->flush(true);
    std::vector<uint32_t> sent;
    for (const Header& h : AllOutput()) {
      EXPECT_EQ(h.cmd, CMD_ACK);
      EXPECT_EQ(h.ts, h.sn + 1000);
      EXPECT_EQ(h.una, c.rcv_nxt);
      EXPECT_EQ(h.wnd, 32);
      sent.push_back(h.sn);
    }
    EXPECT_EQ(sent, c.sent) << "rcv_nxt " << c.rcv_nxt;
    EXPECT_TRUE(internals(*k).acklist.empty());
  }
}

TEST_F(KcpTest, AcksOnlyFlushTouchesNothingElse) {
  internals(*k).rmt_wnd = 0;
  internals(*k).probe = PROBE_SEND_TELL;
  SendBytes(10);
  k->flush(true);
  EXPECT_TRUE(outs.empty());
  EXPECT_EQ(internals(*k).probe_wait, 0u);
  EXPECT_EQ(internals(*k).ts_probe, 0u);
  EXPECT_EQ(internals(*k).probe, PROBE_SEND_TELL);
  EXPECT_EQ(internals(*k).snd_queue.size(), 1u);
  EXPECT_EQ(internals(*k).cwnd, 0u);
}

TEST_F(KcpTest, AckNoDelaySendsAcknowledgementsAtOnce) {
  std::vector<uint8_t> d;
  AppendSegment(d, kConv, CMD_PUSH, 0, 32, 77, 0, 0, {1});
  ASSERT_EQ(k->Input(d.data(), static_cast<int>(d.size()), true, true), 0);
  std::vector<Header> hs = AllOutput();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].cmd, CMD_ACK);
  EXPECT_EQ(hs[0].sn, 0u);
  EXPECT_EQ(hs[0].ts, 77u);
  EXPECT_EQ(hs[0].una, 1u);
  EXPECT_EQ(hs[0].wnd, 31);
}

// Without ackNoDelay acknowledgements wait for the flush, but only until a datagram's worth
// (58 at an mtu of 1400) has collected: then they leave at once, and the next wait again. In
// order, una covers all but the newest.
TEST_F(KcpTest, ADatagramsWorthOfAcknowledgementsLeavesBeforeTheFlush) {
  k->SetWindows(-1, 256);
  auto data = [&](uint32_t sn) {
    std::vector<uint8_t> d;
    AppendSegment(d, kConv, CMD_PUSH, 0, 32, 1000 + sn, sn, 0, {1});
    ASSERT_EQ(Feed(d), 0);
  };
  for (uint32_t sn = 0; sn < 57; ++sn) data(sn);
  EXPECT_TRUE(outs.empty());
  data(57);
  std::vector<Header> hs = AllOutput();
  ASSERT_EQ(outs.size(), 1u);
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].cmd, CMD_ACK);
  EXPECT_EQ(hs[0].sn, 57u);
  EXPECT_EQ(hs[0].ts, 1057u);
  EXPECT_EQ(hs[0].una, 58u);
  outs.clear();
  data(58);
  EXPECT_TRUE(outs.empty());
  k->flush(true);
  hs = AllOutput();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].sn, 58u);
}

// A gap in the data is told at once, once for each acknowledgement the sender's fast resend
// needs, rather than at the next flush; data in order, and a gap already told, wait for it.
// Without fast resend there is nothing to hurry.
TEST_F(KcpTest, AGapIsToldAtOnceAsOftenAsTheFastResendNeeds) {
  auto data = [&](uint32_t sn) {
    std::vector<uint8_t> d;
    AppendSegment(d, kConv, CMD_PUSH, 0, 32, 1000 + sn, sn, 0, {1});
    ASSERT_EQ(Feed(d), 0);
  };
  auto ackedAtOnce = [&](uint32_t sn) {
    outs.clear();
    data(sn);
    std::vector<Header> hs = AllOutput();
    return !hs.empty() && hs.back().cmd == CMD_ACK && hs.back().sn == sn;
  };
  k->NoDelay(-1, -1, 2, -1);
  EXPECT_FALSE(ackedAtOnce(0));
  EXPECT_TRUE(ackedAtOnce(2));  // 1 is missing
  EXPECT_TRUE(ackedAtOnce(3));
  EXPECT_FALSE(ackedAtOnce(4));  // told twice: the sender resends 1
  EXPECT_FALSE(ackedAtOnce(1));  // the gap closes
  k->flush(true);
  EXPECT_TRUE(ackedAtOnce(6));  // a new gap, at 5
  EXPECT_TRUE(ackedAtOnce(7));
  EXPECT_FALSE(ackedAtOnce(8));

  k = MakeKcp();
  k->NoDelay(-1, -1, 0, -1);
  EXPECT_FALSE(ackedAtOnce(0));
  EXPECT_FALSE(ackedAtOnce(2));
}

// A datagram's worth that collects while the receive queue is full waits: sent then, it would
// stop the sender on a closed window. The flush after the reader has drained it tells the
// reopened window.
TEST_F(KcpTest, AcknowledgementsWaitForTheFlushWhileTheReceiveQueueIsFull) {
  k->SetMtu(200);  // eight acknowledgements a datagram
  k->SetWindows(-1, 16);
  auto data = [&](uint32_t sn) {
    std::vector<uint8_t> d;
    AppendSegment(d, kConv, CMD_PUSH, 0, 32, 0, sn, 0, {1});
    ASSERT_EQ(Feed(d), 0);
  };
  for (uint32_t sn = 1; sn < 16; ++sn) data(sn);  // 0 is missing
  ASSERT_EQ(outs.size(), 1u) << "the first eight";
  outs.clear();
  data(0);  // the eighth since, and it fills the queue
  EXPECT_EQ(internals(*k).rcv_queue.size(), 16u);
  EXPECT_TRUE(outs.empty());
  std::vector<uint8_t> buf(64);
  while (k->Recv(buf.data(), static_cast<int>(buf.size())) > 0) {
  }
  k->flush(false);
  std::vector<Header> hs = AllOutput();
  ASSERT_FALSE(hs.empty());
  EXPECT_EQ(hs[0].una, 16u);
  EXPECT_EQ(hs[0].wnd, 16u) << "the flush tells the reopened window";
}

// A receiver whose full queue gains room tells the peer, and tells it again after 200, 400,
// 800, 1600 and 3200 ms until data arrives: the peer stopped on the closed window, and one lost
// window command would leave it waiting 7 s for its own probe.
TEST_F(KcpTest, AReopenedWindowIsToldAgainUntilDataArrives) {
  constexpr uint32_t kNever = 0xFFFFFFFFu;
  struct Case {
    uint32_t dataAt;  // when the peer's next data arrives
    std::vector<uint32_t> told;
  };
  const Case cases[] = {
      {kNever, {0, 200, 600, 1400, 3000, 6200}},
      {300, {0, 200}},
  };
  for (const Case& c : cases) {
    k = MakeKcp();
    outs.clear();
    clock.ms = 0;
    k->SetWindows(-1, 4);
    auto data = [&](uint32_t sn) {
      std::vector<uint8_t> d;
      AppendSegment(d, kConv, CMD_PUSH, 0, 32, 0, sn, 0, {1});
      ASSERT_EQ(Feed(d), 0);
    };
    for (uint32_t sn = 0; sn < 4; ++sn) data(sn);
    k->flush(false);
    EXPECT_EQ(AllOutput().back().wnd, 0u) << "the queue is full";
    std::vector<uint8_t> buf(16);
    ASSERT_EQ(k->Recv(buf.data(), static_cast<int>(buf.size())), 1);
    std::vector<uint32_t> told;
    for (clock.ms = 0; clock.ms <= 14000; clock.ms += 10) {
      if (clock.ms == c.dataAt) data(4);
      outs.clear();
      k->flush(false);
      for (const Header& h : AllOutput()) {
        if (h.cmd == CMD_WINDOW_SIZE) told.push_back(clock.ms);
      }
    }
    EXPECT_EQ(told, c.told) << "data at " << c.dataAt;
    EXPECT_TRUE(k->Idle() || c.dataAt != kNever) << "nothing left to tell";
  }
}

TEST_F(KcpTest, FreshBlockSendsItsFirstSegmentOnTheSecondFlush) {
  SendBytes(5);
  SendBytes(5);
  k->flush(false);
  EXPECT_TRUE(outs.empty());
  EXPECT_EQ(internals(*k).cwnd, 1u);
  k->flush(false);
  std::vector<Header> hs = AllOutput();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].cmd, CMD_PUSH);
  EXPECT_EQ(hs[0].sn, 0u);
  EXPECT_EQ(internals(*k).snd_queue.size(), 1u);
}

TEST_F(KcpTest, PacksSegmentsUpToTheMtu) {
  k->NoDelay(-1, -1, -1, 1);
  k->SetWindows(1024, -1);
  for (int i = 0; i < 3; ++i) SendBytes(1000);
  k->flush(false);
  ASSERT_EQ(outs.size(), 3u);
  for (const auto& o : outs) EXPECT_EQ(o.size(), 1024u);

  // Small segments share one output.
  outs.clear();
  for (int i = 0; i < 10; ++i) SendBytes(100);
  k->flush(false);
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].size(), 1240u);
}

TEST_F(KcpTest, AckPackingOf50And60) {
  k->SetAckRepeat(0, -1);  // the second flush would repeat the first's
  for (uint32_t sn = 0; sn < 50; ++sn) internals(*k).ack_push(sn, 0);
  k->flush(true);
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].size(), 1200u);

  outs.clear();
  for (uint32_t sn = 0; sn < 60; ++sn) internals(*k).ack_push(sn, 0);
  k->flush(true);
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(outs[0].size(), 1392u);
  EXPECT_EQ(outs[1].size(), 48u);
}

// Acknowledgements of data above rcv_nxt go out again at the head of the next datagrams of
// acknowledgements, with the echoed send time moved on by the time held, until una covers
// them or they have had their repeats.
TEST_F(KcpTest, AcksAboveRcvNxtAreRepeatedUntilUnaCoversThem) {
  k->SetAckRepeat(2, -1);
  using Acks = std::vector<std::pair<uint32_t, uint32_t>>;  // sn, ts
  auto acked = [&]() {
    Acks got;
    for (const Header& h : AllOutput()) {
      EXPECT_EQ(h.cmd, CMD_ACK);
      got.emplace_back(h.sn, h.ts);
    }
    outs.clear();
    return got;
  };
  auto data = [&](uint32_t sn, uint32_t ts) {
    std::vector<uint8_t> d;
    AppendSegment(d, kConv, CMD_PUSH, 0, 32, ts, sn, 0, {1});
    ASSERT_EQ(Feed(d), 0);
  };
  clock.ms = 100;
  for (uint32_t sn : {1u, 2u, 3u}) data(sn, 50 + sn);  // 0 is missing
  k->flush(true);
  EXPECT_EQ(acked(), (Acks{{1, 51}, {2, 52}, {3, 53}}));
  EXPECT_FALSE(k->Idle());

  clock.ms = 110;
  data(5, 60);
  k->flush(true);
  // The repeats first, each 10 ms later than it echoed, then the fresh one.
  EXPECT_EQ(acked(), (Acks{{1, 61}, {2, 62}, {3, 63}, {5, 60}}));

  clock.ms = 125;
  data(0, 70);  // fills the hole: una 4 covers 1..3 now
  k->flush(true);
  for (const Header& h : AllOutput()) EXPECT_EQ(h.una, 4u);
  EXPECT_EQ(acked(), (Acks{{5, 75}, {0, 70}}));

  clock.ms = 130;
  k->flush(true);
  EXPECT_EQ(acked(), (Acks{{5, 80}})) << "a datagram of repeats alone";
  clock.ms = 140;
  k->flush(true);
  EXPECT_TRUE(acked().empty()) << "5 had its two repeats";
  EXPECT_TRUE(k->Idle());
  EXPECT_EQ(k->AckRepeats(), 5u);
}

// Repeats beyond a flush's cap are dropped; fresh acknowledgements are never held back.
TEST_F(KcpTest, AckRepeatsPerFlushAreCapped) {
  struct Case {
    int datagrams, cap;
    std::vector<size_t> perFlush;  // acknowledgements each flush sends
  };
  const Case cases[] = {
      {2, 16, {40, 16, 16, 0}},
      {1, 16, {40, 16, 0}},
      {3, 100, {40, 40, 40, 40, 0}},
      {0, 16, {40, 0}},
  };
  for (const Case& c : cases) {
    k = MakeKcp();
    k->SetAckRepeat(c.datagrams, c.cap);
    for (uint32_t sn = 1; sn <= 40; ++sn) internals(*k).ack_push(sn, sn);
    std::vector<size_t> perFlush;
    for (size_t i = 0; i < c.perFlush.size(); ++i) {
      outs.clear();
      k->flush(true);
      perFlush.push_back(AllOutput().size());
    }
    EXPECT_EQ(perFlush, c.perFlush) << c.datagrams << " datagrams, cap " << c.cap;
  }
  // Those of the newest datagram go first.
  k = MakeKcp();
  k->SetAckRepeat(2, 12);
  auto flushSns = [&]() {
    outs.clear();
    k->flush(true);
    std::vector<uint32_t> sns;
    for (const Header& h : AllOutput()) sns.push_back(h.sn);
    return sns;
  };
  for (uint32_t sn = 1; sn <= 20; ++sn) internals(*k).ack_push(sn, 0);
  flushSns();
  for (uint32_t sn = 21; sn <= 30; ++sn) internals(*k).ack_push(sn, 0);
  EXPECT_EQ(flushSns(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 21, 22, 23,
                                               24, 25, 26, 27, 28, 29, 30}));
  EXPECT_EQ(flushSns(), (std::vector<uint32_t>{21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 1, 2}));
}

// When one flush's acknowledgements fill several datagrams, each repeats the one before it.
TEST_F(KcpTest, EachDatagramOfAcksRepeatsThePreviousOne) {
  k->SetMtu(100);  // four acknowledgements a datagram
  k->SetAckRepeat(1, -1);
  internals(*k).rcv_nxt = 1;
  for (uint32_t sn = 1; sn <= 6; ++sn) internals(*k).ack_push(sn, 0);
  internals(*k).ack_push(0, 0);  // below rcv_nxt: sent as the last of the list, never repeated
  k->flush(true);
  std::vector<std::vector<uint32_t>> datagrams;
  for (const auto& d : outs) {
    datagrams.emplace_back();
    for (const Header& h : ParseDatagram(d)) datagrams.back().push_back(h.sn);
  }
  EXPECT_EQ(datagrams, (std::vector<std::vector<uint32_t>>{{1, 2, 3, 4}, {1, 2, 3, 4}, {5, 6, 0}}));
  outs.clear();
  k->flush(true);
  EXPECT_EQ(AllOutput().size(), 2u) << "5 and 6 in the next flush";
}

TEST_F(KcpTest, FlushOrderIsAcksThenWindowCommandsThenData) {
  k->NoDelay(-1, -1, -1, 1);
  internals(*k).rmt_wnd = 5;
  internals(*k).probe = PROBE_SEND_ASK | PROBE_SEND_TELL;
  internals(*k).rcv_nxt = 9;
  internals(*k).ack_push(9, 123);
  SendBytes(3);
  clock.ms = 4242;
  k->flush(false);
  std::vector<Header> hs = AllOutput();
  ASSERT_EQ(hs.size(), 4u);
  EXPECT_EQ(hs[0].cmd, CMD_ACK);
  EXPECT_EQ(hs[1].cmd, CMD_WINDOW_PROBE);
  EXPECT_EQ(hs[2].cmd, CMD_WINDOW_SIZE);
  // Window commands echo the last encoded acknowledgement's sn and ts.
  EXPECT_EQ(hs[1].sn, 9u);
  EXPECT_EQ(hs[2].ts, 123u);
  EXPECT_EQ(hs[3].cmd, CMD_PUSH);
  EXPECT_EQ(hs[3].ts, 4242u);
  EXPECT_EQ(hs[3].una, 9u);
  EXPECT_EQ(hs[3].wnd, 32);
  EXPECT_EQ(hs[3].len, 3u);
  EXPECT_EQ(internals(*k).probe, 0u);
}

// Time-outs only: rx_rto stays 200 because nothing is acknowledged.
TEST_F(KcpTest, TimeoutBackoffIsAdditive) {
  struct Case {
    int nodelay;
    std::vector<uint32_t> rtos;
  };
  const Case cases[] = {{0, {200, 400, 600, 800, 1000}}, {1, {200, 300, 400, 500, 600}}};
  for (const Case& c : cases) {
    k = MakeKcp();
    k->NoDelay(c.nodelay, -1, -1, 1);
    clock.ms = 0;
    SendBytes(1);
    std::vector<uint32_t> rtos;
    uint64_t lostBefore = SharedSnmp.LostSegs.load();
    for (size_t i = 0; i < c.rtos.size(); ++i) {
      outs.clear();
      if (i > 0) {
        clock.ms = internals(*k).snd_buf[0].resendts - 1;  // not yet due
        k->flush(false);
        // Nothing but, once the segment has timed out twice, the window probe it asked for.
        for (const Header& h : AllOutput()) EXPECT_EQ(h.cmd, CMD_WINDOW_PROBE);
        EXPECT_EQ(!outs.empty(), internals(*k).snd_buf[0].xmit >= STALL_PROBE_XMIT) << i;
        outs.clear();
        clock.ms += 1;
      }
      k->flush(false);
      ASSERT_EQ(outs.size(), 1u);
      EXPECT_EQ(internals(*k).snd_buf[0].resendts, clock.ms + internals(*k).snd_buf[0].rto);
      rtos.push_back(internals(*k).snd_buf[0].rto);
    }
    EXPECT_EQ(rtos, c.rtos) << "nodelay " << c.nodelay;
    EXPECT_EQ(SharedSnmp.LostSegs.load(), lostBefore + c.rtos.size() - 1);
    EXPECT_EQ(internals(*k).snd_buf[0].xmit, c.rtos.size());
  }
}

TEST_F(KcpTest, FastRetransmitAfterTwoLaterAcks) {
  k->NoDelay(-1, -1, 2, -1);
  PutInFlight(10);
  clock.ms = 10;
  for (uint32_t sn : {1u, 2u}) {
    std::vector<uint8_t> d;
    AppendSegment(d, kConv, CMD_ACK, 0, 128, 0, sn, 0);
    ASSERT_EQ(Feed(d), 0);
  }
  ASSERT_EQ(internals(*k).snd_buf[0].fastack, 2u);
  uint64_t fast = SharedSnmp.FastRetransSegs.load(), re = SharedSnmp.RetransSegs.load();
  clock.ms = 20;  // well before the 200 ms time-out
  internals(*k).rx_srtt = 60;
  internals(*k).rx_rto = 70;
  k->flush(false);
  std::vector<Header> hs = AllOutput();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].sn, 0u);
  // Eight segments in flight make a bulk flow: the resend waits half a round trip longer.
  EXPECT_EQ(internals(*k).snd_buf[0].rto, 60u * 3 / 2 + internals(*k).interval);
  EXPECT_EQ(internals(*k).snd_buf[0].resendts, 20u + internals(*k).snd_buf[0].rto);
  EXPECT_EQ(internals(*k).snd_buf[0].xmit, 2u);
  EXPECT_EQ(internals(*k).snd_buf[0].fastack, 0u);
  EXPECT_EQ(internals(*k).ssthresh, 5u);
  EXPECT_EQ(internals(*k).cwnd, 7u);
  EXPECT_EQ(internals(*k).incr, 7u * internals(*k).mss);
  EXPECT_EQ(SharedSnmp.FastRetransSegs.load(), fast + 1);
  EXPECT_EQ(SharedSnmp.RetransSegs.load(), re + 1);
}

// What lets an owner flush right after input: a fast resend due (it fills a hole the peer's
// window is held at), and room freed while segments wait.
TEST_F(KcpTest, InputTellsOfAResendDueAndOfRoomFreedForQueuedSegments) {
  k->NoDelay(-1, -1, 2, -1);
  clock.ms = 100;
  PutInFlight(10);
  auto ackOf = [&](uint32_t sn, uint32_t una) {
    std::vector<uint8_t> d;
    AppendSegment(d, kConv, CMD_ACK, 0, 128, 100, sn, una);
    ASSERT_EQ(Feed(d), 0);
  };
  clock.ms = 110;
  ackOf(1, 0);
  EXPECT_FALSE(k->FastResendDue()) << "one later acknowledgement: nothing due yet";
  ackOf(2, 0);
  EXPECT_TRUE(k->FastResendDue()) << "sn 0 has its second later acknowledgement";
  EXPECT_FALSE(k->RoomFreedForQueued(0));
  k->flush(false);
  ASSERT_EQ(AllOutput().size(), 1u);
  EXPECT_FALSE(k->FastResendDue()) << "the flush sent the resend";

  ackOf(0, 3);  // una moves on with nothing queued
  EXPECT_FALSE(k->RoomFreedForQueued(0));
  k->SetWindows(7, -1);  // 3..9 fill it: the next segment waits
  SendBytes(1);
  k->flush(false);
  ASSERT_FALSE(k->SendQueueEmpty());
  ackOf(3, 4);
  EXPECT_TRUE(k->RoomFreedForQueued(3)) << "room freed while a segment waits";
  EXPECT_FALSE(k->RoomFreedForQueued(4));
  EXPECT_FALSE(k->FastResendDue());
}

TEST_F(KcpTest, OnlyAcksOfLaterSendsCountAgainstAResentSegment) {
  k->NoDelay(-1, -1, 2, -1);
  clock.ms = 1000;
  PutInFlight(10);  // sn 0..9 sent at 1000
  clock.ms = 1010;
  auto ackOf = [&](uint32_t sn, uint32_t ts) {
    std::vector<uint8_t> d;
    AppendSegment(d, kConv, CMD_ACK, 0, 128, ts, sn, 0);
    ASSERT_EQ(Feed(d), 0);
  };
  ackOf(1, 1000);
  ackOf(2, 1000);
  k->flush(false);  // sn 0 resent at 1010
  ASSERT_EQ(AllOutput().size(), 1u);
  ASSERT_EQ(internals(*k).snd_buf[0].ts, 1010u);
  outs.clear();

  // Acknowledgements of segments sent before the resend say nothing about the new copy:
  // no further resend however many arrive.
  clock.ms = 1020;
  for (uint32_t sn = 3; sn < 8; ++sn) ackOf(sn, 1000);
  EXPECT_EQ(internals(*k).snd_buf[0].fastack, 0u);
  k->flush(false);
  EXPECT_TRUE(AllOutput().empty());

  // A segment sent after the resend and acknowledged means the new copy is missing too.
  SendBytes(1);
  SendBytes(1);
  clock.ms = 1030;
  k->flush(false);  // sn 10 and 11 sent at 1030
  outs.clear();
  clock.ms = 1090;
  ackOf(10, 1030);
  ackOf(11, 1030);
  EXPECT_EQ(internals(*k).snd_buf[0].fastack, 2u);
  k->flush(false);
  std::vector<uint32_t> sns;
  for (const Header& h : AllOutput()) sns.push_back(h.sn);
  EXPECT_EQ(sns, (std::vector<uint32_t>{0, 8, 9}));  // 8 and 9 went before 10 and are missing
  EXPECT_EQ(internals(*k).snd_buf[0].xmit, 3u);
}

TEST_F(KcpTest, EarlyRetransmitWhenNothingNewCanBeSent) {
  PutInFlight(10);  // fastresend 0: fast retransmit off
  std::vector<uint8_t> d;
  AppendSegment(d, kConv, CMD_ACK, 0, 128, 0, 1, 0);
  ASSERT_EQ(Feed(d), 0);
  ASSERT_EQ(internals(*k).snd_buf[0].fastack, 1u);
  uint64_t early = SharedSnmp.EarlyRetransSegs.load(), re = SharedSnmp.RetransSegs.load();
  k->flush(false);
  std::vector<Header> hs = AllOutput();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].sn, 0u);
  EXPECT_EQ(SharedSnmp.EarlyRetransSegs.load(), early + 1);
  EXPECT_EQ(SharedSnmp.RetransSegs.load(), re + 1);
  EXPECT_EQ(internals(*k).ssthresh, 5u);
  EXPECT_EQ(internals(*k).cwnd, 4u);

  // With a new segment moving in the same flush, a fastack of 1 does not trigger a resend.
  d.clear();
  AppendSegment(d, kConv, CMD_ACK, 0, 128, 0, 3, 0);
  ASSERT_EQ(Feed(d), 0);
  ASSERT_EQ(internals(*k).snd_buf[0].fastack, 1u);
  outs.clear();
  SendBytes(1);
  k->flush(false);
  hs = AllOutput();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].sn, 10u);
}

// A full pipe's round trip runs above the smoothed one (queueing, the peer's flush), so its
// segments wait half a round trip longer before a time-out; a few in flight keep the short
// timer that small exchanges rely on.
TEST_F(KcpTest, BulkFlowsWaitHalfARoundTripLongerBeforeATimeout) {
  struct Case {
    int inFlight;
    int queuedBehind;  // segments left in the queue by a small window
    uint32_t rto;
  };
  // srtt 60, interval 10, rx_rto 70: bulk 60 * 3 / 2 + 10 = 100.
  const Case cases[] = {{1, 0, 70}, {4, 0, 70}, {5, 0, 100}, {2, 3, 100}};
  for (const Case& c : cases) {
    k = MakeKcp();
    k->NoDelay(-1, 10, -1, 1);
    internals(*k).rx_srtt = 60;
    internals(*k).rx_rto = 70;
    k->SetWindows(static_cast<uint32_t>(c.inFlight), -1);
    for (int i = 0; i < c.inFlight + c.queuedBehind; ++i) SendBytes(1);
    k->flush(false);
    ASSERT_EQ(internals(*k).snd_buf.size(), static_cast<size_t>(c.inFlight));
    for (size_t i = 0; i < internals(*k).snd_buf.size(); ++i) {
      EXPECT_EQ(internals(*k).snd_buf[i].rto, c.rto) << c.inFlight << " in flight, " << c.queuedBehind << " queued";
    }
  }
}

// Early retransmission is for the tail of a flow: while segments wait for the window, one
// later acknowledgement is no evidence of loss, and resending on it doubled a bulk
// transfer's retransmissions.
TEST_F(KcpTest, NoEarlyRetransmitWhileSegmentsWaitForTheWindow) {
  k->NoDelay(-1, -1, -1, 1);
  k->SetWindows(4, -1);
  for (int i = 0; i < 8; ++i) SendBytes(1);
  k->flush(false);
  ASSERT_EQ(internals(*k).snd_buf.size(), 4u);
  outs.clear();
  std::vector<uint8_t> d;
  AppendSegment(d, kConv, CMD_ACK, 0, 0, 0, 1, 0);  // the peer's window is closed
  ASSERT_EQ(Feed(d), 0);
  ASSERT_EQ(internals(*k).snd_buf[0].fastack, 1u);
  const uint64_t early = SharedSnmp.EarlyRetransSegs.load();
  k->flush(false);
  for (const Header& h : AllOutput()) EXPECT_NE(h.cmd, CMD_PUSH) << "sn " << h.sn;
  EXPECT_EQ(SharedSnmp.EarlyRetransSegs.load(), early);
}

TEST_F(KcpTest, TimeoutCollapsesTheWindow) {
  k->SetWindows(3, -1);
  k->NoDelay(-1, -1, -1, 1);  // cwnd_eff = min(snd_wnd 3, rmt_wnd 32)
  for (int i = 0; i < 3; ++i) SendBytes(1);
  k->flush(false);
  ASSERT_EQ(internals(*k).snd_buf.size(), 3u);
  internals(*k).cwnd = 9;
  clock.ms = 200;
  k->flush(false);
  EXPECT_EQ(internals(*k).ssthresh, 2u);
  EXPECT_EQ(internals(*k).cwnd, 1u);
  EXPECT_EQ(internals(*k).incr, internals(*k).mss);
}

TEST_F(KcpTest, DeadLinkIsRecordedAndRetransmissionGoesOn) {
  k->NoDelay(-1, -1, -1, 1);
  SendBytes(1);
  for (uint32_t n = 1; n <= 21; ++n) {
    outs.clear();
    if (n > 1) clock.ms = internals(*k).snd_buf[0].resendts;
    k->flush(false);
    std::vector<Header> hs = AllOutput();
    // The segment, behind a window probe once it has timed out STALL_PROBE_XMIT - 1 times.
    const bool probe = n > STALL_PROBE_XMIT;
    ASSERT_EQ(hs.size(), probe ? 2u : 1u) << "transmission " << n;
    EXPECT_EQ(hs.front().cmd, probe ? CMD_WINDOW_PROBE : CMD_PUSH);
    EXPECT_EQ(hs.back().cmd, CMD_PUSH);
    EXPECT_EQ(internals(*k).snd_buf[0].xmit, n);
    EXPECT_EQ(internals(*k).state, n >= 20 ? 0xFFFFFFFFu : 0u) << "transmission " << n;
  }
}

TEST_F(KcpTest, WindowProbeWaitsGrowToTheLimit) {
  internals(*k).rmt_wnd = 0;
  clock.ms = 1000;
  k->flush(false);
  EXPECT_EQ(internals(*k).probe_wait, 7000u);
  EXPECT_EQ(internals(*k).ts_probe, 8000u);
  EXPECT_TRUE(outs.empty());

  const uint32_t waits[] = {10500, 15750, 23625, 35437, 53155, 79732, 119598, 120000, 120000};
  for (uint32_t w : waits) {
    outs.clear();
    clock.ms = internals(*k).ts_probe - 1;
    k->flush(false);
    EXPECT_TRUE(outs.empty());
    clock.ms += 1;
    k->flush(false);
    std::vector<Header> hs = AllOutput();
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].cmd, CMD_WINDOW_PROBE);
    EXPECT_EQ(internals(*k).probe_wait, w);
    EXPECT_EQ(internals(*k).ts_probe, clock.ms + w);
  }
  internals(*k).rmt_wnd = 1;
  k->flush(false);
  EXPECT_EQ(internals(*k).probe_wait, 0u);
  EXPECT_EQ(internals(*k).ts_probe, 0u);
}

TEST_F(KcpTest, AdvertisedWindowIsClampedToTheField) {
  struct Case {
    int rcvwnd;
    uint32_t queued;
    uint16_t want;
  };
  // 65541 would read as 5 if only the low 16 bits were kept.
  const Case cases[] = {{32, 0, 32},       {32, 31, 1},       {65535, 0, 65535},
                        {70000, 0, 65535}, {65541, 0, 65535}, {65541, 10, 65531}};
  for (const Case& c : cases) {
    k = MakeKcp();
    k->SetWindows(-1, c.rcvwnd);
    std::vector<uint8_t> d;
    for (uint32_t sn = 0; sn < c.queued; ++sn) {
      AppendSegment(d, kConv, CMD_PUSH, 0, 32, 0, sn, 0, {1});
    }
    if (!d.empty()) {
      ASSERT_EQ(Feed(d), 0);
    }
    EXPECT_EQ(internals(*k).wnd_unused(), c.want) << c.rcvwnd << "/" << c.queued;
    outs.clear();
    internals(*k).ack_push(0, 0);
    k->flush(true);
    ASSERT_EQ(outs.size(), 1u);
    EXPECT_EQ(base::GetU16(outs[0].data() + 6), c.want);
  }
}

TEST_F(KcpTest, BuffersGoBackToThePool) {
  // Warm the pool so that every Get below is served from the free list.
  BufferPool& pool = datagramBufferPool();
  std::vector<uint8_t*> warm;
  for (int i = 0; i < 8; ++i) warm.push_back(pool.Get());
  for (uint8_t* w : warm) pool.Put(w);
  const size_t freeBefore = pool.FreeCount();
  {
    KCP a(1, [](const uint8_t*, int) {});
    std::vector<uint8_t> b(3000, 1);
    ASSERT_EQ(a.Send(b.data(), 3000), 0);
    EXPECT_EQ(pool.FreeCount(), freeBefore - 3);
    std::vector<uint8_t> d;
    AppendSegment(d, 1, CMD_PUSH, 0, 32, 0, 0, 0, {1, 2});
    ASSERT_EQ(a.Input(d.data(), static_cast<int>(d.size()), true, false), 0);
    EXPECT_EQ(pool.FreeCount(), freeBefore - 4);
    uint8_t out[16];
    ASSERT_EQ(a.Recv(out, sizeof(out)), 2);
    EXPECT_EQ(pool.FreeCount(), freeBefore - 3);
  }
  EXPECT_EQ(pool.FreeCount(), freeBefore) << "the destructor gives queued payloads back";
}

// ---- repair copies of thin flows ----

// Which flows get a copy at the next flush: only one with few segments in flight and nothing
// queued behind them; and never a second copy of the same transmission.
TEST_F(KcpTest, RepairCopyGoesOutOnceForAThinFlowOnly) {
  struct Case {
    const char* name;
    int thin;       // SetThinRepair
    int inFlight;   // segments put in flight
    int queuedToo;  // segments left queued behind the window
    size_t copies;
  };
  const Case cases[] = {
      {"off", 0, 1, 0, 0},          {"one segment", 4, 1, 0, 1},
      {"at the bound", 4, 4, 0, 4}, {"above the bound", 4, 5, 0, 0},
      {"queue behind", 4, 2, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshRepairingBlock(c.thin);
    k->NoDelay(-1, -1, -1, 1);
    k->SetWindows(c.inFlight, -1);
    for (int i = 0; i < c.inFlight + c.queuedToo; ++i) SendBytes(10);
    k->flush(false);
    ASSERT_EQ(internals(*k).snd_buf.size(), static_cast<size_t>(c.inFlight));
    std::vector<uint32_t> rtos, resends;
    for (size_t i = 0; i < internals(*k).snd_buf.size(); ++i) {
      rtos.push_back(internals(*k).snd_buf[i].rto);
      resends.push_back(internals(*k).snd_buf[i].resendts);
    }
    outs.clear();
    k->flush(false);  // same millisecond: too soon for a copy
    EXPECT_TRUE(outs.empty());
    clock.ms = 110;
    k->flush(false);
    std::vector<Header> hs = AllOutput();
    ASSERT_EQ(hs.size(), c.copies);
    for (size_t i = 0; i < hs.size(); ++i) {
      EXPECT_EQ(hs[i].cmd, CMD_PUSH);
      EXPECT_EQ(hs[i].sn, i);
      EXPECT_EQ(hs[i].ts, 110u) << "a copy carries its own send time";
      EXPECT_EQ(hs[i].len, 10u);
    }
    EXPECT_EQ(k->RepairCopies(), c.copies);
    for (size_t i = 0; i < internals(*k).snd_buf.size(); ++i) {
      const segment& seg = internals(*k).snd_buf[i];
      EXPECT_EQ(seg.xmit, 1u) << "a copy is not a transmission";
      EXPECT_EQ(seg.rto, rtos[i]);
      EXPECT_EQ(seg.resendts, resends[i]);
    }
    outs.clear();
    clock.ms = 120;
    k->flush(false);
    EXPECT_TRUE(outs.empty());
  }
}

// The acknowledgement a copy draws echoes the copy's send time, so the sample is the true
// round trip even when the original was the datagram that was lost.
TEST_F(KcpTest, AckOfARepairCopyGivesATrueRoundTrip) {
  k->SetThinRepair(4);
  clock.ms = 1000;
  PutInFlight(1);  // the original, lost
  clock.ms = 1010;
  k->flush(false);
  std::vector<Header> hs = AllOutput();
  ASSERT_EQ(hs.size(), 1u);
  clock.ms = 1060;
  std::vector<uint8_t> d;
  AppendSegment(d, kConv, CMD_ACK, 0, 32, hs[0].ts, 0, 1);
  ASSERT_EQ(Feed(d), 0);
  EXPECT_TRUE(internals(*k).snd_buf.empty());
  EXPECT_EQ(k->Srtt(), 50);  // 60 if the sample were taken from the original's send time
  EXPECT_EQ(k->Rto(), 150u);
}

// Time-outs back off exactly as without copies, and each time-out resend of a thin flow gets
// its own copy.
TEST_F(KcpTest, RepairLeavesTheTimeoutBackoffAlone) {
  for (int thin : {0, 4}) {
    SCOPED_TRACE(thin);
    k = MakeKcp();
    k->NoDelay(1, -1, -1, 1);
    k->SetThinRepair(thin);
    clock.ms = 0;
    SendBytes(1);
    k->flush(false);
    const uint64_t lostBefore = SharedSnmp.LostSegs.load();
    std::vector<uint32_t> rtos{internals(*k).snd_buf[0].rto};
    size_t copies = 0;
    for (int round = 0; round < 4; ++round) {
      outs.clear();
      clock.ms += 1;
      k->flush(false);  // the copy, if any
      for (const Header& h : AllOutput()) copies += h.cmd == CMD_PUSH;
      clock.ms = internals(*k).snd_buf[0].resendts;
      k->flush(false);  // the time-out resend
      rtos.push_back(internals(*k).snd_buf[0].rto);
    }
    EXPECT_EQ(rtos, (std::vector<uint32_t>{200, 300, 400, 500, 600}));
    EXPECT_EQ(internals(*k).snd_buf[0].xmit, 5u);
    EXPECT_EQ(SharedSnmp.LostSegs.load(), lostBefore + 4);
    EXPECT_EQ(copies, thin > 0 ? 4u : 0u);
  }
}

// Whatever the flight, a resend with nothing queued behind it (the tail of a transfer) is
// copied at the next flush; with segments still queued, or with repair off, it is not.
TEST_F(KcpTest, ResendsAreCopiedOnlyWithNothingQueued) {
  struct Case {
    const char* name;
    int thin;
    int queuedToo;  // segments left queued behind the window
    size_t copies;
  };
  const Case cases[] = {{"nothing queued", 4, 0, 1}, {"queue behind", 4, 3, 0}, {"off", 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshRepairingBlock(c.thin);
    k->NoDelay(-1, -1, 2, 1);
    k->SetWindows(10, -1);
    for (int i = 0; i < 10 + c.queuedToo; ++i) SendBytes(10);
    k->flush(false);  // sn 0..9: more in flight than a thin flow
    ASSERT_EQ(internals(*k).snd_buf.size(), 10u);
    clock.ms = 110;
    for (uint32_t sn : {1u, 2u}) {
      std::vector<uint8_t> d;
      AppendSegment(d, kConv, CMD_ACK, 0, 128, 100, sn, 0);
      ASSERT_EQ(Feed(d), 0);
    }
    outs.clear();
    k->flush(false);  // the fast resend of sn 0; the window admits nothing new
    std::vector<Header> hs = AllOutput();
    ASSERT_EQ(hs.size(), 1u);
    ASSERT_EQ(hs[0].sn, 0u);
    outs.clear();
    clock.ms = 120;
    k->flush(false);
    hs = AllOutput();
    ASSERT_EQ(hs.size(), c.copies);
    for (const Header& h : hs) {
      EXPECT_EQ(h.sn, 0u);
      EXPECT_EQ(h.ts, 120u);
    }
    EXPECT_EQ(k->RepairCopies(), c.copies);
    EXPECT_EQ(internals(*k).snd_buf[0].xmit, 2u) << "a copy is not a transmission";
  }
}

// Two blocks that hand each other their output only when a test moves it (toB, toA).
struct EnginePair {
  FakeClock clock;
  std::vector<std::vector<uint8_t>> toB, toA;
  KCP a{kConv, [this](const uint8_t* p, int n) { toB.emplace_back(p, p + n); }};
  KCP b{kConv, [this](const uint8_t* p, int n) { toA.emplace_back(p, p + n); }};
  EnginePair() {
    for (KCP* x : {&a, &b}) {
      x->SetClock(FakeClock::Read, &clock);
      x->NoDelay(1, 10, 2, 1);
    }
  }
};

// Two blocks, the sender's first datagram dropped: the copy delivers the message and draws
// the acknowledgement long before the sender's timer would have resent it.
TEST(KcpRepairLinkTest, LostOriginalIsRepairedBeforeTheTimer) {
  EnginePair link;
  auto& [clock, toB, toA, a, b] = link;
  a.SetThinRepair(4);
  const std::vector<uint8_t> msg(1000, 0x5A);
  ASSERT_EQ(a.Send(msg.data(), static_cast<int>(msg.size())), 0);
  a.flush(false);
  ASSERT_EQ(toB.size(), 1u);
  toB.clear();  // lost
  const uint32_t timer = internals(a).snd_buf[0].resendts;
  const uint64_t lostBefore = SharedSnmp.LostSegs.load();

  uint32_t arrived = 0;
  std::vector<uint8_t> got(2000);
  // 25 ms each way, both blocks flushed every 10 ms.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> wireAB, wireBA;
  for (clock.ms = 10; clock.ms < timer && !(arrived && internals(a).snd_buf.empty());
       clock.ms += 1) {
    for (auto& d : toB) wireAB.emplace_back(clock.ms + 25, std::move(d));
    for (auto& d : toA) wireBA.emplace_back(clock.ms + 25, std::move(d));
    toB.clear();
    toA.clear();
    for (auto* w : {&wireAB, &wireBA}) {
      KCP& dst = w == &wireAB ? b : a;
      for (auto it = w->begin(); it != w->end();) {
        if (it->first > clock.ms) {
          ++it;
          continue;
        }
        const std::vector<uint8_t>& d = it->second;
        ASSERT_EQ(dst.Input(d.data(), static_cast<int>(d.size()), true, false), 0);
        it = w->erase(it);
      }
    }
    if (b.Recv(got.data(), static_cast<int>(got.size())) == 1000) arrived = clock.ms;
    if (clock.ms % 10 == 0) {
      a.flush(false);
      b.flush(false);
    }
  }
  ASSERT_NE(arrived, 0u) << "never arrived before the timer at " << timer;
  EXPECT_LT(arrived, timer);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 1000), msg);
  EXPECT_TRUE(internals(a).snd_buf.empty()) << "acknowledged before the timer";
  EXPECT_EQ(SharedSnmp.LostSegs.load(), lostBefore);
  EXPECT_EQ(a.RepairCopies(), 1u);
}

// One lost datagram of acknowledgements above a hole: without repeats the sender resends every
// segment it acknowledged, which the peer holds; with them it resends only the missing one.
TEST(KcpAckRepeatLinkTest, LostAckDatagramCausesNoResendOfHeldData) {
  struct Case {
    int repeatDatagrams;
    std::vector<uint32_t> resent;
  };
  const Case cases[] = {
      // 1 and 2 were told at once, each alone; the lost datagram held 3 to 10.
      {0, {0, 3, 4, 5, 6, 7, 8, 9, 10}},
      {1, {0}},
      {2, {0}},
  };
  for (const Case& c : cases) {
    EnginePair link;
    auto& [clock, toB, toA, a, b] = link;
    for (KCP* x : {&a, &b}) {
      x->SetWindows(64, 64);
      // One full segment per datagram, eight acknowledgements per datagram: the 23 arriving
      // segments' acknowledgements fill several, and the later ones would count the lost
      // first one's segments as missing before a repeat in a later datagram could arrive.
      x->SetMtu(200);
      x->SetAckRepeat(c.repeatDatagrams, -1);
    }
    const uint32_t mss = a.Mss();
    std::vector<uint8_t> msg(mss * 24);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7);
    for (size_t at = 0; at < msg.size(); at += mss)
      ASSERT_EQ(a.Send(msg.data() + at, static_cast<int>(mss)), 0);

    std::map<uint32_t, int> sends;  // data sn -> times sent
    bool dataLost = false, ackLost = false;
    std::vector<uint8_t> got, buf(4096);
    // Both flush every 10 ms; each side's datagrams reach the other before it flushes next.
    for (clock.ms = 0; clock.ms < 2000 && got.size() < msg.size(); clock.ms += 5) {
      if (clock.ms % 10 == 0) {
        a.flush(false);
        for (const auto& d : toB) {
          const Header h = ParseDatagram(d).front();
          ASSERT_EQ(h.cmd, CMD_PUSH);
          sends[h.sn]++;
          // The first copy of sn 0 is lost: una stays at 0 while the rest arrive.
          if (h.sn == 0 && !dataLost) {
            dataLost = true;
            continue;
          }
          ASSERT_EQ(b.Input(d.data(), static_cast<int>(d.size()), true, false), 0);
        }
        toB.clear();
      } else {
        b.flush(false);
        for (const auto& d : toA) {
          // The first full datagram of acknowledgements is lost (those that told of the gap
          // at 0 at once, one acknowledgement each, arrive).
          if (!ackLost && ParseDatagram(d).size() == 8) {
            ackLost = true;
            continue;
          }
          ASSERT_EQ(a.Input(d.data(), static_cast<int>(d.size()), true, false), 0);
        }
        toA.clear();
      }
      for (int n; (n = b.Recv(buf.data(), static_cast<int>(buf.size()))) > 0;)
        got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    ASSERT_TRUE(dataLost && ackLost);
    EXPECT_EQ(got, msg) << c.repeatDatagrams << " repeat datagrams";
    std::vector<uint32_t> resent;
    for (auto [sn, n] : sends) {
      if (n > 1) resent.push_back(sn);
    }
    EXPECT_EQ(resent, c.resent) << c.repeatDatagrams << " repeat datagrams";
  }
}

}  // namespace
}  // namespace kcp
