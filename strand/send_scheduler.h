// The order in which a session's send task serves the writes queued by its streams. Each
// stream is a flow. A flow that starts writing after a pause goes ahead of the flows that
// always have data, for one turn; flows with data take turns of `quantum` bytes each (deficit
// round robin), so bulk streams share by bytes and a short request or reply waits behind at
// most one turn, not behind everything a download has queued. The writes of one flow leave in
// the order they were queued. Not thread-safe: the session's send lock guards every call.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace strand {

class SendScheduler {
 public:
  struct Flow;
  // One queued write; the caller embeds it in its own request and keeps it alive while it is
  // queued.
  struct Item {
    Flow* flow = nullptr;
    Item* next = nullptr;
    Item* prev = nullptr;
  };
  // A flow stays listed for a while after its queue empties (until its next turn comes), so
  // that a stream writing again at once keeps its place and its debt rather than counting as
  // one that paused. Whoever owns a flow drops it before the flow's memory goes.
  struct Flow {
    Item* head = nullptr;
    Item* tail = nullptr;
    Flow* next = nullptr;
    Flow* prev = nullptr;
    int64_t deficit = 0;
    enum class List : uint8_t { none, fresh, old } list = List::none;
  };

  explicit SendScheduler(int64_t quantum) : quantum_(quantum) {}
  SendScheduler(const SendScheduler&) = delete;
  SendScheduler& operator=(const SendScheduler&) = delete;

  // Appends item to flow's queue; a flow not listed joins the fresh ones.
  void Push(Flow* flow, Item* item);
  // Takes the item whose turn it is out of its flow's queue and sets *budget to the bytes it
  // may send in this turn (always > 0); nullptr when nothing is queued.
  Item* Take(int64_t* budget);
  // Charges bytes sent for an item taken from flow; with item, it goes back to the front of
  // its flow's queue (it has more to send). REQUIRES: flow still listed, item taken from it.
  void Sent(Flow* flow, int64_t bytes, Item* item);
  // Withdraws a queued item whose writer stopped waiting.
  void Remove(Item* item);
  // Unlinks flow. REQUIRES: its queue is empty.
  void Drop(Flow* flow);
  bool Empty() const { return queued_ == 0; }
  // Calls fn(item) for every queued item.
  template <class Fn>
  void ForEachQueued(Fn fn) {
    for (FlowList* l : {&fresh_, &old_}) {
      for (Flow* f = l->head; f; f = f->next) {
        for (Item* i = f->head; i; i = i->next) fn(i);
      }
    }
  }

 private:
  struct FlowList {
    Flow* head = nullptr;
    Flow* tail = nullptr;
  };
  FlowList& listOf(const Flow* f) { return f->list == Flow::List::fresh ? fresh_ : old_; }
  void link(Flow* f, Flow::List which);
  void unlink(Flow* f);

  const int64_t quantum_;
  FlowList fresh_;
  FlowList old_;
  int64_t queued_ = 0;
};

}  // namespace strand
