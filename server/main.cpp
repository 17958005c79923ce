// orvane-server: the peer of the orvane client. Listens for UDP sessions, carries each
// multiplexed stream to one TCP connection to the target, and exits cleanly on SIGINT or
// SIGTERM (listener and sessions closed, status 0).
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/sync.h"
#include "kcp/updater.h"
#include "protocol_constants.h"
#include "server/capacity.h"
#include "server/options.h"
#include "server/peer.h"
#include "strand/stream_limits.h"
#include "tunnel/cipher.h"
#include "tunnel/mux_config.h"
#include "tunnel/settings.h"
#include "tunnel/signal.h"
#include "tunnel/transport_options.h"

namespace {

// A fatal start-up error ends the process with status 255, as the client's do.
[[noreturn]] void fatal(const std::string& what, const base::Error& err) {
  LOG(what, err);
  std::fflush(nullptr);
  ::_exit(255);
}

void logParameters(const server::Config& c, const std::string& addr) {
  LOG("listening on:", addr);
  tunnel::logSettings(c, tunnel::SERVER);
  if (c.FrameWait > 0 && c.FrameWait <= c.KeepAlive) {
    LOG("warning:", "framewait", c.FrameWait, "s is not above the keep-alive interval",
        c.KeepAlive, "s: idle clients with that interval lose their sessions");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Thousands of short-lived session tasks would otherwise spread their allocations over
  // dozens of allocator arenas, whose pages stay resident after the sessions are gone; the
  // datagram path allocates nothing, so a few arenas cost no contention that matters.
#ifdef __GLIBC__
  ::mallopt(M_ARENA_MAX, 4);
#endif
  // SIGINT and SIGTERM are taken by one task with sigwait; every other task inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // SIGUSR1 logs the transport counters, as in the client. Its task is the first one started,
  // after the mask above so that it never takes a stop signal.
  tunnel::startSigHandler();
  ::signal(SIGPIPE, SIG_IGN);

  int flags = base::log::kDate | base::log::kTime;
  if (std::string(ORVANE_VERSION) == "SELFBUILD") flags |= base::log::kShortFile;
  base::log::SetFlags(flags);

  // Help, version and a malformed command line end here with status 0, as in the client.
  tunnel::CommandLine args = tunnel::parseCommandLine(
      tunnel::SERVER, std::vector<std::string>(argv + 1, argv + argc), std::cout);
  if (!args.run) return 0;
  server::Config c = args.settings;
  tunnel::settle(c);

  if (!c.Log.empty()) {
    int fd = ::open(c.Log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) fatal("log:", base::Error::FromErrno("open " + c.Log, errno));
    base::log::SetOutputFd(fd);
  }
  LOG("version:", ORVANE_VERSION);
  // Settings that cannot work end start-up here, each with a line that names the option.
  if (base::Error err = tunnel::checkSettings(c, tunnel::SERVER)) {
    LOG(err);
    std::fflush(nullptr);
    ::_exit(255);
  }

  strand::Config mux = tunnel::newMuxConfig(c);
  if (base::Error err = strand::VerifyConfig(mux)) fatal("multiplexer configuration:", err);
  const server::systemLimits limits = server::readSystemLimits();
  const int64_t streams = c.MaxStreams >= 0 ? c.MaxStreams : server::streamsThatFit(limits);
  // More sessions than the tasks hold is no bound at all: lowered to what they hold.
  const int64_t sessionsFit = server::sessionsThatFit(limits);
  const int64_t sessionsAsked = c.MaxSessions;
  if (sessionsFit > 0 && (c.MaxSessions == 0 || c.MaxSessions > sessionsFit))
    c.MaxSessions = sessionsFit;
  mux.PeerStreams = std::make_shared<strand::StreamLimits>(c.MaxPerSession, streams);
  std::shared_ptr<kcp::BlockCrypt> block = tunnel::newBlockCrypt(c, tunnel::derivePacketKey(c.Key));

  // The scheduler's task is made now, while tasks are plentiful, not by the first session.
  kcp::Updater::Default();
  server::peer p(c, block, mux);
  if (base::Error err = p.Listen()) fatal("listen:", err);
  logParameters(c, p.Addr());
  const std::string total = std::to_string(mux.PeerStreams->TotalBound()) +
                            (c.MaxStreams < 0 ? " (what the task and descriptor limits hold)" : "");
  LOG("maxstreams:", total, "per session:", mux.PeerStreams->SessionBound());
  if (c.MaxSessions != sessionsAsked) {
    LOG("maxsessions:", c.MaxSessions,
        "(what the task limit holds; asked for " + std::to_string(sessionsAsked) + ")");
  }

  base::DieEvent stopped;
  try {
    std::thread([&p, &stopped, stopSignals] {
      int sig = 0;
      sigwait(&stopSignals, &sig);
      LOG("signal received:", strsignal(sig));
      p.Stop();
      stopped.Fire();
    }).detach();
  } catch (const std::system_error& e) {
    fatal("signal task:", base::Error::Make(e.what()));
  }
  p.Run();
  if (!p.Stopping()) {
    std::fflush(nullptr);
    ::_exit(1);  // the listener failed; Run has logged why
  }
  stopped.Wait();
  LOG("stopped");
  // Detached relay tasks may still be unwinding: leave without running static destructors.
  std::fflush(nullptr);
  ::_exit(0);
}
