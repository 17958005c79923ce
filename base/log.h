// The one logger of the process. A line is a label ending in ":" followed by values
// separated by single spaces: LOG("listening on:", addr). Flags add the local date, the
// time and the short source location in front; the sink is standard error, a file
// descriptor, or any function (the system log), switchable at run time.
#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::log {

enum Flag : int { kDate = 1, kTime = 2, kShortFile = 4 };

void SetFlags(int flags);
int Flags();

// A sink receives one whole formatted line, prefix included, ending in '\n'.
using Sink = std::function<void(std::string_view line)>;
void SetSink(Sink sink);       // empty: standard error (descriptor 2)
void SetOutputFd(int fd);      // every line is written to fd with one write()
void ResetSink();              // back to standard error

// Formats the prefix for `flags` at the current local time and source location.
std::string Prefix(int flags, const char* file, int line);
// Writes `msg` (a '\n' is added when missing) through the current sink.
void Output(const char* file, int line, std::string_view msg);

inline void AppendValue(std::ostringstream& os, const Error& e) { os << e.Text(); }
inline void AppendValue(std::ostringstream& os, bool b) { os << (b ? "true" : "false"); }
template <class T>
void AppendValue(std::ostringstream& os, const T& v) {
  os << v;
}

template <class... Args>
std::string Join(const Args&... args) {
  std::ostringstream os;
  bool first = true;
  ((os << (first ? "" : " "), AppendValue(os, args), first = false), ...);
  return os.str();
}

}  // namespace base::log

#define LOG(...) ::base::log::Output(__FILE__, __LINE__, ::base::log::Join(__VA_ARGS__))
