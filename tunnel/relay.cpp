#include "tunnel/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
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
  base::Error first GUARDED_BY(mu);  // what ended the first direction to end

  void markDone(base::Error err) {
    {
      base::MutexLock lk(mu);
      if (!done) first = std::move(err);
      done = true;
    }
    cv.NotifyAll();
  }
  // A broken event that fires first ends the wait with an error of its own.
  base::Error waitFirst(base::DieEvent* broken) {
    int handle = broken ? broken->Subscribe(&mu, &cv) : 0;
    base::Error err;
    {
      base::MutexLock lk(mu);
      while (!done && !(broken && broken->Fired())) cv.Wait(mu);
      err = done ? first : base::Error::Make("relay: stream broken");
    }
    if (broken) broken->Unsubscribe(handle);
    return err;
  }
};

// Copies until the input ends or fails, or a write fails; returns the failure, none at the
// end of input.
base::Error copyStream(base::StreamConn& dst, base::StreamConn& src) {
  std::vector<uint8_t> buf(COPY_BUFFER_SIZE);
  for (;;) {
    base::IoResult r = src.Read(buf.data(), buf.size());
    if (r.n > 0) {
      if (base::IoResult w = dst.Write(buf.data(), r.n); w.err) return w.err;
    }
    if (r.err) return r.err.IsEof() ? base::Error{} : r.err;
    if (r.n == buf.size() && buf.size() < COPY_BUFFER_MAX) {
      buf.resize(buf.size() * 2);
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
    std::thread(std::move(fn)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

base::Error relayBoth(std::shared_ptr<base::StreamConn> a, std::shared_ptr<base::StreamConn> b,
                      base::DieEvent* broken) {
  auto state = std::make_shared<relayState>();
  auto direction = [state](std::shared_ptr<base::StreamConn> dst,
                           std::shared_ptr<base::StreamConn> src) {
    state->markDone(copyStream(*dst, *src));
  };
  // Without a task for either direction the relay ends at once; closing both ends then
  // stops a direction that did start.
  if (!startTask([=] { direction(b, a); }) || !startTask([=] { direction(a, b); })) {
    LOG("relay:", "no task for a direction, connection dropped");
    return base::Error::Make("relay: no task for a direction");
  }
  return state->waitFirst(broken);
}

void handleClient(std::shared_ptr<strand::Session> sess, std::shared_ptr<base::StreamConn> local) {
  LOG("stream opened");
  strand::StreamResult opened = sess->OpenStream();
  base::Error relayErr;
  if (!opened.err) {
    relayErr = relayBoth(local, opened.stream, &opened.stream->Broken());
    opened.stream->Close();
  }
  // A tunnel that broke under the connection resets it: its user must not take a cut
  // transfer for a complete one.
  auto* tcp = dynamic_cast<tcpConn*>(local.get());
  if (relayErr && tcp) {
    tcp->Abort();
  } else {
    local->Close();
  }
  LOG("stream closed");
}

}  // namespace tunnel
