// The multiplexer's frame reader and receive loop over an in-memory byte stream that yields
// the input in arbitrary pieces and then ends. A reader drains and closes the streams the
// peer opens, so neither the accept backlog nor the receive budget can hold the loop up;
// the session must end by itself once the input is used up.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/scripted_stream.h"
#include "strand/session.h"

using namespace std::chrono_literals;

namespace {

// Threads of this process.
size_t taskCount() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    n++;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t tasksBefore = taskCount();
  fuzz::Input in(data, size);
  const uint8_t cfg = in.u8();
  const uint32_t seed = in.u32();
  strand::Config config = strand::StandardConfig();
  // A small budget some of the time, so that the wait for returned tokens is exercised.
  if (cfg & 1) config.MaxReceiveBuffer = 1 + (cfg >> 1) * 512;
  auto conn = std::make_shared<fuzz::scriptedStream>(in.rest(), seed);
  auto res = (cfg & 0x80) ? strand::Server(conn, config) : strand::Client(conn, config);
  FUZZ_CHECK(res.session != nullptr);
  auto sess = res.session;

  std::mutex mu;
  std::vector<std::shared_ptr<strand::Stream>> streams;
  // Streams of our own, so that data frames for ids 3 and 5 (or 2 and 4) have a receiver.
  for (int i = 0; i < 2; i++) {
    auto r = sess->OpenStream();
    if (r.stream) streams.push_back(r.stream);
  }
  std::thread acceptor([&] {
    for (;;) {
      auto r = sess->AcceptStream();
      if (!r.stream) return;
      std::lock_guard<std::mutex> lk(mu);
      streams.push_back(r.stream);
    }
  });

  std::vector<uint8_t> buf(70000);
  const auto limit = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    const bool closed = sess->IsClosed();
    std::vector<std::shared_ptr<strand::Stream>> snapshot;
    {
      std::lock_guard<std::mutex> lk(mu);
      snapshot.swap(streams);
    }
    std::vector<std::shared_ptr<strand::Stream>> keep;
    for (auto& st : snapshot) {
      st->SetReadDeadline(base::Clock::now());
      base::IoResult r;
      do {
        r = st->Read(buf.data(), buf.size());
        FUZZ_CHECK(r.n <= buf.size());
      } while (!r.err);
      if (r.err.IsTimeout()) {
        keep.push_back(st);
      } else {
        st->Close();  // end of stream or a closed session: done with it
      }
    }
    {
      std::lock_guard<std::mutex> lk(mu);
      streams.insert(streams.end(), keep.begin(), keep.end());
    }
    if (closed && keep.empty()) break;
    // The input is finite: the receive loop must reach its end and close the session.
    FUZZ_CHECK(std::chrono::steady_clock::now() < limit);
    std::this_thread::sleep_for(50us);
  }
  acceptor.join();
  FUZZ_CHECK(sess->NumStreams() == 0);
  FUZZ_CHECK(!sess->Close().ok());
  // Once the last reference is dropped the session must go away and its three tasks end:
  // nothing of this input may outlive it (the leak check runs as soon as we return).
  std::weak_ptr<strand::Session> gone = sess;
  sess.reset();
  res.session.reset();
  streams.clear();
  while (!gone.expired() || taskCount() > tasksBefore) {
    FUZZ_CHECK(std::chrono::steady_clock::now() < limit + 10s);
    std::this_thread::sleep_for(50us);
  }
  return 0;
}
