// Following a peer that moved (on a listener's session) and a route that changed (on a
// session with its own socket); the rules are in kcp/roam.h.
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>

#include "base/endian.h"
#include "kcp/clock.h"
#include "kcp/sess.h"

namespace kcp {

void setReceiveWait(int fd, std::chrono::milliseconds wait) {
  timeval tv{static_cast<time_t>(wait.count() / 1000),
             static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool UDPSession::provesNew(const uint8_t* p, size_t n, const addrKey& from) {
  base::MutexLock lk(mu_);
  const peerStamp& st = left_.known && left_.at == from ? left_.stamp : stamp_;
  bool ackedInFlight = false;
  // Called back before scanSegments returns, so under mu_.
  const segmentScan s = scanSegments(p, n, conv_, [&](uint32_t sn) REQUIRES(mu_) {
    if (!ackedInFlight && kcp_.InFlight(sn)) ackedInFlight = true;
  });
  return kcp::provesNew(s, st, currentMs(), kcp_.SndUna(), ackedInFlight);
}

void UDPSession::moveTo(const udpAddr& to, const addrKey& from, size_t wire) {
  conn_->SetRemote(to);
  bool wake;
  {
    base::MutexLock lk(mu_);
    // Back where it was: what was learnt at the other address (perhaps an edited stamp) goes.
    const peerStamp was = stamp_;
    if (left_.known && left_.at == addrKey(to)) stamp_ = left_.stamp;
    left_ = {true, from, stampAfterMove(was, currentMs())};
    // The new address has to show it receives what is sent there, as a new session's does.
    unprovenLocked(false);
    proof_.in = wire;
    proof_.precounted = true;
    resendInFlightLocked();
    kcp_.flush(false);
    sendPending();
    wake = unparkLocked(true);
  }
  if (wake) unpark();
}

void UDPSession::resendInFlightLocked() { kcp_.ResendInFlight(); }

void UDPSession::sendProbeLocked() {
  uint8_t seg[SEGMENT_HEADER_SIZE];
  kcp_.EncodeWindowProbe(seg, currentMs());
  output(seg, sizeof seg);
  sendPending();
}

void UDPSession::resumeAfterSilence() {
  bool wake;
  {
    base::MutexLock lk(mu_);
    if (!kcp_.HasInFlight()) return;
    resendInFlightLocked();
    kcp_.flush(false);
    sendPending();
    wake = unparkLocked(true);
  }
  if (wake) unpark();
}

void UDPSession::watchPath(pathWatch* w) {
  const base::TimePoint now = base::Clock::now();
  const base::TimePoint heard{base::Clock::duration(lastValid_.load())};
  const auto span = base::Clock::duration(heardSpan_.load());
  bool wake = false;
  {
    base::MutexLock lk(mu_);
    if (isClosed_ || failed_) return;
    if (conn_->TakeSendError() != 0 && !w->broken) {
      w->broken = true;
      w->nextReroute = now;
    }
    const bool waiting = kcp_.HasInFlight() || span < PATH_SILENCE;
    if (!waiting) {
      w->waitingSince = {};
    } else if (w->waitingSince == base::TimePoint{}) {
      w->waitingSince = now;
    }
    // Only a session that has heard its peer at all watches for silence, and only for as long
    // as it has waited for something: a keep-alive just sent is not yet a silence.
    const auto quiet = now - std::max(heard, w->waitingSince);
    const bool silent = heard != base::TimePoint{} && waiting && quiet > PATH_SILENCE;
    bool resumed = false;
    if (silent && !w->broken && quiet > PATH_REROUTE_SILENCE && now >= w->nextReroute) {
      // Still nothing: the route may have changed under a source address that stayed.
      w->broken = true;
      w->nextReroute = now;
    }
    if (w->broken && now >= w->nextReroute) {
      if (conn_->Reroute()) {
        w->broken = false;
        resumed = true;
        w->nextReroute = now + PATH_REROUTE_SILENCE;
      } else {
        w->nextReroute = now + PATH_REROUTE_RETRY;
      }
    }
    if (resumed || (silent && now >= w->nextProbe)) {
      if (resumed) resendInFlightLocked();
      sendProbeLocked();
      kcp_.flush(false);
      sendPending();
      w->nextProbe = now + PATH_PROBE_EVERY;
      wake = unparkLocked(true);
    }
    // Between silences, where the receiver cannot rest without a time limit, one wake-up a
    // second does: the first check of a silence then comes when it is due anyway.
    setWait(w, w->broken || waiting ? std::chrono::milliseconds(pathCheckEvery_.load())
                                    : std::chrono::milliseconds(pathIdleCheckEvery_.load()));
  }
  if (wake) unpark();
}

}  // namespace kcp
