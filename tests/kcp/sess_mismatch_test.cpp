// What sessions and listeners tell of a peer whose settings differ, over real UDP sockets: a
// wrong key at both ends, a port that refuses, FEC settings that differ; that a healthy pair
// tells nothing; and that a session's trouble lasts only until its peer is heard again.
#include <gtest/gtest.h>

#include <optional>

#include "kcp/mismatch.h"
#include "tests/client/log_capture.h"
#include "tests/kcp/sess_fixture.h"

namespace kcp {
namespace {

using namespace kcp::testing;
using client::logCapture;

// Whether a line holding every one of parts has been logged.
bool logged(logCapture& logs, std::initializer_list<std::string> parts) {
  for (const std::string& l : logs.Lines()) {
    bool all = true;
    for (const std::string& p : parts) all = all && l.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

size_t warnings(logCapture& logs) {
  size_t n = 0;
  for (const std::string& l : logs.Lines()) n += l.rfind("warning:", 0) == 0;
  return n;
}

// A datagram of the peer holding one segment of conv, behind an FEC header of (seqid, type)
// when given, sealed with block: a window-size segment, or with a payload the first data.
std::vector<uint8_t> peerDatagram(const BlockCrypt& block, uint32_t conv,
                                  std::optional<std::pair<uint32_t, uint16_t>> fec = {},
                                  const std::string& payload = "") {
  static uint8_t nonce = 0;
  const size_t off = fec ? 28 : 20;
  std::vector<uint8_t> d(off + SEGMENT_HEADER_SIZE + payload.size(), 0);
  if (fec) {
    base::PutU32(d.data() + 20, fec->first);
    base::PutU16(d.data() + 24, fec->second);
    base::PutU16(d.data() + 26, static_cast<uint16_t>(d.size() - 26));
  }
  uint8_t* seg = d.data() + off;
  base::PutU32(seg, conv);
  seg[4] = payload.empty() ? CMD_WINDOW_SIZE : CMD_PUSH;
  base::PutU16(seg + 6, 32);
  base::PutU32(seg + 20, static_cast<uint32_t>(payload.size()));
  std::memcpy(seg + SEGMENT_HEADER_SIZE, payload.data(), payload.size());
  sealForPeer(block, d.data(), d.size(), ++nonce);
  return d;
}

// A session dialled to a raw peer that plays the server.
struct rawServer {
  RawPeer peer;
  std::shared_ptr<BlockCrypt> block = cipher("aes");
  std::shared_ptr<UDPSession> sess;
  rawServer(int ds, int ps) {
    auto d = DialWithOptions(peer.Addr(), block, ds, ps);
    EXPECT_TRUE(d.err.ok()) << d.err.Text();
    sess = d.sess;
  }
  ~rawServer() { sess->Close(); }
  void send(const std::vector<uint8_t>& d) { peer.sendTo(sess->LocalAddr(), d.data(), d.size()); }
};

TEST(SessMismatch, AWrongKeyIsToldAtBothEnds) {
  Mismatches().Forget();
  logCapture logs;
  auto l = ListenWithOptions("127.0.0.1:0", cipher("aes", 7), 0, 0);
  ASSERT_TRUE(l.err.ok());
  auto d = DialWithOptions(l.listener->Addr(), cipher("aes", 99), 0, 0);
  ASSERT_TRUE(d.err.ok());
  tune(*d.sess);
  d.sess->SetAnswerWait(400ms);
  const uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
  const auto t0 = base::Clock::now();
  ASSERT_EQ(d.sess->Write(hello, sizeof hello).n, sizeof hello);
  const std::string client = d.sess->LocalAddr(), server = l.listener->Addr();
  EXPECT_TRUE(eventually([&] {
    return logged(logs, {"warning: ", " from " + client + " fail",
                         " checksum: do -key and -crypt match the client's?"});
  })) << "the listener did not tell";
  EXPECT_TRUE(eventually([&] {
    return logged(logs, {"warning: no answer from " + server + " in 400 ms: is the server running",
                         "-key, -crypt"});
  })) << "the client did not tell";
  EXPECT_GE(base::Clock::now() - t0, 400ms) << "told before the answer wait was over";
  EXPECT_EQ(d.sess->Trouble().rfind("no answer from " + server + " in 400 ms", 0), 0u)
      << d.sess->Trouble();
  EXPECT_TRUE(l.listener->Accept(base::Clock::now() + 100ms).err.IsTimeout());
  d.sess->Close();
  l.listener->Close();
}

// The last datagram of an exchange is an acknowledgement, which asks for no answer: the
// silence after it is no silence to tell of. Shards that fit tell nothing either.
TEST(SessMismatch, AHealthyPairTellsNothing) {
  Mismatches().Forget();
  logCapture logs;
  auto p = makePair("aes", 10, 3);
  ASSERT_TRUE(p->server);
  p->client->SetAnswerWait(100ms);
  exchange(*p, 300000);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(warnings(logs), 0u);
  EXPECT_EQ(p->client->Trouble(), "");
  EXPECT_EQ(p->server->Trouble(), "");
}

TEST(SessMismatch, APortThatRefusesIsToldAndEndsTheSession) {
  Mismatches().Forget();
  logCapture logs;
  std::string closed;
  {
    RawPeer gone;
    closed = gone.Addr();
  }
  auto d = DialWithOptions(closed, cipher("aes"), 0, 0);
  ASSERT_TRUE(d.err.ok());
  d.sess->SetAnswerWait(200ms);
  d.sess->SetRefusedGrace(800ms);
  const uint8_t b[3] = {1, 2, 3};
  ASSERT_EQ(d.sess->Write(b, sizeof b).n, sizeof b);
  EXPECT_TRUE(eventually([&] {
    return logged(logs, {"warning: no answer from " + closed +
                         " in 200 ms: its port refuses datagrams: is the server running there?"});
  })) << "the silence was not told";
  EXPECT_TRUE(eventually([&] {
    return d.sess->Trouble() == closed + " refuses datagrams: is the server running there?";
  })) << d.sess->Trouble();
  EXPECT_TRUE(logged(logs, {"warning: " + closed + " refuses ", "datagrams"}));
  uint8_t buf[8];
  EXPECT_NE(d.sess->Read(buf, sizeof buf).err.Text().find("connection refused"), std::string::npos);
  d.sess->Close();
}

TEST(SessMismatch, FECSettingsThatDifferAreTold) {
  // The peer uses FEC and the listener does not: its session was opened by a datagram with an
  // FEC header where a segment should be.
  {
    Mismatches().Forget();
    logCapture logs;
    auto l = ListenWithOptions("127.0.0.1:0", cipher("aes"), 0, 0);
    ASSERT_TRUE(l.err.ok());
    auto d = DialWithOptions(l.listener->Addr(), cipher("aes"), 10, 3);
    ASSERT_TRUE(d.err.ok());
    const uint8_t b[3] = {1, 2, 3};
    ASSERT_EQ(d.sess->Write(b, sizeof b).n, sizeof b);
    const std::string client = d.sess->LocalAddr();
    EXPECT_TRUE(eventually([&] {
      return logged(logs, {"warning: ", "from " + client, "FEC headers and we use none",
                           "match the client's?"});
    }));
    auto a = l.listener->Accept(base::Clock::now() + 2s);
    ASSERT_TRUE(a.err.ok());
    EXPECT_EQ(a.sess->Trouble(), "datagrams from " + client +
                                     " carry FEC headers and we use none: do -datashard and "
                                     "-parityshard match the client's?");
    a.sess->Close();
    d.sess->Close();
    l.listener->Close();
  }
  struct {
    const char* name;
    int ds, ps;
    std::vector<std::optional<std::pair<uint32_t, uint16_t>>> datagrams;
    const char* want;  // in the one line told
  } cases[] = {
      {"no FEC header", 10, 3, {std::nullopt}, "carries no FEC header and we use 10+3 shards"},
      // Seqid 2 is the parity position of a group of 2 + 1; 0 and 4 fit.
      {"other shard counts",
       2,
       1,
       {{{0, FEC_TYPE_DATA}}, {{4, FEC_TYPE_DATA}}, {{2, FEC_TYPE_DATA}}},
       "1 shard from 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    Mismatches().Forget();
    logCapture logs;
    rawServer s(c.ds, c.ps);
    // With a payload: a datagram without an FEC header is long enough for a session with one.
    for (const auto& fec : c.datagrams)
      s.send(peerDatagram(*s.block, s.sess->GetConv(), fec, "12345678"));
    EXPECT_TRUE(eventually([&] { return logged(logs, {"warning: ", c.want}); })) << c.name;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(warnings(logs), 1u) << c.name;
    EXPECT_NE(s.sess->Trouble().find("do -datashard and -parityshard match the server's?"),
              std::string::npos)
        << c.name << ": " << s.sess->Trouble();
  }
}

TEST(SessMismatch, TroubleLastsUntilThePeerIsHeardAgain) {
  Mismatches().Forget();
  logCapture logs;
  rawServer s(0, 0);
  s.send(peerDatagram(*cipher("aes", 99), s.sess->GetConv()));
  EXPECT_TRUE(eventually([&] { return !s.sess->Trouble().empty(); }));
  EXPECT_EQ(s.sess->Trouble(), "datagrams from " + s.peer.Addr() +
                                   " fail their checksum: do -key and -crypt match the server's?");
  s.send(peerDatagram(*s.block, s.sess->GetConv()));
  EXPECT_TRUE(eventually([&] { return s.sess->Trouble().empty(); })) << s.sess->Trouble();
}

}  // namespace
}  // namespace kcp
