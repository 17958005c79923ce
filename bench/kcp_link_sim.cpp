// A bulk transfer between two control blocks over a simulated link, in simulated time: random
// loss, then a rate limiter with a byte-limited queue, then a fixed delay, in each direction
// (the order of the emulated lossy link the tunnel benchmark uses). The sender's queue is kept
// full as the session's Write would keep it; each end flushes once per interval on its own
// phase, and the receiver reads everything at once. Deterministic for a given seed, and fast
// (a minute of link time in well under a second), so a change to the engine's retransmission
// rules can be judged before a run on the real link.
//
//   kcp_link_sim [key=value ...]
//     delay=25 jitter=0 (ms either side of the delay, order kept) loss=5 burst=1 (mean
//     length of a loss burst; above 1 the loss comes in bursts, the mean loss the same) (backloss=loss: the loss towards the sender) rate=100 (Mbit/s) queue=337500 (bytes) wnd=1024 rcvwnd=wnd
//     interval=10 resend=2 nc=1 nodelay=1 mtu=1330 seconds=20 seed=1 acknodelay=0
//     rinterval=interval (the receiver's flush interval) inputflush=0 (1: the sender flushes
//     right after input that freed room for queued data or made a fast resend due, as
//     sessions without FEC do)
//     thin=0 (thin-flow repair copies, as KCP::SetThinRepair; sessions default to 4)
//     bytes=0 (a transfer of that many bytes instead of a full queue for the whole time: it
//     ends when the last byte is delivered, and the times its quarters took are printed)
//     ackrepeat=2 ackcap=256 (the receiver's acknowledgement repeats: datagrams and cap per
//     flush, as KCP::SetAckRepeat; ackrepeat=0 turns them off)
//     pace=0 (1: spread new segments at a window per round trip, as sessions do; 2: pace at an
//     estimated delivery rate, as sessions with -pacerate do)
//     fecdata=10 parity=0 (parity datagrams after every fecdata datagrams, as large as the
//     group's largest, taking link and queue but never delivered) chargeparity=1 (0: the
//     pacer is not told about the parity) verbose=0 (1: the sender's estimates every 500 ms,
//     on stderr; a larger value: every that many ms)
//
// Prints goodput, bytes on the wire per byte delivered and the engine's retransmission counts;
// "receiver repeats" are data segments that arrived again at a receiver that held them (copies
// sent for nothing), "reverse" the bytes the receiver put on the wire (acknowledgements) per
// byte delivered.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "kcp/kcp.h"
#include "kcp/sess.h"
#include "kcp/snmp.h"
#include "tests/support/fake_clock.h"

namespace {

using testsupport::FakeClock;

// IP, UDP and Ethernet headers plus the cipher header: what the link carries beyond the segment
// bytes of one datagram.
constexpr int kWireOverhead = 20 + 8 + 14 + static_cast<int>(kcp::CIPHER_HEADER_SIZE);

class Direction {
 public:
  Direction(double delayMs, double jitterMs, double lossPct, double burstLen, double rateMbit,
            double queueBytes, uint32_t seed)
      : delayUs_(delayMs * 1000), jitterUs_(jitterMs * 1000), loss_(lossPct / 100),
        burstLen_(burstLen), bytesPerUs_(rateMbit / 8),
        queueBytes_(queueBytes), rng_(seed ? seed : 1) {}

  // False when the queue dropped it.
  bool Send(const uint8_t* p, int n, double nowUs) {
    wireBytes += n + kWireOverhead;
    if (lost()) {
      ++randomDrops;
      return true;
    }
    double start = busyUntilUs_ > nowUs ? busyUntilUs_ : nowUs;
    double backlog = (start - nowUs) * bytesPerUs_;
    if (backlog + n + kWireOverhead > queueBytes_) {
      ++queueDrops;
      return false;
    }
    busyUntilUs_ = start + (n + kWireOverhead) / bytesPerUs_;
    // Jitter keeps the order: a datagram never arrives before the one ahead of it.
    double arrival = busyUntilUs_ + delayUs_ + (uniform() * 2 - 1) * jitterUs_;
    if (!inFlight_.empty()) arrival = std::max(arrival, inFlight_.back().arrivalUs);
    inFlight_.push_back({arrival, std::vector<uint8_t>(p, p + n)});
    return true;
  }

  // A datagram that takes its share of the link but is never delivered (FEC parity: the
  // receiver here would only drop it).
  void Occupy(int n, double nowUs) {
    wireBytes += n + kWireOverhead;
    if (lost()) {
      ++randomDrops;
      return;
    }
    double start = busyUntilUs_ > nowUs ? busyUntilUs_ : nowUs;
    if ((start - nowUs) * bytesPerUs_ + n + kWireOverhead > queueBytes_) {
      ++queueDrops;
      return;
    }
    busyUntilUs_ = start + (n + kWireOverhead) / bytesPerUs_;
  }

  // Hands every datagram that has arrived by nowUs to dst, in order.
  void Deliver(double nowUs, kcp::KCP& dst, bool ackNoDelay) {
    while (!inFlight_.empty() && inFlight_.front().arrivalUs <= nowUs) {
      auto& d = inFlight_.front().data;
      dst.Input(d.data(), static_cast<int>(d.size()), true, ackNoDelay);
      inFlight_.pop_front();
    }
  }

  // The queue's backlog at nowUs, in microseconds of the link's time.
  double BacklogUs(double nowUs) const { return busyUntilUs_ > nowUs ? busyUntilUs_ - nowUs : 0; }

  uint64_t wireBytes = 0, randomDrops = 0, queueDrops = 0;

 private:
  struct Datagram {
    double arrivalUs;
    std::vector<uint8_t> data;
  };
  // Uniform loss, or with a burst length above 1 a two-state chain with that mean burst and
  // the same mean loss.
  bool lost() {
    if (burstLen_ <= 1) return uniform() < loss_;
    const double leave = 1 / burstLen_;
    const double enter = loss_ >= 1 ? 1 : loss_ * leave / (1 - loss_);
    inBurst_ = uniform() < (inBurst_ ? 1 - leave : enter);
    return inBurst_;
  }
  double uniform() {
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    return static_cast<double>(rng_ >> 11) / 9007199254740992.0;
  }

  double delayUs_, jitterUs_, loss_, burstLen_, bytesPerUs_, queueBytes_;
  bool inBurst_ = false;
  double busyUntilUs_ = 0;
  uint64_t rng_;
  std::deque<Datagram> inFlight_;
};

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, double> o = {
      {"delay", 25}, {"jitter", 0}, {"loss", 5}, {"burst", 1},   {"rate", 100},     {"queue", 337500}, {"wnd", 1024},
      {"rcvwnd", 0}, {"interval", 10}, {"resend", 2},  {"nc", 1},         {"nodelay", 1},
      {"mtu", 1330}, {"seconds", 20}, {"seed", 1},     {"acknodelay", 0}, {"pace", 0},
      {"fecdata", 10}, {"parity", 0}, {"chargeparity", 1}, {"verbose", 0},
      {"backloss", -1}, {"bytes", 0}, {"thin", 0}, {"rinterval", 0}, {"inputflush", 0},
      {"ackrepeat", kcp::ACK_REPEAT_DATAGRAMS}, {"ackcap", kcp::ACK_REPEAT_CAP}};
  for (int i = 1; i < argc; ++i) {
    const char* eq = std::strchr(argv[i], '=');
    std::string key = eq ? std::string(argv[i], static_cast<size_t>(eq - argv[i])) : "";
    if (!eq || !o.count(key)) {
      std::fprintf(stderr, "kcp_link_sim: unknown argument %s\n", argv[i]);
      return 2;
    }
    o[key] = std::atof(eq + 1);
  }
  const int wnd = static_cast<int>(o["wnd"]);
  const int rcvwnd = o["rcvwnd"] > 0 ? static_cast<int>(o["rcvwnd"]) : wnd;
  const int interval = static_cast<int>(o["interval"]);
  const int rinterval = o["rinterval"] > 0 ? static_cast<int>(o["rinterval"]) : interval;
  const bool ackNoDelay = o["acknodelay"] != 0;
  const uint32_t seed = static_cast<uint32_t>(o["seed"]);

  FakeClock clock;
  double nowUs = 0;
  Direction toReceiver(o["delay"], o["jitter"], o["loss"], o["burst"], o["rate"], o["queue"], seed);
  Direction toSender(o["delay"], o["jitter"], o["backloss"] >= 0 ? o["backloss"] : o["loss"],
                     o["burst"], o["rate"], o["queue"], seed * 7919 + 13);
  const int fecData = std::max(1, static_cast<int>(o["fecdata"]));
  const int parity = static_cast<int>(o["parity"]);
  struct Group {
    int count = 0, largest = 0;
  } toReceiverGroup, toSenderGroup;
  kcp::KCP* senderPtr = nullptr;
  kcp::KCP* receiverPtr = nullptr;
  // Each end's datagrams with the parity an encoder would add after every fecData of them.
  // The sender's queue drops by the rate control's phase at the time, and how full the flight
  // was against the rate control's cap (a tenth of the cap per step).
  std::map<std::string, uint64_t> dropsByPhase;
  uint64_t dropsByFill[12] = {};
  auto withParity = [&](Direction& d, Group& g, kcp::KCP** k, const uint8_t* p, int n) {
    if (!d.Send(p, n, nowUs) && k == &senderPtr) {
      ++dropsByPhase[(*k)->Rate().Phase()];
      double cap = std::max((*k)->Rate().PipeCap((*k)->Interval()), 1.0);
      double flight = static_cast<double>((*k)->Unacked()) * (*k)->Rate().Overhead();
      ++dropsByFill[std::min(11, static_cast<int>(flight / cap * 10))];
    }
    if (parity <= 0) return;
    g.largest = std::max(g.largest, n);
    if (++g.count < fecData) return;
    for (int i = 0; i < parity; ++i) d.Occupy(g.largest, nowUs);
    if (o["chargeparity"] != 0) (*k)->Rate().OnOverhead(static_cast<uint32_t>(parity));
    g = Group{};
  };
  kcp::KCP sender(1, [&](const uint8_t* p, int n) {
    withParity(toReceiver, toReceiverGroup, &senderPtr, p, n);
  });
  kcp::KCP receiver(1, [&](const uint8_t* p, int n) {
    withParity(toSender, toSenderGroup, &receiverPtr, p, n);
  });
  senderPtr = &sender;
  receiverPtr = &receiver;
  for (kcp::KCP* k : {&sender, &receiver}) {
    k->SetClock(FakeClock::Read, &clock);
    k->NoDelay(static_cast<int>(o["nodelay"]), k == &sender ? interval : rinterval,
               static_cast<int>(o["resend"]), static_cast<int>(o["nc"]));
    k->SetWindows(wnd, rcvwnd);
    k->SetMtu(static_cast<int>(o["mtu"]));
    k->SetStream(true);
    k->SetPacing(o["pace"] != 0);
    k->Rate().EnableEstimate(o["pace"] == 2);
    k->SetAckRepeat(static_cast<int>(o["ackrepeat"]), static_cast<int>(o["ackcap"]));
    k->SetThinRepair(static_cast<int>(o["thin"]));
  }

  kcp::SharedSnmp.Reset();
  std::vector<uint8_t> chunk(4096, 0x5A), sink(1 << 20);
  uint64_t delivered = 0;
  const uint64_t total = static_cast<uint64_t>(o["bytes"]);
  uint64_t written = 0;
  uint32_t quarterMs[4] = {};  // when a quarter, a half, three quarters and all were delivered
  int quarters = 0;
  uint32_t endMs = static_cast<uint32_t>(o["seconds"] * 1000);
  // From the third second on: the estimate against the link's rate in full-size datagrams, and
  // the forward queue's backlog, averaged over the milliseconds.
  const double linkDatagramsPerMs =
      o["rate"] * 1000 / 8 / (o["mtu"] + kWireOverhead);
  double estimateSum = 0, backlogSum = 0, backlogMax = 0;
  uint64_t sampledMs = 0;
  for (clock.ms = 0; clock.ms < endMs; ++clock.ms) {
    nowUs = clock.ms * 1000.0;
    toReceiver.Deliver(nowUs, receiver, ackNoDelay);
    const uint32_t unaBefore = sender.SndUna();
    toSender.Deliver(nowUs, sender, ackNoDelay);
    if (o["inputflush"] != 0 && (sender.RoomFreedForQueued(unaBefore) || sender.FastResendDue()))
      sender.flush(false);
    for (int n; (n = receiver.Recv(sink.data(), static_cast<int>(sink.size()))) > 0;)
      delivered += static_cast<uint64_t>(n);
    for (; total > 0 && quarters < 4 && delivered >= total * (quarters + 1) / 4; ++quarters)
      quarterMs[quarters] = clock.ms;
    if (total > 0 && quarters == 4) {
      endMs = clock.ms;
      break;
    }
    while (sender.WaitSnd() < wnd && (total == 0 || written < total)) {
      const uint64_t left = total == 0 ? chunk.size() : total - written;
      const int n = static_cast<int>(std::min<uint64_t>(chunk.size(), left));
      sender.Send(chunk.data(), n);
      written += static_cast<uint64_t>(n);
    }
    if (clock.ms % interval == 0) sender.flush(false);
    if (clock.ms >= 2000) {
      estimateSum += sender.Rate().Bandwidth() / linkDatagramsPerMs;
      const double b = toReceiver.BacklogUs(nowUs) / 1000;
      backlogSum += b;
      backlogMax = std::max(backlogMax, b);
      ++sampledMs;
    }
    const uint32_t every = o["verbose"] > 1 ? static_cast<uint32_t>(o["verbose"]) : 500;
    if (o["verbose"] != 0 && clock.ms % every == 0)
      std::fprintf(stderr,
                   "%5u ms: %.1f MB delivered, queue drops %llu, rate %.2f Mbit/s, rtt %u/%d ms, "
                   "in flight %zu, cap %.0f, %s\n",
                   clock.ms, delivered / 1e6, (unsigned long long)toReceiver.queueDrops,
                   sender.Rate().Bandwidth() * sender.Mss() * 8 / 1000, sender.Rate().MinRtt(),
                   sender.Srtt(), sender.Unacked(),
                   sender.Rate().PipeCap(sender.Interval()), sender.Rate().Phase());
    if (clock.ms % rinterval == static_cast<uint32_t>(rinterval / 2)) receiver.flush(false);
  }

  kcp::Snmp s = kcp::SharedSnmp.Copy();
  double secs = endMs / 1000.0;
  if (total > 0)
    std::printf("delivered %llu of %llu bytes; quarters at %u %u %u %u ms\n",
                (unsigned long long)delivered, (unsigned long long)total, quarterMs[0],
                quarterMs[1], quarterMs[2], quarterMs[3]);
  std::printf("goodput %.2f Mbit/s  wire/byte %.3f  drops random %llu queue %llu (to receiver),"
              " random %llu queue %llu (to sender)\n",
              delivered * 8 / secs / 1e6,
              delivered ? double(toReceiver.wireBytes + toSender.wireBytes) / delivered : 0.0,
              (unsigned long long)toReceiver.randomDrops, (unsigned long long)toReceiver.queueDrops,
              (unsigned long long)toSender.randomDrops, (unsigned long long)toSender.queueDrops);
  std::printf("retransmitted %llu: time-out %llu fast %llu early %llu; receiver repeats %llu;"
              " srtt %d ms rto %u ms\n",
              (unsigned long long)s.RetransSegs.load(), (unsigned long long)s.LostSegs.load(),
              (unsigned long long)s.FastRetransSegs.load(),
              (unsigned long long)s.EarlyRetransSegs.load(),
              (unsigned long long)s.RepeatSegs.load(), sender.Srtt(), sender.Rto());
  std::printf("reverse %.4f wire/byte (%llu bytes), acknowledgements repeated %llu\n",
              delivered ? double(toSender.wireBytes) / delivered : 0.0,
              (unsigned long long)toSender.wireBytes, (unsigned long long)receiver.AckRepeats());
  if (sampledMs > 0)
    std::printf("from 2 s: estimate %.3f of the link's rate, queue %.1f ms on average, %.1f at most\n",
                estimateSum / sampledMs, backlogSum / sampledMs, backlogMax);
  if (o["pace"] != 0 && !dropsByPhase.empty()) {
    std::printf("queue drops by phase:");
    for (auto& [phase, n] : dropsByPhase) std::printf(" %s %llu", phase.c_str(), (unsigned long long)n);
    std::printf("; by flight/cap tenths:");
    for (int i = 0; i < 12; ++i) std::printf(" %llu", (unsigned long long)dropsByFill[i]);
    std::printf("\n");
  }
  if (o["pace"] != 0 && sender.Rate().Bandwidth() > 0)
    std::printf("rate control: delivery rate %.2f Mbit/s of datagrams, smallest rtt %u ms%s\n",
                sender.Rate().Bandwidth() * sender.Mss() * 8 / 1000, sender.Rate().MinRtt(),
                sender.Rate().InStartup() ? ", still starting up" : "");
  return 0;
}
