/*
 * Carries each stream of each accepted UDP session to a TCP connection of its own. Run accepts
 * sessions on its caller's thread, tunes them, puts the multiplexer on top and gives each a
 * serveSession task, which in turn starts a serveStream task per stream. Those tasks hold a bare
 * pointer to the peer, so it must outlive them. Listen has to succeed before Run or Addr, as it
 * sets the listener; Stop may come from another thread and makes Run return. The mutex guards the
 * session list, the stop flag and the log throttle, which these threads share.
 */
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
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/port.h"
#include "base/resolver.h"
#include "client/compstream.h"
#include "client/relay.h"
#include "kcp/bufpool.h"
#include "kcp/sess.h"
#include "protocol_constants.h"

namespace server {

namespace {

// Saturates instead of wrapping: 3000000000 becomes 2147483647, not a negative number.
int toInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

constexpr std::chrono::milliseconds HOUSEKEEPING_PERIOD{5000};

}  // namespace

// The name is both input and output: one that matches no entry is rewritten to "aes", so the
// caller's later parameter log shows the cipher really in use.
std::shared_ptr<kcp::BlockCrypt> newCipher(std::string& crypt, const std::string& key) {
  const std::string salt = ORVANE_KDF_SALT;
  std::vector<uint8_t> pass(key.begin(), key.end());
  std::vector<uint8_t> derived = kcp::PBKDF2SHA1(
      pass, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(salt.data()), salt.size()),
      4096, 32);
  std::span<const uint8_t> k(derived);
  struct entry {
    const char* name;
    kcp::NewCryptResult (*make)(std::span<const uint8_t>);
    size_t keyBytes;
  };
  static const entry table[] = {
      {"aes-128", kcp::NewAESBlockCrypt, 16},     {"aes-192", kcp::NewAESBlockCrypt, 24},
      {"salsa20", kcp::NewSalsa20BlockCrypt, 32}, {"blowfish", kcp::NewBlowfishBlockCrypt, 32},
      {"twofish", kcp::NewTwofishBlockCrypt, 32}, {"cast5", kcp::NewCast5BlockCrypt, 16},
      {"3des", kcp::NewTripleDESBlockCrypt, 24},  {"tea", kcp::NewTEABlockCrypt, 16},
      {"xtea", kcp::NewXTEABlockCrypt, 16},       {"xor", kcp::NewSimpleXORBlockCrypt, 32},
  };
  if (crypt == "none") return kcp::NewNoneBlockCrypt().crypt;
  for (const entry& e : table) {
    // Each cipher takes a prefix of the same 32 derived bytes, "aes-128" the first 16 and "3des"
    // the first 24, so keyBytes may not exceed 32.
    if (crypt == e.name) return e.make(k.first(e.keyBytes)).crypt;
  }
  crypt = "aes";
  return kcp::NewAESBlockCrypt(k).crypt;
}

strand::Config muxConfig(const Config& c) {
  strand::Config m = strand::StandardConfig();
  m.MaxReceiveBuffer = c.SockBuf;
  // The bound keeps the interval representable in finer clock units: a billion seconds is 10^18
  // nanoseconds, which still fits 64 bits.
  m.KeepAliveInterval =
      std::chrono::seconds(std::clamp<int64_t>(c.KeepAlive, -1000000000, 1000000000));
  return m;
}

// Tries the resolved addresses in order and stops at the first that connects. The caller owns the
// returned descriptor; if all fail, the error is that of the last attempt.
std::pair<int, base::Error> dialTCP(const std::string& addr) {
  // The last colon splits off the port, so "[::1]:80" gives "[::1]" and "80"; the brackets are
  // then removed for the resolver.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos)
    return {-1, base::Error::Make("dial tcp " + addr + ": missing port in address")};
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (!base::PortTextValid(port))
    return {-1, base::Error::Make("dial tcp " + addr + ": invalid port")};
  base::ResolveHints hints;
  hints.socktype = SOCK_STREAM;
  base::ResolveResult res = base::Resolve(host, port, hints);
  if (res.err) return {-1, res.err.Wrap("dial tcp " + addr)};
  // Stands only if the resolver returns an empty list; each failed attempt replaces it.
  base::Error err = base::Error::Make("dial tcp " + addr + ": no address");
  int fd = -1;
  for (size_t i = 0; i < res.addrs.size() && fd < 0; i++) {
    const base::SocketAddr& a = res.addrs[i];
    fd = ::socket(a.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      err = base::Error::FromErrno("dial tcp " + addr, errno);
      continue;
    }
    if (::connect(fd, a.Sa(), a.len) != 0) {
      // Taken before close, which may overwrite errno.
      err = base::Error::FromErrno("dial tcp " + addr, errno);
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return {-1, err};
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {fd, {}};
}

peer::peer(const Config& c, std::shared_ptr<kcp::BlockCrypt> block, const strand::Config& mux)
    : c_(c), block_(std::move(block)), mux_(mux) {}

base::Error peer::Listen() {
  kcp::ListenResult r =
      kcp::ListenWithOptions(c_.Listen, block_, toInt(c_.DataShard), toInt(c_.ParityShard));
  if (r.err) return r.err;
  listener_ = r.listener;
  // Negative limits become 0, meaning no bound; cast directly to size_t they would turn into huge
  // numbers.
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
    kcp::datagramBufferPool().Trim();
#ifdef __GLIBC__
    ::malloc_trim(0);  // freed pages in every arena go back, not only the heap's top
#endif
    kcp::ListenerStats st = listener_->Stats();
    // Compared with the values last logged, not those of the last round; the line prints the
    // listener's counters themselves, not the increase.
    if (st.OverLimit != logged.OverLimit || st.Replayed != logged.Replayed ||
        st.NoTask != logged.NoTask) {
      LOG("sessions refused:", "over limit", st.OverLimit, "replayed", st.Replayed, "no task",
          st.NoTask, "open", listener_->SessionCount());
      logged = st;
    }
  }
}

void peer::Run() {
  for (;;) {
    kcp::AcceptResult a = listener_->Accept();
    if (a.err) {
      // Stop sets the flag before it closes the listener, so an accept error caused by Stop is
      // seen here as expected and not logged.
      base::MutexLock lk(mu_);
      if (!stopped_) LOG("accept:", a.err);
      return;
    }
    std::shared_ptr<kcp::UDPSession> kcpconn = a.sess;
    kcpconn->SetStreamMode(true);
    kcpconn->SetWriteDelay(true);
    // Replies to short requests leave at once; bulk still waits for the next interval.
    kcpconn->SetFlushLoneWrites(true);
    kcpconn->SetNoDelay(toInt(c_.NoDelay), toInt(c_.Interval), toInt(c_.Resend),
                        toInt(c_.NoCongestion));
    kcpconn->SetWindowSize(toInt(c_.SndWnd), toInt(c_.RcvWnd));
    kcpconn->SetMtu(toInt(c_.MTU));
    kcpconn->SetACKNoDelay(c_.AckNodelay);
    kcpconn->SetThinRepair(toInt(c_.ThinRepair));
    if (base::Error err = kcpconn->SetDSCP(toInt(c_.DSCP))) LOG("SetDSCP:", err);
    if (base::Error err = kcpconn->SetReadBuffer(toInt(c_.SockBuf))) LOG("SetReadBuffer:", err);
    if (base::Error err = kcpconn->SetWriteBuffer(toInt(c_.SockBuf))) LOG("SetWriteBuffer:", err);

    // The multiplexer sees only this stream, compressed or plain, while the transport settings
    // above go to the UDP session itself.
    std::shared_ptr<strand::StreamConn> conn = kcpconn;
    if (!c_.NoComp) conn = std::make_shared<client::compStream>(kcpconn);
    strand::SessionResult s = strand::Server(conn, mux_);
    if (s.err) {
      logUnserved("multiplexer: " + s.err.Text());
      kcpconn->Close();
      continue;
    }
    std::string remote = kcpconn->RemoteAddr();
    LOG("remote address:", remote);
    {
      base::MutexLock lk(mu_);
      // Pruning at each new session keeps closed ones from piling up in the list, which holds weak
      // references and so keeps no session alive.
      std::erase_if(sessions_, [](const std::weak_ptr<strand::Session>& w) {
        auto p = w.lock();
        return !p || p->IsClosed();
      });
      sessions_.push_back(s.session);
      // Stop may have copied the list just before this session was added. The flag, read under the
      // same lock, closes that gap.
      if (stopped_) s.session->Close();
    }
    std::shared_ptr<strand::Session> sess = s.session;
    if (!client::startTask([this, sess, remote] { serveSession(sess, remote); })) {
      logUnserved("session: no task for " + remote + " - closed");
      sess->Close();
    }
  }
}

// For example, a first failure is logged, 40 more within the next second are only counted, and one
// at 1.2 seconds is logged with "(and 40 more". The count waits for a later failure to be printed.
void peer::logUnserved(const std::string& text) {
  const base::TimePoint now = base::Clock::now();
  uint64_t more = 0;
  {
    base::MutexLock lk(mu_);
    if (base::HasDeadline(lastShortage_) && now - lastShortage_ < std::chrono::seconds(1)) {
      suppressed_++;
      return;
    }
    lastShortage_ = now;
    more = suppressed_;
    suppressed_ = 0;
  }
  if (more > 0) {
    LOG(text, "(and", more, "more since the last such line)");
  } else {
    LOG(text);
  }
}

bool peer::nextStream(strand::Session& sess, const std::string& remote, strand::StreamResult* out) {
  for (;;) {
    *out = sess.AcceptStream();
    if (!out->err) return true;
    // Any error but a timeout ends the session; a timeout may just be the frame wait running out
    // on a live one.
    if (!out->err.IsTimeout()) return false;
    if (!sess.ReceivedFrame()) {
      LOG("session closed:", remote, "sent no frame in", c_.FrameWait, "s");
      return false;
    }
    // The client has proved itself with a frame, so the limit is lifted and the session may stay
    // idle without opening streams. With a wait of 15 seconds this happens at the first timeout,
    // not when the frame arrives.
    sess.SetDeadline(base::kNoDeadline);
  }
}

void peer::serveSession(std::shared_ptr<strand::Session> sess, std::string remote) {
  // A session opened by a replayed or forged datagram carries nothing the multiplexer can
  // read; a genuine client sends at least its keep-alive ping within its interval.
  if (c_.FrameWait > 0) {
    sess->SetDeadline(base::Clock::now() +
                      std::chrono::seconds(std::min<int64_t>(c_.FrameWait, 1000000000)));
  }
  strand::StreamResult st;
  while (nextStream(*sess, remote, &st)) {
    std::shared_ptr<strand::Stream> stream = st.stream;
    // The task holds its own reference to the stream. If it can't start, only this stream is
    // closed and the session goes on.
    if (!client::startTask([this, stream, remote] { serveStream(stream, remote); })) {
      logUnserved("stream: no task for stream " + std::to_string(stream->ID()) + " - closed");
      stream->Close();
    }
  }
  sess->Close();
  LOG("session closed:", remote);
}

void peer::serveStream(std::shared_ptr<strand::Stream> stream, std::string remote) {
  // Dialling blocks, which holds up this stream's task alone, not the session's accept loop.
  auto [fd, err] = dialTCP(c_.Target);
  if (err) {
    LOG("dial target:", err);
    stream->Close();
    return;
  }
  auto target = std::make_shared<client::tcpConn>(fd);
  LOG("stream opened:", stream->ID(), "in:", remote, "out:", c_.Target);
  base::Error relayErr = client::relayBoth(stream, target, &stream->Broken());
  stream->Close();
  // A session that died under the stream resets the target's connection rather than
  // ending it as if the transfer were complete.
  if (relayErr) {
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
