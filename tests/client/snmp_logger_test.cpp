// The statistics file: its path from a time layout, the CSV records, one header per new file, one
// row per period with the counters reset, and the logger stopping on a file it cannot open.
#include "client/snmp_logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "kcp/snmp.h"
#include "tests/client/layout_time_at.h"

namespace {

using std::chrono::milliseconds;

using client::testing::at;

TEST(SnmpPath, TheLayoutAppliesToTheFileNameOnly) {
  // 9 September 2009 13:07:09 UTC.
  const auto t = at(2009, 9, 9, 3, 13, 7, 9, 0);
  // Only the part after the last slash is formatted. In "./2006/01/snmp-15.log" the 15 is the hour
  // and becomes 13, while 2006 and 01 stay; "dir/" has an empty file name, so nothing changes.
  const std::pair<const char*, const char*> cases[] = {
      // An Android work profile's files: "10" and "2006" in a directory stay themselves.
      {"/data/user/10/app/snmp-20060102.log", "/data/user/10/app/snmp-20090909.log"},
      {"./2006/01/snmp-15.log", "./2006/01/snmp-13.log"},
      {"snmp-Jan.log", "snmp-Sep.log"},
      {"20060102", "20090909"},
      {"dir/", "dir/"},
  };
  for (const auto& [layout, want] : cases) {
    EXPECT_EQ(client::snmpLogPath(layout, t), want) << layout;
  }
}

TEST(Csv, QuotesOnlyWhereNeeded) {
  EXPECT_EQ(client::csvRecord({"Unix", "123", "BytesSent"}), "Unix,123,BytesSent\n");
  // A comma, a quote, a leading space or a newline puts a field in quotes, and quotes inside are
  // doubled. The empty last field stays bare, which leaves the trailing comma.
  EXPECT_EQ(client::csvRecord({"a,b", "say \"hi\"", " lead", "two\nlines", ""}),
            "\"a,b\",\"say \"\"hi\"\"\",\" lead\",\"two\nlines\",\n");
}

// Splits at every comma and knows nothing of quotes, which is enough for the plain names and
// numbers in these files. A trailing empty field is dropped, and a file that cannot be opened
// gives no rows.
std::vector<std::vector<std::string>> readCsv(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream ss(line);
    std::string f;
    while (std::getline(ss, f, ',')) fields.push_back(f);
    rows.push_back(fields);
  }
  return rows;
}

class SnmpFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The whole path is a layout: the directory's name must hold no digit or form of its own.
    static int serial = 0;
    std::string tag;
    // Turns each digit into a letter from a to j: process 123 with serial 0 gives "bcd-a". The
    // process id keeps parallel runs apart, the serial the tests within one run.
    for (char c : std::to_string(::getpid()) + "-" + std::to_string(serial++)) {
      tag += c == '-' ? '-' : static_cast<char>('a' + (c - '0'));
    }
    dir_ = "/tmp/orvane-snmp-" + tag;
    // A run that ended early may have left this directory behind, and create_directory returns
    // false for one that exists.
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(std::filesystem::create_directory(dir_));
    kcp::SharedSnmp.Reset();
    base::log::SetFlags(0);
    base::log::SetSink([this](std::string_view line) {
      // The logger may run on its own thread, so logs_ is shared with the test body.
      std::lock_guard lk(mu_);
      logs_.emplace_back(line.substr(0, line.size() - 1));
    });
  }
  void TearDown() override {
    // The sink captures this, so it has to go before the fixture does.
    base::log::ResetSink();
    std::filesystem::remove_all(dir_);
  }
  std::vector<std::string> logs() {
    std::lock_guard lk(mu_);
    return logs_;
  }
  std::vector<std::filesystem::path> files() {
    // Directory iteration has no fixed order; the set sorts the paths so that files()[0] is the
    // same on each call.
    std::set<std::filesystem::path> sorted;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) sorted.insert(e.path());
    return {sorted.begin(), sorted.end()};
  }

  std::filesystem::path dir_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST_F(SnmpFile, HeaderOnceThenOneRowPerPeriodWithTheCountersReset) {
  const std::string layout = (dir_ / "snmp-20060102.log").string();
  // Midnight UTC on 31 January 2024. The second row, 60 seconds later, falls on the same day, so
  // the daily layout names the same file for both.
  const auto now = std::chrono::system_clock::from_time_t(1706659200);
  kcp::SharedSnmp.BytesSent.store(5);
  kcp::SharedSnmp.FECRecovered.store(9);
  // A result that tests false means no error.
  ASSERT_FALSE(client::writeSnmpRow(layout, now));
  EXPECT_EQ(kcp::SharedSnmp.BytesSent.load(), 0u) << "a row resets the counters";
  kcp::SharedSnmp.InPkts.store(2);
  ASSERT_FALSE(client::writeSnmpRow(layout, now + std::chrono::seconds(60)));

  ASSERT_EQ(files().size(), 1u);
  auto rows = readCsv(files()[0]);
  ASSERT_EQ(rows.size(), 3u);
  std::vector<std::string> header = kcp::Snmp::Header();
  // The time stamp column comes before the 24 counters, which makes the 25 fields checked in each
  // row.
  header.insert(header.begin(), "Unix");
  EXPECT_EQ(rows[0], header);
  for (const auto& r : rows) EXPECT_EQ(r.size(), 25u);
  EXPECT_EQ(rows[1][0], "1706659200");
  EXPECT_EQ(rows[1][1], "5");   // BytesSent
  // The CSV order differs from the SIGUSR1 report, where FECRecovered is the 21st counter.
  EXPECT_EQ(rows[1][23], "9");  // FECRecovered, third of the last four columns
  EXPECT_EQ(rows[2][0], "1706659260");
  // The 5 stored at the start went into the first row and was reset there, so it must not be
  // counted twice.
  EXPECT_EQ(rows[2][1], "0");
  EXPECT_EQ(rows[2][10], "2");  // InPkts
  EXPECT_TRUE(logs().empty());
}

TEST_F(SnmpFile, ExistingFileGetsRowsOnlyAfterItsLastLine) {
  // The name contains no layout form, so it stays the same at any time and the row goes to this
  // very file.
  const auto path = dir_ / "stats.csv";
  { std::ofstream(path) << "earlier,content\n"; }
  ASSERT_FALSE(client::writeSnmpRow(path.string(), std::chrono::system_clock::now()));
  auto rows = readCsv(path);
  // Two rows mean the old line and one data row: a file that already has content gets no header,
  // even if its first line is not ours.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"earlier", "content"}));
  EXPECT_EQ(rows[1].size(), 25u);
}

TEST_F(SnmpFile, LoggerRollsOverToNewFilesEachWithAHeader) {
  // Milliseconds in the name: every period is a new file, as a new day is for a daily layout.
  const std::string layout = (dir_ / "s-150405.000.csv").string();
  base::DieEvent stop;
  std::thread logger([&] { client::snmpLogger(layout, milliseconds(20), &stop); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls instead of sleeping for a fixed time, so a slow machine gets up to 5 seconds and a fast
  // one finishes early.
  while (files().size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  stop.Fire();
  // Joined before any ASSERT, since leaving the test with a joinable std::thread ends the process.
  // After the join no file is still being written either.
  logger.join();
  ASSERT_GE(files().size(), 3u);
  for (const auto& f : files()) {
    auto rows = readCsv(f);
    // One header and at least one data row: a file is not left with a header alone.
    ASSERT_GE(rows.size(), 2u) << f;
    EXPECT_EQ(rows[0][0], "Unix") << f;
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_NE(rows[i][0], "Unix") << f;
  }
  EXPECT_TRUE(logs().empty());
}

TEST_F(SnmpFile, MissingDirectoryStopsTheLoggerAfterOneLine) {
  const std::string layout = (dir_ / "absent" / "snmp.log").string();
  // No stop event is passed, so only the failed open can end the logger; if it retried, the join
  // would hang.
  std::thread logger([&] { client::snmpLogger(layout, milliseconds(5)); });
  logger.join();  // returns by itself
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(logs()[0], "open " + layout + ": " + base::Error::FromErrno("", ENOENT).Text());
  EXPECT_TRUE(files().empty());
}

TEST_F(SnmpFile, PeriodBeyondTheClockRangeNeverComesDue) {
  const std::string layout = (dir_ / "snmp.log").string();
  // In nanoseconds the period is 10^19, above the signed 64-bit maximum of about 9.22 * 10^18. A
  // wrapped deadline would lie in the past and write rows at once.
  base::DieEvent stop;
  // 10^10 s, as -snmpperiod 10000000000 gives.
  std::thread logger([&] { client::snmpLogger(layout, milliseconds(10'000'000'000'000), &stop); });
  // Gives a wrongly computed deadline time to show itself as a file.
  std::this_thread::sleep_for(milliseconds(100));
  stop.Fire();
  logger.join();
  EXPECT_TRUE(files().empty());
  EXPECT_TRUE(logs().empty());
}

TEST_F(SnmpFile, OffWithoutALayoutOrAPeriod) {
  const std::string layout = (dir_ / "snmp.log").string();
  // These three calls run on the test's own thread, so they must return by themselves or the test
  // hangs.
  client::snmpLogger("", milliseconds(5));
  client::snmpLogger(layout, milliseconds(0));
  client::snmpLogger(layout, milliseconds(-5));
  client::startSnmpLogger(layout, 0);
  client::startSnmpLogger(layout, -1);
  // Leaves time for a logger wrongly started in the background to create a file.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_TRUE(files().empty());
  ASSERT_EQ(logs().size(), 1u);  // the negative period, once
  EXPECT_EQ(logs()[0], "snmpperiod: -1 is negative, statistics logging is off");
}

}  // namespace
