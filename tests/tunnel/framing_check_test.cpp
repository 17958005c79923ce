// The framing check on both kinds of stream: a peer framed otherwise fails the first read and
// is told, one framed alike passes untouched; an answering end greets the peer in its own
// framing, so that the peer's end tells too, and then reads nothing; a compressed stream that
// stops parsing is told as such.
#include "tunnel/framing_check.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kcp/mismatch.h"
#include "strand/frame.h"
#include "tests/client/log_capture.h"
#include "tests/strand/socket_conn.h"
#include "tunnel/compstream.h"

namespace tunnel {
namespace {

using namespace std::chrono_literals;
using client::logCapture;
using strand::testing::PushedSocketConn;

// What an end whose stream is framed as oursCompressed tells of peer.
std::string told(const std::string& peer, bool oursCompressed) {
  return "the stream from " + peer +
         (oursCompressed ? " is not compressed and ours is" : " is compressed and ours is not") +
         ": -nocomp on one side only?";
}
const std::string NOT_COMPRESSED = told("peer:1", true);
const std::string COMPRESSED = told("peer:1", false);

// One end of a socket pair framed as asked, with its check.
struct end {
  std::shared_ptr<framingCheck> check;
  std::shared_ptr<base::StreamConn> conn;
  end(int fd, bool compressed, bool answer, const std::string& peer = "peer:1")
      : check(std::make_shared<framingCheck>(compressed, peer, answer)) {
    auto raw = std::make_shared<PushedSocketConn>(fd, "local:1", peer);
    if (compressed) {
      auto c = std::make_shared<compStream>(raw);
      c->WatchFraming(check);
      conn = c;
    } else {
      conn = std::make_shared<plainStream>(raw, check);
    }
  }
  ~end() { conn->Close(); }
};

std::string pingFrame() {
  uint8_t f[strand::HEADER_SIZE];
  strand::encodeFrame(strand::newFrame(strand::cmdPing, 0), f);
  return std::string(reinterpret_cast<char*>(f), sizeof f);
}

// What a compressing writer puts on the wire for text.
std::string compressed(const std::string& text) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  strand::testing::SocketConn in(fds[0]), out(fds[1]);
  compStream c(std::shared_ptr<base::StreamConn>(&out, [](base::StreamConn*) {}));
  c.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  std::string wire(256, '\0');
  auto r = in.Read(reinterpret_cast<uint8_t*>(wire.data()), wire.size());
  wire.resize(r.n);
  return wire;
}

void sendRaw(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

TEST(FramingCheck, APeerFramedOtherwiseFailsTheFirstReadAndIsTold) {
  struct {
    const char* name;
    bool oursCompressed;
    std::string wire;
    std::string told;  // empty: framed alike, the bytes pass
    std::string read;
  } cases[] = {
      {"plain peer, compressed end", true, pingFrame(), NOT_COMPRESSED, ""},
      {"compressed peer, plain end", false, compressed("hello"), COMPRESSED, ""},
      {"both compressed", true, compressed("hello"), "", "hello"},
      {"both plain", false, pingFrame(), "", pingFrame()},
      // Neither framing: the multiplexer's parser will say what is wrong.
      {"plain end, garbage", false, "\x42garbage", "", "\x42garbage"},
  };
  for (const auto& c : cases) {
    kcp::Mismatches().Forget();
    logCapture logs;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    end e(fds[0], c.oursCompressed, false);
    sendRaw(fds[1], c.wire);
    std::string got(64, '\0');
    auto r = e.conn->Read(reinterpret_cast<uint8_t*>(got.data()), got.size());
    got.resize(r.n);
    if (c.told.empty()) {
      EXPECT_FALSE(r.err) << c.name << ": " << r.err.Text();
      EXPECT_EQ(got, c.read) << c.name;
      EXPECT_EQ(e.check->Trouble(), "") << c.name;
      EXPECT_TRUE(logs.Lines().empty()) << c.name;
    } else {
      EXPECT_EQ(r.err.Text(), e.check->MismatchError().Text()) << c.name;
      EXPECT_EQ(e.check->Trouble(), c.told) << c.name;
      EXPECT_EQ(logs.Lines(), std::vector<std::string>{"warning: " + c.told}) << c.name;
      // The failure stays: nothing of the stream is ever read.
      EXPECT_EQ(e.conn->TryRead(reinterpret_cast<uint8_t*>(got.data()), 1).err.Text(),
                e.check->MismatchError().Text())
          << c.name;
    }
    ::close(fds[1]);
  }
}

TEST(FramingCheck, AnAnsweringEndGreetsInItsFramingSoThePeerTellsTooThenReadsNothing) {
  for (bool serverCompressed : {true, false}) {
    kcp::Mismatches().Forget();
    logCapture logs;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    end server(fds[0], serverCompressed, true, "client:1");
    end client(fds[1], !serverCompressed, false, "server:1");
    const std::string first = pingFrame();
    ASSERT_FALSE(
        client.conn->Write(reinterpret_cast<const uint8_t*>(first.data()), first.size()).err);

    uint8_t buf[64];
    for (int i = 0; i < 500 && server.check->Trouble().empty(); i++) {
      auto r = server.conn->TryRead(buf, sizeof buf);
      ASSERT_TRUE(r.err.IsWouldBlock()) << r.err.Text();
      ASSERT_EQ(r.n, 0u);
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(server.check->Trouble(), told("client:1", serverCompressed));
    // The greeting reaches the client, whose own check fails its read at once.
    base::IoResult r;
    for (int i = 0; i < 500 && (r = client.conn->TryRead(buf, sizeof buf)).err.IsWouldBlock();
         i++) {
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(r.err.Text(), client.check->MismatchError().Text()) << serverCompressed;
    EXPECT_EQ(client.check->Trouble(), told("server:1", !serverCompressed));
    EXPECT_EQ(logs.Lines(),
              (std::vector<std::string>{"warning: " + told("client:1", serverCompressed),
                                        "warning: " + told("server:1", !serverCompressed)}));

    // Whatever more the client sends, the server's reader never sees.
    ASSERT_FALSE(
        client.conn->Write(reinterpret_cast<const uint8_t*>(first.data()), first.size()).err);
    std::this_thread::sleep_for(20ms);
    auto later = server.conn->TryRead(buf, sizeof buf);
    EXPECT_TRUE(later.err.IsWouldBlock()) << later.err.Text();
    EXPECT_EQ(later.n, 0u);
    // Until the stream ends: that error comes through.
    client.conn->Close();
    base::IoResult last;
    for (int i = 0; i < 500 && (last = server.conn->TryRead(buf, sizeof buf)).err.IsWouldBlock();
         i++) {
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(last.err && !last.err.IsWouldBlock()) << last.err.Text();
  }
}

TEST(FramingCheck, ACompressedStreamThatStopsParsingIsTold) {
  kcp::Mismatches().Forget();
  logCapture logs;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  end e(fds[0], true, false);
  std::string wire = compressed("hello");
  wire[compStream::IDENTIFIER_SIZE + 4] ^= 1;  // the chunk's checksum
  sendRaw(fds[1], wire);
  uint8_t buf[16];
  auto r = e.conn->Read(buf, sizeof buf);
  EXPECT_EQ(r.err.Text(), "snappy: checksum mismatch");
  const std::string told =
      "the compressed stream from peer:1 does not parse (snappy: checksum mismatch)";
  EXPECT_EQ(e.check->Trouble(), told);
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"warning: " + told});
  ::close(fds[1]);
}

}  // namespace
}  // namespace tunnel
