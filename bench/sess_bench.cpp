// Loopback throughput of one session pair (a dialled session and the one its listener
// accepted), beside the raw rate of 1400-byte UDP datagrams measured in the same run. The pair
// runs in one process (one scheduler flushes both ends, in lockstep) and, as in real use,
// with the listener in a second process of its own.
#include <benchmark/benchmark.h>
#include <isa-l/crc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kcp/crypt.h"
#include "kcp/listener.h"
#include "kcp/sess.h"
#include "kcp/snmp.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 64 MiB, or 67,108,864 bytes. It is an exact multiple of the 65536-byte chunks the writers send,
// so their loops make 1024 writes and stop at TOTAL without overshooting.
constexpr size_t TOTAL = 64u << 20;
constexpr size_t RAW_DATAGRAM = 1400;

// Binds to port 0 on loopback so the kernel picks a free port, then reads the chosen address back
// with getsockname, because the caller needs it to connect the other socket.
int loopbackSocket(sockaddr_in* addr) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int big = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *addr = a;
  return fd;
}

// Datagrams that arrive per second when one thread sends TOTAL bytes of 1400-byte datagrams
// with one send() each and another receives them.
double rawUdpRate() {
  // The quotient drops the remainder: 67,108,864 / 1400 gives 47,934 datagrams. Datagrams lost on
  // the way lower got and so the rate.
  sockaddr_in ra, sa;
  int rx = loopbackSocket(&ra);
  int tx = loopbackSocket(&sa);
  // Connecting a UDP socket sends nothing. It fixes the destination, which lets the loop below use
  // plain send() without an address.
  connect(tx, reinterpret_cast<sockaddr*>(&ra), sizeof ra);
  const size_t count = TOTAL / RAW_DATAGRAM;
  std::atomic<bool> done{false};
  // Plain variables are enough here: only the receiver thread writes got and last, and this thread
  // reads them after join().
  size_t got = 0;
  Clock::time_point last;
  std::thread receiver([&] {
    std::vector<uint8_t> buf(2048);
    while (got < count) {
      pollfd p{rx, POLLIN, 0};
      // A lossy run never reaches count, so the way out is 200 ms of silence once done is set.
      // Testing done only after a time-out lets datagrams still in the socket buffer be counted
      // first.
      if (poll(&p, 1, 200) <= 0) {
        if (done) break;
        continue;
      }
      if (recv(rx, buf.data(), buf.size(), 0) > 0) {
        got++;
        last = Clock::now();
      }
    }
  });
  std::vector<uint8_t> d(RAW_DATAGRAM, 0x5A);
  auto t0 = Clock::now();
  for (size_t i = 0; i < count; i++) send(tx, d.data(), d.size(), 0);
  done = true;
  receiver.join();
  close(rx);
  close(tx);
  // Measured to the last arrival, not to the join, so the receiver's final 200 ms wait does not
  // count.
  double secs = std::chrono::duration<double>(last - t0).count();
  return static_cast<double>(got) / secs;
}

// The function-local static runs the measurement on the first call only; later benchmarks in this
// process compare against the same figure.
double rawRate() {
  static double rate = rawUdpRate();
  return rate;
}

// The key is fixed so that the serving process, which builds its own cipher, ends up with the same
// one as the dialling process.
std::shared_ptr<kcp::BlockCrypt> makeCipher(bool aes) {
  std::vector<uint8_t> key(32, 0x42);
  return (aes ? kcp::NewAESBlockCrypt(key) : kcp::NewNoneBlockCrypt(key)).crypt;
}

// The measured profile: windows 1024, interval 10, no-delay 1, nocwnd 1; ack is the ACK
// no-delay setting (acknowledgements at once instead of at the next scheduled flush).
void tune(kcp::UDPSession& s, bool ack) {
  s.SetStreamMode(true);
  s.SetWindowSize(1024, 1024);
  s.SetNoDelay(1, 10, 2, 1);
  s.SetACKNoDelay(ack);
}

// Sets up a fresh listener and session pair, then times only the bulk transfer: one thread reads
// at the server end while this one writes.
void BM_SessionPair(benchmark::State& state) {
  const bool aes = state.range(0) != 0;
  const int ds = static_cast<int>(state.range(1));
  const int ps = static_cast<int>(state.range(2));
  const bool ack = state.range(3) != 0;
  const double raw = rawRate();
  auto block = makeCipher(aes);
  for (auto _ : state) {
    auto l = kcp::ListenWithOptions("127.0.0.1:0", block, ds, ps).listener;
    auto client = kcp::DialWithOptions(l->Addr(), block, ds, ps).sess;
    tune(*client, ack);
    client->SetWriteBuffer(8 << 20);
    client->SetReadBuffer(8 << 20);
    const uint8_t hello = 1;
    // This byte gives the listener traffic to accept a session from. It is read back below before
    // the clock starts, so received counts payload alone and can be compared with TOTAL.
    client->Write(&hello, 1);
    auto server = l->Accept(Clock::now() + 5s).sess;
    if (!server) {
      state.SkipWithError("no session accepted");
      return;
    }
    tune(*server, ack);
    server->SetReadBuffer(8 << 20);
    uint8_t one;
    server->Read(&one, 1);

    // The counters are cumulative for the process, so the run's share is the difference from these
    // values. Both ends live here, so both add to it.
    const uint64_t pkts0 = kcp::SharedSnmp.OutPkts;
    const uint64_t retrans0 = kcp::SharedSnmp.RetransSegs;
    std::atomic<size_t> received{0};
    auto t0 = Clock::now();
    std::thread reader([&] {
      std::vector<uint8_t> buf(65536);
      // A stalled stream makes Read return an error at the deadline. The reader then ends, join()
      // returns, and the short count is reported as an incomplete stream.
      server->SetReadDeadline(Clock::now() + 60s);
      while (received < TOTAL) {
        auto r = server->Read(buf.data(), buf.size());
        if (r.err) break;
        received += r.n;
      }
    });
    std::vector<uint8_t> chunk(65536, 0xA5);
    for (size_t sent = 0; sent < TOTAL; sent += chunk.size()) {
      client->Write(chunk.data(), chunk.size());
    }
    reader.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(secs);
    if (received < TOTAL) state.SkipWithError("stream incomplete");
    const double mbs = static_cast<double>(received) / secs / 1e6;
    // Compares payload bytes with raw datagram bytes. For example, 500,000 raw datagrams/s are 700
    // MB/s, so a session moving 350 MB/s has a ratio of 0.5.
    const double rawMbs = raw * RAW_DATAGRAM / 1e6;
    state.counters["MB/s"] = mbs;
    state.counters["dgram/s"] = static_cast<double>(kcp::SharedSnmp.OutPkts - pkts0) / secs;
    state.counters["raw_MB/s"] = rawMbs;
    state.counters["raw_dgram/s"] = raw;
    state.counters["ratio"] = mbs / rawMbs;
    state.counters["retrans"] = static_cast<double>(kcp::SharedSnmp.RetransSegs - retrans0);
    client->Close();
    server->Close();
    l->Close();
  }
}

// Manual time makes the reported figure the transfer time passed to SetIterationTime, leaving out
// dialling, accepting and closing. One iteration already moves the full TOTAL.
BENCHMARK(BM_SessionPair)
    ->ArgNames({"aes", "ds", "ps", "ack"})
    ->Args({0, 0, 0, 0})
    ->Args({1, 0, 0, 0})
    ->Args({1, 10, 3, 0})
    ->Args({0, 0, 0, 1})
    ->Args({1, 0, 0, 1})
    ->Args({1, 10, 3, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One datagram's sealing and opening without the socket: nonce, CRC-32, cipher, each alone and
// together, over a 1400-byte datagram.
void BM_SealDatagram(benchmark::State& state) {
  auto block = makeCipher(state.range(0) != 0);
  std::vector<uint8_t> d(RAW_DATAGRAM, 0x33);
  kcp::nonceMD5 nonce;
  const int part = static_cast<int>(state.range(1));  // 0 all, 1 nonce, 2 crc, 3 cipher
  for (auto _ : state) {
    if (part == 0 || part == 1) nonce.Fill(d.data(), kcp::NONCE_SIZE);
    // The checksum covers the 1380 bytes from offset 20 and is stored at 16 to 19, outside its own
    // range. It has to be written before Encrypt, which covers the whole datagram including the
    // checksum.
    if (part == 0 || part == 2) {
      uint32_t crc = crc32_gzip_refl(0, d.data() + 20, d.size() - 20);
      std::memcpy(d.data() + 16, &crc, 4);
    }
    if (part == 0 || part == 3) block->Encrypt(d, d);
    benchmark::DoNotOptimize(d.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_SealDatagram)
    ->ArgNames({"aes", "part"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({1, 2})
    ->Args({1, 3})
    ->Args({0, 0});

void BM_OpenDatagram(benchmark::State& state) {
  auto block = makeCipher(state.range(0) != 0);
  std::vector<uint8_t> d(RAW_DATAGRAM, 0x33);
  for (auto _ : state) {
    // The CRC fails on these bytes: the cost is the same as for a good datagram.
    benchmark::DoNotOptimize(kcp::openDatagram(*block, d.data(), d.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_OpenDatagram)->ArgName("aes")->Arg(1)->Arg(0);

// The listener side in its own process: accepts one session, reads TOTAL bytes, reports.
int serve(bool aes, int ds, int ps, bool ack) {
  // Talks to the parent over stdin and stdout: one line with the address, one with the byte count,
  // then a wait for input before closing.
  auto block = makeCipher(aes);
  auto l = kcp::ListenWithOptions("127.0.0.1:0", block, ds, ps).listener;
  std::printf("%s\n", l->Addr().c_str());
  // Output to a pipe is fully buffered. Without the flush the parent would wait for the address
  // while this process waits in Accept for the parent to dial.
  std::fflush(stdout);
  auto server = l->Accept(Clock::now() + 10s).sess;
  if (!server) return 1;
  tune(*server, ack);
  server->SetReadBuffer(8 << 20);
  std::vector<uint8_t> buf(65536);
  size_t received = 0;
  server->SetReadDeadline(Clock::now() + 60s);
  // The extra one is the parent's hello byte, which is not read separately here.
  while (received < TOTAL + 1) {
    auto r = server->Read(buf.data(), buf.size());
    if (r.err) break;
    received += r.n;
  }
  std::printf("%zu\n", received);
  std::fflush(stdout);
  // Stay until the parent has read the report, so late acknowledgements still flow.
  std::getchar();
  server->Close();
  l->Close();
  return 0;
}

// Runs this same binary again as the listener, learns its address through a pipe, and times from
// the first write until the child's byte count arrives.
void BM_SessionPairTwoProcesses(benchmark::State& state) {
  const bool aes = state.range(0) != 0;
  const int ds = static_cast<int>(state.range(1));
  const int ps = static_cast<int>(state.range(2));
  const bool ack = state.range(3) != 0;
  const double raw = rawRate();
  auto block = makeCipher(aes);
  for (auto _ : state) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    pid_t pid = fork();
    if (pid == 0) {
      // The child's stdin and stdout become the pipes, and they stay so across exec, so serve can
      // use ordinary getchar and printf.
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      // If the child kept this write end, its own stdin could never reach end of file.
      close(toChild[1]);
      close(fromChild[0]);
      std::string a = std::to_string(aes), d = std::to_string(ds), p = std::to_string(ps);
      std::string k = std::to_string(ack);
      // With the program name and --serve these make six arguments, the count main checks for. The
      // flags go over as "0" or "1".
      execl("/proc/self/exe", "sess_bench", "--serve", a.c_str(), d.c_str(), p.c_str(), k.c_str(),
            static_cast<char*>(nullptr));
      // Reached only when exec fails. Unlike exit, _exit does not flush the stdio buffers copied
      // from the parent.
      _exit(127);
    }
    close(toChild[0]);
    // With the parent's copy closed, a child that dies early gives fgets an end of file instead of
    // blocking it.
    close(fromChild[1]);
    FILE* in = fdopen(fromChild[0], "r");
    char line[128] = {};
    if (!std::fgets(line, sizeof line, in)) {
      state.SkipWithError("server did not start");
      return;
    }
    line[std::strcspn(line, "\n")] = 0;
    auto client = kcp::DialWithOptions(line, block, ds, ps).sess;
    tune(*client, ack);
    client->SetWriteBuffer(8 << 20);
    client->SetReadBuffer(8 << 20);
    const uint8_t hello = 1;
    // The child has counters of its own, so these differences cover the dialling end only, unlike
    // in BM_SessionPair.
    const uint64_t pkts0 = kcp::SharedSnmp.OutPkts;
    const uint64_t retrans0 = kcp::SharedSnmp.RetransSegs;
    const uint64_t lost0 = kcp::SharedSnmp.LostSegs;
    auto t0 = Clock::now();
    client->Write(&hello, 1);
    std::vector<uint8_t> chunk(65536, 0xA5);
    for (size_t sent = 0; sent < TOTAL; sent += chunk.size()) {
      client->Write(chunk.data(), chunk.size());
    }
    size_t received = 0;
    // Blocks until the child reports, which marks the end of the timed span. If the child exits
    // without a report, received stays 0 and the run is marked incomplete.
    if (std::fgets(line, sizeof line, in)) received = std::strtoull(line, nullptr, 10);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const uint64_t pkts = kcp::SharedSnmp.OutPkts - pkts0;
    (void)!write(toChild[1], "\n", 1);
    // The newline, or the end of file from this close, ends the child's getchar; waitpid then
    // collects the child before the client closes.
    close(toChild[1]);
    fclose(in);
    waitpid(pid, nullptr, 0);
    client->Close();
    state.SetIterationTime(secs);
    if (received < TOTAL + 1) state.SkipWithError("stream incomplete");
    const double mbs = static_cast<double>(received) / secs / 1e6;
    const double rawMbs = raw * RAW_DATAGRAM / 1e6;
    state.counters["MB/s"] = mbs;
    state.counters["dgram/s"] = static_cast<double>(pkts) / secs;
    state.counters["raw_MB/s"] = rawMbs;
    state.counters["ratio"] = mbs / rawMbs;
    state.counters["retrans"] = static_cast<double>(kcp::SharedSnmp.RetransSegs - retrans0);
    state.counters["lost"] = static_cast<double>(kcp::SharedSnmp.LostSegs - lost0);
  }
}

BENCHMARK(BM_SessionPairTwoProcesses)
    ->ArgNames({"aes", "ds", "ps", "ack"})
    ->Args({0, 0, 0, 0})
    ->Args({1, 0, 0, 0})
    ->Args({1, 10, 3, 0})
    ->Args({1, 10, 3, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Checked before the benchmark library sees the arguments, so a child started with, say, --serve
  // 1 10 3 0 only serves and runs no benchmarks.
  if (argc == 6 && std::strcmp(argv[1], "--serve") == 0) {
    return serve(std::atoi(argv[2]) != 0, std::atoi(argv[3]), std::atoi(argv[4]),
                 std::atoi(argv[5]) != 0);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
