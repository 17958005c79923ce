#include "kcp/sess.h"

#include <isa-l/crc.h>
#include <netinet/ip.h>
#include <netinet/udp.h>

#include <atomic>
#include <set>

#include "base/endian.h"
#include "tests/kcp/kcp_test_peer.h"
#include "tests/kcp/sess_fixture.h"

namespace kcp {
namespace {

using namespace kcp::testing;

// ---- streams over real loopback UDP ----

struct StreamCase {
  const char* cipher;
  int ds, ps;
  size_t bytes;
};

class SessStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(SessStream, OrderedBothWays) {
  const auto& c = GetParam();
  auto p = makePair(c.cipher, c.ds, c.ps);
  ASSERT_TRUE(p->server);
  EXPECT_EQ(p->client->GetConv(), p->server->GetConv());
  EXPECT_EQ(p->client->headerSize(), c.ds > 0 && c.ps > 0 ? 28 : 20);
  exchange(*p, c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Ciphers, SessStream,
    ::testing::Values(StreamCase{"aes", 0, 0, 8 << 20}, StreamCase{"aes", 10, 3, 8 << 20},
                      StreamCase{"none", 0, 0, 2 << 20}, StreamCase{"salsa20", 10, 3, 1 << 20},
                      StreamCase{"twofish", 3, 1, 1 << 20}, StreamCase{"3des", 0, 0, 1 << 20},
                      StreamCase{"cast5", 2, 2, 1 << 20}, StreamCase{"blowfish", 0, 0, 1 << 20},
                      StreamCase{"xtea", 0, 0, 1 << 20}, StreamCase{"tea", 5, 2, 1 << 20},
                      StreamCase{"xor", 10, 3, 1 << 20}),
    [](const auto& info) {
      return std::string(info.param.cipher) + "_fec" + std::to_string(info.param.ds) + "x" +
             std::to_string(info.param.ps);
    });

TEST(Sess, LossyLinkStreamArrivesIntactAndFECRecovers) {
  for (uint32_t seed : {1u, 2u}) {
    auto l = ListenWithOptions("127.0.0.1:0", cipher("aes"), 10, 3);
    ASSERT_TRUE(l.err.ok());
    LossyRelay relay(l.listener->Addr(), 0.05, 0.03, 0.05, seed);
    uint64_t recovered0 = SharedSnmp.FECRecovered.load();
    {
      auto p = std::make_unique<Pair>();
      p->listener = l.listener;
      auto d = DialWithOptions(relay.Addr(), cipher("aes"), 10, 3);
      ASSERT_TRUE(d.err.ok());
      p->client = d.sess;
      tune(*p->client, 256);
      const uint8_t hi = 'x';
      p->client->Write(&hi, 1);
      auto a = p->listener->Accept(base::Clock::now() + 5s);
      ASSERT_TRUE(a.err.ok()) << a.err.Text();
      p->server = a.sess;
      tune(*p->server, 256);
      uint8_t b = 0;
      p->server->SetReadDeadline(base::Clock::now() + 5s);
      ASSERT_EQ(p->server->Read(&b, 1).n, 1u);
      exchange(*p, 2 << 20);
    }
    EXPECT_GT(relay.dropped(), 0u);
    EXPECT_GT(SharedSnmp.FECRecovered.load(), recovered0) << "seed " << seed;
  }
}

// Sequence numbers and the engines' clock both run across 2^32 in the middle of a transfer
// over a lossy link: the stream still arrives intact both ways.
struct wrappingClock {
  uint32_t offset = 0;
  static uint32_t Read(void* ctx) { return currentMs() + static_cast<wrappingClock*>(ctx)->offset; }
};

TEST(Sess, SequenceNumbersAndClockCrossTwoToThe32) {
  auto l = ListenWithOptions("127.0.0.1:0", cipher("aes"), 0, 0);
  ASSERT_TRUE(l.err.ok());
  LossyRelay relay(l.listener->Addr(), 0.05, 0.02, 0.05, 3);
  auto p = std::make_unique<Pair>();
  p->listener = l.listener;
  auto d = DialWithOptions(relay.Addr(), cipher("aes"), 0, 0);
  ASSERT_TRUE(d.err.ok());
  p->client = d.sess;
  tune(*p->client, 256);
  const uint8_t hi = 'x';
  p->client->Write(&hi, 1);
  auto a = p->listener->Accept(base::Clock::now() + 5s);
  ASSERT_TRUE(a.err.ok()) << a.err.Text();
  p->server = a.sess;
  tune(*p->server, 256);
  uint8_t b = 0;
  p->server->SetReadDeadline(base::Clock::now() + 5s);
  ASSERT_EQ(p->server->Read(&b, 1).n, 1u);
  auto quiet = [](UDPSession& s) {
    bool q = false;
    s.withKCP([&](KCP& k) { q = internals(k).snd_buf.empty() && internals(k).snd_queue.empty(); });
    return q;
  };
  ASSERT_TRUE(eventually([&] { return quiet(*p->client) && quiet(*p->server); }));
  std::this_thread::sleep_for(100ms);  // the last acknowledgements land

  // Both directions a few hundred segments before the wrap, clocks 50 ms before theirs.
  wrappingClock clock;
  clock.offset = 0u - 50u - currentMs();
  const uint32_t upStart = 0xFFFFFF00u, downStart = 0xFFFFFE80u;
  auto shift = [&](UDPSession& s, uint32_t sendFrom, uint32_t recvFrom) {
    s.withKCP([&](KCP& k) {
      internals(k).snd_una = internals(k).snd_nxt = sendFrom;
      internals(k).rcv_nxt = recvFrom;
      k.SetClock(wrappingClock::Read, &clock);
    });
  };
  shift(*p->client, upStart, downStart);
  shift(*p->server, downStart, upStart);
  const uint64_t retrans = SharedSnmp.RetransSegs;
  exchange(*p, 2 << 20);
  uint32_t clientNext = 0, serverNext = 0, now = 0;
  p->client->withKCP([&](KCP& k) { clientNext = internals(k).snd_nxt; });
  p->server->withKCP([&](KCP& k) { serverNext = internals(k).snd_nxt; });
  now = wrappingClock::Read(&clock);
  EXPECT_LT(clientNext, upStart) << "the client's numbers wrapped";
  EXPECT_LT(serverNext, downStart) << "the server's numbers wrapped";
  EXPECT_LT(now, 0x80000000u) << "the clock wrapped";
  EXPECT_GT(relay.dropped(), 0u);
  EXPECT_GT(SharedSnmp.RetransSegs, retrans);
}

// ---- the wire: what a session puts into each datagram ----

struct Wire {
  RawPeer peer;
  std::shared_ptr<BlockCrypt> block = cipher("aes");
  std::shared_ptr<UDPSession> sess;
  Wire(int ds, int ps) {
    auto d = DialWithOptions(peer.Addr(), block, ds, ps);
    EXPECT_TRUE(d.err.ok());
    sess = d.sess;
    sess->SetNoDelay(1, 10, 0, 1);
  }
  ~Wire() { sess->Close(); }
  // The next datagram carrying KCP data (skipping the scheduler's empty flushes), decrypted.
  std::vector<uint8_t> next(std::chrono::milliseconds wait = 1000ms) {
    auto b = peer.recv(wait);
    if (!b.empty()) block->Decrypt(b, b);
    return b;
  }
  // Sends the session one datagram of one segment without payload, as the peer.
  void segment(uint8_t cmd, uint16_t wnd, uint32_t ts, uint32_t sn, uint32_t una) {
    std::vector<uint8_t> d(20 + 24, 0);
    uint8_t* seg = d.data() + 20;
    base::PutU32(seg, sess->GetConv());
    seg[4] = cmd;
    base::PutU16(seg + 6, wnd);
    base::PutU32(seg + 8, ts);
    base::PutU32(seg + 12, sn);
    base::PutU32(seg + 16, una);
    sealForPeer(*block, d.data(), d.size(), static_cast<uint8_t>(sn + cmd));
    peer.sendTo(sess->LocalAddr(), d.data(), d.size());
  }
  // The data segments of the next datagram that has any (sequence number and send time of
  // each), or none if no datagram comes within the wait.
  std::vector<std::pair<uint32_t, uint32_t>> pushes(std::chrono::milliseconds wait) {
    std::vector<std::pair<uint32_t, uint32_t>> got;
    while (got.empty()) {
      auto d = next(wait);
      if (d.empty()) break;
      for (size_t off = 20; off + 24 <= d.size(); off += 24 + base::GetU32(d.data() + off + 20)) {
        if (d[off + 4] != CMD_PUSH) continue;
        got.push_back({base::GetU32(d.data() + off + 12), base::GetU32(d.data() + off + 8)});
      }
    }
    return got;
  }
};

TEST(SessWire, DatagramLayoutWithoutFEC) {
  Wire w(0, 0);
  std::vector<uint8_t> data(100, 0xAB);
  ASSERT_EQ(w.sess->Write(data.data(), data.size()).n, 100u);
  auto d = w.next();
  ASSERT_EQ(d.size(), 20u + 24u + 100u);
  EXPECT_EQ(crc32_gzip_refl(0, d.data() + 20, d.size() - 20), base::GetU32(d.data() + 16));
  EXPECT_EQ(base::GetU32(d.data() + 20), w.sess->GetConv());
  EXPECT_EQ(d[24], CMD_PUSH);
  EXPECT_EQ(base::GetU32(d.data() + 20 + 20), 100u);
}

TEST(SessWire, FECGroupsDupAndNonces) {
  Wire w(10, 3);
  w.sess->SetDUP(1);
  std::vector<std::vector<uint8_t>> got;
  const uint64_t outPkts = SharedSnmp.OutPkts, outBytes = SharedSnmp.OutBytes;
  // Ten writes, each flushed at once as its own datagram of growing size.
  for (int i = 0; i < 10; i++) {
    std::vector<uint8_t> data(50 + 30 * i, static_cast<uint8_t>(i));
    ASSERT_EQ(w.sess->Write(data.data(), data.size()).n, data.size());
  }
  for (;;) {
    auto d = w.next(300ms);
    if (d.empty()) break;
    got.push_back(d);
  }
  // The peer never acknowledges, so time-out resends go on; closing stops them, and the
  // drain collects any that left just as the wait above gave up, so every counted datagram
  // is in got.
  w.sess->Close();
  for (auto d = w.next(100ms); !d.empty(); d = w.next(100ms)) got.push_back(d);
  // 10 data datagrams twice each, then the group's 3 parity shards once.
  ASSERT_GE(got.size(), 23u);
  std::set<std::vector<uint8_t>> nonces;
  size_t maxLen = 0;
  for (int i = 0; i < 10; i++) {
    const auto& a = got[2 * i];
    EXPECT_EQ(a, got[2 * i + 1]) << "a dup copy differs";
    ASSERT_EQ(a.size(), 28u + 24u + 50 + 30 * i);
    EXPECT_EQ(base::GetU32(a.data() + 20), static_cast<uint32_t>(i)) << "seqid";
    EXPECT_EQ(base::GetU16(a.data() + 24), FEC_TYPE_DATA);
    EXPECT_EQ(base::GetU16(a.data() + 26), a.size() - 26);
    EXPECT_EQ(crc32_gzip_refl(0, a.data() + 20, a.size() - 20), base::GetU32(a.data() + 16));
    nonces.insert(std::vector<uint8_t>(a.begin(), a.begin() + 16));
    maxLen = std::max(maxLen, a.size());
  }
  for (int j = 0; j < 3; j++) {
    const auto& q = got[20 + j];
    EXPECT_EQ(q.size(), maxLen);
    EXPECT_EQ(base::GetU32(q.data() + 20), 10u + j);
    EXPECT_EQ(base::GetU16(q.data() + 24), FEC_TYPE_PARITY);
    EXPECT_EQ(crc32_gzip_refl(0, q.data() + 20, q.size() - 20), base::GetU32(q.data() + 16));
    nonces.insert(std::vector<uint8_t>(q.begin(), q.begin() + 16));
  }
  EXPECT_EQ(nonces.size(), 13u) << "nonces repeat";
  uint64_t total = 0;
  for (const auto& g : got) total += g.size();
  EXPECT_EQ(SharedSnmp.OutPkts, outPkts + got.size());
  EXPECT_EQ(SharedSnmp.OutBytes, outBytes + total);
}

TEST(SessWire, WriteDelayLeavesItToTheScheduler) {
  Wire w(0, 0);
  w.sess->SetNoDelay(-1, 300, -1, -1);
  w.sess->SetWriteDelay(true);
  // The flush already filed (at most 100 ms away) passes; the next is 300 ms after it.
  std::this_thread::sleep_for(150ms);
  const uint8_t b[10] = {};
  auto t0 = base::Clock::now();
  ASSERT_EQ(w.sess->Write(b, sizeof b).n, 10u);
  w.sess->withKCP([](KCP& k) {
    EXPECT_EQ(internals(k).snd_queue.size(), 1u) << "the write flushed at once";
    EXPECT_TRUE(internals(k).snd_buf.empty());
  });
  auto d = w.next(1000ms);
  auto waited = base::Clock::now() - t0;
  ASSERT_EQ(d.size(), 20u + 24u + 10u);
  EXPECT_GT(waited, 50ms) << "the write flushed at once";
}

TEST(SessWire, LoneShortWritesLeaveAtOnceDespiteWriteDelay) {
  Wire w(0, 0);
  w.sess->SetNoDelay(-1, 300, -1, -1);
  w.sess->SetWriteDelay(true);
  w.sess->SetFlushLoneWrites(true);
  std::this_thread::sleep_for(150ms);  // past the flush already filed; the next is 300 ms on
  const uint8_t b[10] = {};
  ASSERT_EQ(w.sess->Write(b, sizeof b).n, 10u);
  w.sess->withKCP([](KCP& k) {
    EXPECT_TRUE(internals(k).snd_queue.empty());
    EXPECT_EQ(internals(k).snd_buf.size(), 1u);
  });
  ASSERT_EQ(w.next(100ms).size(), 20u + 24u + 10u) << "the short write waited";

  // A write behind one still queued, or one longer than a segment, waits for the scheduler.
  std::vector<uint8_t> big(3000);
  ASSERT_EQ(w.sess->Write(big.data(), big.size()).n, big.size());
  ASSERT_EQ(w.sess->Write(b, sizeof b).n, 10u);
  w.sess->withKCP(
      [](KCP& k) { EXPECT_EQ(internals(k).snd_queue.size(), 4u); });  // message mode: 3 + 1
}

// The session's switch reaches the engine: a lone write goes out twice, the second time as a
// repair copy (the segment's own transmission count stays 1), with its own send time.
TEST(SessWire, ThinRepairSendsOneCopyOfALoneWrite) {
  Wire w(0, 0);
  w.sess->SetNoDelay(-1, 20, -1, -1);
  w.sess->SetThinRepair(4);
  const uint8_t b[10] = {1, 2, 3};
  ASSERT_EQ(w.sess->Write(b, sizeof b).n, 10u);
  auto first = w.next();
  auto second = w.next();
  ASSERT_EQ(first.size(), 20u + 24u + 10u);
  ASSERT_EQ(second.size(), first.size());
  EXPECT_EQ(base::GetU32(second.data() + 20 + 12), 0u) << "sn";
  EXPECT_TRUE(std::equal(first.begin() + 44, first.end(), second.begin() + 44)) << "payload";
  EXPECT_NE(base::GetU32(first.data() + 20 + 8), base::GetU32(second.data() + 20 + 8)) << "ts";
  w.sess->withKCP([](KCP& k) {
    EXPECT_EQ(k.RepairCopies(), 1u);
    ASSERT_EQ(internals(k).snd_buf.size(), 1u);
    EXPECT_EQ(internals(k).snd_buf[0].xmit, 1u);
  });
}

TEST(SessWire, RejectsShortAndForeignDatagrams) {
  Wire w(0, 0);
  std::string target = w.sess->LocalAddr();
  uint64_t inErrs = SharedSnmp.InErrs, csum = SharedSnmp.InCsumErrors, pkts = SharedSnmp.InPkts;
  std::vector<uint8_t> d(43, 1);
  w.peer.sendTo(target, d.data(), d.size());  // one short of a cipher header and a segment
  d.resize(44);
  w.peer.sendTo(target, d.data(), d.size());  // long enough: decrypted, fails its CRC
  // A well-formed datagram sealed with another key.
  std::vector<uint8_t> seg(20 + 24 + 4, 0);
  base::PutU32(seg.data() + 20, w.sess->GetConv());
  seg[24] = CMD_PUSH;
  base::PutU32(seg.data() + 20 + 20, 4);
  base::PutU32(seg.data() + 16, crc32_gzip_refl(0, seg.data() + 20, seg.size() - 20));
  cipher("aes", 99)->Encrypt(seg, seg);
  w.peer.sendTo(target, seg.data(), seg.size());
  EXPECT_TRUE(eventually([&] { return SharedSnmp.InCsumErrors == csum + 2; }));
  EXPECT_EQ(SharedSnmp.InErrs, inErrs + 1);
  EXPECT_EQ(SharedSnmp.InPkts, pkts);
  w.sess->withKCP([](KCP& k) {
    EXPECT_EQ(internals(k).rcv_nxt, 0u);
    EXPECT_EQ(k.PeekSize(), -1);
  });
}

// A peer's data datagram for the FEC layout: cipher header space, FEC header space, one PUSH
// segment of conv with sequence number sn and its payload.
std::vector<uint8_t> fecDataDatagram(uint32_t conv, uint32_t sn, const std::string& payload) {
  std::vector<uint8_t> d(28 + 24 + payload.size(), 0);
  uint8_t* seg = d.data() + 28;
  base::PutU32(seg, conv);
  seg[4] = CMD_PUSH;
  base::PutU16(seg + 6, 32);
  base::PutU32(seg + 12, sn);
  base::PutU32(seg + 20, static_cast<uint32_t>(payload.size()));
  std::memcpy(seg + 24, payload.data(), payload.size());
  return d;
}

// A sender whose window is full sends what waits as soon as acknowledgements free room, not
// at its next flush.
TEST(SessWire, AcknowledgementsThatOpenTheWindowSendWaitingDataAtOnce) {
  Wire w(0, 0);
  w.sess->SetNoDelay(-1, 500, -1, -1);
  // Pacing would spread the waiting segments over the round trip this fixture measures (0 or
  // 1 ms), so whether they leave with the acknowledgement would depend on the clock's tick.
  w.sess->withKCP([](KCP& k) { k.SetPacing(false); });
  std::this_thread::sleep_for(50ms);  // past the flush filed at the old interval
  // The peer's window holds four segments: of eight written, four leave and four wait.
  w.segment(CMD_WINDOW_SIZE, 4, 0, 0, 0);
  ASSERT_TRUE(eventually([&] {
    bool four = false;
    w.sess->withKCP([&](KCP& k) { four = internals(k).rmt_wnd == 4; });
    return four;
  }));
  const uint8_t b[100] = {};
  for (int i = 0; i < 8; i++) ASSERT_EQ(w.sess->Write(b, sizeof b).n, sizeof b);
  uint32_t highest = 0, ts3 = 0;
  while (highest < 3) {
    auto got = w.pushes(1500ms);
    ASSERT_FALSE(got.empty()) << "the window's four segments did not all leave";
    for (auto [sn, ts] : got) {
      ASSERT_LT(sn, 4u) << "sent beyond the peer's window";
      highest = std::max(highest, sn);
      if (sn == 3) ts3 = ts;
    }
  }

  const auto t0 = base::Clock::now();
  // All four arrived, and the window is open again.
  w.segment(CMD_ACK, 128, ts3, 3, 4);
  bool fifth = false;
  while (!fifth) {
    auto got = w.pushes(1500ms);
    ASSERT_FALSE(got.empty()) << "the waiting segments never left";
    for (auto [sn, ts] : got) fifth = fifth || sn == 4;
  }
  const auto waited = base::Clock::now() - t0;
  EXPECT_LT(waited, 250ms) << "the segments waited for the next flush";
}

TEST(SessWire, LostDataShardIsRebuiltFromParity) {
  Wire w(2, 1);
  const uint32_t conv = w.sess->GetConv();
  auto enc = newFECEncoder(2, 1, 20);
  ASSERT_TRUE(enc);
  auto d0 = fecDataDatagram(conv, 0, "first-");
  auto d1 = fecDataDatagram(conv, 1, "second, longer");
  ASSERT_TRUE(enc->encode(d0).empty());
  auto parity = enc->encode(d1);
  ASSERT_EQ(parity.size(), 1u);
  std::vector<uint8_t> p0(parity[0].begin(), parity[0].end());
  sealForPeer(*w.block, d0.data(), d0.size(), 1);
  sealForPeer(*w.block, p0.data(), p0.size(), 3);

  uint64_t recovered = SharedSnmp.FECRecovered, shards = SharedSnmp.FECParityShards;
  uint64_t pkts = SharedSnmp.InPkts, bytes = SharedSnmp.InBytes;
  const std::string target = w.sess->LocalAddr();
  w.peer.sendTo(target, d0.data(), d0.size());  // d1 is lost on the way
  w.peer.sendTo(target, p0.data(), p0.size());
  std::string got;
  uint8_t buf[64];
  w.sess->SetReadDeadline(base::Clock::now() + 2s);
  while (got.size() < 20) {
    auto r = w.sess->Read(buf, sizeof buf);
    ASSERT_TRUE(r.err.ok()) << r.err.Text();
    got.append(reinterpret_cast<char*>(buf), r.n);
  }
  EXPECT_EQ(got, "first-second, longer");
  // The counters are added just after the input releases the session lock, FECRecovered last.
  EXPECT_TRUE(eventually([&] {
    return SharedSnmp.InPkts == pkts + 2 && SharedSnmp.FECRecovered == recovered + 1;
  }));
  EXPECT_EQ(SharedSnmp.FECParityShards, shards + 1);
  EXPECT_EQ(SharedSnmp.InBytes, bytes + (d0.size() - 20) + (p0.size() - 20));

  // A well-sealed datagram of another conversation reaches the control block, which refuses it.
  uint64_t kcpErrs = SharedSnmp.KCPInErrors;
  auto foreign = fecDataDatagram(conv + 1, 2, "x");
  base::PutU32(foreign.data() + 20, 3);
  base::PutU16(foreign.data() + 24, FEC_TYPE_DATA);
  base::PutU16(foreign.data() + 26, static_cast<uint16_t>(foreign.size() - 26));
  sealForPeer(*w.block, foreign.data(), foreign.size(), 5);
  w.peer.sendTo(target, foreign.data(), foreign.size());
  EXPECT_TRUE(eventually([&] { return SharedSnmp.KCPInErrors == kcpErrs + 1; }));
}

// ---- settings ----

TEST(SessSettings, HeaderSizeAndMtu) {
  struct {
    int ds, ps, header;
    uint32_t mtu;
  } cases[] = {{10, 3, 28, 1372}, {0, 3, 20, 1380}, {10, 0, 20, 1380}, {200, 100, 20, 1380}};
  RawPeer peer;
  for (const auto& c : cases) {
    auto d = DialWithOptions(peer.Addr(), cipher("none"), c.ds, c.ps);
    ASSERT_TRUE(d.err.ok());
    EXPECT_EQ(d.sess->headerSize(), c.header);
    d.sess->withKCP([&](KCP& k) {
      EXPECT_EQ(k.Mtu(), c.mtu);
      EXPECT_EQ(k.Mss(), c.mtu - 24);
    });
    d.sess->Close();
  }
  auto d = DialWithOptions(peer.Addr(), cipher("none"), 10, 3);
  EXPECT_TRUE(d.sess->SetMtu(1350));
  d.sess->withKCP([](KCP& k) {
    EXPECT_EQ(k.Mtu(), 1322u);
    EXPECT_EQ(k.Mss(), 1298u);
  });
  EXPECT_FALSE(d.sess->SetMtu(1501));
  EXPECT_TRUE(d.sess->SetMtu(60));
  d.sess->withKCP([](KCP& k) { EXPECT_EQ(k.Mtu(), 1322u); });
  d.sess->Close();
}

TEST(SessSettings, NoDelayWindowsDscpAndIdentity) {
  RawPeer peer;
  auto a = DialWithOptions(peer.Addr(), cipher("none"), 0, 0).sess;
  auto b = DialWithOptions(peer.Addr(), cipher("none"), 0, 0).sess;
  a->SetNoDelay(1, 2, 2, 1);
  a->withKCP([](KCP& k) {
    EXPECT_EQ(k.Interval(), 10u);
    EXPECT_EQ(internals(k).rx_minrto, 30u);
    EXPECT_EQ(internals(k).fastresend, 2);
    EXPECT_EQ(internals(k).nocwnd, 1);
  });
  a->SetNoDelay(0, 6000, -1, -1);
  a->withKCP([](KCP& k) {
    EXPECT_EQ(k.Interval(), 5000u);
    EXPECT_EQ(internals(k).rx_minrto, 100u);
    EXPECT_EQ(internals(k).fastresend, 2);
  });
  a->SetWindowSize(0, 1024);
  a->withKCP([](KCP& k) {
    EXPECT_EQ(internals(k).snd_wnd, 32u);
    EXPECT_EQ(internals(k).rcv_wnd, 1024u);
  });
  EXPECT_TRUE(a->SetDSCP(46).ok());
  // The socket hook sees the descriptor; read the option back through a fresh dial.
  int hooked = -1;
  SetSocketHook([&](int fd) { hooked = fd; });
  auto c = DialWithOptions(peer.Addr(), cipher("none"), 0, 0).sess;
  SetSocketHook(nullptr);
  ASSERT_GE(hooked, 0);
  EXPECT_TRUE(c->SetDSCP(46).ok());
  int tos = 0;
  socklen_t len = sizeof tos;
  ASSERT_EQ(getsockopt(hooked, IPPROTO_IP, IP_TOS, &tos, &len), 0);
  EXPECT_EQ(tos, 184);
  EXPECT_TRUE(c->SetReadBuffer(1 << 20).ok());
  EXPECT_TRUE(c->SetWriteBuffer(1 << 20).ok());
  EXPECT_NE(a->GetConv(), b->GetConv());
  EXPECT_NE(a->LocalAddr(), b->LocalAddr());
  EXPECT_EQ(a->RemoteAddr(), peer.Addr());
  a->Close();
  b->Close();
  c->Close();
}

TEST(SessSettings, DialErrorsNameTheFailedCall) {
  auto r = DialWithOptions("no-port-here", cipher("none"), 0, 0);
  EXPECT_FALSE(r.sess);
  EXPECT_NE(r.err.Text().find("resolveUDPAddr"), std::string::npos) << r.err.Text();
  r = DialWithOptions("host.invalid:1", cipher("none"), 0, 0);
  EXPECT_FALSE(r.sess);
  EXPECT_NE(r.err.Text().find("resolveUDPAddr"), std::string::npos) << r.err.Text();
}

// One batch read on an unconnected socket (the listener's) keeps each datagram with its own
// length and source, in arrival order.
TEST(SessConn, BatchReadKeepsEachDatagramsLengthAndSource) {
  RawPeer sink, a("127.0.0.2"), b("127.0.0.3");
  const std::vector<uint8_t> data(64, 0x5A);
  a.sendTo(sink.Addr(), data.data(), 10);
  b.sendTo(sink.Addr(), data.data(), 20);
  a.sendTo(sink.Addr(), data.data(), 30);
  std::this_thread::sleep_for(50ms);  // all three queued before the one read

  std::vector<std::vector<uint8_t>> store(4, std::vector<uint8_t>(MAX_DATAGRAM_SIZE));
  uint8_t* bufs[4] = {store[0].data(), store[1].data(), store[2].data(), store[3].data()};
  size_t lens[4] = {};
  udpAddr from[4];
  ASSERT_EQ(receiveDatagrams(sink.fd, bufs, MAX_DATAGRAM_SIZE, lens, 4, from), 3);
  const size_t wantLen[3] = {10, 20, 30};
  const std::string wantFrom[3] = {a.Addr(), b.Addr(), a.Addr()};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(lens[i], wantLen[i]) << i;
    EXPECT_EQ(from[i].String(), wantFrom[i]) << i;
  }
}

// A batch send leaves exactly the datagrams it was given, in order, whatever runs of equal
// sizes it holds: longer than one system message may carry (by count and by bytes), ended by
// a shorter one, a larger one after a run, and lone small ones.
TEST(SessConn, BatchSendLeavesTheSameDatagramsInOrder) {
  RawPeer sink, src;
  const int room = 1 << 20;  // every datagram waits in the sink until the send returns
  ASSERT_EQ(setsockopt(sink.fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room), 0);
  std::vector<size_t> sizes;
  for (int i = 0; i < 5; i++) sizes.push_back(1400);
  sizes.push_back(900);
  sizes.push_back(1400);
  for (int i = 0; i < 70; i++) sizes.push_back(100);
  for (int i = 0; i < 50; i++) sizes.push_back(1400);
  sizes.insert(sizes.end(), {10, 10, 20, 1});
  std::vector<std::vector<uint8_t>> data;
  std::vector<iovec> msgs;
  uint64_t want = 0;
  for (size_t i = 0; i < sizes.size(); i++) {
    data.emplace_back(sizes[i], static_cast<uint8_t>(i));
    data.back()[0] = static_cast<uint8_t>(i >> 8);
    want += sizes[i];
  }
  for (auto& d : data) msgs.push_back({d.data(), d.size()});
  udpAddr to;
  ASSERT_TRUE(resolveUDPAddr(sink.Addr(), &to).ok());
  uint64_t bytes = 0;
  EXPECT_EQ(sendDatagrams(src.fd, msgs.data(), static_cast<int>(msgs.size()), to.sa(), to.len,
                          &bytes),
            static_cast<int>(msgs.size()));
  EXPECT_EQ(bytes, want);
  for (size_t i = 0; i < data.size(); i++) {
    ASSERT_EQ(sink.recv(), data[i]) << "datagram " << i;
  }
  EXPECT_TRUE(sink.recv(50ms).empty());
}

// Whether this system both sends runs as one message (segmentation offload) and hands them
// over as one (receive offload): the coalescing tests need both.
bool systemCoalesces() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int v = 0;
  socklen_t len = sizeof v;
  const bool gso = getsockopt(fd, SOL_UDP, UDP_SEGMENT, &v, &len) == 0;
  const bool gro = enableReceiveOffload(fd);
  close(fd);
  return gso && gro;
}

// Datagrams of the given sizes, each with its index in its first two bytes.
std::vector<std::vector<uint8_t>> numbered(const std::vector<size_t>& sizes) {
  std::vector<std::vector<uint8_t>> data;
  for (size_t i = 0; i < sizes.size(); i++) {
    data.emplace_back(sizes[i], static_cast<uint8_t>(i * 3 + 1));
    data.back()[0] = static_cast<uint8_t>(i >> 8);
    if (sizes[i] > 1) data.back()[1] = static_cast<uint8_t>(i);
  }
  return data;
}

void sendAll(const RawPeer& src, const RawPeer& sink, std::vector<std::vector<uint8_t>>& data) {
  std::vector<iovec> msgs;
  for (auto& d : data) msgs.push_back({d.data(), d.size()});
  udpAddr to;
  ASSERT_TRUE(resolveUDPAddr(sink.Addr(), &to).ok());
  uint64_t bytes = 0;
  ASSERT_EQ(sendDatagrams(src.fd, msgs.data(), static_cast<int>(msgs.size()), to.sa(), to.len,
                          &bytes),
            static_cast<int>(msgs.size()));
}

// Reads runs until nothing more comes within a short wait; every datagram cut from them, in
// order, and how many messages carried more than one.
std::vector<std::vector<uint8_t>> readRuns(int fd, size_t cap, int* multi) {
  std::vector<std::vector<uint8_t>> store(4, std::vector<uint8_t>(cap));
  uint8_t* bufs[4] = {store[0].data(), store[1].data(), store[2].data(), store[3].data()};
  std::vector<std::vector<uint8_t>> out;
  *multi = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) return out;
    rxRun runs[4];
    int got = receiveRuns(fd, bufs, cap, runs, 4, nullptr);
    if (got <= 0) return out;
    for (int i = 0; i < got; i++) {
      if (runs[i].seg < runs[i].len) (*multi)++;
      forEachDatagram(bufs[i], runs[i],
                      [&](const uint8_t* d, size_t n) { out.emplace_back(d, d + n); });
    }
  }
}

// With receive offload on, the runs the system hands over cut back into exactly the datagrams
// that were sent, in order: equal sizes, a shorter last one, and sizes that change often.
TEST(SessConn, CoalescedRunsCutBackIntoTheSentDatagrams) {
  if (!systemCoalesces()) GTEST_SKIP() << "this kernel lacks UDP_SEGMENT or UDP_GRO";
  struct tc {
    const char* name;
    std::vector<size_t> sizes;
  };
  std::vector<tc> cases;
  cases.push_back({"equal", std::vector<size_t>(40, 1400)});
  {
    std::vector<size_t> s(10, 1400);
    s.push_back(700);
    cases.push_back({"short last", s});
  }
  {
    std::vector<size_t> s(5, 1400);
    s.insert(s.end(), {900, 1400, 1400, 1400});
    s.insert(s.end(), 70, 100);
    s.insert(s.end(), {1400, 10, 10, 20, 1, 1200, 1200, 3});
    cases.push_back({"mixed", s});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer sink, src;
    const int room = 1 << 20;
    ASSERT_EQ(setsockopt(sink.fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room), 0);
    ASSERT_TRUE(enableReceiveOffload(sink.fd));
    auto data = numbered(c.sizes);
    sendAll(src, sink, data);
    int multi = 0;
    auto got = readRuns(sink.fd, COALESCED_BUFFER_SIZE, &multi);
    EXPECT_GT(multi, 0) << "nothing was coalesced";
    ASSERT_EQ(got.size(), data.size());
    for (size_t i = 0; i < data.size(); i++) ASSERT_EQ(got[i], data[i]) << "datagram " << i;
  }
}

// A run longer than the buffer keeps its whole datagrams and loses only the cut one; without
// receive offload every datagram comes alone, as before.
TEST(SessConn, RunsCutShortOrNotCoalesced) {
  if (!systemCoalesces()) GTEST_SKIP() << "this kernel lacks UDP_SEGMENT or UDP_GRO";
  {
    RawPeer sink, src;
    ASSERT_TRUE(enableReceiveOffload(sink.fd));
    auto data = numbered(std::vector<size_t>(5, 1400));
    sendAll(src, sink, data);
    int multi = 0;
    auto got = readRuns(sink.fd, 3000, &multi);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], data[0]);
    EXPECT_EQ(got[1], data[1]);
  }
  {
    RawPeer sink, src;
    auto data = numbered({1400, 1400, 1400, 500, 80});
    sendAll(src, sink, data);
    int multi = 0;
    auto got = readRuns(sink.fd, COALESCED_BUFFER_SIZE, &multi);
    EXPECT_EQ(multi, 0);
    EXPECT_EQ(got, data);
  }
}

// ---- reads, writes, deadlines, close ----

TEST(SessIO, LargeMessageReadInPieces) {
  auto p = makePair("none", 0, 0);
  ASSERT_TRUE(p->server);
  p->client->SetStreamMode(false);
  p->server->SetStreamMode(false);
  std::vector<uint8_t> msg(1200);
  for (size_t i = 0; i < msg.size(); i++) msg[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(p->client->Write(msg.data(), msg.size()).n, 1200u);
  ASSERT_TRUE(eventually([&] {
    int n = 0;
    p->server->withKCP([&](KCP& k) { n = k.PeekSize(); });
    return n == 1200;
  }));
  uint64_t received = SharedSnmp.BytesReceived;
  uint8_t none[1];
  auto r0 = p->server->Read(none, 0);  // moves the message aside, returns nothing
  EXPECT_EQ(r0.n, 0u);
  EXPECT_TRUE(r0.err.ok());
  EXPECT_EQ(SharedSnmp.BytesReceived, received + 1200);
  std::vector<uint8_t> got;
  uint8_t buf[500];
  for (size_t want : {500u, 500u, 200u}) {
    auto r = p->server->Read(buf, sizeof buf);
    ASSERT_EQ(r.n, want);
    got.insert(got.end(), buf, buf + r.n);
  }
  EXPECT_EQ(got, msg);
  EXPECT_EQ(SharedSnmp.BytesReceived, received + 1200);
}

// In stream mode one Read takes the data of every whole segment that fits, in order, and
// leaves the rest for the next; a segment that does not fit whole stays queued.
TEST(SessIO, StreamReadTakesEveryWholeSegmentThatFits) {
  auto p = makePair("none", 0, 0);
  ASSERT_TRUE(p->server);
  p->client->SetStreamMode(true);
  p->server->SetStreamMode(true);
  std::vector<uint8_t> msg(5000);
  for (size_t i = 0; i < msg.size(); i++) msg[i] = static_cast<uint8_t>(i * 13);
  ASSERT_EQ(p->client->Write(msg.data(), msg.size()).n, msg.size());
  size_t mss = 0, queued = 0;
  p->client->withKCP([&](KCP& k) { mss = k.Mss(); });  // the sender cuts the segments
  const size_t segments = (msg.size() + mss - 1) / mss;
  ASSERT_GE(segments, 3u);
  ASSERT_TRUE(eventually([&] {
    p->server->withKCP([&](KCP& k) { queued = KCPTestPeer(k).rcv_queue.size(); });
    return queued == segments;
  }));
  const uint64_t received = SharedSnmp.BytesReceived;
  std::vector<uint8_t> got(msg.size() + 100);
  auto r = p->server->Read(got.data(), 2 * mss - 1);  // one whole segment and most of another
  ASSERT_EQ(r.n, mss);
  r = p->server->Read(got.data() + mss, got.size() - mss);
  ASSERT_EQ(r.n, msg.size() - mss);
  got.resize(msg.size());
  EXPECT_EQ(got, msg);
  EXPECT_EQ(SharedSnmp.BytesReceived, received + msg.size());
}

TEST(SessIO, PendingBytesOutliveCloseThenBrokenPipe) {
  auto p = makePair("none", 0, 0);
  ASSERT_TRUE(p->server);
  p->server->SetStreamMode(false);
  p->client->SetStreamMode(false);
  std::vector<uint8_t> msg(300, 9);
  p->client->Write(msg.data(), msg.size());
  uint8_t buf[100];
  p->server->SetReadDeadline(base::Clock::now() + 3s);
  ASSERT_EQ(p->server->Read(buf, sizeof buf).n, 100u);
  uint64_t estab = SharedSnmp.CurrEstab;
  EXPECT_TRUE(p->server->Close().ok());
  EXPECT_EQ(p->server->Close().Text(), "broken pipe");
  EXPECT_EQ(SharedSnmp.CurrEstab, estab - 1);
  EXPECT_EQ(p->server->Read(buf, sizeof buf).n, 100u);
  EXPECT_EQ(p->server->Read(buf, sizeof buf).n, 100u);
  auto r = p->server->Read(buf, sizeof buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Text(), "broken pipe");
  EXPECT_EQ(p->server->Write(buf, 1).err.Text(), "broken pipe");
}
// The readable hook is told by the task that feeds the engine (a dialled session's receiver,
// an accepted session's queue reader) when data is readable and when the session closes;
// TryRead never waits; once removed, the hook is told nothing more.
TEST(SessIO, ReadableHookIsToldOfDataAndCloseAndTryReadNeverWaits) {
  struct countingHook : base::ReadableHook {
    std::atomic<int> calls{0};
    void Readable() override { calls++; }
  };
  for (bool dialled : {true, false}) {
    SCOPED_TRACE(dialled ? "dialled session" : "accepted session");
    auto p = makePair("aes", 0, 0);
    ASSERT_TRUE(p->server);
    UDPSession& s = dialled ? *p->client : *p->server;
    UDPSession& o = dialled ? *p->server : *p->client;
    uint8_t buf[16];
    EXPECT_TRUE(s.TryRead(buf, sizeof buf).err.IsWouldBlock());
    countingHook hook;
    ASSERT_TRUE(s.SetReadableHook(&hook));
    ASSERT_EQ(o.Write(reinterpret_cast<const uint8_t*>("abc"), 3).n, 3u);
    ASSERT_TRUE(eventually([&] { return hook.calls > 0; }));
    base::IoResult r = s.TryRead(buf, sizeof buf);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(std::string(buf, buf + r.n), "abc");
    EXPECT_TRUE(s.TryRead(buf, sizeof buf).err.IsWouldBlock());

    s.SetReadableHook(nullptr);
    const int told = hook.calls;
    ASSERT_EQ(o.Write(reinterpret_cast<const uint8_t*>("d"), 1).n, 1u);
    size_t got = 0;
    ASSERT_TRUE(eventually([&] { return (got += s.TryRead(buf, sizeof buf).n) == 1; }));
    EXPECT_EQ(buf[0], 'd');
    EXPECT_EQ(hook.calls, told);

    s.SetReadableHook(&hook);
    EXPECT_TRUE(s.Close().ok());
    EXPECT_GT(hook.calls, told);
    EXPECT_EQ(s.TryRead(buf, sizeof buf).err.Text(), "broken pipe");
    s.SetReadableHook(nullptr);
  }
}


TEST(SessIO, DeadlinesTimeOutOnTime) {
  RawPeer peer;  // never answers, so nothing is acknowledged
  auto s = DialWithOptions(peer.Addr(), cipher("aes"), 0, 0).sess;
  s->SetWindowSize(4, 4);
  uint8_t buf[2000] = {};

  s->SetReadDeadline(base::Clock::now() + 100ms);
  auto t0 = base::Clock::now();
  auto r = s->Read(buf, sizeof buf);
  auto took = base::Clock::now() - t0;
  EXPECT_TRUE(r.err.IsTimeout());
  EXPECT_TRUE(r.err.IsTemporary());
  EXPECT_EQ(r.err.Text(), "i/o timeout");
  EXPECT_EQ(r.n, 0u);
  EXPECT_GE(took, 95ms);
  EXPECT_LT(took, 400ms);

  // With room in the window a passed deadline does not matter.
  s->SetWriteDeadline(base::Clock::now() - 1s);
  for (int i = 0; i < 4; i++) EXPECT_EQ(s->Write(buf, 100).n, 100u);
  auto w = s->Write(buf, 100);  // four segments unacknowledged: full
  EXPECT_TRUE(w.err.IsTimeout());
  EXPECT_EQ(w.n, 0u);
  s->SetWriteDeadline(base::Clock::now() + 100ms);
  t0 = base::Clock::now();
  w = s->Write(buf, 100);
  took = base::Clock::now() - t0;
  EXPECT_TRUE(w.err.IsTimeout());
  EXPECT_GE(took, 95ms);
  EXPECT_LT(took, 400ms);
  s->Close();
}

TEST(SessIO, CloseWakesBlockedReaderAndWriter) {
  RawPeer peer;
  auto s = DialWithOptions(peer.Addr(), cipher("none"), 0, 0).sess;
  s->SetWindowSize(1, 1);
  uint8_t buf[100] = {};
  ASSERT_EQ(s->Write(buf, 10).n, 10u);
  base::IoResult r, w;
  std::thread reader([&] { r = s->Read(buf, sizeof buf); });
  std::thread writer([&] { w = s->Write(buf, 10); });
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(s->Close().ok());
  reader.join();
  writer.join();
  EXPECT_EQ(r.err.Text(), "broken pipe");
  EXPECT_EQ(w.err.Text(), "broken pipe");
}

TEST(SessIO, WriterWokenWhenAcknowledgementsOpenTheWindow) {
  auto p = makePair("none", 0, 0, "", 4);
  ASSERT_TRUE(p->server);
  std::vector<uint8_t> big(16 * 1376, 3);
  size_t got = 0;
  std::thread reader([&] {
    std::vector<uint8_t> buf(65536);
    p->server->SetReadDeadline(base::Clock::now() + 10s);
    while (got < 3 * big.size()) {
      auto r = p->server->Read(buf.data(), buf.size());
      if (r.err) break;
      got += r.n;
    }
  });
  // Each call finds room and queues far more segments than the window: the next one waits
  // until the scheduler's flush sees acknowledgements bring the queue below the window.
  for (int i = 0; i < 3; i++) ASSERT_EQ(p->client->Write(big.data(), big.size()).n, big.size());
  reader.join();
  EXPECT_EQ(got, 3 * big.size());
}

TEST(SessIO, RaisingAFullReceiveWindowReopensItAtOnce) {
  // Data arrives before the accepting side is tuned: nobody reads, the default 32-segment
  // window fills and the peer learns it is closed. Raising the window must reopen it now,
  // not at the peer's next window probe seven seconds later.
  auto l = ListenWithOptions("127.0.0.1:0", cipher("none"), 0, 0).listener;
  auto c = DialWithOptions(l->Addr(), cipher("none"), 0, 0).sess;
  tune(*c, 1024);
  std::vector<uint8_t> data(200 * 1376, 1);
  ASSERT_EQ(c->Write(data.data(), data.size()).n, data.size());
  auto s = l->Accept(base::Clock::now() + 3s).sess;
  ASSERT_TRUE(s);
  ASSERT_TRUE(eventually([&] {
    size_t q = 0;
    s->withKCP([&](KCP& k) { q = internals(k).rcv_queue.size(); });
    return q == 32;
  }));
  std::this_thread::sleep_for(300ms);  // its 100 ms flushes advertise the closed window
  tune(*s, 1024);
  size_t got = 0;
  std::vector<uint8_t> buf(65536);
  s->SetReadDeadline(base::Clock::now() + 2s);
  while (got < data.size()) {
    auto r = s->Read(buf.data(), buf.size());
    ASSERT_TRUE(r.err.ok()) << r.err.Text() << " after " << got << " bytes";
    got += r.n;
  }
  c->Close();
  s->Close();
  l->Close();
}

TEST(SessIO, RefusedNoticeDoesNotEndTheReceiver) {
  // A port with nothing behind it: the first datagrams draw ICMP port-unreachable.
  std::string addr;
  {
    RawPeer probe;
    addr = probe.Addr();
  }
  auto s = DialWithOptions(addr, cipher("aes"), 0, 0).sess;
  tune(*s, 64);
  const uint8_t b[10] = {1};
  s->Write(b, sizeof b);
  ASSERT_TRUE(eventually([&] { return s->refusedCount() > 0; }));
  // Now a peer appears on that port: the same session still receives.
  auto l = ListenWithOptions(addr, cipher("aes"), 0, 0);
  ASSERT_TRUE(l.err.ok()) << l.err.Text();
  auto a = l.listener->Accept(base::Clock::now() + 3s);
  ASSERT_TRUE(a.err.ok()) << a.err.Text();
  tune(*a.sess, 64);
  const uint8_t reply[3] = {'o', 'k', '!'};
  a.sess->Write(reply, sizeof reply);
  uint8_t got[3] = {};
  s->SetReadDeadline(base::Clock::now() + 3s);
  auto r = s->Read(got, sizeof got);
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), r.n), "ok!");
  a.sess->Close();
  s->Close();
  l.listener->Close();
}

// Refusals alone for longer than the grace (200 ms set, and the 5 s default) fail the session.
TEST(SessIO, PortRefusedLongerThanTheGraceFailsTheSession) {
  struct Case {
    std::chrono::milliseconds grace;  // 0: the default
    std::chrono::milliseconds atLeast, within;
  };
  for (const Case& c : {Case{200ms, 200ms, 3s}, Case{0ms, 5s, 7s}}) {
    SCOPED_TRACE(c.grace.count());
    std::string addr;
    {
      RawPeer probe;
      addr = probe.Addr();
    }
    auto s = DialWithOptions(addr, cipher("aes"), 0, 0).sess;
    tune(*s, 64);
    if (c.grace > 0ms) s->SetRefusedGrace(c.grace);
    const uint8_t b[10] = {1};
    const auto start = base::Clock::now();
    ASSERT_TRUE(s->Write(b, sizeof b).err.ok());
    // The retransmissions keep drawing refusals until the grace has passed.
    s->SetReadDeadline(start + c.within);
    uint8_t got[4];
    auto r = s->Read(got, sizeof got);
    const auto failedAfter = base::Clock::now() - start;
    EXPECT_NE(r.err.Text().find("connection refused"), std::string::npos) << r.err.Text();
    EXPECT_GE(failedAfter, c.atLeast);
    EXPECT_NE(s->Write(b, sizeof b).err.Text().find("connection refused"), std::string::npos);
    EXPECT_GT(s->refusedCount(), 1u);
    s->Close();
  }
}

// A port that refuses, answers, refuses again and so on: the refusals span more than the grace
// but each spell is shorter, and every valid datagram starts the grace again.
TEST(SessIO, AValidDatagramStartsTheRefusalGraceAgain) {
  RawPeer first;
  const std::string addr = first.Addr();
  sockaddr_in at{};
  socklen_t len = sizeof at;
  getsockname(first.fd, reinterpret_cast<sockaddr*>(&at), &len);
  close(first.fd);
  first.fd = -1;
  auto s = DialWithOptions(addr, cipher("aes"), 0, 0).sess;
  tune(*s, 64);
  s->SetRefusedGrace(200ms);
  auto block = cipher("aes");
  int spells = 0;
  const auto start = base::Clock::now();
  for (uint8_t i = 0; base::Clock::now() - start < 700ms; i++) {
    // The port answers: a window probe, valid, which the session answers once it is closed.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    std::vector<uint8_t> d(CIPHER_HEADER_SIZE + SEGMENT_HEADER_SIZE, 0);
    uint8_t* seg = d.data() + CIPHER_HEADER_SIZE;
    base::PutU32(seg, s->GetConv());
    seg[4] = CMD_WINDOW_PROBE;
    base::PutU16(seg + 6, 64);
    sealForPeer(*block, d.data(), d.size(), i);
    udpAddr to;
    ASSERT_TRUE(resolveUDPAddr(s->LocalAddr(), &to).ok());
    sendto(fd, d.data(), d.size(), 0, to.sa(), to.len);
    close(fd);
    const uint64_t refused = s->refusedCount();
    if (eventually([&] { return s->refusedCount() > refused; }, 500ms)) spells++;
    std::this_thread::sleep_for(80ms);
  }
  EXPECT_GE(spells, 4) << "the answers were not refused";
  s->SetReadDeadline(base::Clock::now() + 20ms);
  uint8_t got[4];
  EXPECT_TRUE(s->Read(got, sizeof got).err.IsTimeout()) << "the session failed";
  const uint8_t b[1] = {1};
  EXPECT_TRUE(s->Write(b, sizeof b).err.ok());
  s->Close();
}

// The peer's process restarts on the same port: the client's next datagrams start a fresh
// session there, whose answers deny everything the old one acknowledged.
TEST(SessLife, RestartedPeerIsRecognisedWithinSeconds) {
  auto p = makePair("aes", 0, 0);
  ASSERT_TRUE(p->server);
  exchange(*p, 256 << 10);
  const std::string addr = p->listener->Addr();
  p->server->Close();
  p->listener->Close();
  auto l = ListenWithOptions(addr, cipher("aes"), 0, 0);
  ASSERT_TRUE(l.err.ok()) << l.err.Text();
  const auto restarted = base::Clock::now();
  std::vector<uint8_t> more(64 << 10, 3);
  ASSERT_TRUE(p->client->Write(more.data(), more.size()).err.ok());
  p->client->SetReadDeadline(restarted + 10s);
  uint8_t got[16];
  auto r = p->client->Read(got, sizeof got);
  const auto noticedAfter = base::Clock::now() - restarted;
  EXPECT_NE(r.err.Text().find("connection reset by peer"), std::string::npos) << r.err.Text();
  EXPECT_LT(noticedAfter, 4s);
  EXPECT_NE(p->client->Write(got, 1).err.Text().find("connection reset by peer"),
            std::string::npos);
  auto a = l.listener->Accept(base::Clock::now() + 1s);
  if (a.sess) a.sess->Close();
  l.listener->Close();
}

// One window command of conversation conv from a peer, sealed; salt varies the nonce.
std::vector<uint8_t> sealedTell(const BlockCrypt& block, uint32_t conv, uint8_t cmd, uint32_t sn,
                                uint32_t una, uint16_t wnd, uint32_t salt) {
  std::vector<uint8_t> d(CIPHER_HEADER_SIZE + SEGMENT_HEADER_SIZE, 0);
  for (size_t i = 0; i < NONCE_SIZE; i++) d[i] = static_cast<uint8_t>(i * 13 + salt * 29 + 1);
  uint8_t* seg = d.data() + CIPHER_HEADER_SIZE;
  base::PutU32(seg, conv);
  seg[4] = cmd;
  base::PutU16(seg + 6, wnd);
  base::PutU32(seg + 12, sn);
  base::PutU32(seg + 16, una);
  base::PutU32(d.data() + NONCE_SIZE, crc32_gzip_refl(0, seg, SEGMENT_HEADER_SIZE));
  block.Encrypt(d, d);
  return d;
}

// What the peer sent before it had our first segment carries una 0, as a peer that started
// again does. Copies of those sent again later, and old datagrams of any other una, must not
// pass for a restart; datagrams of a block that really starts again still do.
TEST(SessLife, ReplaysDoNotPassForARestartedPeer) {
  RawPeer peer;
  auto block = cipher("aes");
  auto s = DialWithOptions(peer.Addr(), block, 0, 0).sess;
  ASSERT_TRUE(s);
  tune(*s, 64);
  const uint8_t b[10] = {1};
  ASSERT_TRUE(s->Write(b, sizeof b).err.ok());
  sockaddr_in from{};
  ASSERT_FALSE(peer.recv(2000ms, &from).empty());
  auto to = [&](const std::vector<uint8_t>& d) {
    sendto(peer.fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
  };
  const uint32_t conv = s->GetConv();
  const auto opening = sealedTell(*block, conv, CMD_WINDOW_SIZE, 0, 0, 32, 1);
  to(opening);  // taken in while nothing of ours is acknowledged
  std::this_thread::sleep_for(50ms);
  // Acknowledged by una alone: these carry no stamp to take a round trip from.
  to(sealedTell(*block, conv, CMD_WINDOW_SIZE, 0, 1, 32, 2));
  const auto later = sealedTell(*block, conv, CMD_WINDOW_SIZE, 0, 1, 31, 3);
  to(later);
  auto sndUna = [&] {
    uint32_t una = 0;
    s->withKCP([&](KCP& k) { una = k.SndUna(); });
    return una;
  };
  ASSERT_TRUE(eventually([&] { return sndUna() == 1; }));
  ASSERT_TRUE(s->Write(b, sizeof b).err.ok());
  ASSERT_TRUE(eventually([&] {
    to(sealedTell(*block, conv, CMD_WINDOW_SIZE, 0, 2, 32, 4));
    std::this_thread::sleep_for(20ms);
    return sndUna() == 2;
  }));
  auto stillOpen = [&] {
    uint8_t got[4];
    s->SetReadDeadline(base::Clock::now() + 100ms);
    return s->Read(got, sizeof got).err.IsTimeout();
  };
  for (const auto* replay : {&opening, &later}) {
    for (int i = 0; i < 4; i++) {
      to(*replay);
      std::this_thread::sleep_for(400ms);
    }
    EXPECT_TRUE(stillOpen()) << (replay == &opening ? "opening" : "later") << " replays";
  }
  // A fresh block's own datagrams, with una 0 and nonces never seen, end it.
  for (uint32_t i = 0; i < 4; i++) {
    to(sealedTell(*block, conv, CMD_WINDOW_SIZE, 0, 0, 128, 10 + i));
    std::this_thread::sleep_for(400ms);
  }
  uint8_t got[4];
  s->SetReadDeadline(base::Clock::now() + 1s);
  auto r = s->Read(got, sizeof got);
  EXPECT_NE(r.err.Text().find("connection reset by peer"), std::string::npos) << r.err.Text();
  s->Close();
}

// A socket whose descriptor takes a while to read: the moment in which a setter that does not
// hold the session against Close could use a number Close has just released.
class slowFdConn final : public packetConn {
 public:
  slowFdConn() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~slowFdConn() override {
    if (fd_ >= 0) ::close(fd_);
  }
  ssize_t WriteTo(const uint8_t*, size_t n, const udpAddr&) override {
    return static_cast<ssize_t>(n);
  }
  bool Readable() const override { return false; }
  ssize_t Read(uint8_t*, size_t) override { return -1; }
  void Shutdown() override {}
  base::Error Close() override {
    usedAtClose = entered.load() - left.load();
    ::close(fd_);
    fd_ = -1;
    return {};
  }
  int Fd() const override {
    entered++;
    std::this_thread::sleep_for(100ms);
    left++;
    return fd_;
  }
  mutable std::atomic<int> entered{0}, left{0};
  std::atomic<int> usedAtClose{-1};

 private:
  std::atomic<int> fd_;
};

TEST(SessSettings, SocketSettersNeverRaceClose) {
  RawPeer peer;
  auto owned = std::make_unique<slowFdConn>();
  slowFdConn* conn = owned.get();
  auto s = NewConn(peer.Addr(), cipher("none"), 0, 0, std::move(owned)).sess;
  ASSERT_TRUE(s);
  base::Error setErr;
  std::thread setter([&] { setErr = s->SetReadBuffer(1 << 16); });
  ASSERT_TRUE(eventually([&] { return conn->entered.load() > 0; }));
  s->Close();
  setter.join();
  EXPECT_EQ(conn->usedAtClose.load(), 0) << "the descriptor was released while a setter used it";
  EXPECT_TRUE(setErr.ok()) << setErr.Text();
  EXPECT_EQ(s->SetDSCP(46).Text(), "broken pipe");
  EXPECT_EQ(s->SetWriteBuffer(1 << 16).Text(), "broken pipe");
}

// A socket whose receive fails once with a real error, as a broken interface would.
class failingConn final : public packetConn {
 public:
  explicit failingConn(std::unique_ptr<connectedUDPConn> inner) : inner_(std::move(inner)) {}
  ssize_t WriteTo(const uint8_t* b, size_t n, const udpAddr& a) override {
    return inner_->WriteTo(b, n, a);
  }
  bool Readable() const override { return true; }
  ssize_t Read(uint8_t*, size_t) override {
    errno = EIO;
    return -1;
  }
  void Shutdown() override { inner_->Shutdown(); }
  base::Error Close() override { return inner_->Close(); }
  int Fd() const override { return inner_->Fd(); }

 private:
  std::unique_ptr<connectedUDPConn> inner_;
};

TEST(SessIO, ReadErrorGoesToExactlyOneRead) {
  RawPeer peer;
  udpAddr addr;
  ASSERT_TRUE(resolveUDPAddr(peer.Addr(), &addr).ok());
  std::unique_ptr<connectedUDPConn> inner;
  ASSERT_TRUE(connectedUDPConn::Dial(addr, &inner).ok());
  auto s =
      NewConn(peer.Addr(), cipher("none"), 0, 0, std::make_unique<failingConn>(std::move(inner)))
          .sess;
  uint8_t buf[10];
  auto r = s->Read(buf, sizeof buf);
  EXPECT_NE(r.err.Text().find("output error"), std::string::npos) << r.err.Text();
  s->SetReadDeadline(base::Clock::now() + 50ms);
  r = s->Read(buf, sizeof buf);
  EXPECT_TRUE(r.err.IsTimeout()) << r.err.Text();
  // Sending goes on.
  EXPECT_EQ(s->Write(buf, 5).n, 5u);
  EXPECT_FALSE(peer.recv(1000ms).empty());
  s->Close();
}

TEST(SessLife, CloseLeavesNoTaskRunning) {
  Updater::Default();
  std::this_thread::sleep_for(10ms);
  const int before = threadCount();
  {
    auto p = makePair("aes", 10, 3);
    ASSERT_TRUE(p->server);
    exchange(*p, 256 << 10);
    EXPECT_GT(threadCount(), before);
  }
  EXPECT_TRUE(eventually([&] { return threadCount() == before; }, 1000ms))
      << threadCount() << " threads, " << before << " before";
  // A session dropped without Close closes itself.
  RawPeer peer;
  uint64_t estab = SharedSnmp.CurrEstab;
  DialWithOptions(peer.Addr(), cipher("none"), 0, 0);
  EXPECT_EQ(SharedSnmp.CurrEstab, estab);
  // Joined threads can stay listed for a moment: under qemu-user the join returns before the
  // host thread has gone from /proc/self/task.
  EXPECT_TRUE(eventually([&] { return threadCount() == before; }, 200ms))
      << threadCount() << " threads, " << before << " before";
}

}  // namespace
}  // namespace kcp
