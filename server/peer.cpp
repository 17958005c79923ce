#include "server/peer.h"

#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "base/hostport.h"
#include "base/log.h"
#include "base/resolver.h"
#include "kcp/bufpool.h"
#include "kcp/sess.h"
#include "strand/stream_limits.h"
#include "tunnel/framing_check.h"
#include "tunnel/relay.h"
#include "tunnel/transport_options.h"

namespace server {

namespace {

constexpr std::chrono::milliseconds HOUSEKEEPING_PERIOD{5000};

}  // namespace

namespace {

// Errors of a socket or a connect that say the process or the system is out of something,
// not that the target cannot be reached.
bool shortOf(int e) {
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == EAGAIN;
}

}  // namespace

dialResult dialTCP(const std::string& addr) {
  base::HostPortResult hp = base::SplitHostPort(addr);
  if (hp.err) return {-1, hp.err.Wrap("dial tcp " + addr)};
  base::ResolveHints hints;
  hints.socktype = SOCK_STREAM;
  base::ResolveResult res = base::Resolve(hp.host, hp.port, hints);
  if (res.err) return {-1, res.err.Wrap("dial tcp " + addr)};
  dialResult r{-1, base::Error::Make("dial tcp " + addr + ": no address")};
  int fd = -1;
  for (size_t i = 0; i < res.addrs.size() && fd < 0; i++) {
    const base::SocketAddr& a = res.addrs[i];
    fd = ::socket(a.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      r.shortage = shortOf(errno);
      r.err = base::Error::FromErrno("dial tcp " + addr, errno);
      continue;
    }
    if (::connect(fd, a.Sa(), a.len) != 0) {
      r.shortage = shortOf(errno);
      r.err = base::Error::FromErrno("dial tcp " + addr, errno);
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return r;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {fd, {}};
}

peer::peer(const Config& c, std::shared_ptr<kcp::BlockCrypt> block, const strand::Config& mux)
    : c_(c), block_(std::move(block)), mux_(mux) {}

base::Error peer::Listen() {
  kcp::ListenResult r = kcp::ListenWithOptions(c_.Listen, block_, tunnel::toInt(c_.DataShard),
                                               tunnel::toInt(c_.ParityShard));
  if (r.err) return r.err;
  listener_ = r.listener;
  listener_->SetLimits({static_cast<size_t>(std::max<int64_t>(c_.MaxSessions, 0)),
                        static_cast<size_t>(std::max<int64_t>(c_.MaxPerHost, 0))});
  try {
    housekeeper_ = std::thread([this] { housekeeping(HOUSEKEEPING_PERIOD); });
  } catch (const std::system_error& e) {
    return base::Error::Make(std::string("housekeeping task: ") + e.what());
  }
  return {};
}

void peer::housekeeping(std::chrono::milliseconds period) {
  kcp::ListenerStats logged;
  while (!stop_.WaitUntil(base::Clock::now() + period)) {
    try {
      housekeepOnce(&logged);
    } catch (const std::bad_alloc&) {
      // Its lines wait for the next period; the memory it gives back is what is short.
    }
  }
}

void peer::housekeepOnce(kcp::ListenerStats* logged) {
  kcp::datagramBufferPool().Trim();
#ifdef __GLIBC__
  ::malloc_trim(0);  // freed pages in every arena go back, not only the heap's top
#endif
  kcp::ListenerStats st = listener_->Stats();
  if (st.OverLimit != logged->OverLimit || st.Replayed != logged->Replayed ||
      st.NoTask != logged->NoTask || st.NoMemory != logged->NoMemory ||
      st.Strays != logged->Strays || st.Evicted != logged->Evicted) {
    LOG("sessions refused:", "over limit", st.OverLimit, "replayed", st.Replayed, "no task",
        st.NoTask, "no memory", st.NoMemory, "stray", st.Strays, "evicted", st.Evicted, "open",
        listener_->SessionCount());
  }
  if (st.Moved != logged->Moved) LOG("sessions moved to a new address:", st.Moved);
  *logged = st;
  if (mux_.PeerStreams) mux_.PeerStreams->Flush();
}

void peer::Run() {
  for (;;) {
    kcp::AcceptResult a = listener_->Accept();
    if (a.err) {
      base::MutexLock lk(mu_);
      if (!stopped_) LOG("accept:", a.err);
      return;
    }
    try {
      startSession(a.sess);
    } catch (const std::bad_alloc&) {
      // Whatever of it was made goes with its references; the listener forgets it on Close.
      a.sess->Close();
      sessionNoMemory_.Note("out of memory, session closed");
    }
  }
}

void peer::startSession(const std::shared_ptr<kcp::UDPSession>& kcpconn) {
  // A client that frames its stream otherwise is answered in ours, so that it can tell too.
  tunnel::checkedStream conn =
      tunnel::watchFraming(tunnel::configureSession(kcpconn, c_), kcpconn, true);
  strand::SessionResult s = strand::Server(conn.conn, mux_);
  if (s.err) {
    sessionNoTask_.Note("multiplexer: " + s.err.Text() + " - closed");
    kcpconn->Close();
    return;
  }
  std::shared_ptr<strand::Session> sess = s.session;
  // Closed on every way out of here but the start of its task, which then owns it.
  struct closeUnlessStarted {
    strand::Session& s;
    bool started = false;
    ~closeUnlessStarted() {
      if (!started) s.Close();
    }
  } guard{*sess};
  std::string remote = kcpconn->RemoteAddr();
  LOG("remote address:", remote);
  {
    base::MutexLock lk(mu_);
    std::erase_if(sessions_, [](const std::weak_ptr<strand::Session>& w) {
      auto p = w.lock();
      return !p || p->IsClosed();
    });
    sessions_.push_back(sess);
    if (stopped_) sess->Close();
  }
  std::weak_ptr<kcp::UDPSession> udp = kcpconn;
  std::shared_ptr<tunnel::framingCheck> framing = conn.check;
  troubleSource trouble = [udp, framing]() -> std::string {
    if (std::string t = framing->Trouble(); !t.empty()) return t;
    auto u = udp.lock();
    return u ? u->Trouble() : std::string();
  };
  guard.started =
      tunnel::startTask([this, sess, remote, trouble] { serveSession(sess, remote, trouble); });
  if (!guard.started) sessionNoTask_.Note("no task for " + remote + " - closed");
}

bool peer::nextStream(strand::Session& sess, const std::string& remote,
                      const troubleSource& trouble, strand::StreamResult* out) {
  for (;;) {
    *out = sess.AcceptStream();
    if (!out->err) return true;
    if (!out->err.IsTimeout()) return false;
    if (!sess.ReceivedFrame()) {
      // A known trouble is the better reason: serveSession gives it.
      if (trouble().empty()) LOG("session closed:", remote, "sent no frame in", c_.FrameWait, "s");
      return false;
    }
    sess.SetDeadline(base::kNoDeadline);
  }
}

void peer::serveSession(std::shared_ptr<strand::Session> sess, std::string remote,
                        troubleSource trouble) {
  // A session opened by a replayed or forged datagram carries nothing the multiplexer can
  // read; a genuine client sends at least its keep-alive ping within its interval.
  if (c_.FrameWait > 0) {
    sess->SetDeadline(base::Clock::now() +
                      std::chrono::seconds(std::min<int64_t>(c_.FrameWait, 1000000000)));
  }
  try {
    strand::StreamResult st;
    while (nextStream(*sess, remote, trouble, &st)) {
      std::shared_ptr<strand::Stream> stream = st.stream;
      if (!tunnel::startTask([this, stream, remote] { serveStream(stream, remote); })) {
        streamNoTask_.Note("no task for a stream of " + remote + " - closed");
        stream->Close();
      }
    }
  } catch (const std::bad_alloc&) {
    sess->Close();
    sessionNoMemory_.Note("out of memory, session closed");
    return;
  }
  sess->Close();
  if (std::string why = trouble(); !why.empty()) {
    LOG("session closed:", why);  // every trouble names the address
  } else {
    LOG("session closed:", remote);
  }
}

void peer::serveStream(std::shared_ptr<strand::Stream> stream, std::string remote) {
  try {
    dialTarget(stream, remote);
  } catch (const std::bad_alloc&) {
    // The target's connection, if made, goes with its last reference.
    stream->Close();
    streamNoMemory_.Note("out of memory, stream closed");
  }
}

void peer::dialTarget(const std::shared_ptr<strand::Stream>& stream, const std::string& remote) {
  dialResult d = dialTCP(c_.Target);
  if (d.err) {
    // Out of descriptors every stream fails alike: one line a second, with the count.
    if (d.shortage) {
      dialShortage_.Note(d.err.Text() + " - stream closed");
    } else {
      LOG("dial target:", d.err);
    }
    stream->Close();
    return;
  }
  std::shared_ptr<tunnel::tcpConn> target;
  try {
    target = std::make_shared<tunnel::tcpConn>(d.fd);
  } catch (const std::bad_alloc&) {
    ::close(d.fd);
    throw;
  }
  tunnel::relayEnd end;
  try {
    LOG("stream opened:", stream->ID(), "in:", remote, "out:", c_.Target);
    end = tunnel::relayBoth(stream, target, &stream->Broken());
  } catch (const std::bad_alloc&) {
    // A direction that did start ends once both of its ends are gone.
    target->Abort();
    throw;
  }
  stream->Close();
  // A session that died under the stream resets the target's connection rather than
  // ending it as if the transfer were complete.
  if (end.err) {
    target->Abort();
  } else {
    target->Close();
  }
  LOG("stream closed:", stream->ID(), "in:", remote, "out:", c_.Target);
}

bool peer::Stopping() {
  base::MutexLock lk(mu_);
  return stopped_;
}

void peer::Stop() {
  // Strong references are gathered under the lock and closed after its release, so no session's
  // Close runs with the mutex held.
  std::vector<std::shared_ptr<strand::Session>> open;
  {
    base::MutexLock lk(mu_);
    stopped_ = true;
    for (auto& w : sessions_) {
      if (auto p = w.lock()) open.push_back(p);
    }
  }
  // Null when Listen failed or was not called.
  if (listener_) listener_->Close();
  for (auto& s : open) s->Close();
  // Must come before the join: the housekeeping loop ends only on this event. Stop must not run on
  // that thread, which would then join itself.
  stop_.Fire();
  if (housekeeper_.joinable()) housekeeper_.join();
}

}  // namespace server
