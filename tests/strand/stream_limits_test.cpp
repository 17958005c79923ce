// The bounds on streams that peers open: what one session and all of them may hold, and how
// refusals are logged.
#include "strand/stream_limits.h"

#include <gtest/gtest.h>

#include "tests/client/log_capture.h"

namespace strand {
namespace {

using Verdict = StreamLimits::Verdict;

TEST(StreamLimits, NoSessionHoldsMoreThanHalfOfTheWhole) {
  struct {
    int64_t perSession, total, bound;
  } cases[] = {
      {1024, 0, 1024}, {1024, 750, 375}, {0, 750, 375}, {100, 750, 100},
      {0, 0, 0},       {5, 1, 1},        {-3, 0, 0},
  };
  for (auto c : cases) {
    StreamLimits l(c.perSession, c.total);
    EXPECT_EQ(l.SessionBound(), c.bound) << c.perSession << " " << c.total;
  }
}

TEST(StreamLimits, VerdictsAndTheSharedCount) {
  StreamLimits l(2, 5);
  EXPECT_EQ(l.TryOpen(0), Verdict::open);
  EXPECT_EQ(l.TryOpen(1), Verdict::open);
  EXPECT_EQ(l.TryOpen(2), Verdict::overSession);
  EXPECT_EQ(l.Open(), 2);  // a refusal takes nothing
  for (int i = 0; i < 3; i++) EXPECT_EQ(l.TryOpen(0), Verdict::open);
  EXPECT_EQ(l.TryOpen(0), Verdict::overTotal);
  EXPECT_EQ(l.Open(), 5);
  l.Closed();
  EXPECT_EQ(l.TryOpen(1), Verdict::open);
  StreamLimits unbounded(0, 0);
  for (int i = 0; i < 10000; i++) ASSERT_EQ(unbounded.TryOpen(i), Verdict::open);
}

// The first refusal is logged at once; the ones within the next second are counted and come
// in one line, at the next refusal after that second or when flushed.
TEST(StreamLimits, RefusalsAreCountedIntoFewLines) {
  client::logCapture logs;
  StreamLimits l(2, 10);
  l.Refused(Verdict::overSession, 7, "10.0.0.1:5000");
  l.Refused(Verdict::overSession, 9, "10.0.0.1:5000");
  l.Refused(Verdict::overTotal, 11, "10.0.0.2:6000");
  l.Refused(Verdict::overSession, 13, "10.0.0.1:5000");
  l.Flush();
  l.Flush();  // nothing new: no line
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{
                "streams refused: 1 over the bound of 2 per session and 0 over the bound of 10 in "
                "all; the last: stream 7 of 10.0.0.1:5000",
                "streams refused: 2 over the bound of 2 per session and 1 over the bound of 10 in "
                "all; the last: stream 13 of 10.0.0.1:5000"}));
  EXPECT_EQ(l.RefusedOverSession(), 3u);
  EXPECT_EQ(l.RefusedOverTotal(), 1u);
}

}  // namespace
}  // namespace strand
