/*
 * Checks the Snmp counters both as numbers and as the text row they are exported in. Header() and
 * ToSlice() are separate calls whose results must line up by index, so their order is pinned on
 * each side. The other tests cover copying, clearing and parallel additions. Each test that needs
 * counters builds its own Snmp, so no counts carry over between tests.
 */
#include "kcp/snmp.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kcp {
namespace {

TEST(SnmpTest, HeaderListsTheColumnsWithTheFecCountersReordered) {
  const std::vector<std::string> want = {
      "BytesSent",       "BytesReceived",   "MaxConn",          "ActiveOpens",   "PassiveOpens",
      "CurrEstab",       "InErrs",          "InCsumErrors",     "KCPInErrors",   "InPkts",
      "OutPkts",         "InSegs",          "OutSegs",          "InBytes",       "OutBytes",
      "RetransSegs",     "FastRetransSegs", "EarlyRetransSegs", "LostSegs",      "RepeatSegs",
      "FECParityShards", "FECErrs",         "FECRecovered",     "FECShortShards"};
  EXPECT_EQ(Snmp::Header(), want);
}

TEST(SnmpTest, ToSliceFollowsHeaderOrder) {
  Snmp s;
  EXPECT_EQ(s.ToSlice(), std::vector<std::string>(24, "0"));

  // A distinct value per field, in field order, so any misplaced column shows.
  Counter* fields[] = {
      &s.BytesSent,    &s.BytesReceived,   &s.MaxConn,          &s.ActiveOpens,   &s.PassiveOpens,
      &s.CurrEstab,    &s.InErrs,          &s.InCsumErrors,     &s.KCPInErrors,   &s.InPkts,
      &s.OutPkts,      &s.InSegs,          &s.OutSegs,          &s.InBytes,       &s.OutBytes,
      &s.RetransSegs,  &s.FastRetransSegs, &s.EarlyRetransSegs, &s.LostSegs,      &s.RepeatSegs,
      &s.FECRecovered, &s.FECErrs,         &s.FECParityShards,  &s.FECShortShards};
  // Index 20 (FECRecovered) gets 120 and index 22 (FECParityShards) gets 122, which the row must
  // show swapped.
  for (int i = 0; i < 24; ++i) fields[i]->store(100 + i);
  std::vector<std::string> row = s.ToSlice();
  // A fatal check, because the fixed indexes below would read past the end of a shorter row.
  ASSERT_EQ(row.size(), 24u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(row[i], std::to_string(100 + i)) << "column " << i + 1;
  EXPECT_EQ(row[20], "122");  // FECParityShards
  EXPECT_EQ(row[21], "121");  // FECErrs
  EXPECT_EQ(row[22], "120");  // FECRecovered
  EXPECT_EQ(row[23], "123");  // FECShortShards
}

TEST(SnmpTest, CopyAndResetCoverEveryCounter) {
  Snmp s;
  s.InPkts = 7;
  s.FECShortShards = 9;
  s.MaxConn = 3;
  Snmp c = s.Copy();
  EXPECT_EQ(c.InPkts.load(), 7u);
  EXPECT_EQ(c.FECShortShards.load(), 9u);
  EXPECT_EQ(c.MaxConn.load(), 3u);

  // Makes the gauge nonzero so that Reset has to clear it too.
  s.CurrEstab = 1;
  s.Reset();
  EXPECT_EQ(s.Copy().ToSlice(), std::vector<std::string>(24, "0"));
  // A session opened before the reset and closed after it wraps the gauge around.
  s.CurrEstab.fetch_sub(1);
  // Column 5 is CurrEstab, and 0 - 1 modulo 2^64 prints as this value.
  EXPECT_EQ(s.ToSlice()[5], "18446744073709551615");
}

TEST(SnmpTest, ConcurrentAdditionsAreNotLost) {
  Snmp s;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&s] {
      for (int i = 0; i < 10000; ++i) {
        Add(s.OutSegs, 1);
        Add(s.OutBytes, 3);
      }
    });
  }
  // Joining first makes the totals final: 4 threads * 10000 rounds give 40000 segments and, at 3
  // each, 120000 bytes.
  for (auto& th : threads) th.join();
  EXPECT_EQ(s.OutSegs.load(), 40000u);
  EXPECT_EQ(s.OutBytes.load(), 120000u);
}

}  // namespace
}  // namespace kcp
