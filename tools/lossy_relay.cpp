// lossy-relay: a UDP relay that impairs the link on purpose, for tests and benchmarks.
// Each source address seen on -listen gets its own socket towards -target, so the far end
// still sees one address per session; replies go back to that source. Every datagram, in
// both directions, may be dropped, duplicated, held back (so that later ones overtake it)
// and delayed; a seed makes a run repeatable.
//
//   lossy-relay -listen 127.0.0.1:0 -target 127.0.0.1:29900 -drop 0.1 -reorder 0.05 -seed 7
//
// It prints "listening on: host:port" once bound, and its counters on SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "base/hostport.h"
#include "base/resolver.h"

namespace {

using Clock = std::chrono::steady_clock;

// With these defaults nothing is impaired: reorderMs has no effect until reorder is above zero.
// The seed is fixed too, so runs without -seed draw the same random sequence.
struct options {
  std::string listen = "127.0.0.1:0";
  std::string target;
  double drop = 0;
  double dup = 0;
  double reorder = 0;
  int delayMs = 0;
  int jitterMs = 0;
  int reorderMs = 20;
  uint64_t seed = 1;
};

// Does not return, and parseArgs relies on that: it carries on after the call as if the arguments
// were good.
void usage() {
  std::fprintf(stderr,
               "usage: lossy-relay -target host:port [-listen host:port] [-drop p] [-dup p]\n"
               "       [-reorder p] [-reorderdelay ms] [-delay ms] [-jitter ms] [-seed n]\n"
               "  p is a probability from 0 to 1, applied to every datagram in both directions\n");
  std::exit(2);
}

options parseArgs(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; i++) {
    // Leading dashes are stripped, however many there are, so -drop and --drop mean the same.
    std::string name = argv[i];
    while (!name.empty() && name[0] == '-') name.erase(0, 1);
    if (i + 1 >= argc) usage();
    std::string v = argv[++i];
    char* end = nullptr;
    // Parses the whole value or exits. Empty text, trailing characters as in "5ms" and numbers
    // outside lo to hi are refused. Options stored as int lose their fraction afterwards, so 2.7
    // becomes 2.
    auto num = [&](double lo, double hi) {
      double d = std::strtod(v.c_str(), &end);
      if (end == v.c_str() || *end != '\0' || d < lo || d > hi) {
        std::fprintf(stderr, "lossy-relay: bad value for -%s: %s\n", name.c_str(), v.c_str());
        std::exit(2);
      }
      return d;
    };
    if (name == "listen")
      o.listen = v;
    else if (name == "target")
      o.target = v;
    else if (name == "drop")
      o.drop = num(0, 1);
    else if (name == "dup")
      o.dup = num(0, 1);
    else if (name == "reorder")
      o.reorder = num(0, 1);
    else if (name == "reorderdelay")
      o.reorderMs = static_cast<int>(num(0, 60000));
    else if (name == "delay")
      o.delayMs = static_cast<int>(num(0, 60000));
    else if (name == "jitter")
      o.jitterMs = static_cast<int>(num(0, 60000));
    else if (name == "seed")
      o.seed = static_cast<uint64_t>(num(0, 1e18));
    else
      usage();
  }
  if (o.target.empty()) usage();
  return o;
}

// Takes the first address the name resolves to. The outputs are written only on success.
bool resolve(const std::string& addr, sockaddr_storage* out, socklen_t* len) {
  base::HostPortResult hp = base::SplitHostPort(addr);
  if (hp.err) return false;
  base::ResolveHints hints;
  hints.socktype = SOCK_DGRAM;
  base::ResolveResult res = base::Resolve(hp.host, hp.port, hints);
  if (res.err) return false;
  std::memcpy(out, &res.addrs.front().ss, res.addrs.front().len);
  *len = res.addrs.front().len;
  return true;
}

// IPv6 hosts get brackets to keep their colons apart from the port, as in [::1]:29900. Any other
// family is read as IPv4.
std::string addrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
}

// A datagram waiting for its release time.
struct pending {
  Clock::time_point at;
  uint64_t order;  // keeps equal release times in arrival order
  // The socket to send from: a client's upstream socket on the way to the target, the listening
  // socket for replies.
  int fd;
  sockaddr_storage to;
  // Zero means fd is already connected and the address in to is unused; releaseDue picks send or
  // sendto by it.
  socklen_t toLen;
  std::vector<uint8_t> data;
  // Used through std::greater, this puts the earliest release time on top of the priority queue.
  // If two datagrams are due at the same instant with orders 4 and 5, 4 leaves first.
  bool operator>(const pending& o) const { return at != o.at ? at > o.at : order > o.order; }
};

// received and sent cover both directions. A duplicated datagram counts once as received but can
// add two to sent.
struct counters {
  uint64_t received = 0, sent = 0, dropped = 0, duplicated = 0, reordered = 0;
};

// sig_atomic_t is a type a signal handler may write. The handler does nothing but set the flag,
// and Run tests it on each pass.
volatile sig_atomic_t stopping = 0;
void onSignal(int) { stopping = 1; }

// Runs on a single thread, so its maps and queue need no locks. receive turns a datagram into a
// pending entry, impair decides its fate and release time, and releaseDue sends what is due. Start
// has to succeed before Run, since it opens the listening socket and fills in target_.
class relay {
 public:
  explicit relay(const options& o) : opt_(o), rng_(o.seed) {}

  bool Start() {
    sockaddr_storage la{};
    socklen_t llen = 0;
    if (!resolve(opt_.listen, &la, &llen) || !resolve(opt_.target, &target_, &targetLen_)) {
      std::fprintf(stderr, "lossy-relay: cannot resolve %s or %s\n", opt_.listen.c_str(),
                   opt_.target.c_str());
      return false;
    }
    listenFd_ = ::socket(la.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&la), llen) != 0) {
      std::perror("lossy-relay: bind");
      return false;
    }
    // With port 0 the real port is known only after bind, so the address to print is read back
    // from the socket.
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &blen);
    std::fprintf(stderr, "listening on: %s\n", addrText(bound).c_str());
    return true;
  }

  void Run() {
    // Larger than the biggest ordinary UDP payload, so datagrams are not cut short.
    std::vector<uint8_t> buf(65536);
    while (!stopping) {
      // Rebuilt on each pass because receive may add upstream sockets. One added during this pass
      // is polled from the next.
      std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
      for (auto& [_, up] : upstreams_) fds.push_back({up.fd, POLLIN, 0});
      int rc = ::poll(fds.data(), fds.size(), pollTimeoutMs());
      // A signal makes poll fail with EINTR, which must reach the loop test so that the counters
      // get printed. rc is then negative, so the check below ignores revents.
      if (rc < 0 && errno != EINTR) break;
      for (const pollfd& p : fds) {
        // Reads one datagram per ready socket. Any others stay in the kernel and make the next
        // poll return at once.
        if (rc > 0 && (p.revents & POLLIN)) receive(p.fd, buf);
      }
      releaseDue();
    }
    std::fprintf(stderr,
                 "stats: received %llu sent %llu dropped %llu duplicated %llu reordered %llu\n",
                 (unsigned long long)c_.received, (unsigned long long)c_.sent,
                 (unsigned long long)c_.dropped, (unsigned long long)c_.duplicated,
                 (unsigned long long)c_.reordered);
  }

 private:
  struct upstream {
    int fd;
    sockaddr_storage client;
    socklen_t clientLen;
  };

  // Waits until the next release is due, but at most 200 ms, so a stop signal landing just before
  // poll is still noticed soon. Rounding up avoids a busy loop: 0.4 ms left becomes 1, where
  // truncation would give 0 and spin. Overdue entries give 0.
  int pollTimeoutMs() const {
    if (queue_.empty()) return 200;
    auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(queue_.top().at - Clock::now()).count();
    return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(wait, 200)));
  }

  // The socket towards the target for one client address, made on its first datagram.
  int upstreamFor(const sockaddr_storage& from, socklen_t len) {
    // The raw address bytes include the port, so two sockets on one host count as two clients.
    std::string key(reinterpret_cast<const char*>(&from), len);
    auto it = upstreams_.find(key);
    if (it != upstreams_.end()) return it->second.fd;
    int fd = ::socket(target_.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Connecting fixes the destination, so send needs no address, and the kernel passes up only
    // datagrams that come from the target.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&target_), targetLen_) != 0) {
      if (fd >= 0) ::close(fd);
      // Nothing is recorded on failure, so the client's next datagram tries again.
      return -1;
    }
    upstreams_[key] = upstream{fd, from, len};
    // Both maps must be filled together: replies are traced from the socket to the key, and from
    // the key to the client.
    byUpstream_[fd] = key;
    return fd;
  }

  void receive(int fd, std::vector<uint8_t>& buf) {
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    // MSG_DONTWAIT matters because a socket reported readable may still have nothing to deliver,
    // and a blocking read would stall the whole relay.
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &flen);
    // Errors are ignored so that one client's refused connection does not end the run. Zero is not
    // an error but an empty datagram, which is forwarded like any other.
    if (n < 0) return;
    c_.received++;
    pending p{};
    p.data.assign(buf.begin(), buf.begin() + n);
    if (fd == listenFd_) {
      p.fd = upstreamFor(from, flen);
      if (p.fd < 0) return;
      p.toLen = 0;  // connected socket
    } else {
      // Replies leave through the listening socket, so the client sees them come from the address
      // it sent to.
      const upstream& up = upstreams_[byUpstream_[fd]];
      p.fd = listenFd_;
      p.to = up.client;
      p.toLen = up.clientLen;
    }
    impair(std::move(p));
  }

  // A probability of zero makes no draw, so an unused impairment does not shift the random
  // sequence for the others. Draws lie below 1, so a probability of 1 always hits.
  bool chance(double prob) {
    return prob > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < prob;
  }

  // The drop is decided first, so a dropped datagram is never delayed or duplicated. The delays
  // add up: delay 50, a jitter draw of 4 and a reorder delay of 20 hold it for 74 ms. Being held
  // back changes the order only if later datagrams are released within that time.
  void impair(pending p) {
    if (chance(opt_.drop)) {
      c_.dropped++;
      return;
    }
    int extra = opt_.delayMs;
    if (opt_.jitterMs > 0) extra += std::uniform_int_distribution<int>(0, opt_.jitterMs)(rng_);
    if (chance(opt_.reorder)) {
      c_.reordered++;
      extra += opt_.reorderMs;
    }
    p.at = Clock::now() + std::chrono::milliseconds(extra);
    if (chance(opt_.dup)) {
      c_.duplicated++;
      // The copy keeps the same release time and takes the lower order number, so the two leave
      // back to back.
      pending copy = p;
      copy.order = order_++;
      queue_.push(std::move(copy));
    }
    p.order = order_++;
    queue_.push(std::move(p));
  }

  void releaseDue() {
    // Read once, so the loop handles only what was due on entry.
    auto now = Clock::now();
    while (!queue_.empty() && queue_.top().at <= now) {
      // Refers to the entry inside the queue, so it must not be used after pop.
      const pending& p = queue_.top();
      ssize_t rc = p.toLen ? ::sendto(p.fd, p.data.data(), p.data.size(), 0,
                                      reinterpret_cast<const sockaddr*>(&p.to), p.toLen)
                           : ::send(p.fd, p.data.data(), p.data.size(), 0);
      // A failed send is not retried: the entry is removed all the same and appears in neither
      // sent nor dropped.
      if (rc >= 0) c_.sent++;
      queue_.pop();
    }
  }

  const options opt_;
  std::mt19937_64 rng_;
  int listenFd_ = -1;
  sockaddr_storage target_{};
  socklen_t targetLen_ = 0;
  std::map<std::string, upstream> upstreams_;
  std::map<int, std::string> byUpstream_;
  std::priority_queue<pending, std::vector<pending>, std::greater<pending>> queue_;
  uint64_t order_ = 0;
  counters c_;
};

}  // namespace

int main(int argc, char** argv) {
  options o = parseArgs(argc, argv);
  struct sigaction sa {};
  // Installed before Start prints the address, so a stop signal sent as soon as that line appears
  // still leads to the counters.
  sa.sa_handler = onSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  relay r(o);
  if (!r.Start()) return 1;
  r.Run();
  return 0;
}
