// The system log. On Android every record goes to liblog; elsewhere our own
// __android_log_write prints it as one line "P/tag: text" on the standard error the process
// had when it started. log_init routes the logger and the program's own standard streams there.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"

#if defined(ORVANE_ANDROID) && ORVANE_ANDROID
#include <android/log.h>
#else
extern "C" {
enum {
  ANDROID_LOG_VERBOSE = 2,
  ANDROID_LOG_DEBUG = 3,
  ANDROID_LOG_INFO = 4,
  ANDROID_LOG_WARN = 5,
  ANDROID_LOG_ERROR = 6,
  ANDROID_LOG_FATAL = 7,
};
// Writes "P/tag: text" and a line feed with one write() (one trailing line feed of `text` is
// dropped, so a record is one line). P is V, D, I, W, E or F; anything else prints as "?".
int __android_log_write(int prio, const char* tag, const char* text);
}
#endif

namespace client {

// The tag of every record of this program; a zero-terminated text for the whole process life.
inline constexpr const char LOG_TAG[] = "orvane";

// Where a record goes; the system log by default, a capture in tests.
using LogWrite = std::function<void(int prio, const char* tag, const char* text)>;

// The logger's sink after log_init: each formatted line, with its line feed, becomes one record
// of priority 4 under LOG_TAG.
void infoWriter(std::string_view line);

// Reads `fd` line by line through a 1024-byte buffer until end of stream or an error and writes
// each line (without its line break) as one record of `prio`; a longer line comes in 1024-byte
// pieces. The last record carries " " and the error's text (" EOF" at end of stream).
// Closes `fd` when done.
void lineLog(int fd, int prio, const LogWrite& write = {});

// Makes infoWriter the logger's sink, drops the date and time prefix (keeping the source
// location), and replaces the program's standard error and standard output streams (stdio and
// iostreams) by pipes read by lineLog tasks with priorities 6 and 4. Descriptors 1 and 2 are left
// as they were. Returns the error when a pipe cannot be made (fatal for the caller).
// REQUIRES: called once, during start-up.
base::Error log_init();

// Puts the program's standard streams back, closes the pipes and waits until the lineLog tasks
// have written everything they were given. For an orderly end (and for tests); the logger keeps
// writing to the system log.
void log_drain();

}  // namespace client
