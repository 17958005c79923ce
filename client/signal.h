// The SIGUSR1 report: every SIGUSR1 logs "KCP SNMP:" and the process-wide transport counters in
// the record's field order, without resetting them. Signals that arrive while one is still
// waiting to be reported merge into it.
#pragma once

#include <string>

#include "kcp/snmp.h"

namespace client {

// "&{BytesSent:1 BytesReceived:2 ... FECShortShards:24}": the record's fields in order.
std::string formatSnmpRecord(const kcp::Snmp& s);

// Waits for SIGUSR1 and logs "KCP SNMP:" followed by formatSnmpRecord(SharedSnmp.Copy()) for
// each; never returns. REQUIRES: installSigusr1() has run.
[[noreturn]] void sigHandler();

// Installs the SIGUSR1 handler (idempotent). It only marks a pending report and wakes
// sigHandler, so it is safe whichever task the signal lands on.
void installSigusr1();

// installSigusr1() and sigHandler as a detached task, once per process (later calls do
// nothing): called as the process starts. Blocks SIGUSR1 in the calling task, so that tasks
// it starts afterwards leave the signal to the report task.
void startSigHandler();

}  // namespace client
