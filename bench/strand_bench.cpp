// Multiplexer figures: MB/s through one and through many concurrent streams between a client
// and a server session over a Unix socket pair, and the cost of encoding and reading frames.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "strand/session.h"
#include "tests/strand/socket_conn.h"

namespace {

using strand::testing::SocketConn;

// A client and a server session, n streams, and one draining reader per server stream.
class Pair {
 public:
  explicit Pair(int n) {
    auto [a, b] = strand::testing::socketPair();
    client_ = strand::Client(std::make_shared<SocketConn>(a)).session;
    server_ = strand::Server(std::make_shared<SocketConn>(b)).session;
    for (int i = 0; i < n; i++) ours_.push_back(client_->OpenStream().stream);
    for (int i = 0; i < n; i++) {
      auto s = server_->AcceptStream().stream;
      readers_.emplace_back([this, s] {
        std::vector<uint8_t> buf(65536);
        for (;;) {
          base::IoResult r = s->Read(buf.data(), buf.size());
          uint64_t now = received_.fetch_add(r.n) + r.n;
          if (now >= target_.load()) {
            std::lock_guard<std::mutex> lk(mu_);
            done_.notify_all();
          }
          if (r.err) return;
        }
      });
    }
  }
  ~Pair() {
    client_->Close();
    server_->Close();
    for (auto& t : readers_) t.join();
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  // Every stream writes `bytes` in writes of `chunk`; returns once the far end has all of it.
  void Round(size_t bytes, size_t chunk, const std::vector<uint8_t>& data) {
    const uint64_t target = received_.load() + bytes * ours_.size();
    target_.store(target);
    std::vector<std::thread> writers;
    for (auto& s : ours_) {
      writers.emplace_back([&, s] {
        for (size_t off = 0; off < bytes; off += chunk) s->Write(data.data(), chunk);
      });
    }
    for (auto& t : writers) t.join();
    std::unique_lock<std::mutex> lk(mu_);
    done_.wait(lk, [&] { return received_.load() >= target; });
  }

 private:
  std::shared_ptr<strand::Session> client_, server_;
  std::vector<std::shared_ptr<strand::Stream>> ours_;
  std::vector<std::thread> readers_;
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> target_{UINT64_MAX};
  std::mutex mu_;
  std::condition_variable done_;
};

void BM_StreamThroughput(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const size_t chunk = 32768;
  const size_t perStream = (8u << 20) / static_cast<size_t>(streams);
  std::vector<uint8_t> data(chunk, 0x5A);
  Pair pair(streams);
  for (auto _ : state) pair.Round(perStream, chunk, data);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * perStream * streams));
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * perStream * streams) / 1e6,
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamThroughput)
    ->Arg(1)
    ->Arg(8)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Encoding a full data frame into the send buffer, as the send task does for each frame.
void BM_EncodeFrame(benchmark::State& state) {
  std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 1);
  std::vector<uint8_t> buf(strand::FRAME_BUFFER_SIZE);
  for (auto _ : state) {
    size_t n = strand::encodeFrame(strand::newFrame(strand::cmdData, 3, payload), buf.data());
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_EncodeFrame)->Arg(0)->Arg(4096);

// Reading frames back from memory: the per-frame parsing cost without a socket.
class MemoryConn : public base::StreamConn {
 public:
  explicit MemoryConn(std::vector<uint8_t> wire) : wire_(std::move(wire)) {}
  base::IoResult Read(uint8_t* buf, size_t len) override {
    if (pos_ == wire_.size()) pos_ = 0;  // replay forever
    size_t n = std::min(len, wire_.size() - pos_);
    std::memcpy(buf, wire_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  base::IoResult Write(const uint8_t*, size_t len) override { return {len, {}}; }
  base::Error Close() override { return {}; }

 private:
  std::vector<uint8_t> wire_;
  size_t pos_ = 0;
};

void BM_ReadFrame(benchmark::State& state) {
  std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 2);
  std::vector<uint8_t> wire(strand::HEADER_SIZE + payload.size());
  strand::encodeFrame(strand::newFrame(strand::cmdData, 3, payload), wire.data());
  MemoryConn conn(wire);
  std::vector<uint8_t> buf(strand::FRAME_BUFFER_SIZE);
  for (auto _ : state) {
    strand::FrameResult r = strand::readFrame(conn, buf.data());
    benchmark::DoNotOptimize(r.frame.sid);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_ReadFrame)->Arg(0)->Arg(4096);

// The receive task's buffered reader over the same replayed stream of frames.
void BM_FrameReader(benchmark::State& state) {
  std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 2);
  std::vector<uint8_t> wire;
  for (int i = 0; i < 16; i++) {
    std::vector<uint8_t> enc(strand::HEADER_SIZE + payload.size());
    strand::encodeFrame(strand::newFrame(strand::cmdData, 3, payload), enc.data());
    wire.insert(wire.end(), enc.begin(), enc.end());
  }
  MemoryConn conn(wire);
  strand::FrameReader reader(conn);
  for (auto _ : state) {
    strand::FrameResult r = reader.Next();
    benchmark::DoNotOptimize(r.frame.sid);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_FrameReader)->Arg(0)->Arg(4096);

// One frame's round through the session's send task: a 4096-byte write on one stream, with
// the far end draining; reported as time per frame.
void BM_WritePerFrame(benchmark::State& state) {
  std::vector<uint8_t> data(4096, 3);
  Pair pair(1);
  for (auto _ : state) pair.Round(4096 * 256, 4096, data);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 256));
  state.counters["time/frame"] =
      benchmark::Counter(static_cast<double>(state.iterations() * 256),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WritePerFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
