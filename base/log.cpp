/*
 * Builds each log line from the current flags and hands it whole to a callback or a file
 * descriptor. One mutex guards the flags and the destination. Output holds it through formatting
 * and delivery, so lines from different threads do not interleave and a change of sink waits for
 * the line in progress.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace base::log {
namespace {

std::mutex mu;
int flags = kDate | kTime;
Sink sink;  // empty: descriptor 2
int sinkFd = -1;

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    // Any other failure, or a write of zero bytes, drops the rest of the line without telling the
    // caller.
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void SetFlags(int f) {
  std::lock_guard lk(mu);
  flags = f;
}

int Flags() {
  std::lock_guard lk(mu);
  return flags;
}

void SetSink(Sink s) {
  std::lock_guard lk(mu);
  sink = std::move(s);
  sinkFd = -1;
}

void SetOutputFd(int fd) {
  std::lock_guard lk(mu);
  sink = nullptr;
  sinkFd = fd;
}

void ResetSink() { SetOutputFd(-1); }

std::string Prefix(int f, const char* file, int line) {
  std::string out;
  if (f & (kDate | kTime)) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    if (f & kDate) {
      std::strftime(buf, sizeof buf, "%Y/%m/%d ", &tm);
      out += buf;
    }
    if (f & kTime) {
      std::strftime(buf, sizeof buf, "%H:%M:%S ", &tm);
      out += buf;
    }
  }
  if (f & kShortFile) {
    std::string_view path(file);
    if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    out.append(path);
    out += ':';
    out += std::to_string(line);
    out += ": ";
  }
  return out;
}

void Output(const char* file, int line, std::string_view msg) {
  std::lock_guard lk(mu);
  std::string text = Prefix(flags, file, line);
  text.append(msg);
  if (text.empty() || text.back() != '\n') text += '\n';
  if (sink) {
    // The sink runs with mu held and mu is not recursive, so a sink must not log or switch sinks
    // itself.
    sink(text);
  } else {
    writeAll(sinkFd >= 0 ? sinkFd : 2, text);
  }
}

}  // namespace base::log
