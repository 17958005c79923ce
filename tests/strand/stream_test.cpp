#include "strand/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "strand/session.h"
#include "tests/strand/socket_conn.h"

using namespace std::chrono_literals;
using base::Clock;
using strand::testing::RawPeer;
using strand::testing::SocketConn;
using strand::testing::quietConfig;

namespace {

// One client stream over a socket pair, with a raw frame peer on the other end.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [a, b] = strand::testing::socketPair();
    peer_ = std::make_unique<RawPeer>(b);
    sess_ = strand::Client(std::make_shared<SocketConn>(a), quietConfig()).session;
    ASSERT_TRUE(sess_);
    stream_ = sess_->OpenStream().stream;
    ASSERT_TRUE(stream_);
    RawPeer::Got open = peer_->NextNonPing();
    ASSERT_EQ(open.cmd, strand::cmdOpen);
    sid_ = open.sid;
  }
  void TearDown() override { sess_->Close(); }
  void sendData(const std::vector<uint8_t>& data) {
    ASSERT_FALSE(peer_->Send(strand::cmdData, sid_, data));
  }
  // Returns once the session has handled every frame the peer sent before: frames are
  // handled in order, and this one ends in the accept queue.
  void sync() {
    ASSERT_FALSE(peer_->Send(strand::cmdOpen, syncId_ += 2));
    ASSERT_FALSE(sess_->AcceptStream().err);
  }
  uint32_t syncId_ = 1000;
  std::unique_ptr<RawPeer> peer_;
  std::shared_ptr<strand::Session> sess_;
  std::shared_ptr<strand::Stream> stream_;
  uint32_t sid_ = 0;
};

TEST_F(StreamTest, ZeroLengthReadNeverWaits) {
  uint8_t b;
  base::IoResult r = stream_->Read(&b, 0);
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
  stream_->Close();
  EXPECT_EQ(stream_->Read(&b, 0).err.Text(), "broken pipe");
}

TEST_F(StreamTest, PeerEndComesAfterEveryBufferedByte) {
  std::vector<uint8_t> data(100);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i);
  sendData(data);
  ASSERT_FALSE(peer_->Send(strand::cmdEnd, sid_));
  sync();  // both frames are in before the first read
  const int tableBefore = sess_->NumStreams();

  std::vector<uint8_t> got;
  uint8_t buf[30];
  base::IoResult r;
  while (!(r = stream_->Read(buf, sizeof buf)).err) got.insert(got.end(), buf, buf + r.n);
  EXPECT_EQ(got, data);
  EXPECT_TRUE(r.err.IsEof());
  EXPECT_EQ(r.n, 0u);
  // That read closed our side: end frame sent, stream out of the table.
  RawPeer::Got g = peer_->NextNonPing();
  EXPECT_EQ(g.cmd, strand::cmdEnd);
  EXPECT_EQ(g.sid, sid_);
  EXPECT_EQ(sess_->NumStreams(), tableBefore - 1);
  EXPECT_TRUE(stream_->Read(buf, sizeof buf).err.IsEof());
  EXPECT_EQ(stream_->Close().Text(), "broken pipe");
}

TEST_F(StreamTest, ReaderWithoutDeadlineWakesWithEndOfStream) {
  base::IoResult r;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    uint8_t buf[16];
    r = stream_->Read(buf, sizeof buf);
    done = true;
  });
  std::this_thread::sleep_for(30ms);  // let the reader block
  EXPECT_FALSE(done.load());
  ASSERT_FALSE(peer_->Send(strand::cmdEnd, sid_));
  auto until = Clock::now() + 2s;
  while (!done && Clock::now() < until) std::this_thread::sleep_for(1ms);
  if (!done) sess_->Close();  // a reader that slept through the end is woken to fail here
  reader.join();
  EXPECT_TRUE(r.err.IsEof()) << r.err.Text();
  EXPECT_EQ(peer_->NextNonPing().cmd, strand::cmdEnd);
}

TEST_F(StreamTest, WriteCutsIntoFramesOfMaxFrameSize) {
  struct Case {
    size_t len;
    std::vector<size_t> frames;
  } cases[] = {
      {10000, {4096, 4096, 1808}}, {4096, {4096}}, {8192, {4096, 4096}}, {1, {1}}, {0, {}},
      // longer than the send task's buffer holds at once
      {100000, std::vector<size_t>(24, 4096)}};
  cases[5].frames.push_back(100000 - 24 * 4096);
  size_t offset = 0;
  for (const Case& c : cases) {
    std::vector<uint8_t> data(c.len);
    for (size_t i = 0; i < c.len; i++) data[i] = static_cast<uint8_t>(offset + i * 7);
    base::IoResult r = stream_->Write(data.data(), data.size());
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.n, c.len);
    size_t at = 0;
    for (size_t want : c.frames) {
      RawPeer::Got g = peer_->NextNonPing();
      EXPECT_EQ(g.cmd, strand::cmdData);
      EXPECT_EQ(g.sid, sid_);
      ASSERT_EQ(g.data.size(), want) << c.len;
      EXPECT_TRUE(std::equal(g.data.begin(), g.data.end(), data.begin() + at));
      at += want;
    }
    offset += c.len;
  }
  // The empty write sent nothing: the next frame on the wire is this one.
  const uint8_t mark[] = {'m'};
  stream_->Write(mark, 1);
  RawPeer::Got g = peer_->NextNonPing();
  EXPECT_EQ(g.data, std::vector<uint8_t>(mark, mark + 1));
}

TEST_F(StreamTest, CloseTwiceAndWriteAfterClose) {
  EXPECT_FALSE(stream_->Close());
  EXPECT_EQ(stream_->Close().Text(), "broken pipe");
  const uint8_t b[] = {1};
  base::IoResult r = stream_->Write(b, 1);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Text(), "broken pipe");
  RawPeer::Got g = peer_->NextNonPing();
  EXPECT_EQ(g.cmd, strand::cmdEnd);
  // Nothing after the one end frame.
  ASSERT_FALSE(peer_->Send(strand::cmdPing, 0));
  sess_->Close();
  EXPECT_TRUE(peer_->NextNonPing().err.IsEof());
}

TEST_F(StreamTest, ReadDeadline) {
  uint8_t buf[8];
  auto t0 = Clock::now();
  stream_->SetReadDeadline(t0 + 50ms);
  base::IoResult r = stream_->Read(buf, sizeof buf);
  auto waited = Clock::now() - t0;
  EXPECT_EQ(r.err.Text(), "i/o timeout");
  EXPECT_TRUE(r.err.IsTimeout());
  EXPECT_TRUE(r.err.IsTemporary());
  EXPECT_GE(waited, 50ms);
  EXPECT_LT(waited, 1s);

  // Buffered data wins over a deadline already past.
  sendData({1, 2, 3});
  sync();
  r = stream_->Read(buf, sizeof buf);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 3u);

  // A deadline set while a read waits does not shorten it; SetDeadline clears both.
  stream_->SetDeadline(base::kNoDeadline);
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    stream_->SetReadDeadline(Clock::now() - 1s);
    std::this_thread::sleep_for(30ms);
    sendData({9});
  });
  r = stream_->Read(buf, sizeof buf);
  later.join();
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, 1u);
}

TEST_F(StreamTest, SessionCloseEndsWaitingReadsAfterBufferedBytes) {
  auto other = sess_->OpenStream().stream;
  ASSERT_TRUE(other);
  sendData({5, 6});
  sync();
  base::IoResult waiting;
  std::thread reader([&] {
    uint8_t b[4];
    waiting = other->Read(b, sizeof b);
  });
  std::this_thread::sleep_for(20ms);
  sess_->Close();
  reader.join();
  EXPECT_EQ(waiting.err.Text(), "broken pipe");
  uint8_t b[4];
  base::IoResult r = stream_->Read(b, sizeof b);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 2u);
  EXPECT_EQ(stream_->Read(b, sizeof b).err.Text(), "broken pipe");
}

TEST_F(StreamTest, WriteDeadlineStopsAWriteThePeerDoesNotRead) {
  // Nobody reads the peer's end, so the socket fills and the send task blocks.
  std::vector<uint8_t> big(4 << 20, 0xAB);
  stream_->SetWriteDeadline(Clock::now() + 100ms);
  auto t0 = Clock::now();
  base::IoResult r = stream_->Write(big.data(), big.size());
  EXPECT_TRUE(r.err.IsTimeout()) << r.err.Text();
  EXPECT_LT(r.n, big.size());
  EXPECT_EQ(r.n % 4096, 0u);
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_FALSE(sess_->IsClosed());
}

// A Write that gives up after its frame was handed over must not leave the send task
// reading the caller's bytes: the frame on the wire is the one the caller wrote, even when
// the caller reuses and frees its buffer at once.
TEST_F(StreamTest, EarlyReturnNeverExposesReleasedBytes) {
  auto pattern = [](size_t i) { return static_cast<uint8_t>(i * 13 + 1); };
  const size_t len = 2 << 20;
  auto* buf = new uint8_t[len];
  for (size_t i = 0; i < len; i++) buf[i] = pattern(i);
  stream_->SetWriteDeadline(Clock::now() + 50ms);
  base::IoResult r = stream_->Write(buf, len);
  ASSERT_TRUE(r.err.IsTimeout()) << r.err.Text();
  std::fill(buf, buf + len, 0);
  delete[] buf;

  // Drain: every data frame is intact, and at least the reported bytes arrived.
  std::thread closer([&] {
    std::this_thread::sleep_for(200ms);
    sess_->Close();
  });
  size_t at = 0;
  bool intact = true;
  for (;;) {
    RawPeer::Got g = peer_->Next();
    if (g.err) break;
    if (g.cmd != strand::cmdData) continue;
    for (uint8_t byte : g.data) intact = intact && byte == pattern(at++);
  }
  closer.join();
  EXPECT_TRUE(intact);
  EXPECT_GE(at, r.n);
  EXPECT_LE(at, r.n + 4096);
}

// One long Write does not hold other streams back until its end: a short write of another
// stream queued meanwhile reaches the wire before the long one is through.
TEST_F(StreamTest, LongWriteLetsOtherStreamsIn) {
  auto other = sess_->OpenStream().stream;
  ASSERT_TRUE(other);
  ASSERT_EQ(peer_->NextNonPing().cmd, strand::cmdOpen);
  std::vector<uint8_t> big(1 << 20, 0x11);
  std::thread longWriter([&] { EXPECT_EQ(stream_->Write(big.data(), big.size()).n, big.size()); });
  std::this_thread::sleep_for(100ms);  // the peer reads nothing yet: the send task blocks
  const uint8_t hi[] = {'h', 'i'};
  std::thread shortWriter([&] { EXPECT_EQ(other->Write(hi, 2).n, 2u); });
  std::this_thread::sleep_for(200ms);
  size_t before = 0;
  for (;;) {
    RawPeer::Got g = peer_->NextNonPing();
    ASSERT_FALSE(g.err);
    if (g.sid == other->ID()) break;
    before += g.data.size();
  }
  EXPECT_LT(before, big.size());
  for (size_t got = before; got < big.size();) {
    RawPeer::Got g = peer_->NextNonPing();
    ASSERT_FALSE(g.err);
    got += g.data.size();
  }
  longWriter.join();
  shortWriter.join();
}

TEST_F(StreamTest, CloseFromAnotherTaskStopsABlockedWrite) {
  std::vector<uint8_t> big(4 << 20, 1);
  base::IoResult r;
  std::thread writer([&] { r = stream_->Write(big.data(), big.size()); });
  std::this_thread::sleep_for(50ms);
  // The end frame queues behind the blocked data frame; end the session to release it.
  std::thread closer([&] { stream_->Close(); });
  writer.join();
  EXPECT_EQ(r.err.Text(), "broken pipe");
  EXPECT_LT(r.n, big.size());
  sess_->Close();
  closer.join();
}

}  // namespace
