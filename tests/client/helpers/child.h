// Runs the client test helper as a child process with its standard output and standard error
// on pipes, and reads them with deadlines, so a test never hangs on a misbehaving child.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace testhelper {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The helper program built beside the test programs.
inline std::string helperPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return self.substr(0, self.rfind('/') + 1) + "orvane_client_helper";
}

class Child {
 public:
  // Starts the helper with `args`; pid() is -1 when it could not be started.
  explicit Child(const std::vector<std::string>& args) : Child(helperPath(), args) {}
  // Starts the program at `path` with `args`, in the working directory `cwd` when not empty.
  Child(const std::string& path, const std::vector<std::string>& args,
        const std::string& cwd = "") {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::string argv0 = path;
    std::vector<char*> argv{argv0.data()};
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& out() const { return outText_; }
  const std::string& err() const { return errText_; }

  // Reads both pipes until `needle` shows in the chosen one, both reach end of stream, or the
  // timeout passes. Returns whether the needle was seen.
  // With `line`, the whole line around the needle's first byte goes there.
  bool ReadUntil(bool fromErr, std::string_view needle, milliseconds timeout,
                 std::string* line = nullptr) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const std::string& text = fromErr ? errText_ : outText_;
      if (size_t at = needle.empty() ? std::string::npos : text.find(needle);
          at != std::string::npos) {
        if (line) {
          size_t start = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
          start = start == std::string::npos ? 0 : start + 1;
          *line = text.substr(start, text.find('\n', at) - start);
        }
        return true;
      }
      if (out_ < 0 && err_ < 0) return false;
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(left)) <= 0) continue;
      drain(fds[0], out_, outText_);
      drain(fds[1], err_, errText_);
    }
  }
  // Reads both pipes to their end (or the timeout).
  void ReadAll(milliseconds timeout) { ReadUntil(false, "", timeout); }

  // Waits for the child to end; its wait status, or -1 after the timeout.
  int Wait(milliseconds timeout) { return waitPid(pid_, timeout, &reaped_); }

 private:
  static void drain(const pollfd& p, int& fd, std::string& text) {
    if (fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else {
      ::close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int out_ = -1, err_ = -1;
  std::string outText_, errText_;

 public:
  // Waits for any child of this process (or one adopted as its subreaper).
  static int waitPid(pid_t pid, milliseconds timeout, bool* reaped = nullptr) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        if (reaped) *reaped = true;
        return status;
      }
      if (r < 0 || Clock::now() >= deadline) return -1;
      ::usleep(5000);
    }
  }
};

// The lines of a text, without their line feeds.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace testhelper
