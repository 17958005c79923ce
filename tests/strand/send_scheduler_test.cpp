// The send order: a flow that starts writing after a pause goes ahead of flows that always
// have data, flows with data share by bytes whatever their piece sizes, a flow that writes in
// small pieces gets no more than its share, and one flow's writes keep their order.
#include "strand/send_scheduler.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <vector>

namespace strand {
namespace {

constexpr int64_t kQuantum = 4104;

// A writer with a backlog of `pieces` items; each item is sent in turns of at most `piece`
// bytes and holds `itemBytes` bytes.
struct Writer {
  explicit Writer(int i, int64_t p = kQuantum) : id(i), piece(p) {}
  int id;
  int64_t piece;
  int64_t itemBytes = int64_t{1} << 40;
  SendScheduler::Flow flow;
  struct Req : SendScheduler::Item {
    int writer = 0;
    int64_t left = 0;
  };
  std::deque<Req> reqs;  // stable addresses for the scheduler's links
  int64_t sent = 0;
  Req* push(SendScheduler& s) {
    reqs.emplace_back();
    reqs.back().writer = id;
    reqs.back().left = itemBytes;
    s.Push(&flow, &reqs.back());
    return &reqs.back();
  }
};

// Serves one turn: the bytes the item may send, at most `piece` per write as a session's
// frames are; returns the writer served.
int serve(SendScheduler& s, std::map<int, Writer*>& ws, bool* done) {
  int64_t budget = 0;
  auto* r = static_cast<Writer::Req*>(s.Take(&budget));
  EXPECT_NE(r, nullptr);
  EXPECT_GT(budget, 0);
  Writer* w = ws[r->writer];
  int64_t n = std::min(w->piece, r->left);
  r->left -= n;
  w->sent += n;
  *done = r->left == 0;
  s.Sent(&w->flow, n, *done ? nullptr : r);
  return w->id;
}

TEST(SendScheduler, AFlowThatPausedGoesAheadOfEveryBulkFlow) {
  SendScheduler s(kQuantum);
  Writer a{1}, b{2}, c{3}, small{4};
  std::map<int, Writer*> ws{{1, &a}, {2, &b}, {3, &c}, {4, &small}};
  a.push(s);
  b.push(s);
  c.push(s);
  bool done = false;
  for (int i = 0; i < 9; ++i) serve(s, ws, &done);  // all three are now bulk
  small.itemBytes = 100;
  small.push(s);
  EXPECT_EQ(serve(s, ws, &done), 4);
  EXPECT_TRUE(done);
  // Then the bulk flows go on in turn.
  std::vector<int> next;
  for (int i = 0; i < 3; ++i) next.push_back(serve(s, ws, &done));
  EXPECT_EQ(next, (std::vector<int>{1, 2, 3}));
}

TEST(SendScheduler, BulkFlowsShareByBytesWhateverTheirPieces) {
  struct Case {
    int64_t pieceA, pieceB;
  };
  for (Case c : {Case{kQuantum, kQuantum}, Case{kQuantum, 1008}, Case{300, 65544}}) {
    SCOPED_TRACE(testing::Message() << c.pieceA << " / " << c.pieceB);
    SendScheduler s(kQuantum);
    Writer a{1, c.pieceA}, b{2, c.pieceB};
    std::map<int, Writer*> ws{{1, &a}, {2, &b}};
    a.push(s);
    b.push(s);
    bool done = false;
    while (a.sent + b.sent < (8 << 20) / 10) serve(s, ws, &done);
    double share = static_cast<double>(a.sent) / static_cast<double>(a.sent + b.sent);
    EXPECT_NEAR(share, 0.5, 0.05);
  }
}

TEST(SendScheduler, WritingInSmallPiecesEarnsNoMoreThanAShare) {
  // Flow a writes 1000 bytes at a time and queues its next write as soon as one is done, as a
  // relay fed in small reads does; b has one long write.
  SendScheduler s(kQuantum);
  Writer a{1}, b{2};
  a.itemBytes = 1000;
  std::map<int, Writer*> ws{{1, &a}, {2, &b}};
  a.push(s);
  b.push(s);
  for (int i = 0; i < 4000; ++i) {
    bool done = false;
    if (serve(s, ws, &done) == 1 && done) a.push(s);
  }
  double share = static_cast<double>(a.sent) / static_cast<double>(a.sent + b.sent);
  EXPECT_NEAR(share, 0.5, 0.05);
}

TEST(SendScheduler, OneFlowsWritesKeepTheirOrderAndAWithdrawnOneIsSkipped) {
  SendScheduler s(kQuantum);
  Writer a{1};
  a.itemBytes = 10;
  std::map<int, Writer*> ws{{1, &a}};
  Writer::Req* first = a.push(s);
  Writer::Req* second = a.push(s);
  Writer::Req* third = a.push(s);
  s.Remove(second);
  int64_t budget = 0;
  EXPECT_EQ(s.Take(&budget), first);
  s.Sent(&a.flow, 10, nullptr);
  EXPECT_EQ(s.Take(&budget), third);
  s.Sent(&a.flow, 10, nullptr);
  EXPECT_TRUE(s.Empty());
  EXPECT_EQ(s.Take(&budget), nullptr);
  s.Drop(&a.flow);
  EXPECT_EQ(a.flow.list, SendScheduler::Flow::List::none);
}

}  // namespace
}  // namespace strand
