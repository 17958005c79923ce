// orvane-server at the edge of what the system gives it: held to 64 tasks (a pids cgroup made
// and removed by the test), or to an address space its threads' stacks soon fill. Offered three
// times the sessions it may hold and far more streams than fit, it refuses the excess with a
// counted log line and goes on: every session it admitted carries its streams byte-exact, the
// streams it could not serve are ended at once instead of left hanging, and once the excess
// is gone the admitted sessions transfer again. The sessions are this process's own, each on a
// UDP socket of its own, so that each one's fate is known.
#include <cryptopp/sha.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/pool.h"
#include "kcp/crypt.h"
#include "strand/session.h"
#include "tests/fault/fault.h"
#include "tests/fault/pids_cgroup.h"
#include "tests/fault/plain_session.h"
#include "tests/sanitized.h"
#include "tests/support/process.h"
#include "tunnel/mux_config.h"

namespace fault {
namespace {

const std::string KEY = "limits-key";

// The transport settings of the test's sessions; the server is given the same.
struct transport {
  bool fec = false;
  bool comp = false;
  std::vector<std::string> ServerArgs() const {
    std::vector<std::string> a{"-crypt", "none", "-ds", fec ? "10" : "0", "-ps", fec ? "3" : "0"};
    if (!comp) a.push_back("-nocomp");
    return a;
  }
  client::Config Client(const std::string& remote) const {
    client::Config c = plainSession(remote, KEY);
    c.NoComp = !comp;
    c.DataShard = fec ? 10 : 0;
    c.ParityShard = fec ? 3 : 0;
    return c;
  }
};

// How one exchange through the server ended.
struct outcome {
  bool ok = false;       // every byte both ways, checked
  bool refused = false;  // the stream ended before a byte came back: the server's refusal
  std::string why;
};

// One connection to the target over a new stream of sess: the target's request, `bytes` each
// way, every byte checked as e2e::exchange does, all within `within`.
outcome exchangeOn(strand::Session& sess, uint64_t bytes, uint64_t seed,
                   std::chrono::seconds within) {
  strand::StreamResult opened = sess.OpenStream();
  if (opened.err) return {false, false, "open: " + opened.err.Text()};
  std::shared_ptr<strand::Stream> st = opened.stream;
  st->SetDeadline(base::Clock::now() + within);
  uint8_t req[24];
  e2e::putU64(req, bytes);
  e2e::putU64(req + 8, bytes);
  e2e::putU64(req + 16, seed);
  uint8_t sentDigest[CryptoPP::SHA256::DIGESTSIZE];
  std::thread writer([&] {
    CryptoPP::SHA256 h;
    std::vector<uint8_t> buf(65536);
    bool ok = !st->Write(req, sizeof req).err;
    for (uint64_t off = 0; ok && off < bytes; off += buf.size()) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - off));
      e2e::fillData(seed, off, buf.data(), n);
      h.Update(buf.data(), n);
      ok = !st->Write(buf.data(), n).err;
    }
    h.Final(sentDigest);
  });
  outcome res{true, false, ""};
  std::vector<uint8_t> got(65536), want(65536);
  uint64_t off = 0;
  auto readAll = [&](uint8_t* p, size_t n) -> base::Error {
    while (n > 0) {
      base::IoResult r = st->Read(p, n);
      p += r.n;
      n -= r.n;
      if (r.err && n > 0) return r.err;
    }
    return {};
  };
  while (res.ok && off < bytes) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(got.size(), bytes - off));
    base::IoResult r = st->Read(got.data(), n);
    if (r.n > 0) {
      e2e::fillData(seed ^ 0xd0d0, off, want.data(), r.n);
      if (std::memcmp(got.data(), want.data(), r.n) != 0) {
        res = {false, false, "wrong bytes near offset " + std::to_string(off)};
      }
      off += r.n;
    }
    if (res.ok && r.err) {
      res = {false, off == 0 && !r.err.IsTimeout(),
             "ended after " + std::to_string(off) + " bytes: " + r.err.Text()};
    }
  }
  uint8_t digest[CryptoPP::SHA256::DIGESTSIZE];
  if (res.ok) {
    if (base::Error e = readAll(digest, sizeof digest))
      res = {false, false, "no digest: " + e.Text()};
  }
  st->Close();  // ends a writer still waiting on a failed exchange
  writer.join();
  if (res.ok && std::memcmp(digest, sentDigest, sizeof digest) != 0) {
    res = {false, false, "the target got other bytes"};
  }
  return res;
}

// Runs f(i) for i in [0, n) at once, each in a task of its own.
template <class F>
std::vector<outcome> atOnce(size_t n, F f) {
  std::vector<outcome> out(n);
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < n; i++) tasks.emplace_back([&, i] { out[i] = f(i); });
  for (auto& t : tasks) t.join();
  return out;
}

// The server's side of the scenario: its process and port, and what it may hold.
struct limitedServer {
  testsupport::process* proc = nullptr;
  int port = 0;
  int sessionLimit = 0;
};

// What the scenario saw, for the test's own checks.
struct seen {
  int admitted = 0;
  int streamsOk = 0;
  int streamsRefused = 0;
  int streamsBroken = 0;
};

// Offers 3x the session limit at once; then, `rounds` times, `streams` streams at once on
// every session admitted, of `bytes` each way; then one more transfer on every admitted
// session. A stream is either served whole or refused before its first byte: never cut short,
// never a wrong byte, never left hanging; and every admitted session's last transfer is whole.
seen offerTooMuch(const limitedServer& srv, const transport& tr, int streams, int rounds,
                  uint64_t bytes) {
  seen s;
  const client::Config cfg = tr.Client("127.0.0.1:" + std::to_string(srv.port));
  const strand::Config mux = tunnel::newMuxConfig(cfg);
  const size_t offered = static_cast<size_t>(3 * srv.sessionLimit);
  std::vector<std::shared_ptr<strand::Session>> sessions;
  for (size_t i = 0; i < offered; i++) {
    strand::SessionResult r = client::createConn(cfg, kcp::NewNoneBlockCrypt().crypt, mux);
    EXPECT_FALSE(r.err) << r.err.Text();
    if (r.err) return s;
    sessions.push_back(r.session);
  }
  // The server answers only the sessions it admitted; the others hear nothing and give up.
  std::vector<outcome> first = atOnce(offered, [&](size_t i) {
    return exchangeOn(*sessions[i], 1000, 100 + i, testenv::SANITIZED ? 30s : 8s);
  });
  std::vector<std::shared_ptr<strand::Session>> admitted;
  for (size_t i = 0; i < offered; i++) {
    if (first[i].ok) {
      admitted.push_back(sessions[i]);
    } else {
      sessions[i]->Close();
    }
  }
  s.admitted = static_cast<int>(admitted.size());
  EXPECT_GE(s.admitted, 1) << first[0].why;
  EXPECT_LE(s.admitted, srv.sessionLimit);

  // Far more streams than the server can serve at once, all held open together, in rounds:
  // each round meets the shortage anew.
  const size_t n = admitted.size() * static_cast<size_t>(streams);
  std::vector<outcome> flood;
  for (int round = 0; round < rounds; round++) {
    std::vector<outcome> r = atOnce(n, [&](size_t i) {
      return exchangeOn(*admitted[i % admitted.size()], bytes, 1000 + i + n * round,
                        testenv::SANITIZED ? 120s : 60s);
    });
    flood.insert(flood.end(), r.begin(), r.end());
  }
  for (const outcome& o : flood) {
    if (o.ok) {
      s.streamsOk++;
    } else if (o.refused) {
      s.streamsRefused++;
    } else {
      s.streamsBroken++;
      ADD_FAILURE() << "a stream neither served nor refused: " << o.why;
    }
  }
  EXPECT_TRUE(srv.proc->Running()) << srv.proc->Log();

  // The excess is gone: every admitted session carries a whole transfer again.
  std::vector<outcome> last = atOnce(admitted.size(), [&](size_t i) {
    return exchangeOn(*admitted[i], 1 << 20, 5000 + i, testenv::SANITIZED ? 60s : 30s);
  });
  for (size_t i = 0; i < last.size(); i++) {
    EXPECT_TRUE(last[i].ok) << "admitted session " << i << ": " << last[i].why;
  }
  std::printf(
      "%d of %zu sessions admitted (limit %d); of %zu streams %d served, %d refused, "
      "%d broken\n",
      s.admitted, offered, srv.sessionLimit, flood.size(), s.streamsOk, s.streamsRefused,
      s.streamsBroken);
  for (auto& sess : admitted) sess->Close();
  return s;
}

// The lines that tell of refusals, for the failure messages.
std::string refusals(testsupport::process& p) {
  std::string out;
  std::istringstream log(p.Log());
  for (std::string line; std::getline(log, line);) {
    for (const char* label : {"refused", "no task", "out of memory", "Cannot allocate"}) {
      if (line.find(label) != std::string::npos) {
        out += line + "\n";
        break;
      }
    }
  }
  return out.substr(0, 6000);
}

// The listener's count of sessions it turned away (datagrams over its limit, and unproven
// sessions displaced by newer ones) in its first "sessions refused:" line, which its
// housekeeping logs within its period; 0 when none came.
uint64_t sessionsTurnedAway(testsupport::process& p) {
  std::string line;
  if (!p.WaitForText(false, "sessions refused:", 8s, &line)) return 0;
  auto number = [&](const std::string& label) -> uint64_t {
    const size_t at = line.find(" " + label + " ");
    return at == std::string::npos ? 0 : std::stoull(line.substr(at + label.size() + 2));
  };
  return number("over limit") + number("evicted");
}

// The most lines holding `label` that the log has within one second of its clock: a
// shortage logged at most once a second never has two.
int mostInOneSecond(testsupport::process& p, const std::string& label) {
  std::map<std::string, int> perSecond;
  std::istringstream log(p.Log());
  for (std::string line; std::getline(log, line);) {
    // "YYYY/MM/DD HH:MM:SS " in front.
    if (line.size() > 20 && line.find(label) != std::string::npos) perSecond[line.substr(0, 19)]++;
  }
  int most = 0;
  for (const auto& [second, n] : perSecond) most = std::max(most, n);
  return most;
}

// Every kind of shortage the server logs.
const char* const SHORTAGES[] = {"session refused:",   "stream refused:",
                                 "stream reset:",      "relay: no task",
                                 "dial target:",       "session closed: out of memory",
                                 "task: out of memory"};

TEST(Limits, UnderSixtyFourTasksTheExcessIsRefusedAndEveryAdmittedSessionWorks) {
  constexpr int TASKS = 64;
  e2e::target t;
  e2e::pidsCgroup cg;
  if (!cg.Ok()) GTEST_SKIP() << "skipped: " << cg.Why();
  ASSERT_TRUE(cg.SetMax(TASKS));
  const transport tr;
  // The server starts inside the cgroup, so that it sees the limit it has to live with.
  std::vector<std::string> args{"-listen", "127.0.0.1:0", "-target", t.Addr(), "-key", KEY};
  for (const std::string& a : tr.ServerArgs()) args.push_back(a);
  auto server = std::make_unique<e2e::process>("/bin/sh", cg.Joining(ORVANE_SERVER_BIN, args));
  const int port = server->PortOf("listening on:");
  ASSERT_GT(port, 0) << server->Log();
  // Sessions take five tasks each, in the quarter of the tasks the streams leave.
  const int sessionLimit = TASKS / 4 / 5;
  ASSERT_FALSE(server->WaitFor("maxsessions: " + std::to_string(sessionLimit), 1s).empty())
      << server->Log();

  // Sixteen streams each: far past the bound on streams, and on tasks.
  seen s = offerTooMuch({server.get(), port, sessionLimit}, tr, 16, 2, 64 << 10);
  EXPECT_GT(s.streamsOk, 0);
  EXPECT_GT(s.streamsRefused, 0) << "nothing was refused: the limits were never met";
  // The listener's refusals are logged by its housekeeping, within its period.
  EXPECT_GT(sessionsTurnedAway(*server), 0u) << refusals(*server);
  EXPECT_FALSE(server->WaitFor("streams refused:", 2s).empty()) << refusals(*server);
  for (const char* label : SHORTAGES) {
    EXPECT_LE(mostInOneSecond(*server, label), 1) << label << "\n" << refusals(*server);
  }
  EXPECT_TRUE(server->Running()) << server->Log();
  EXPECT_LE(server->Threads(), TASKS);
  server->Stop(SIGKILL);  // leaves the cgroup before it is removed
}

TEST(Limits, InAFullAddressSpaceTheExcessIsRefusedAndEveryAdmittedSessionWorks) {
  if (testenv::SANITIZED) {
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
  }
  // Room for the process and its sessions' tasks, and for a few streams more: every thread
  // reserves its stack in the address space, so the streams' tasks soon fill it.
  constexpr rlim_t ADDRESS_SPACE = rlim_t{1536} << 20;
  constexpr int SESSIONS = 4;
  e2e::target t;
  const transport tr{true, true};  // parity and compression take memory of their own
  std::vector<std::string> args{"-listen", "127.0.0.1:0", "-target",      t.Addr(),
                                "-key",    KEY,           "-maxsessions", std::to_string(SESSIONS)};
  for (const std::string& a : tr.ServerArgs()) args.push_back(a);
  testsupport::spawnOptions o;
  o.addressSpace = ADDRESS_SPACE;
  // Every large block mapped on its own, as at the start of a process, rather than carved
  // from a heap once the allocator has raised its threshold: a full address space then shows
  // in the first large block asked for.
  o.env = {"GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072"};
  testsupport::process server(ORVANE_SERVER_BIN, args, o);
  const int port = server.PortOf("listening on:");
  ASSERT_GT(port, 0) << server.Log();

  seen s = offerTooMuch({&server, port, SESSIONS}, tr, 32, 4, 2 << 20);
  EXPECT_GT(s.streamsOk, 0);
  EXPECT_GT(s.streamsRefused, 0) << "nothing was refused: the limit was never met";
  EXPECT_GT(sessionsTurnedAway(server), 0u) << refusals(server);
  for (const char* label : SHORTAGES) {
    EXPECT_LE(mostInOneSecond(server, label), 1) << label << "\n" << refusals(server);
  }
  EXPECT_TRUE(server.Running()) << server.Log();
}

}  // namespace
}  // namespace fault
