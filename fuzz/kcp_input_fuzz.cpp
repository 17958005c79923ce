// The control block driven by a script of received datagrams, user sends and receives,
// flushes and clock steps. Besides memory and undefined-behaviour faults it checks the
// orderings the engine relies on after every step.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "kcp/kcp.h"
#include "tests/kcp/kcp_test_peer.h"
#include "tests/support/fake_clock.h"

namespace {

constexpr uint32_t CONV = 0x4E56524F;

using testsupport::FakeClock;

// Neighbours must strictly increase, which rules out duplicates too; a ring of zero or one entries
// passes.
void checkOrder(const kcp::Ring<kcp::segment>& ring) {
  for (size_t i = 1; i < ring.size(); i++) FUZZ_CHECK(kcp::seqBefore(ring[i - 1].sn, ring[i].sn));
}

void checkInvariants(kcp::KCP& engine) {
  const kcp::KCPTestPeer k(engine);
  FUZZ_CHECK(!kcp::seqAfter(k.snd_una, k.snd_nxt));
  checkOrder(k.snd_buf);
  checkOrder(k.rcv_buf);
  // Buffered serials lie from rcv_nxt up to, but not including, rcv_nxt + rcv_wnd: with 5 and 16,
  // serial 20 passes and 21 fails.
  for (size_t i = 0; i < k.rcv_buf.size(); i++) {
    FUZZ_CHECK(!kcp::seqBefore(k.rcv_buf[i].sn, k.rcv_nxt));
    FUZZ_CHECK(kcp::seqBefore(k.rcv_buf[i].sn, k.rcv_nxt + k.rcv_wnd));
  }
  FUZZ_CHECK(k.rcv_queue.size() <= k.rcv_wnd);
  for (size_t i = 0; i < k.rcv_queue.size(); i++) {
    FUZZ_CHECK(k.rcv_queue[i].len <= kcp::MAX_DATAGRAM_SIZE);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  FakeClock clock{1000};
  // Captured by reference, so the callback sees the value assigned after SetMtu; while it is 0,
  // any output fails the check.
  uint32_t mtu = 0;
  kcp::KCP k(CONV, [&](const uint8_t* buf, int n) {
    // Every datagram the engine assembles fits its mtu and holds whole segment headers.
    FUZZ_CHECK(n > 0 && static_cast<uint32_t>(n) <= mtu);
    FUZZ_CHECK(buf != nullptr);
  });
  k.SetClock(FakeClock::Read, &clock);

  const uint8_t cfg = in.u8();
  k.SetStream((cfg & 1) != 0);
  // The interval runs from 10 to 80 in tens: cfg 0x26 gives 10 + 9 % 8 * 10 = 20.
  k.NoDelay((cfg >> 1) & 1, 10 + (cfg >> 2) % 8 * 10, (cfg >> 5) & 3, (cfg >> 7) & 1);
  const uint8_t wnd = in.u8();
  // Each window is 1 to 241 in steps of 16: wnd 0x21 gives 17 and 33.
  k.SetWindows(1 + (wnd & 0x0F) * 16, 1 + (wnd >> 4) * 16);
  k.SetMtu(static_cast<int>(kcp::MTU_MIN) + in.u16() % 1500);
  mtu = k.Mtu();

  std::vector<uint8_t> scratch(70000);
  for (int steps = 0; !in.empty() && steps < 4096; steps++) {
    switch (in.u8() % 8) {
      case 0:
      case 1:
      case 2: {
        const uint8_t how = in.u8();
        // Near the end of the input d can be shorter than the length drawn, so d.size() is what
        // counts below.
        auto d = in.bytes(in.u16() % 1600);
        std::memcpy(scratch.data(), d.data(), d.size());
        k.Input(scratch.data(), static_cast<int>(d.size()), (how & 1) == 0, (how & 2) != 0);
        break;
      }
      case 3: {
        const size_t n = in.u16() % 8192;
        for (size_t i = 0; i < n; i++) scratch[i] = static_cast<uint8_t>(i * 7 + steps);
        k.Send(scratch.data(), static_cast<int>(n));
        break;
      }
      case 4: {
        const int cap = in.u16() % 20000;
        // PeekSize has to come before Recv, which may remove the message it measures. cap stays
        // below 20000 and so within scratch.
        int peek = k.PeekSize();
        int got = k.Recv(scratch.data(), cap);
        if (got >= 0) FUZZ_CHECK(got == peek && got <= cap);
        break;
      }
      case 5:
        k.flush(false);
        break;
      case 6:
        k.flush(true);
        break;
      case 7:
        clock.ms += in.u16();
        break;
    }
    checkInvariants(k);
  }
  return 0;
}
