/*
 * Turns the shared transport counters into rows of a CSV file at a fixed pace. startSnmpLogger
 * filters out the settings that mean off and starts a detached thread; the loop in snmpLogger
 * calls writeSnmpRow at each deadline, which works out the file name afresh, opens, appends and
 * closes. No file is held open between rows, so a name that changes with the time starts a new
 * file by itself.
 */
#include "client/snmp_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/log.h"
#include "kcp/snmp.h"

namespace client {
namespace {

// An empty field stays bare, while a leading blank gets quotes because some readers would trim it.
// A lone backslash and dot is quoted since PostgreSQL's COPY can read it as the end of the data.
bool needsQuotes(const std::string& f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (f.find_first_of(",\"\r\n") != std::string::npos) return true;
  return f[0] == ' ' || f[0] == '\t';
}

base::Error writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::FromErrno("write", errno);
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

std::string csvRecord(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& f = fields[i];
    if (!needsQuotes(f)) {
      out += f;
      continue;
    }
    out += '"';
    for (char ch : f) {
      // A quote inside a quoted field is doubled: a"b becomes "a""b".
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
  }
  out += '\n';
  return out;
}

std::string snmpLogPath(std::string_view layout, const LayoutTime& t) {
  const size_t nameStart = layout.rfind('/') + 1;  // 0 when there is no directory part
  return std::string(layout.substr(0, nameStart)) + formatTimeLayout(layout.substr(nameStart), t);
}

base::Error writeSnmpRow(const std::string& layout, std::chrono::system_clock::time_point now) {
  const std::string name = snmpLogPath(layout, localLayoutTime(now));
  int fd = ::open(name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return base::Error::FromErrno("open " + name, errno);

  struct stat st;
  // Size zero marks a file just created or still empty, so a restart that appends to the same name
  // adds no second header.
  if (::fstat(fd, &st) == 0 && st.st_size == 0) {
    std::vector<std::string> header = kcp::Snmp::Header();
    header.insert(header.begin(), "Unix");
    if (base::Error e = writeAll(fd, csvRecord(header))) LOG(e.Wrap(name));
  }
  std::vector<std::string> row = kcp::SharedSnmp.ToSlice();
  const auto unix = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  row.insert(row.begin(), std::to_string(unix.count()));
  if (base::Error e = writeAll(fd, csvRecord(row))) LOG(e.Wrap(name));
  kcp::SharedSnmp.Reset();
  ::close(fd);
  return {};
}

void snmpLogger(const std::string& layout, std::chrono::milliseconds period, base::DieEvent* stop) {
  if (layout.empty() || period <= std::chrono::milliseconds::zero()) return;
  // Such a period never comes due; a longer one would overflow the clock's nanoseconds
  // (about 292 years) and fall due at once.
  period = std::min<std::chrono::milliseconds>(period, std::chrono::hours(24 * 365 * 100));
  base::TimePoint next = base::Clock::now();
  for (;;) {
    // Each deadline is counted from the previous one, not from the end of the write, so time spent
    // writing does not shift later rows.
    next += period;
    if (stop ? stop->WaitUntil(next) : (std::this_thread::sleep_until(next), false)) return;
    if (base::Error e = writeSnmpRow(layout, std::chrono::system_clock::now())) {
      LOG(e);
      return;
    }
  }
}

void startSnmpLogger(const std::string& layout, int64_t periodSeconds) {
  if (layout.empty() || periodSeconds == 0) return;
  if (periodSeconds < 0) {
    LOG("snmpperiod:", periodSeconds, "is negative, statistics logging is off");
    return;
  }
  // The thread outlives this call, so it holds its own copy of layout.
  std::thread([layout, periodSeconds] {
    // Far beyond any real period, and keeps the conversion to milliseconds in range.
    snmpLogger(layout, std::chrono::seconds(std::min<int64_t>(periodSeconds, int64_t{1} << 40)));
  }).detach();
}

}  // namespace client
