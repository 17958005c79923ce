// The SIGUSR1 report: its format, that it leaves the counters alone, that signals merge while
// one is pending, and the report line in the system log of a whole process.
#include "tunnel/signal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "kcp/snmp.h"
#include "tests/client/helpers/child.h"

namespace {

using std::chrono::milliseconds;

// Each counter gets its own value, so a swapped, missing or misnamed field changes the string.
TEST(SnmpReport, FieldsInRecordOrderWithNamesAndDecimalValues) {
  kcp::Snmp s;
  kcp::Counter* fields[] = {
      &s.BytesSent,    &s.BytesReceived,   &s.MaxConn,          &s.ActiveOpens,   &s.PassiveOpens,
      &s.CurrEstab,    &s.InErrs,          &s.InCsumErrors,     &s.KCPInErrors,   &s.InPkts,
      &s.OutPkts,      &s.InSegs,          &s.OutSegs,          &s.InBytes,       &s.OutBytes,
      &s.RetransSegs,  &s.FastRetransSegs, &s.EarlyRetransSegs, &s.LostSegs,      &s.RepeatSegs,
      &s.FECRecovered, &s.FECErrs,         &s.FECParityShards,  &s.FECShortShards};
  // Value i + 1 is the field's place in the record: BytesSent, at index 0, holds 1 and
  // FECShortShards, at index 23, holds 24.
  for (int i = 0; i < 24; ++i) fields[i]->store(static_cast<uint64_t>(i + 1));
  // Has to follow the loop, which stored 6 here. The largest 64-bit value shows that counters
  // print as unsigned decimals: a signed conversion would print -1.
  s.CurrEstab.store(~uint64_t{0});
  EXPECT_EQ(tunnel::formatSnmpRecord(s),
            "&{BytesSent:1 BytesReceived:2 MaxConn:3 ActiveOpens:4 PassiveOpens:5 "
            "CurrEstab:18446744073709551615 InErrs:7 InCsumErrors:8 KCPInErrors:9 InPkts:10 "
            "OutPkts:11 InSegs:12 OutSegs:13 InBytes:14 OutBytes:15 RetransSegs:16 "
            "FastRetransSegs:17 EarlyRetransSegs:18 LostSegs:19 RepeatSegs:20 FECRecovered:21 "
            "FECErrs:22 FECParityShards:23 FECShortShards:24}");
}

// Captures log lines; while `hold` is set, the first report waits inside the sink.
class SigHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    // The default action of SIGUSR1 ends the process, so the handler must be in place before a
    // test sends the signal.
    tunnel::startSigHandler();
    base::log::SetFlags(0);
    base::log::SetSink([this](std::string_view line) {
      // The sink runs on whichever thread logs, not on the test's own, so everything it shares
      // with the test body is touched under mu_.
      std::unique_lock lk(mu_);
      // Cuts the final newline, so tests compare the bare text.
      lines_.emplace_back(line.substr(0, line.size() - 1));
      inSink_ = true;
      cv_.notify_all();
      // Waiting gives up mu_, so the test can still read lines_ and clear hold_ while a report is
      // parked here. With hold_ false it passes straight through.
      cv_.wait(lk, [this] { return !hold_; });
      inSink_ = false;
    });
  }
  void TearDown() override {
    // Comes first because a failed assertion can leave hold_ true, and a report parked in the sink
    // would then never return.
    release();
    base::log::ResetSink();
  }
  bool waitForLines(size_t n, milliseconds timeout) {
    std::unique_lock lk(mu_);
    // Gives the predicate's value when the time is up, so false means that fewer than n lines had
    // arrived by then.
    return cv_.wait_for(lk, timeout, [&] { return lines_.size() >= n; });
  }
  void release() {
    std::lock_guard lk(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  std::vector<std::string> lines() {
    // Hands out a copy made under the lock; a reference would race with a report being added.
    std::lock_guard lk(mu_);
    return lines_;
  }

  // Guards lines_, hold_ and inSink_.
  std::mutex mu_;
  // Shared by waiters for new lines, for inSink_ and for the release of hold_, hence notify_all at
  // each change.
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool hold_ = false;
  bool inSink_ = false;
};

TEST_F(SigHandler, ReportsTheCountersWithoutResettingThem) {
  // The counters are global to the process, so values left by other tests are cleared first.
  kcp::SharedSnmp.Reset();
  kcp::SharedSnmp.BytesSent.store(11);
  kcp::SharedSnmp.FECParityShards.store(5);
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  // Must be an ASSERT: lines()[0] below needs at least one line.
  ASSERT_TRUE(waitForLines(1, milliseconds(2000)));
  // The expected text is formatted after the report was written, so it matches only if reporting
  // left the counters as they were.
  EXPECT_EQ(lines()[0], "KCP SNMP:" + tunnel::formatSnmpRecord(kcp::SharedSnmp));
  EXPECT_NE(lines()[0].find("BytesSent:11 "), std::string::npos);
  EXPECT_EQ(kcp::SharedSnmp.BytesSent.load(), 11u);
  EXPECT_EQ(kcp::SharedSnmp.FECParityShards.load(), 5u);
}

TEST_F(SigHandler, SignalsWhileOneIsPendingMergeIntoOneReport) {
  {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  {
    std::unique_lock lk(mu_);
    // Once the first report is inside the sink, its signal is no longer pending. Without this wait
    // the five signals below could merge with the first, and only one report would come.
    ASSERT_TRUE(cv_.wait_for(lk, milliseconds(2000), [this] { return inSink_; }));
  }
  // The first report is being written; these five find one slot and fill it once.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  release();
  ASSERT_TRUE(waitForLines(2, milliseconds(2000)));
  // Two lines are expected, the held report and one for the five merged signals. A passing run
  // waits the full 200 ms here to see that no third one follows.
  EXPECT_FALSE(waitForLines(3, milliseconds(200))) << "more reports than signals could queue";
  for (const std::string& l : lines()) EXPECT_EQ(l.rfind("KCP SNMP:&{", 0), 0u) << l;
}

// A whole process: the report of a signal from outside reaches the system log.
TEST(SigHandlerProcess, SigusrOneWritesTheReportLineToTheSystemLog) {
  testhelper::Child child({"signal"});
  ASSERT_GT(child.pid(), 0) << testhelper::helperPath();
  // A signal sent before the child has its handler would kill it, so the test waits for the child
  // to say it is ready.
  ASSERT_TRUE(child.ReadUntil(false, "ready\n", std::chrono::seconds(10))) << child.err();
  ASSERT_EQ(::kill(child.pid(), SIGUSR1), 0);
  // Built in this process only to format the expected line; the child has to hold the same 7 and
  // 3, with its other counters at zero.
  kcp::Snmp want;
  want.BytesSent.store(7);
  want.FECShortShards.store(3);
  const std::string line = "I/orvane: KCP SNMP:" + tunnel::formatSnmpRecord(want) + "\n";
  EXPECT_TRUE(child.ReadUntil(true, line, std::chrono::seconds(10))) << child.err();
  ::kill(child.pid(), SIGTERM);
  int status = child.Wait(std::chrono::seconds(10));
  // Death by SIGTERM, not a normal exit, shows that the child still leaves that signal at its
  // default action.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

}  // namespace
