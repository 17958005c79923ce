#include "strand/send_scheduler.h"

#include <cassert>

namespace strand {

void SendScheduler::link(Flow* f, Flow::List which) {
  f->list = which;
  FlowList& l = listOf(f);
  f->prev = l.tail;
  f->next = nullptr;
  (l.tail ? l.tail->next : l.head) = f;
  l.tail = f;
}

void SendScheduler::unlink(Flow* f) {
  if (f->list == Flow::List::none) return;
  FlowList& l = listOf(f);
  (f->prev ? f->prev->next : l.head) = f->next;
  (f->next ? f->next->prev : l.tail) = f->prev;
  f->next = f->prev = nullptr;
  f->list = Flow::List::none;
}

void SendScheduler::Push(Flow* flow, Item* item) {
  item->flow = flow;
  item->next = nullptr;
  item->prev = flow->tail;
  (flow->tail ? flow->tail->next : flow->head) = item;
  flow->tail = item;
  ++queued_;
  if (flow->list == Flow::List::none) {
    flow->deficit = quantum_;
    link(flow, Flow::List::fresh);
  }
}

SendScheduler::Item* SendScheduler::Take(int64_t* budget) {
  if (queued_ == 0) return nullptr;
  for (;;) {
    const bool fromFresh = fresh_.head != nullptr;
    Flow* f = fromFresh ? fresh_.head : old_.head;
    assert(f);
    if (f->deficit <= 0) {
      f->deficit += quantum_;
      unlink(f);
      link(f, Flow::List::old);
      continue;
    }
    if (!f->head) {
      // Its writer paused. A fresh flow that paused joins the others, so that writing in
      // small pieces never keeps a stream ahead of them; one found idle again at its turn
      // leaves the lists and counts as fresh when it writes next.
      unlink(f);
      if (fromFresh && old_.head) link(f, Flow::List::old);
      continue;
    }
    Item* item = f->head;
    f->head = item->next;
    (f->head ? f->head->prev : f->tail) = nullptr;
    item->next = item->prev = nullptr;
    --queued_;
    *budget = f->deficit;
    return item;
  }
}

void SendScheduler::Sent(Flow* flow, int64_t bytes, Item* item) {
  flow->deficit -= bytes;
  if (!item) return;
  if (flow->list == Flow::List::none) link(flow, Flow::List::fresh);
  item->flow = flow;
  item->prev = nullptr;
  item->next = flow->head;
  (flow->head ? flow->head->prev : flow->tail) = item;
  flow->head = item;
  ++queued_;
}

void SendScheduler::Remove(Item* item) {
  Flow* f = item->flow;
  (item->prev ? item->prev->next : f->head) = item->next;
  (item->next ? item->next->prev : f->tail) = item->prev;
  item->next = item->prev = nullptr;
  --queued_;
}

void SendScheduler::Drop(Flow* flow) {
  assert(!flow->head);
  unlink(flow);
}

}  // namespace strand
