// Forward error correction: the encoding matrix, shard numbering and padding of the encoder,
// the decoder's queue (grouping, duplicates, trimming, wrap-around) and rebuilds checked byte
// for byte, including a randomized run over many groups with random losses.
#include "kcp/fec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "base/endian.h"
#include "kcp/bufpool.h"
#include "kcp/reedsolomon.h"
#include "kcp/snmp.h"

namespace kcp {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes randomBytes(size_t n, std::mt19937& rng) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

uint32_t seqidAt(const uint8_t* p) { return base::GetU32(p); }
uint16_t typeAt(const uint8_t* p) { return base::GetU16(p + 4); }

// A datagram as the session hands it over: header space, then the payload.
Bytes datagram(size_t len, uint8_t fill) { return Bytes(len, fill); }

fecPacket packetOf(const fecDecoder& dec, const Bytes& dgram, int headerOffset) {
  return dec.decodeBytes(std::span(dgram).subspan(headerOffset));
}

std::vector<Bytes> copies(std::span<const std::span<uint8_t>> shards) {
  std::vector<Bytes> out;
  for (auto s : shards) out.emplace_back(s.begin(), s.end());
  return out;
}

TEST(ReedSolomonTest, ParityRowsMatchTheReferenceMatrix) {
  struct {
    int d, p;
    std::vector<Bytes> rows;
  } cases[] = {
      {2, 1, {{3, 2}}},
      {3, 2, {{1, 1, 1}, {15, 8, 6}}},
      {4, 2, {{27, 28, 18, 20}, {28, 27, 20, 18}}},
      {10,
       3,
       {{129, 150, 175, 184, 210, 196, 254, 232, 3, 2},
        {150, 129, 184, 175, 196, 210, 232, 254, 2, 3},
        {191, 214, 98, 10, 6, 111, 223, 183, 5, 4}}},
  };
  for (const auto& c : cases) {
    auto rs = ReedSolomon::New(c.d, c.p);
    ASSERT_NE(rs, nullptr);
    for (int r = 0; r < c.d + c.p; ++r) {
      for (int col = 0; col < c.d; ++col) {
        uint8_t want = r < c.d ? (r == col) : c.rows[r - c.d][col];
        EXPECT_EQ(rs->Coefficient(r, col), want) << c.d << "+" << c.p << " row " << r;
      }
    }
  }
  // Data bytes 1 and 2 give parity byte 3*1 ^ 2*2 = 7.
  auto rs = ReedSolomon::New(2, 1);
  uint8_t a = 1, b = 2, parity = 0;
  uint8_t* data[] = {&a, &b};
  uint8_t* out[] = {&parity};
  rs->Encode(data, out, 1);
  EXPECT_EQ(parity, 7);
}

TEST(ReedSolomonTest, RebuildsAnyLostDataShardsAndCachesThePattern) {
  std::mt19937 rng(42);
  for (auto [d, p] : {std::pair{1, 1}, {2, 1}, {10, 3}, {20, 10}, {200, 56}}) {
    SCOPED_TRACE(testing::Message() << d << "+" << p);
    auto rs = ReedSolomon::New(d, p);
    ASSERT_NE(rs, nullptr);
    const size_t len = 300;
    std::vector<Bytes> shards(d + p);
    std::vector<uint8_t*> ptr(d + p);
    for (int i = 0; i < d + p; ++i) {
      shards[i] = i < d ? randomBytes(len, rng) : Bytes(len);
      ptr[i] = shards[i].data();
    }
    rs->Encode(ptr.data(), ptr.data() + d, len);
    const int trials = d > 50 ? 3 : 20;  // each new pattern inverts a d x d matrix
    for (int trial = 0; trial < trials; ++trial) {
      // Lose `lost` shards at random positions, at most p of them.
      std::vector<int> order(d + p);
      for (int i = 0; i < d + p; ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), rng);
      int lost = 1 + static_cast<int>(rng() % p);
      std::vector<uint8_t*> have = ptr;
      for (int i = 0; i < lost; ++i) have[order[i]] = nullptr;
      std::vector<Bytes> out(d, Bytes(len));
      std::vector<uint8_t*> outPtr(d);
      for (int i = 0; i < d; ++i) outPtr[i] = out[i].data();
      ASSERT_TRUE(rs->ReconstructData(have.data(), outPtr.data(), len));
      size_t patterns = rs->CachedPatterns();
      ASSERT_TRUE(rs->ReconstructData(have.data(), outPtr.data(), len));
      EXPECT_EQ(rs->CachedPatterns(), patterns);
      int k = 0;
      for (int i = 0; i < d; ++i) {
        if (have[i] == nullptr) {
          EXPECT_EQ(out[k++], shards[i]) << "shard " << i;
        }
      }
    }
    // One shard too few: refused.
    std::vector<uint8_t*> have = ptr;
    for (int i = 0; i <= p; ++i) have[i] = nullptr;
    std::vector<uint8_t*> outPtr(d, nullptr);
    EXPECT_FALSE(rs->ReconstructData(have.data(), outPtr.data(), len));
  }
}

TEST(FecEncoderTest, RefusesUnusableShardCounts) {
  for (auto [d, p] : {std::pair{0, 3}, {10, 0}, {-1, 3}, {200, 100}, {128, 129}}) {
    EXPECT_EQ(newFECEncoder(d, p, 20), nullptr) << d << "+" << p;
    EXPECT_EQ(newFECDecoder(3 * (d + p), d, p), nullptr) << d << "+" << p;
  }
  EXPECT_NE(newFECEncoder(128, 128, 20), nullptr);
  EXPECT_EQ(newFECDecoder(12, 10, 3), nullptr);  // rxlimit below one group
  EXPECT_NE(newFECDecoder(13, 10, 3), nullptr);
}

TEST(FecEncoderTest, NumbersDataThenParityShards) {
  auto enc = newFECEncoder(10, 3, 20);
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(enc->payloadOffset(), 26);
  for (uint32_t i = 0; i < 10; ++i) {
    Bytes b = datagram(100 + i, 0xEE);
    auto parity = copies(enc->encode(b));
    EXPECT_EQ(seqidAt(&b[20]), i);
    EXPECT_EQ(typeAt(&b[20]), FEC_TYPE_DATA);
    EXPECT_EQ(base::GetU16(&b[26]), b.size() - 26);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 20), Bytes(20, 0xEE)) << "cipher header untouched";
    if (i < 9) {
      EXPECT_TRUE(parity.empty());
      continue;
    }
    ASSERT_EQ(parity.size(), 3u);
    for (uint32_t k = 0; k < 3; ++k) {
      EXPECT_EQ(parity[k].size(), 109u);  // the longest datagram of the group
      EXPECT_EQ(seqidAt(&parity[k][20]), 10 + k);
      EXPECT_EQ(typeAt(&parity[k][20]), FEC_TYPE_PARITY);
    }
  }
  Bytes b = datagram(60, 0);
  EXPECT_TRUE(enc->encode(b).empty());
  EXPECT_EQ(seqidAt(&b[20]), 13u);
}

TEST(FecEncoderTest, ParityCoversZeroPaddedShards) {
  auto enc = newFECEncoder(3, 1, 0);
  std::mt19937 rng(7);
  std::vector<Bytes> sent;
  std::vector<Bytes> parity;
  for (size_t len : {100, 300, 200}) {
    Bytes b = randomBytes(len, rng);
    parity = copies(enc->encode(b));
    sent.push_back(b);
  }
  ASSERT_EQ(parity.size(), 1u);
  ASSERT_EQ(parity[0].size(), 300u);
  // With three data shards the first parity row is [1, 1, 1]: a plain XOR.
  for (size_t j = 6; j < 300; ++j) {
    uint8_t x = 0;
    for (const auto& s : sent) x ^= j < s.size() ? s[j] : 0;
    ASSERT_EQ(parity[0][j], x) << j;
  }
}

TEST(FecEncoderTest, NumberingWrapsAtPawsOnAGroupBoundary) {
  EXPECT_EQ(fecPaws(13), 4294967274u);
  auto enc = newFECEncoder(10, 3, 20);
  enc->setNext(4294967261u);
  for (uint32_t i = 0; i < 10; ++i) {
    Bytes b = datagram(50, 1);
    auto parity = copies(enc->encode(b));
    EXPECT_EQ(seqidAt(&b[20]), 4294967261u + i);
    if (i == 9) {
      ASSERT_EQ(parity.size(), 3u);
      for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(seqidAt(&parity[k][20]), 4294967271u + k);
    }
  }
  Bytes b = datagram(50, 1);
  enc->encode(b);
  EXPECT_EQ(seqidAt(&b[20]), 0u);
}

// A decoder test bench: datagrams with offset 0, fed by seqid and type directly.
struct Shard {
  uint32_t seqid;
  uint16_t type;
  Bytes body;  // what follows the FEC header
};
Bytes wire(const Shard& s) {
  Bytes b(6 + s.body.size());
  base::PutU32(b.data(), s.seqid);
  base::PutU16(b.data() + 4, s.type);
  std::copy(s.body.begin(), s.body.end(), b.begin() + 6);
  return b;
}
std::vector<Bytes> feed(fecDecoder& dec, const Shard& s) {
  return copies(dec.decode(dec.decodeBytes(wire(s))));
}

// Encodes one group of D data shards with the given payload lengths (offset 0) and returns
// every shard's body, data first, parity after.
std::vector<Bytes> groupBodies(int d, int p, const std::vector<size_t>& lens, std::mt19937& rng) {
  auto enc = newFECEncoder(d, p, 0);
  std::vector<Bytes> bodies;
  std::vector<Bytes> parity;
  for (size_t len : lens) {
    Bytes b = randomBytes(6 + len, rng);
    parity = copies(enc->encode(b));
    bodies.emplace_back(b.begin() + 6, b.end());
  }
  for (auto& q : parity) bodies.emplace_back(q.begin() + 6, q.end());
  return bodies;
}

Bytes padded(Bytes b, size_t n) {
  b.resize(n, 0);
  return b;
}

TEST(FecDecoderTest, RebuildsTheMissingDataShardFromParity) {
  std::mt19937 rng(1);
  auto bodies = groupBodies(2, 1, {50, 50}, rng);
  auto dec = newFECDecoder(9, 2, 1);
  EXPECT_TRUE(feed(*dec, {0, FEC_TYPE_DATA, bodies[0]}).empty());
  auto rebuilt = feed(*dec, {2, FEC_TYPE_PARITY, bodies[2]});
  ASSERT_EQ(rebuilt.size(), 1u);
  EXPECT_EQ(rebuilt[0], bodies[1]);
  EXPECT_EQ(base::GetU16(rebuilt[0].data()), 50u);  // begins with its size field
  EXPECT_EQ(dec->rxSize(), 0u);
}

TEST(FecDecoderTest, CompleteGroupIsDroppedAndLateParityWaitsForTrimming) {
  std::mt19937 rng(2);
  auto bodies = groupBodies(2, 1, {30, 30}, rng);
  auto dec = newFECDecoder(3, 2, 1);
  uint64_t shortBefore = SharedSnmp.FECShortShards.load();
  EXPECT_TRUE(feed(*dec, {0, FEC_TYPE_DATA, bodies[0]}).empty());
  EXPECT_TRUE(feed(*dec, {1, FEC_TYPE_DATA, bodies[1]}).empty());
  EXPECT_EQ(dec->rxSize(), 0u);
  EXPECT_TRUE(feed(*dec, {2, FEC_TYPE_PARITY, bodies[2]}).empty());
  ASSERT_EQ(dec->rxSize(), 1u);
  EXPECT_EQ(dec->rxAt(0).seqid(), 2u);
  // Data shards of three later, never-completed groups push the parity shard out.
  for (uint32_t g = 1; g <= 3; ++g) feed(*dec, {3 * g, FEC_TYPE_DATA, bodies[0]});
  EXPECT_EQ(dec->rxSize(), 3u);
  EXPECT_EQ(dec->rxAt(0).seqid(), 3u);
  EXPECT_EQ(SharedSnmp.FECShortShards.load(), shortBefore) << "a parity shard is not short";
}

TEST(FecDecoderTest, DuplicateIsDroppedAndNothingElseHappens) {
  std::mt19937 rng(3);
  auto bodies = groupBodies(2, 1, {30, 30}, rng);
  auto dec = newFECDecoder(3, 2, 1);
  feed(*dec, {0, FEC_TYPE_DATA, bodies[0]});
  feed(*dec, {4, FEC_TYPE_DATA, bodies[0]});
  feed(*dec, {7, FEC_TYPE_DATA, bodies[0]});
  ASSERT_EQ(dec->rxSize(), 3u);
  datagramBufferPool().Put(datagramBufferPool().Get());  // at least one buffer free
  size_t freeBefore = datagramBufferPool().FreeCount();
  // A fourth entry would trim; a duplicate neither inserts nor trims.
  EXPECT_TRUE(feed(*dec, {4, FEC_TYPE_DATA, bodies[1]}).empty());
  ASSERT_EQ(dec->rxSize(), 3u);
  EXPECT_EQ(dec->rxAt(0).seqid(), 0u);
  EXPECT_EQ(Bytes(dec->rxAt(1).data().begin(), dec->rxAt(1).data().end()), bodies[0]);
  // The duplicate's buffer went back to the pool.
  EXPECT_EQ(datagramBufferPool().FreeCount(), freeBefore);
}

TEST(FecDecoderTest, OverflowTrimsTheOldestAndCountsShortDataShards) {
  auto dec = newFECDecoder(39, 10, 3);
  uint64_t before = SharedSnmp.FECShortShards.load();
  Bytes body(40, 9);
  for (uint32_t g = 0; g < 39; ++g) feed(*dec, {13 * g, FEC_TYPE_DATA, body});
  EXPECT_EQ(dec->rxSize(), 39u);
  EXPECT_EQ(SharedSnmp.FECShortShards.load(), before);
  feed(*dec, {13 * 39, FEC_TYPE_DATA, body});
  EXPECT_EQ(dec->rxSize(), 39u);
  EXPECT_EQ(dec->rxAt(0).seqid(), 13u);
  EXPECT_EQ(SharedSnmp.FECShortShards.load(), before + 1);
}

TEST(FecDecoderTest, InterleavedGroupsRebuildOnlyFromTheirOwnShards) {
  std::mt19937 rng(4);
  auto g0 = groupBodies(3, 2, {80, 80, 80}, rng);
  auto g1 = groupBodies(3, 2, {60, 90, 70}, rng);
  auto dec = newFECDecoder(15, 3, 2);
  // Group 0 loses shard 1, group 1 loses shards 0 and 2; arrivals alternate.
  std::vector<Shard> order = {{5 + 1, FEC_TYPE_DATA, g1[1]},   {0, FEC_TYPE_DATA, g0[0]},
                              {5 + 3, FEC_TYPE_PARITY, g1[3]}, {2, FEC_TYPE_DATA, g0[2]},
                              {4, FEC_TYPE_PARITY, g0[4]},     {5 + 4, FEC_TYPE_PARITY, g1[4]}};
  std::vector<std::vector<Bytes>> results;
  for (const auto& s : order) results.push_back(feed(*dec, s));
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(results[i].empty()) << i;
  ASSERT_EQ(results[4].size(), 1u);
  EXPECT_EQ(results[4][0], g0[1]);
  ASSERT_EQ(results[5].size(), 2u);
  EXPECT_EQ(results[5][0], padded(g1[0], 90));
  EXPECT_EQ(results[5][1], padded(g1[2], 90));
  EXPECT_EQ(dec->rxSize(), 0u);
}

TEST(FecDecoderTest, GroupsAcrossTheWrapSortAfterTheLastGroup) {
  std::mt19937 rng(5);
  const uint32_t last = 4294967261u;  // last group before the wrap for N = 13
  auto a = groupBodies(10, 3, std::vector<size_t>(10, 40), rng);
  auto b = groupBodies(10, 3, std::vector<size_t>(10, 40), rng);
  auto dec = newFECDecoder(39, 10, 3);
  // Group 0 (after the wrap) starts arriving before the last group is finished.
  for (uint32_t i = 0; i < 9; ++i) feed(*dec, {last + i, FEC_TYPE_DATA, a[i]});
  for (uint32_t i = 1; i < 10; ++i) feed(*dec, {i, FEC_TYPE_DATA, b[i]});
  ASSERT_EQ(dec->rxSize(), 18u);
  EXPECT_EQ(dec->rxAt(0).seqid(), last);
  EXPECT_EQ(dec->rxAt(17).seqid(), 9u);
  auto r1 = feed(*dec, {last + 11, FEC_TYPE_PARITY, a[11]});
  ASSERT_EQ(r1.size(), 1u);
  EXPECT_EQ(r1[0], a[9]);
  auto r0 = feed(*dec, {12, FEC_TYPE_PARITY, b[12]});
  ASSERT_EQ(r0.size(), 1u);
  EXPECT_EQ(r0[0], b[0]);
  EXPECT_EQ(dec->rxSize(), 0u);
}

TEST(FecDecoderTest, RebuiltShardIsAsLongAsTheLongestOfItsGroup) {
  std::mt19937 rng(6);
  // Data bodies of 100 and 40 bytes (size field included); the third is lost.
  auto bodies = groupBodies(3, 2, {100, 40, 20}, rng);
  ASSERT_EQ(bodies[3].size(), 100u);
  auto dec = newFECDecoder(15, 3, 2);
  feed(*dec, {0, FEC_TYPE_DATA, bodies[0]});
  feed(*dec, {1, FEC_TYPE_DATA, bodies[1]});
  auto rebuilt = feed(*dec, {3, FEC_TYPE_PARITY, bodies[3]});
  ASSERT_EQ(rebuilt.size(), 1u);
  ASSERT_EQ(rebuilt[0].size(), 100u);
  EXPECT_EQ(base::GetU16(rebuilt[0].data()), 20u);
  EXPECT_EQ(rebuilt[0], padded(bodies[2], 100));
}

// Many groups through a real encoder (header offset 20), random lengths and random losses,
// shards of neighbouring groups interleaved. Every rebuilt shard equals a data shard that was
// sent and had not arrived yet; every lost data shard of a group with D survivors comes back.
TEST(FecDecoderTest, RandomLossesRebuildEveryRecoverableShard) {
  std::mt19937 rng(2024);
  for (auto [d, p] : {std::pair{10, 3}, {4, 2}, {1, 1}, {20, 5}}) {
    SCOPED_TRACE(testing::Message() << d << "+" << p);
    const int n = d + p, groups = 300;
    auto enc = newFECEncoder(d, p, 20);
    auto dec = newFECDecoder(3 * n, d, p);
    // Begin a little before the wrap so the run crosses it.
    enc->setNext(enc->paws() - static_cast<uint32_t>(n) * 5);

    std::map<uint32_t, Bytes> sentData;   // data seqid -> datagram
    std::map<uint32_t, bool> mustReturn;  // lost data seqid -> its group has D survivors
    std::vector<Bytes> wireOrder, carried;
    for (int g = 0; g < groups; ++g) {
      std::vector<Bytes> shards;
      for (int i = 0; i < d; ++i) {
        // A serial number behind the size field keeps every datagram distinct.
        Bytes b = randomBytes(32 + rng() % (1500 - 32 + 1), rng);
        base::PutU32(&b[28], static_cast<uint32_t>(g * d + i));
        auto parity = enc->encode(b);
        shards.push_back(b);
        for (auto q : parity) shards.emplace_back(q.begin(), q.end());
      }
      ASSERT_EQ(static_cast<int>(shards.size()), n);
      // Lose 0 .. p + 1 shards; more than p leaves the group unrecoverable.
      std::vector<int> pos(n);
      for (int i = 0; i < n; ++i) pos[i] = i;
      std::shuffle(pos.begin(), pos.end(), rng);
      const int lost = static_cast<int>(rng() % (p + 2));
      std::vector<bool> gone(n, false);
      for (int i = 0; i < lost; ++i) gone[pos[i]] = true;
      std::vector<Bytes> arriving;
      for (int i = 0; i < n; ++i) {
        uint32_t seq = seqidAt(&shards[i][20]);
        if (i < d) sentData[seq] = shards[i];
        if (i < d && gone[i]) mustReturn[seq] = lost <= p;
        if (!gone[i]) arriving.push_back(shards[i]);
      }
      // Half of this group travels mixed with the second half of the previous one.
      std::shuffle(arriving.begin(), arriving.end(), rng);
      size_t half = arriving.size() / 2;
      carried.insert(carried.end(), arriving.begin(), arriving.begin() + half);
      std::shuffle(carried.begin(), carried.end(), rng);
      wireOrder.insert(wireOrder.end(), carried.begin(), carried.end());
      carried.assign(arriving.begin() + half, arriving.end());
    }
    wireOrder.insert(wireOrder.end(), carried.begin(), carried.end());

    std::map<uint32_t, bool> seen;  // data seqid -> arrived or rebuilt
    int rebuiltCount = 0;
    for (const Bytes& dg : wireOrder) {
      if (typeAt(&dg[20]) == FEC_TYPE_DATA) seen[seqidAt(&dg[20])] = true;
      for (auto r : dec->decode(packetOf(*dec, dg, 20))) {
        ASSERT_GE(r.size(), 2u);
        const uint16_t size = base::GetU16(r.data());
        auto match = std::find_if(sentData.begin(), sentData.end(), [&](const auto& kv) {
          const Bytes& orig = kv.second;
          return orig.size() - 26 == size && r.size() >= size &&
                 std::equal(orig.begin() + 26, orig.end(), r.begin());
        });
        ASSERT_NE(match, sentData.end()) << "rebuilt shard matches nothing that was sent";
        ASSERT_TRUE(std::all_of(r.begin() + size, r.end(), [](uint8_t x) { return x == 0; }));
        // Shards that come after their group was dropped stay queued; with D <= P they alone
        // can make up D shards and rebuild the group once more (correctly, but needlessly).
        if (d > p) {
          ASSERT_FALSE(seen[match->first]) << "rebuilt a shard already there: " << match->first;
        }
        seen[match->first] = true;
        if (auto it = mustReturn.find(match->first); it != mustReturn.end()) {
          ASSERT_TRUE(it->second) << "rebuilt from fewer than D shards: " << match->first;
          mustReturn.erase(it);
        }
        ++rebuiltCount;
      }
      ASSERT_LE(dec->rxSize(), static_cast<size_t>(3 * n));
    }
    for (auto& [seq, recoverable] : mustReturn) EXPECT_FALSE(recoverable) << "lost: " << seq;
    EXPECT_GT(rebuiltCount, groups / 3);
  }
}

}  // namespace
}  // namespace kcp
