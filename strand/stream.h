// One ordered, bidirectional byte stream inside a multiplexer session. Read returns what
// the peer wrote to the same id, Write cuts bytes into data frames and waits until each is
// written to the session's connection, Close ends the stream; deadlines bound every wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/stream_conn.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "strand/frame.h"
#include "strand/send_scheduler.h"

namespace strand {

class Session;

// One reader task and one writer task may use a stream at once, and Close may come from a
// third. End of stream (the peer closed it and every byte was read) is base::Error::Eof().
class Stream final : public base::StreamConn, public std::enable_shared_from_this<Stream> {
 public:
  // Streams are made by their session only (OpenStream, or a peer's open frame).
  struct Key {
   private:
    Key() = default;
    friend class Session;
  };
  // peerOpened: made for the peer's open frame (it then counts towards the peer's bounds).
  Stream(Key, uint32_t id, int64_t frameSize, std::shared_ptr<Session> sess,
         bool peerOpened = false);
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  uint32_t ID() const { return id_; }

  // Waits for data; returns at least one byte, or end of stream once the peer's end has
  // arrived and the buffer is empty, "broken pipe" once closed, "i/o timeout" at the read
  // deadline. A zero-length read never waits.
  base::IoResult Read(uint8_t* buf, size_t len) override;
  // Sends buf as data frames of at most the session's MaxFrameSize, waiting until each is
  // written. n counts the payload bytes of the frames written before an error.
  base::IoResult Write(const uint8_t* buf, size_t len) override;
  // Gives unread bytes back to the session's budget and queues the end frame for the send
  // task without waiting for it, so that it returns at once even when the peer is gone. A
  // second Close, or one on a closed session, returns "broken pipe".
  base::Error Close() override;

  // A deadline applies to calls that start after it is set; kNoDeadline means none.
  base::Error SetReadDeadline(base::TimePoint t);
  base::Error SetWriteDeadline(base::TimePoint t);
  base::Error SetDeadline(base::TimePoint t);

  // Fires when the stream breaks under its users: its session closed, or the session reset it
  // because its reader stalled; not on Close. A task that serves the stream and may be blocked
  // elsewhere (a relay writing to a local socket nobody reads) watches it.
  base::DieEvent& Broken() { return broken_; }

  // The session connection's addresses, empty when it has none.
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;

 private:
  friend class Session;

  // Called by the session (its stream table lock held where noted).
  void sessionClose();
  void pushBytes(std::span<const uint8_t> data);  // REQUIRES: session stream table lock
  int64_t recycleTokens();                        // REQUIRES: session stream table lock
  void notifyReadEvent();
  void markRST();
  // Breaks and closes the stream; its end frame goes to the peer.
  void resetStalled();
  // Bytes received and not yet read, when Read last returned bytes and when Write was last
  // called (both start when the stream is made), and when bytes last arrived (never, at
  // first): what the session weighs to find a stalled stream and the streams it holds up.
  int64_t unread();
  base::TimePoint lastRead() const {
    return base::TimePoint(base::Clock::duration(lastRead_.load()));
  }
  base::TimePoint lastWrite() const {
    return base::TimePoint(base::Clock::duration(lastWrite_.load()));
  }
  base::TimePoint lastPush() const {
    return base::TimePoint(base::Clock::duration(lastPush_.load()));
  }

  const uint32_t id_;
  const bool peerOpened_;
  std::atomic<int32_t> rstflag_{0};
  const std::shared_ptr<Session> sess_;
  const int64_t frameSize_;

  // Guards the receive buffer and the read event; the reader waits on cv_.
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<uint8_t> buffer_ GUARDED_BY(mu_);
  size_t head_ GUARDED_BY(mu_) = 0;  // bytes before head_ have been read
  // Set when data or the peer's end arrives, cleared by the reader that wakes for it; kept
  // when it comes before the reader waits, and repeated ones coalesce.
  bool readEvent_ GUARDED_BY(mu_) = false;

  std::atomic<base::Clock::rep> lastRead_;
  std::atomic<base::Clock::rep> lastWrite_;
  std::atomic<base::Clock::rep> lastPush_{0};

  base::DieEvent die_;
  base::DieEvent broken_;
  base::CondVar writeCv_;  // where Write waits for the send task's answers
  // Its place in the session's send order; only the session touches it, under its send lock.
  SendScheduler::Flow sendFlow_;
  std::atomic<base::TimePoint> readDeadline_{base::kNoDeadline};
  std::atomic<base::TimePoint> writeDeadline_{base::kNoDeadline};
};

}  // namespace strand
