// Process-wide transport counters. Every session, the engine and the FEC decoder add to the
// one record SharedSnmp with single atomic operations; readers take a field-by-field Copy.
// Header and ToSlice give the statistics file's column names and one row of values.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace kcp {

using Counter = std::atomic<uint64_t>;

struct Snmp {
  Counter BytesSent{0};
  Counter BytesReceived{0};
  Counter MaxConn{0};
  Counter ActiveOpens{0};
  Counter PassiveOpens{0};
  Counter CurrEstab{0};
  Counter InErrs{0};
  Counter InCsumErrors{0};
  Counter KCPInErrors{0};
  Counter InPkts{0};
  Counter OutPkts{0};
  Counter InSegs{0};
  Counter OutSegs{0};
  Counter InBytes{0};
  Counter OutBytes{0};
  Counter RetransSegs{0};
  Counter FastRetransSegs{0};
  Counter EarlyRetransSegs{0};
  Counter LostSegs{0};
  Counter RepeatSegs{0};
  Counter FECRecovered{0};
  Counter FECErrs{0};
  Counter FECParityShards{0};
  Counter FECShortShards{0};

  Snmp() = default;
  // Loads every counter of `other` one after another (not a snapshot across fields).
  Snmp(const Snmp& other);
  Snmp& operator=(const Snmp& other);

  // The 24 column names, in the statistics file's order.
  static std::vector<std::string> Header();
  // A Copy's values as decimal text, in Header order.
  std::vector<std::string> ToSlice() const;
  Snmp Copy() const { return Snmp(*this); }
  // Stores 0 into every counter, one after another.
  void Reset();
};

// The one record shared by every session of the process.
extern Snmp SharedSnmp;

// Relaxed atomic addition: the counters are statistics, ordering nothing else.
inline void Add(Counter& c, uint64_t v) { c.fetch_add(v, std::memory_order_relaxed); }

}  // namespace kcp
