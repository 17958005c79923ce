// The statistics file: once per period, one CSV row of the process-wide transport counters is
// appended to a file whose name is a time layout evaluated at that moment (so files roll over by
// day, hour, ...), and the counters are reset so each row holds one period's events.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "client/time_layout.h"

namespace client {

// The statistics file's path at `t`: the layout applies to the file's own name only, so that
// the directories stay as written (a user number in /data/user/10/... is not a month).
std::string snmpLogPath(std::string_view layout, const LayoutTime& t);

// One CSV record: fields joined by ",", quoted only where needed, ended by "\n".
std::string csvRecord(const std::vector<std::string>& fields);

// Appends the header (for an empty file) and one data row of SharedSnmp to the file named by
// `layout` at `now`, then resets the counters. Returns the open error, which ends logging;
// write errors are logged and do not.
base::Error writeSnmpRow(const std::string& layout, std::chrono::system_clock::time_point now);

// Every `period`, writeSnmpRow with the current time. Returns at once when `layout` is empty or
// `period` is not positive, after logging the error when a file cannot be opened, or when `stop`
// (optional) fires.
void snmpLogger(const std::string& layout, std::chrono::milliseconds period,
                base::DieEvent* stop = nullptr);

// snmpLogger(layout, periodSeconds) as a detached task; a negative period is logged once and
// treated as 0 (off).
void startSnmpLogger(const std::string& layout, int64_t periodSeconds);

}  // namespace client
