#include "kcp/listener.h"

#include <isa-l/crc.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/endian.h"
#include "tests/kcp/kcp_test_peer.h"
#include "tests/kcp/sess_fixture.h"

namespace kcp {
namespace {

using namespace kcp::testing;

// A datagram as a peer session would send it: one PUSH segment of conv carrying 4 bytes,
// behind an FEC data header (or a parity header, with no segment) when fec is on.
std::vector<uint8_t> sealed(const BlockCrypt& block, uint32_t conv, bool fec, uint16_t type,
                            uint32_t sn = 0) {
  std::vector<uint8_t> d(20 + (fec ? 8 : 0) + 24 + 4, 0);
  for (size_t i = 0; i < 16; i++) d[i] = static_cast<uint8_t>(i * 31 + conv + sn + 1);
  size_t off = 20;
  if (fec) {
    base::PutU32(d.data() + 20, sn);
    base::PutU16(d.data() + 24, type);
    base::PutU16(d.data() + 26, static_cast<uint16_t>(d.size() - 26));
    off = 28;
  }
  base::PutU32(d.data() + off, conv);
  d[off + 4] = CMD_PUSH;
  base::PutU16(d.data() + off + 6, 32);
  base::PutU32(d.data() + off + 12, sn);
  base::PutU32(d.data() + off + 20, 4);
  std::memcpy(d.data() + off + 24, "ping", 4);
  base::PutU32(d.data() + 16, crc32_gzip_refl(0, d.data() + 20, d.size() - 20));
  block.Encrypt(d, d);
  return d;
}

struct ListenerFixture : ::testing::Test {
  std::shared_ptr<BlockCrypt> block = cipher("aes");
  std::shared_ptr<Listener> l;
  void listen(int ds, int ps) {
    auto r = ListenWithOptions("127.0.0.1:0", block, ds, ps);
    ASSERT_TRUE(r.err.ok()) << r.err.Text();
    l = r.listener;
  }
  void TearDown() override {
    if (l) l->Close();
  }
  AcceptResult acceptSoon() { return l->Accept(base::Clock::now() + 200ms); }
  // One "ping" segment of conv, without FEC, from peer to the listener.
  void sendFrom(RawPeer& peer, uint32_t conv, uint32_t sn = 0) {
    auto d = sealed(*block, conv, false, 0, sn);
    peer.sendTo(l->Addr(), d.data(), d.size());
  }
};

TEST_F(ListenerFixture, AcceptTimesOutOnTime) {
  listen(0, 0);
  auto t0 = base::Clock::now();
  auto a = l->Accept(t0 + 100ms);
  auto took = base::Clock::now() - t0;
  EXPECT_FALSE(a.sess);
  EXPECT_TRUE(a.err.IsTimeout());
  EXPECT_GE(took, 95ms);
  EXPECT_LT(took, 400ms);
}

TEST_F(ListenerFixture, OnlyAVerifiedDataDatagramOpensASession) {
  listen(10, 3);
  RawPeer peer;
  uint64_t csum = SharedSnmp.InCsumErrors, inErrs = SharedSnmp.InErrs;
  uint64_t passive = SharedSnmp.PassiveOpens;

  auto parity = sealed(*block, 77, true, FEC_TYPE_PARITY, 10);
  peer.sendTo(l->Addr(), parity.data(), parity.size());
  auto foreign = sealed(*cipher("aes", 42), 77, true, FEC_TYPE_DATA);
  peer.sendTo(l->Addr(), foreign.data(), foreign.size());
  std::vector<uint8_t> tiny(51, 0);  // one byte short of header, FEC header and a segment
  peer.sendTo(l->Addr(), tiny.data(), tiny.size());
  EXPECT_FALSE(acceptSoon().sess);
  EXPECT_EQ(l->SessionCount(), 0u);
  EXPECT_EQ(SharedSnmp.InCsumErrors, csum + 1);
  EXPECT_EQ(SharedSnmp.InErrs, inErrs + 1);

  auto data = sealed(*block, 77, true, FEC_TYPE_DATA);
  peer.sendTo(l->Addr(), data.data(), data.size());
  auto a = acceptSoon();
  ASSERT_TRUE(a.sess) << a.err.Text();
  EXPECT_EQ(a.sess->GetConv(), 77u);
  EXPECT_EQ(a.sess->RemoteAddr(), peer.Addr());
  EXPECT_EQ(a.sess->headerSize(), 28);
  EXPECT_EQ(SharedSnmp.PassiveOpens, passive + 1);
  // The datagram that opened the session is its first input.
  uint8_t got[8];
  a.sess->SetReadDeadline(base::Clock::now() + 2s);
  auto r = a.sess->Read(got, sizeof got);
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), r.n), "ping");
  // It answers through the listener's socket, to the peer's address.
  EXPECT_FALSE(peer.recv(1000ms).empty());
  a.sess->Close();
}

TEST_F(ListenerFixture, ClosedSessionsStayClosed) {
  listen(0, 0);
  RawPeer peer;
  sendFrom(peer, 5);
  auto a = acceptSoon();
  ASSERT_TRUE(a.sess);
  EXPECT_TRUE(a.sess->Close().ok());
  EXPECT_EQ(l->SessionCount(), 0u);
  // A late datagram of that conversation opens nothing.
  sendFrom(peer, 5, 1);
  EXPECT_FALSE(acceptSoon().sess);
  // A new conversation from the same address does.
  sendFrom(peer, 6);
  auto b = acceptSoon();
  ASSERT_TRUE(b.sess);
  EXPECT_EQ(b.sess->GetConv(), 6u);
  b.sess->Close();
}

// Opening a session (starting its tasks, ending the one it displaces) is slow beside routing a
// datagram; the sessions already open must not wait for it.
TEST_F(ListenerFixture, OpenSessionsAreFedWhileANewcomerIsBeingOpened) {
  listen(0, 0);
  RawPeer known;
  sendFrom(known, 5);
  auto a = acceptSoon();
  ASSERT_TRUE(a.sess);
  uint8_t got[8];
  a.sess->SetReadDeadline(base::Clock::now() + 2s);
  ASSERT_EQ(a.sess->Read(got, sizeof got).n, 4u);

  struct gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> held{0};
    void pass() {
      held++;
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return open; });
    }
    void release() {
      {
        std::lock_guard<std::mutex> lk(mu);
        open = true;
      }
      cv.notify_all();
    }
  };
  auto g = std::make_shared<gate>();
  l->SetOpeningHook([g] { g->pass(); });
  struct releaseAtEnd {
    std::shared_ptr<gate> g;
    ~releaseAtEnd() { g->release(); }
  } guard{g};

  RawPeer stranger("127.0.0.2");
  sendFrom(stranger, 6);
  for (int i = 0; i < 200 && g->held.load() == 0; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(g->held.load(), 1) << "the newcomer's opening began";
  // The newcomer's session is being made (held at the gate): the known peer's next datagram
  // reaches its session all the same.
  sendFrom(known, 5, 1);
  a.sess->SetReadDeadline(base::Clock::now() + 1s);
  auto r = a.sess->Read(got, sizeof got);
  EXPECT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), r.n), "ping");

  g->release();
  auto b = acceptSoon();
  ASSERT_TRUE(b.sess);
  EXPECT_EQ(b.sess->GetConv(), 6u);
  l->SetOpeningHook(nullptr);
  a.sess->Close();
  b.sess->Close();
}

TEST_F(ListenerFixture, ManyClientsEachGetTheirOwnSession) {
  listen(10, 3);
  std::vector<std::shared_ptr<UDPSession>> clients, servers;
  for (int i = 0; i < 4; i++) {
    auto d = DialWithOptions(l->Addr(), block, 10, 3);
    ASSERT_TRUE(d.err.ok());
    tune(*d.sess);
    uint8_t id = static_cast<uint8_t>(i);
    d.sess->Write(&id, 1);
    clients.push_back(d.sess);
  }
  for (int i = 0; i < 4; i++) {
    auto a = l->Accept(base::Clock::now() + 2s);
    ASSERT_TRUE(a.sess) << a.err.Text();
    tune(*a.sess);
    servers.push_back(a.sess);
  }
  EXPECT_EQ(l->SessionCount(), 4u);
  // Each accepted session talks to the client whose conversation it carries.
  std::vector<std::thread> ts;
  for (auto& s : servers) {
    ts.emplace_back([&, s] {
      uint8_t id = 0xFF;
      s->SetReadDeadline(base::Clock::now() + 3s);
      ASSERT_EQ(s->Read(&id, 1).n, 1u);
      ASSERT_LT(id, 4);
      EXPECT_EQ(s->GetConv(), clients[id]->GetConv());
      writeStream(*s, 100 + id, 256 << 10);
    });
  }
  for (size_t i = 0; i < clients.size(); i++) {
    EXPECT_EQ(readStream(*clients[i], 100 + i, 256 << 10), 256u << 10);
  }
  for (auto& t : ts) t.join();
  for (auto& c : clients) c->Close();
  for (auto& s : servers) s->Close();
}

TEST_F(ListenerFixture, CloseEndsReceivingAndReleasesTheSocketLast) {
  Updater::Default();
  const int threadsBefore = threadCount();
  const uint64_t estab = SharedSnmp.CurrEstab;
  listen(0, 0);
  std::string addr = l->Addr();
  auto p = std::make_unique<Pair>();
  auto d = DialWithOptions(addr, block, 0, 0);
  p->client = d.sess;
  tune(*p->client);
  p->client->Write(reinterpret_cast<const uint8_t*>("a"), 1);
  auto a = l->Accept(base::Clock::now() + 2s);
  ASSERT_TRUE(a.sess);
  p->server = a.sess;
  // A second conversation that is never accepted.
  RawPeer stray;
  auto other = sealed(*block, 9, false, 0);
  stray.sendTo(addr, other.data(), other.size());
  ASSERT_TRUE(eventually([&] { return l->SessionCount() == 2; }));

  EXPECT_TRUE(l->Close().ok());
  EXPECT_EQ(l->Close().Text(), "broken pipe");
  EXPECT_FALSE(l->Accept(base::Clock::now() + 10ms).sess);
  EXPECT_EQ(l->SessionCount(), 1u) << "the unaccepted session was not closed";
  // The accepted session can still send; its socket is held until it closes.
  const uint8_t msg[3] = {'b', 'y', 'e'};
  EXPECT_EQ(p->server->Write(msg, 3).n, 3u);
  uint8_t got[8] = {};
  p->client->SetReadDeadline(base::Clock::now() + 2s);
  auto r = p->client->Read(got, sizeof got);
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), r.n), "bye");
  udpAddr ua;
  ASSERT_TRUE(resolveUDPAddr(addr, &ua).ok());
  int probe = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_NE(bind(probe, ua.sa(), ua.len), 0) << "socket released while a session uses it";
  close(probe);

  p.reset();  // closes both sessions
  l.reset();
  probe = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_EQ(bind(probe, ua.sa(), ua.len), 0) << "socket still held";
  close(probe);
  EXPECT_EQ(SharedSnmp.CurrEstab, estab);
  EXPECT_TRUE(eventually([&] { return threadCount() == threadsBefore; }, 1000ms));
}

// A session dropped without Close whose destructor is still on its way (its last reference
// gone, its Close not yet done) while its peer opens a newer session from the same address
// (with a new conversation: an old one never opens again): the late Close must leave the
// newer session alone.
TEST_F(ListenerFixture, LateCloseOfAnOlderSessionSparesTheNewerOne) {
  listen(0, 0);
  RawPeer peer;
  auto first = sealed(*block, 5, false, 0);
  peer.sendTo(l->Addr(), first.data(), first.size());
  auto a = acceptSoon();
  ASSERT_TRUE(a.sess);
  // Hold the old session's lock, so that its destructor stops inside Close. Only once the
  // scheduler has parked it: a flush due while the lock is held would stop the scheduler, and
  // with it the newer session's start, behind this test's hold.
  UDPSession* old = a.sess.get();
  std::weak_ptr<UDPSession> oldRef = a.sess;
  ASSERT_TRUE(eventually([&] { return Updater::Default().parked(old); }));
  base::DieEvent holding, release;
  std::thread holder([&] {
    old->withKCP([&](KCP&) {
      holding.Fire();
      release.Wait();
    });
  });
  holding.Wait();
  std::thread dropper([s = std::move(a.sess)]() mutable { s.reset(); });
  ASSERT_TRUE(eventually([&] { return oldRef.expired(); }));

  auto again = sealed(*block, 6, false, 0, 1);
  peer.sendTo(l->Addr(), again.data(), again.size());
  // Longer than acceptSoon: on a loaded machine a sanitized build takes a while to start a
  // session, and a session that never comes would hang here no longer than this.
  auto b = l->Accept(base::Clock::now() + 3s);
  ASSERT_TRUE(b.sess) << "the peer's new conversation opened no session";
  release.Fire();
  holder.join();
  dropper.join();

  // The newer session still receives its peer's datagrams (it holds them out of order: its
  // first was the peer's second segment).
  auto held = [&] {
    size_t n = 0;
    b.sess->withKCP([&](KCP& k) { n = internals(k).rcv_buf.size(); });
    return n;
  };
  ASSERT_TRUE(eventually([&] { return held() == 1; }));
  auto next = sealed(*block, 6, false, 0, 2);
  peer.sendTo(l->Addr(), next.data(), next.size());
  EXPECT_TRUE(eventually([&] { return held() == 2; }, 1000ms)) << "the datagram was dropped";
  EXPECT_EQ(l->SessionCount(), 1u);
  b.sess->Close();
  EXPECT_EQ(l->SessionCount(), 0u);
}

// Has session s (of the listener at `listener`) send a byte to peer and peer acknowledge it as a peer session would (echoing
// the segment's stamp): s's address has then proved that it receives what s sends there.
void prove(const BlockCrypt& block, RawPeer& peer, UDPSession& s, const std::string& listener) {
  const uint8_t b = 1;
  ASSERT_EQ(s.Write(&b, 1).n, 1u);
  for (int tries = 0; tries < 20 && !s.Proven(); tries++) {
    auto d = peer.recv(500ms);
    if (d.size() < 20 + 24) continue;
    block.Decrypt(d, d);
    const uint8_t* seg = d.data() + 20;
    // The data segment may follow a window command in the same datagram.
    while (seg + 24 <= d.data() + d.size() && seg[4] != CMD_PUSH) seg += 24 + base::GetU32(seg + 20);
    if (seg + 24 > d.data() + d.size()) continue;
    std::vector<uint8_t> ack(20 + 24, 0);
    for (size_t i = 0; i < 16; i++) ack[i] = static_cast<uint8_t>(i * 7 + tries + 3);
    std::memcpy(ack.data() + 20, seg, 24);
    ack[20 + 4] = CMD_ACK;
    base::PutU32(ack.data() + 20 + 16, 1);  // una: the opening datagram's segment
    base::PutU32(ack.data() + 20 + 20, 0);
    base::PutU32(ack.data() + 16, crc32_gzip_refl(0, ack.data() + 20, 24));
    block.Encrypt(ack, ack);
    peer.sendTo(listener, ack.data(), ack.size());
    eventually([&] { return s.Proven(); }, 200ms);
  }
}

// Sessions in all and per host: a newcomer past either bound makes room by closing the oldest
// session whose address never proved itself (of its own host, for the per-host bound), and is
// refused, and counted, when every session that could make room is proven.
TEST_F(ListenerFixture, SessionLimitsEvictTheUnprovenFirstThenRefuse) {
  listen(0, 0);
  l->SetLimits({3, 2});
  RawPeer a1("127.0.0.1"), a2("127.0.0.1"), a3("127.0.0.1"), b1("127.0.0.2"), c1("127.0.0.3"),
      c2("127.0.0.3");
  uint32_t conv = 100;
  auto open = [&](RawPeer& p) {
    auto d = sealed(*block, conv, false, 0, conv);
    conv++;
    p.sendTo(l->Addr(), d.data(), d.size());
    return acceptSoon().sess;
  };
  auto s1 = open(a1), s2 = open(a2);
  ASSERT_TRUE(s1 && s2);
  ASSERT_NO_FATAL_FAILURE(prove(*block, a2, *s2, l->Addr()));
  ASSERT_TRUE(s2->Proven());
  EXPECT_FALSE(s1->Proven());
  auto s3 = open(a3);
  ASSERT_TRUE(s3) << "a third session from one host, with an unproven one to make room";
  EXPECT_EQ(l->Stats().Evicted, 1u);
  uint8_t got;
  s1->SetReadDeadline(base::Clock::now() + 1s);
  EXPECT_EQ(s1->Read(&got, 1).err.Text(), "broken pipe") << "the oldest unproven of that host";
  ASSERT_NO_FATAL_FAILURE(prove(*block, a3, *s3, l->Addr()));
  EXPECT_FALSE(open(a1)) << "both of the host's sessions are proven";
  EXPECT_EQ(l->Stats().OverLimit, 1u);
  EXPECT_EQ(l->Stats().Evicted, 1u);
  auto s4 = open(b1);
  ASSERT_TRUE(s4) << "another host is not held back by the first";
  auto s5 = open(c1);
  ASSERT_TRUE(s5) << "a fourth in all: the unproven one of another host makes room";
  EXPECT_EQ(l->Stats().Evicted, 2u);
  s4->SetReadDeadline(base::Clock::now() + 1s);
  EXPECT_EQ(s4->Read(&got, 1).err.Text(), "broken pipe");
  EXPECT_EQ(l->SessionCount(), 3u);
  ASSERT_NO_FATAL_FAILURE(prove(*block, c1, *s5, l->Addr()));
  EXPECT_FALSE(open(c2)) << "every session is proven";
  EXPECT_EQ(l->Stats().OverLimit, 2u);
  EXPECT_EQ(l->SessionCount(), 3u);
  for (auto& s : {s2, s3, s5}) EXPECT_TRUE(s->Proven());

  s2->Close();
  auto s6 = open(c2);
  ASSERT_TRUE(s6) << "the freed slot is taken";
  EXPECT_EQ(s6->RemoteAddr(), c2.Addr());
  for (auto& s : {s1, s3, s4, s5, s6}) s->Close();
}

// A source host is an IPv4 address or an IPv6 /64: any port, and any address within one
// /64, counts against one host's bound. On a listener that takes both families, IPv4 peers
// arrive as mapped IPv6 addresses and are still one host per IPv4 address. With one session
// per host, a newcomer from a host that has one takes the place of that one, which never proved
// its address; a newcomer from another host only adds to the sessions.
TEST_F(ListenerFixture, AHostIsAnIPv4AddressOrAnIPv6Subnet) {
  auto r = ListenWithOptions("[::]:0", block, 0, 0);
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  l = r.listener;
  l->SetLimits({0, 1});
  const std::string port = l->Addr().substr(l->Addr().rfind(':'));
  struct Case {
    const char* from;
    bool displaces;
  };
  const Case cases[] = {
      {"fe80::5", false},       {"fe80::6", true},  // the same /64
      {"fe80:0:0:1::5", false},                     // the next /64
      {"127.0.0.1", false},     {"127.0.0.2", false},
      {"127.0.0.1", true},  // another port of the first IPv4 host
  };
  std::vector<std::shared_ptr<UDPSession>> open;
  uint32_t conv = 200;
  uint64_t evicted = 0;
  for (const Case& c : cases) {
    RawPeer peer(c.from);
    const bool v6 = std::strchr(c.from, ':') != nullptr;
    auto d = sealed(*block, conv, false, 0, conv);
    conv++;
    peer.sendTo((v6 ? "[::1]" : "127.0.0.1") + port, d.data(), d.size());
    auto a = acceptSoon();
    EXPECT_TRUE(a.sess) << c.from;
    if (a.sess) open.push_back(a.sess);
    evicted += c.displaces ? 1 : 0;
    EXPECT_EQ(l->Stats().Evicted, evicted) << c.from;
  }
  EXPECT_EQ(l->Stats().OverLimit, 0u);
  for (auto& s : open) s->Close();
}

// A captured datagram sent again, from another address or the same one, opens nothing and
// reaches no session; so does one whose nonce was altered where the cipher lets it be.
TEST_F(ListenerFixture, ReplayedDatagramsAreDropped) {
  block = cipher("blowfish");  // 8-byte blocks: the first one can be changed unnoticed
  listen(0, 0);
  RawPeer genuine, other, third;
  auto first = sealed(*block, 5, false, 0);
  genuine.sendTo(l->Addr(), first.data(), first.size());
  auto a = acceptSoon();
  ASSERT_TRUE(a.sess);
  auto second = sealed(*block, 5, false, 0, 1);
  genuine.sendTo(l->Addr(), second.data(), second.size());
  uint8_t got[8];
  for (int i = 0; i < 2; i++) {
    a.sess->SetReadDeadline(base::Clock::now() + 1s);
    ASSERT_TRUE(a.sess->Read(got, sizeof got).err.ok());
  }

  other.sendTo(l->Addr(), first.data(), first.size());
  other.sendTo(l->Addr(), second.data(), second.size());
  auto altered = second;
  altered[0] ^= 0x5A;  // changes the nonce's first half and garbles its second only
  third.sendTo(l->Addr(), altered.data(), altered.size());
  EXPECT_FALSE(acceptSoon().sess);
  ASSERT_TRUE(eventually([&] { return l->Stats().Replayed == 3; })) << l->Stats().Replayed;
  // The same bytes again from the genuine peer reach its session no more.
  const uint64_t inPkts = SharedSnmp.InPkts;
  genuine.sendTo(l->Addr(), second.data(), second.size());
  ASSERT_TRUE(eventually([&] { return l->Stats().Replayed == 4; }));
  EXPECT_EQ(SharedSnmp.InPkts, inPkts);
  EXPECT_EQ(l->SessionCount(), 1u);
  // A fresh datagram of the conversation still does.
  auto third2 = sealed(*block, 5, false, 0, 2);
  genuine.sendTo(l->Addr(), third2.data(), third2.size());
  EXPECT_TRUE(eventually([&] { return SharedSnmp.InPkts == inPkts + 1; }));
  a.sess->Close();
}

// Once the session has closed and the datagram memory has moved on, a capture of the
// session's start sent again, from anywhere, still opens nothing: its conversation is
// remembered for the conversation horizon, and only after that is it a stranger again.
TEST_F(ListenerFixture, AConversationSeenBeforeOpensNothingForTheHorizon) {
  auto r = ListenWithOptions("127.0.0.1:0", block, 0, 0, ListenerMemory{20ms, 600ms});
  ASSERT_TRUE(r.err.ok());
  l = r.listener;
  RawPeer genuine, thief("127.0.0.6");
  auto first = sealed(*block, 77, false, 0);
  genuine.sendTo(l->Addr(), first.data(), first.size());
  auto a = acceptSoon();
  ASSERT_TRUE(a.sess);
  a.sess->Close();
  std::this_thread::sleep_for(60ms);  // two datagram windows: the capture is forgotten there
  for (RawPeer* p : {&thief, &genuine}) {
    p->sendTo(l->Addr(), first.data(), first.size());
    EXPECT_FALSE(acceptSoon().sess) << p->Addr();
  }
  ASSERT_TRUE(eventually([&] { return l->Stats().Replayed >= 1; }));
  // Other conversations open as ever.
  auto other = sealed(*block, 78, false, 0);
  thief.sendTo(l->Addr(), other.data(), other.size());
  auto b = acceptSoon();
  ASSERT_TRUE(b.sess);
  b.sess->Close();
  // Past two horizons the id is forgotten.
  std::this_thread::sleep_for(1300ms);
  auto late = sealed(*block, 77, false, 0, 9);
  thief.sendTo(l->Addr(), late.data(), late.size());
  auto c = acceptSoon();
  EXPECT_TRUE(c.sess);
  if (c.sess) c.sess->Close();
}

}  // namespace
}  // namespace kcp
