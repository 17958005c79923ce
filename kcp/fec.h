// Forward error correction: fecEncoder numbers outgoing datagrams into groups of D data and P
// Reed-Solomon parity shards; fecDecoder files received shards by seqid and rebuilds lost data
// shards. Neither is thread-safe: each belongs to one session and runs under its mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kcp/reedsolomon.h"

namespace kcp {

// FEC header, little-endian, at the session's header offset: seqid (4 bytes), type (2 bytes).
inline constexpr size_t FEC_HEADER_SIZE = 6;
// FEC header plus a data shard's 2-byte size field (the size field and the KCP bytes behind it).
inline constexpr size_t FEC_HEADER_SIZE_PLUS2 = FEC_HEADER_SIZE + 2;
inline constexpr uint16_t FEC_TYPE_DATA = 0xF1;
inline constexpr uint16_t FEC_TYPE_PARITY = 0xF2;

// The wrap limit of seqid for groups of shardSize: the largest multiple of shardSize below
// 2^32 - shardSize. Numbering runs 0 .. paws - 1 and restarts at 0 on a group boundary.
uint32_t fecPaws(uint32_t shardSize);

// One received shard: seqid and type from its FEC header and the bytes behind the header, held
// in a datagramBufferPool buffer that goes back to the pool when the packet is destroyed.
class fecPacket {
 public:
  fecPacket() = default;
  fecPacket(fecPacket&& o) noexcept;
  fecPacket& operator=(fecPacket&& o) noexcept;
  fecPacket(const fecPacket&) = delete;
  fecPacket& operator=(const fecPacket&) = delete;
  ~fecPacket();

  uint32_t seqid() const { return seqid_; }
  uint16_t flag() const { return flag_; }
  // Everything after the FEC header: for a data shard the size field and the KCP bytes, for a
  // parity shard the parity bytes.
  std::span<uint8_t> data() const { return {buf_, len_}; }

 private:
  friend class fecDecoder;
  void release();

  uint32_t seqid_ = 0;
  uint16_t flag_ = 0;
  uint8_t* buf_ = nullptr;  // MAX_DATAGRAM_SIZE bytes from the pool, or null
  size_t len_ = 0;
};

class fecEncoder {
 public:
  fecEncoder(const fecEncoder&) = delete;
  fecEncoder& operator=(const fecEncoder&) = delete;

  // Writes the FEC header (next seqid, FEC_TYPE_DATA) at headerOffset and the size field at
  // payloadOffset of b, and keeps a copy of b as a data shard of the current group. Returns
  // no shards, except on the call that completes a group: then the group's P parity shards,
  // each as long as the group's longest datagram, complete but for bytes [0, headerOffset),
  // which the caller fills. They stay valid until the next encode call.
  // REQUIRES: payloadOffset() + 2 <= b.size() <= MAX_DATAGRAM_SIZE.
  std::span<const std::span<uint8_t>> encode(std::span<uint8_t> b);

  int dataShards() const { return dataShards_; }
  int parityShards() const { return parityShards_; }
  int headerOffset() const { return headerOffset_; }
  int payloadOffset() const { return payloadOffset_; }
  uint32_t paws() const { return paws_; }
  uint32_t next() const { return next_; }
  // Restarts the numbering at seqid and drops the current group.
  // REQUIRES: seqid is a multiple of D + P below paws().
  void setNext(uint32_t seqid);

 private:
  friend std::unique_ptr<fecEncoder> newFECEncoder(int, int, int);
  fecEncoder(int dataShards, int parityShards, int offset, std::unique_ptr<ReedSolomon> codec);
  void markData(uint8_t* p);
  void markFEC(uint8_t* p);

  int dataShards_;
  int parityShards_;
  int shardSize_;
  uint32_t paws_;
  uint32_t next_ = 0;
  int shardCount_ = 0;
  int maxSize_ = 0;
  int headerOffset_;
  int payloadOffset_;
  std::vector<uint8_t> shardStore_;         // N buffers of MAX_DATAGRAM_SIZE bytes, back to back
  std::vector<uint8_t*> shardCache_;        // start of each buffer
  std::vector<int> shardLen_;               // length of each cached data datagram
  std::vector<uint8_t*> encodeCache_;       // each buffer from payloadOffset on
  std::vector<std::span<uint8_t>> parity_;  // the parity shards of the last completed group
  std::unique_ptr<ReedSolomon> codec_;
};

// An encoder for D data and P parity shards with the FEC header at offset (20 behind a cipher
// header, 0 without one), or null unless D >= 1, P >= 1 and D + P <= 256.
std::unique_ptr<fecEncoder> newFECEncoder(int dataShards, int parityShards, int offset);

class fecDecoder {
 public:
  fecDecoder(const fecDecoder&) = delete;
  fecDecoder& operator=(const fecDecoder&) = delete;

  // Parses the FEC header of data (the datagram behind its cipher header) and copies the
  // bytes behind the header into a pool buffer. Bytes past MAX_DATAGRAM_SIZE are dropped.
  // REQUIRES: data.size() >= FEC_HEADER_SIZE.
  fecPacket decodeBytes(std::span<const uint8_t> data) const;

  // Files pkt in the receive queue and returns the data shards of its group that could be
  // rebuilt (usually none), in position order. Each begins with its 2-byte size field, is as
  // long as the longest shard of its group, and stays valid until the next decode call.
  // Counts FECShortShards in SharedSnmp when a data shard is trimmed from a full queue.
  std::span<const std::span<uint8_t>> decode(fecPacket pkt);

  int dataShards() const { return dataShards_; }
  int parityShards() const { return parityShards_; }
  int rxlimit() const { return rxlimit_; }
  // Shards waiting in the receive queue, and one of them by index (ascending seqid).
  size_t rxSize() const { return rx_.size(); }
  const fecPacket& rxAt(size_t i) const { return rx_[i]; }

 private:
  friend std::unique_ptr<fecDecoder> newFECDecoder(int, int, int);
  fecDecoder(int rxlimit, int dataShards, int parityShards, std::unique_ptr<ReedSolomon> codec);
  size_t insert(fecPacket&& pkt, bool* duplicate);
  void tryGroup(size_t insertIdx, uint32_t seqid);
  void freeRange(size_t first, size_t n);

  int rxlimit_;
  int dataShards_;
  int parityShards_;
  int shardSize_;
  std::vector<fecPacket> rx_;          // ascending seqid, no duplicates
  std::vector<uint8_t*> decodeCache_;  // work area: the shards of one group by position
  std::vector<uint8_t> outStore_;      // D buffers of MAX_DATAGRAM_SIZE for rebuilt shards
  std::vector<uint8_t*> outCache_;
  std::vector<std::span<uint8_t>> rebuilt_;  // the result of the last decode call
  std::unique_ptr<ReedSolomon> codec_;
};

// A decoder for D data and P parity shards keeping at most rxlimit shards, or null unless
// D >= 1, P >= 1, D + P <= 256 and rxlimit >= D + P. Sessions use rxlimit = 3 * (D + P).
std::unique_ptr<fecDecoder> newFECDecoder(int rxlimit, int dataShards, int parityShards);

}  // namespace kcp
