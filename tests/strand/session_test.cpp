#include "strand/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tests/strand/socket_conn.h"

using namespace std::chrono_literals;
using base::Clock;
using strand::testing::FaultyConn;
using strand::testing::PushedSocketConn;
using strand::testing::RawPeer;
using strand::testing::SocketConn;
using strand::testing::quietConfig;

namespace strand {

// Reaches into a session for what its peer cannot observe directly.
class SessionTestPeer {
 public:
  static int64_t bucket(Session& s) { return s.bucket_.load(); }
  // Whether a task is reading frames (over a connection with a readable hook).
  static bool reading(Session& s) { return s.kicks_.load() != 0; }
  // Writes queued for the send task, not counting the one it is writing.
  static int queuedWrites(Session& s) {
    base::MutexLock lk(s.sendMu_);
    int n = 0;
    s.sched_.ForEachQueued([&](SendScheduler::Item*) { ++n; });
    return n;
  }
  static void setNextStreamID(Session& s, uint32_t id) {
    base::MutexLock lk(s.nextStreamIDMu_);
    s.nextStreamID_ = id;
  }
};

}  // namespace strand

namespace {

using strand::SessionTestPeer;

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 2s) {
  auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A client session over one end of a socket pair, with a raw frame peer on the other; the
// parameter: whether the connection delivers through the readable hook (its own task then
// handles the frames while nothing must wait), or the receive task reads it.
class RawSessionTest : public ::testing::TestWithParam<bool> {
 protected:
  void open(const strand::Config& cfg = quietConfig(), bool client = true,
            std::vector<int> failWrites = {}) {
    auto [a, b] = strand::testing::socketPair();
    std::shared_ptr<base::StreamConn> conn;
    if (failWrites.empty() && GetParam()) {
      conn = std::make_shared<PushedSocketConn>(a, "local", "remote");
    } else if (failWrites.empty()) {
      conn = std::make_shared<SocketConn>(a, "local", "remote");
    } else {
      conn = std::make_shared<FaultyConn>(std::make_unique<SocketConn>(a), failWrites);
    }
    peer_ = std::make_unique<RawPeer>(b);
    strand::SessionResult r = client ? strand::Client(conn, cfg) : strand::Server(conn, cfg);
    ASSERT_FALSE(r.err) << r.err.Text();
    sess_ = r.session;
  }
  void TearDown() override {
    if (sess_) sess_->Close();
  }
  // Opens a stream from the peer's side and accepts it.
  std::shared_ptr<strand::Stream> acceptFromPeer(uint32_t sid) {
    EXPECT_FALSE(peer_->Send(strand::cmdOpen, sid));
    strand::StreamResult r = sess_->AcceptStream();
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.stream;
  }
  std::unique_ptr<RawPeer> peer_;
  std::shared_ptr<strand::Session> sess_;
};

TEST_P(RawSessionTest, ClientOpensOddIdsServerEvenIds) {
  for (bool client : {true, false}) {
    open(quietConfig(), client);
    for (uint32_t want : client ? std::vector<uint32_t>{3, 5, 7} : std::vector<uint32_t>{2, 4}) {
      strand::StreamResult r = sess_->OpenStream();
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(r.stream->ID(), want);
      RawPeer::Got g = peer_->NextNonPing();
      ASSERT_FALSE(g.err);
      EXPECT_EQ(g.cmd, strand::cmdOpen);
      EXPECT_EQ(g.sid, want);
      EXPECT_TRUE(g.data.empty());
    }
    EXPECT_EQ(sess_->NumStreams(), client ? 3 : 2);
    sess_->Close();
  }
}

// A peer that opens one of this side's ids keeps that stream; the next open skips the id, and
// closing the session reaches both streams.
TEST_P(RawSessionTest, AnIdThePeerOpenedIsSkippedAndBothStreamsClose) {
  open();
  auto theirs = acceptFromPeer(3);
  ASSERT_TRUE(theirs);
  auto ours = sess_->OpenStream().stream;
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->ID(), 5u);
  EXPECT_EQ(sess_->NumStreams(), 2);
  sess_->Close();
  uint8_t b[8];
  for (auto& s : {theirs, ours}) {
    s->SetReadDeadline(Clock::now() + 2s);
    EXPECT_EQ(s->Read(b, sizeof b).err.Text(), "broken pipe") << s->ID();
  }
}

TEST_P(RawSessionTest, IdOverflowRefusesEveryLaterOpenButKeepsStreams) {
  open();
  SessionTestPeer::setNextStreamID(*sess_, 4294967293u);
  strand::StreamResult last = sess_->OpenStream();
  ASSERT_FALSE(last.err);
  EXPECT_EQ(last.stream->ID(), 4294967295u);
  EXPECT_EQ(peer_->NextNonPing().sid, 4294967295u);
  for (int i = 0; i < 3; i++) {
    strand::StreamResult r = sess_->OpenStream();
    EXPECT_EQ(r.err.Text(), "stream id overflows, should start a new connection");
    EXPECT_EQ(r.stream, nullptr);
  }
  const uint8_t msg[] = {'o', 'k'};
  EXPECT_EQ(last.stream->Write(msg, 2).n, 2u);
  RawPeer::Got g = peer_->NextNonPing();
  EXPECT_EQ(g.cmd, strand::cmdData);
  EXPECT_EQ(g.sid, 4294967295u);
  EXPECT_EQ(g.data, std::vector<uint8_t>(msg, msg + 2));
  EXPECT_FALSE(sess_->IsClosed());
}

TEST_P(RawSessionTest, CloseTwiceAndStateAfterwards) {
  open();
  auto s1 = sess_->OpenStream().stream;
  auto s2 = acceptFromPeer(2);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(sess_->NumStreams(), 2);
  EXPECT_FALSE(sess_->Close());  // the connection's own close result
  EXPECT_EQ(sess_->Close().Text(), "broken pipe");
  EXPECT_TRUE(sess_->IsClosed());
  EXPECT_EQ(sess_->NumStreams(), 0);
  EXPECT_EQ(sess_->OpenStream().err.Text(), "broken pipe");
  EXPECT_EQ(sess_->AcceptStream().err.Text(), "broken pipe");
  uint8_t b[4];
  EXPECT_EQ(s1->Read(b, 4).err.Text(), "broken pipe");
  EXPECT_EQ(s2->Write(b, 4).err.Text(), "broken pipe");
  // Closed with its session: no end frame goes out.
  EXPECT_EQ(s1->Close().Text(), "broken pipe");
  // The peer sees the open frame of s1 and then the end of the connection.
  EXPECT_EQ(peer_->NextNonPing().cmd, strand::cmdOpen);
  EXPECT_TRUE(peer_->NextNonPing().err.IsEof());
}

TEST_P(RawSessionTest, ReceiveBudgetPausesAndResumesTheReceiveLoop) {
  strand::Config cfg = quietConfig();
  cfg.MaxReceiveBuffer = 4096;
  open(cfg);
  auto a = acceptFromPeer(2);
  auto b = acceptFromPeer(4);
  ASSERT_TRUE(a && b);
  std::vector<uint8_t> block(4096, 'a');
  const uint8_t x[] = {'x'};
  ASSERT_FALSE(peer_->Send(strand::cmdData, 2, block));
  ASSERT_TRUE(waitFor([&] { return SessionTestPeer::bucket(*sess_) == 0; }));
  ASSERT_FALSE(peer_->Send(strand::cmdData, 2, block));
  ASSERT_FALSE(peer_->Send(strand::cmdData, 4, x));

  // Spent: the second block stays on the wire.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(SessionTestPeer::bucket(*sess_), 0);

  std::vector<uint8_t> got(8192);
  ASSERT_EQ(a->Read(got.data(), 100).n, 100u);
  ASSERT_TRUE(waitFor([&] { return SessionTestPeer::bucket(*sess_) == -3996; }))
      << SessionTestPeer::bucket(*sess_);
  b->SetReadDeadline(Clock::now() + 30ms);
  EXPECT_TRUE(b->Read(got.data(), 1).err.IsTimeout());

  // Back to exactly 0 is still spent; one byte more lets the next frame in.
  ASSERT_EQ(a->Read(got.data(), 3996).n, 3996u);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(SessionTestPeer::bucket(*sess_), 0);
  ASSERT_EQ(a->Read(got.data(), 1).n, 1u);
  b->SetReadDeadline(Clock::now() + 2s);
  base::IoResult r = b->Read(got.data(), 8);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, 1u);
  EXPECT_EQ(got[0], 'x');
  EXPECT_EQ(SessionTestPeer::bucket(*sess_), 1);  // 'x' charged, then given back
}

// A reader that stops must not hold every other stream of the session: once it has taken
// nothing for the stall time and another stream shows it waits (its frame is next, or it was
// opened and got nothing yet), the stalled stream is reset; beside a stream that waits for
// nothing, behind a frame for a stream that is not open, or with resets off, it keeps its
// bytes.
TEST_P(RawSessionTest, StalledStreamIsResetOnlyWhenAnotherStreamWaits) {
  enum class Other { idle, frameWaits, openedSince, frameForNoStream };
  struct Case {
    const char* name;
    std::chrono::milliseconds stall;
    Other other;
    bool reset;
  };
  for (const Case& c : {Case{"another stream's frame waits", 50ms, Other::frameWaits, true},
                        Case{"another stream opened since", 50ms, Other::openedSince, true},
                        Case{"the other stream idle", 50ms, Other::idle, false},
                        // Nobody waits for a frame of a stream that is not open.
                        Case{"a frame for no open stream", 50ms, Other::frameForNoStream, false},
                        Case{"resets off", 0ms, Other::frameWaits, false}}) {
    SCOPED_TRACE(c.name);
    strand::Config cfg = quietConfig();
    cfg.MaxReceiveBuffer = 4096;
    cfg.StalledStreamTimeout = c.stall;
    open(cfg);
    auto b = acceptFromPeer(4);
    auto a = acceptFromPeer(2);
    ASSERT_TRUE(a && b);
    // b has had its answer: on its own it waits for nothing.
    const uint8_t answer[] = {'y'};
    ASSERT_FALSE(peer_->Send(strand::cmdData, 4, answer));
    uint8_t got1[8];
    ASSERT_EQ(b->Read(got1, sizeof got1).n, 1u);
    // Four blocks spend the budget and two more may run over it; with nothing else waiting,
    // a seventh must stay on the wire.
    const bool frameBehind = c.other == Other::frameWaits || c.other == Other::frameForNoStream;
    const int blocks = frameBehind ? 6 : 7;
    std::vector<uint8_t> block(1024);
    for (int i = 0; i < blocks; i++) {
      std::fill(block.begin(), block.end(), static_cast<uint8_t>('a' + i));
      ASSERT_FALSE(peer_->Send(strand::cmdData, 2, block));
    }
    if (frameBehind) {
      const uint8_t x[] = {'x'};
      ASSERT_FALSE(peer_->Send(strand::cmdData, c.other == Other::frameWaits ? 4 : 6, x));
    }
    std::shared_ptr<strand::Stream> opened;
    if (c.other == Other::openedSince) {
      std::this_thread::sleep_for(2 * c.stall);
      strand::StreamResult r = sess_->OpenStream();
      ASSERT_FALSE(r.err) << r.err.Text();
      opened = r.stream;
    }
    std::this_thread::sleep_for(8 * std::max(c.stall, 25ms));
    ASSERT_EQ(a->Broken().Fired(), c.reset);
    if (c.reset) {
      // The new stream's open frame goes out too, before or after the end frame (end frames
      // do not wait behind queued writes).
      std::set<std::pair<uint8_t, uint32_t>> frames;
      for (int i = 0; i < (opened ? 2 : 1); i++) {
        RawPeer::Got g = peer_->NextNonPing();
        frames.insert({g.cmd, g.sid});
      }
      EXPECT_TRUE(frames.count({strand::cmdEnd, 2u}));
      if (opened) {
        EXPECT_TRUE(frames.count({strand::cmdOpen, opened->ID()}));
      }
      EXPECT_EQ(a->Read(got1, sizeof got1).err.Text(), "broken pipe");
    } else {
      // Held at most half over the budget while nothing else competed; every byte kept.
      EXPECT_EQ(SessionTestPeer::bucket(*sess_), c.stall > 0ms ? -2048 : 0);
      std::vector<uint8_t> got(static_cast<size_t>(blocks) * 1024);
      size_t n = 0;
      while (n < got.size()) {
        base::IoResult r = a->Read(got.data() + n, got.size() - n);
        ASSERT_FALSE(r.err) << r.err.Text();
        n += r.n;
      }
      for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], 'a' + i / 1024) << i;
    }
    if (c.other == Other::frameWaits) {
      base::IoResult r = b->Read(got1, sizeof got1);
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(r.n, 1u);
    }
    sess_->Close();
    sess_.reset();
  }
}

// While a slow reader holds the budget, the peer's frames wait unread: that is not silence.
TEST_P(RawSessionTest, WaitingOnTheBudgetIsNotSilence) {
  strand::Config cfg = quietConfig();
  cfg.KeepAliveInterval = 20ms;
  cfg.KeepAliveTimeout = 100ms;
  cfg.MaxReceiveBuffer = 4096;
  open(cfg);
  auto a = acceptFromPeer(2);
  std::vector<uint8_t> block(4096, 'a');
  ASSERT_FALSE(peer_->Send(strand::cmdData, 2, block));
  ASSERT_FALSE(peer_->Send(strand::cmdData, 2, block));
  for (int i = 0; i < 25; i++) {
    ASSERT_FALSE(peer_->Send(strand::cmdPing, 0));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(sess_->IsClosed());
  std::vector<uint8_t> got(8192);
  size_t n = 0;
  while (n < got.size()) {
    base::IoResult r = a->Read(got.data() + n, got.size() - n);
    ASSERT_FALSE(r.err) << r.err.Text();
    n += r.n;
  }
}

TEST_P(RawSessionTest, ClosingAStreamReturnsItsUnreadBytes) {
  open();
  auto s = acceptFromPeer(2);
  std::vector<uint8_t> data(1000, 7);
  ASSERT_FALSE(peer_->Send(strand::cmdData, 2, data));
  const int64_t full = quietConfig().MaxReceiveBuffer;
  ASSERT_TRUE(waitFor([&] { return SessionTestPeer::bucket(*sess_) == full - 1000; }));
  // Data for an id not in the table is dropped without charge.
  ASSERT_FALSE(peer_->Send(strand::cmdData, 40, data));
  ASSERT_FALSE(peer_->Send(strand::cmdEnd, 40));
  ASSERT_FALSE(peer_->Send(strand::cmdPing, 0));
  auto marker = acceptFromPeer(42);  // frames are handled in order: the three above are done
  EXPECT_EQ(SessionTestPeer::bucket(*sess_), full - 1000);

  EXPECT_EQ(sess_->NumStreams(), 2);
  EXPECT_FALSE(s->Close());
  EXPECT_EQ(SessionTestPeer::bucket(*sess_), full);
  EXPECT_EQ(sess_->NumStreams(), 1);
  RawPeer::Got g = peer_->NextNonPing();
  EXPECT_EQ(g.cmd, strand::cmdEnd);
  EXPECT_EQ(g.sid, 2u);
}

TEST_P(RawSessionTest, BadFramesCloseTheSession) {
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
  } cases[] = {
      {"command 4", {1, 4, 0, 0, 2, 0, 0, 0}},
      {"version 2", {2, strand::cmdPing, 0, 0, 0, 0, 0, 0}},
      {"connection ends mid-header", {1, 2, 0}},
  };
  for (const Case& c : cases) {
    open();
    auto s = acceptFromPeer(2);
    base::IoResult r;
    std::thread reader([&] {
      uint8_t b[8];
      r = s->Read(b, sizeof b);
    });
    std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(peer_->SendBytes(c.wire));
    if (std::string(c.name) == "connection ends mid-header") peer_->conn().Close();
    reader.join();
    EXPECT_EQ(r.err.Text(), "broken pipe") << c.name;
    EXPECT_TRUE(sess_->IsClosed()) << c.name;
    sess_.reset();
  }
}

TEST_P(RawSessionTest, SilentPeerIsClosedOneTimeoutAfterItsLastFrame) {
  strand::Config cfg = strand::StandardConfig();
  cfg.KeepAliveInterval = 100ms;
  cfg.KeepAliveTimeout = 300ms;
  open(cfg);
  // The peer sends one frame, then nothing; it watches our pings until the connection ends.
  std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(peer_->Send(strand::cmdPing, 0));
  auto lastFrame = Clock::now();
  int pings = 0;
  for (;;) {
    RawPeer::Got g = peer_->Next();
    if (g.err) break;
    EXPECT_EQ(g.cmd, strand::cmdPing);
    EXPECT_EQ(g.sid, 0u);
    pings++;
  }
  auto closedAfter = Clock::now() - lastFrame;
  EXPECT_TRUE(sess_->IsClosed());
  EXPECT_GE(closedAfter, cfg.KeepAliveTimeout);
  // Measured from the frame, not from a check period that may have begun before it.
  EXPECT_LT(closedAfter, cfg.KeepAliveTimeout + 200ms);
  EXPECT_GE(pings, 2);  // about one per interval until the close
  EXPECT_LE(pings, 5);
}

TEST_P(RawSessionTest, PingingPeerKeepsTheSessionOpen) {
  // Pings slower than our interval but well inside the time-out: a check that confused the
  // two periods would close the session.
  strand::Config cfg = strand::StandardConfig();
  cfg.KeepAliveInterval = 40ms;
  cfg.KeepAliveTimeout = 400ms;
  open(cfg);
  for (int i = 0; i < 15; i++) {
    ASSERT_FALSE(peer_->Send(strand::cmdPing, 0));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(sess_->IsClosed());
}

// The send path stuck for good (a transport waiting for window room its vanished peer never
// gives), a stream in the middle of a Write: the keep-alive still closes the session, every
// stream gets an error rather than an end, and closing a stream never waits on that path.
TEST(Session, SilentPeerClosesTheSessionWhateverTheSendPathIsDoing) {
  strand::Config cfg = strand::StandardConfig();
  cfg.KeepAliveInterval = 50ms;
  cfg.KeepAliveTimeout = 300ms;
  auto [a, b] = strand::testing::socketPair();
  RawPeer peer(b);
  auto conn = std::make_shared<strand::testing::StallingConn>(std::make_unique<SocketConn>(a));
  auto sess = strand::Client(conn, cfg).session;
  ASSERT_TRUE(sess);
  auto writer = sess->OpenStream().stream;
  auto reader = sess->OpenStream().stream;
  auto closer = sess->OpenStream().stream;
  ASSERT_TRUE(writer && reader && closer);
  conn->Stall();
  const auto stalledAt = Clock::now();

  std::vector<uint8_t> data(100000, 7);
  base::IoResult w, r;
  std::thread writing([&] { w = writer->Write(data.data(), data.size()); });
  std::thread reading([&] {
    uint8_t buf[16];
    r = reader->Read(buf, sizeof buf);
  });
  ASSERT_TRUE(conn->WaitBlocked(2s));
  auto closeStart = Clock::now();
  EXPECT_FALSE(closer->Close());
  EXPECT_LT(Clock::now() - closeStart, 100ms);

  ASSERT_TRUE(waitFor([&] { return sess->IsClosed(); }, 3s));
  EXPECT_LT(Clock::now() - stalledAt, cfg.KeepAliveTimeout + 500ms);
  writing.join();
  reading.join();
  EXPECT_EQ(w.err.Text(), "broken pipe");
  EXPECT_EQ(r.err.Text(), "broken pipe");
  EXPECT_FALSE(r.err.IsEof());
  EXPECT_EQ(writer->Close().Text(), "broken pipe");
}

TEST_P(RawSessionTest, LongestKeepAliveNeverFires) {
  strand::Config cfg = strand::StandardConfig();
  cfg.KeepAliveInterval = cfg.KeepAliveTimeout = std::chrono::nanoseconds::max();
  open(cfg);
  auto s = sess_->OpenStream().stream;
  ASSERT_TRUE(s);
  EXPECT_EQ(peer_->Next().cmd, strand::cmdOpen);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sess_->IsClosed());
}

TEST_P(RawSessionTest, AcceptStreamDeadlineAndWaiting) {
  open();
  sess_->SetDeadline(Clock::now() - 1s);
  auto t0 = Clock::now();
  strand::StreamResult r = sess_->AcceptStream();
  EXPECT_EQ(r.err.Text(), "i/o timeout");
  EXPECT_TRUE(r.err.IsTimeout());
  EXPECT_TRUE(r.err.IsTemporary());
  EXPECT_LT(Clock::now() - t0, 1s);

  sess_->SetDeadline(base::kNoDeadline);
  std::thread opener([&] {
    std::this_thread::sleep_for(30ms);
    peer_->Send(strand::cmdOpen, 8);
    peer_->Send(strand::cmdOpen, 8);  // a second open of the same id is ignored
  });
  r = sess_->AcceptStream();
  opener.join();
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.stream->ID(), 8u);
  EXPECT_EQ(r.stream->LocalAddr(), "local");
  EXPECT_EQ(r.stream->RemoteAddr(), "remote");

  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    sess_->Close();
  });
  EXPECT_EQ(sess_->AcceptStream().err.Text(), "broken pipe");
  closer.join();
}

TEST_P(RawSessionTest, FailedWriteGoesToItsWriterOnly) {
  // Write 0 is the open frame of the first stream, write 2 the second data frame.
  open(quietConfig(), true, {0, 2});
  strand::StreamResult failed = sess_->OpenStream();
  EXPECT_EQ(failed.err.Text(), "writeFrame: injected write failure");
  EXPECT_EQ(sess_->NumStreams(), 0);
  auto s = sess_->OpenStream().stream;  // write 1
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ID(), 5u);  // the failed open used up id 3
  const uint8_t msg[] = {'h', 'i'};
  base::IoResult r = s->Write(msg, 2);  // write 2
  EXPECT_EQ(r.err.Text(), "injected write failure");
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(sess_->IsClosed());
  r = s->Write(msg, 2);  // write 3
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 2u);
  RawPeer::Got g = peer_->NextNonPing();
  EXPECT_EQ(g.cmd, strand::cmdOpen);
  EXPECT_EQ(g.sid, 5u);
  g = peer_->NextNonPing();
  EXPECT_EQ(g.cmd, strand::cmdData);
  EXPECT_EQ(g.data, std::vector<uint8_t>(msg, msg + 2));
}

// A long write goes out in several writes of the connection; one failing in the middle
// ends it with the payload of the frames written before, and the next write is whole.
TEST_P(RawSessionTest, WriteFailingInTheMiddleOfARunCountsWhatWentOut) {
  open(quietConfig(), true, {2});  // write 0 is the open frame, 1 the start of the run
  auto s = sess_->OpenStream().stream;
  ASSERT_TRUE(s);
  std::vector<uint8_t> data(200000);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 31 + i / 4096);
  base::IoResult r = s->Write(data.data(), data.size());
  EXPECT_EQ(r.err.Text(), "injected write failure");
  EXPECT_GT(r.n, 0u);
  EXPECT_LT(r.n, data.size());
  EXPECT_EQ(r.n % 4096, 0u);
  EXPECT_FALSE(sess_->IsClosed());
  const uint8_t mark[] = {'z'};
  EXPECT_EQ(s->Write(mark, 1).n, 1u);
  // On the wire: exactly the counted bytes, intact, then the next write's frame.
  EXPECT_EQ(peer_->NextNonPing().cmd, strand::cmdOpen);
  size_t at = 0;
  for (;;) {
    RawPeer::Got g = peer_->NextNonPing();
    ASSERT_FALSE(g.err);
    ASSERT_EQ(g.cmd, strand::cmdData);
    if (at == r.n) {
      EXPECT_EQ(g.data, std::vector<uint8_t>(mark, mark + 1));
      break;
    }
    ASSERT_LE(at + g.data.size(), r.n);
    EXPECT_TRUE(std::equal(g.data.begin(), g.data.end(), data.begin() + at));
    at += g.data.size();
  }
}

// Lets a given number of Writes through and holds the rest until more are allowed, as a
// transport that takes no more until its link has drained.
class GatedConn : public base::StreamConn {
 public:
  explicit GatedConn(int fd) : inner_(fd) {}
  base::IoResult Read(uint8_t* buf, size_t len) override { return inner_.Read(buf, len); }
  base::IoResult Write(const uint8_t* buf, size_t len) override {
    {
      std::unique_lock<std::mutex> lk(mu_);
      waiting_++;
      cv_.wait(lk, [&] { return permits_ > 0 || closed_; });
      waiting_--;
      if (permits_ > 0) permits_--;
    }
    return inner_.Write(buf, len);
  }
  base::Error Close() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return inner_.Close();
  }
  void Shut() {
    std::lock_guard<std::mutex> lk(mu_);
    permits_ = 0;
  }
  void Allow(int64_t n) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      permits_ += n;
    }
    cv_.notify_all();
  }
  // A write waits at the gate with no permit left.
  bool Held() {
    std::lock_guard<std::mutex> lk(mu_);
    return waiting_ > 0 && permits_ == 0;
  }

 private:
  SocketConn inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t permits_ = INT64_MAX;
  int waiting_ = 0;
  bool closed_ = false;
};

// Two streams with long writes through a gated connection, each given turns, then a short
// write from a third; the data frames in the order they reached the peer.
struct LoadedSession {
  std::shared_ptr<GatedConn> conn;
  std::unique_ptr<RawPeer> peer;
  std::shared_ptr<strand::Session> sess;
  std::vector<std::thread> writers;
  std::vector<uint8_t> bulk = std::vector<uint8_t>(1 << 20, 0xb5);

  void start(int turnsBeforeSmall) {
    auto [a, b] = strand::testing::socketPair();
    conn = std::make_shared<GatedConn>(a);
    peer = std::make_unique<RawPeer>(b);
    sess = strand::Client(conn, quietConfig()).session;
    ASSERT_TRUE(sess);
    auto s1 = sess->OpenStream().stream, s2 = sess->OpenStream().stream;
    auto small = sess->OpenStream().stream;
    ASSERT_TRUE(s1 && s2 && small);
    conn->Shut();
    for (auto& s : {s1, s2}) {
      writers.emplace_back([this, s] { s->Write(bulk.data(), bulk.size()); });
    }
    // One frame in flight, held; the other stream's write queued behind it.
    ASSERT_TRUE(waitFor([&] { return conn->Held() && SessionTestPeer::queuedWrites(*sess) == 1; }));
    conn->Allow(turnsBeforeSmall);
    ASSERT_TRUE(waitFor([&] { return conn->Held() && SessionTestPeer::queuedWrites(*sess) == 1; }));
    writers.emplace_back([small] {
      const uint8_t req[100] = {};
      small->Write(req, sizeof req);
    });
    ASSERT_TRUE(waitFor([&] { return SessionTestPeer::queuedWrites(*sess) == 2; }));
    conn->Allow(INT64_MAX / 2);
  }
  // The ids of the data frames that carry the first `bytes` payload bytes.
  std::vector<uint32_t> dataFrames(size_t bytes, std::map<uint32_t, size_t>* perStream) {
    std::vector<uint32_t> ids;
    for (size_t got = 0; got < bytes;) {
      RawPeer::Got g = peer->NextNonPing();
      EXPECT_FALSE(g.err);
      if (g.err) break;
      if (g.cmd != strand::cmdData) continue;
      ids.push_back(g.sid);
      (*perStream)[g.sid] += g.data.size();
      got += g.data.size();
    }
    return ids;
  }
  ~LoadedSession() {
    if (sess) sess->Close();
    for (auto& t : writers) t.join();
  }
};

TEST(SessionSendOrder, AShortWriteOvertakesTheFramesOfEveryBulkStream) {
  LoadedSession l;
  l.start(4);
  if (HasFatalFailure()) return;
  std::map<uint32_t, size_t> bytes;
  std::vector<uint32_t> ids = l.dataFrames(64 * 1024, &bytes);
  // The four allowed frames and the one held in flight went out in turn; the short write's
  // frame comes next, before either bulk stream's next frame.
  ASSERT_GE(ids.size(), 7u);
  EXPECT_EQ(ids[5], 7u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(ids[0], ids[2]);
  EXPECT_EQ(ids[1], ids[3]);
  EXPECT_EQ(bytes[7], 100u);
}

TEST(SessionSendOrder, TwoBulkStreamsShareByBytes) {
  LoadedSession l;
  l.start(0);
  if (HasFatalFailure()) return;
  std::map<uint32_t, size_t> bytes;
  l.dataFrames(1 << 20, &bytes);
  double share = static_cast<double>(bytes[3]) / static_cast<double>(bytes[3] + bytes[5]);
  EXPECT_NEAR(share, 0.5, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Readers, RawSessionTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "Pushed" : "Pulled";
                         });

// Over a connection that delivers from its own task, that task never waits: with the accept
// backlog full and then the budget spent, it goes on taking bytes, and the receive task
// handles what must wait. Every stream's bytes arrive in order across these hand-overs, and
// the reading returns to the connection's task once the readers have caught up.
TEST(Session, PushedFramesNeverHoldTheConnectionsTask) {
  strand::Config cfg = quietConfig();
  cfg.MaxReceiveBuffer = 4096;
  cfg.StalledStreamTimeout = 0s;  // the streams are read only at the end
  auto [a, b] = strand::testing::socketPair();
  auto conn = std::make_shared<PushedSocketConn>(a);
  RawPeer peer(b);
  auto sess = strand::Client(conn, cfg).session;
  ASSERT_TRUE(sess);

  // Opens beyond the backlog, then data frames of two streams, interleaved, of varying sizes,
  // several times the budget in all.
  constexpr uint32_t OPENS = 1100;
  constexpr uint32_t FIRST = 2, SECOND = 4;
  auto pattern = [](uint32_t sid, size_t i) {
    return static_cast<uint8_t>(i * 13 + sid + i / 251);
  };
  std::vector<uint8_t> wire;
  auto frame = [&](uint8_t cmd, uint32_t sid, std::span<const uint8_t> data = {}) {
    size_t at = wire.size();
    wire.resize(at + strand::HEADER_SIZE + data.size());
    strand::encodeFrame(strand::newFrame(cmd, sid, data), wire.data() + at);
  };
  for (uint32_t i = 0; i < OPENS; i++) frame(strand::cmdOpen, FIRST + 2 * i);
  size_t sent[2] = {0, 0};
  std::mt19937 rng(5);
  for (int k = 0; k < 60; k++) {
    const uint32_t sid = k % 2 ? SECOND : FIRST;
    std::vector<uint8_t> data(1 + rng() % 3000);
    for (auto& c : data) c = pattern(sid, sent[k % 2]++);
    frame(strand::cmdData, sid, data);
  }
  ASSERT_GT(sent[0] + sent[1], 10 * static_cast<size_t>(cfg.MaxReceiveBuffer));
  ASSERT_FALSE(peer.SendBytes(wire));
  ASSERT_TRUE(waitFor([&] { return conn->Taken() == wire.size(); }, 5s))
      << conn->Taken() << " of " << wire.size();

  std::vector<std::shared_ptr<strand::Stream>> accepted;
  for (uint32_t i = 0; i < OPENS; i++) {
    strand::StreamResult r = sess->AcceptStream();
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_EQ(r.stream->ID(), FIRST + 2 * i);
    accepted.push_back(r.stream);
  }
  size_t matched[2] = {0, 0};
  std::vector<std::thread> readers;
  for (int j = 0; j < 2; j++) {
    readers.emplace_back([&, j] {
      strand::Stream& s = *accepted[j];
      uint8_t buf[700];
      while (matched[j] < sent[j]) {
        base::IoResult r = s.Read(buf, sizeof buf);
        for (size_t i = 0; i < r.n; i++, matched[j]++) {
          if (buf[i] != pattern(s.ID(), matched[j])) return;
        }
        if (r.err) return;
      }
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(matched[0], sent[0]);
  EXPECT_EQ(matched[1], sent[1]);
  ASSERT_TRUE(waitFor([&] { return !SessionTestPeer::reading(*sess); }));

  // Given back, the reading goes on from the connection's task.
  const uint8_t tail[] = {'e', 'n', 'd'};
  ASSERT_FALSE(peer.Send(strand::cmdData, FIRST, tail));
  uint8_t got[8];
  base::IoResult r = accepted[0]->Read(got, sizeof got);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(got, got + r.n), "end");
  EXPECT_TRUE(waitFor([&] { return !SessionTestPeer::reading(*sess); }));
  EXPECT_FALSE(sess->IsClosed());
  sess->Close();
}

TEST(Session, InvalidConfigCreatesNothing) {
  auto [a, b] = strand::testing::socketPair();
  auto conn = std::make_shared<SocketConn>(a);
  SocketConn other(b);
  strand::Config cfg = strand::StandardConfig();
  cfg.KeepAliveInterval = 31s;
  strand::SessionResult r = strand::Client(conn, cfg);
  EXPECT_EQ(r.err.Text(), "keep-alive timeout must be larger than keep-alive interval");
  EXPECT_EQ(r.session, nullptr);
  EXPECT_EQ(conn.use_count(), 1);
}

TEST(Session, ReleasedOnceClosedAndDropped) {
  auto [a, b] = strand::testing::socketPair();
  auto client = strand::Client(std::make_shared<SocketConn>(a)).session;
  auto server = strand::Server(std::make_shared<SocketConn>(b)).session;
  auto s = client->OpenStream().stream;
  auto t = server->AcceptStream().stream;
  ASSERT_TRUE(s && t);
  std::weak_ptr<strand::Session> wc = client, ws = server;
  client->Close();
  s.reset();
  t.reset();
  client.reset();
  server.reset();  // closes itself when the connection ends
  EXPECT_TRUE(waitFor([&] { return wc.expired(); }));
  EXPECT_TRUE(waitFor([&] { return ws.expired(); }));
}

// The user's Close and the receive task's own close on the ended connection race; whichever
// wins, every stream's waiting reader must be woken.
TEST(Session, CloseRacingTheEndedConnectionWakesEveryReader) {
  constexpr int ROUNDS = 100;
  constexpr int STREAMS = 20;
  for (int round = 0; round < ROUNDS; round++) {
    auto [a, b] = strand::testing::socketPair();
    auto client = strand::Client(std::make_shared<SocketConn>(a)).session;
    auto server = strand::Server(std::make_shared<SocketConn>(b)).session;
    std::vector<std::shared_ptr<strand::Stream>> ours;
    auto ended = std::make_shared<std::atomic<int>>(0);
    std::vector<std::thread> readers;
    for (int i = 0; i < STREAMS; i++) ours.push_back(client->OpenStream().stream);
    for (int i = 0; i < STREAMS; i++) {
      auto t = server->AcceptStream().stream;
      ASSERT_TRUE(t);
      readers.emplace_back([t, ended] {
        uint8_t buf[16];
        while (!t->Read(buf, sizeof buf).err) {
        }
        (*ended)++;
      });
    }
    client->Close();
    server->Close();
    if (!waitFor([&] { return ended->load() == STREAMS; }, 5s)) {
      for (auto& t : readers) t.detach();  // they would never return
      FAIL() << "round " << round << ": " << STREAMS - ended->load() << " readers never woke";
    }
    for (auto& t : readers) t.join();
  }
}

// Two real sessions over a socket pair: many streams in both directions at once, with
// write sizes that straddle the frame size, every byte checked.
TEST(Session, HundredStreamsBothWaysEveryByteChecked) {
  constexpr int STREAMS = 100;
  constexpr size_t BYTES = 100000;
  auto [a, b] = strand::testing::socketPair();
  auto client = strand::Client(std::make_shared<SocketConn>(a)).session;
  auto server = strand::Server(std::make_shared<SocketConn>(b)).session;
  ASSERT_TRUE(client && server);

  auto pattern = [](uint32_t sid, bool up, size_t i) {
    return static_cast<uint8_t>((i * 131 + sid * 7 + (up ? 1 : 0)) ^ (i >> 8));
  };
  auto sender = [&](std::shared_ptr<strand::Stream> s, bool up) {
    std::mt19937 rng(s->ID() * 2 + up);
    std::vector<uint8_t> buf(BYTES);
    for (size_t i = 0; i < BYTES; i++) buf[i] = pattern(s->ID(), up, i);
    size_t off = 0;
    while (off < BYTES) {
      size_t n = std::min<size_t>(BYTES - off, 1 + rng() % 10000);
      base::IoResult r = s->Write(buf.data() + off, n);
      if (r.err || r.n != n) return false;
      off += n;
    }
    return true;
  };
  // Reads BYTES bytes; returns how many matched the pattern in order before a mismatch.
  auto receiver = [&](std::shared_ptr<strand::Stream> s, bool up) {
    std::vector<uint8_t> buf(5000);
    size_t got = 0;
    while (got < BYTES) {
      base::IoResult r = s->Read(buf.data(), buf.size());
      for (size_t i = 0; i < r.n; i++, got++) {
        if (buf[i] != pattern(s->ID(), up, got)) return got;
      }
      if (r.err) break;
    }
    return got;
  };

  std::vector<std::shared_ptr<strand::Stream>> ours, theirs;
  for (int i = 0; i < STREAMS; i++) ours.push_back(client->OpenStream().stream);
  for (int i = 0; i < STREAMS; i++) theirs.push_back(server->AcceptStream().stream);
  std::vector<std::thread> threads;
  std::vector<int> sent(2 * STREAMS, 0);
  std::vector<size_t> received(2 * STREAMS, 0);
  for (int i = 0; i < STREAMS; i++) {
    ASSERT_TRUE(ours[i] && theirs[i]);
    ASSERT_EQ(ours[i]->ID(), theirs[i]->ID());
    threads.emplace_back([&, i] { sent[2 * i] = sender(ours[i], true); });
    threads.emplace_back([&, i] { sent[2 * i + 1] = sender(theirs[i], false); });
    threads.emplace_back([&, i] { received[2 * i] = receiver(theirs[i], true); });
    threads.emplace_back([&, i] { received[2 * i + 1] = receiver(ours[i], false); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < STREAMS; i++) {
    EXPECT_TRUE(sent[2 * i] && sent[2 * i + 1]) << i;
    EXPECT_EQ(received[2 * i], BYTES) << "client to server, stream " << i;
    EXPECT_EQ(received[2 * i + 1], BYTES) << "server to client, stream " << i;
  }
  // Closing one end: the other reads end of stream and closes its own.
  for (int i = 0; i < STREAMS; i++) EXPECT_FALSE(ours[i]->Close());
  uint8_t one;
  for (int i = 0; i < STREAMS; i++) EXPECT_TRUE(theirs[i]->Read(&one, 1).err.IsEof());
  EXPECT_TRUE(waitFor([&] { return server->NumStreams() == 0; }));
  EXPECT_EQ(client->NumStreams(), 0);
  client->Close();
  server->Close();
}

}  // namespace
