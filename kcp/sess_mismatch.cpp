// What a session tells of a peer whose settings differ from its own, or that does not answer:
// each piece of evidence goes to the process's mismatch report (kcp/mismatch.h), which keeps
// the log to a few lines, and the latest stays with the session, as the reason to give should
// it fail, until the peer is heard again.
#include <algorithm>
#include <chrono>

#include "base/endian.h"
#include "kcp/sess.h"

namespace kcp {

bool UDPSession::fecHeaderAt(const uint8_t* data, size_t n) {
  if (n < FEC_HEADER_SIZE) return false;
  const uint16_t type = base::GetU16(data + 4);
  return type == FEC_TYPE_DATA || type == FEC_TYPE_PARITY;
}

bool UDPSession::segmentAt(const uint8_t* data, size_t n) {
  // Bytes 4 and 5 of a segment header are its command and fragment count.
  return n >= SEGMENT_HEADER_SIZE && data[4] >= CMD_PUSH && data[4] <= CMD_WINDOW_SIZE;
}

bool UDPSession::fitsLayout(uint32_t seqid, uint16_t flag) const {
  // Every group is D data shards and then P parity shards, each numbered whether sent or not.
  const uint32_t d = static_cast<uint32_t>(fecDecoder_->dataShards());
  const uint32_t size = d + static_cast<uint32_t>(fecDecoder_->parityShards());
  return (seqid % size < d) == (flag == FEC_TYPE_DATA);
}

void UDPSession::noteMismatch(mismatchKind kind, uint64_t n, bool refusing) {
  const std::string peer = RemoteAddr();
  mismatchFacts f;
  f.peer = peer;
  f.role = peerRole();
  if (fecDecoder_) {
    f.dataShards = fecDecoder_->dataShards();
    f.parityShards = fecDecoder_->parityShards();
  }
  f.waited = std::chrono::milliseconds(answerWait_.load());
  f.refusing = refusing;
  Mismatches().Note(kind, peerID(peer), n,
                    [&](uint64_t c) { return describeMismatch(kind, c, f); });
  base::MutexLock lk(troubleMu_);
  if (kind != troubleKind_ || trouble_.empty()) {
    troubleKind_ = kind;
    trouble_ = describeMismatch(kind, 0, f);
  }
  troubleAt_ = base::Clock::now().time_since_epoch().count();
}

void UDPSession::noteInputMismatches(const inputCounts& c) {
  if (c.fecHeaders) noteMismatch(mismatchKind::fecHeaders, c.fecHeaders);
  if (c.noFecHeader) noteMismatch(mismatchKind::noFecHeader, c.noFecHeader);
  if (c.offLayout) noteMismatch(mismatchKind::fecLayout, c.offLayout);
}

void UDPSession::watchAnswer(pathWatch* w, bool refusing) {
  const std::chrono::milliseconds wait(answerWait_.load());
  if (wait.count() <= 0) return;
  const base::TimePoint now = base::Clock::now();
  {
    base::MutexLock lk(mu_);
    if (isClosed_ || failed_) return;
    if (!kcp_.HasInFlight()) {
      w->inFlightSince = {};
      return;
    }
  }
  if (w->inFlightSince == base::TimePoint{}) w->inFlightSince = now;
  const base::TimePoint heard{base::Clock::duration(lastValid_.load())};
  const base::TimePoint since = std::max(heard, w->inFlightSince);
  if (now - since < wait || since == w->toldSilence) return;
  w->toldSilence = since;
  noteMismatch(mismatchKind::noAnswer, 1, refusing);
}

std::string UDPSession::Trouble() {
  {
    base::MutexLock lk(troubleMu_);
    if (!trouble_.empty() && troubleAt_ > lastValid_.load()) return trouble_;
  }
  base::MutexLock lk(mu_);
  return failed_ ? failed_.Text() : std::string();
}

}  // namespace kcp
