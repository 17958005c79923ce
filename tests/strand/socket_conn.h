// Test and benchmark connections for the multiplexer: one that hands out a fixed wire in
// pieces, a StreamConn over one end of a connected Unix socket pair, one that delivers from a
// task of its own through a readable hook, a wrapper that can fail chosen writes, and a raw peer that reads and writes frames
// on the other end.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/stream_conn.h"
#include "strand/frame.h"
#include "strand/mux.h"

namespace strand::testing {

// The standard settings with a keep-alive that never fires within a test.
inline strand::Config quietConfig() {
  using namespace std::chrono_literals;
  strand::Config c = strand::StandardConfig();
  c.KeepAliveInterval = 100s;
  c.KeepAliveTimeout = 300s;
  return c;
}

// The whole buffer to a socket, or the error that stopped it.
inline base::IoResult writeAll(int fd, const uint8_t* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::send(fd, buf + done, len - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {done, base::Error::FromErrno("write", errno)};
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

// Shuts the socket down on the first call, so that blocked calls return; "broken pipe" after.
inline base::Error shutDownOnce(std::atomic<bool>& closed, int fd) {
  if (closed.exchange(true)) return strand::errBrokenPipe();
  ::shutdown(fd, SHUT_RDWR);
  return {};
}

// Hands out a fixed wire at most `piece` bytes per Read, then end of stream. TryRead does
// the same, but only every other call: the others find nothing there yet, as over a stream
// whose bytes are still on their way.
class PieceConn : public base::StreamConn {
 public:
  PieceConn(std::vector<uint8_t> wire, size_t piece) : wire_(std::move(wire)), piece_(piece) {}
  PieceConn(const std::string& wire, size_t piece)
      : PieceConn(std::vector<uint8_t>(wire.begin(), wire.end()), piece) {}
  base::IoResult Read(uint8_t* buf, size_t len) override {
    size_t n = std::min({len, piece_, wire_.size() - pos_});
    std::copy_n(wire_.data() + pos_, n, buf);
    pos_ += n;
    return {n, n == 0 ? base::Error::Eof() : base::Error{}};
  }
  base::IoResult TryRead(uint8_t* buf, size_t len) override {
    if ((dry_ = !dry_)) return {0, base::Error::WouldBlock()};
    return Read(buf, len);
  }
  base::IoResult Write(const uint8_t*, size_t len) override { return {len, {}}; }
  base::Error Close() override { return {}; }

 private:
  std::vector<uint8_t> wire_;
  size_t piece_;
  size_t pos_ = 0;
  bool dry_ = false;
};

class SocketConn : public base::StreamConn {
 public:
  explicit SocketConn(int fd, std::string local = {}, std::string remote = {})
      : fd_(fd), local_(std::move(local)), remote_(std::move(remote)) {}
  ~SocketConn() override { ::close(fd_); }
  SocketConn(const SocketConn&) = delete;
  SocketConn& operator=(const SocketConn&) = delete;

  base::IoResult Read(uint8_t* buf, size_t len) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buf, len, 0);
      if (n > 0) return {static_cast<size_t>(n), {}};
      if (n == 0 || closed_) return {0, base::Error::Eof()};
      if (errno != EINTR) return {0, base::Error::FromErrno("read", errno)};
    }
  }
  base::IoResult Write(const uint8_t* buf, size_t len) override { return writeAll(fd_, buf, len); }
  // Shuts the socket down so that blocked calls return; the descriptor is closed later.
  base::Error Close() override { return shutDownOnce(closed_, fd_); }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  int Fd() const { return fd_; }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
  std::string local_, remote_;
};

// A SocketConn whose bytes a task of its own takes from the socket as they come and tells
// its reader of through the readable hook, as a transport that feeds its reader from its
// receive task does; a reader without a hook waits for them in Read.
class PushedSocketConn : public base::StreamConn {
 public:
  explicit PushedSocketConn(int fd, std::string local = {}, std::string remote = {})
      : fd_(fd), local_(std::move(local)), remote_(std::move(remote)) {
    task_ = std::thread([this] { pump(); });
  }
  ~PushedSocketConn() override {
    Close();
    if (task_.get_id() == std::this_thread::get_id()) {
      task_.detach();
    } else {
      task_.join();
    }
    ::close(fd_);
  }
  PushedSocketConn(const PushedSocketConn&) = delete;
  PushedSocketConn& operator=(const PushedSocketConn&) = delete;

  base::IoResult Read(uint8_t* buf, size_t len) override {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return head_ < data_.size() || err_; });
    return take(buf, len);
  }
  base::IoResult TryRead(uint8_t* buf, size_t len) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (head_ == data_.size() && !err_) return {0, base::Error::WouldBlock()};
    return take(buf, len);
  }
  base::IoResult Write(const uint8_t* buf, size_t len) override { return writeAll(fd_, buf, len); }
  base::Error Close() override { return shutDownOnce(closed_, fd_); }
  bool SetReadableHook(base::ReadableHook* hook) override {
    std::lock_guard<std::mutex> lk(hookMu_);
    hook_ = hook;
    return true;
  }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  // Bytes the task has taken from the socket so far.
  size_t Taken() {
    std::lock_guard<std::mutex> lk(mu_);
    return taken_;
  }

 private:
  base::IoResult take(uint8_t* buf, size_t len) {
    if (head_ == data_.size()) return {0, err_};
    size_t n = std::min(len, data_.size() - head_);
    std::copy_n(data_.data() + head_, n, buf);
    head_ += n;
    if (head_ == data_.size()) {
      data_.clear();
      head_ = 0;
    }
    return {n, {}};
  }
  void tell() {
    std::lock_guard<std::mutex> lk(hookMu_);
    if (hook_) hook_->Readable();
  }
  void pump() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      const int e = errno;
      if (n < 0 && e == EINTR) continue;
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (n > 0) {
          data_.insert(data_.end(), buf.data(), buf.data() + n);
          taken_ += static_cast<size_t>(n);
        } else {
          err_ = n == 0 || closed_ ? base::Error::Eof() : base::Error::FromErrno("read", e);
        }
      }
      cv_.notify_all();
      tell();
      if (n <= 0) return;
    }
  }

  int fd_;
  std::string local_, remote_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint8_t> data_;
  size_t head_ = 0;
  size_t taken_ = 0;
  base::Error err_;
  std::mutex hookMu_;
  base::ReadableHook* hook_ = nullptr;
  std::thread task_;
};

// Fails the writes whose 0-based index is in failAt, passing the rest through.
class FaultyConn : public base::StreamConn {
 public:
  FaultyConn(std::unique_ptr<base::StreamConn> inner, std::vector<int> failAt)
      : inner_(std::move(inner)), failAt_(std::move(failAt)) {}
  base::IoResult Read(uint8_t* buf, size_t len) override { return inner_->Read(buf, len); }
  base::IoResult Write(const uint8_t* buf, size_t len) override {
    int index = writes_++;
    for (int i : failAt_) {
      if (i == index) return {0, base::Error::Make("injected write failure")};
    }
    return inner_->Write(buf, len);
  }
  base::Error Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<base::StreamConn> inner_;
  std::vector<int> failAt_;
  std::atomic<int> writes_{0};
};

// Passes everything through until Stall; from then on every Write waits until Close, as a
// transport whose send window a vanished peer never reopens.
class StallingConn : public base::StreamConn {
 public:
  explicit StallingConn(std::unique_ptr<base::StreamConn> inner) : inner_(std::move(inner)) {}
  base::IoResult Read(uint8_t* buf, size_t len) override { return inner_->Read(buf, len); }
  base::IoResult Write(const uint8_t* buf, size_t len) override {
    {
      std::unique_lock<std::mutex> lk(mu_);
      if (stalled_) {
        blocked_++;
        cv_.notify_all();
        cv_.wait(lk, [&] { return closed_; });
        return {0, strand::errBrokenPipe()};
      }
    }
    return inner_->Write(buf, len);
  }
  base::Error Close() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return inner_->Close();
  }
  void Stall() {
    std::lock_guard<std::mutex> lk(mu_);
    stalled_ = true;
  }
  // Waits until a write is stuck in the stall.
  bool WaitBlocked(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return blocked_ > 0; });
  }

 private:
  std::unique_ptr<base::StreamConn> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stalled_ = false;
  bool closed_ = false;
  int blocked_ = 0;
};

inline std::pair<int, int> socketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return {-1, -1};
  return {fds[0], fds[1]};
}

// The far end of a session, speaking raw frames.
class RawPeer {
 public:
  explicit RawPeer(int fd) : conn_(fd), buf_(FRAME_BUFFER_SIZE) {}
  base::Error Send(uint8_t cmd, uint32_t sid, std::span<const uint8_t> data = {}) {
    std::vector<uint8_t> out(HEADER_SIZE + data.size());
    encodeFrame(newFrame(cmd, sid, data), out.data());
    return conn_.Write(out.data(), out.size()).err;
  }
  base::Error SendBytes(const std::vector<uint8_t>& bytes) {
    return conn_.Write(bytes.data(), bytes.size()).err;
  }
  // The next frame, with its payload copied out of the read buffer.
  struct Got {
    uint8_t cmd = 0;
    uint32_t sid = 0;
    std::vector<uint8_t> data;
    base::Error err;
  };
  Got Next() {
    FrameResult r = readFrame(conn_, buf_.data());
    return {r.frame.cmd, r.frame.sid, {r.frame.data.begin(), r.frame.data.end()}, r.err};
  }
  // The next frame that is not a keep-alive ping.
  Got NextNonPing() {
    for (;;) {
      Got g = Next();
      if (g.err || g.cmd != cmdPing) return g;
    }
  }
  SocketConn& conn() { return conn_; }

 private:
  SocketConn conn_;
  std::vector<uint8_t> buf_;
};

}  // namespace strand::testing
