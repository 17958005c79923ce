// One end of a multiplexed connection: owns one StreamConn, hands out stream ids, keeps the
// stream table, writes every frame through one send task, turns incoming frames into stream
// events, bounds unread data with a receive budget, and pings. Incoming frames are handled by
// the receive task, or, over a StreamConn that takes a ReadableHook, by the connection's own
// task whenever it has bytes and nothing has to wait (the receive task takes over then).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/shortage_log.h"
#include "base/stream_conn.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "strand/frame.h"
#include "strand/mux.h"
#include "strand/send_scheduler.h"
#include "strand/stream.h"
#include "strand/stream_limits.h"

namespace strand {

class Session;

struct SessionResult {
  std::shared_ptr<Session> session;
  base::Error err;
};

struct StreamResult {
  std::shared_ptr<Stream> stream;
  base::Error err;
};

// The client side: odd stream ids 3, 5, 7, ... Fails with the VerifyConfig message, creating
// nothing, when config is invalid, and with "new session: start task: ..." (conn closed)
// when the system gives no more threads. The session takes over conn and closes it on Close.
SessionResult Client(std::shared_ptr<base::StreamConn> conn,
                     const Config& config = StandardConfig());
// The other side of a connection: even stream ids 2, 4, 6, ...
SessionResult Server(std::shared_ptr<base::StreamConn> conn,
                     const Config& config = StandardConfig());

// Sessions and streams are shared: a stream keeps its session alive. A session runs until
// Close, a failed or ended connection, a bad frame or a peer silent for KeepAliveTimeout;
// dropping the last reference does not close it.
class Session final : public std::enable_shared_from_this<Session>, private base::ReadableHook {
 public:
  struct Key {
   private:
    Key() = default;
    friend class Session;
  };
  Session(Key, std::shared_ptr<base::StreamConn> conn, const Config& config, bool client);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Announces a new stream to the peer. "broken pipe" when closed; "stream id overflows,
  // should start a new connection" once the ids are used up (from then on, every time).
  StreamResult OpenStream();
  // Waits for a stream opened by the peer, until the accept deadline or Close.
  StreamResult AcceptStream();
  // Closes every stream and the connection; returns the connection's close result, or
  // "broken pipe" when already closed. No end frames are sent.
  base::Error Close();
  bool IsClosed() const { return die_.Fired(); }
  // Whether a valid frame of any kind has ever arrived: a peer that holds the key and speaks
  // the protocol, as opposed to a replayed or forged datagram that opened the connection.
  bool ReceivedFrame() const { return framed_.load(std::memory_order_acquire); }
  // 0 once closed.
  int NumStreams();
  // Deadline of AcceptStream calls that start later; kNoDeadline means none.
  base::Error SetDeadline(base::TimePoint t);

 private:
  friend class Stream;
  friend class SessionTestPeer;
  friend SessionResult Client(std::shared_ptr<base::StreamConn>, const Config&);
  friend SessionResult Server(std::shared_ptr<base::StreamConn>, const Config&);

  // Verifies config, builds the session and starts its three tasks.
  static SessionResult newSession(std::shared_ptr<base::StreamConn> conn, const Config& config,
                                  bool client);

  // A run of frames handed to the send task as one request: `data` cut into frames of at most
  // `frameSize` bytes, or one frame without payload when `data` is empty. One request costs
  // one hand-over and one answer however many frames it holds; the scheduler decides when its
  // frames go, a turn at a time. It lives on its writer's stack; the send task touches it only
  // under sendMu_ and only while it is queued or in flight. The writer waits on *cv, which
  // `owner` keeps alive so that the answer can be signalled after sendMu_ is released.
  struct writeRequest : SendScheduler::Item {
    uint8_t cmd = 0;
    uint32_t sid = 0;
    std::span<const uint8_t> data;
    size_t frameSize = MAX_PAYLOAD_SIZE;
    // One frame per conn.Write: a writer that may give up at a deadline and try again then
    // has at most one frame written behind its count.
    bool framePerWrite = false;
    size_t encoded = 0;     // bytes of data already copied into the send buffer
    base::IoResult result;  // payload bytes written so far, and the error that stopped it
    enum class State { queued, taken, done } state = State::queued;
    base::CondVar* cv = nullptr;
    std::shared_ptr<const void> owner;
    // The flow it is scheduled in: its stream's, or, for a frame written without a stream,
    // ownFlow, which leaves the scheduler when the request does.
    SendScheduler::Flow* flow = nullptr;
    SendScheduler::Flow ownFlow;
  };

  void recvLoop();
  // The receive task over a connection that cannot tell when it is readable.
  void pullLoop();
  // The receive task over one that can: it handles what the connection's task leaves to it.
  void pushLoop();
  // The connection's task: bytes may be readable.
  void Readable() override;

  // Frames are read and handled by one task at a time, the owner: whoever makes kicks_ leave
  // 0 (the receive task holds it from the start), until it sets it back to 0 with nothing
  // read since, or hands it to the receive task (handToReceiver). A call of Readable that
  // finds it owned only counts, and the owner reads again.
  // Handles what is readable without blocking, as the owner, until nothing is left (it is
  // then no longer the owner) or a frame must wait (mayWait: it waits; else the receive task
  // is handed the rest). True when the session is to end (only with mayWait).
  bool drain(bool mayWait);
  enum class Step { done, mustWait, end };
  // Reads and handles frames until nothing whole is left (done), a frame must wait (only
  // without mayWait: it is kept in held_), or the session ends.
  Step dispatchReadable(bool mayWait);
  // Handles one frame (done); mustWait only without mayWait, and then nothing has changed.
  Step handleFrame(const Frame& f, bool mayWait);
  void handToReceiver();
  void sendLoop();
  // Encodes the pending ping and end frames into buf and clears them; the bytes used.
  // REQUIRES: sendMu_ held, buf of FRAME_BUFFER_SIZE.
  size_t encodeControl(uint8_t* buf) REQUIRES(sendMu_);
  bool controlPending() const REQUIRES(sendMu_) { return pingPending_ || !endsPending_.empty(); }
  // Copies the next frames of req into buf, at least one and no more than fit or than budget
  // bytes (headers counted) allow; returns the bytes used and sets *frames to the payload
  // sizes of the frames copied. REQUIRES: sendMu_ held, req in flight.
  size_t encodeRun(writeRequest& req, size_t budget, uint8_t* buf, std::vector<size_t>* frames)
      REQUIRES(sendMu_);
  // A stream's flow leaves the scheduler before the stream's memory goes.
  void dropFlow(SendScheduler::Flow* flow);
  void keepalive();

  // Writes one frame through the send task; waits for its result once it is taken.
  base::IoResult writeFrame(const Frame& f);
  // Hands a ping, or the end frame of sid, to the send task without waiting: whatever the
  // send path is doing, the keep-alive task and a closing stream never block on it. Both go
  // out before the next request is taken. "broken pipe" once the session is closed.
  void queuePing();
  base::Error queueEnd(uint32_t sid);
  // The hand-over shared by writeFrame and Stream::Write. A queued request is withdrawn when
  // the session closes, when streamDie (if given) fires or at the deadline; once the send
  // task has taken it, only a writer that passes streamDie stops waiting (its result is then
  // dropped). Returns whether the request was answered; else *timedOut tells why not.
  bool handOver(writeRequest& req, base::TimePoint deadline, const base::DieEvent* streamDie,
                bool* timedOut);
  // Wakes every writer waiting in handOver so that it re-checks its stop condition.
  void wakeWriters();

  void returnTokens(int64_t n);
  void streamClosed(uint32_t sid);
  void notifyBucket();
  // A peer's open: the stream enters the table and the accept backlog (waiting for room), or
  // is refused when past its bounds. end when the session is to close.
  Step handleOpen(uint32_t sid);
  // handleOpen without the wait: mustWait, and nothing changed, while the backlog is full.
  Step tryOpen(uint32_t sid);
  // Whether the peer may open one more stream: counted if so. REQUIRES: streamMu_ held.
  StreamLimits::Verdict admitPeerStream() REQUIRES(streamMu_);
  // Answers a refused open with the stream's end frame; end (the session is to close) when
  // the peer goes on opening streams while MAX_PENDING_ENDS end frames wait unsent.
  Step refuseStream(uint32_t sid, StreamLimits::Verdict why);
  // An admitted peer stream made and entered in the table; null, and the admission undone,
  // when there is no memory for it.
  std::shared_ptr<Stream> enterPeerStream(uint32_t sid) REQUIRES(streamMu_);
  // Queues an entered stream for AcceptStream; false, with it out of the table again, when
  // there is no memory for it.
  bool queueAccept(const std::shared_ptr<Stream>& s) REQUIRES(streamMu_, acceptMu_);
  // One of the session's tasks ran out of memory: the session closes, the process goes on.
  void outOfMemory() noexcept;
  static base::ShortageLog& outOfMemoryLog() noexcept;
  // Takes a stream out of the table, and out of the peer's count when it opened it.
  void eraseLocked(std::map<uint32_t, std::shared_ptr<Stream>>::iterator it) REQUIRES(streamMu_);
  // A table dropped whole (the session's end) leaves the peer's count.
  void forgetAll(const std::map<uint32_t, std::shared_ptr<Stream>>& streams);
  void handleEnd(uint32_t sid);
  void handleData(uint32_t sid, std::span<const uint8_t> data);
  // Returns once the receive budget lets a data frame of sid in, resetting a stalled stream
  // that holds the budget while another stream waits; false once the session is closed.
  bool waitForBudget(uint32_t sid);
  // The stream holding the most unread bytes, when its reader has taken nothing for `stall`,
  // and the id of a stream that waits behind it (0: none seen): `head`, whose frame is next,
  // or one opened or written to with nothing received since.
  struct stalledStream {
    std::shared_ptr<Stream> stream;
    uint32_t waiting = 0;
  };
  stalledStream findStalled(base::Clock::duration stall, uint32_t head);

  const std::shared_ptr<base::StreamConn> conn_;
  const Config config_;

  base::Mutex nextStreamIDMu_;
  uint32_t nextStreamID_ GUARDED_BY(nextStreamIDMu_);
  bool goAway_ GUARDED_BY(nextStreamIDMu_) = false;

  // Receive budget; the receive loop waits on recvCv_ for bucketNotified_ when it is spent
  // (and wakes now and then to look for a stalled stream). The flag outlives a wake-up that
  // comes before the wait, and repeated ones coalesce.
  std::atomic<int64_t> bucket_;
  base::Mutex recvMu_;
  base::CondVar recvCv_;
  bool bucketNotified_ GUARDED_BY(recvMu_) = false;

  base::Mutex streamMu_ ACQUIRED_BEFORE(acceptMu_);
  std::map<uint32_t, std::shared_ptr<Stream>> streams_ GUARDED_BY(streamMu_);
  // Streams of the table that the peer opened.
  int64_t peerStreams_ GUARDED_BY(streamMu_) = 0;
  // End frames waiting unsent beyond which refusing a stream closes the session instead:
  // a peer that takes none of its refusals yet opens on would grow the queue without end.
  static constexpr size_t MAX_PENDING_ENDS = 4096;

  base::DieEvent die_;

  static constexpr size_t ACCEPT_BACKLOG = 1024;
  base::Mutex acceptMu_;
  base::CondVar acceptCv_;
  std::deque<std::shared_ptr<Stream>> accepts_ GUARDED_BY(acceptMu_);

  // The owner's reading state (see kicks_): the frame parser, a frame read that had to wait
  // for the receive task, and whether the session must end.
  FrameReader reader_;
  Frame held_;
  bool holding_ = false;
  bool ended_ = false;
  std::atomic<uint64_t> kicks_{1};
  // The receive task waits on ownerCv_ for the owner to hand it the rest.
  base::CondVar ownerCv_;
  bool handedOver_ GUARDED_BY(recvMu_) = false;

  std::atomic<bool> framed_{false};
  // When the receive task last read a frame (steady clock ticks): the keep-alive task closes
  // the session once the peer has been silent for KeepAliveTimeout.
  std::atomic<base::Clock::rep> lastFrame_{0};
  std::atomic<base::TimePoint> deadline_{base::kNoDeadline};

  // The zero-capacity hand-over to the send task: writers queue requests, the send task
  // takes the one whose turn it is, copies a turn's frames into its buffer, writes them, and
  // answers the request once all of it is written.
  base::Mutex sendMu_;
  base::CondVar sendCv_;
  SendScheduler sched_ GUARDED_BY(sendMu_);
  writeRequest* inFlight_ GUARDED_BY(sendMu_) = nullptr;
  // Frames without a writer waiting for them: at most one ping, and the end frames of
  // streams that closed, in the order they closed.
  bool pingPending_ GUARDED_BY(sendMu_) = false;
  std::vector<uint32_t> endsPending_ GUARDED_BY(sendMu_);
  // Where writeFrame callers wait; the session outlives every answer of its send task.
  base::CondVar frameCv_;

  base::Mutex keepaliveMu_;
  base::CondVar keepaliveCv_;

  std::thread recvThread_;
  std::thread sendThread_;
  std::thread keepaliveThread_;
};

}  // namespace strand
