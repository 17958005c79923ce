// The inbound journey: a session with its own socket reads datagrams in its receiver, a
// listener's session takes them from its queue in readLoop; either decrypts each and checks
// its CRC without the session lock (inputBatch); kcpInput passes it through the FEC decoder
// into the control block under the lock; Read hands the reassembled stream to the user.
#include <isa-l/crc.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/endian.h"
#include "kcp/clock.h"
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

// REQUIRES: mu_ held. Waits for room; false on die.
bool inboundQueue::waitRoom() {
  while (count_ == INBOUND_QUEUE_LENGTH && !die_.Fired()) {
    producerWaiting_ = true;
    cv_.Wait(mu_);
    producerWaiting_ = false;
  }
  return !die_.Fired();
}

bool inboundQueue::Push(item it) { return PushSome(&it, 1) == 1; }

size_t inboundQueue::PushSome(const item* its, size_t k) {
  size_t done = 0;
  while (done < k) {
    bool wake;
    {
      base::MutexLock lk(mu_);
      if (!waitRoom()) return done;
      for (; done < k && count_ < INBOUND_QUEUE_LENGTH; done++) {
        ring_[(head_ + count_) % INBOUND_QUEUE_LENGTH] = its[done];
        count_++;
      }
      wake = consumerWaiting_;
    }
    if (wake) cv_.NotifyAll();
  }
  return done;
}

size_t inboundQueue::PopSome(item* out, size_t max) {
  size_t k = 0;
  bool wake;
  {
    base::MutexLock lk(mu_);
    while (count_ == 0 && !die_.Fired()) {
      consumerWaiting_ = true;
      cv_.Wait(mu_);
      consumerWaiting_ = false;
    }
    if (die_.Fired()) return 0;
    for (; k < max && count_ > 0; k++) {
      out[k] = ring_[head_];
      ring_[head_] = {};
      head_ = (head_ + 1) % INBOUND_QUEUE_LENGTH;
      count_--;
    }
    wake = producerWaiting_;
  }
  if (wake) cv_.NotifyAll();
  return k;
}

void UDPSession::restWhileNothingAwaited(pathWatch* w) {
  if (wakeFd_ < 0) return;
  const bool busy = PeerBusy();
  {
    base::MutexLock lk(mu_);
    if (isClosed_ || w->broken || kcp_.HasInFlight() || busy) return;
    receiverResting_ = true;
  }
  // A silence counts only from when something is awaited again.
  w->waitingSince = {};
  w->inFlightSince = {};
  pollfd fds[2] = {{conn_->Fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  // A failed wait falls through to the timed read: at worst the wake-ups of a busy session.
  while (::ppoll(fds, 2, nullptr, nullptr) < 0 && errno == EINTR) {
  }
  if (fds[1].revents & POLLIN) {
    uint64_t v;
    [[maybe_unused]] ssize_t r = ::read(wakeFd_, &v, sizeof v);
    // Woken because data went in flight: the wait for its answer starts now.
    w->waitingSince = base::Clock::now();
  }
  {
    base::MutexLock lk(mu_);
    receiverResting_ = false;
  }
  setWait(w, std::chrono::milliseconds(pathCheckEvery_.load()));
}

void UDPSession::wakeReceiverLocked() {
  receiverResting_ = false;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(wakeFd_, &one, sizeof one);
}

void UDPSession::setWait(pathWatch* w, std::chrono::milliseconds want) {
  if (want == w->wait) return;
  w->wait = want;
  setReceiveWait(conn_->Fd(), want);
}

void UDPSession::receiver() {
  pthread_setname_np(pthread_self(), "udp-receiver");
  const size_t minLen = static_cast<size_t>(headerSize_) + SEGMENT_HEADER_SIZE;
  // With receive offload a few large buffers take whole runs, and each datagram is checked
  // where it lies in them; without it, one pool buffer per datagram.
  const bool runs = conn_->Coalesces();
  const size_t nbufs = runs ? RECEIVE_RUNS : RECEIVE_BATCH;
  const size_t cap = runs ? COALESCED_BUFFER_SIZE : MAX_DATAGRAM_SIZE;
  static_assert(RECEIVE_RUNS <= RECEIVE_BATCH && RECEIVE_BATCH <= INPUT_BATCH);
  uint8_t* bufs[RECEIVE_BATCH] = {};
  std::unique_ptr<uint8_t[]> large;
  if (runs) {
    large.reset(new uint8_t[nbufs * cap]);
    for (size_t i = 0; i < nbufs; i++) bufs[i] = large.get() + i * cap;
  } else {
    for (auto& b : bufs) b = datagramBufferPool().Get();
  }
  size_t lens[RECEIVE_BATCH];
  rxRun cuts[RECEIVE_RUNS];
  inboundQueue::item items[INPUT_BATCH];
  base::TimePoint refusedSince{};
  pathWatch watch;
  for (;;) {
    restWhileNothingAwaited(&watch);
    int got = runs ? conn_->ReadRuns(bufs, cap, cuts, static_cast<int>(nbufs))
                   : conn_->ReadBatch(bufs, cap, lens, static_cast<int>(nbufs));
    if (die_.Fired()) break;
    if (got < 0) {
      int e = errno;
      // The wait timed out (start sets one): time to look at the path.
      if (e == EAGAIN || e == EWOULDBLOCK) {
        watchAnswer(&watch,
                    refusedSince != base::TimePoint{} &&
                        base::Clock::duration(lastValid_.load()) < refusedSince.time_since_epoch());
        watchPath(&watch);
        continue;
      }
      // On a connected socket an ICMP port-unreachable for an earlier datagram surfaces as
      // ECONNREFUSED here. It says nothing about the socket itself: count it and read on,
      // through a server restart, but not for ever.
      if (e == ECONNREFUSED) {
        refused_.fetch_add(1, std::memory_order_relaxed);
        if (!refusedTooLong(&refusedSince)) continue;
        noteMismatch(mismatchKind::refused, refused_.load());
        {
          base::MutexLock lk(mu_);
          failLocked(base::Error::FromErrno("read udp " + remote_.String(), e));
        }
        tellHook();
        break;
      }
      {
        base::MutexLock lk(mu_);
        if (!errPending_) {
          errPending_ = true;
          readErr_ = base::Error::FromErrno("read udp " + remote_.String(), e);
        }
      }
      readCv_.NotifyAll();
      tellHook();
      break;
    }
    // Checked and fed to the engine right here, in place: a hand-off to another task would
    // cost a wake-up per batch, which on a busy link is most of a datagram's CPU.
    // A waiting reader is woken once the whole read is in, not at each part of it: woken
    // early, it would only wait for the lock the rest is fed under.
    size_t k = 0;
    bool untold = false;
    auto take = [&](uint8_t* p, size_t n) {
      if (n < minLen) {
        Add(SharedSnmp.InErrs, 1);
        return;
      }
      items[k++] = {p, n, false};
      if (k == INPUT_BATCH) {
        untold |= inputBatch(items, k, false);
        k = 0;
      }
    };
    for (int i = 0; i < got; i++) {
      if (runs) {
        forEachDatagram(bufs[i], cuts[i], take);
      } else {
        take(bufs[i], lens[i]);
      }
    }
    if (k > 0 && inputBatch(items, k, true)) untold = false;
    if (untold) {
      bool readable;
      {
        base::MutexLock lk(mu_);
        readable = kcp_.PeekSize() > 0 || failed_;
        if (readable) notifyReadEvent();
      }
      if (readable) tellHook();
    }
  }
  if (!runs) {
    for (auto* b : bufs) datagramBufferPool().Put(b);
  }
}

bool UDPSession::refusedTooLong(base::TimePoint* since) const {
  const base::TimePoint now = base::Clock::now();
  const base::TimePoint valid{base::Clock::duration(lastValid_.load())};
  if (*since == base::TimePoint{} || valid >= *since) {
    *since = now;
    return false;
  }
  return now - *since > std::chrono::milliseconds(refusedGrace_.load());
}

void UDPSession::deliver(inboundQueue::item it) {
  if (!queue_.Push(it)) datagramBufferPool().Put(it.buf);
}

bool openDatagram(const BlockCrypt& block, uint8_t* p, size_t n, const udpAddr* from) {
  assert(n >= CIPHER_HEADER_SIZE + 8);
  block.Decrypt({p, n}, {p, n});
  uint32_t crc = crc32_gzip_refl(0, p + CIPHER_HEADER_SIZE, n - CIPHER_HEADER_SIZE);
  if (crc != base::GetU32(p + NONCE_SIZE)) {
    Add(SharedSnmp.InCsumErrors, 1);
    if (from) {
      Mismatches().Note(mismatchKind::checksum, addrKey::Hash{}(addrKey(*from)), 1,
                        [&](uint64_t c) {
                          const std::string peer = from->String();
                          mismatchFacts f;
                          f.peer = peer;
                          f.role = "client";
                          return describeMismatch(mismatchKind::checksum, c, f);
                        });
    }
    return false;
  }
  return true;
}

void UDPSession::readLoop() {
  pthread_setname_np(pthread_self(), "udp-readloop");
  inboundQueue::item items[INPUT_BATCH];
  for (;;) {
    size_t k = queue_.PopSome(items, INPUT_BATCH);
    if (k == 0) return;  // die: whatever is still queued is dropped with the queue
    inputBatch(items, k, true);
    for (size_t i = 0; i < k; i++) datagramBufferPool().Put(items[i].buf);
  }
}

bool UDPSession::inputBatch(const inboundQueue::item* items, size_t k, bool tell) {
  inboundQueue::item valid[INPUT_BATCH];
  size_t n = 0;
  for (size_t i = 0; i < k; i++) {
    if (items[i].checked || openDatagram(*block_, items[i].buf, items[i].n)) valid[n++] = items[i];
  }
  if (n < k) noteMismatch(mismatchKind::checksum, k - n);
  if (n == 0) return false;
  const auto now = base::Clock::now().time_since_epoch().count();
  const auto before = lastValid_.exchange(now);
  // Parity shards come with the data shard that completed their group: counted, one data
  // datagram (a keep-alive, say) would make an idle peer look busy.
  size_t heard = n;
  if (fecDecoder_) {
    heard = 0;
    for (size_t i = 0; i < n; i++) {
      const uint8_t* fec = valid[i].buf + CIPHER_HEADER_SIZE;
      const bool parity = valid[i].n >= CIPHER_HEADER_SIZE + FEC_HEADER_SIZE &&
                          base::GetU16(fec + 4) == FEC_TYPE_PARITY;
      if (!parity) heard++;
    }
  }
  if (heard > 0) {
    heard_.Heard(now, heard);
    heardSpan_.store(heard_.Span());
  }
  const base::Clock::duration quiet(before == 0 ? 0 : now - before);
  kcpInput(valid, n, tell, quiet);
  if (quiet > PATH_SILENCE) resumeAfterSilence();
  return true;
}

// Feeds checked datagrams (the cipher header still in front) to the control block, all under
// one hold of the lock; the counters are added once it is released.
void UDPSession::kcpInput(const inboundQueue::item* items, size_t k, bool tell,
                          base::Clock::duration quiet) {
  inputCounts c;
  bool wake;
  bool park = false;
  bool readable = false;
  fecPacket pkts[INPUT_BATCH];
  segmentScan scans[INPUT_BATCH];
  for (size_t i = 0; i < k; i++) {
    const uint8_t* data = items[i].buf + CIPHER_HEADER_SIZE;
    size_t n = items[i].n - CIPHER_HEADER_SIZE;
    if (fecDecoder_) {
      if (base::GetU16(data + 4) != FEC_TYPE_DATA) continue;  // parity: no segments to read
      data += FEC_HEADER_SIZE_PLUS2;
      n -= FEC_HEADER_SIZE_PLUS2;
    }
    scans[i] = scanSegments(data, n, conv_);
  }
  if (fecDecoder_) {
    for (size_t i = 0; i < k; i++) {
      pkts[i] = fecDecoder_->decodeBytes(
          {items[i].buf + CIPHER_HEADER_SIZE, items[i].n - CIPHER_HEADER_SIZE});
    }
  }
  {
    base::MutexLock lk(mu_);
    const uint32_t nowMs = currentMs();
    const uint32_t una = kcp_.SndUna();
    // An idle session that hears its peer after a silence (a keep-alive, say) has nothing to
    // send the acknowledgement with, nor anything else that came in to acknowledge together:
    // it leaves now rather than costing a flush of its own. A silence is an interval, or
    // PATH_SILENCE where the interval is longer.
    const auto interval = std::chrono::milliseconds(kcp_.Interval());
    const bool ackNoDelay = ackNoDelay_ || (parked_ && quiet >= std::min<base::Clock::duration>(
                                                                    interval, PATH_SILENCE));
    for (size_t i = 0; i < k; i++) notePeerStamps(scans[i], nowMs, &stamp_);
    for (size_t i = 0; i < k; i++) {
      const uint8_t* data = items[i].buf + CIPHER_HEADER_SIZE;
      const size_t n = items[i].n - CIPHER_HEADER_SIZE;
      const bool parity = fecDecoder_ && base::GetU16(data + 4) != FEC_TYPE_DATA;
      const size_t kcpOff = fecDecoder_ ? FEC_HEADER_SIZE_PLUS2 : 0;
      noteFromAddressLocked(parity ? nullptr : data + kcpOff, n - kcpOff, items[i].n,
                            items[i].checked);
      if (knownOpening(scans[i], items[i].buf + NONCE_SIZE, items[i].n - NONCE_SIZE)) continue;
      if (fecDecoder_) {
        inputFEC(data, n, std::move(pkts[i]), ackNoDelay, &c);
      } else if (kcp_.Input(data, static_cast<int>(n), true, ackNoDelay) != 0) {
        c.kcpErrs++;
        if (fecHeaderAt(data, n)) c.fecHeaders++;
      }
      c.bytes += n;
    }
    // Acknowledgements that free room while data waits send it now: waiting for the next
    // flush would leave the window part empty for half an interval per round trip. A fast
    // resend due goes now too, as the hole it fills holds the peer's window until it arrives;
    // but not with parity on, where the peer may rebuild the segment from its group first:
    // there, resending at once raised no goodput and cost about 3 CPU-s/GB at 5% loss.
    if (kcp_.RoomFreedForQueued(una) || (!fecEncoder_ && kcp_.FastResendDue())) kcp_.flush(false);
    sendPending();  // acknowledgements flushed by the inputs
    // Room freed, or queued segments sent: a held-back writer tops the queue up now rather
    // than at the next interval.
    if (kcp_.SndUna() != una && !kcp_.WriteBlocked()) notifyWriteEvent();
    if (tell && kcp_.PeekSize() > 0) notifyReadEvent();
    if (kcp_.PeerReset())
      failLocked(base::Error::FromErrno("read udp " + remote_.String(), ECONNRESET));
    readable = tell && (kcp_.PeekSize() > 0 || failed_);
    wake = unparkLocked(false);
    // The acknowledgement of all in flight came before the next flush, which would find
    // nothing to do: the session parks now instead.
    if (!parked_ && !isClosed_ && kcp_.Idle()) {
      parked_ = true;
      park = true;
    }
  }
  if (wake) unpark();
  if (park) Updater::Default().park(this);
  // The hook's consumer may take the data right here, on this task: outside the lock, after
  // the acknowledgements above have left.
  if (readable) tellHook();
  Add(SharedSnmp.InPkts, k);
  Add(SharedSnmp.InBytes, c.bytes);
  if (c.parity) Add(SharedSnmp.FECParityShards, c.parity);
  if (c.kcpErrs) Add(SharedSnmp.KCPInErrors, c.kcpErrs);
  if (c.fecErrs) Add(SharedSnmp.FECErrs, c.fecErrs);
  if (c.recovered) Add(SharedSnmp.FECRecovered, c.recovered);
  if (c.fecHeaders || c.noFecHeader || c.offLayout) noteInputMismatches(c);
}

bool UDPSession::knownOpening(const segmentScan& s, const uint8_t* p, size_t n) {
  if (!s.ok || !s.hasUna || s.newestUna != 0 || opening_.Overflowed()) return false;
  const uint64_t key = opening_.Key(p, n);
  if (kcp_.SndUna() != 0) return opening_.Contains(key);
  opening_.Record(key);
  if (opening_.Overflowed()) kcp_.SetResetDetection(false);
  return false;
}

// One datagram with an FEC header: a data shard goes to the control block at once; both
// kinds go to the decoder, and every data shard it rebuilds goes to the control block too.
void UDPSession::inputFEC(const uint8_t* data, size_t n, fecPacket pkt, bool ackNoDelay,
                          inputCounts* c) {
  const uint16_t flag = pkt.flag();
  if (flag == FEC_TYPE_DATA) {
    parityChoice_.OnPeerData(pkt.seqid());
    if (kcp_.Input(data + FEC_HEADER_SIZE_PLUS2, static_cast<int>(n - FEC_HEADER_SIZE_PLUS2), true,
                   ackNoDelay) != 0) {
      c->kcpErrs++;
    }
  }
  if (flag != FEC_TYPE_DATA && flag != FEC_TYPE_PARITY) {
    if (segmentAt(data, n)) c->noFecHeader++;
    return;
  }
  if (!fitsLayout(pkt.seqid(), flag)) c->offLayout++;
  if (flag == FEC_TYPE_PARITY) c->parity++;
  for (const auto& r : fecDecoder_->decode(std::move(pkt))) {
    if (r.size() < 2) {
      c->fecErrs++;
      continue;
    }
    size_t sz = base::GetU16(r.data());
    if (sz > r.size() || sz < 2) {
      c->fecErrs++;
      continue;
    }
    if (kcp_.Input(r.data() + 2, static_cast<int>(sz - 2), false, ackNoDelay) == 0) {
      c->recovered++;
    } else {
      c->kcpErrs++;
    }
  }
}

base::IoResult UDPSession::Read(uint8_t* buf, size_t len) {
  base::IoResult r;
  bool wake;
  {
    base::MutexLock lk(mu_);
    r = readLocked(buf, len);
    // Draining a full receive queue makes the engine tell the peer its window reopened.
    wake = unparkLocked(false);
  }
  if (wake) unpark();
  return r;
}

base::IoResult UDPSession::TryRead(uint8_t* buf, size_t len) {
  base::IoResult r;
  bool wake;
  {
    base::MutexLock lk(mu_);
    r = readLocked(buf, len, false);
    wake = unparkLocked(false);
  }
  if (wake) unpark();
  return r;
}

bool UDPSession::SetReadableHook(base::ReadableHook* hook) {
  base::MutexLock lk(hookMu_);
  hook_ = hook;
  hasHook_.store(hook != nullptr, std::memory_order_release);
  return true;
}

void UDPSession::tellHook() {
  if (!hasHook_.load(std::memory_order_acquire)) return;
  base::MutexLock lk(hookMu_);
  if (hook_) hook_->Readable();
}

base::IoResult UDPSession::readLocked(uint8_t* buf, size_t len, bool wait) {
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
    if (size <= 0 && failed_) return {0, failed_};
    if (size > 0) {
      const size_t sz = static_cast<size_t>(size);
      Add(SharedSnmp.BytesReceived, sz);
      if (len >= sz) {
        kcp_.Recv(buf, size);
        // A stream has no message bounds to keep: whatever else fits goes in the same call,
        // so a reader takes a burst under one hold of the lock the receiver feeds under.
        size_t got = sz;
        for (int next; streamMode_ && (next = kcp_.PeekSize()) > 0 &&
                       static_cast<size_t>(next) <= len - got;) {
          kcp_.Recv(buf + got, next);
          Add(SharedSnmp.BytesReceived, static_cast<size_t>(next));
          got += static_cast<size_t>(next);
        }
        return {got, {}};
      }
      if (recvbuf_.size() < sz) recvbuf_.assign(sz, 0);
      kcp_.Recv(recvbuf_.data(), size);
      size_t k = len;
      if (k > 0) std::memcpy(buf, recvbuf_.data(), k);
      bufptrOff_ = k;
      bufptrLen_ = sz - k;
      return {k, {}};
    }
    if (!wait && errPending_) {
      errPending_ = false;
      base::Error err = std::move(readErr_);
      readErr_ = {};
      return {0, err};
    }
    if (base::HasDeadline(rd_) && base::Clock::now() >= rd_) return {0, errTimeout()};
    if (!wait) return {0, base::Error::WouldBlock()};
    const base::TimePoint deadline = rd_;
    while (!readEvent_ && !errPending_ && !failed_ && !isClosed_ && !die_.Fired()) {
      if (!readCv_.WaitUntil(mu_, deadline)) break;
    }
    if (errPending_) {
      errPending_ = false;
      base::Error err = std::move(readErr_);
      readErr_ = {};
      return {0, err};
    }
    readEvent_ = false;
  }
}

}  // namespace kcp
