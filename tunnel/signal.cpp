/*
 * Turns a process signal into a log line of transport counters. startSigHandler blocks the signal
 * and launches one detached thread, which loops in sigHandler: wait, copy the shared counters,
 * format, log. Because the signal is taken by sigwait and not by an asynchronous handler, the loop
 * may allocate strings and log freely.
 */
#include "tunnel/signal.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "base/log.h"

namespace tunnel {
namespace {

sigset_t sigusr1Set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  return set;
}

}  // namespace

std::string formatSnmpRecord(const kcp::Snmp& s) {
  struct Field {
    const char* name;
    const kcp::Counter kcp::Snmp::*counter;
  };
  // Table order is output order, and each name is paired by hand with its member; a new counter
  // shows up in the record only once it has a row here.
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
    // Relaxed loads suffice because each counter is printed on its own and orders no other memory.
    out += std::to_string((s.*f.counter).load(std::memory_order_relaxed));
  }
  out += '}';
  return out;
}

void sigHandler() {
  const sigset_t set = sigusr1Set();
  for (;;) {
    int sig = 0;
    // sigwait returns the error number instead of setting errno, so rc is what gets reported. A
    // failure does not end the loop.
    if (int rc = sigwait(&set, &sig); rc != 0) {
      LOG("sigHandler:", base::Error::FromErrno("sigwait", rc));
      continue;
    }
    kcp::Snmp copy = kcp::SharedSnmp.Copy();
    LOG("KCP SNMP:" + formatSnmpRecord(copy));
  }
}

void startSigHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    const sigset_t set = sigusr1Set();
    // Must come before the thread starts, since a new thread inherits its creator's mask and
    // sigwait needs the signal blocked.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(sigHandler).detach();
  });
}

}  // namespace tunnel
