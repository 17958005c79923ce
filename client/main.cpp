// The orvane program: resolves its settings, opens the local listener, builds the shared
// cipher and multiplexer configuration, logs the parameters and hands over to the pool.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/log.h"
#include "client/args.h"
#include "client/config.h"
#include "client/listen.h"
#include "client/log_android.h"
#include "client/parent_monitor.h"
#include "client/pool.h"
#include "client/protect.h"
#include "client/startup.h"
#include "protocol_constants.h"
#include "tunnel/cipher.h"
#include "tunnel/settings.h"
#include "tunnel/mux_config.h"
#include "tunnel/signal.h"

using namespace client;

int main(int argc, char** argv) {
  RecordParent();
  tunnel::startSigHandler();
  // Seeded with the nanoseconds of the current time, as nothing here needs it repeatable.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::srand(static_cast<unsigned>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1000000000));

  if (std::string(ORVANE_VERSION) == "SELFBUILD") {
    base::log::SetFlags(base::log::kDate | base::log::kTime | base::log::kShortFile);
  }

  tunnel::CommandLine cl = tunnel::parseCommandLine(
      tunnel::CLIENT, std::vector<std::string>(argv + 1, argv + argc), std::cout);
  if (!cl.run) return 0;
  Config config = cl.settings;

  if (!cl.jsonPath.empty()) checkError(parseJSONConfig(config, cl.jsonPath));
  if (auto [hostArgs, err] = parseEnv(); !err) applyArgs(config, hostArgs);
  if (!config.Log.empty()) checkError(openLogFile(config.Log));
  tunnel::settle(config);

  LOG("version:", ORVANE_VERSION);
  // Settings that cannot work end start-up here, each with a line that names the option.
  checkError(tunnel::checkSettings(config, tunnel::CLIENT));
  auto [listenFd, listenErr] = listenTCP(config.LocalAddr);
  checkError(listenErr);

  std::shared_ptr<kcp::BlockCrypt> block =
      tunnel::newBlockCrypt(config, tunnel::derivePacketKey(config.Key));

  // From here every line goes to the system log, whatever the log file setting said.
  checkError(log_init());
  logParameters(config, localAddrOf(listenFd));
  installSocketProtection(config.Vpn);

  // The pool, the scavenger, the statistics logger, the parent monitor and the accept loop.
  runClient(listenFd, config, block, tunnel::newMuxConfig(config));
}
