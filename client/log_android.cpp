#include "client/log_android.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>

#include "base/log.h"

#if !(defined(ORVANE_ANDROID) && ORVANE_ANDROID)
namespace {

// The standard error the process started with, taken before anything can redirect it.
int originalStderr() {
  static const int fd = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  return fd;
}
[[maybe_unused]] const int takeOriginalStderrAtStart = originalStderr();

char priorityLetter(int prio) {
  switch (prio) {
    case ANDROID_LOG_VERBOSE:
      return 'V';
    case ANDROID_LOG_DEBUG:
      return 'D';
    case ANDROID_LOG_INFO:
      return 'I';
    case ANDROID_LOG_WARN:
      return 'W';
    case ANDROID_LOG_ERROR:
      return 'E';
    case ANDROID_LOG_FATAL:
      return 'F';
    default:
      return '?';
  }
}

}  // namespace

extern "C" int __android_log_write(int prio, const char* tag, const char* text) {
  std::string_view body = text ? text : "";
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  std::string record;
  record.reserve(body.size() + 16);
  record += priorityLetter(prio);
  record += '/';
  record += tag ? tag : "";
  record += ": ";
  record.append(body);
  record += '\n';
  // One write per record keeps records from different tasks whole.
  ssize_t n;
  do {
    n = ::write(originalStderr(), record.data(), record.size());
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -errno : static_cast<int>(n);
}
#endif

namespace client {
namespace {

constexpr size_t LINE_BUFFER_SIZE = 1024;

// An unbuffered stream buffer over a descriptor, so that iostream writes reach the pipe at once.
class FdStreamBuf : public std::streambuf {
 public:
  explicit FdStreamBuf(int fd) : fd_(fd) {}
  FdStreamBuf(const FdStreamBuf&) = delete;
  FdStreamBuf& operator=(const FdStreamBuf&) = delete;

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    return writeAll(&ch, 1) ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return writeAll(s, static_cast<size_t>(n)) ? n : 0;
  }

 private:
  bool writeAll(const char* s, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, s, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      s += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  int fd_;
};

// One redirected standard stream: the pipe's write end behind stdio and iostreams, and the
// task that copies the read end into the system log.
struct Redirect {
  int writeFd = -1;
  FILE* file = nullptr;
  FdStreamBuf* buf = nullptr;
  std::thread task;
};

struct Redirections {
  std::mutex mu;
  bool active = false;
  Redirect err, out;
  FILE* savedStdout = nullptr;
  FILE* savedStderr = nullptr;
  std::streambuf* savedCout = nullptr;
  std::streambuf* savedCerr = nullptr;
  std::streambuf* savedClog = nullptr;
};

// Never destroyed: the tasks may outlive static destruction at process exit.
Redirections& redirections() {
  static Redirections* r = new Redirections;
  return *r;
}

// The C standard streams can be re-pointed where the C library keeps them in variables.
#if defined(__GLIBC__) || (defined(__BIONIC__) && __ANDROID_API__ >= 23)
#define ORVANE_ASSIGNABLE_STDIO 1
#endif

base::Error startRedirect(Redirect& r, int prio) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Error::FromErrno("pipe", errno);
  r.writeFd = fds[1];
  r.file = ::fdopen(fds[1], "w");
  if (r.file) std::setvbuf(r.file, nullptr, _IONBF, 0);
  r.buf = new FdStreamBuf(fds[1]);
  int readFd = fds[0];
  r.task = std::thread([readFd, prio] { lineLog(readFd, prio); });
  return {};
}

void stopRedirect(Redirect& r) {
  if (r.file) {
    std::fclose(r.file);  // closes writeFd as well
  } else if (r.writeFd >= 0) {
    ::close(r.writeFd);
  }
  if (r.task.joinable()) r.task.join();
  delete r.buf;
  r = Redirect{};
}

// Emits one line (a piece of at most LINE_BUFFER_SIZE bytes) as a record.
void emit(const LogWrite& write, int prio, std::string_view line) {
  std::string text(line);
  if (write) {
    write(prio, LOG_TAG, text.c_str());
  } else {
    __android_log_write(prio, LOG_TAG, text.c_str());
  }
}

}  // namespace

void infoWriter(std::string_view line) {
  std::string text(line);  // the record needs a terminating zero
  __android_log_write(ANDROID_LOG_INFO, LOG_TAG, text.c_str());
}

void lineLog(int fd, int prio, const LogWrite& write) {
  char buf[LINE_BUFFER_SIZE];
  size_t r = 0, w = 0;
  base::Error err;
  for (;;) {
    // Hand out every complete line in the buffer.
    while (r < w) {
      char* nl = static_cast<char*>(std::memchr(buf + r, '\n', w - r));
      if (!nl) break;
      size_t end = static_cast<size_t>(nl - buf);
      size_t stop = (end > r && buf[end - 1] == '\r') ? end - 1 : end;
      emit(write, prio, std::string_view(buf + r, stop - r));
      r = end + 1;
    }
    if (w - r == LINE_BUFFER_SIZE) {
      // A full buffer without a line break is a line of its own; keep a final '\r' back in
      // case its '\n' is the next byte.
      size_t n = buf[w - 1] == '\r' ? LINE_BUFFER_SIZE - 1 : LINE_BUFFER_SIZE;
      emit(write, prio, std::string_view(buf + r, n));
      r += n;
      continue;
    }
    if (err) break;
    if (r > 0) {
      std::memmove(buf, buf + r, w - r);
      w -= r;
      r = 0;
    }
    ssize_t n = ::read(fd, buf + w, LINE_BUFFER_SIZE - w);
    if (n > 0) {
      w += static_cast<size_t>(n);
    } else if (n == 0) {
      err = base::Error::Eof();
    } else if (errno != EINTR) {
      err = base::Error::FromErrno("read", errno);
    }
  }
  if (r < w) emit(write, prio, std::string_view(buf + r, w - r));
  emit(write, prio, " " + err.Text());
  ::close(fd);
}

base::Error log_init() {
  Redirections& rd = redirections();
  std::lock_guard lk(rd.mu);
  if (rd.active) return {};
  base::log::SetSink(infoWriter);
  base::log::SetFlags(base::log::Flags() & ~(base::log::kDate | base::log::kTime));

  if (base::Error e = startRedirect(rd.err, ANDROID_LOG_ERROR)) return e;
  if (base::Error e = startRedirect(rd.out, ANDROID_LOG_INFO)) {
    stopRedirect(rd.err);
    return e;
  }
  std::fflush(nullptr);
  rd.savedCerr = std::cerr.rdbuf(rd.err.buf);
  rd.savedClog = std::clog.rdbuf(rd.err.buf);
  rd.savedCout = std::cout.rdbuf(rd.out.buf);
#ifdef ORVANE_ASSIGNABLE_STDIO
  rd.savedStderr = stderr;
  rd.savedStdout = stdout;
  if (rd.err.file) stderr = rd.err.file;
  if (rd.out.file) stdout = rd.out.file;
#endif
  rd.active = true;
  return {};
}

void log_drain() {
  Redirections& rd = redirections();
  std::lock_guard lk(rd.mu);
  if (!rd.active) return;
  std::cout.flush();
  std::cerr.flush();
  std::cerr.rdbuf(rd.savedCerr);
  std::clog.rdbuf(rd.savedClog);
  std::cout.rdbuf(rd.savedCout);
#ifdef ORVANE_ASSIGNABLE_STDIO
  stderr = rd.savedStderr;
  stdout = rd.savedStdout;
#endif
  stopRedirect(rd.err);
  stopRedirect(rd.out);
  rd.active = false;
}

}  // namespace client
