// The outbound journey: user bytes enter the control block in Write; every packet the block
// flushes becomes one datagram in output (FEC header, nonce, CRC-32, encryption), and the
// datagrams of one flush leave together in sendPending.
#include <isa-l/crc.h>

#include <cassert>
#include <cstring>

#include "base/endian.h"
#include "kcp/sess.h"
#include "kcp/snmp.h"

namespace kcp {

base::IoResult UDPSession::Write(const uint8_t* buf, size_t len) {
  for (;;) {
    bool wake;
    {
      base::MutexLock lk(mu_);
      if (isClosed_) return {0, errBrokenPipe()};
      if (failed_) return {0, failed_};
      // Held back while the window is full or enough waits unsent: the rest waits with the
      // writer, where a multiplexer can still put another stream's bytes first.
      if (kcp_.WriteBlocked()) {
        if (base::HasDeadline(wd_) && base::Clock::now() >= wd_) return {0, errTimeout()};
        const base::TimePoint deadline = wd_;
        while (!writeEvent_ && !failed_ && !isClosed_ && !die_.Fired()) {
          if (!writeCv_.WaitUntil(mu_, deadline)) break;
        }
        writeEvent_ = false;
        continue;
      }
      const uint32_t mss = kcp_.Mss();
      const bool lone = flushLoneWrites_ && kcp_.SendQueueEmpty() && len <= mss;
      // The window test counts segments once per call: a call that finds room queues all.
      const uint8_t* p = buf;
      size_t left = len;
      while (left > mss) {
        kcp_.Send(p, static_cast<int>(mss));
        p += mss;
        left -= mss;
      }
      if (left > 0) kcp_.Send(p, static_cast<int>(left));
      if (!writeDelay_ || lone) {
        kcp_.flush(false);
        sendPending();
      }
      wake = unparkLocked(false);
    }
    if (wake) unpark();
    Add(SharedSnmp.BytesSent, len);
    return {len, {}};
  }
}

void UDPSession::seal(uint8_t* p, size_t n) {
  nonce_.Fill(p, NONCE_SIZE);
  uint32_t crc = crc32_gzip_refl(0, p + CIPHER_HEADER_SIZE, n - CIPHER_HEADER_SIZE);
  base::PutU32(p + NONCE_SIZE, crc);
  toEncrypt_.push_back({p, n});
}

void UDPSession::output(const uint8_t* buf, size_t n) {
  // SetMtu keeps the engine's mtu at most MAX_DATAGRAM_SIZE - headerSize_, so every packet it
  // flushes fits its slot.
  assert(static_cast<size_t>(headerSize_) + n <= MAX_DATAGRAM_SIZE);
  if (extUsed_ == OUTBOUND_BATCH) sendPending();
  uint8_t* ext = ext_.get() + extUsed_ * MAX_DATAGRAM_SIZE;
  extUsed_++;
  const size_t len = static_cast<size_t>(headerSize_) + n;
  std::memcpy(ext + headerSize_, buf, n);

  std::span<const std::span<uint8_t>> parity;
  if (fecEncoder_) parity = fecEncoder_->encode({ext, len});

  seal(ext, len);

  const int copies = dup_ < 0 ? 1 : dup_ + 1;
  for (int i = 0; i < copies; i++) sendBatch_.push_back({ext, len});
  if (!parity.empty()) {
    // The shards left out keep their seqids: the peer sees them as lost.
    const int k = parityChoice_.Count(currentMs(), kcp_.SentSegments(), kcp_.ResentSegments());
    parity = parity.first(static_cast<size_t>(k));
  }
  for (const auto& shard : parity) {
    seal(shard.data(), shard.size());
    sendBatch_.push_back({shard.data(), shard.size()});
  }
  // Copies and parity take the bottleneck like the datagram itself: the pacer charges them.
  const size_t extra = static_cast<size_t>(copies - 1) + parity.size();
  if (extra > 0) kcp_.Rate().OnOverhead(static_cast<uint32_t>(extra));
  // Parity shards live in the encoder until its next encode: they leave now.
  if (!parity.empty()) sendPending();
}

void UDPSession::sendPending() {
  if (sendBatch_.empty()) return;
  // Independent datagrams encrypted together: the cipher can overlap their serial chains.
  block_->EncryptEach(toEncrypt_);
  toEncrypt_.clear();
  uint64_t bytes = 0;
  int sent =
      conn_->WriteBatch(sendBatch_.data(), static_cast<int>(sendBatch_.size()), remote_, &bytes);
  sendBatch_.clear();
  extUsed_ = 0;
  if (sent > 0) Add(SharedSnmp.OutPkts, static_cast<uint64_t>(sent));
  if (bytes > 0) Add(SharedSnmp.OutBytes, bytes);
}

}  // namespace kcp
