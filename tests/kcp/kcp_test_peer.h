// Reaches the control block's private state for the tests and the fuzz target that set it up
// or check it directly: internals(k).cwnd reads and writes k's field, and
// internals(k).parse_ack(sn) runs one internal step. Product code uses KCP's public calls only.
#pragma once

#include <cstdint>
#include <vector>

#include "kcp/kcp.h"

namespace kcp {

// Holds no protocol state of its own: each public field is a reference into one KCP, so a write
// through the peer changes the control block at once, and copies of a peer share that block. The
// KCP must outlive the peer. Reference members also rule out assignment, so a peer cannot be
// pointed at another block later.
class KCPTestPeer {
 public:
  // Binds by name and exact type: a non-const reference accepts no converted value, so a field
  // renamed or changed from uint32_t to int32_t in KCP stops compiling here until both the
  // initializer and the declaration below follow.
  explicit KCPTestPeer(KCP& k)
      : conv(k.conv),
        mtu(k.mtu),
        mss(k.mss),
        state(k.state),
        snd_una(k.snd_una),
        snd_nxt(k.snd_nxt),
        rcv_nxt(k.rcv_nxt),
        ssthresh(k.ssthresh),
        rx_rttvar(k.rx_rttvar),
        rx_srtt(k.rx_srtt),
        rx_rto(k.rx_rto),
        rx_minrto(k.rx_minrto),
        snd_wnd(k.snd_wnd),
        rcv_wnd(k.rcv_wnd),
        rmt_wnd(k.rmt_wnd),
        cwnd(k.cwnd),
        probe(k.probe),
        interval(k.interval),
        ts_flush(k.ts_flush),
        nodelay(k.nodelay),
        ts_probe(k.ts_probe),
        probe_wait(k.probe_wait),
        dead_link(k.dead_link),
        incr(k.incr),
        fastresend(k.fastresend),
        nocwnd(k.nocwnd),
        pace(k.pace),
        stream(k.stream),
        peer_reset(k.peer_reset),
        snd_queue(k.snd_queue),
        rcv_queue(k.rcv_queue),
        snd_buf(k.snd_buf),
        rcv_buf(k.rcv_buf),
        acklist(k.acklist),
        buffer(k.buffer),
        k_(k) {}

  segment newSegment(uint32_t size) { return k_.newSegment(size); }
  // Static because the KCP function it forwards to needs no control block either.
  static void delSegment(segment& seg) { KCP::delSegment(seg); }
  void shrink_buf() { k_.shrink_buf(); }
  void ack_push(uint32_t sn, uint32_t ts) { k_.ack_push(sn, ts); }
  uint16_t wnd_unused() const { return k_.wnd_unused(); }
  void parse_una(uint32_t una) { k_.parse_una(una); }
  void parse_ack(uint32_t sn) { k_.parse_ack(sn); }
  void parse_fastack(uint32_t sn, uint32_t ts) { k_.parse_fastack(sn, ts); }
  void parse_data(const segment& seg) { k_.parse_data(seg); }
  void update_ack(int32_t rtt) { k_.update_ack(rtt); }

  // Even a const peer can write through these, since constness does not reach past a reference.
  uint32_t& conv;
  uint32_t& mtu;
  uint32_t& mss;
  uint32_t& state;
  uint32_t& snd_una;
  uint32_t& snd_nxt;
  uint32_t& rcv_nxt;
  uint32_t& ssthresh;
  int32_t& rx_rttvar;
  int32_t& rx_srtt;
  uint32_t& rx_rto;
  uint32_t& rx_minrto;
  uint32_t& snd_wnd;
  uint32_t& rcv_wnd;
  uint32_t& rmt_wnd;
  uint32_t& cwnd;
  uint32_t& probe;
  uint32_t& interval;
  uint32_t& ts_flush;
  uint32_t& nodelay;
  uint32_t& ts_probe;
  uint32_t& probe_wait;
  uint32_t& dead_link;
  uint32_t& incr;
  int32_t& fastresend;
  int32_t& nocwnd;
  int32_t& pace;
  int32_t& stream;
  bool& peer_reset;
  // The queues are the live ones, not snapshots. When a session owns the block, read them under
  // its lock, as the listener test does by counting rcv_buf inside withKCP.
  Ring<segment>& snd_queue;
  Ring<segment>& rcv_queue;
  Ring<segment>& snd_buf;
  Ring<segment>& rcv_buf;
  // Bound to the vector object, not its storage, so the reference survives a reallocation;
  // pointers to elements do not.
  std::vector<ackItem>& acklist;
  std::vector<uint8_t>& buffer;

 private:
  KCP& k_;
};

inline KCPTestPeer internals(KCP& k) { return KCPTestPeer(k); }

}  // namespace kcp
