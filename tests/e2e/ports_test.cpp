// Ports above 65535 are refused, in every program and for every address it takes, instead
// of being used modulo 65536: the addresses of the programs' settings at start-up, the
// relay's when it resolves its target.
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

TEST(Ports, ClientRefusesARemotePortOutOfRange) {
  process client(ORVANE_BIN, {"-localaddr", "127.0.0.1:0", "-remoteaddr", "127.0.0.1:70000"});
  EXPECT_EQ(client.Wait(), 255);
  EXPECT_NE(client.WaitFor("remoteaddr: 127.0.0.1:70000: invalid port"), "") << client.Log();
  EXPECT_EQ(client.Count("listening on:"), 0u) << client.Log();
}

TEST(Ports, ServerRefusesAListenPortOutOfRange) {
  process server(ORVANE_SERVER_BIN, {"-listen", "127.0.0.1:70000", "-target", "127.0.0.1:9"});
  EXPECT_EQ(server.Wait(), 255);  // a fatal start-up error, as the client's
  EXPECT_NE(server.WaitFor("127.0.0.1:70000: invalid port"), "") << server.Log();
}

TEST(Ports, ServerRefusesATargetPortOutOfRange) {
  process server(ORVANE_SERVER_BIN, {"-listen", "127.0.0.1:0", "-target", "127.0.0.1:70000"});
  EXPECT_EQ(server.Wait(), 255);
  EXPECT_NE(server.WaitFor("target: 127.0.0.1:70000: invalid port"), "") << server.Log();
  EXPECT_EQ(server.Count("listening on:"), 0u) << server.Log();
}

TEST(Ports, RelayRefusesATargetPortOutOfRange) {
  process relay(LOSSY_RELAY_BIN, {"-listen", "127.0.0.1:0", "-target", "127.0.0.1:70000"});
  EXPECT_NE(relay.Wait(), 0);
  EXPECT_NE(relay.WaitFor("cannot resolve"), "") << relay.Log();
}

}  // namespace
}  // namespace e2e
