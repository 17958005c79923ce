// The SIGUSR1 report: every SIGUSR1 logs "KCP SNMP:" and the process-wide transport counters in
// the record's field order, without resetting them. SIGUSR1 stays blocked in every task and one
// task takes it with sigwait; the kernel keeps at most one pending, so signals that arrive while
// one is still waiting merge into it.
#pragma once

#include <string>

#include "kcp/snmp.h"

namespace tunnel {

// "&{BytesSent:1 BytesReceived:2 ... FECShortShards:24}": the record's fields in order.
std::string formatSnmpRecord(const kcp::Snmp& s);

// Waits for SIGUSR1 and logs "KCP SNMP:" followed by formatSnmpRecord(SharedSnmp.Copy()) for
// each; never returns. REQUIRES: SIGUSR1 blocked in every task of the process.
[[noreturn]] void sigHandler();

// Blocks SIGUSR1 in the calling task (every task it starts later inherits that) and starts
// sigHandler as a detached task; later calls do nothing. REQUIRES: called as the process
// starts, before any other task exists (one that did not block SIGUSR1 would be ended by it).
void startSigHandler();

}  // namespace tunnel
