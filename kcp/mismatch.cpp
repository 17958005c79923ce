/*
 * Limits how often the log hears about a peer whose traffic does not fit our settings, and words
 * those lines. A caller turns the peer's name into a number with peerID and passes it to Count,
 * which adds to that peer's tally under the lock and returns nonzero only when a line is due. That
 * number then goes to describeMismatch, which builds the text from the caller's facts and touches
 * no shared state. Entries and per-kind budgets live in the one report that Mismatches returns.
 */
#include "kcp/mismatch.h"

#include <algorithm>

namespace kcp {

mismatchReport::entry& mismatchReport::find(mismatchKind kind, uint64_t peer) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const entry& e) { return e.kind == kind && e.peer == peer; });
  if (it != entries_.end()) return *it;
  if (entries_.size() < PEERS) {
    // The zero nextLine makes a new entry due at once. Growing the vector can move the entries, so
    // a reference from an earlier find must not be kept past this call.
    entries_.push_back({kind, peer});
    return entries_.back();
  }
  // Full: the peer heard from least recently is forgotten, with whatever it had untold.
  auto old = std::min_element(entries_.begin(), entries_.end(), [](const entry& a, const entry& b) {
    return a.lastSeen < b.lastSeen;
  });
  *old = entry{kind, peer};
  return *old;
}

uint64_t mismatchReport::Count(mismatchKind kind, uint64_t peer, uint64_t n, base::TimePoint now) {
  base::MutexLock lk(mu_);
  entry& e = find(kind, peer);
  e.untold += n;
  e.lastSeen = now;
  // With a 10 s period, 1 occurrence at 0 s returns 1, 5 more at 3 s return 0, and 2 more at 11 s
  // return 7.
  if (now < e.nextLine) return 0;
  budget& b = budgets_[static_cast<size_t>(kind)];
  // A period starts with the first line wanted after the last one ran out, not on a fixed grid.
  if (b.periodStart == base::TimePoint{} || now - b.periodStart >= period_) {
    b.periodStart = now;
    b.lines = 0;
  }
  // Leaves untold and nextLine as they are, so the peer stays due and its whole count goes out
  // once the budget renews.
  if (b.lines >= LINES_PER_PERIOD) return 0;
  b.lines++;
  const uint64_t told = e.untold;
  e.untold = 0;
  e.nextLine = now + period_;
  return told;
}

void mismatchReport::Forget() {
  base::MutexLock lk(mu_);
  entries_.clear();
  for (budget& b : budgets_) b = budget{};
}

uint64_t peerID(std::string_view name) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  return h;
}

mismatchReport& Mismatches() {
  // Never deleted, so destructors run at exit cannot take it from a thread still reporting.
  static mismatchReport* report = new mismatchReport;  // used until the process ends
  return *report;
}

namespace {

// "datagrams", "1 datagram" or "3 datagrams".
std::string counted(uint64_t n, const char* noun) {
  if (n == 0) return std::string(noun) + "s";
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// Whole seconds read as seconds: 3000 gives "3 s", 1500 gives "1500 ms".
std::string duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace

std::string describeMismatch(mismatchKind kind, uint64_t count, const mismatchFacts& f) {
  const std::string from = " from " + std::string(f.peer);
  const std::string role = f.role;
  const std::string shards = "do -datashard and -parityshard match the " + role + "'s?";
  // A count of 0 takes the plural verb, matching the bare plural noun from counted.
  const bool one = count == 1;
  switch (kind) {
    case mismatchKind::checksum:
      return counted(count, "datagram") + from + (one ? " fails its" : " fail their") +
             " checksum: do -key and -crypt match the " + role + "'s?";
    case mismatchKind::fecHeaders:
      return counted(count, "datagram") + from + (one ? " carries" : " carry") +
             " FEC headers and we use none: " + shards;
    case mismatchKind::noFecHeader:
      return counted(count, "datagram") + from + (one ? " carries" : " carry") +
             " no FEC header and we use " + std::to_string(f.dataShards) + "+" +
             std::to_string(f.parityShards) + " shards: " + shards;
    case mismatchKind::fecLayout:
      return counted(count, "shard") + from + (one ? " does" : " do") + " not fit groups of " +
             std::to_string(f.dataShards) + " data and " + std::to_string(f.parityShards) +
             " parity shards: " + shards;
    case mismatchKind::noAnswer:
      // A refusing port says nothing about keys or shards, so only the role is asked about.
      if (f.refusing) {
        return "no answer" + from + " in " + duration(f.waited) +
               ": its port refuses datagrams: is the " + role + " running there?";
      }
      return "no answer" + from + " in " + duration(f.waited) + ": is the " + role +
             " running there, and do -key, -crypt, -datashard and -parityshard match its own?";
    case mismatchKind::refused:
      return std::string(f.peer) + " refuses " + counted(count, "datagram") + ": is the " + role +
             " running there?";
    case mismatchKind::framing:
      return "the stream" + from +
             (f.oursCompressed ? " is not compressed and ours is"
                               : " is compressed and ours is not") +
             ": -nocomp on one side only?";
    case mismatchKind::unparsed:
      return "the compressed stream" + from + " does not parse (" + std::string(f.detail) + ")";
    case mismatchKind::count:
      break;
  }
  return "mismatch" + from;
}

}  // namespace kcp
