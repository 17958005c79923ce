#include "strand/session.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/shortage_log.h"

namespace strand {

using base::Clock;
using base::MutexLock;
using base::TimePoint;

SessionResult Client(std::shared_ptr<base::StreamConn> conn, const Config& config) {
  return Session::newSession(std::move(conn), config, true);
}

SessionResult Server(std::shared_ptr<base::StreamConn> conn, const Config& config) {
  return Session::newSession(std::move(conn), config, false);
}

SessionResult Session::newSession(std::shared_ptr<base::StreamConn> conn, const Config& config,
                                  bool client) {
  if (base::Error err = VerifyConfig(config)) return {nullptr, err};
  std::shared_ptr<Session> sess;
  try {
    sess = std::make_shared<Session>(Key{}, std::move(conn), config, client);
  } catch (const std::bad_alloc&) {
    return {nullptr, base::Error::FromErrno("new session", ENOMEM)};
  }
  auto run = [sess](void (Session::*task)()) {
    return std::thread([self = sess, task]() mutable {
      try {
        ((*self).*task)();
      } catch (const std::bad_alloc&) {
        self->outOfMemory();
      }
      self.reset();
    });
  };
  try {
    sess->recvThread_ = run(&Session::recvLoop);
    sess->sendThread_ = run(&Session::sendLoop);
    sess->keepaliveThread_ = run(&Session::keepalive);
  } catch (const std::system_error& e) {
    // Out of threads: the tasks that did start end at once; the caller keeps its process.
    sess->Close();
    return {nullptr, base::Error::FromErrno("new session: start task", e.code().value())};
  } catch (const std::bad_alloc&) {
    sess->Close();
    return {nullptr, base::Error::FromErrno("new session: start task", ENOMEM)};
  }
  return {sess, {}};
}

Session::Session(Key, std::shared_ptr<base::StreamConn> conn, const Config& config, bool client)
    : conn_(std::move(conn)),
      config_(config),
      nextStreamID_(client ? 1 : 0),
      bucket_(config.MaxReceiveBuffer),
      reader_(*conn_),
      // A turn is one whole frame: a short write waits behind at most one of each bulk stream.
      sched_(config.MaxFrameSize + static_cast<int64_t>(HEADER_SIZE)) {
  die_.Subscribe(&acceptMu_, &acceptCv_);
  die_.Subscribe(&keepaliveMu_, &keepaliveCv_);
  die_.Subscribe(&recvMu_, &ownerCv_);
}

Session::~Session() {
  // Every task holds a reference while it runs, so by now all of them are past their work;
  // the last one may be the thread running this destructor.
  for (std::thread* t : {&recvThread_, &sendThread_, &keepaliveThread_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();
    } else {
      t->join();
    }
  }
}

StreamResult Session::OpenStream() {
  if (die_.Fired()) return {nullptr, errBrokenPipe()};
  std::shared_ptr<Stream> stream;
  uint32_t id;
  do {
    {
      MutexLock lk(nextStreamIDMu_);
      if (goAway_) return {nullptr, errGoAway()};
      nextStreamID_ += 2;
      id = nextStreamID_;
      if (id == (id & 1u)) {
        goAway_ = true;
        return {nullptr, errGoAway()};
      }
    }
    stream = std::make_shared<Stream>(Stream::Key{}, id, config_.MaxFrameSize, shared_from_this());
    // Entered before the open frame leaves, so that data the peer sends straight back can
    // never arrive for an id that is not yet in the table. An id the peer has opened itself
    // (one of ours, which it should not use) stays with its stream: replacing it would leave
    // that stream out of the table, and so out of the session's close.
    MutexLock lk(streamMu_);
    if (!streams_.try_emplace(id, stream).second) stream.reset();
  } while (!stream);
  base::IoResult r = writeFrame(newFrame(cmdOpen, id));
  if (r.err) {
    MutexLock lk(streamMu_);
    auto it = streams_.find(id);
    if (it != streams_.end() && it->second == stream) eraseLocked(it);
    return {nullptr, r.err.Wrap("writeFrame")};
  }
  return {stream, {}};
}

StreamResult Session::AcceptStream() {
  const TimePoint deadline = deadline_.load();
  MutexLock lk(acceptMu_);
  while (accepts_.empty() && !die_.Fired()) {
    if (!acceptCv_.WaitUntil(acceptMu_, deadline)) break;
  }
  if (die_.Fired()) return {nullptr, errBrokenPipe()};
  if (accepts_.empty()) return {nullptr, timeoutError()};
  std::shared_ptr<Stream> s = std::move(accepts_.front());
  accepts_.pop_front();
  acceptCv_.NotifyAll();  // the receive task may be waiting for room
  return {s, {}};
}

base::ShortageLog& Session::outOfMemoryLog() noexcept {
  static base::ShortageLog log("session closed:", std::chrono::seconds(1));
  return log;
}

void Session::outOfMemory() noexcept {
  outOfMemoryLog().Note("out of memory");
  {
    // A request the send task had taken is finished, so that its writer does not wait for
    // a result that will never come.
    MutexLock lk(sendMu_);
    if (inFlight_) {
      inFlight_->state = writeRequest::State::done;
      inFlight_->cv->NotifyAll();
      inFlight_ = nullptr;
    }
  }
  try {
    Close();
  } catch (const std::bad_alloc&) {
    // Closed as far as it got: the session is dead to its users either way.
  }
}

base::Error Session::Close() {
  if (!die_.Fire()) return errBrokenPipe();
  {
    MutexLock lk(streamMu_);
    for (auto& [id, s] : streams_) s->sessionClose();
  }
  wakeWriters();
  notifyBucket();
  return conn_->Close();
}

int Session::NumStreams() {
  if (die_.Fired()) return 0;
  MutexLock lk(streamMu_);
  return static_cast<int>(streams_.size());
}

base::Error Session::SetDeadline(TimePoint t) {
  deadline_.store(t);
  return {};
}

// ---- sending ----

base::IoResult Session::writeFrame(const Frame& f) {
  writeRequest req;
  req.cmd = f.cmd;
  req.sid = f.sid;
  req.data = f.data;
  req.cv = &frameCv_;
  bool timedOut = false;
  if (!handOver(req, base::kNoDeadline, nullptr, &timedOut)) return {0, errBrokenPipe()};
  return req.result;
}

bool Session::handOver(writeRequest& req, TimePoint deadline, const base::DieEvent* streamDie,
                       bool* timedOut) {
  auto stopped = [&] { return die_.Fired() || (streamDie && streamDie->Fired()); };
  MutexLock lk(sendMu_);
  if (stopped()) {
    *timedOut = false;
    return false;
  }
  if (!req.flow) req.flow = &req.ownFlow;
  sched_.Push(req.flow, &req);
  sendCv_.NotifyAll();
  // A flow of its own goes with the request, on every way out.
  struct dropOwn {
    Session* s;
    writeRequest& r;
    ~dropOwn() NO_THREAD_SAFETY_ANALYSIS {
      if (r.flow == &r.ownFlow) s->sched_.Drop(&r.ownFlow);
    }
  } drop{this, req};

  using State = writeRequest::State;
  // A writer without streamDie whose request is taken waits only for its result.
  while (req.state != State::done && ((req.state == State::taken && !streamDie) || !stopped())) {
    if (!req.cv->WaitUntil(sendMu_, deadline)) break;
  }
  if (req.state == State::done) return true;
  // Taken by a writer that waits only for its result: keep waiting, whatever the deadline.
  if (req.state == State::taken && !streamDie) {
    while (req.state != State::done) req.cv->Wait(sendMu_);
    return true;
  }
  *timedOut = !stopped();
  if (req.state == State::queued) {
    sched_.Remove(&req);
  } else if (inFlight_ == &req) {
    // The send task has already copied the frame; it drops the result.
    inFlight_ = nullptr;
  }
  return false;
}

void Session::wakeWriters() {
  MutexLock lk(sendMu_);
  sendCv_.NotifyAll();
  sched_.ForEachQueued([](SendScheduler::Item* i) { static_cast<writeRequest*>(i)->cv->NotifyAll(); });
  if (inFlight_) inFlight_->cv->NotifyAll();
}

void Session::dropFlow(SendScheduler::Flow* flow) {
  MutexLock lk(sendMu_);
  sched_.Drop(flow);
}

void Session::queuePing() {
  {
    MutexLock lk(sendMu_);
    if (die_.Fired()) return;
    pingPending_ = true;
  }
  sendCv_.NotifyAll();
}

base::Error Session::queueEnd(uint32_t sid) {
  {
    MutexLock lk(sendMu_);
    if (die_.Fired()) return errBrokenPipe();
    endsPending_.push_back(sid);
  }
  sendCv_.NotifyAll();
  return {};
}

size_t Session::encodeRun(writeRequest& req, size_t budget, uint8_t* buf,
                          std::vector<size_t>* frames) {
  frames->clear();
  size_t used = 0;
  do {
    size_t piece = std::min(req.frameSize, req.data.size() - req.encoded);
    if (used > 0 && (req.framePerWrite || used >= budget ||
                     used + HEADER_SIZE + piece > FRAME_BUFFER_SIZE)) {
      break;
    }
    used +=
        encodeFrame(newFrame(req.cmd, req.sid, req.data.subspan(req.encoded, piece)), buf + used);
    req.encoded += piece;
    frames->push_back(piece);
  } while (req.encoded < req.data.size());
  return used;
}

size_t Session::encodeControl(uint8_t* buf) {
  size_t used = 0;
  if (pingPending_) {
    used += encodeFrame(newFrame(cmdPing, 0), buf + used);
    pingPending_ = false;
  }
  size_t n = 0;
  for (; n < endsPending_.size() && used + HEADER_SIZE <= FRAME_BUFFER_SIZE; n++) {
    used += encodeFrame(newFrame(cmdEnd, endsPending_[n]), buf + used);
  }
  endsPending_.erase(endsPending_.begin(), endsPending_.begin() + static_cast<ptrdiff_t>(n));
  return used;
}

namespace {

// Payload bytes of the frames covered by `written` bytes of their encoding; a frame cut
// short counts what got past its header.
size_t payloadWritten(const std::vector<size_t>& frames, size_t written) {
  size_t n = 0;
  for (size_t piece : frames) {
    size_t k = std::min(written, HEADER_SIZE + piece);
    n += k > HEADER_SIZE ? k - HEADER_SIZE : 0;
    written -= k;
    if (written == 0) break;
  }
  return n;
}

}  // namespace

void Session::sendLoop() {
  // Uninitialised: an idle session never touches most of its pages.
  const std::unique_ptr<uint8_t[]> buf(new uint8_t[FRAME_BUFFER_SIZE]);
  std::vector<size_t> frames;
  for (;;) {
    size_t len;
    writeRequest* req = nullptr;
    {
      MutexLock lk(sendMu_);
      while (sched_.Empty() && !controlPending() && !die_.Fired()) sendCv_.Wait(sendMu_);
      if (die_.Fired()) return;
      len = encodeControl(buf.get());
      if (len == 0) {
        int64_t budget = 0;
        req = static_cast<writeRequest*>(sched_.Take(&budget));
        req->state = writeRequest::State::taken;
        inFlight_ = req;
        // Copied while the writer is still bound to wait, so the writer's bytes may be
        // released as soon as it stops waiting.
        len = encodeRun(*req, static_cast<size_t>(budget), buf.get(), &frames);
      }
    }
    if (!req) {
      // Control frames; nobody waits for these: a failed write shows in the next request's
      // result.
      conn_->Write(buf.get(), len);
      continue;
    }
    // One turn's frames per write. The connection takes them only as fast as its link (it
    // holds writes back once enough waits unsent), so whatever is queued here can still be
    // put in another order; a request with more left goes back to the front of its flow.
    base::IoResult w = conn_->Write(buf.get(), len);
    base::CondVar* cv = nullptr;
    std::shared_ptr<const void> owner;
    {
      MutexLock lk(sendMu_);
      if (inFlight_ != req) continue;  // its writer has gone; the rest of it is not sent
      inFlight_ = nullptr;
      req->result.n += payloadWritten(frames, w.n);
      const bool more = !w.err && req->encoded < req->data.size();
      sched_.Sent(req->flow, static_cast<int64_t>(w.n), more ? req : nullptr);
      if (more) {
        req->state = writeRequest::State::queued;
        continue;
      }
      req->result.err = w.err;
      req->state = writeRequest::State::done;
      cv = req->cv;
      owner = req->owner;
    }
    // Outside the lock, so the writer does not wake only to wait for sendMu_.
    cv->NotifyAll();
  }
}

// ---- receiving ----

void Session::notifyBucket() {
  {
    MutexLock lk(recvMu_);
    bucketNotified_ = true;
  }
  recvCv_.NotifyAll();
}

void Session::returnTokens(int64_t n) {
  int64_t before = bucket_.fetch_add(n);
  // The receive loop waits only while the budget is spent; a pending signal covers later
  // returns, so only the step from spent to available needs to wake it.
  if (before <= 0 && before + n > 0) notifyBucket();
}

void Session::streamClosed(uint32_t sid) {
  MutexLock lk(streamMu_);
  auto it = streams_.find(sid);
  if (it == streams_.end()) return;
  int64_t n = it->second->recycleTokens();
  if (n > 0) returnTokens(n);
  eraseLocked(it);
}

void Session::eraseLocked(std::map<uint32_t, std::shared_ptr<Stream>>::iterator it) {
  if (it->second->peerOpened_) {
    peerStreams_--;
    if (config_.PeerStreams) config_.PeerStreams->Closed();
  }
  streams_.erase(it);
}

void Session::forgetAll(const std::map<uint32_t, std::shared_ptr<Stream>>& streams) {
  if (!config_.PeerStreams) return;
  for (auto& [id, s] : streams) {
    if (s->peerOpened_) config_.PeerStreams->Closed();
  }
}

void Session::recvLoop() {
  const bool push = conn_->SetReadableHook(this);
  // Out of memory the session ends here like any other way, its streams told and dropped.
  try {
    if (push) {
      pushLoop();
    } else {
      pullLoop();
    }
  } catch (const std::bad_alloc&) {
    outOfMemory();
  }
  Close();
  // After this nothing runs the hook: the session may go.
  if (push) conn_->SetReadableHook(nullptr);
  // Nothing reads the table or the accept queue any more; dropping them here ends the
  // references between the session and its streams. A Close that won the race against ours
  // may not have reached the table yet, so every stream is told here too before it leaves.
  std::map<uint32_t, std::shared_ptr<Stream>> streams;
  std::deque<std::shared_ptr<Stream>> accepts;
  {
    MutexLock lk(streamMu_);
    for (auto& [id, s] : streams_) s->sessionClose();
    streams.swap(streams_);
    peerStreams_ = 0;
  }
  forgetAll(streams);
  {
    MutexLock lk(acceptMu_);
    accepts.swap(accepts_);
  }
}

void Session::pullLoop() {
  for (;;) {
    FrameResult r = reader_.Next();
    if (r.err) return;
    lastFrame_.store(Clock::now().time_since_epoch().count());
    if (!framed_.load(std::memory_order_relaxed)) framed_.store(true, std::memory_order_release);
    if (handleFrame(r.frame, true) == Step::end) return;
  }
}

void Session::pushLoop() {
  // The owner from the start: what arrived before the hook was set is read here.
  for (;;) {
    if (drain(true)) return;
    MutexLock lk(recvMu_);
    while (!handedOver_ && !die_.Fired()) ownerCv_.Wait(recvMu_);
    if (!handedOver_) return;  // closed; whoever owns the reading now hands over to nobody
    handedOver_ = false;
  }
}

// Run on the connection's task once per batch of bytes: handling the frames right here spares
// the wake-up of the receive task, which on a busy link costs more than the handling itself.
void Session::Readable() {
  if (kicks_.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  // The connection's task runs this: running out of memory ends this session, not that task.
  // It must not close its own connection either (closing waits for that task): the receive
  // task does, as at any other end of the frames.
  try {
    drain(false);
  } catch (const std::bad_alloc&) {
    outOfMemoryLog().Note("out of memory");
    ended_ = true;
    handToReceiver();
  }
}

bool Session::drain(bool mayWait) {
  for (;;) {
    uint64_t seen = kicks_.load(std::memory_order_acquire);
    Step s = ended_ ? Step::end : dispatchReadable(mayWait);
    if (s == Step::done) {
      if (kicks_.compare_exchange_strong(seen, 0, std::memory_order_acq_rel)) return false;
      continue;  // told again meanwhile: there may be more
    }
    if (s == Step::end) ended_ = true;
    if (mayWait) return s == Step::end;
    // The owner stays owner until the receive task, which may wait, has taken over.
    handToReceiver();
    return false;
  }
}

void Session::handToReceiver() {
  {
    MutexLock lk(recvMu_);
    handedOver_ = true;
  }
  ownerCv_.NotifyAll();
}

Session::Step Session::dispatchReadable(bool mayWait) {
  for (;;) {
    if (!holding_) {
      FrameResult r = reader_.TryNext();
      if (r.err) return r.err.IsWouldBlock() ? Step::done : Step::end;
      lastFrame_.store(Clock::now().time_since_epoch().count());
      if (!framed_.load(std::memory_order_relaxed)) framed_.store(true, std::memory_order_release);
      held_ = r.frame;
      holding_ = true;
    }
    Step s = handleFrame(held_, mayWait);
    if (s == Step::mustWait) return s;
    holding_ = false;
    if (s == Step::end) return s;
  }
}

Session::Step Session::handleFrame(const Frame& f, bool mayWait) {
  switch (f.cmd) {
    case cmdPing:
      return Step::done;
    case cmdOpen:
      return mayWait ? handleOpen(f.sid) : tryOpen(f.sid);
    case cmdEnd:
      handleEnd(f.sid);
      return Step::done;
    case cmdData:
      if (bucket_.load() <= 0) {
        if (!mayWait) return Step::mustWait;
        if (!waitForBudget(f.sid)) return Step::end;
      }
      handleData(f.sid, f.data);
      return Step::done;
    default:
      return Step::end;
  }
}

StreamLimits::Verdict Session::admitPeerStream() {
  if (!config_.PeerStreams) return StreamLimits::Verdict::open;
  StreamLimits::Verdict v = config_.PeerStreams->TryOpen(peerStreams_);
  if (v == StreamLimits::Verdict::open) peerStreams_++;
  return v;
}

std::shared_ptr<Stream> Session::enterPeerStream(uint32_t sid) {
  std::shared_ptr<Stream> s;
  try {
    s = std::make_shared<Stream>(Stream::Key{}, sid, config_.MaxFrameSize, shared_from_this(),
                                 true);
    streams_[sid] = s;
  } catch (const std::bad_alloc&) {
    peerStreams_--;
    if (config_.PeerStreams) config_.PeerStreams->Closed();
    return nullptr;
  }
  return s;
}

bool Session::queueAccept(const std::shared_ptr<Stream>& s) {
  try {
    accepts_.push_back(s);
  } catch (const std::bad_alloc&) {
    auto it = streams_.find(s->ID());
    if (it != streams_.end() && it->second == s) eraseLocked(it);
    return false;
  }
  acceptCv_.NotifyAll();
  return true;
}

Session::Step Session::refuseStream(uint32_t sid, StreamLimits::Verdict why) {
  if (config_.PeerStreams) {
    config_.PeerStreams->Refused(why, sid, conn_->RemoteAddr());
  } else if (why == StreamLimits::Verdict::noMemory) {
    static base::ShortageLog log("stream refused:", std::chrono::seconds(1));
    log.Note("out of memory");
  }
  {
    MutexLock lk(sendMu_);
    if (die_.Fired()) return Step::done;
    if (endsPending_.size() >= MAX_PENDING_ENDS) {
      LOG("session closed:", conn_->RemoteAddr(), "went on opening streams past its bound with",
          endsPending_.size(), "refusals unsent");
      return Step::end;
    }
    // Without room for the refusal the session cannot answer its peer: it ends.
    try {
      endsPending_.push_back(sid);
    } catch (const std::bad_alloc&) {
      return Step::end;
    }
  }
  sendCv_.NotifyAll();
  return Step::done;
}

Session::Step Session::tryOpen(uint32_t sid) {
  StreamLimits::Verdict v;
  std::shared_ptr<Stream> s;  // one not queued goes past the locks
  {
    MutexLock lk(streamMu_);
    if (streams_.count(sid)) return Step::done;
    MutexLock alk(acceptMu_);
    if (die_.Fired()) return Step::done;
    if (accepts_.size() >= ACCEPT_BACKLOG) return Step::mustWait;
    v = admitPeerStream();
    if (v == StreamLimits::Verdict::open) {
      s = enterPeerStream(sid);
      if (s && queueAccept(s)) return Step::done;
      v = StreamLimits::Verdict::noMemory;
    }
  }
  return refuseStream(sid, v);
}

Session::Step Session::handleOpen(uint32_t sid) {
  StreamLimits::Verdict v;
  std::shared_ptr<Stream> s;  // one not queued goes past the locks
  {
    MutexLock lk(streamMu_);
    if (streams_.count(sid)) return Step::done;
    v = admitPeerStream();
    if (v == StreamLimits::Verdict::open) {
      s = enterPeerStream(sid);
      if (s) {
        MutexLock alk(acceptMu_);
        while (accepts_.size() >= ACCEPT_BACKLOG && !die_.Fired()) acceptCv_.Wait(acceptMu_);
        if (die_.Fired()) return Step::done;
        if (queueAccept(s)) return Step::done;
      }
      v = StreamLimits::Verdict::noMemory;
    }
  }
  return refuseStream(sid, v);
}

void Session::handleEnd(uint32_t sid) {
  MutexLock lk(streamMu_);
  auto it = streams_.find(sid);
  if (it == streams_.end()) return;
  it->second->markRST();
  it->second->notifyReadEvent();
}

// The frame at the head of the connection waits here while the budget is spent. A stream
// whose reader has stopped can hold the whole budget and so freeze every other stream behind
// it. Once it has taken nothing for StalledStreamTimeout it is reset, when another stream
// shows that it waits: a frame of that stream is at the head, or it was opened or written
// to and nothing has arrived for it since (its user expects an answer, which can only come
// behind the stalled stream's bytes). The stalled stream's own frames may run over the
// budget by half while the loop looks for such a frame; a stream that nobody else competes
// with keeps every byte, paused as long as its reader likes.
bool Session::waitForBudget(uint32_t sid) {
  if (bucket_.load() > 0) return true;
  const auto stall = std::chrono::duration_cast<Clock::duration>(config_.StalledStreamTimeout);
  const int64_t overdraft = -config_.MaxReceiveBuffer / 2;
  for (;;) {
    TimePoint checkAt = base::kNoDeadline;
    if (stall > Clock::duration::zero()) checkAt = Clock::now() + stall / 4;
    {
      MutexLock lk(recvMu_);
      while (!bucketNotified_) {
        if (!recvCv_.WaitUntil(recvMu_, checkAt)) break;
      }
      bucketNotified_ = false;
    }
    if (die_.Fired()) return false;
    // Frames wait unread here, so the peer is not silent: the keep-alive must not close a
    // session whose reader is only slow.
    lastFrame_.store(Clock::now().time_since_epoch().count());
    if (bucket_.load() > 0) return true;
    if (stall <= Clock::duration::zero()) continue;
    stalledStream st = findStalled(stall, sid);
    if (st.waiting) {
      LOG("stream", st.stream->ID(), "reset: its reader took nothing for",
          std::chrono::duration_cast<std::chrono::milliseconds>(stall).count(), "ms while it held",
          st.stream->unread(), "bytes and stream", st.waiting, "waited");
      st.stream->resetStalled();
      continue;
    }
    if (st.stream && st.stream->ID() == sid && bucket_.load() > overdraft) return true;
  }
}

Session::stalledStream Session::findStalled(Clock::duration stall, uint32_t head) {
  MutexLock lk(streamMu_);
  std::shared_ptr<Stream> hog;
  int64_t most = 0;
  for (auto& [id, s] : streams_) {
    int64_t n = s->unread();
    if (n > most) {
      most = n;
      hog = s;
    }
  }
  if (!hog) return {};
  const TimePoint lastRead = hog->lastRead();
  if (Clock::now() - lastRead < stall) return {};
  if (head != hog->ID() && streams_.count(head)) return {hog, head};
  for (auto& [id, s] : streams_) {
    if (s != hog && s->lastWrite() > s->lastPush()) return {hog, id};
  }
  return {hog, 0};
}

void Session::handleData(uint32_t sid, std::span<const uint8_t> data) {
  std::shared_ptr<Stream> lost;
  {
    MutexLock lk(streamMu_);
    auto it = streams_.find(sid);
    if (it == streams_.end()) return;
    try {
      it->second->pushBytes(data);
      bucket_.fetch_sub(static_cast<int64_t>(data.size()));
      it->second->notifyReadEvent();
      return;
    } catch (const std::bad_alloc&) {
      lost = it->second;
    }
  }
  // No memory for this stream's bytes: the stream breaks and is reset, the session goes on.
  static base::ShortageLog log("stream reset:", std::chrono::seconds(1));
  log.Note("out of memory for its data");
  lost->resetStalled();
}

// ---- keep-alive ----

namespace {

// t + d, held at the far end of time instead of overflowing for very long periods.
TimePoint after(TimePoint t, Clock::duration d) {
  return d >= TimePoint::max() - t ? TimePoint::max() : t + d;
}

// The next tick of a ticker that was due at `due`: ticks missed while busy collapse into
// the one being handled, and the schedule keeps its phase.
TimePoint nextTick(TimePoint due, Clock::duration period, TimePoint now) {
  TimePoint next = after(due, period);
  if (next <= now) next += period * ((now - next) / period + 1);
  return next;
}

}  // namespace

void Session::keepalive() {
  const auto interval = std::chrono::duration_cast<Clock::duration>(config_.KeepAliveInterval);
  const auto timeout = std::chrono::duration_cast<Clock::duration>(config_.KeepAliveTimeout);
  lastFrame_.store(Clock::now().time_since_epoch().count());
  TimePoint nextPing = after(Clock::now(), interval);
  for (;;) {
    // Silence is measured from the last frame, so the session closes one time-out after the
    // peer went quiet, and frames arriving at any rate above that keep it.
    TimePoint silentAt = after(TimePoint(Clock::duration(lastFrame_.load())), timeout);
    {
      TimePoint due = std::min(nextPing, silentAt);
      MutexLock lk(keepaliveMu_);
      const TimePoint deadline = due == TimePoint::max() ? base::kNoDeadline : due;
      while (!die_.Fired()) {
        if (!keepaliveCv_.WaitUntil(keepaliveMu_, deadline)) break;
      }
    }
    if (die_.Fired()) return;
    TimePoint now = Clock::now();
    if (now >= after(TimePoint(Clock::duration(lastFrame_.load())), timeout)) {
      Close();
      return;
    }
    if (now >= nextPing) {
      nextPing = nextTick(nextPing, interval, now);
      queuePing();
      notifyBucket();
    }
  }
}

}  // namespace strand
