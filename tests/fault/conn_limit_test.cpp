// A client asked for more sessions than the system gives it threads for: it ends with a
// clear message and status 1 instead of aborting, and under the same limit a small pool
// serves as usual. The limit is on address space (every thread reserves its stack there),
// which holds for this process alone whoever runs the test.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "tests/fault/fault.h"
#include "tests/sanitized.h"
#include "tests/support/process.h"

namespace fault {
namespace {

constexpr rlim_t ADDRESS_SPACE = rlim_t{4} << 30;

// orvane under the address-space limit, its output collected.
class limitedClient : public testsupport::process {
 public:
  explicit limitedClient(const std::vector<std::string>& args)
      : testsupport::process(ORVANE_BIN, args, limited()) {}
  // The exit status, or -1 while it still runs after `limit`.
  int Wait(std::chrono::milliseconds limit) { return Reap(limit) ? Status() : -1; }
  std::string Tail() {
    const std::string out = Text();
    return out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  }
  // The port of its "listening on:" line, waiting for it; 0 when none came.
  int Port(std::chrono::milliseconds limit) { return PortOf("listening on: ", limit); }

 private:
  static testsupport::spawnOptions limited() {
    testsupport::spawnOptions o;
    o.addressSpace = ADDRESS_SPACE;
    return o;
  }
};

TEST(ConnLimit, TooManySessionsEndWithAClearErrorNotAnAbort) {
  if (testenv::SANITIZED) {
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
  }
  e2e::target t;
  e2e::process server(ORVANE_SERVER_BIN,
                      {"-listen", "127.0.0.1:0", "-target", t.Addr(), "-key", "limit-key"});
  const int port = server.PortOf("listening on:");
  ASSERT_GT(port, 0) << server.Log();
  const std::string remote = "127.0.0.1:" + std::to_string(port);
  const std::vector<std::string> args{"-localaddr", "127.0.0.1:0", "-remoteaddr",
                                      remote,       "-key",        "limit-key"};

  std::vector<std::string> many = args;
  many.insert(many.end(), {"-conn", "1024"});  // the most it takes
  limitedClient big(many);
  EXPECT_EQ(big.Wait(60s), 1) << big.Tail();
  EXPECT_NE(big.Tail().find("sessions could be made; lower -conn: createConn(): new session:"),
            std::string::npos)
      << big.Tail();

  // The same limit leaves room for a small pool and its connections.
  std::vector<std::string> few = args;
  few.insert(few.end(), {"-conn", "2"});
  limitedClient small(few);
  const int localPort = small.Port(10s);
  ASSERT_GT(localPort, 0) << small.Tail();
  e2e::exchangeResult r = e2e::exchange(localPort, 100000, 100000, 5, 10s);
  EXPECT_TRUE(r.ok) << r.why << "\n" << small.Tail();
  EXPECT_EQ(small.Wait(0ms), -1) << small.Tail();  // still serving
}

}  // namespace
}  // namespace fault
