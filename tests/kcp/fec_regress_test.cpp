// Decoder inputs found by fuzzing. Seqids from a hostile peer can leave the receive queue in
// an order where a shard of another group sits between two shards of one group; the decoder
// must then neither pad nor release the stranger, and must keep working for real groups.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/endian.h"
#include "kcp/fec.h"

namespace kcp {
namespace {

using Bytes = std::vector<uint8_t>;

// A shard as it arrives behind the cipher header: FEC header, then `len` bytes of fill.
Bytes shard(uint32_t seqid, uint16_t flag, size_t len, uint8_t fill) {
  Bytes b(FEC_HEADER_SIZE + len, fill);
  base::PutU32(b.data(), seqid);
  base::PutU16(b.data() + 4, flag);
  return b;
}

TEST(FecDecoderRegress, StrangerBetweenGroupMembersIsLeftAlone) {
  // Two data and five parity shards per group, as in the fuzzer's configuration.
  auto dec = newFECDecoder(21, 2, 5);
  ASSERT_NE(dec, nullptr);
  // Shards 0 and 1 form a group and are rebuilt and dropped; 0x8c000100 arrives twice, and
  // the second copy is filed behind 0x10000452 (which the signed order puts before it), so
  // the group of 0x8c000100 has a longer stranger in its middle.
  const Bytes arrivals[] = {
      shard(0x00000000, 0, 0, 0x00),    shard(0x8c000100, 0x9494, 16, 0x11),
      shard(0x10000452, 1, 184, 0x22),  shard(0x00000001, 1, 4, 0x33),
      shard(0x8c000100, 0, 158, 0x44),
  };
  for (const Bytes& a : arrivals) {
    auto rebuilt = dec->decode(dec->decodeBytes(a));
    EXPECT_TRUE(rebuilt.empty());
  }
  // The stranger is still queued with its own length: it was neither padded nor released.
  bool strangerKept = false;
  for (size_t i = 0; i < dec->rxSize(); i++) {
    const fecPacket& p = dec->rxAt(i);
    if (p.seqid() != 0x10000452) continue;
    strangerKept = true;
    ASSERT_EQ(p.data().size(), 184u);
    for (uint8_t b : p.data()) ASSERT_EQ(b, 0x22);
  }
  EXPECT_TRUE(strangerKept);

  // A real group afterwards still rebuilds its lost data shard byte for byte.
  auto enc = newFECEncoder(2, 5, 0);
  ASSERT_NE(enc, nullptr);
  enc->setNext(7 * 1000);
  Bytes d0(FEC_HEADER_SIZE_PLUS2 + 100, 0x5a), d1(FEC_HEADER_SIZE_PLUS2 + 60, 0xa5);
  EXPECT_TRUE(enc->encode(d0).empty());
  auto parity = enc->encode(d1);
  ASSERT_EQ(parity.size(), 5u);
  Bytes p0(parity[0].begin(), parity[0].end());
  EXPECT_TRUE(dec->decode(dec->decodeBytes(d1)).empty());
  auto rebuilt = dec->decode(dec->decodeBytes(p0));
  ASSERT_EQ(rebuilt.size(), 1u);
  ASSERT_GE(rebuilt[0].size(), d0.size() - FEC_HEADER_SIZE);
  EXPECT_EQ(std::memcmp(rebuilt[0].data(), d0.data() + FEC_HEADER_SIZE, d0.size() - FEC_HEADER_SIZE),
            0);
}

}  // namespace
}  // namespace kcp
