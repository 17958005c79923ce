// Ports above 65535 fail like any other address that does not resolve, in every program
// and for every address it takes, instead of being used modulo 65536.
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

TEST(Ports, ClientRefusesAListenPortOutOfRange) {
  process client(ORVANE_BIN, {"-localaddr", "127.0.0.1:70000", "-remoteaddr", "127.0.0.1:9"});
  EXPECT_NE(client.Wait(), 0);
  EXPECT_NE(client.WaitFor("127.0.0.1:70000: invalid port"), "") << client.Log();
  EXPECT_EQ(client.Count("listening on:"), 0u) << client.Log();
}

TEST(Ports, ClientRetriesARemotePortOutOfRangeAsUnresolvable) {
  process client(ORVANE_BIN, {"-localaddr", "127.0.0.1:0", "-remoteaddr", "127.0.0.1:70000"});
  EXPECT_NE(client.WaitFor("re-connecting: createConn(): resolveUDPAddr 127.0.0.1:70000: invalid "
                           "port"),
            "")
      << client.Log();
}

TEST(Ports, ServerRefusesAListenPortOutOfRange) {
  process server(ORVANE_SERVER_BIN, {"-listen", "127.0.0.1:70000", "-target", "127.0.0.1:9"});
  EXPECT_EQ(server.Wait(), 255);  // a fatal start-up error, as the client's
  EXPECT_NE(server.WaitFor("127.0.0.1:70000: invalid port"), "") << server.Log();
}

// Each stream fails, and the local user sees a reset: the server could not serve it.
TEST(Ports, ServerTargetPortOutOfRangeFailsEachStream) {
  tunnel tun;
  std::string why;
  ASSERT_TRUE(tun.Start("127.0.0.1:70000", {}, {}, nullptr, &why)) << why;
  exchangeResult r = exchange(tun.localPort, 100, 100, 1, 10s);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.why.find("Connection reset by peer"), std::string::npos) << r.why;
  EXPECT_NE(tun.server->WaitFor("dial target: dial tcp 127.0.0.1:70000: invalid port"), "")
      << tun.Logs();
}

TEST(Ports, RelayRefusesATargetPortOutOfRange) {
  process relay(LOSSY_RELAY_BIN, {"-listen", "127.0.0.1:0", "-target", "127.0.0.1:70000"});
  EXPECT_NE(relay.Wait(), 0);
  EXPECT_NE(relay.WaitFor("cannot resolve"), "") << relay.Log();
}

}  // namespace
}  // namespace e2e
