/*
 * Turns a run of D datagrams into P parity shards on the sending side, and rebuilds lost datagrams
 * from any D shards of a group on the receiving side. Both sides tie a shard to its group by
 * arithmetic on seqid alone: seqid / N is the group and seqid % N the position, so numbering must
 * stay aligned to multiples of N = D + P. The encoder copies each datagram into a fixed buffer
 * until the group is full. The decoder goes from decodeBytes through decode to insert, which keeps
 * the queue sorted, and then tryGroup, which scans only the neighbourhood of the new shard.
 * Results are views into buffers that later calls reuse.
 */
#include "kcp/fec.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "base/endian.h"
#include "kcp/bufpool.h"
#include "kcp/snmp.h"

namespace kcp {
namespace {

// a is after b when the signed 32-bit difference a - b is positive.
int32_t seqDiff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

}  // namespace

// For shardSize 13 the quotient is 330382099, so the limit is 330382098 * 13 = 4294967274.
// Stopping a whole group early keeps shardBegin + n - 1 from overflowing for numbers below the
// limit.
uint32_t fecPaws(uint32_t shardSize) { return (0xFFFFFFFFu / shardSize - 1) * shardSize; }

// fecPacket

fecPacket::fecPacket(fecPacket&& o) noexcept
    : seqid_(o.seqid_), flag_(o.flag_), buf_(o.buf_), len_(o.len_) {
  // The source must forget the buffer, or both destructors would put it back into the pool.
  o.buf_ = nullptr;
  o.len_ = 0;
}

fecPacket& fecPacket::operator=(fecPacket&& o) noexcept {
  // On self-assignment release() would hand back the very buffer being kept.
  if (this != &o) {
    release();
    seqid_ = o.seqid_;
    flag_ = o.flag_;
    buf_ = o.buf_;
    len_ = o.len_;
    o.buf_ = nullptr;
    o.len_ = 0;
  }
  return *this;
}

fecPacket::~fecPacket() { release(); }

void fecPacket::release() {
  if (buf_ != nullptr) datagramBufferPool().Put(buf_);
  buf_ = nullptr;
  len_ = 0;
}

// fecEncoder

std::unique_ptr<fecEncoder> newFECEncoder(int dataShards, int parityShards, int offset) {
  if (dataShards <= 0 || parityShards <= 0) return nullptr;
  // The sign is tested first because the sum is computed unsigned.
  if (offset < 0 || offset + FEC_HEADER_SIZE_PLUS2 > MAX_DATAGRAM_SIZE) return nullptr;
  auto codec = ReedSolomon::New(dataShards, parityShards);
  if (!codec) return nullptr;
  return std::unique_ptr<fecEncoder>(
      new fecEncoder(dataShards, parityShards, offset, std::move(codec)));
}

fecEncoder::fecEncoder(int dataShards, int parityShards, int offset,
                       std::unique_ptr<ReedSolomon> codec)
    : dataShards_(dataShards),
      parityShards_(parityShards),
      shardSize_(dataShards + parityShards),
      paws_(fecPaws(static_cast<uint32_t>(dataShards + parityShards))),
      headerOffset_(offset),
      payloadOffset_(offset + static_cast<int>(FEC_HEADER_SIZE)),
      shardStore_(static_cast<size_t>(shardSize_) * MAX_DATAGRAM_SIZE),
      shardCache_(shardSize_),
      shardLen_(dataShards, 0),
      encodeCache_(shardSize_),
      parity_(parityShards),
      codec_(std::move(codec)) {
  // These pointers stay valid because shardStore_ is never resized after construction.
  for (int k = 0; k < shardSize_; ++k) {
    shardCache_[k] = shardStore_.data() + static_cast<size_t>(k) * MAX_DATAGRAM_SIZE;
    encodeCache_[k] = shardCache_[k] + payloadOffset_;
  }
}

void fecEncoder::markData(uint8_t* p) {
  base::PutU32(p, next_);
  base::PutU16(p + 4, FEC_TYPE_DATA);
  ++next_;  // groups start at multiples of N and paws is one, so data never reaches paws
}

void fecEncoder::markFEC(uint8_t* p) {
  base::PutU32(p, next_);
  base::PutU16(p + 4, FEC_TYPE_PARITY);
  // The last parity shard of the last group has seqid paws - 1, so the next group starts at 0.
  next_ = (next_ + 1) % paws_;
}

void fecEncoder::setNext(uint32_t seqid) {
  assert(seqid % static_cast<uint32_t>(dataShards_ + parityShards_) == 0 && seqid < paws_);
  next_ = seqid;
  shardCount_ = 0;
  maxSize_ = 0;
}

std::span<const std::span<uint8_t>> fecEncoder::encode(std::span<uint8_t> b) {
  assert(b.size() >= static_cast<size_t>(payloadOffset_) + 2 && b.size() <= MAX_DATAGRAM_SIZE);
  const int len = static_cast<int>(b.size());
  // Header and size field are written before the copy so the cached shard carries them too. The
  // size counts its own two bytes: with headerOffset 20, payloadOffset is 26 and a 100-byte
  // datagram stores 74.
  markData(b.data() + headerOffset_);
  base::PutU16(b.data() + payloadOffset_, static_cast<uint16_t>(len - payloadOffset_));
  std::memcpy(shardCache_[shardCount_], b.data(), b.size());
  shardLen_[shardCount_] = len;
  ++shardCount_;
  maxSize_ = std::max(maxSize_, len);
  if (shardCount_ < dataShards_) return {};

  // The buffers still hold bytes of earlier groups. Short shards are padded with zeros, exactly as
  // the decoder pads them, or the parity would not match at the other end.
  for (int k = 0; k < dataShards_; ++k) {
    std::memset(shardCache_[k] + shardLen_[k], 0, maxSize_ - shardLen_[k]);
  }
  // Parity covers the size field and what follows it, not the FEC header, so a rebuilt shard
  // reveals its own true length.
  codec_->Encode(encodeCache_.data(), encodeCache_.data() + dataShards_,
                 static_cast<size_t>(maxSize_ - payloadOffset_));
  for (int i = 0; i < parityShards_; ++i) {
    uint8_t* shard = shardCache_[dataShards_ + i];
    markFEC(shard + headerOffset_);
    parity_[i] = std::span<uint8_t>(shard, static_cast<size_t>(maxSize_));
  }
  shardCount_ = 0;
  maxSize_ = 0;
  return parity_;
}

// fecDecoder

std::unique_ptr<fecDecoder> newFECDecoder(int rxlimit, int dataShards, int parityShards) {
  if (dataShards <= 0 || parityShards <= 0) return nullptr;
  if (rxlimit < dataShards + parityShards) return nullptr;
  auto codec = ReedSolomon::New(dataShards, parityShards);
  if (!codec) return nullptr;
  return std::unique_ptr<fecDecoder>(
      new fecDecoder(rxlimit, dataShards, parityShards, std::move(codec)));
}

fecDecoder::fecDecoder(int rxlimit, int dataShards, int parityShards,
                       std::unique_ptr<ReedSolomon> codec)
    : rxlimit_(rxlimit),
      dataShards_(dataShards),
      parityShards_(parityShards),
      shardSize_(dataShards + parityShards),
      decodeCache_(shardSize_),
      outStore_(static_cast<size_t>(dataShards) * MAX_DATAGRAM_SIZE),
      outCache_(dataShards),
      codec_(std::move(codec)) {
  // One extra slot, because decode files the new shard before it trims the queue.
  rx_.reserve(static_cast<size_t>(rxlimit) + 1);
  rebuilt_.reserve(dataShards);
  for (int k = 0; k < dataShards; ++k) {
    outCache_[k] = outStore_.data() + static_cast<size_t>(k) * MAX_DATAGRAM_SIZE;
  }
}

fecPacket fecDecoder::decodeBytes(std::span<const uint8_t> data) const {
  fecPacket pkt;
  assert(data.size() >= FEC_HEADER_SIZE);
  pkt.seqid_ = base::GetU32(data.data());
  pkt.flag_ = base::GetU16(data.data() + 4);
  pkt.len_ = std::min(data.size() - FEC_HEADER_SIZE, MAX_DATAGRAM_SIZE);
  pkt.buf_ = datagramBufferPool().Get();
  std::memcpy(pkt.buf_, data.data() + FEC_HEADER_SIZE, pkt.len_);
  return pkt;
}

// Erasing shifts later packets down by move assignment, so indexes past first change.
void fecDecoder::freeRange(size_t first, size_t n) {
  auto begin = rx_.begin() + static_cast<ptrdiff_t>(first);
  rx_.erase(begin, begin + static_cast<ptrdiff_t>(n));  // the packets give their buffers back
}

// Files pkt behind the last entry that comes before it, searching from the back, where a new
// shard usually belongs. Returns the insertion index, or sets *duplicate and drops pkt.
size_t fecDecoder::insert(fecPacket&& pkt, bool* duplicate) {
  *duplicate = false;
  // Stays 0 when the queue is empty or pkt comes before every entry.
  size_t idx = 0;
  for (size_t i = rx_.size(); i-- > 0;) {
    if (rx_[i].seqid_ == pkt.seqid_) {
      *duplicate = true;
      return 0;
    }
    if (seqDiff(pkt.seqid_, rx_[i].seqid_) > 0) {
      idx = i + 1;
      break;
    }
  }
  rx_.insert(rx_.begin() + static_cast<ptrdiff_t>(idx), std::move(pkt));
  return idx;
}

// Looks at the group of the shard just filed at insertIdx: drops it when every data shard is
// there, rebuilds the lost data shards when at least D of its shards are.
void fecDecoder::tryGroup(size_t insertIdx, uint32_t seqid) {
  // With N = 13, seqid 30 has position 4 and its group spans 26 to 38.
  const uint32_t n = static_cast<uint32_t>(shardSize_);
  const uint32_t pos = seqid % n;
  const uint32_t shardBegin = seqid - pos;
  const uint32_t shardEnd = shardBegin + n - 1;

  // Without duplicates, at most pos members of the group can precede the new shard, so the scan
  // need not start earlier. The queue holds at least that shard, so size() - 1 cannot underflow.
  size_t searchBegin = insertIdx >= pos ? insertIdx - pos : 0;
  size_t searchEnd = std::min(searchBegin + n - 1, rx_.size() - 1);
  if (searchEnd - searchBegin + 1 < static_cast<size_t>(dataShards_)) return;

  std::fill(decodeCache_.begin(), decodeCache_.end(), nullptr);
  int numshard = 0, numdata = 0;
  size_t first = 0, maxlen = 0;
  for (size_t i = searchBegin; i <= searchEnd; ++i) {
    const fecPacket& p = rx_[i];
    if (seqDiff(p.seqid_, shardEnd) > 0) break;
    if (seqDiff(p.seqid_, shardBegin) < 0) {
      // Seqids from a hostile peer need not order consistently, so a stranger can sit between
      // members: the group is only the unbroken run, since the padding and the release below
      // cover [first, first + numshard).
      if (numshard > 0) break;
      continue;
    }
    decodeCache_[p.seqid_ % n] = p.buf_;
    if (numshard == 0) first = i;
    ++numshard;
    if (p.flag_ == FEC_TYPE_DATA) ++numdata;
    maxlen = std::max(maxlen, p.len_);
  }

  // Nothing was lost, so the parity is not needed. A shard of this group arriving later is filed
  // as the start of a new partial group.
  if (numdata == dataShards_) {
    freeRange(first, numshard);
  } else if (numshard >= dataShards_) {
    // Pool buffers may hold old bytes behind len_, and the codec reads maxlen bytes of each shard.
    for (size_t i = first; i < first + numshard; ++i) {
      std::memset(rx_[i].buf_ + rx_[i].len_, 0, maxlen - rx_[i].len_);
    }
    int nlost = 0;
    for (int k = 0; k < dataShards_; ++k)
      if (decodeCache_[k] == nullptr) ++nlost;
    if (codec_->ReconstructData(decodeCache_.data(), outCache_.data(), maxlen)) {
      // Results are taken from the front of outCache_: if positions 2 and 5 were lost, they are
      // entries 0 and 1.
      for (int i = 0; i < nlost; ++i) rebuilt_.emplace_back(outCache_[i], maxlen);
    }
    // The group goes even if reconstruction failed. The rebuilt spans survive this because they
    // point into outStore_, not into the packets' buffers.
    freeRange(first, numshard);
  }
}

std::span<const std::span<uint8_t>> fecDecoder::decode(fecPacket pkt) {
  // Clearing first means every early return leaves no shards of the previous call behind.
  rebuilt_.clear();
  if (pkt.buf_ == nullptr) return {};
  const uint32_t seqid = pkt.seqid_;
  bool duplicate = false;
  size_t idx = insert(std::move(pkt), &duplicate);
  if (duplicate) return {};  // pkt's buffer went back to the pool with it

  tryGroup(idx, seqid);

  // Trimming comes after tryGroup so that a shard completing the oldest group can still be used
  // when the queue is full. Each call files at most one shard, so removing one restores the limit.
  if (rx_.size() > static_cast<size_t>(rxlimit_)) {
    if (rx_[0].flag_ == FEC_TYPE_DATA) Add(SharedSnmp.FECShortShards, 1);
    freeRange(0, 1);
  }
  return rebuilt_;
}

}  // namespace kcp
