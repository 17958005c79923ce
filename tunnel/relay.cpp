#include "tunnel/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/shortage_log.h"
#include "base/sync.h"
#include "strand/mux.h"
#include "strand/session.h"

namespace tunnel {

namespace {

constexpr size_t COPY_BUFFER_SIZE = 32768;
// A buffer that every read fills doubles, up to this: each hand-over to the multiplexer (a
// wake-up of its send task and one of the writer) then carries more of a bulk flow, while a
// flow of small messages never fills it and keeps the small one. A grown buffer that a read
// uses an eighth of at most goes back to the small size, so a flow past its bulk phase gives
// the memory back.
constexpr size_t COPY_BUFFER_MAX = 262144;

using AddrFn = int (*)(int, sockaddr*, socklen_t*);

std::string sockAddrText(int fd, AddrFn fn) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fn(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "";
}

// Which directions of one relay have ended. Shared with the copy tasks, which may outlive
// the relay that waited for the first of them.
struct relayState {
  base::Mutex mu;
  base::CondVar cv;
  bool done GUARDED_BY(mu) = false;
  relayEnd first GUARDED_BY(mu);

  void markDone(relayEnd end) {
    {
      base::MutexLock lk(mu);
      if (!done) first = std::move(end);
      done = true;
    }
    cv.NotifyAll();
  }
  // A broken event that fires first ends the wait with an error of its own.
  relayEnd waitFirst(base::DieEvent* broken) {
    int handle = broken ? broken->Subscribe(&mu, &cv) : 0;
    relayEnd end;
    {
      base::MutexLock lk(mu);
      while (!done && !(broken && broken->Fired())) cv.Wait(mu);
      if (done) {
        end = first;
      } else {
        end.err = base::Error::Make("relay: stream broken");
      }
    }
    if (broken) broken->Unsubscribe(handle);
    return end;
  }
};

// Copies until the input ends or fails, or a write fails; returns the failure, none at the
// end of input, and the bytes copied.
std::pair<base::Error, uint64_t> copyStream(base::StreamConn& dst, base::StreamConn& src) {
  std::vector<uint8_t> buf(COPY_BUFFER_SIZE);
  uint64_t copied = 0;
  for (;;) {
    base::IoResult r = src.Read(buf.data(), buf.size());
    if (r.n > 0) {
      base::IoResult w = dst.Write(buf.data(), r.n);
      copied += w.n;
      if (w.err) return {w.err, copied};
    }
    if (r.err) return {r.err.IsEof() ? base::Error{} : r.err, copied};
    if (r.n == buf.size() && buf.size() < COPY_BUFFER_MAX) {
      // Short of memory the flow goes on with the buffer it has.
      try {
        buf.resize(buf.size() * 2);
      } catch (const std::bad_alloc&) {
      }
    } else if (buf.size() > COPY_BUFFER_SIZE && r.n <= buf.size() / 8) {
      std::vector<uint8_t>(COPY_BUFFER_SIZE).swap(buf);
    }
  }
}

}  // namespace

// --- tcpConn ---

tcpConn::tcpConn(int fd) : fd_(fd) {}

tcpConn::~tcpConn() { ::close(fd_); }

base::IoResult tcpConn::Read(uint8_t* buf, size_t len) {
  if (len == 0) return {0, {}};
  for (;;) {
    ssize_t n = ::recv(fd_, buf, len, 0);
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, base::Error::Eof()};
    if (errno == EINTR) continue;
    if (closed_.load()) return {0, base::Error::Make("read: use of closed network connection")};
    return {0, base::Error::FromErrno("read", errno)};
  }
}

base::IoResult tcpConn::Write(const uint8_t* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::send(fd_, buf + done, len - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    return {done, base::Error::FromErrno("write", errno)};
  }
  return {done, {}};
}

base::Error tcpConn::Close() {
  if (closed_.exchange(true)) return strand::errBrokenPipe();
  ::shutdown(fd_, SHUT_RDWR);
  return {};
}

base::Error tcpConn::Abort() {
  if (closed_.exchange(true)) return strand::errBrokenPipe();
  // Dissolving the association of a TCP socket resets the connection and wakes its blocked
  // calls with an error, while the descriptor stays ours until the object goes.
  sockaddr unspec{};
  unspec.sa_family = AF_UNSPEC;
  if (::connect(fd_, &unspec, sizeof unspec) != 0) ::shutdown(fd_, SHUT_RDWR);
  return {};
}

std::string tcpConn::LocalAddr() const { return sockAddrText(fd_, ::getsockname); }
std::string tcpConn::RemoteAddr() const { return sockAddrText(fd_, ::getpeername); }

// --- relaying ---

bool startTask(std::function<void()> fn) {
  try {
    std::thread([fn = std::move(fn)] {
      // The last resort: whatever the task serves goes with its references, the process stays.
      try {
        fn();
      } catch (const std::bad_alloc&) {
        static base::ShortageLog lost("task:", std::chrono::seconds(1));
        lost.Note("out of memory, what it served was dropped");
      }
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

relayEnd relayBoth(std::shared_ptr<base::StreamConn> a, std::shared_ptr<base::StreamConn> b,
                   base::DieEvent* broken) {
  auto state = std::make_shared<relayState>();
  auto direction = [state](std::shared_ptr<base::StreamConn> dst,
                           std::shared_ptr<base::StreamConn> src, bool fromB) {
    // Made first, so that running out of memory later needs none to say so.
    base::Error outOfMemory = base::Error::FromErrno("relay", ENOMEM);
    try {
      auto [err, copied] = copyStream(*dst, *src);
      state->markDone({std::move(err), fromB, copied});
    } catch (const std::bad_alloc&) {
      state->markDone({std::move(outOfMemory), fromB, 0});
    }
  };
  // Without a task for either direction the relay ends at once; closing both ends then
  // stops a direction that did start.
  if (!startTask([=] { direction(b, a, false); }) || !startTask([=] { direction(a, b, true); })) {
    static base::ShortageLog noTask("relay:", std::chrono::seconds(1));
    noTask.Note("no task for a direction, connection dropped");
    return {base::Error::Make("relay: no task for a direction")};
  }
  return state->waitFirst(broken);
}

void refuse(base::StreamConn& conn) {
  if (auto* tcp = dynamic_cast<tcpConn*>(&conn)) {
    tcp->Abort();
  } else {
    conn.Close();
  }
}

void handleClient(std::shared_ptr<strand::Session> sess, std::shared_ptr<base::StreamConn> local) {
  LOG("stream opened");
  strand::StreamResult opened = sess->OpenStream();
  // A connection that was not served must not look served: its user (a browser, say) takes
  // a clean end with no bytes for the server's answer, where a reset makes it retry or report
  // the failure. The server ends a stream it cannot serve at once and says nothing, and the
  // wire has no other word for it; a target that ended the connection without a word loses
  // nothing by a reset either.
  bool served = false;
  if (!opened.err) {
    relayEnd end = relayBoth(local, opened.stream, &opened.stream->Broken());
    opened.stream->Close();
    served = !end.err && !(end.fromB && end.copied == 0);
  }
  if (served) {
    local->Close();
  } else {
    refuse(*local);
  }
  LOG("stream closed");
}

}  // namespace tunnel
