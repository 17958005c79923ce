// The multiplexer over the compressing stream over a real UDP session pair, as both programs
// stack them: what the session's receiving task hands straight to the multiplexer.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "strand/frame.h"
#include "strand/session.h"
#include "tests/kcp/sess_fixture.h"
#include "tests/strand/socket_conn.h"
#include "tunnel/compstream.h"

using namespace std::chrono_literals;
using kcp::testing::eventually;
using kcp::testing::makePair;

namespace {

std::shared_ptr<strand::Session> muxOver(const std::shared_ptr<kcp::UDPSession>& s, bool client,
                                         const strand::Config& cfg = strand::testing::quietConfig()) {
  auto conn = std::make_shared<tunnel::compStream>(s);
  strand::SessionResult r = client ? strand::Client(conn, cfg) : strand::Server(conn, cfg);
  EXPECT_FALSE(r.err) << r.err.Text();
  return r.session;
}

// The client's budget spent, its reader idle: the task that feeds its engine must go on
// acknowledging, so that all the server sent within the window is acknowledged; the bytes are
// then read in order, compressed chunks and frames cut wherever the hand-overs fell.
TEST(ReceivePath, SpentBudgetLeavesTheAcknowledgementsFlowing) {
  auto p = makePair("aes", 0, 0, "", 1024);
  ASSERT_TRUE(p->server);
  strand::Config cfg = strand::testing::quietConfig();
  cfg.MaxReceiveBuffer = 65536;
  cfg.StalledStreamTimeout = 0s;
  auto clientMux = muxOver(p->client, true, cfg);
  auto serverMux = muxOver(p->server, false, cfg);
  ASSERT_TRUE(clientMux && serverMux);
  auto ours = clientMux->OpenStream().stream;
  serverMux->SetDeadline(base::Clock::now() + 5s);
  strand::StreamResult theirs = serverMux->AcceptStream();
  ASSERT_FALSE(theirs.err) << theirs.err.Text();

  // Incompressible, ten times the budget, well inside the engine's receive window.
  std::vector<uint8_t> data(655360);
  std::mt19937 rng(11);
  for (auto& c : data) c = static_cast<uint8_t>(rng());
  ASSERT_EQ(theirs.stream->Write(data.data(), data.size()).n, data.size());
  auto unacknowledged = [&] {
    int n = 0;
    p->server->withKCP([&](kcp::KCP& k) { n = k.WaitSnd(); });
    return n;
  };
  EXPECT_TRUE(eventually([&] { return unacknowledged() == 0; }, 5000ms)) << unacknowledged();

  std::vector<uint8_t> got(data.size());
  size_t n = 0;
  ours->SetReadDeadline(base::Clock::now() + 10s);
  while (n < got.size()) {
    base::IoResult r = ours->Read(got.data() + n, std::min<size_t>(got.size() - n, 5000));
    ASSERT_FALSE(r.err) << "at " << n << ": " << r.err.Text();
    n += r.n;
  }
  EXPECT_TRUE(got == data);
  EXPECT_FALSE(clientMux->IsClosed());
  clientMux->Close();
  serverMux->Close();
}

// A chunk whose checksum does not match ends the session that reads it, on either side (the
// dialled session's own receiver, the listener's queue reader), after good data went through.
TEST(ReceivePath, CorruptChunkEndsTheSession) {
  for (bool towardClient : {true, false}) {
    SCOPED_TRACE(towardClient ? "toward the client" : "toward the server");
    auto p = makePair("aes", 0, 0);
    ASSERT_TRUE(p->server);
    const auto& rx = towardClient ? p->client : p->server;
    const auto& tx = towardClient ? p->server : p->client;
    auto mux = muxOver(rx, towardClient);
    ASSERT_TRUE(mux);
    auto txc = std::make_shared<tunnel::compStream>(tx);
    uint8_t open[strand::HEADER_SIZE];
    strand::encodeFrame(strand::newFrame(strand::cmdOpen, 7), open);
    ASSERT_FALSE(txc->Write(open, sizeof open).err);
    mux->SetDeadline(base::Clock::now() + 5s);
    strand::StreamResult st = mux->AcceptStream();
    ASSERT_FALSE(st.err) << st.err.Text();

    const std::string bad(
        "\x01\x07\x00\x00\x00\x00\x00\x00"
        "abc",
        11);
    ASSERT_FALSE(tx->Write(reinterpret_cast<const uint8_t*>(bad.data()), bad.size()).err);
    EXPECT_TRUE(eventually([&] { return mux->IsClosed(); }));
    uint8_t b;
    EXPECT_EQ(st.stream->Read(&b, 1).err.Text(), "broken pipe");
  }
}

}  // namespace
