/*
 * Pins down the behaviour of small shared helpers: byte order in memory, the rules for ports and
 * host:port text, error wrapping, log line layout, and waits that end by notification, by event or
 * by deadline. The parsing cases run from tables and print the failing input. The log cases swap a
 * process-wide sink and flags, so they put the sink back before checking. The waiting cases use
 * real threads and generous time limits, so that a lost wake-up shows as a failure and not as a
 * hang.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/endian.h"
#include "base/error.h"
#include "base/hostport.h"
#include "base/log.h"
#include "base/port.h"
#include "base/sync.h"

using namespace std::chrono_literals;

TEST(Endian, LittleEndianLayoutAndRoundTrip) {
  uint8_t b[8];
  base::PutU32(b, 0x11223344);
  // The bytes are checked as well as the round trip, because a Put and Get pair that both used the
  // opposite order would still agree with each other.
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(base::GetU32(b), 0x11223344u);
  base::PutU16(b, 0xBEEF);
  EXPECT_EQ(b[0], 0xEF);
  EXPECT_EQ(base::GetU16(b), 0xBEEF);
  base::PutU64(b, 0x0102030405060708ull);
  EXPECT_EQ(b[0], 0x08);
  EXPECT_EQ(b[7], 0x01);
  EXPECT_EQ(base::GetU64(b), 0x0102030405060708ull);
}

TEST(Port, NumbersAboveTheRangeOrSignedAreRefusedNamesAreLeft) {
  struct {
    const char* text;
    bool valid;
  } cases[] = {{"0", true},      {"80", true},     {"65535", true},
               {"65536", false}, {"70000", false}, {"99999999999999999999", false},
               {"-1", false},    {"+80", false},   {" 80", false},
               {"80x", false},   {"http", true},   {"", true}};
  // Text that starts as a number must be one in full and at most 65535, so 80x fails while http
  // passes as a service name. The twenty-digit case does not fit in 64 bits, which catches a
  // parser that wraps around.
  for (const auto& c : cases) EXPECT_EQ(base::PortTextValid(c.text), c.valid) << c.text;
}

// Every socket address of both programs and the relay tool goes through this one parser.
TEST(HostPort, SplitsAtTheLastColonAndUnbracketsIPv6) {
  struct {
    const char* addr;
    const char* host;
    const char* port;
    const char* error;  // nullptr when it splits
  } cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80", nullptr},
      {"example.org:http", "example.org", "http", nullptr},
      {"[::1]:29900", "::1", "29900", nullptr},
      {"[]:80", "", "80", nullptr},
      {":29900", "", "29900", nullptr},
      {"host:", "host", "", nullptr},
      {"no-port-here", "", "", "missing port in address"},
      {"::1:80", "", "", "too many colons in address"},
      {"[::1:80", "", "", "missing ']' in address"},
      {"[:80", "", "", "missing ']' in address"},
      {"127.0.0.1:70000", "", "", "invalid port"},
      {"127.0.0.1:-1", "", "", "invalid port"},
  };
  // Unbracketed ::1:80 is refused because its host part would hold colons itself. A missing host
  // or port still splits, but a numeric port out of range fails here already.
  for (const auto& c : cases) {
    base::HostPortResult r = base::SplitHostPort(c.addr);
    if (c.error) {
      EXPECT_EQ(r.err.Text(), c.error) << c.addr;
      continue;
    }
    ASSERT_FALSE(r.err) << c.addr << ": " << r.err.Text();
    EXPECT_EQ(r.host, c.host) << c.addr;
    EXPECT_EQ(r.port, c.port) << c.addr;
  }
}

TEST(Error, WrapKeepsKindAndJoinsText) {
  base::Error none;
  EXPECT_FALSE(none);
  // Wrapping no error gives no error, so a caller can add context without testing first.
  EXPECT_FALSE(none.Wrap("ctx"));
  auto eof = base::Error::Eof().Wrap("readFrame");
  EXPECT_TRUE(eof.IsEof());
  EXPECT_EQ(eof.Text(), "readFrame: EOF");
  auto t = base::Error::Timeout();
  EXPECT_TRUE(t.IsTimeout());
  EXPECT_TRUE(t.IsTemporary());
  EXPECT_EQ(t.Text(), "i/o timeout");
  EXPECT_FALSE(base::Error::Make("x").IsTemporary());
}

TEST(Log, LabelValuesAndShortFilePrefix) {
  std::vector<std::string> lines;
  base::log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  base::log::SetFlags(base::log::kShortFile);
  LOG("sndwnd:", 128, "rcvwnd:", 512, "flag:", true);
  base::log::SetFlags(0);
  LOG("version:", std::string("SELFBUILD"));
  base::log::ResetSink();
  base::log::SetFlags(base::log::kDate | base::log::kTime);
  // Checked only after the sink is reset: a failing ASSERT returns at once and would otherwise
  // leave the sink holding a reference to the dead vector.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("base_test.cpp:")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(": sndwnd: 128 rcvwnd: 512 flag: true\n")) << lines[0];
  EXPECT_EQ(lines[1], "version: SELFBUILD\n");
}

TEST(Log, DateAndTimePrefixShape) {
  std::string p = base::log::Prefix(base::log::kDate | base::log::kTime, "x/y.cpp", 7);
  // Ten characters of date, a space, eight of time and a space make 20. The ASSERT also guards the
  // indexing below.
  ASSERT_EQ(p.size(), 20u) << p;  // "2006/01/02 15:04:05 "
  EXPECT_EQ(p[4], '/');
  EXPECT_EQ(p[13], ':');
  EXPECT_EQ(base::log::Prefix(base::log::kShortFile, "x/y.cpp", 7), "y.cpp:7: ");
}

TEST(Sync, DieEventWakesOwnAndSubscribedWaiters) {
  base::DieEvent die;
  base::Mutex mu;
  base::CondVar cv;
  int h = die.Subscribe(&mu, &cv);
  bool woke = false;
  std::thread waiter([&] {
    base::MutexLock lk(mu);
    const base::TimePoint deadline = base::Clock::now() + 5s;
    // Fired is tested before each wait, so the outcome is the same whether Fire comes before or
    // after the thread gets here.
    while (!die.Fired()) {
      if (!cv.WaitUntil(mu, deadline)) break;
    }
    woke = die.Fired();
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(die.Fire());
  // Just the first Fire returns true; Stream::Close relies on this to tell a second Close from the
  // first.
  EXPECT_FALSE(die.Fire());
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(die.WaitUntil(base::Clock::now()));
  // The event is declared first and so outlives mu and cv; it must let go of them before they are
  // destroyed.
  die.Unsubscribe(h);
}

TEST(Sync, WaitUntilReturnsFalseOnlyOnceTheDeadlinePassed) {
  base::Mutex mu;
  base::CondVar cv;
  base::MutexLock lk(mu);
  auto start = base::Clock::now();
  EXPECT_FALSE(cv.WaitUntil(mu, start - 1ms));
  // Nobody notifies: only spurious wake-ups return true, and never after the deadline.
  while (cv.WaitUntil(mu, start + 20ms)) {
    EXPECT_LT(base::Clock::now(), start + 20ms);
  }
  EXPECT_GE(base::Clock::now() - start, 20ms);
}

namespace {

struct Flag {
  base::Mutex mu;
  base::CondVar cv;
  bool ready GUARDED_BY(mu) = false;
};

}  // namespace

TEST(Sync, WaitUntilWakesOnNotify) {
  for (bool withDeadline : {true, false}) {
    SCOPED_TRACE(withDeadline ? "deadline" : "no deadline");
    Flag f;
    const auto start = base::Clock::now();
    const base::TimePoint deadline = withDeadline ? start + 10s : base::kNoDeadline;
    std::thread notifier([&] {
      std::this_thread::sleep_for(10ms);
      {
        base::MutexLock lk(f.mu);
        f.ready = true;
      }
      f.cv.NotifyAll();
    });
    bool got;
    {
      base::MutexLock lk(f.mu);
      while (!f.ready) {
        if (!f.cv.WaitUntil(f.mu, deadline)) break;
      }
      got = f.ready;
    }
    notifier.join();
    EXPECT_TRUE(got);
    // If the notification were lost, the 10 s deadline would end the wait with ready already set
    // and got would still be true. This time limit is what exposes it.
    EXPECT_LT(base::Clock::now() - start, 5s);
  }
}
