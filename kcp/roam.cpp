/*
 * Judges from a datagram's segment headers whether it tells a session anything new. scanSegments
 * reduces the datagram to its newest stamps and una, which provesNew and notePeerStamps weigh
 * against a peerStamp. For one datagram provesNew has to come first, because a stamp already
 * stored no longer lies after the newest. heardRun separately keeps recent arrival times in a
 * ring.
 */
#include "kcp/roam.h"

#include "base/endian.h"
#include "kcp/kcp.h"

namespace kcp {

namespace {

// Whether a stamp can be the peer's clock: after the newest one, and by no more than the
// time since that arrived.
bool plausible(uint32_t ts, const peerStamp& st, uint32_t now) {
  if (!st.known || !seqAfter(ts, st.ts)) return false;
  const int32_t since = timeDiff(now, st.heard);
  // After 2000 ms a stamp may lead by up to 12000; 64 bits keep the sum from overflowing.
  const int64_t room = static_cast<int64_t>(since < 0 ? 0 : since) + PEER_CLOCK_SLACK_MS;
  return timeDiff(ts, st.ts) <= room;
}

}  // namespace

segmentScan scanSegments(const uint8_t* p, size_t n, uint32_t conv,
                         const std::function<void(uint32_t)>& onAck) {
  segmentScan s;
  segmentWalk walk(p, n, conv);
  for (segmentHeader h; walk.Next(&h);) {
    const uint8_t cmd = h.cmd;
    const uint32_t ts = h.ts, sn = h.sn, una = h.una;
    if (!s.hasUna || seqAfter(una, s.newestUna)) s.newestUna = una;
    s.hasUna = true;
    if (cmd == CMD_PUSH) {
      if (!s.hasPush || seqAfter(ts, s.newestPush)) s.newestPush = ts;
      s.hasPush = true;
    } else if (cmd == CMD_WINDOW_PROBE) {
      if (!s.hasProbe || seqAfter(ts, s.newestProbe)) s.newestProbe = ts;
      s.hasProbe = true;
    } else if (cmd == CMD_ACK && onAck) {
      onAck(sn);
    }
  }
  // onAck may already have run for segments ahead of a bad header, so what it gathered counts only
  // with ok.
  s.ok = walk.Stopped() == segmentWalk::stop::end;
  return s;
}

void notePeerStamps(const segmentScan& s, uint32_t now, peerStamp* st) {
  if (!s.ok) return;
  if (s.hasPush && (!st->known || plausible(s.newestPush, *st, now))) {
    *st = {true, s.newestPush, now};
  }
  // Compared with st as the push left it; a probe alone cannot set the first stamp.
  if (s.hasProbe && plausible(s.newestProbe, *st, now)) *st = {true, s.newestProbe, now};
}

bool provesNew(const segmentScan& s, const peerStamp& st, uint32_t now, uint32_t sndUna,
               bool ackedInFlight) {
  if (!s.ok) return false;
  if (s.hasPush && plausible(s.newestPush, st, now)) return true;
  if (s.hasProbe && plausible(s.newestProbe, st, now)) return true;
  if (s.hasUna && seqAfter(s.newestUna, sndUna)) return true;
  return ackedInFlight;
}

peerStamp stampAfterMove(const peerStamp& st, uint32_t now) {
  if (!st.known) return st;
  const int32_t since = timeDiff(now, st.heard);
  // A stamp of 5000 heard 300 ms ago becomes 6300.
  return {true, st.ts + static_cast<uint32_t>(since < 0 ? 0 : since) + MOVE_BACK_MARGIN_MS, now};
}

void heardRun::Heard(int64_t t, size_t n) {
  for (size_t i = 0; i < n && i < BUSY_DATAGRAMS; i++) {
    times_[next_] = t;
    next_ = (next_ + 1) % BUSY_DATAGRAMS;
    if (count_ < BUSY_DATAGRAMS) count_++;
  }
}

int64_t heardRun::Span() const {
  if (count_ < BUSY_DATAGRAMS) return INT64_MAX;
  // With next_ at 1, slot 0 holds the newest time and slot 1 the oldest.
  const int64_t newest = times_[(next_ + BUSY_DATAGRAMS - 1) % BUSY_DATAGRAMS];
  return newest - times_[next_];
}

}  // namespace kcp
