#include "strand/stream.h"

#include <algorithm>
#include <cstring>

#include "strand/mux.h"
#include "strand/session.h"

namespace strand {

namespace {
// A drained receive buffer larger than this gives its memory back.
constexpr size_t KEEP_BUFFER_CAPACITY = 256 * 1024;
}  // namespace

Stream::Stream(Key, uint32_t id, int64_t frameSize, std::shared_ptr<Session> sess, bool peerOpened)
    : id_(id),
      peerOpened_(peerOpened),
      sess_(std::move(sess)),
      frameSize_(frameSize),
      lastRead_(base::Clock::now().time_since_epoch().count()),
      lastWrite_(lastRead_.load()) {
  die_.Subscribe(&mu_, &cv_);
}

Stream::~Stream() { sess_->dropFlow(&sendFlow_); }

base::IoResult Stream::Read(uint8_t* buf, size_t len) {
  if (len == 0) return {0, die_.Fired() ? errBrokenPipe() : base::Error{}};
  const base::TimePoint deadline = readDeadline_.load();
  for (;;) {
    size_t n = 0;
    {
      base::MutexLock lk(mu_);
      n = std::min(len, buffer_.size() - head_);
      if (n > 0) {
        std::memcpy(buf, buffer_.data() + head_, n);
        head_ += n;
        if (head_ == buffer_.size()) {
          head_ = 0;
          buffer_.clear();
          if (buffer_.capacity() > KEEP_BUFFER_CAPACITY) std::vector<uint8_t>().swap(buffer_);
        }
      }
    }
    if (n > 0) {
      lastRead_.store(base::Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      sess_->returnTokens(static_cast<int64_t>(n));
      return {n, {}};
    }
    if (rstflag_.load() == 1) {
      Close();  // sends our end unless already closed
      return {0, base::Error::Eof()};
    }
    base::MutexLock lk(mu_);
    while (!readEvent_ && !die_.Fired()) {
      if (!cv_.WaitUntil(mu_, deadline)) break;
    }
    if (readEvent_) {
      readEvent_ = false;
      continue;
    }
    if (die_.Fired()) return {0, errBrokenPipe()};
    return {0, timeoutError()};
  }
}

base::IoResult Stream::Write(const uint8_t* buf, size_t len) {
  const base::TimePoint deadline = writeDeadline_.load();
  if (die_.Fired()) return {0, errBrokenPipe()};
  if (len == 0) return {0, {}};
  lastWrite_.store(base::Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  // The whole run of frames goes to the send task as one request: one hand-over and one
  // wake-up per Write instead of per frame, with the same frames on the wire. Without a
  // deadline the send task writes as many frames at once as its buffer holds; with one it
  // writes them one by one, so that a timed-out Write leaves at most one frame uncounted.
  Session::writeRequest req;
  req.cmd = cmdData;
  req.sid = id_;
  req.data = {buf, len};
  req.frameSize = static_cast<size_t>(frameSize_);
  req.framePerWrite = base::HasDeadline(deadline);
  req.cv = &writeCv_;
  req.owner = shared_from_this();
  req.flow = &sendFlow_;
  bool timedOut = false;
  if (!sess_->handOver(req, deadline, &die_, &timedOut)) {
    return {req.result.n, timedOut ? timeoutError() : errBrokenPipe()};
  }
  return req.result;
}

base::Error Stream::Close() {
  if (!die_.Fire()) return errBrokenPipe();
  sess_->wakeWriters();  // a Write of this stream waiting for the send task stops
  sess_->streamClosed(id_);
  // Queued, not waited for: closing must not hang on a send path that a dead peer blocks.
  return sess_->queueEnd(id_);
}

base::Error Stream::SetReadDeadline(base::TimePoint t) {
  readDeadline_.store(t);
  return {};
}

base::Error Stream::SetWriteDeadline(base::TimePoint t) {
  writeDeadline_.store(t);
  return {};
}

base::Error Stream::SetDeadline(base::TimePoint t) {
  if (base::Error err = SetReadDeadline(t)) return err;
  return SetWriteDeadline(t);
}

std::string Stream::LocalAddr() const { return sess_->conn_->LocalAddr(); }
std::string Stream::RemoteAddr() const { return sess_->conn_->RemoteAddr(); }

void Stream::sessionClose() {
  broken_.Fire();
  die_.Fire();
}

void Stream::resetStalled() {
  broken_.Fire();
  Close();
}

void Stream::pushBytes(std::span<const uint8_t> data) {
  lastPush_.store(base::Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  base::MutexLock lk(mu_);
  // Drop the consumed front once it is most of the buffer, so growth stays amortised.
  if (head_ > 0 && head_ >= buffer_.size() / 2) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(head_));
    head_ = 0;
  }
  buffer_.insert(buffer_.end(), data.begin(), data.end());
}

int64_t Stream::recycleTokens() {
  base::MutexLock lk(mu_);
  int64_t n = static_cast<int64_t>(buffer_.size() - head_);
  std::vector<uint8_t>().swap(buffer_);
  head_ = 0;
  return n;
}

int64_t Stream::unread() {
  base::MutexLock lk(mu_);
  return static_cast<int64_t>(buffer_.size() - head_);
}

void Stream::notifyReadEvent() {
  {
    base::MutexLock lk(mu_);
    readEvent_ = true;
  }
  cv_.NotifyAll();
}

void Stream::markRST() { rstflag_.store(1); }

}  // namespace strand
