// Telling the log about a peer whose settings differ from ours, or that does not answer at
// all: datagrams that fail their checksum, shards that do not fit our FEC settings, a stream
// framed otherwise, a silence. Each kind of evidence from each peer is told at once the first
// time, then at most once a period with the count since the last line; all peers together get
// a few lines of a kind per period, so a flood of bad datagrams costs a bounded log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/sync.h"
#include "base/thread_annotations.h"

namespace kcp {

enum class mismatchKind : uint8_t {
  checksum,     // datagrams that fail their checksum after decryption
  fecHeaders,   // datagrams with FEC headers where we use none
  noFecHeader,  // datagrams without an FEC header where we expect one
  fecLayout,    // shards whose place in their group contradicts our shard counts
  noAnswer,     // nothing heard for a while after sending
  refused,      // the peer's port refuses our datagrams
  framing,      // the peer's byte stream is framed otherwise (compression on one side only)
  unparsed,     // the peer's compressed stream opened well, then did not parse
  count
};

class mismatchReport {
 public:
  static constexpr std::chrono::milliseconds PERIOD{10000};
  // Peers remembered at once; the one heard from least recently makes room for a new one.
  static constexpr size_t PEERS = 64;
  // Lines of one kind per period, all peers together.
  static constexpr int LINES_PER_PERIOD = 4;

  explicit mismatchReport(std::chrono::milliseconds period = PERIOD) : period_(period) {}
  mismatchReport(const mismatchReport&) = delete;
  mismatchReport& operator=(const mismatchReport&) = delete;

  // Counts n occurrences of kind from peer (a number that stands for it: peerID). When a
  // line is due now, returns the number of occurrences it tells (those since the last line,
  // these included) and starts a new count; otherwise 0.
  uint64_t Count(mismatchKind kind, uint64_t peer, uint64_t n,
                 base::TimePoint now = base::Clock::now()) EXCLUDES(mu_);

  // As Count, and logs "warning:" and line(count) when a line is due: the text is made only
  // then, so that a flood of bad datagrams costs no formatting.
  template <class LineFn>
  void Note(mismatchKind kind, uint64_t peer, uint64_t n, LineFn&& line) {
    if (uint64_t c = Count(kind, peer, n)) LOG("warning:", line(c));
  }

  // Forgets every peer and every budget, as if nothing had been told yet (for tests, which
  // share the process's report).
  void Forget() EXCLUDES(mu_);

 private:
  struct entry {
    mismatchKind kind;
    uint64_t peer;
    uint64_t untold = 0;
    base::TimePoint nextLine{};  // no line before this
    base::TimePoint lastSeen{};
  };
  struct budget {
    base::TimePoint periodStart{};
    int lines = 0;
  };

  entry& find(mismatchKind kind, uint64_t peer) REQUIRES(mu_);

  const std::chrono::milliseconds period_;
  base::Mutex mu_;
  std::vector<entry> entries_ GUARDED_BY(mu_);
  budget budgets_[static_cast<size_t>(mismatchKind::count)] GUARDED_BY(mu_);
};

// The process's one report, shared by every session and listener.
mismatchReport& Mismatches();

// The number that stands for a peer named "host:port" in the report.
uint64_t peerID(std::string_view name);

// What a line about a mismatch needs to know besides its kind.
struct mismatchFacts {
  std::string_view peer;                 // "host:port"
  const char* role = "peer";             // what the peer is to us: "server" or "client"
  int dataShards = 0, parityShards = 0;  // ours
  std::chrono::milliseconds waited{};    // noAnswer: how long nothing came
  bool refusing = false;                 // noAnswer: the peer's port refuses our datagrams
  bool oursCompressed = false;           // framing: whether our own stream is compressed
  std::string_view detail;               // unparsed: the decoder's error
};

// The text of a line about count occurrences of kind (count 0: the text without a count, as
// a session keeps it to say why it failed). It ends with the question the user should ask.
std::string describeMismatch(mismatchKind kind, uint64_t count, const mismatchFacts& f);

}  // namespace kcp
