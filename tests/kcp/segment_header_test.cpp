/*
 * Checks the segment header codec against a fixed byte image, then walks buffers of concatenated
 * segments and compares both the segments handed out and the reason the walk ended. The append
 * helpers build those buffers with the same Encode that the first test pins down, so a layout
 * error shows there first. Apart from the empty one, the walk cases share two whole segments and
 * differ only in what follows them.
 */
#include "kcp/segment_header.h"

#include <gtest/gtest.h>

#include <vector>

namespace kcp {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(SegmentHeader, LaysOutItsFieldsInWireOrderLittleEndian) {
  // The bytes within each wide field differ, so a wrong byte order shows: 0x0A09 must come out as
  // 09 0A.
  const segmentHeader h{0x04030201, CMD_ACK, 7, 0x0A09, 0x0E0D0C0B, 0x1211100F, 0x16151413,
                        0x1A191817};
  // The spare 0xEE byte must survive, which proves that Encode writes nothing past the header.
  Bytes b(SEGMENT_HEADER_SIZE + 1, 0xEE);
  EXPECT_EQ(h.Encode(b.data()), b.data() + SEGMENT_HEADER_SIZE);
  const Bytes want = {0x01, 0x02, 0x03, 0x04, CMD_ACK, 7,    0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E,
                      0x0F, 0x10, 0x11, 0x12, 0x13,    0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A,
                      0xEE};
  EXPECT_EQ(b, want);
  const segmentHeader d = segmentHeader::Decode(b.data());
  EXPECT_EQ(d.conv, h.conv);
  EXPECT_EQ(d.cmd, h.cmd);
  EXPECT_EQ(d.frg, h.frg);
  EXPECT_EQ(d.wnd, h.wnd);
  EXPECT_EQ(d.ts, h.ts);
  EXPECT_EQ(d.sn, h.sn);
  EXPECT_EQ(d.una, h.una);
  EXPECT_EQ(d.len, h.len);
}

constexpr uint32_t CONV = 0xC0FFEE;

// Takes len apart from the payload so that a header can claim more than follows it; the overrun
// case claims 2 bytes and supplies 1.
void append(Bytes& d, uint32_t conv, uint8_t cmd, uint32_t sn, const Bytes& payload,
            uint32_t len) {
  // Kept as an offset because resize may move the buffer.
  const size_t at = d.size();
  d.resize(at + SEGMENT_HEADER_SIZE);
  segmentHeader{conv, cmd, 0, 32, 1000, sn, 0, len}.Encode(d.data() + at);
  d.insert(d.end(), payload.begin(), payload.end());
}
void append(Bytes& d, uint32_t conv, uint8_t cmd, uint32_t sn, const Bytes& payload = {}) {
  append(d, conv, cmd, sn, payload, static_cast<uint32_t>(payload.size()));
}

TEST(SegmentWalk, GivesEachSegmentAndTellsWhyItStopped) {
  using stop = segmentWalk::stop;
  struct sample {
    const char* name;
    Bytes bytes;
    std::vector<uint32_t> sns;  // of the segments walked
    stop why;
  };
  Bytes two;
  append(two, CONV, CMD_PUSH, 1, {'a', 'b', 'c'});
  append(two, CONV, CMD_ACK, 2);
  // Works on a copy, so one case's tail never reaches the next.
  auto with = [&](auto add) {
    Bytes d = two;
    add(d);
    return d;
  };
  // The two command cases sit at the edges of the accepted range: CMD_PUSH - 1 stops the walk,
  // CMD_WINDOW_SIZE does not.
  const std::vector<sample> samples = {
      {"empty", {}, {}, stop::end},
      {"two whole segments", two, {1, 2}, stop::end},
      {"a few bytes left over", with([](Bytes& d) { d.insert(d.end(), 5, 0); }), {1, 2},
       stop::trailing},
      {"another conversation", with([](Bytes& d) { append(d, CONV + 1, CMD_PUSH, 3); }), {1, 2},
       stop::foreign},
      {"a payload past the end", with([](Bytes& d) { append(d, CONV, CMD_PUSH, 3, {'x'}, 2); }),
       {1, 2}, stop::overrun},
      {"an unknown command", with([](Bytes& d) { append(d, CONV, CMD_PUSH - 1, 3); }), {1, 2},
       stop::unknownCommand},
      {"the last known command", with([](Bytes& d) { append(d, CONV, CMD_WINDOW_SIZE, 3); }),
       {1, 2, 3}, stop::end},
  };
  for (const sample& s : samples) {
    segmentWalk walk(s.bytes.data(), s.bytes.size(), CONV);
    std::vector<uint32_t> sns;
    segmentHeader h;
    const uint8_t* payload = nullptr;
    while (walk.Next(&h, &payload)) {
      sns.push_back(h.sn);
      if (h.sn == 1) {
        EXPECT_EQ(Bytes(payload, payload + h.len), Bytes({'a', 'b', 'c'})) << s.name;
      }
    }
    // A segment that stops the walk must not be handed out, hence {1, 2} without the 3.
    EXPECT_EQ(sns, s.sns) << s.name;
    EXPECT_EQ(walk.Stopped(), s.why) << s.name;
    EXPECT_FALSE(walk.Next(&h)) << s.name << ": a stopped walk stays stopped";
  }
}

}  // namespace
}  // namespace kcp
