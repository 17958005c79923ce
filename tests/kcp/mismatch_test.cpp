// The mismatch report: a kind of evidence from a peer is told at once, then once a period with
// the count since the last line; all peers together get a few lines of a kind per period; the
// peers it remembers are bounded. And the lines themselves.
#include "kcp/mismatch.h"

#include <gtest/gtest.h>

namespace kcp {
namespace {

using namespace std::chrono_literals;
using K = mismatchKind;

TEST(MismatchReport, FirstAtOnceThenOneAPeriodWithTheCount) {
  mismatchReport r(1000ms);
  const base::TimePoint t0 = base::Clock::now();
  EXPECT_EQ(r.Count(K::checksum, 1, 1, t0), 1u);
  EXPECT_EQ(r.Count(K::checksum, 1, 2, t0 + 10ms), 0u);
  EXPECT_EQ(r.Count(K::checksum, 1, 3, t0 + 999ms), 0u);
  EXPECT_EQ(r.Count(K::checksum, 1, 1, t0 + 1000ms), 6u) << "the untold ones and this one";
  EXPECT_EQ(r.Count(K::checksum, 1, 1, t0 + 1500ms), 0u);
  // Another kind from the same peer, and the same kind from another, have counts of their own.
  EXPECT_EQ(r.Count(K::fecLayout, 1, 4, t0 + 1500ms), 4u);
  EXPECT_EQ(r.Count(K::checksum, 2, 5, t0 + 1500ms), 5u);
}

TEST(MismatchReport, AFloodFromManyPeersGetsAFewLinesAPeriod) {
  mismatchReport r(1000ms);
  const base::TimePoint t0 = base::Clock::now();
  int lines = 0;
  for (uint64_t peer = 0; peer < 40; peer++) lines += r.Count(K::checksum, peer, 1, t0) > 0;
  EXPECT_EQ(lines, mismatchReport::LINES_PER_PERIOD);
  EXPECT_EQ(r.Count(K::noAnswer, 0, 1, t0), 1u) << "another kind has its own budget";
  // A period later a peer that was not told yet is, with everything it sent.
  EXPECT_EQ(r.Count(K::checksum, 39, 1, t0 + 1000ms), 2u);
}

TEST(MismatchReport, ForgetsThePeerHeardFromLeastRecentlyWhenFull) {
  mismatchReport r(1000ms);
  const base::TimePoint t0 = base::Clock::now();
  ASSERT_EQ(r.Count(K::checksum, 7, 1, t0), 1u);
  EXPECT_EQ(r.Count(K::checksum, 7, 1, t0 + 1ms), 0u) << "remembered: not due again yet";
  // Other peers (of a kind whose budget is of no concern here) fill the table.
  for (uint64_t peer = 100; peer < 100 + mismatchReport::PEERS; peer++) {
    r.Count(K::fecLayout, peer, 1, t0 + 2ms);
  }
  // Peer 7 was forgotten with its untold count: it is new again, and told at once.
  EXPECT_EQ(r.Count(K::checksum, 7, 1, t0 + 3ms), 1u);
}

mismatchFacts facts(const char* peer, const char* role) {
  mismatchFacts f;
  f.peer = peer;
  f.role = role;
  return f;
}

TEST(MismatchReport, LinesSayWhatDiffersAndWhatToCheck) {
  mismatchFacts shards = facts("h:1", "server"), waited = facts("h:1", "server");
  shards.dataShards = 10;
  shards.parityShards = 3;
  waited.waited = 10s;
  mismatchFacts refused = waited, compressed = facts("h:1", "client"), plain = compressed;
  refused.waited = 300ms;
  refused.refusing = true;
  compressed.oursCompressed = true;
  struct {
    K kind;
    uint64_t count;
    mismatchFacts facts;
    const char* want;
  } cases[] = {
      {K::checksum, 1, facts("10.0.0.1:7", "client"),
       "1 datagram from 10.0.0.1:7 fails its checksum: do -key and -crypt match the client's?"},
      {K::checksum, 3, facts("h:1", "server"),
       "3 datagrams from h:1 fail their checksum: do -key and -crypt match the server's?"},
      {K::checksum, 0, facts("h:1", "server"),
       "datagrams from h:1 fail their checksum: do -key and -crypt match the server's?"},
      {K::noFecHeader, 2, shards,
       "2 datagrams from h:1 carry no FEC header and we use 10+3 shards: do -datashard and "
       "-parityshard match the server's?"},
      {K::fecLayout, 1, shards,
       "1 shard from h:1 does not fit groups of 10 data and 3 parity shards: do -datashard and "
       "-parityshard match the server's?"},
      {K::noAnswer, 1, waited,
       "no answer from h:1 in 10 s: is the server running there, and do -key, -crypt, "
       "-datashard and -parityshard match its own?"},
      {K::noAnswer, 1, refused,
       "no answer from h:1 in 300 ms: its port refuses datagrams: is the server running there?"},
      {K::framing, 1, compressed,
       "the stream from h:1 is not compressed and ours is: -nocomp on one side only?"},
      {K::framing, 1, plain,
       "the stream from h:1 is compressed and ours is not: -nocomp on one side only?"},
  };
  for (const auto& c : cases) EXPECT_EQ(describeMismatch(c.kind, c.count, c.facts), c.want);
}

}  // namespace
}  // namespace kcp
