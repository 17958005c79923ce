/*
 * Two tables of member pointers drive everything here: one pairs column names with counters for
 * the statistics file, the other lists the counters to copy and clear. Header and ToSlice walk the
 * first alike, so a name and its value share a position. No lock is taken, so a copy or reset made
 * while sessions count can mix older and newer values.
 */
#include "kcp/snmp.h"

namespace kcp {

Snmp SharedSnmp;

namespace {

// The columns of the statistics file. The last four differ from the field order on purpose:
// the file layout is shared with existing readers.
struct Column {
  const char* name;
  Counter Snmp::*field;
};

constexpr Column kColumns[] = {
    {"BytesSent", &Snmp::BytesSent},
    {"BytesReceived", &Snmp::BytesReceived},
    {"MaxConn", &Snmp::MaxConn},
    {"ActiveOpens", &Snmp::ActiveOpens},
    {"PassiveOpens", &Snmp::PassiveOpens},
    {"CurrEstab", &Snmp::CurrEstab},
    {"InErrs", &Snmp::InErrs},
    {"InCsumErrors", &Snmp::InCsumErrors},
    {"KCPInErrors", &Snmp::KCPInErrors},
    {"InPkts", &Snmp::InPkts},
    {"OutPkts", &Snmp::OutPkts},
    {"InSegs", &Snmp::InSegs},
    {"OutSegs", &Snmp::OutSegs},
    {"InBytes", &Snmp::InBytes},
    {"OutBytes", &Snmp::OutBytes},
    {"RetransSegs", &Snmp::RetransSegs},
    {"FastRetransSegs", &Snmp::FastRetransSegs},
    {"EarlyRetransSegs", &Snmp::EarlyRetransSegs},
    {"LostSegs", &Snmp::LostSegs},
    {"RepeatSegs", &Snmp::RepeatSegs},
    {"FECParityShards", &Snmp::FECParityShards},
    {"FECErrs", &Snmp::FECErrs},
    {"FECRecovered", &Snmp::FECRecovered},
    {"FECShortShards", &Snmp::FECShortShards},
};

// Every counter, in field order, for Copy and Reset.
constexpr Counter Snmp::*kFields[] = {
    &Snmp::BytesSent,       &Snmp::BytesReceived,    &Snmp::MaxConn,         &Snmp::ActiveOpens,
    &Snmp::PassiveOpens,    &Snmp::CurrEstab,        &Snmp::InErrs,          &Snmp::InCsumErrors,
    &Snmp::KCPInErrors,     &Snmp::InPkts,           &Snmp::OutPkts,         &Snmp::InSegs,
    &Snmp::OutSegs,         &Snmp::InBytes,          &Snmp::OutBytes,        &Snmp::RetransSegs,
    &Snmp::FastRetransSegs, &Snmp::EarlyRetransSegs, &Snmp::LostSegs,        &Snmp::RepeatSegs,
    &Snmp::FECRecovered,    &Snmp::FECErrs,          &Snmp::FECParityShards, &Snmp::FECShortShards,
};
// A counter added to Snmp needs an entry in both tables, with 24 raised here: these checks see a
// table's length, not a field absent from it.
static_assert(sizeof(kColumns) / sizeof(kColumns[0]) == 24);
static_assert(sizeof(kFields) / sizeof(kFields[0]) == 24);

}  // namespace

Snmp::Snmp(const Snmp& other) {
  for (auto f : kFields) (this->*f).store((other.*f).load());
}

Snmp& Snmp::operator=(const Snmp& other) {
  // Storing back a value loaded from the same counter would erase additions made in between, so
  // self-assignment does nothing.
  if (this != &other) {
    for (auto f : kFields) (this->*f).store((other.*f).load());
  }
  return *this;
}

std::vector<std::string> Snmp::Header() {
  std::vector<std::string> out;
  out.reserve(24);
  for (const auto& c : kColumns) out.emplace_back(c.name);
  return out;
}

std::vector<std::string> Snmp::ToSlice() const {
  Snmp snap = Copy();
  std::vector<std::string> out;
  out.reserve(24);
  for (const auto& c : kColumns) out.push_back(std::to_string((snap.*c.field).load()));
  return out;
}

void Snmp::Reset() {
  // An addition by a running session is lost if it lands before its counter's store and kept if
  // after, so counters may be nonzero on return.
  for (auto f : kFields) (this->*f).store(0);
}

}  // namespace kcp
