// The inbound journey: receiver reads datagrams into the queue; readLoop decrypts each and
// checks its CRC without the session lock; kcpInput passes it through the FEC decoder into
// the control block under the lock; Read hands the reassembled stream to the user.
#include <isa-l/crc.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/endian.h"
#include "kcp/sess.h"
#include "kcp/snmp.h"

namespace kcp {

inboundQueue::inboundQueue(base::DieEvent& die) : die_(die) {
  dieHandle_ = die_.Subscribe(&mu_, &cv_);
}

inboundQueue::~inboundQueue() {
  die_.Unsubscribe(dieHandle_);
  base::MutexLock lk(mu_);
  for (; count_ > 0; count_--) {
    datagramBufferPool().Put(ring_[head_].buf);
    head_ = (head_ + 1) % INBOUND_QUEUE_LENGTH;
  }
}

bool inboundQueue::Push(item it) {
  {
    base::MutexLock lk(mu_);
    cv_.WaitUntil(mu_, base::kNoDeadline, [this]() NO_THREAD_SAFETY_ANALYSIS {
      return count_ < INBOUND_QUEUE_LENGTH || die_.Fired();
    });
    if (die_.Fired()) return false;
    ring_[(head_ + count_) % INBOUND_QUEUE_LENGTH] = it;
    count_++;
  }
  cv_.NotifyAll();
  return true;
}

bool inboundQueue::TryPush(item it) {
  {
    base::MutexLock lk(mu_);
    if (count_ == INBOUND_QUEUE_LENGTH || die_.Fired()) return false;
    ring_[(head_ + count_) % INBOUND_QUEUE_LENGTH] = it;
    count_++;
  }
  cv_.NotifyAll();
  return true;
}

size_t inboundQueue::PopSome(item* out, size_t max) {
  size_t k = 0;
  {
    base::MutexLock lk(mu_);
    cv_.WaitUntil(mu_, base::kNoDeadline,
                  [this]() NO_THREAD_SAFETY_ANALYSIS { return count_ > 0 || die_.Fired(); });
    if (die_.Fired()) return 0;
    for (; k < max && count_ > 0; k++) {
      out[k] = ring_[head_];
      ring_[head_] = {};
      head_ = (head_ + 1) % INBOUND_QUEUE_LENGTH;
      count_--;
    }
  }
  cv_.NotifyAll();  // the receiver may be waiting for room
  return k;
}

void UDPSession::receiver() {
  const size_t minLen = static_cast<size_t>(headerSize_) + SEGMENT_HEADER_SIZE;
  for (;;) {
    uint8_t* buf = datagramBufferPool().Get();
    ssize_t n = conn_->Read(buf, MAX_DATAGRAM_SIZE);
    if (die_.Fired()) {
      datagramBufferPool().Put(buf);
      return;
    }
    if (n < 0) {
      int e = errno;
      datagramBufferPool().Put(buf);
      // On a connected socket an ICMP port-unreachable for an earlier datagram surfaces as
      // ECONNREFUSED here. It says nothing about the socket itself: count it, read on.
      if (e == ECONNREFUSED) {
        refused_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      {
        base::MutexLock lk(mu_);
        if (!errPending_) {
          errPending_ = true;
          readErr_ = base::Error::FromErrno("read udp " + remote_.String(), e);
        }
      }
      readCv_.NotifyAll();
      return;
    }
    if (static_cast<size_t>(n) < minLen) {
      Add(SharedSnmp.InErrs, 1);
      datagramBufferPool().Put(buf);
      continue;
    }
    if (!queue_.Push({buf, static_cast<size_t>(n), false})) {
      datagramBufferPool().Put(buf);
      return;
    }
  }
}

void UDPSession::deliver(inboundQueue::item it) {
  if (!queue_.Push(it)) datagramBufferPool().Put(it.buf);
}

bool openDatagram(const BlockCrypt& block, uint8_t* p, size_t n) {
  block.Decrypt({p, n}, {p, n});
  uint32_t crc = crc32_gzip_refl(0, p + CIPHER_HEADER_SIZE, n - CIPHER_HEADER_SIZE);
  if (crc != base::GetU32(p + NONCE_SIZE)) {
    Add(SharedSnmp.InCsumErrors, 1);
    return false;
  }
  return true;
}

void UDPSession::readLoop() {
  constexpr size_t BATCH = 32;
  inboundQueue::item items[BATCH];
  for (;;) {
    size_t k = queue_.PopSome(items, BATCH);
    if (k == 0) return;  // die: whatever is still queued is dropped with the queue
    for (size_t i = 0; i < k; i++) {
      auto& it = items[i];
      if (it.checked || openDatagram(*block_, it.buf, it.n)) {
        kcpInput(it.buf + CIPHER_HEADER_SIZE, it.n - CIPHER_HEADER_SIZE);
      }
      datagramBufferPool().Put(it.buf);
    }
  }
}

void UDPSession::kcpInput(const uint8_t* data, size_t n) {
  if (fecDecoder_) return kcpInputFEC(data, n);
  uint64_t kcpErrs = 0;
  {
    base::MutexLock lk(mu_);
    if (kcp_.Input(data, static_cast<int>(n), true, ackNoDelay_) != 0) kcpErrs++;
    if (kcp_.PeekSize() > 0) notifyReadEvent();
  }
  Add(SharedSnmp.InPkts, 1);
  Add(SharedSnmp.InBytes, n);
  if (kcpErrs) Add(SharedSnmp.KCPInErrors, kcpErrs);
}

void UDPSession::kcpInputFEC(const uint8_t* data, size_t n) {
  fecPacket pkt = fecDecoder_->decodeBytes({data, n});
  const uint16_t flag = pkt.flag();
  uint64_t kcpErrs = 0, fecErrs = 0, recovered = 0, parity = 0;
  {
    base::MutexLock lk(mu_);
    if (flag == FEC_TYPE_DATA) {
      if (kcp_.Input(data + FEC_HEADER_SIZE_PLUS2, static_cast<int>(n - FEC_HEADER_SIZE_PLUS2),
                     true, ackNoDelay_) != 0) {
        kcpErrs++;
      }
    }
    if (flag == FEC_TYPE_DATA || flag == FEC_TYPE_PARITY) {
      if (flag == FEC_TYPE_PARITY) parity++;
      for (const auto& r : fecDecoder_->decode(std::move(pkt))) {
        if (r.size() < 2) {
          fecErrs++;
          continue;
        }
        size_t sz = base::GetU16(r.data());
        if (sz > r.size() || sz < 2) {
          fecErrs++;
          continue;
        }
        if (kcp_.Input(r.data() + 2, static_cast<int>(sz - 2), false, ackNoDelay_) == 0) {
          recovered++;
        } else {
          kcpErrs++;
        }
      }
    }
    if (kcp_.PeekSize() > 0) notifyReadEvent();
  }
  Add(SharedSnmp.InPkts, 1);
  Add(SharedSnmp.InBytes, n);
  if (parity) Add(SharedSnmp.FECParityShards, parity);
  if (kcpErrs) Add(SharedSnmp.KCPInErrors, kcpErrs);
  if (fecErrs) Add(SharedSnmp.FECErrs, fecErrs);
  if (recovered) Add(SharedSnmp.FECRecovered, recovered);
}

base::IoResult UDPSession::Read(uint8_t* buf, size_t len) {
  base::MutexLock lk(mu_);
  for (;;) {
    if (bufptrLen_ > 0) {
      size_t k = std::min(len, bufptrLen_);
      std::memcpy(buf, recvbuf_.data() + bufptrOff_, k);
      bufptrOff_ += k;
      bufptrLen_ -= k;
      return {k, {}};
    }
    if (isClosed_) return {0, errBrokenPipe()};
    int size = kcp_.PeekSize();
    if (size > 0) {
      const size_t sz = static_cast<size_t>(size);
      Add(SharedSnmp.BytesReceived, sz);
      if (len >= sz) {
        kcp_.Recv(buf, size);
        return {sz, {}};
      }
      if (recvbuf_.size() < sz) recvbuf_.assign(sz, 0);
      kcp_.Recv(recvbuf_.data(), size);
      size_t k = len;
      if (k > 0) std::memcpy(buf, recvbuf_.data(), k);
      bufptrOff_ = k;
      bufptrLen_ = sz - k;
      return {k, {}};
    }
    if (base::HasDeadline(rd_) && base::Clock::now() >= rd_) return {0, errTimeout()};
    readCv_.WaitUntil(mu_, rd_, [this]() NO_THREAD_SAFETY_ANALYSIS {
      return chReadEvent_.PendingLocked() || errPending_ || isClosed_ || die_.Fired();
    });
    if (errPending_) {
      errPending_ = false;
      base::Error err = std::move(readErr_);
      readErr_ = {};
      return {0, err};
    }
    chReadEvent_.TakeLocked();
  }
}

}  // namespace kcp
