// A session follows its peer to a new address only on a datagram that proves itself new;
// replays and stragglers from elsewhere move nothing and get no answer.
#include "kcp/roam.h"

#include <isa-l/crc.h>

#include <cstdlib>
#include <mutex>

#include "base/endian.h"
#include "tests/kcp/kcp_test_peer.h"
#include "tests/kcp/sess_fixture.h"

namespace kcp {
namespace {

using namespace kcp::testing;

struct seg {
  uint8_t cmd;
  uint32_t ts, sn, una;
};

std::vector<uint8_t> plain(uint32_t conv, std::initializer_list<seg> segs) {
  std::vector<uint8_t> d;
  for (const seg& s : segs) {
    size_t off = d.size();
    const uint32_t len = s.cmd == CMD_PUSH ? 4 : 0;
    d.resize(off + SEGMENT_HEADER_SIZE + len, 0);
    base::PutU32(d.data() + off, conv);
    d[off + 4] = s.cmd;
    base::PutU16(d.data() + off + 6, 32);
    base::PutU32(d.data() + off + 8, s.ts);
    base::PutU32(d.data() + off + 12, s.sn);
    base::PutU32(d.data() + off + 16, s.una);
    base::PutU32(d.data() + off + 20, len);
  }
  return d;
}

// A busy peer is one whose last few datagrams came close together; the datagrams of a
// keep-alive exchange never make one, however close the two of them come.
TEST(HeardRun, BusyOnlyWhenEnoughDatagramsCameWithinTheSilence) {
  const int64_t second = std::chrono::duration_cast<base::Clock::duration>(PATH_SILENCE).count();
  heardRun idle;
  for (int64_t cycle = 0; cycle < 5; cycle++) {
    idle.Heard(cycle * 10 * second, 1);                // the peer's ping
    idle.Heard(cycle * 10 * second + second / 50, 1);  // the answer to ours, just after
    EXPECT_GE(idle.Span(), second) << cycle;
  }
  heardRun busy;
  EXPECT_EQ(busy.Span(), INT64_MAX);
  busy.Heard(0, 2);
  busy.Heard(second / 10, 1);
  EXPECT_EQ(busy.Span(), INT64_MAX);  // three so far
  busy.Heard(second / 5, 1);
  EXPECT_EQ(busy.Span(), second / 5);
  busy.Heard(second / 2, 16);  // a batch stands for as many datagrams
  EXPECT_EQ(busy.Span(), 0);
  busy.Heard(3 * second, 1);
  EXPECT_EQ(busy.Span(), 3 * second - second / 2);
}

TEST(RoamRule, WhatProvesADatagramNew) {
  // The session holds the peer's data stamp 5000, heard at our 100000; its peer has
  // received everything before 40; segment 41 is still in flight.
  const peerStamp st{true, 5000, 100000};
  const uint32_t now = 100000 + 2000;
  struct {
    const char* name;
    std::vector<uint8_t> d;
    bool isNew;
  } cases[] = {
      {"data stamped later", plain(9, {{CMD_PUSH, 5001, 7, 40}}), true},
      {"data stamped as the newest held", plain(9, {{CMD_PUSH, 5000, 7, 40}}), false},
      {"data stamped earlier", plain(9, {{CMD_PUSH, 4000, 7, 40}}), false},
      {"data within the time passed and the slack", plain(9, {{CMD_PUSH, 5000 + 11900, 7, 40}}),
       true},
      {"data stamped too far ahead (an edited stamp)",
       plain(9, {{CMD_PUSH, 5000 + (7u << 28), 7, 40}}), false},
      {"data ahead by more than the time passed and the slack",
       plain(9, {{CMD_PUSH, 5000 + 12100, 7, 40}}), false},
      {"later data behind an earlier one",
       plain(9, {{CMD_PUSH, 10, 6, 40}, {CMD_PUSH, 5200, 7, 40}}), true},
      {"probe on the peer's clock", plain(9, {{CMD_WINDOW_PROBE, 5000 + 2500, 0, 40}}), true},
      {"probe too far ahead for the time passed",
       plain(9, {{CMD_WINDOW_PROBE, 5000 + 12500, 0, 40}}), false},
      {"probe stamped before the newest data", plain(9, {{CMD_WINDOW_PROBE, 4999, 0, 40}}), false},
      {"una past what was received", plain(9, {{CMD_ACK, 0, 3, 41}}), true},
      {"acknowledgement of data delivered", plain(9, {{CMD_ACK, 0, 39, 40}}), false},
      {"window answer alone", plain(9, {{CMD_WINDOW_SIZE, 9999, 0, 40}}), false},
      {"another conversation", plain(8, {{CMD_PUSH, 6000, 7, 40}}), false},
  };
  for (auto& c : cases) {
    std::vector<uint32_t> acks;
    auto s = scanSegments(c.d.data(), c.d.size(), 9, [&](uint32_t sn) { acks.push_back(sn); });
    const bool inFlight = std::find(acks.begin(), acks.end(), 41u) != acks.end();
    EXPECT_EQ(provesNew(s, st, now, 40, inFlight), c.isNew) << c.name;
  }
  // An acknowledgement of a segment in flight, as the session reports it.
  auto ack = plain(9, {{CMD_ACK, 0, 41, 40}});
  auto s = scanSegments(ack.data(), ack.size(), 9);
  EXPECT_TRUE(provesNew(s, st, now, 40, true));
  // Truncated: nothing proved; nothing known yet: data stamps prove nothing either.
  auto cut = plain(9, {{CMD_PUSH, 6000, 7, 40}});
  cut.pop_back();
  EXPECT_FALSE(provesNew(scanSegments(cut.data(), cut.size(), 9), st, now, 40, false));
  auto d = plain(9, {{CMD_PUSH, 6000, 7, 0}});
  EXPECT_FALSE(provesNew(scanSegments(d.data(), d.size(), 9), peerStamp{}, now, 0, false));
}

TEST(RoamRule, StampsOnlyMoveForward) {
  peerStamp st;
  auto a = plain(9, {{CMD_PUSH, 5000, 0, 0}});
  notePeerStamps(scanSegments(a.data(), a.size(), 9), 100, &st);
  EXPECT_TRUE(st.known);
  EXPECT_EQ(st.ts, 5000u);
  auto older = plain(9, {{CMD_PUSH, 4000, 1, 0}});
  notePeerStamps(scanSegments(older.data(), older.size(), 9), 200, &st);
  EXPECT_EQ(st.ts, 5000u);
  auto edited = plain(9, {{CMD_PUSH, 5000 + (7u << 28), 2, 0}});
  notePeerStamps(scanSegments(edited.data(), edited.size(), 9), 200, &st);
  EXPECT_EQ(st.ts, 5000u) << "an implausible data stamp is not taken";
  auto foreignProbe = plain(9, {{CMD_WINDOW_PROBE, 5000 + 90000, 0, 0}});
  notePeerStamps(scanSegments(foreignProbe.data(), foreignProbe.size(), 9), 300, &st);
  EXPECT_EQ(st.ts, 5000u) << "a stamp from another clock is not taken";
  auto probe = plain(9, {{CMD_WINDOW_PROBE, 5100, 0, 0}});
  notePeerStamps(scanSegments(probe.data(), probe.size(), 9), 300, &st);
  EXPECT_EQ(st.ts, 5100u);
  EXPECT_EQ(st.heard, 300u);
}

// A sealed datagram without FEC carrying the given segments.
std::vector<uint8_t> sealedWith(const BlockCrypt& block, uint32_t conv,
                                std::initializer_list<seg> segs, uint32_t salt) {
  auto body = plain(conv, segs);
  std::vector<uint8_t> d(CIPHER_HEADER_SIZE + body.size());
  for (size_t i = 0; i < NONCE_SIZE; i++) d[i] = static_cast<uint8_t>(i * 17 + salt * 31 + 3);
  std::memcpy(d.data() + CIPHER_HEADER_SIZE, body.data(), body.size());
  base::PutU32(d.data() + NONCE_SIZE,
               crc32_gzip_refl(0, d.data() + CIPHER_HEADER_SIZE, d.size() - CIPHER_HEADER_SIZE));
  block.Encrypt(d, d);
  return d;
}

struct ListenerRoam : ::testing::Test {
  std::shared_ptr<BlockCrypt> block = cipher("aes");
  std::shared_ptr<Listener> l;
  std::shared_ptr<UDPSession> s;
  RawPeer genuine;
  // Opens conversation 5 from genuine and has the session take in n data datagrams, the
  // last stamped 1000 + n.
  void open(uint32_t n) {
    auto r = ListenWithOptions("127.0.0.1:0", block, 0, 0);
    ASSERT_TRUE(r.err.ok()) << r.err.Text();
    l = r.listener;
    for (uint32_t i = 0; i < n; i++) {
      auto d = sealedWith(*block, 5, {{CMD_PUSH, 1001 + i, i, 0}}, i);
      genuine.sendTo(l->Addr(), d.data(), d.size());
      if (i % 64 == 63) std::this_thread::sleep_for(5ms);  // no overflow of a socket buffer
      if (i == 0) {
        auto a = l->Accept(base::Clock::now() + 2s);
        ASSERT_TRUE(a.sess);
        s = a.sess;
        tune(*s);
      }
    }
    uint8_t buf[4096];
    size_t got = 0;
    while (got < 4 * n) {
      s->SetReadDeadline(base::Clock::now() + 2s);
      auto rr = s->Read(buf, sizeof buf);
      ASSERT_TRUE(rr.err.ok()) << rr.err.Text();
      got += rr.n;
    }
  }
  void TearDown() override {
    if (s) s->Close();
    if (l) l->Close();
  }
};

// Past the first datagrams of a session the replay memory no longer records them: what keeps
// a later capture, sent from elsewhere, from moving the session is the proof of newness.
TEST_F(ListenerRoam, ACaptureSentFromANewAddressMovesNothing) {
  const uint32_t n = REPLAY_RECORDED_PER_SESSION + 20;
  ASSERT_NO_FATAL_FAILURE(open(n));
  RawPeer thief("127.0.0.2");
  for (uint32_t i : {n - 1, n - 10}) {
    auto capture = sealedWith(*block, 5, {{CMD_PUSH, 1001 + i, i, 0}}, i);
    thief.sendTo(l->Addr(), capture.data(), capture.size());
  }
  ASSERT_TRUE(eventually([&] { return l->Stats().Strays == 2; })) << l->Stats().Strays;
  EXPECT_EQ(l->Stats().Moved, 0u);
  EXPECT_EQ(s->RemoteAddr(), genuine.Addr());
  const uint8_t reply[3] = {1, 2, 3};
  ASSERT_EQ(s->Write(reply, sizeof reply).n, 3u);
  EXPECT_TRUE(thief.recv(300ms).empty()) << "the new address was answered";
  EXPECT_FALSE(genuine.recv(1000ms).empty());
  EXPECT_EQ(l->SessionCount(), 1u);
}

TEST_F(ListenerRoam, ANewDatagramMovesTheSessionAndRepliesFollow) {
  ASSERT_NO_FATAL_FAILURE(open(3));
  RawPeer moved("127.0.0.3");
  auto next = sealedWith(*block, 5, {{CMD_PUSH, 2000, 3, 0}}, 99);
  moved.sendTo(l->Addr(), next.data(), next.size());
  ASSERT_TRUE(eventually([&] { return l->Stats().Moved == 1; }));
  EXPECT_EQ(s->RemoteAddr(), moved.Addr());
  // Its acknowledgement goes to the new address, and so does data.
  EXPECT_FALSE(moved.recv(1000ms).empty());
  const uint8_t reply[3] = {1, 2, 3};
  ASSERT_EQ(s->Write(reply, sizeof reply).n, 3u);
  EXPECT_FALSE(moved.recv(1000ms).empty());
  while (!genuine.recv(50ms).empty()) {
  }
  // The old address now counts as a new one: a late datagram from it, sent before the move,
  // moves nothing back.
  auto late = sealedWith(*block, 5, {{CMD_PUSH, 1010, 2, 0}}, 77);
  genuine.sendTo(l->Addr(), late.data(), late.size());
  ASSERT_TRUE(eventually([&] { return l->Stats().Strays == 1; }));
  EXPECT_EQ(s->RemoteAddr(), moved.Addr());
  EXPECT_TRUE(genuine.recv(300ms).empty());
  EXPECT_EQ(l->SessionCount(), 1u);
  // Closing the moved session frees its place, and a late datagram from either of its
  // addresses opens nothing.
  s->Close();
  EXPECT_EQ(l->SessionCount(), 0u);
  auto after = sealedWith(*block, 5, {{CMD_PUSH, 1600, 4, 0}}, 78);
  genuine.sendTo(l->Addr(), after.data(), after.size());
  auto after2 = sealedWith(*block, 5, {{CMD_PUSH, 2100, 5, 0}}, 79);
  moved.sendTo(l->Addr(), after2.data(), after2.size());
  EXPECT_FALSE(l->Accept(base::Clock::now() + 200ms).sess);
}

// A session that moves counts against its new host and no longer against its old one: with one
// session per host, a newcomer from the new host takes the moved session's place (neither ever
// proved its address), and one from the old host finds room beside it.
TEST_F(ListenerRoam, AMovedSessionCountsAgainstItsNewHostOnly) {
  ASSERT_NO_FATAL_FAILURE(open(3));
  l->SetLimits({0, 1});
  RawPeer moved("127.0.0.3");
  auto next = sealedWith(*block, 5, {{CMD_PUSH, 2000, 3, 0}}, 99);
  moved.sendTo(l->Addr(), next.data(), next.size());
  ASSERT_TRUE(eventually([&] { return l->Stats().Moved == 1; }));
  struct Case {
    const char* from;
    uint32_t conv;
    uint64_t evictedAfter;
  };
  std::vector<std::shared_ptr<UDPSession>> opened;
  for (const Case& c : {Case{"127.0.0.3", 6, 1}, Case{"127.0.0.1", 7, 1}}) {
    RawPeer peer(c.from);
    auto d = sealedWith(*block, c.conv, {{CMD_PUSH, 1, 0, 0}}, c.conv);
    peer.sendTo(l->Addr(), d.data(), d.size());
    auto a = l->Accept(base::Clock::now() + 200ms);
    EXPECT_TRUE(a.sess) << "a new session from " << c.from;
    if (a.sess) opened.push_back(a.sess);
    EXPECT_EQ(l->Stats().Evicted, c.evictedAfter) << "a new session from " << c.from;
  }
  EXPECT_EQ(l->Stats().OverLimit, 0u);
  for (auto& o : opened) o->Close();
}

// With the table-XOR cipher anyone can edit a captured datagram's stamp and fix its checksum.
// A stamp far ahead moves nothing; one edited within the slack may move the session, but the
// peer's next datagram from where it was, stamped later than all it sent before, moves it back.
TEST_F(ListenerRoam, AnEditedStampCannotKeepTheSession) {
  block = cipher("xor");
  ASSERT_NO_FATAL_FAILURE(open(3));
  RawPeer thief("127.0.0.5");
  auto far = sealedWith(*block, 5, {{CMD_PUSH, 1003 ^ (7u << 28), 2, 0}}, 50);
  thief.sendTo(l->Addr(), far.data(), far.size());
  ASSERT_TRUE(eventually([&] { return l->Stats().Strays == 1; }));
  EXPECT_EQ(l->Stats().Moved, 0u);
  EXPECT_EQ(s->RemoteAddr(), genuine.Addr());

  auto near = sealedWith(*block, 5, {{CMD_PUSH, 1003 + 8000, 2, 0}}, 51);
  thief.sendTo(l->Addr(), near.data(), near.size());
  ASSERT_TRUE(eventually([&] { return l->Stats().Moved == 1; }));
  EXPECT_EQ(s->RemoteAddr(), thief.Addr());
  // The genuine peer's next datagram from where it was, stamped on its own clock a little
  // more than the margin later, and well before the edited stamp.
  auto next = sealedWith(*block, 5, {{CMD_PUSH, 1003 + MOVE_BACK_MARGIN_MS + 500, 3, 0}}, 52);
  genuine.sendTo(l->Addr(), next.data(), next.size());
  ASSERT_TRUE(eventually([&] { return l->Stats().Moved == 2; })) << l->Stats().Strays;
  EXPECT_EQ(s->RemoteAddr(), genuine.Addr());
  // And one stamped before the peer's newest, from the thief's address, moves nothing.
  auto old = sealedWith(*block, 5, {{CMD_PUSH, 1002, 7, 0}}, 53);
  thief.sendTo(l->Addr(), old.data(), old.size());
  ASSERT_TRUE(eventually([&] { return l->Stats().Strays == 2; })) << l->Stats().Strays;
  EXPECT_EQ(s->RemoteAddr(), genuine.Addr());
}

// Picking the route again keeps the descriptor (and so whatever the socket hook did to it)
// and carries on from the address the system now chooses, both ways. Where that is the
// address it had, the port stays too: a peer that keys sessions by address must not see a
// stranger after a mere silence.
TEST(RoamSocket, RerouteKeepsTheSocketAndCarriesOn) {
  RawPeer server;
  udpAddr to;
  ASSERT_TRUE(resolveUDPAddr(server.Addr(), &to).ok());
  std::unique_ptr<connectedUDPConn> conn;
  ASSERT_TRUE(connectedUDPConn::Dial(to, &conn).ok());
  const int fd = conn->Fd();
  const uint8_t ping[4] = {'p', 'i', 'n', 'g'};
  ASSERT_EQ(conn->WriteTo(ping, 4, to), 4);
  sockaddr_in from{};
  ASSERT_EQ(server.recv(1000ms, &from).size(), 4u);
  const std::string before = conn->LocalAddr();
  ASSERT_TRUE(conn->Reroute());
  EXPECT_EQ(conn->Fd(), fd);
  const std::string now = conn->LocalAddr();
  EXPECT_EQ(now, before) << "the same source address, yet another port";
  ASSERT_TRUE(conn->Reroute());
  EXPECT_EQ(conn->LocalAddr(), before) << "a second pick moved the port";
  ASSERT_EQ(conn->WriteTo(ping, 4, to), 4);
  sockaddr_in from2{};
  ASSERT_EQ(server.recv(1000ms, &from2).size(), 4u);
  udpAddr seen;
  std::memcpy(&seen.ss, &from2, sizeof from2);
  seen.len = sizeof from2;
  EXPECT_EQ(seen.String(), now) << "the datagram left from another address than reported";
  sendto(server.fd, ping, 4, 0, reinterpret_cast<sockaddr*>(&from2), sizeof from2);
  uint8_t buf[16];
  EXPECT_EQ(conn->Read(buf, sizeof buf), 4);
  EXPECT_EQ(conn->TakeSendError(), 0);
  // A socket with no address to go back to cannot pick a route.
  connectedUDPConn bare(::socket(AF_INET, SOCK_DGRAM, 0));
  EXPECT_FALSE(bare.Reroute());
}

// A session with data in flight watches for silence only once it has heard its peer at all:
// towards a peer that never answered there are no probes (nor re-routes), towards one that
// answered once and then went quiet the probes start a silence after the data went out.
TEST(RoamSocket, OnlyAPeerOnceHeardIsWatchedForSilence) {
  auto block = cipher("aes");
  struct side {
    bool heard;
    RawPeer peer;
    std::shared_ptr<UDPSession> s;
    int probes = 0;
  };
  side sides[2];
  sides[0].heard = false;
  sides[1].heard = true;
  for (side& d : sides) {
    d.s = DialWithOptions(d.peer.Addr(), block, 0, 0).sess;
    ASSERT_TRUE(d.s);
    tune(*d.s);
    // No time-out within the test: the window probes it asks for would hide the watch's.
    d.s->withKCP([](KCP& k) { internals(k).rx_rto = 60000; });
    if (d.heard) {
      auto hello = sealedWith(*block, d.s->GetConv(), {{CMD_WINDOW_PROBE, 1, 0, 0}}, 5);
      d.peer.sendTo(d.s->LocalAddr(), hello.data(), hello.size());
      ASSERT_FALSE(d.peer.recv(1000ms).empty()) << "the probe was not answered";
    }
    const uint8_t one = 1;
    ASSERT_EQ(d.s->Write(&one, 1).n, 1u);
  }
  // The first check of a silence comes up to a check period late.
  std::this_thread::sleep_for(PATH_SILENCE + 2 * PATH_CHECK_EVERY + 400ms);
  for (side& d : sides) {
    for (auto b = d.peer.recv(0ms); !b.empty(); b = d.peer.recv(0ms)) {
      if (b.size() < CIPHER_HEADER_SIZE) continue;
      block->Decrypt(b, b);
      for (size_t off = CIPHER_HEADER_SIZE; off + SEGMENT_HEADER_SIZE <= b.size();) {
        d.probes += b[off + 4] == CMD_WINDOW_PROBE;
        off += SEGMENT_HEADER_SIZE + base::GetU32(b.data() + off + 20);
      }
    }
  }
  EXPECT_EQ(sides[0].probes, 0) << "a peer never heard from counted as silent";
  EXPECT_GE(sides[1].probes, 1) << "a peer heard once and then silent was not probed";
  for (side& d : sides) d.s->Close();
}

// Forwards datagrams between a client and a server address like a NAT: the server sees the
// relay's back socket, which Rebind replaces by one on a new port (a mapping forgotten). It
// keeps the client's datagrams after the first `keepAfter` for replays.
class NatRelay {
 public:
  NatRelay(const std::string& server, size_t keepAfter) : keepAfter_(keepAfter) {
    EXPECT_TRUE(resolveUDPAddr(server, &server_).ok());
    back_ = std::make_unique<RawPeer>();
    task_ = std::thread([this] { run(); });
  }
  ~NatRelay() {
    stop_ = true;
    task_.join();
  }
  std::string Addr() const { return front_.Addr(); }
  void Rebind() { rebind_ = true; }
  size_t Rebinds() const { return rebinds_; }
  std::vector<uint8_t> Kept() {
    std::lock_guard<std::mutex> lk(mu_);
    return kept_;
  }

 private:
  void run() {
    while (!stop_) {
      if (rebind_.exchange(false)) {
        back_ = std::make_unique<RawPeer>();
        rebinds_++;
      }
      pollfd p[2] = {{front_.fd, POLLIN, 0}, {back_->fd, POLLIN, 0}};
      if (poll(p, 2, 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        sockaddr_in from{};
        auto b = front_.recv(0ms, &from);
        client_ = from;
        if (++seen_ > keepAfter_) {
          std::lock_guard<std::mutex> lk(mu_);
          if (kept_.empty()) kept_ = b;
        }
        sendto(back_->fd, b.data(), b.size(), 0, server_.sa(), server_.len);
      }
      if (p[1].revents & POLLIN) {
        auto b = back_->recv(0ms);
        sendto(front_.fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&client_),
               sizeof client_);
      }
    }
  }

  RawPeer front_;
  std::unique_ptr<RawPeer> back_;
  udpAddr server_;
  sockaddr_in client_{};
  const size_t keepAfter_;
  size_t seen_ = 0;
  std::mutex mu_;
  std::vector<uint8_t> kept_;
  std::atomic<bool> rebind_{false}, stop_{false};
  std::atomic<size_t> rebinds_{0};
  std::thread task_;
};

// A client dialled to `via` and the session the listener accepted for it, tuned, after one
// byte has crossed; both null when that failed.
std::pair<std::shared_ptr<UDPSession>, std::shared_ptr<UDPSession>> openThrough(
    const std::string& via, Listener& l, int dataShards, int parityShards) {
  auto d = DialWithOptions(via, cipher("aes"), dataShards, parityShards);
  if (!d.err.ok()) return {};
  tune(*d.sess);
  const uint8_t hi = 'h';
  auto a = d.sess->Write(&hi, 1).n == 1 ? l.Accept(base::Clock::now() + 2s) : AcceptResult{};
  if (!a.sess) return {};
  tune(*a.sess);
  uint8_t got = 0;
  a.sess->SetReadDeadline(base::Clock::now() + 2s);
  if (a.sess->Read(&got, 1).n != 1) return {};
  return {d.sess, a.sess};
}

// The mapping is forgotten twice in the middle of transfers both ways: the streams go on,
// byte for byte, in the one session, whichever side had data in flight.
TEST(SessionRoam, TransfersSurviveTheNatForgettingTheClient) {
  auto l = ListenWithOptions("127.0.0.1:0", cipher("aes"), 10, 3);
  ASSERT_TRUE(l.err.ok());
  NatRelay nat(l.listener->Addr(), 0);
  // Named copies, not a structured binding: the tasks below capture them.
  const auto opened = openThrough(nat.Addr(), *l.listener, 10, 3);
  const std::shared_ptr<UDPSession> client = opened.first, server = opened.second;
  ASSERT_TRUE(client && server);

  const size_t total = 8 << 20;
  std::atomic<bool> done{false};
  std::thread rebinder([&] {
    for (int i = 0; i < 2 && !done; i++) {
      std::this_thread::sleep_for(300ms);
      nat.Rebind();
    }
  });
  std::thread up([&] { writeStream(*client, 11, total); });
  std::thread down([&] { writeStream(*server, 12, total); });
  size_t atServer = 0;
  std::thread r([&] { atServer = readStream(*server, 11, total); });
  EXPECT_EQ(readStream(*client, 12, total), total);
  r.join();
  up.join();
  down.join();
  done = true;
  rebinder.join();
  EXPECT_EQ(atServer, total);
  EXPECT_GE(nat.Rebinds(), 1u);  // the second may come after the end on a slow machine
  EXPECT_GE(l.listener->Stats().Moved, 1u);
  EXPECT_EQ(l.listener->SessionCount(), 1u);
  EXPECT_FALSE(l.listener->Accept(base::Clock::now() + 50ms).sess) << "a second session opened";
  client->Close();
  server->Close();
  l.listener->Close();
}

// Stands in for a server that keys sessions by the client's address and does not follow a
// move: only datagrams from the first client address it saw get through, and replies go
// back there. Blackout drops everything, both ways, while it is on.
class PinnedRelay {
 public:
  explicit PinnedRelay(const std::string& server)
      : relay_(
            server,
            [this](std::vector<uint8_t> b, const sockaddr_in& from) {
              if (!pinned_) {
                client_ = from;
                pinned_ = true;
              }
              if (from.sin_port != client_.sin_port ||
                  from.sin_addr.s_addr != client_.sin_addr.s_addr) {
                strangers_++;
              } else if (!dark_) {
                relay_.ToServer(b);
              }
            },
            [this](std::vector<uint8_t> b) {
              if (!dark_ && pinned_) relay_.ToClient(b, client_);
            }) {}
  std::string Addr() const { return relay_.Addr(); }
  void Blackout(bool on) { dark_ = on; }
  // Datagrams from a client address other than the first.
  size_t Strangers() const { return strangers_; }

 private:
  bool pinned_ = false;  // the relay's task alone touches these two
  sockaddr_in client_{};
  std::atomic<bool> dark_{false};
  std::atomic<size_t> strangers_{0};
  udpRelay relay_;
};

// A path that goes dark for longer than the silence after which the client picks its route
// again, with no address changed, in the middle of request and response exchanges: the
// client keeps its address and port, so a server that cannot follow a move keeps the
// session, and the exchanges carry on where they stopped. ORVANE_BLACKOUT_MS sets the length
// of the outage (12000 for the long form); it must exceed PATH_REROUTE_SILENCE to matter.
TEST(SessionRoam, ABlackoutWithoutAMoveKeepsTheSessionWithAServerThatCannotFollow) {
  const char* env = std::getenv("ORVANE_BLACKOUT_MS");
  const auto blackout = std::chrono::milliseconds(env ? std::atoi(env) : 4500);
  ASSERT_GT(blackout, PATH_REROUTE_SILENCE + PATH_CHECK_EVERY);
  auto l = ListenWithOptions("127.0.0.1:0", cipher("aes"), 0, 0);
  ASSERT_TRUE(l.err.ok());
  PinnedRelay relay(l.listener->Addr());
  const auto opened = openThrough(relay.Addr(), *l.listener, 0, 0);
  const std::shared_ptr<UDPSession> client = opened.first, server = opened.second;
  ASSERT_TRUE(client && server);
  const std::string clientAddr = client->LocalAddr();

  std::atomic<bool> stop{false};
  std::thread echo([&] {
    std::vector<uint8_t> buf(4096);
    while (!stop) {
      server->SetReadDeadline(base::Clock::now() + 100ms);
      auto r = server->Read(buf.data(), buf.size());
      if (r.n > 0 && server->Write(buf.data(), r.n).err) return;
    }
  });
  // One exchange: 1000 bytes up, the same back; false on a failed or wrong answer.
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(blackout) + 10s;
  uint64_t round = 0;
  auto exchangeOnce = [&] {
    std::vector<uint8_t> out(1000), in(1000);
    for (size_t i = 0; i < out.size(); i++) out[i] = patternByte(round, i);
    round++;
    if (client->Write(out.data(), out.size()).err) return false;
    size_t got = 0;
    client->SetReadDeadline(base::Clock::now() + idle);
    while (got < in.size()) {
      auto r = client->Read(in.data() + got, in.size() - got);
      if (r.err) return false;
      got += r.n;
    }
    return in == out;
  };
  for (int i = 0; i < 20; i++) ASSERT_TRUE(exchangeOnce()) << "before the outage, round " << i;
  std::thread dark([&] {
    relay.Blackout(true);
    std::this_thread::sleep_for(blackout);
    relay.Blackout(false);
  });
  const auto start = base::Clock::now();
  bool ok = true;
  // Exchanges run through the outage (the one under way waits it out) and on after it.
  while (ok && base::Clock::now() - start < blackout + 1s) ok = exchangeOnce();
  for (int i = 0; ok && i < 20; i++) ok = exchangeOnce();
  dark.join();
  stop = true;
  echo.join();
  EXPECT_TRUE(ok) << "an exchange failed after " << round << " rounds";
  EXPECT_EQ(client->LocalAddr(), clientAddr);
  EXPECT_EQ(relay.Strangers(), 0u) << "the client came back from another address";
  client->Close();
  server->Close();
  l.listener->Close();
}

// A datagram captured in the middle of a transfer and sent again from another address: the
// session stays where it is, the transfer completes, and the sender hears nothing.
TEST(SessionRoam, AReplayDuringATransferMovesNothing) {
  auto l = ListenWithOptions("127.0.0.1:0", cipher("aes"), 0, 0);
  ASSERT_TRUE(l.err.ok());
  NatRelay tap(l.listener->Addr(), 4 * REPLAY_RECORDED_PER_SESSION);
  // Named copies, not a structured binding: the tasks below capture them.
  const auto opened = openThrough(tap.Addr(), *l.listener, 0, 0);
  const std::shared_ptr<UDPSession> client = opened.first, server = opened.second;
  ASSERT_TRUE(client && server);
  const std::string where = server->RemoteAddr();

  const size_t total = 8 << 20;
  std::thread up([&] { writeStream(*client, 21, total); });
  RawPeer thief("127.0.0.4");
  std::thread replay([&] {
    ASSERT_TRUE(eventually([&] { return !tap.Kept().empty(); }, 5000ms));
    // Sent again once the original has long arrived (a copy that overtakes it is no replay).
    std::this_thread::sleep_for(100ms);
    auto capture = tap.Kept();
    for (int i = 0; i < 20; i++) {
      thief.sendTo(l.listener->Addr(), capture.data(), capture.size());
      std::this_thread::sleep_for(10ms);
    }
  });
  EXPECT_EQ(readStream(*server, 21, total), total);
  up.join();
  replay.join();
  // Some copies may be lost in a full socket buffer; those that arrived are refused, by
  // the replay memory or for proving nothing new.
  auto refused = [&] { return l.listener->Stats().Strays + l.listener->Stats().Replayed; };
  EXPECT_TRUE(eventually([&] { return refused() > 0; }));
  EXPECT_EQ(l.listener->Stats().Moved, 0u);
  EXPECT_EQ(server->RemoteAddr(), where);
  EXPECT_TRUE(thief.recv(200ms).empty()) << "the replaying address was answered";
  client->Close();
  server->Close();
  l.listener->Close();
}

}  // namespace
}  // namespace kcp
