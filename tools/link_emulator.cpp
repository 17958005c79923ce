// link-emulator: the middle of an emulated link, forwarding Ethernet frames between two TAP
// devices and impairing each direction on its own, for the bench's network namespaces.
//
//   link-emulator -tap-a tapa -tap-b tapb -delay 30 -jitter 5 -loss 1 -seed 7
//   link-emulator -tap-a tapa -tap-b tapb -delay 40 -burst-loss 4 -burst-len 4
//   link-emulator -tap-a tapa -tap-b tapb -delay 5 -loss 1 -reorder 1 -reorder-ms 3
//
// An option applies to both directions; prefixed with ab- (frames read from tap-a, written
// to tap-b) or ba- it applies to that direction only, e.g. -ba-loss 5. Per direction:
//   delay MS        fixed one-way delay (fractions allowed)
//   jitter MS       each frame's delay drawn uniformly from delay-jitter .. delay+jitter, but
//                   never leaving before the frame ahead of it: order is kept, so on a busy
//                   link the frames bunch behind a slow one and the mean delay rises towards
//                   delay+jitter, as on a radio link whose latency wanders
//   loss PCT        independent random loss
//   burst-loss PCT, burst-len N
//                   bursty loss, a two-state (Gilbert-Elliott) chain: every frame is lost in
//                   the bad state and none in the good one; the bad state lasts N frames on
//                   average (it ends with probability 1/N per frame) and is entered with the
//                   probability that makes PCT of all frames lost
//   reorder PCT, reorder-ms MS (3)
//                   that fraction of frames held back MS more, so that frames sent after one
//                   within MS overtake it; it does not hold back the ones behind it
// Loss and reordering apply to IPv4 and IPv6 frames only, so address resolution stays whole;
// every frame is delayed. -seed N makes a run repeatable. Rate and queue depth are not here:
// a token bucket (tc tbf) on each tap's egress, before this program reads it, does that.
//
// Cost: one read and one write system call per frame, and an epoll wake-up per batch of
// frames read or come due; the timer is a timerfd armed at the earliest due frame, so an idle
// link sleeps. Frames in flight wait in two first-in-first-out queues per direction (one for
// the frames in order, one for the held-back ones): the due times within each queue only grow,
// so neither needs sorting. Buffers are recycled, so a steady flow allocates nothing. A TCP
// download at 93 Mbit/s through a 25 ms link cost it 1.5% of a core in user time and 34% in
// system time, which is mostly the kernel carrying each written frame on through the bridge
// and the veth pair into the far namespace, in the writer's thread (vde_switch and wirefilter
// took 27% together for the same). Frames it could not write are counted (write_errors);
// frames the kernel dropped before it read them show in the tap's tx_dropped (none at 95
// Mbit/s: bench/netlab-check).
//
// On SIGUSR1 it writes its counters as JSON to -stats FILE (written beside it, then renamed
// over it, so a reader never sees half a file), and again at SIGINT or SIGTERM, when it ends.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

int64_t nowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t msToNs(double ms) { return int64_t(ms * 1e6); }

struct impairment {
  double delayMs = 0;
  double jitterMs = 0;
  double lossPct = 0;
  double burstLossPct = 0;
  double burstLen = 0;
  double reorderPct = 0;
  double reorderMs = 3;
};

struct counters {
  uint64_t framesIn = 0, bytesIn = 0, framesOut = 0, bytesOut = 0;
  uint64_t lostRandom = 0, lostBurst = 0, bursts = 0, reordered = 0;
  uint64_t writeErrors = 0, maxQueued = 0;
};

struct frame {
  int64_t due;
  std::vector<uint8_t> data;
};

// One direction: the impairment, its random state, and the frames in flight.
class direction {
 public:
  direction(const impairment& imp, uint64_t seed) : imp_(imp), rng_(seed) {
    // The chain's stationary share of bad frames is enter / (enter + leave).
    if (imp.burstLossPct > 0) {
      double mean = std::max(imp.burstLen, 1.0);
      leave_ = 1.0 / mean;
      double share = imp.burstLossPct / 100.0;
      enter_ = share >= 1 ? 1.0 : share * leave_ / (1.0 - share);
    }
  }

  // Takes one frame read at `now`; false when the link loses it.
  bool admit(int64_t now, std::vector<uint8_t>& data) {
    c_.framesIn++;
    c_.bytesIn += data.size();
    bool ip = isIp(data);
    if (ip && enter_ > 0) {
      bool wasBad = bad_;
      bad_ = bad_ ? !chance(leave_) : chance(enter_);
      if (bad_ && !wasBad) c_.bursts++;
      if (bad_) {
        c_.lostBurst++;
        return false;
      }
    }
    if (ip && imp_.lossPct > 0 && chance(imp_.lossPct / 100.0)) {
      c_.lostRandom++;
      return false;
    }
    int64_t due = now + msToNs(imp_.delayMs);
    if (imp_.jitterMs > 0) {
      due += msToNs(std::uniform_real_distribution<double>(-imp_.jitterMs, imp_.jitterMs)(rng_));
    }
    due = std::max({due, now, lastDue_});
    if (ip && imp_.reorderPct > 0 && chance(imp_.reorderPct / 100.0)) {
      c_.reordered++;
      held_.push_back({due + msToNs(imp_.reorderMs), std::move(data)});
    } else {
      lastDue_ = due;
      inOrder_.push_back({due, std::move(data)});
    }
    c_.maxQueued = std::max<uint64_t>(c_.maxQueued, inOrder_.size() + held_.size());
    return true;
  }

  // The due time of the next frame to leave, or -1 when none waits.
  int64_t nextDue() const {
    if (inOrder_.empty()) return held_.empty() ? -1 : held_.front().due;
    if (held_.empty()) return inOrder_.front().due;
    return std::min(inOrder_.front().due, held_.front().due);
  }

  // Writes every frame due by `now` to fd, earliest first; their buffers go back to `pool`.
  void release(int64_t now, int fd, std::vector<std::vector<uint8_t>>& pool) {
    for (;;) {
      int64_t next = nextDue();
      if (next < 0 || next > now) return;
      bool fromHeld =
          inOrder_.empty() || (!held_.empty() && held_.front().due < inOrder_.front().due);
      std::deque<frame>& q = fromHeld ? held_ : inOrder_;
      frame& f = q.front();
      if (::write(fd, f.data.data(), f.data.size()) == ssize_t(f.data.size())) {
        c_.framesOut++;
        c_.bytesOut += f.data.size();
      } else {
        c_.writeErrors++;
      }
      pool.push_back(std::move(f.data));
      q.pop_front();
    }
  }

  const counters& stats() const { return c_; }

 private:
  static bool isIp(const std::vector<uint8_t>& d) {
    if (d.size() < 14) return false;
    unsigned type = unsigned(d[12]) << 8 | d[13];
    return type == 0x0800 || type == 0x86dd;
  }

  bool chance(double p) {
    return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p;
  }

  impairment imp_;
  std::mt19937_64 rng_;
  double enter_ = 0, leave_ = 1;
  bool bad_ = false;
  int64_t lastDue_ = 0;
  std::deque<frame> inOrder_, held_;
  counters c_;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: link-emulator -tap-a NAME -tap-b NAME [-stats FILE] [-seed N]\n"
               "       [[-ab-|-ba-]delay MS] [[-ab-|-ba-]jitter MS] [[-ab-|-ba-]loss PCT]\n"
               "       [[-ab-|-ba-]burst-loss PCT] [[-ab-|-ba-]burst-len N]\n"
               "       [[-ab-|-ba-]reorder PCT] [[-ab-|-ba-]reorder-ms MS]\n");
  std::exit(2);
}

struct options {
  std::string tapA, tapB, stats;
  uint64_t seed = 1;
  impairment dir[2];  // [0]: a to b, [1]: b to a
};

double number(const std::string& name, const char* v, double lo, double hi) {
  char* end = nullptr;
  double x = std::strtod(v, &end);
  if (end == v || *end != '\0' || !(x >= lo && x <= hi)) {
    std::fprintf(stderr, "link-emulator: -%s wants a number from %g to %g, not %s\n",
                 name.c_str(), lo, hi, v);
    std::exit(2);
  }
  return x;
}

options parseArgs(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; i++) {
    std::string name = argv[i];
    while (!name.empty() && name[0] == '-') name.erase(0, 1);
    if (i + 1 >= argc) usage();
    const char* v = argv[++i];
    if (name == "tap-a") {
      o.tapA = v;
    } else if (name == "tap-b") {
      o.tapB = v;
    } else if (name == "stats") {
      o.stats = v;
    } else if (name == "seed") {
      o.seed = uint64_t(number(name, v, 0, 1e18));
    } else {
      bool ab = true, ba = true;
      if (name.rfind("ab-", 0) == 0) {
        ba = false;
        name.erase(0, 3);
      } else if (name.rfind("ba-", 0) == 0) {
        ab = false;
        name.erase(0, 3);
      }
      for (int d = 0; d < 2; d++) {
        if ((d == 0 && !ab) || (d == 1 && !ba)) continue;
        impairment& m = o.dir[d];
        if (name == "delay") {
          m.delayMs = number(name, v, 0, 60000);
        } else if (name == "jitter") {
          m.jitterMs = number(name, v, 0, 60000);
        } else if (name == "loss") {
          m.lossPct = number(name, v, 0, 100);
        } else if (name == "burst-loss") {
          m.burstLossPct = number(name, v, 0, 100);
        } else if (name == "burst-len") {
          m.burstLen = number(name, v, 1, 1e6);
        } else if (name == "reorder") {
          m.reorderPct = number(name, v, 0, 100);
        } else if (name == "reorder-ms") {
          m.reorderMs = number(name, v, 0, 60000);
        } else {
          usage();
        }
      }
    }
  }
  if (o.tapA.empty() || o.tapB.empty()) usage();
  for (impairment& m : o.dir) {
    if (m.burstLossPct > 0 && m.burstLen == 0) m.burstLen = 1;
    if (m.jitterMs > m.delayMs) {
      std::fprintf(stderr, "link-emulator: jitter above the delay would send frames early\n");
      std::exit(2);
    }
  }
  return o;
}

int openTap(const std::string& name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void writeStats(const std::string& path, const direction* dirs) {
  if (path.empty()) return;
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return;
  std::fprintf(f, "{");
  const char* names[2] = {"ab", "ba"};
  for (int d = 0; d < 2; d++) {
    const counters& c = dirs[d].stats();
    std::fprintf(f,
                 "%s\"%s\": {\"frames_in\": %llu, \"bytes_in\": %llu, \"frames_out\": %llu, "
                 "\"bytes_out\": %llu, \"lost_random\": %llu, \"lost_burst\": %llu, "
                 "\"bursts\": %llu, \"reordered\": %llu, \"write_errors\": %llu, "
                 "\"max_queued\": %llu}",
                 d ? ", " : "", names[d], (unsigned long long)c.framesIn,
                 (unsigned long long)c.bytesIn, (unsigned long long)c.framesOut,
                 (unsigned long long)c.bytesOut, (unsigned long long)c.lostRandom,
                 (unsigned long long)c.lostBurst, (unsigned long long)c.bursts,
                 (unsigned long long)c.reordered, (unsigned long long)c.writeErrors,
                 (unsigned long long)c.maxQueued);
  }
  std::fprintf(f, "}\n");
  if (std::fclose(f) == 0) std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  options o = parseArgs(argc, argv);
  int taps[2] = {openTap(o.tapA), openTap(o.tapB)};
  for (int i = 0; i < 2; i++) {
    if (taps[i] < 0) {
      std::fprintf(stderr, "link-emulator: cannot attach to tap %s: %s\n",
                   (i ? o.tapB : o.tapA).c_str(), std::strerror(errno));
      return 1;
    }
  }
  direction dirs[2] = {direction(o.dir[0], o.seed * 2 + 1), direction(o.dir[1], o.seed * 2 + 2)};

  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGUSR1);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  int sfd = ::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
  int tfd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (sfd < 0 || tfd < 0 || ep < 0) {
    std::perror("link-emulator");
    return 1;
  }
  // epoll data: 0 and 1 the taps, 2 the timer, 3 the signals
  int fds[4] = {taps[0], taps[1], tfd, sfd};
  for (int i = 0; i < 4; i++) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = uint32_t(i);
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev) != 0) {
      std::perror("link-emulator: epoll_ctl");
      return 1;
    }
  }
  std::fprintf(stderr, "link-emulator: forwarding %s <-> %s\n", o.tapA.c_str(), o.tapB.c_str());

  // A frame read is at most the tap's MTU plus its header; 64 KB covers any MTU a tap takes.
  constexpr size_t kMaxFrame = 65536;
  // Frames read per tap per wake-up, so that one busy direction cannot starve the other.
  constexpr int kReadBatch = 64;
  std::vector<uint8_t> scratch(kMaxFrame);
  std::vector<std::vector<uint8_t>> pool;
  int64_t armed = -1;
  for (;;) {
    epoll_event evs[4];
    int n = ::epoll_wait(ep, evs, 4, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("link-emulator: epoll_wait");
      return 1;
    }
    for (int k = 0; k < n; k++) {
      uint32_t id = evs[k].data.u32;
      if (id < 2) {
        for (int r = 0; r < kReadBatch; r++) {
          ssize_t got = ::read(taps[id], scratch.data(), scratch.size());
          if (got <= 0) break;
          std::vector<uint8_t> buf;
          if (!pool.empty()) {
            buf = std::move(pool.back());
            pool.pop_back();
          }
          buf.assign(scratch.begin(), scratch.begin() + got);
          if (!dirs[id].admit(nowNs(), buf)) pool.push_back(std::move(buf));
        }
      } else if (id == 2) {
        uint64_t expirations;
        while (::read(tfd, &expirations, sizeof expirations) > 0) {
        }
        armed = -1;
      } else {
        signalfd_siginfo si;
        while (::read(sfd, &si, sizeof si) == ssize_t(sizeof si)) {
          writeStats(o.stats, dirs);
          if (si.ssi_signo != SIGUSR1) return 0;
        }
      }
    }
    int64_t now = nowNs();
    dirs[0].release(now, taps[1], pool);
    dirs[1].release(now, taps[0], pool);
    int64_t next = -1;
    for (const direction& d : dirs) {
      int64_t due = d.nextDue();
      if (due >= 0 && (next < 0 || due < next)) next = due;
    }
    if (next >= 0 && next != armed) {
      itimerspec its{};
      its.it_value.tv_sec = next / 1000000000;
      its.it_value.tv_nsec = next % 1000000000;
      ::timerfd_settime(tfd, TFD_TIMER_ABSTIME, &its, nullptr);
      armed = next;
    }
  }
}
