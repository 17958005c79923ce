#include "client/signal.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/log.h"

namespace client {
namespace {

// A report is pending; a signal that finds it set adds nothing (room for one).
std::atomic<bool> pending{false};
static_assert(std::atomic<bool>::is_always_lock_free, "used from a signal handler");
int wakeRead = -1;
int wakeWrite = -1;

extern "C" void onSigusr1(int) {
  int saved = errno;
  if (!pending.exchange(true)) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeWrite, &b, 1);
  }
  errno = saved;
}

void waitForSignal() {
  char b;
  for (;;) {
    ssize_t n = ::read(wakeRead, &b, 1);
    if (n == 1) return;
    if (n < 0 && errno == EINTR) continue;
    LOG("sigHandler:", base::Error::FromErrno("read", errno));
    std::abort();  // the pipe is ours and never closed
  }
}

}  // namespace

std::string formatSnmpRecord(const kcp::Snmp& s) {
  struct Field {
    const char* name;
    const kcp::Counter kcp::Snmp::*counter;
  };
  static constexpr Field fields[] = {
      {"BytesSent", &kcp::Snmp::BytesSent},
      {"BytesReceived", &kcp::Snmp::BytesReceived},
      {"MaxConn", &kcp::Snmp::MaxConn},
      {"ActiveOpens", &kcp::Snmp::ActiveOpens},
      {"PassiveOpens", &kcp::Snmp::PassiveOpens},
      {"CurrEstab", &kcp::Snmp::CurrEstab},
      {"InErrs", &kcp::Snmp::InErrs},
      {"InCsumErrors", &kcp::Snmp::InCsumErrors},
      {"KCPInErrors", &kcp::Snmp::KCPInErrors},
      {"InPkts", &kcp::Snmp::InPkts},
      {"OutPkts", &kcp::Snmp::OutPkts},
      {"InSegs", &kcp::Snmp::InSegs},
      {"OutSegs", &kcp::Snmp::OutSegs},
      {"InBytes", &kcp::Snmp::InBytes},
      {"OutBytes", &kcp::Snmp::OutBytes},
      {"RetransSegs", &kcp::Snmp::RetransSegs},
      {"FastRetransSegs", &kcp::Snmp::FastRetransSegs},
      {"EarlyRetransSegs", &kcp::Snmp::EarlyRetransSegs},
      {"LostSegs", &kcp::Snmp::LostSegs},
      {"RepeatSegs", &kcp::Snmp::RepeatSegs},
      {"FECRecovered", &kcp::Snmp::FECRecovered},
      {"FECErrs", &kcp::Snmp::FECErrs},
      {"FECParityShards", &kcp::Snmp::FECParityShards},
      {"FECShortShards", &kcp::Snmp::FECShortShards},
  };
  std::string out = "&{";
  bool first = true;
  for (const Field& f : fields) {
    if (!first) out += ' ';
    first = false;
    out += f.name;
    out += ':';
    out += std::to_string((s.*f.counter).load(std::memory_order_relaxed));
  }
  out += '}';
  return out;
}

void installSigusr1() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      LOG("sigHandler:", base::Error::FromErrno("pipe", errno));
      ::signal(SIGUSR1, SIG_IGN);  // no report possible, but a SIGUSR1 must not end the process
      return;
    }
    wakeRead = fds[0];
    wakeWrite = fds[1];
    ::fcntl(wakeWrite, F_SETFL, O_NONBLOCK);  // the handler must never block
    struct sigaction sa{};
    sa.sa_handler = onSigusr1;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);
  });
}

void sigHandler() {
  if (wakeRead < 0) {
    // Without the wake-up pipe there is nothing to wait on; SIGUSR1 keeps its default.
    for (;;) ::pause();
  }
  for (;;) {
    waitForSignal();
    pending.store(false);
    kcp::Snmp copy = kcp::SharedSnmp.Copy();
    LOG("KCP SNMP:" + formatSnmpRecord(copy));
  }
}

void startSigHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    installSigusr1();
    // Tasks started from here on inherit a mask without SIGUSR1, so the signal lands on the
    // report task and does not interrupt their blocking calls.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    std::thread([usr1] {
      pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
      sigHandler();
    }).detach();
  });
}

}  // namespace client
