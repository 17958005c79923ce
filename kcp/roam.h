// When a datagram from an address a session has not used yet may move the session there.
// The datagram must already have been decrypted and its CRC checked (so it comes from a
// holder of the key) and must not be in the replay memory; what is left to prove is that it
// is not an older datagram of the peer's sent again. It is taken as new when it carries
// something the session has not seen: a data segment or a window probe stamped later than
// any the peer sent before, an acknowledgement of a segment still in flight, or a una past
// what the session knows the peer received.
//
// Timestamps: the peer stamps data segments with its own millisecond clock when it sends
// them (a resend is stamped anew), so a capture of one that arrived carries a time at or
// before the newest the session holds. A stamp counts, and becomes the newest, only when it
// lies after the newest by no more than the time that has passed here since that arrived
// (plus some slack), which a time taken from another clock, or edited into a datagram where
// the cipher lets it be (table XOR), hardly ever does. One edited within the slack can still
// move a session; the session then keeps what it knew at the address it left, so that the
// peer's next datagram from there, stamped later than everything the peer sent before,
// moves it back (see MOVE_BACK_MARGIN_MS).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace kcp {

// A session with a socket of its own that has heard nothing for PATH_SILENCE while it had
// data in flight or its peer was busy probes the peer every PATH_PROBE_EVERY, and picks its
// route again after PATH_REROUTE_SILENCE; once a send fails for want of a route it tries
// every PATH_REROUTE_RETRY until one is there. Either side that hears its peer again after
// PATH_SILENCE sends what it has in flight at once.
inline constexpr std::chrono::milliseconds PATH_SILENCE{1000};
inline constexpr std::chrono::milliseconds PATH_PROBE_EVERY{1000};
inline constexpr std::chrono::milliseconds PATH_REROUTE_SILENCE{3000};
inline constexpr std::chrono::milliseconds PATH_REROUTE_RETRY{250};
// How often the receiver of such a session wakes to check its path while it has data in
// flight, its peer was busy or it has no route; and otherwise, where it cannot sleep until
// one of these comes (it has no wake-up descriptor).
inline constexpr std::chrono::milliseconds PATH_CHECK_EVERY{200};
inline constexpr std::chrono::milliseconds PATH_IDLE_CHECK_EVERY{1000};

// The peer counts as busy when its last BUSY_DATAGRAMS datagrams came within PATH_SILENCE: a
// silence then is a path that broke. A keep-alive exchange (a ping and an acknowledgement now
// and then) never counts, so an idle session sends no probes.
inline constexpr size_t BUSY_DATAGRAMS = 4;
class heardRun {
 public:
  // n datagrams heard together at t (clock ticks).
  void Heard(int64_t t, size_t n);
  // The ticks the last BUSY_DATAGRAMS datagrams spanned; INT64_MAX while fewer were heard.
  int64_t Span() const;

 private:
  int64_t times_[BUSY_DATAGRAMS] = {};
  size_t count_ = 0;
  size_t next_ = 0;  // where the next time goes; the oldest once count_ is full
};

// Sets how long a read of fd waits before it fails with EAGAIN.
void setReceiveWait(int fd, std::chrono::milliseconds wait);

// Room for the peer's clock running ahead of ours between two datagrams.
inline constexpr uint32_t PEER_CLOCK_SLACK_MS = 10000;

// The peer's newest timestamp as a session knows it.
struct peerStamp {
  bool known = false;
  uint32_t ts = 0;     // the newest stamp (the peer's clock)
  uint32_t heard = 0;  // our clock when it arrived
};

// What one datagram's segments say.
struct segmentScan {
  bool ok = false;  // every segment header was well formed and of conversation conv
  bool hasPush = false;
  uint32_t newestPush = 0;  // latest stamp of a data segment
  bool hasProbe = false;
  uint32_t newestProbe = 0;  // latest stamp of a window probe
  bool hasUna = false;
  uint32_t newestUna = 0;
};

// Reads the segment headers of a plaintext engine payload; onAck, when set, gets the
// sequence number of every acknowledgement.
segmentScan scanSegments(const uint8_t* p, size_t n, uint32_t conv,
                         const std::function<void(uint32_t sn)>& onAck = {});

// Takes a datagram's stamps into st; now is our clock. A stamp counts only when plausible
// (see above); the first one the session hears always does.
void notePeerStamps(const segmentScan& s, uint32_t now, peerStamp* st);

// A datagram from the address a session moved away from proves itself new by a stamp after
// the peer's clock at the move (as the session reckons it from the last stamp heard there)
// by this much: a straggler sent there before the move, on a path up to this much slower
// than the new one, does not move the session back.
inline constexpr uint32_t MOVE_BACK_MARGIN_MS = 1000;
// The stamp a datagram from the address left at now (our clock) must pass, from st as known
// there.
peerStamp stampAfterMove(const peerStamp& st, uint32_t now);

// Whether s proves the datagram new to a session that knows st, whose peer has received
// everything before sndUna, and where ackedInFlight tells whether one of its
// acknowledgements is of a segment still in flight.
bool provesNew(const segmentScan& s, const peerStamp& st, uint32_t now, uint32_t sndUna,
               bool ackedInFlight);

}  // namespace kcp
