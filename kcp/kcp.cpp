#include "kcp/kcp.h"

#include <algorithm>
#include <cassert>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "base/endian.h"
#include "kcp/snmp.h"

namespace kcp {

namespace {

uint32_t systemClock(void*) { return currentMs(); }

// The trace of every segment's life (sends, resends with their cause and timer, repair copies,
// acknowledgements with their round trip, arrivals), for finding where a slow exchange lost
// its time. ORVANE_KCP_TRACE names the file, to which the process id is appended so that both
// ends of a tunnel can trace into one folder ("-" for standard error); read once per process.
// Unset, the only cost is a null test per event.
std::FILE* traceSink() {
  static std::FILE* const sink = []() -> std::FILE* {
    const char* path = std::getenv("ORVANE_KCP_TRACE");
    if (path == nullptr || *path == '\0') return nullptr;
    if (std::strcmp(path, "-") == 0) return stderr;
    const std::string name = std::string(path) + "." + std::to_string(getpid());
    std::FILE* f = std::fopen(name.c_str(), "a");
    if (f != nullptr) std::setvbuf(f, nullptr, _IOLBF, 0);
    return f;
  }();
  return sink;
}

// Three mtus' worth, and never less than one header plus the largest payload: a segment queued
// before SetMtu lowered mtu keeps its old size and must still fit when it is sent.
uint32_t assemblySize(uint32_t mtu) {
  return std::max<uint32_t>((mtu + SEGMENT_HEADER_SIZE) * 3,
                            SEGMENT_HEADER_SIZE + static_cast<uint32_t>(MAX_DATAGRAM_SIZE));
}

// First index of ring whose sn is not before sn (the ring is sorted by sequence order).
size_t lowerBound(const Ring<segment>& ring, uint32_t sn) {
  size_t lo = 0, hi = ring.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (seqBefore(ring[mid].sn, sn)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

uint8_t* segment::encode(uint8_t* ptr) const {
  Add(SharedSnmp.OutSegs, 1);
  return segmentHeader{conv, cmd, frg, wnd, ts, sn, una, len}.Encode(ptr);
}

KCP::KCP(uint32_t conv_, output_callback output_)
    : conv(conv_),
      buffer(assemblySize(MTU_DEFAULT)),
      output(std::move(output_)),
      clock_(systemClock) {
  trace_ = traceSink();
}

void KCP::trace(const char* fmt, ...) const {
  if (trace_ == nullptr) return;
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  // One call per line: lines of sessions on other threads do not interleave.
  std::fprintf(trace_, "%u %08x %s\n", now(), conv, line);
}

KCP::~KCP() {
  for (Ring<segment>* ring : {&snd_queue, &rcv_queue, &snd_buf, &rcv_buf}) {
    for (size_t i = 0; i < ring->size(); ++i) delSegment((*ring)[i]);
    ring->clear();
  }
}

int KCP::SetMtu(int mtu_) {
  // Payloads live in MAX_DATAGRAM_SIZE-byte pool buffers: a larger mtu would overflow them.
  if (mtu_ < static_cast<int>(MTU_MIN) || mtu_ > static_cast<int>(MAX_DATAGRAM_SIZE)) return -1;
  mtu = static_cast<uint32_t>(mtu_);
  mss = mtu - SEGMENT_HEADER_SIZE;
  buffer.assign(assemblySize(mtu), 0);
  buffer.shrink_to_fit();
  return 0;
}

int KCP::NoDelay(int nodelay_, int interval_, int resend, int nc) {
  if (nodelay_ >= 0) {
    nodelay = static_cast<uint32_t>(nodelay_);
    rx_minrto = nodelay != 0 ? RTO_NODELAY_MIN : RTO_MIN;
  }
  if (interval_ >= 0) {
    interval = std::clamp(static_cast<uint32_t>(interval_), INTERVAL_MIN, INTERVAL_MAX);
  }
  if (resend >= 0) fastresend = resend;
  if (nc >= 0) nocwnd = nc;
  return 0;
}

int KCP::SetWindows(int sndwnd, int rcvwnd) {
  const bool wasClosed = rcv_queue.size() >= rcv_wnd;
  if (sndwnd > 0) snd_wnd = static_cast<uint32_t>(sndwnd);
  if (rcvwnd > 0) rcv_wnd = static_cast<uint32_t>(rcvwnd);
  if (wasClosed && rcv_queue.size() < rcv_wnd) {
    probe |= PROBE_SEND_TELL;
    reopened = true;
  }
  return 0;
}

segment KCP::newSegment(uint32_t size) {
  segment seg;
  seg.data = datagramBufferPool().Get();
  seg.len = size;
  return seg;
}

void KCP::delSegment(segment& seg) {
  datagramBufferPool().Put(seg.data);
  seg.data = nullptr;
  seg.len = 0;
}

void KCP::shrink_buf() { snd_una = snd_buf.empty() ? snd_nxt : snd_buf.front().sn; }

void KCP::ResendInFlight() {
  for (size_t i = 0; i < snd_buf.size(); i++) {
    if (snd_buf[i].xmit > 0) snd_buf[i].fastack = 0xFFFFFFFFu;
  }
}

void KCP::EncodeWindowProbe(uint8_t* out, uint32_t ts) const {
  segmentHeader h;
  h.conv = conv;
  h.cmd = CMD_WINDOW_PROBE;
  h.wnd = wnd_unused();
  h.ts = ts;
  h.una = rcv_nxt;
  h.Encode(out);
}

uint16_t KCP::wnd_unused() const {
  if (rcv_queue.size() >= rcv_wnd) return 0;
  // A window above the field's range is advertised as the largest the field can hold;
  // keeping only the low bits would announce a tiny or zero window and stall the peer.
  return static_cast<uint16_t>(std::min<size_t>(rcv_wnd - rcv_queue.size(), WND_FIELD_MAX));
}

// ---- sending and receiving user data ----

int KCP::Send(const uint8_t* data, int size) {
  if (size <= 0) return -1;
  uint32_t left = static_cast<uint32_t>(size);

  // Stream mode tops up the last queued segment first. The segment count is checked before
  // anything is appended, so a refused call leaves the queue exactly as it was.
  uint32_t topUp = 0;
  if (stream != 0 && !snd_queue.empty() && snd_queue.back().len < mss) {
    topUp = std::min(mss - snd_queue.back().len, left);
  }
  uint32_t rest = left - topUp;
  uint32_t count = rest <= mss ? 1 : (rest + mss - 1) / mss;
  if (rest > 0 && count > 255) return -2;

  if (topUp > 0) {
    segment& last = snd_queue.back();
    std::memcpy(last.data + last.len, data, topUp);
    last.len += topUp;
    data += topUp;
    left = rest;
    if (left == 0) return 0;
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t n = std::min(mss, left);
    segment seg = newSegment(n);
    std::memcpy(seg.data, data, n);
    seg.frg = stream != 0 ? 0 : static_cast<uint8_t>(count - i - 1);
    snd_queue.push_back(seg);
    data += n;
    left -= n;
  }
  return 0;
}

int KCP::PeekSize() const {
  if (rcv_queue.empty()) return -1;
  const segment& first = rcv_queue[0];
  if (first.frg == 0) return static_cast<int>(first.len);
  if (rcv_queue.size() < static_cast<size_t>(first.frg) + 1) return -1;
  int total = 0;
  for (size_t i = 0; i < rcv_queue.size(); ++i) {
    total += static_cast<int>(rcv_queue[i].len);
    if (rcv_queue[i].frg == 0) break;
  }
  return total;
}

int KCP::Recv(uint8_t* out, int size) {
  if (rcv_queue.empty()) return -1;
  int peek = PeekSize();
  if (peek < 0) return -2;
  if (peek > size) return -3;

  bool fastRecover = rcv_queue.size() >= rcv_wnd;
  size_t n = 0;
  int copied = 0;
  while (n < rcv_queue.size()) {
    segment& seg = rcv_queue[n++];
    std::memcpy(out + copied, seg.data, seg.len);
    copied += static_cast<int>(seg.len);
    uint8_t frg = seg.frg;
    delSegment(seg);
    if (frg == 0) break;
  }
  rcv_queue.remove_front(n);
  moveReadyToQueue();
  if (rcv_queue.size() < rcv_wnd && fastRecover) {
    probe |= PROBE_SEND_TELL;
    reopened = true;
  }
  return copied;
}

void KCP::moveReadyToQueue() {
  size_t n = 0;
  while (n < rcv_buf.size() && rcv_buf[n].sn == rcv_nxt && rcv_queue.size() < rcv_wnd) {
    rcv_queue.push_back(rcv_buf[n]);
    ++n;
    ++rcv_nxt;
  }
  rcv_buf.remove_front(n);
}

int KCP::Input(const uint8_t* data, int size, bool regular, bool ackNoDelay) {
  uint32_t prevUna = snd_una;
  if (size < static_cast<int>(SEGMENT_HEADER_SIZE)) return -1;
  size_t left = static_cast<size_t>(size);
  const size_t inFlightBefore = snd_buf.size();  // only acknowledgements shrink it here
  // The round-trip sample and the fast-retransmit evidence both come from the newest
  // acknowledgement of a segment still in flight. One for data the peer already had echoes the
  // send time of a copy that reached it late (rebuilt by FEC a group later, or a resend that
  // crossed the first acknowledgement), or repeats one we have had (see SetAckRepeat): taken
  // as a sample it inflates the estimate and so every later time-out, and counted again it
  // tells the same loss twice.
  // In flight means at the start of this datagram: its first segment's una may release the
  // rest, so the acknowledgements are looked at before anything is parsed.
  freshAckInfo fresh;
  const bool sawFresh = regular && freshAck(data, left, &fresh);
  uint64_t parsed = 0;
  bool current = false, denies = false;

  segmentWalk walk(data, left, conv);
  segmentHeader h;
  const uint8_t* payload = nullptr;
  while (walk.Next(&h, &payload)) {
    const uint8_t cmd = h.cmd, frg = h.frg;
    const uint16_t wnd = h.wnd;
    const uint32_t ts = h.ts, sn = h.sn, una = h.una, len = h.len;
    // A payload never exceeds the datagram it came in (the walk checks), nor a pool buffer.
    if (len > MAX_DATAGRAM_SIZE) return -2;

    if (seqBefore(una, snd_una)) {
      // Only a block that starts again sends una 0 once we are past it; any other una behind
      // ours is an old datagram of the live peer, late or sent again by someone else.
      denies = denies || (wnd > 0 && una == 0);
    } else {
      current = true;
    }
    if (regular) rmt_wnd = wnd;
    parse_una(una);
    shrink_buf();

    if (cmd == CMD_ACK) {
      if (trace_ != nullptr) {
        trace("ack sn=%u rtt=%d una=%u%s", sn, timeDiff(now(), ts), una, regular ? "" : " fec");
      }
      parse_ack(sn);
      shrink_buf();
    } else if (cmd == CMD_PUSH) {
      reopen_armed = false;  // the peer sends again: it heard that the window reopened
      if (trace_ != nullptr) {
        const bool fresh = !seqBefore(sn, rcv_nxt) && seqBefore(sn, rcv_nxt + rcv_wnd);
        trace("data sn=%u len=%u %s%s", sn, len, fresh ? "new" : "old", regular ? "" : " fec");
      }
      if (seqBefore(sn, rcv_nxt + rcv_wnd)) {
        ack_push(sn, ts);
        if (!seqBefore(sn, rcv_nxt)) {
          segment seg = newSegment(len);
          seg.conv = conv;
          seg.cmd = cmd;
          seg.frg = frg;
          seg.wnd = wnd;
          seg.ts = ts;
          seg.sn = sn;
          seg.una = una;
          std::memcpy(seg.data, payload, len);
          parse_data(seg);
        } else {
          Add(SharedSnmp.RepeatSegs, 1);
        }
      } else {
        // Beyond our window: the sender does not know it. Tell it at the next flush; this is
        // also how a stale peer talking to a fresh block of ours hears back at once.
        probe |= PROBE_SEND_TELL;
        Add(SharedSnmp.RepeatSegs, 1);
      }
    } else if (cmd == CMD_WINDOW_PROBE) {
      probe |= PROBE_SEND_TELL;
    }
    ++parsed;
  }
  switch (walk.Stopped()) {
    case segmentWalk::stop::foreign:
      return -1;
    case segmentWalk::stop::overrun:
      return -2;
    case segmentWalk::stop::unknownCommand:
      return -3;
    default:  // a clean end; bytes too few for a header after the last segment are ignored
      break;
  }
  Add(SharedSnmp.InSegs, parsed);

  const uint32_t t = now();
  // A rebuilt shard may come from parity sent again: only what arrived as it was sent counts.
  noteResetEvidence(current, denies && regular, t);
  if (sawFresh) {
    // A repeated acknowledgement echoes a send time advanced by the time the peer held it,
    // which may be after this segment's latest copy left; the copy it stands for left no later
    // than that, and later copies of other segments are not yet due to be acknowledged.
    parse_fastack(fresh.sn, timeDiff(fresh.ts, fresh.sentTs) > 0 ? fresh.sentTs : fresh.ts);
    int32_t rtt = timeDiff(t, fresh.ts);
    if (rtt >= 0) {
      update_ack(rtt);
      if (pace) rate.OnRtt(t, rtt);
    }
  }

  if (seqAfter(snd_una, prevUna) && cwnd < rmt_wnd) {
    if (cwnd < ssthresh) {
      cwnd++;
      incr += mss;
    } else {
      if (incr < mss) incr = mss;
      incr += (mss * mss) / incr + mss / 16;
      if ((cwnd + 1) * mss <= incr) cwnd++;
    }
    if (cwnd > rmt_wnd) {
      cwnd = rmt_wnd;
      incr = rmt_wnd * mss;
    }
  }

  if (pace) {
    rate.OnDelivered(t, static_cast<uint32_t>(inFlightBefore - snd_buf.size()),
                     sawFresh ? &fresh.sentTs : nullptr);
  }
  // Without ackNoDelay the acknowledgements wait for the flush, but only until they would fill
  // a datagram: held longer they hold the sender's window, and at a 30 ms interval that alone
  // keeps a window near the path's bandwidth-delay product from filling. Not while the receive
  // queue is full, though: the sender would stop on the closed window until a window command
  // reached it, when the reader may drain the queue at once; the next flush tells the window
  // the reader has left.
  // A gap that just opened is told at once, as many times as the sender needs to resend
  // it: held for the flush, the sender learns of it up to an interval later, and everything
  // behind the missing segment, whatever stream it belongs to, waits that much longer.
  bool toldGap = false;
  if (!acklist.empty() && fastresend > 0 && !rcv_buf.empty()) {
    if (!gap_open || gap_at != rcv_nxt) {
      gap_open = true;
      gap_at = rcv_nxt;
      gap_told = 0;
    }
    if (gap_told < static_cast<uint32_t>(fastresend) && wnd_unused() > 0) {
      ++gap_told;
      toldGap = true;
    }
  } else if (rcv_buf.empty()) {
    gap_open = false;
  }
  if (!acklist.empty() &&
      (ackNoDelay || toldGap || (acklist.size() >= mtu / SEGMENT_HEADER_SIZE && wnd_unused() > 0)))
    flush(true);
  return 0;
}

void KCP::noteResetEvidence(bool current, bool denies, uint32_t t) {
  if (!reset_detect) return;
  if (current) {
    reset_seen = 0;
    return;
  }
  if (!denies) return;
  if (reset_seen == 0) reset_since = t;
  reset_seen++;
  if (reset_seen >= RESET_EVIDENCE_DATAGRAMS && timeDiff(t, reset_since) >= RESET_EVIDENCE_MS)
    peer_reset = true;
}

void KCP::parse_una(uint32_t una) {
  size_t n = 0;
  while (n < snd_buf.size() && seqBefore(snd_buf[n].sn, una)) {
    delSegment(snd_buf[n]);
    ++n;
  }
  snd_buf.remove_front(n);
}

void KCP::parse_ack(uint32_t sn) {
  if (seqBefore(sn, snd_una) || !seqBefore(sn, snd_nxt)) return;
  // snd_buf is sorted, so the walk from the front is a binary search.
  size_t i = lowerBound(snd_buf, sn);
  if (i < snd_buf.size() && snd_buf[i].sn == sn) {
    delSegment(snd_buf[i]);
    snd_buf.erase(i);
  }
}

bool KCP::freshAck(const uint8_t* data, size_t left, freshAckInfo* out) const {
  bool found = false;
  segmentWalk walk(data, left, conv);
  for (segmentHeader h; walk.Next(&h);) {
    const uint32_t sn = h.sn;
    if (h.cmd == CMD_ACK && (!found || seqAfter(sn, out->sn)) && !seqBefore(sn, snd_una) &&
        seqBefore(sn, snd_nxt)) {
      const size_t i = lowerBound(snd_buf, sn);
      if (i < snd_buf.size() && snd_buf[i].sn == sn) {
        found = true;
        out->sn = sn;
        out->ts = h.ts;
        out->sentTs = snd_buf[i].ts;
      }
    }
  }
  return found;
}

bool KCP::InFlight(uint32_t sn) const {
  if (seqBefore(sn, snd_una) || !seqBefore(sn, snd_nxt)) return false;
  size_t i = lowerBound(snd_buf, sn);
  return i < snd_buf.size() && snd_buf[i].sn == sn;
}

bool KCP::AcknowledgesSentSince(const uint8_t* data, size_t left, uint32_t since) const {
  segmentWalk walk(data, left, conv);
  for (segmentHeader h; walk.Next(&h);) {
    if (h.cmd == CMD_ACK && InFlight(h.sn)) {
      // Between the first transmission we count and the latest one of the segment.
      const segment& seg = snd_buf[lowerBound(snd_buf, h.sn)];
      if (timeDiff(h.ts, since) >= 0 && timeDiff(seg.ts, h.ts) >= 0) return true;
    }
  }
  return false;
}

void KCP::RepackQueue() {
  if (stream == 0 || snd_queue.size() < 2) return;
  Ring<segment> packed;
  for (size_t i = 0; i < snd_queue.size(); i++) {
    segment& seg = snd_queue[i];
    // Every payload buffer holds MAX_DATAGRAM_SIZE bytes, more than any mss.
    if (!packed.empty() && packed.back().len + seg.len <= mss) {
      segment& into = packed.back();
      std::memcpy(into.data + into.len, seg.data, seg.len);
      into.len += seg.len;
      delSegment(seg);
    } else {
      packed.push_back(seg);
    }
  }
  snd_queue = std::move(packed);
}

void KCP::parse_fastack(uint32_t sn, uint32_t ts) {
  if (seqBefore(sn, snd_una) || !seqBefore(sn, snd_nxt)) return;
  for (size_t i = 0; i < snd_buf.size(); ++i) {
    segment& seg = snd_buf[i];
    if (seqAfter(seg.sn, sn)) break;
    // Only a later segment sent no earlier than this one's latest copy says that copy is
    // missing. Acknowledgements of older sends are still arriving while a resent copy is in
    // flight; counting them would resend the segment on every flush until its
    // acknowledgement returns (several copies per round trip under random loss).
    if (seg.sn != sn && timeDiff(ts, seg.ts) >= 0) {
      seg.fastack++;
      if (fastresend > 0 && seg.fastack >= static_cast<uint32_t>(fastresend)) resend_due = true;
    }
  }
}

void KCP::parse_data(const segment& seg) {
  segment s = seg;
  if (!seqBefore(s.sn, rcv_nxt + rcv_wnd) || seqBefore(s.sn, rcv_nxt)) {
    delSegment(s);
    return;
  }
  // rcv_buf is sorted without duplicates: the insertion point is the first entry not before sn.
  size_t i = lowerBound(rcv_buf, s.sn);
  if (i < rcv_buf.size() && rcv_buf[i].sn == s.sn) {
    Add(SharedSnmp.RepeatSegs, 1);
    delSegment(s);
  } else {
    rcv_buf.insert(i, s);
  }
  moveReadyToQueue();
}

void KCP::update_ack(int32_t rtt) {
  if (rx_srtt == 0) {
    rx_srtt = rtt;
    rx_rttvar = rtt >> 1;
  } else {
    int32_t delta = rtt - rx_srtt;
    rx_srtt += delta >> 3;
    if (delta < 0) delta = -delta;
    if (rtt < rx_srtt - rx_rttvar) {
      rx_rttvar += (delta - rx_rttvar) >> 5;
    } else {
      rx_rttvar += (delta - rx_rttvar) >> 2;
    }
  }
  uint32_t rto =
      static_cast<uint32_t>(rx_srtt) + std::max(interval, static_cast<uint32_t>(rx_rttvar) << 2);
  rx_rto = std::min(std::max(rx_minrto, rto), RTO_MAX);
}

// ---- flush ----

uint8_t* KCP::makeRoom(uint8_t* ptr, uint32_t need) {
  uint8_t* start = buffer.data();
  size_t used = static_cast<size_t>(ptr - start);
  if (used + need > mtu) {
    if (used > 0) output(start, static_cast<int>(used));
    return start;
  }
  return ptr;
}

void KCP::flush(bool acksOnly) {
  uint8_t* const start = buffer.data();
  segment tmpl;
  tmpl.conv = conv;
  tmpl.cmd = CMD_ACK;
  tmpl.wnd = wnd_unused();
  tmpl.una = rcv_nxt;

  uint8_t* ptr = flushAcks(start, tmpl);
  if (acksOnly) {
    if (ptr > start) output(start, static_cast<int>(ptr - start));
    return;
  }
  resend_due = false;
  runProbeTimer();
  runReopenTimer();
  ptr = flushWindowCommands(ptr, tmpl);

  const uint32_t cwndEff = effectiveWindow();
  const size_t moved = moveQueueToFlight(cwndEff);
  const uint32_t resent = fastresend > 0 ? static_cast<uint32_t>(fastresend) : 0xFFFFFFFFu;
  const resendCounts c = sendSegments(ptr, tmpl, moved, resent);
  updateCongestion(c, moved, cwndEff, resent);
}

uint8_t* KCP::flushAcks(uint8_t* ptr, segment& tmpl) {
  uint8_t* const start = buffer.data();
  const bool repeating = ack_repeat_datagrams > 0 && ack_repeat_cap > 0;
  const uint32_t t = now();
  const size_t acks = acklist.size();
  const size_t perDatagram = mtu / SEGMENT_HEADER_SIZE;
  uint32_t budget = ack_repeat_cap;
  size_t next = 0;  // the next entry of acklist
  bool first = true;
  // Datagram by datagram: the repeats first, then fresh acknowledgements while they fit. A
  // repeat ahead of the fresh ones is parsed before the datagram's later acknowledgements
  // count towards a fast retransmit of what it acknowledges.
  while (next < acks || (repeating && !ack_recent.empty())) {
    if (!first) {
      output(start, static_cast<int>(ptr - start));
      ptr = start;
    }
    first = false;
    size_t room = perDatagram - static_cast<size_t>(ptr - start) / SEGMENT_HEADER_SIZE;
    ack_next.clear();
    ack_spare.clear();
    for (recentAck& r : ack_recent) {
      if (seqBefore(r.sn, rcv_nxt) || budget == 0) continue;  // una covers it, or over the cap
      if (room == 0) {
        ack_spare.push_back(r);  // for the next datagram
        continue;
      }
      tmpl.sn = r.sn;
      // The echoed send time moves on by the time this end has held the acknowledgement. A
      // sender that takes a round-trip sample from every acknowledgement (ours takes it only
      // from one of a segment still in flight) then measures the path, not the path plus the
      // wait for this repeat; with the plain send time a repeat in a later flush would be a
      // sample an interval or more too long, raising the estimate and every time-out. The
      // sender's rules keep their meaning: the repeat leaves only after the data arrived, so
      // the moved time is never later than the sender's clock, and the one step that compares
      // it with other segments' send times uses the segment's own send time when that is
      // earlier (see Input).
      tmpl.ts = r.ts + (t - r.sentAt);
      ptr = tmpl.encode(ptr);
      --room;
      --budget;
      ++ack_repeats;
      if (--r.left > 0) ack_spare.push_back(r);
    }
    // Acknowledgements below rcv_nxt (by plain unsigned order) are for data already delivered
    // and are dropped, except the last one of the list. One that is at or after rcv_nxt in
    // sequence order is always sent: just before the wrap, data received beyond a gap has
    // small numbers, and dropping its acknowledgement would have it resent for nothing.
    for (; next < acks && room > 0; ++next) {
      const uint32_t sn = acklist[next].sn;
      if (sn >= rcv_nxt || !seqBefore(sn, rcv_nxt) || next + 1 == acks) {
        tmpl.sn = sn;
        tmpl.ts = acklist[next].ts;
        ptr = tmpl.encode(ptr);
        --room;
        if (repeating && !seqBefore(sn, rcv_nxt)) {
          ack_next.push_back(recentAck{sn, tmpl.ts, t, ack_repeat_datagrams});
        }
      }
    }
    // Newest first: one sent once is likelier to be missing at the peer than one sent twice.
    ack_next.insert(ack_next.end(), ack_spare.begin(), ack_spare.end());
    ack_recent.swap(ack_next);
    if (!repeating) ack_recent.clear();
    if (next == acks) break;  // what is left waits for the next flush's acknowledgements
  }
  acklist.clear();
  return ptr;
}

void KCP::runProbeTimer() {
  // While the peer shows a zero window, ask it after growing waits.
  if (rmt_wnd == 0) {
    uint32_t t = now();
    if (probe_wait == 0) {
      probe_wait = PROBE_INIT;
      ts_probe = t + probe_wait;
    } else if (timeDiff(t, ts_probe) >= 0) {
      if (probe_wait < PROBE_INIT) probe_wait = PROBE_INIT;
      probe_wait += probe_wait / 2;
      if (probe_wait > PROBE_LIMIT) probe_wait = PROBE_LIMIT;
      ts_probe = t + probe_wait;
      probe |= PROBE_SEND_ASK;
    }
  } else {
    ts_probe = 0;
    probe_wait = 0;
  }
}

void KCP::runReopenTimer() {
  if (!reopen_armed || timeDiff(now(), reopen_next) < 0) return;
  if (rcv_queue.size() >= rcv_wnd) {
    reopen_armed = false;  // closed again: the peer is right to wait
    return;
  }
  probe |= PROBE_SEND_TELL;
  reopen_wait *= 2;
  reopen_armed = reopen_wait <= REOPEN_TELL_LAST;
  reopen_next = now() + reopen_wait;
}

uint8_t* KCP::flushWindowCommands(uint8_t* ptr, segment& tmpl) {
  if (probe & PROBE_SEND_ASK) {
    tmpl.cmd = CMD_WINDOW_PROBE;
    ptr = makeRoom(ptr, SEGMENT_HEADER_SIZE);
    ptr = tmpl.encode(ptr);
  }
  if (probe & PROBE_SEND_TELL) {
    tmpl.cmd = CMD_WINDOW_SIZE;
    ptr = makeRoom(ptr, SEGMENT_HEADER_SIZE);
    ptr = tmpl.encode(ptr);
    if (reopened) {
      reopened = false;
      reopen_armed = true;
      reopen_wait = REOPEN_TELL_FIRST;
      reopen_next = now() + reopen_wait;
    }
  }
  probe = 0;
  return ptr;
}

uint32_t KCP::UnsentMark() const {
  // A window that may open at any moment (a closed remote window, a congestion window not yet
  // grown) is no measure of what a flush will send; the floor keeps the writer close behind.
  const uint32_t window = effectiveWindow();
  uint32_t perFlush = window;
  if (pace) {
    perFlush = rate.SegmentsPerFlush(static_cast<uint32_t>(snd_buf.size()), window, rx_srtt,
                                     interval);
  }
  return perFlush + UNSENT_MARK_FLOOR;
}

size_t KCP::moveQueueToFlight(uint32_t cwndEff) {
  size_t moved = 0;
  size_t cap = snd_queue.size();
  if (pace) {
    int32_t room = timeDiff(snd_una + cwndEff, snd_nxt);
    uint32_t allowed = rate.Allowance(now(), static_cast<uint32_t>(snd_buf.size()),
                                      room > 0 ? static_cast<uint32_t>(room) : 0, rx_srtt, interval,
                                      snd_queue.size());
    cap = std::min<size_t>(cap, allowed);
    if (trace_ != nullptr && !snd_queue.empty()) {
      trace("pace bw=%.3f minrtt=%u srtt=%d inflight=%zu cap=%.0f queued=%zu room=%d allow=%u %s",
            rate.Bandwidth(), rate.MinRtt(), rx_srtt, snd_buf.size(), rate.PipeCap(interval),
            snd_queue.size(), room, allowed, rate.Phase());
    }
  }
  while (moved < cap && seqBefore(snd_nxt, snd_una + cwndEff)) {
    segment seg = snd_queue[moved];
    seg.conv = conv;
    seg.cmd = CMD_PUSH;
    seg.sn = snd_nxt++;
    snd_buf.push_back(seg);
    ++moved;
  }
  snd_queue.remove_front(moved);
  return moved;
}

KCP::resendCounts KCP::sendSegments(uint8_t* ptr, const segment& tmpl, size_t moved,
                                    uint32_t resent) {
  uint8_t* const start = buffer.data();
  resendCounts c;
  uint32_t t = now();
  const bool thinNow = thin();
  // With nothing queued behind the flight the link has room for a copy of each resend. At the
  // end of a transfer a resend lost again costs a further round trip, with no later segment to
  // reveal the loss sooner: in a simulated 32 MB transfer at 10% loss the last new segment
  // left 150 to 270 ms before the end, most of that in such chains.
  const bool copyResends = thin_max > 0 && snd_queue.empty();
  // A full pipe's round trip runs above its smoothed figure whenever the bottleneck queue
  // grows or the peer's acknowledgements wait for its next flush, and a timer only an
  // interval above the average then fires for segments that are merely late: at a 50 ms
  // round trip and 10 ms flushes most time-outs of a bulk transfer were of that kind, each
  // one a copy on the wire for nothing. A flow with more in flight than a thin one (or
  // anything queued) waits half a round trip longer; a few segments in flight keep the
  // short timer, on which small exchanges depend.
  const bool bulk = !snd_queue.empty() || snd_buf.size() > std::max<size_t>(thin_max, 4);
  const uint32_t rto =
      bulk ? std::min(std::max(rx_rto, static_cast<uint32_t>(rx_srtt) * 3 / 2 + interval), RTO_MAX)
           : rx_rto;
  for (size_t i = 0; i < snd_buf.size(); ++i) {
    segment& seg = snd_buf[i];
    const char* cause;
    bool arm = false;  // send a repair copy of this transmission at a later flush
    if (seg.xmit == 0) {
      seg.rto = rto;
      seg.resendts = t + seg.rto;
      cause = "send";
      arm = thinNow;
    } else if (timeDiff(t, seg.resendts) >= 0) {
      seg.rto += nodelay == 0 ? rx_rto : rx_rto / 2;
      seg.resendts = t + seg.rto;
      c.lost++;
      cause = "timeout";
      arm = copyResends;
    } else if (seg.fastack >= resent) {
      seg.fastack = 0;
      seg.rto = rto;
      seg.resendts = t + seg.rto;
      c.fast++;
      cause = "fast";
      arm = copyResends;
    } else if (seg.fastack > 0 && moved == 0 && snd_queue.empty()) {
      seg.fastack = 0;
      seg.rto = rto;
      seg.resendts = t + seg.rto;
      c.early++;
      cause = "early";
      arm = copyResends;
    } else if (seg.repair && timeDiff(t, seg.repairts) > 0) {
      cause = nullptr;  // the repair copy: timer, back-off and count stay as they are
    } else {
      continue;
    }
    if (cause != nullptr) {
      seg.xmit++;
      seg.repair = arm;
      seg.repairts = t;
    } else {
      seg.repair = false;
      repair_copies++;
    }
    if (trace_ != nullptr) {
      trace("%s sn=%u len=%u xmit=%u rto=%u srtt=%d inflight=%zu", cause ? cause : "repair",
            seg.sn, seg.len, seg.xmit, seg.rto, rx_srtt, snd_buf.size());
    }
    seg.ts = t;
    seg.wnd = tmpl.wnd;
    seg.una = tmpl.una;
    uint32_t need = SEGMENT_HEADER_SIZE + seg.len;
    if (static_cast<size_t>(ptr - start) + need > mtu && ptr > start) {
      output(start, static_cast<int>(ptr - start));
      ptr = start;
      t = now();
    }
    // assemblySize leaves room for the largest segment even in an empty buffer.
    assert(ptr + need <= start + buffer.size());
    ptr = seg.encode(ptr);
    std::memcpy(ptr, seg.data, seg.len);
    ptr += seg.len;
    if (seg.xmit >= dead_link) state = 0xFFFFFFFFu;
  }
  if (ptr > start) output(start, static_cast<int>(ptr - start));
  // The oldest segment timed out again: ask the peer for its window at the next flush. Any
  // peer answers that, so one that restarted and lost this session (which answers nothing
  // else) shows its fresh state at once rather than at its next keep-alive.
  if (c.lost > 0 && snd_buf.front().xmit >= STALL_PROBE_XMIT) probe |= PROBE_SEND_ASK;
  return c;
}

void KCP::updateCongestion(const resendCounts& c, size_t moved, uint32_t cwndEff, uint32_t resent) {
  const uint32_t again = c.lost + c.fast + c.early;
  sent_segs += moved + again;
  resent_segs += again;
  if (pace) rate.OnSent(static_cast<uint32_t>(moved), again);
  if (c.lost) Add(SharedSnmp.LostSegs, c.lost);
  if (c.fast) Add(SharedSnmp.FastRetransSegs, c.fast);
  if (c.early) Add(SharedSnmp.EarlyRetransSegs, c.early);
  if (again) Add(SharedSnmp.RetransSegs, again);

  if (c.fast + c.early > 0) {
    uint32_t inflight = snd_nxt - snd_una;
    ssthresh = std::max(inflight / 2, SSTHRESH_MIN);
    cwnd = ssthresh + resent;
    incr = cwnd * mss;
  }
  if (c.lost > 0) {
    ssthresh = std::max(cwndEff / 2, SSTHRESH_MIN);
    cwnd = 1;
    incr = mss;
  }
  if (cwnd < 1) {
    cwnd = 1;
    incr = mss;
  }
}

}  // namespace kcp
