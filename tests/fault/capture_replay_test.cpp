// A real capture of a client's upload, sent again: from the client's own address and from a
// new one, at once while the session is open and again after it has closed and the listener's
// datagram memory has moved on. Nothing may end, move or open a session, no byte may reach
// the server's reader twice, and no address may draw more than three times what it sent.
// Real UDP sockets on loopback: a client session, a listener and a relay between them that
// records what the client sends.
#include <gtest/gtest.h>
#include <poll.h>

#include <mutex>

#include "base/endian.h"
#include "kcp/listener.h"
#include "tests/kcp/sess_fixture.h"

namespace kcp {
namespace {

using namespace kcp::testing;

// Forwards datagrams between a client (which dials Addr()) and a server; records what the
// client sends while recording is on, and sends captures to the server from the address the
// server knows the client by. Counts the bytes the server sends that way.
class Recorder {
 public:
  explicit Recorder(const std::string& server)
      : relay_(
            server,
            [this](std::vector<uint8_t> b, const sockaddr_in& from) {
              client_ = from;
              if (recording_) {
                std::lock_guard<std::mutex> lk(mu_);
                captured_.push_back(b);
              }
              relay_.ToServer(b);
            },
            [this](std::vector<uint8_t> b) {
              fromServer_ += b.size();
              relay_.ToClient(b, client_);
            }) {}
  std::string Addr() const { return relay_.Addr(); }
  void Record(bool on) { recording_ = on; }
  std::vector<std::vector<uint8_t>> Captured() {
    std::lock_guard<std::mutex> lk(mu_);
    return captured_;
  }
  void SendAsClient(const std::vector<uint8_t>& d) { relay_.ToServer(d); }
  uint64_t FromServer() const { return fromServer_; }

 private:
  sockaddr_in client_{};  // the relay's task alone touches it
  std::atomic<bool> recording_{true};
  std::atomic<uint64_t> fromServer_{0};
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> captured_;
  udpRelay relay_;
};

// Sends every capture from peer (or, peer null, from the client's address), a little apart so
// no socket buffer overflows; the bytes sent.
uint64_t replayAll(const std::vector<std::vector<uint8_t>>& caps, Recorder& rec, RawPeer* peer,
                   const std::string& server) {
  uint64_t bytes = 0;
  for (size_t i = 0; i < caps.size(); i++) {
    if (peer) {
      peer->sendTo(server, caps[i].data(), caps[i].size());
    } else {
      rec.SendAsClient(caps[i]);
    }
    bytes += caps[i].size();
    if (i % 32 == 31) std::this_thread::sleep_for(2ms);
  }
  return bytes;
}

// Bytes arriving at peer within `wait` of quiet.
uint64_t drain(RawPeer& peer, std::chrono::milliseconds wait) {
  uint64_t n = 0;
  for (auto d = peer.recv(wait); !d.empty(); d = peer.recv(wait)) n += d.size();
  return n;
}

// Nothing for the reader of s within wait, and no failure either.
bool quiet(UDPSession& s, std::chrono::milliseconds wait) {
  uint8_t b[64];
  s.SetReadDeadline(base::Clock::now() + wait);
  auto r = s.Read(b, sizeof b);
  if (!r.err.IsTimeout()) ADD_FAILURE() << "read " << r.n << " bytes, " << r.err.Text();
  return r.err.IsTimeout();
}

TEST(CaptureReplay, NothingEndsMovesOrOpensAndNoByteArrivesTwice) {
  constexpr auto REPLAY_WINDOW = 300ms;
  auto l = ListenWithOptions("127.0.0.1:0", cipher("aes"), 10, 3,
                             ListenerMemory{REPLAY_WINDOW, CONV_MEMORY_HORIZON});
  ASSERT_TRUE(l.err.ok()) << l.err.Text();
  Listener& listener = *l.listener;
  Recorder rec(listener.Addr());
  auto d = DialWithOptions(rec.Addr(), cipher("aes"), 10, 3);
  ASSERT_TRUE(d.err.ok());
  const std::shared_ptr<UDPSession> client = d.sess;
  tune(*client);
  // A request and its answer, then an upload with some data coming back meanwhile, so that
  // the client's datagrams carry a una that moves on.
  writeStream(*client, 29, 100);
  auto a = listener.Accept(base::Clock::now() + 2s);
  ASSERT_TRUE(a.sess);
  const std::shared_ptr<UDPSession> server = a.sess;
  tune(*server);
  EXPECT_EQ(readStream(*server, 29, 100), 100u);
  writeStream(*server, 28, 1000);
  EXPECT_EQ(readStream(*client, 28, 1000), 1000u);
  const size_t total = 1 << 20, back = 256 << 10;
  std::thread up([&] { writeStream(*client, 31, total); });
  std::thread down([&] { writeStream(*server, 30, back); });
  size_t down_got = 0;
  std::thread downRead([&] { down_got = readStream(*client, 30, back); });
  EXPECT_EQ(readStream(*server, 31, total), total);
  up.join();
  down.join();
  downRead.join();
  EXPECT_EQ(down_got, back);
  // A short reply: the client acknowledges it, as a genuine client always does.
  writeStream(*server, 32, 1000);
  EXPECT_EQ(readStream(*client, 32, 1000), 1000u);
  std::this_thread::sleep_for(200ms);
  rec.Record(false);
  const auto caps = rec.Captured();
  ASSERT_GT(caps.size(), 700u);
  const std::string where = server->RemoteAddr();
  EXPECT_TRUE(server->Proven());

  // At once, while the session is open: all of it from the client's address, then from a new
  // one, then three of its later datagrams from the client's address half a second apart (an
  // idle session's peer that seems to deny what it acknowledged).
  RawPeer thief("127.0.0.8");
  uint64_t before = rec.FromServer();
  const uint64_t asClient = replayAll(caps, rec, nullptr, listener.Addr());
  std::this_thread::sleep_for(500ms);
  const uint64_t toClient = rec.FromServer() - before;
  const uint64_t asThief = replayAll(caps, rec, &thief, listener.Addr());
  const uint64_t toThief = drain(thief, 500ms);
  before = rec.FromServer();
  uint64_t slow = 0;
  // Data shards (not parity), from the middle of the upload.
  std::vector<size_t> later;
  for (size_t i = caps.size() / 2; i < caps.size() && later.size() < 3; i += 10) {
    auto plain = caps[i];
    cipher("aes")->Decrypt(plain, plain);
    if (plain.size() >= 28 + 24 && base::GetU16(plain.data() + 24) == FEC_TYPE_DATA)
      later.push_back(i);
  }
  ASSERT_EQ(later.size(), 3u);
  for (size_t i : later) {
    rec.SendAsClient(caps[i]);
    slow += caps[i].size();
    std::this_thread::sleep_for(500ms);
  }
  const uint64_t toClientSlow = rec.FromServer() - before;
  std::printf("[ figures  ] open session: replayed %llu + %llu + %llu bytes, answered %llu, %llu, %llu\n",
              static_cast<unsigned long long>(asClient), static_cast<unsigned long long>(asThief),
              static_cast<unsigned long long>(slow), static_cast<unsigned long long>(toClient),
              static_cast<unsigned long long>(toThief),
              static_cast<unsigned long long>(toClientSlow));
  EXPECT_TRUE(quiet(*server, 1500ms)) << "bytes delivered twice, or the session ended";
  EXPECT_TRUE(quiet(*client, 100ms));
  EXPECT_EQ(server->RemoteAddr(), where);
  EXPECT_EQ(listener.Stats().Moved, 0u);
  EXPECT_EQ(listener.SessionCount(), 1u);
  EXPECT_FALSE(listener.Accept(base::Clock::now() + 100ms).sess);
  EXPECT_LE(toClient, 3 * asClient);
  EXPECT_LE(toThief, 3 * asThief);
  EXPECT_LE(toClientSlow, 3 * slow);
  // The session goes on, both ways.
  std::thread more([&] { writeStream(*client, 33, 50000); });
  EXPECT_EQ(readStream(*server, 33, 50000), 50000u);
  more.join();
  writeStream(*server, 34, 50000);
  EXPECT_EQ(readStream(*client, 34, 50000), 50000u);

  // After the session has closed and the datagram memory has forgotten the capture.
  client->Close();
  server->Close();
  ASSERT_EQ(listener.SessionCount(), 0u);
  std::this_thread::sleep_for(2 * REPLAY_WINDOW + 100ms);
  before = rec.FromServer();
  const uint64_t lateClient = replayAll(caps, rec, nullptr, listener.Addr());
  const uint64_t lateThief = replayAll(caps, rec, &thief, listener.Addr());
  const uint64_t toThiefLate = drain(thief, 500ms);
  const uint64_t toClientLate = rec.FromServer() - before;
  std::printf("[ figures  ] closed session: replayed %llu + %llu bytes, answered %llu, %llu\n",
              static_cast<unsigned long long>(lateClient),
              static_cast<unsigned long long>(lateThief),
              static_cast<unsigned long long>(toClientLate),
              static_cast<unsigned long long>(toThiefLate));
  auto late = listener.Accept(base::Clock::now() + 300ms);
  EXPECT_FALSE(late.sess) << "a replay opened a session";
  if (late.sess) {
    EXPECT_TRUE(quiet(*late.sess, 300ms));
    late.sess->Close();
  }
  EXPECT_EQ(listener.SessionCount(), 0u);
  EXPECT_GT(listener.Stats().Replayed, 0u);
  EXPECT_LE(toClientLate, 3 * lateClient);
  EXPECT_LE(toThiefLate, 3 * lateThief);
  listener.Close();
}

}  // namespace
}  // namespace kcp
