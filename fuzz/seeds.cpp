// Writes the seed inputs of every fuzz target into fuzz/corpus/<target>/, built with the
// project's own encoders (segments, FEC groups, frames, compressed chunks), so that each
// target starts from well-formed traffic. Run from the repository root: fuzz_seeds [dir].
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/endian.h"
#include "fuzz/scripted_stream.h"
#include "kcp/fec.h"
#include "kcp/kcp.h"
#include "strand/frame.h"
#include "tunnel/compstream.h"

namespace {

using Bytes = std::vector<uint8_t>;
// put() reads this on each call, so main replaces it before the first seed is written.
std::string root = "fuzz/corpus";

void put(const std::string& target, const std::string& name, const Bytes& b) {
  std::string dir = root + "/" + target;
  // mkdir makes a single level, so the parent of root must exist already. The results are ignored
  // because an existing directory is fine; a real failure shows up at fopen, which reports it and
  // skips this seed.
  mkdir(root.c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  std::string path = dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::perror(path.c_str());
    return;
  }
  std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
}

void u8(Bytes& b, uint8_t v) { b.push_back(v); }
// fuzz::Input takes the low byte first, so the byte order written here and in u32 has to agree
// with that.
void u16(Bytes& b, uint16_t v) {
  uint8_t t[2];
  base::PutU16(t, v);
  b.insert(b.end(), t, t + 2);
}
void u32(Bytes& b, uint32_t v) {
  uint8_t t[4];
  base::PutU32(t, v);
  b.insert(b.end(), t, t + 4);
}
void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The payload directly follows the header, so results can be appended to one another to form a
// datagram of several segments. frg counts the fragments still to come, 1 then 0 for a message in
// two parts. The default ts equals the starting time of the clock in kcp_input_fuzz.
Bytes segment(uint32_t conv, uint8_t cmd, uint32_t sn, uint32_t una, const Bytes& payload,
              uint8_t frg = 0, uint32_t ts = 1000) {
  kcp::segment s;
  s.conv = conv;
  s.cmd = cmd;
  s.frg = frg;
  s.wnd = 128;
  s.ts = ts;
  s.sn = sn;
  s.una = una;
  s.len = static_cast<uint32_t>(payload.size());
  Bytes out(kcp::SEGMENT_HEADER_SIZE);
  s.encode(out.data());
  append(out, payload);
  return out;
}

// ---- control block ----
constexpr uint32_t CONV = 0x4E56524F;

// Follows the draws of case 0 in the target: opcode, how, length, bytes. The target takes the
// length modulo 1600, so a datagram of 1600 bytes or more would be cut short and its remainder
// read as opcodes.
void kcpOpInput(Bytes& b, const Bytes& datagram, uint8_t how = 0) {
  u8(b, 0);
  u8(b, how);
  u16(b, static_cast<uint16_t>(datagram.size()));
  append(b, datagram);
}

void kcpSeeds() {
  const std::string t = "kcp_input_fuzz";
  // Same order as the target's set-up draws: cfg, then both windows (0x77 gives 113 each), then an
  // mtu of 1350 above kcp::MTU_MIN.
  auto header = [](uint8_t cfg) {
    Bytes b;
    u8(b, cfg);
    u8(b, 0x77);
    u16(b, 1400 - 50);
    return b;
  };
  {  // in-order data, a fragmented message, then a receive
    Bytes b = header(0x02);
    kcpOpInput(b, segment(CONV, kcp::CMD_PUSH, 0, 0, text("hello")));
    Bytes frag = segment(CONV, kcp::CMD_PUSH, 1, 0, text("part one "), 1);
    append(frag, segment(CONV, kcp::CMD_PUSH, 2, 0, text("part two"), 0));
    kcpOpInput(b, frag, 2);
    // Opcode 4 receives. It appears twice because bit 0 of cfg is clear, so stream mode is off and
    // one call returns one message: first "hello", then the two joined fragments.
    u8(b, 4);
    u16(b, 4000);
    u8(b, 4);
    u16(b, 4000);
    put(t, "data-in-order", b);
  }
  {  // out of order with a gap filled later, and a duplicate
    Bytes b = header(0x03);
    // Serials 2 and 1 wait in rcv_buf until 0 closes the gap and rcv_nxt moves to 3; the second 1
    // then lies behind the window.
    kcpOpInput(b, segment(CONV, kcp::CMD_PUSH, 2, 0, Bytes(300, 'c')));
    kcpOpInput(b, segment(CONV, kcp::CMD_PUSH, 1, 0, Bytes(300, 'b')));
    kcpOpInput(b, segment(CONV, kcp::CMD_PUSH, 0, 0, Bytes(300, 'a')));
    kcpOpInput(b, segment(CONV, kcp::CMD_PUSH, 1, 0, Bytes(300, 'b')));
    u8(b, 4);
    u16(b, 2000);
    put(t, "data-reordered", b);
  }
  {  // our data out, then acknowledgements, a window probe and a clock step
    Bytes b = header(0x26);
    // Opcode 3 queues the data and opcode 5 flushes it. Both must precede the acknowledgements,
    // which would otherwise find nothing in flight.
    u8(b, 3);
    u16(b, 5000);
    u8(b, 5);
    u8(b, 7);
    u16(b, 40);
    // The data left at clock 1000 and the step of 40 made it 1040, so echoing ts 1000 means a
    // round trip of 40 ms.
    Bytes acks = segment(CONV, kcp::CMD_ACK, 0, 1, {}, 0, 1000);
    append(acks, segment(CONV, kcp::CMD_ACK, 2, 1, {}, 0, 1000));
    append(acks, segment(CONV, kcp::CMD_WINDOW_PROBE, 0, 1, {}));
    kcpOpInput(b, acks);
    u8(b, 7);
    u16(b, 500);
    u8(b, 5);
    // una 4 acknowledges all serials below 4 at once, without an ACK segment for each.
    kcpOpInput(b, segment(CONV, kcp::CMD_WINDOW_SIZE, 0, 4, {}));
    u8(b, 6);
    put(t, "send-ack", b);
  }
}

// ---- FEC decoder ----
void fecSeeds() {
  const std::string t = "fec_decoder_fuzz";
  const int d = 3, p = 2;
  // Inverse of the target's decoding, which adds 1 to each field: 3 and 2 are stored as 2 and 1,
  // giving 0x12.
  const uint8_t cfg = static_cast<uint8_t>((d - 1) | ((p - 1) << 4));
  auto enc = kcp::newFECEncoder(d, p, 0);
  std::vector<Bytes> shards;
  for (int i = 0; i < d; i++) {
    Bytes s(kcp::FEC_HEADER_SIZE_PLUS2 + 40 + 30 * i, static_cast<uint8_t>('a' + i));
    // The copy into shards comes after encode, so that it includes the header encode fills in.
    // Parity is returned only with the third shard, which leaves data at indexes 0 to 2 and parity
    // at 3 and 4.
    auto parity = enc->encode(s);
    shards.push_back(s);
    for (const auto& q : parity) shards.emplace_back(q.begin(), q.end());
  }
  auto raw = [&](const std::vector<int>& order, const std::string& name) {
    Bytes b;
    u8(b, cfg);
    for (int i : order) {
      const Bytes& s = shards[i];
      // The target adds FEC_HEADER_SIZE to the length it draws, so it is taken off here; otherwise
      // each shard would swallow the start of the next.
      u16(b, static_cast<uint16_t>(s.size() - kcp::FEC_HEADER_SIZE));
      append(b, s);
    }
    put(t, name, b);
  };
  raw({0, 1, 2, 3, 4}, "group-complete");
  // Three distinct shards are enough to restore a group. This order lacks data shard 1 and the
  // next lacks 0 and 2, while the duplicates amount to two distinct shards, too few to rebuild
  // anything.
  raw({0, 3, 2}, "group-one-lost");
  raw({4, 3, 1}, "group-two-lost");
  raw({0, 0, 1, 1}, "duplicates");
  {  // round trip: three data datagrams, then an order and a count of arrivals
    Bytes b;
    u8(b, cfg | 0x80);
    // Start of the encoder's numbering: 7 % 1000 * 5 = 35, a multiple of the group size, so the
    // data begins a new group.
    u32(b, 7);
    for (int i = 0; i < d; i++) {
      // Payload length only, since the target adds FEC_HEADER_SIZE_PLUS2 itself.
      u16(b, static_cast<uint16_t>(50 + 20 * i));
      append(b, Bytes(50 + 20 * i, static_cast<uint8_t>('k' + i)));
    }
    for (int i = 0; i < d + p; i++) u8(b, static_cast<uint8_t>(i * 3 + 1));
    u8(b, static_cast<uint8_t>(d));
    put(t, "round-trip", b);
  }
}

// ---- whole session input ----
void sessionSeeds() {
  const std::string t = "session_input_fuzz";
  auto datagram = [](Bytes& b, uint8_t how, const Bytes& body) {
    u8(b, how);
    u16(b, static_cast<uint16_t>(body.size()));
    append(b, body);
  };
  {  // no FEC, AES: data, a fragmented message, acknowledgements; reads in between
    Bytes b;
    u8(b, 0x08 | 0x40);
    u8(b, 0x06 | (8 << 3));
    datagram(b, 0x03, segment(0, kcp::CMD_PUSH, 0, 0, text("first datagram")));
    Bytes two = segment(0, kcp::CMD_PUSH, 1, 0, Bytes(200, 'x'), 1);
    append(two, segment(0, kcp::CMD_PUSH, 2, 0, Bytes(100, 'y'), 0));
    datagram(b, 0x03, two);
    u8(b, 0xC0);
    u16(b, 100);
    u8(b, 0xE0);
    u16(b, 3000);
    datagram(b, 0x03, segment(0, kcp::CMD_ACK, 0, 1, {}));
    datagram(b, 0x00, Bytes(60, 0x5a));  // a forged datagram
    put(t, "plain-aes", b);
  }
  {  // FEC 3+2 without a cipher: data shards through the decoder, parity behind them
    Bytes b;
    // Here p - 1 sits in the low bits and d - 1 from bit 4 up, the reverse of fecSeeds; the result
    // is 0x23.
    const uint8_t cfg = 0x01 | ((2 - 1) << 1) | ((3 - 1) << 4);
    u8(b, cfg);
    u8(b, 0x02);
    auto enc = kcp::newFECEncoder(3, 2, 0);
    for (uint32_t sn = 0; sn < 3; sn++) {
      Bytes seg = segment(0, kcp::CMD_PUSH, sn, 0, Bytes(80 + sn * 10, static_cast<uint8_t>(sn)));
      Bytes shard(kcp::FEC_HEADER_SIZE_PLUS2);
      append(shard, seg);
      // Has to run before the shard is written out, because the header space is still zero until
      // then.
      auto parity = enc->encode(shard);
      datagram(b, 0x03, shard);
      // The loop body runs only for the third shard, so both parity datagrams follow all the data.
      for (const auto& q : parity) datagram(b, 0x01, Bytes(q.begin(), q.end()));
    }
    u8(b, 0xC0);
    u16(b, 2000);
    put(t, "fec-group", b);
  }
}

// ---- multiplexer ----
Bytes frame(uint8_t cmd, uint32_t sid, const Bytes& data = {}, uint8_t ver = 1) {
  Bytes out(strand::HEADER_SIZE + data.size());
  strand::Frame f = strand::newFrame(cmd, sid, data);
  // Replaces the version newFrame chose, which lets a seed carry a wrong one.
  f.ver = ver;
  strand::encodeFrame(f, out.data());
  return out;
}

void muxSeeds() {
  const std::string t = "mux_recv_fuzz";
  auto start = [](uint8_t cfg) {
    Bytes b;
    u8(b, cfg);
    // Seeds the piece sizes of the scriptedStream; what follows these five bytes is the peer's
    // wire data.
    u32(b, 0x12345);
    return b;
  };
  {  // a client session: the peer opens 2, sends on 2 and on our 3, pings, ends 2
    Bytes b = start(0x00);
    append(b, frame(strand::cmdOpen, 2));
    append(b, frame(strand::cmdData, 2, text("GET / HTTP/1.1\r\n\r\n")));
    append(b, frame(strand::cmdData, 3, Bytes(4096, 'z')));
    append(b, frame(strand::cmdPing, 0));
    append(b, frame(strand::cmdEnd, 2));
    append(b, frame(strand::cmdEnd, 3));
    put(t, "client-streams", b);
  }
  {  // a server session with a small budget, data beyond it, then a bad version
    Bytes b = start(0x80 | 0x01 | (4 << 1));
    append(b, frame(strand::cmdOpen, 3));
    for (int i = 0; i < 4; i++) append(b, frame(strand::cmdData, 3, Bytes(1500, 'q')));
    append(b, frame(strand::cmdData, 99, text("unknown stream")));
    append(b, frame(strand::cmdPing, 0, {}, 2));
    put(t, "server-budget", b);
  }
  {
    Bytes b = start(0x00);
    append(b, frame(7, 1));  // an unknown command ends the session
    put(t, "unknown-command", b);
  }
}

// ---- compressed stream ----
Bytes compress(const std::vector<Bytes>& writes) {
  // The last argument makes the sink keep what it is given. All writes share one compStream, so
  // the result has a single stream identifier, at its front.
  auto sink = std::make_shared<fuzz::scriptedStream>(std::span<const uint8_t>{}, 1, true);
  tunnel::compStream cs(sink);
  for (const Bytes& w : writes) cs.Write(w.data(), w.size());
  return sink->Written();
}

void compSeeds() {
  const std::string t = "compstream_read_fuzz";
  Bytes random(3000);
  // A fixed generator start gives the same bytes on each run. They barely compress, in contrast to
  // the 6000 bytes of repeated, so both kinds of data chunk can appear. The low bits of such a
  // generator have short periods, hence the shift by 16.
  uint32_t x = 1;
  for (auto& c : random) {
    x = x * 1103515245u + 12345u;
    c = static_cast<uint8_t>(x >> 16);
  }
  std::string repeated;
  for (int i = 0; i < 200; i++) repeated += "the same line again and again\n";
  {
    Bytes b;
    // An even mode byte selects raw mode, in which everything after the seed is read as wire
    // bytes.
    u8(b, 0);
    u32(b, 99);
    append(b, compress({text(repeated), random, text("tail")}));
    put(t, "raw-mixed", b);
  }
  {  // padding and a skippable chunk between data chunks
    Bytes b;
    u8(b, 0);
    u32(b, 5);
    Bytes wire = compress({text("before")});
    append(b, wire);
    // A chunk is a type byte, a three-byte little-endian length and the body: here padding with 3
    // bytes, then a skippable chunk with 1.
    append(b, Bytes{0xfe, 3, 0, 0, 0, 0, 0});
    append(b, Bytes{0x80, 1, 0, 0, 9});
    // The identifier takes 10 bytes, a 4-byte chunk header and a 6-byte body, and is cut off
    // below.
    Bytes more = compress({text(repeated)});
    append(b, Bytes(more.begin() + 10, more.end()));  // without a second identifier
    put(t, "raw-skippable", b);
  }
  {
    Bytes b;
    // Bit 0 selects the round trip, bit 1 repetition, and the high nibble 2 means 1 + 2 = 3 copies
    // of each piece.
    u8(b, 3 | (2 << 4));
    u32(b, 7);
    // The two length bytes stand for 1 * 600 + 50 = 650, the size of the piece; 0 and 200 below
    // stand for 200.
    u8(b, 1);
    u8(b, 50);
    append(b, text(repeated.substr(0, 650)));
    u8(b, 0);
    u8(b, 200);
    append(b, Bytes(random.begin(), random.begin() + 200));
    put(t, "round-trip", b);
  }
}

// ---- options, configuration file, command line ----
void textSeeds() {
  put("plugin_options_fuzz", "typical",
      text("remoteaddr=203.0.113.5:29900;key=it's a secret;crypt=aes;mode=fast2;nocomp"));
  // After the C++ escapes the text reads key=a\;b\=c\\d, which parses to the value a;b=c\d. V is
  // an option without a value.
  put("plugin_options_fuzz", "escapes", text("key=a\\;b\\=c\\\\d;conn=4;V;mtu=1200;dscp=46"));
  put("plugin_options_fuzz", "trailing-escape", text("key=abc\\"));
  put("json_config_fuzz", "full",
      text("{\"localaddr\":\":12948\",\"remoteaddr\":\"vps:29900\",\"key\":\"k\",\"crypt\":"
           "\"aes\",\"mode\":\"fast\",\"conn\":1,\"autoexpire\":60,\"scavengettl\":600,\"mtu\":"
           "1350,\"sndwnd\":128,\"rcvwnd\":512,\"datashard\":10,\"parityshard\":3,\"dscp\":0,"
           "\"nocomp\":false,\"acknodelay\":false,\"nodelay\":0,\"interval\":50,\"resend\":0,"
           "\"nc\":0,\"sockbuf\":4194304,\"keepalive\":10,\"log\":\"\",\"snmplog\":\"\","
           "\"snmpperiod\":60,\"vpn\":true}\n"));
  // Covers a name in another letter case, a null, a negative number, a number in place of a
  // boolean and an unknown member.
  put("json_config_fuzz", "case-and-types",
      text("{\"MTU\": 1200, \"Key\": null, \"conn\": -3, \"nocomp\": 1, \"extra\": [1,2]}"));
  // Zero bytes go between arguments only, as the target adds the unfinished last one itself. An
  // empty last argument would be lost.
  auto argv = [](const std::vector<std::string>& a) {
    Bytes b;
    for (size_t i = 0; i < a.size(); i++) {
      if (i) b.push_back(0);
      append(b, text(a[i]));
    }
    return b;
  };
  put("command_line_fuzz", "typical",
      argv({"-l", "127.0.0.1:1080", "--remoteaddr=203.0.113.5:29900", "-key", "secret", "-nocomp",
            "-mode", "fast3", "-ds", "5", "-ps", "2", "-V", "-conn=2"}));
  put("command_line_fuzz", "help", argv({"-h"}));
  put("command_line_fuzz", "bad-int", argv({"-mtu", "12x"}));
  put("command_line_fuzz", "stops", argv({"-nocomp=false", "--", "-mtu", "1"}));
}

// ---- netd resolver replies (big-endian fields, sockaddrs in this machine's layout) ----
void netdSeeds() {
  const std::string t = "netd_reply_fuzz";
  auto be32 = [](Bytes& b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
  };
  auto record = [&](Bytes& b, const void* sa, uint32_t len, const std::string& name) {
    const uint32_t family = reinterpret_cast<const sockaddr*>(sa)->sa_family;
    // The 1 announces an address; flags, family, socket type, protocol and address length follow.
    // The family is read from sa itself, so the two agree.
    for (uint32_t v : {1u, 0u, family, uint32_t{SOCK_DGRAM}, uint32_t{IPPROTO_UDP}, len})
      be32(b, v);
    b.insert(b.end(), static_cast<const uint8_t*>(sa), static_cast<const uint8_t*>(sa) + len);
    // The length counts the terminating zero, so "server.example" gives 15; 0 means no name.
    be32(b, name.empty() ? 0 : static_cast<uint32_t>(name.size() + 1));
    if (!name.empty()) append(b, Bytes(name.c_str(), name.c_str() + name.size() + 1));
  };
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(29900);
  inet_pton(AF_INET, "203.0.113.7", &v4.sin_addr);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(29900);
  inet_pton(AF_INET6, "2001:db8::7", &v6.sin6_addr);
  // Length 4 takes in the literal's terminating zero, so the reply code fills four bytes.
  Bytes b = text(std::string("222", 4));
  record(b, &v4, sizeof v4, "server.example");
  record(b, &v6, sizeof v6, "");
  // A 0 where the next record's 1 would stand ends the list.
  be32(b, 0);
  put(t, "two-addrs", b);
  b = text(std::string("401", 4));
  be32(b, 7);
  put(t, "refused", b);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) root = argv[1];
  kcpSeeds();
  fecSeeds();
  sessionSeeds();
  muxSeeds();
  compSeeds();
  textSeeds();
  netdSeeds();
  return 0;
}
