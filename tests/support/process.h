// A built program run by a test as a child process: its output collected by a reader task (as
// raw text and as whole lines), waits with deadlines for a line or for the exit, and a view of
// the running child's threads and descriptors. The child gets a clean environment (PATH and
// the sanitizers' options) unless the test asks for its own one, so that host settings cannot
// change what a test sees. Standard error shares standard output's pipe unless kept apart.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

// Waits up to `timeout` for the child `pid` (one of ours, or one adopted as subreaper) to end;
// its wait status, or -1 when it had not (or is no child of ours).
inline int waitPid(pid_t pid, std::chrono::milliseconds timeout, bool* reaped = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (reaped) *reaped = true;
      return status;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return -1;
    ::usleep(5000);
  }
}

struct spawnOptions {
  // "NAME=value" adds or replaces an entry; "-NAME" takes one out.
  std::vector<std::string> env;
  // Start from this process's environment instead of the clean one.
  bool inheritEnv = false;
  // Limits for the child when positive: open descriptors, bytes of address space.
  int nofile = 0;
  rlim_t addressSpace = 0;
  // The child's working directory, when not empty.
  std::string cwd;
  // Standard error on a pipe of its own (ErrText), instead of interleaved with the output.
  bool separateStderr = false;
};

class process {
 public:
  process(const std::string& path, const std::vector<std::string>& args,
          const spawnOptions& opts = {}) {
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) std::abort();
    if (opts.separateStderr && ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> argvText{path};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText = environment(opts);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Everything the child needs is made before the fork: after it, only calls that are safe
    // in a copy of a process with other threads.
    const char* cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (opts.nofile > 0) {
        rlimit rl{static_cast<rlim_t>(opts.nofile), static_cast<rlim_t>(opts.nofile)};
        ::setrlimit(RLIMIT_NOFILE, &rl);
      }
      if (opts.addressSpace > 0) {
        rlimit rl{opts.addressSpace, opts.addressSpace};
        ::setrlimit(RLIMIT_AS, &rl);
      }
      if (cwd && ::chdir(cwd) != 0) ::_exit(127);
      ::dup2(out[1], 1);
      ::dup2(err[1] >= 0 ? err[1] : out[1], 2);
      ::execve(path.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    if (err[1] >= 0) ::close(err[1]);
    streams_[0].fd = out[0];
    streams_[1].fd = err[0];
    streams_[1].eof = err[0] < 0;
    reader_ = std::thread([this] { readStreams(); });
  }
  ~process() {
    Stop(SIGKILL);
    // A grandchild may still hold the pipes open: the reader stops here all the same.
    (void)!::write(wake_[1], "x", 1);
    reader_.join();
    for (auto& s : streams_) {
      if (s.fd >= 0) ::close(s.fd);
    }
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  process(const process&) = delete;
  process& operator=(const process&) = delete;

  // -1 once the child has been reaped.
  pid_t Pid() const { return pid_; }
  // Descriptors the running child holds open.
  size_t OpenFds() const {
    size_t n = 0;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str())) {
      while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
      ::closedir(d);
    }
    return n;
  }

  // Whether the child is still running (not exited, not a zombie waiting to be reaped).
  bool Running() const {
    if (pid_ <= 0) return false;
    FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/stat").c_str(), "r");
    if (!f) return false;
    char state = 0;
    int matched = std::fscanf(f, "%*d (%*[^)]) %c", &state);
    std::fclose(f);
    return matched == 1 && state != 'Z' && state != 'X';
  }

  // Threads of the running child.
  int Threads() const {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/status").c_str(), "r");
    if (!f) return -1;
    char line[256];
    int n = -1;
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "Threads: %d", &n) == 1) break;
    }
    std::fclose(f);
    return n;
  }

  // Sends sig and waits for the exit; the exit status (128 + signal when killed by one).
  int Stop(int sig = SIGTERM) {
    if (pid_ <= 0) return status_;
    ::kill(pid_, sig);
    return Wait();
  }
  int Wait() {
    if (pid_ <= 0) return status_;
    int st = 0;
    ::waitpid(pid_, &st, 0);
    reaped(st);
    return status_;
  }
  // Waits up to `timeout` for the exit; whether the child has been reaped.
  bool Reap(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return true;
    bool done = false;
    const int st = waitPid(pid_, timeout, &done);
    if (done) reaped(st);
    return done;
  }
  // The exit status (128 + signal), and the raw wait status; -1 while not reaped.
  int Status() const { return status_; }
  int WaitStatus() const { return waitStatus_; }

  // The first line of the output holding `needle` (waiting up to `timeout`), or "" when none
  // came.
  std::string WaitFor(const std::string& needle, std::chrono::milliseconds timeout = kWait,
                      size_t nth = 1) {
    std::unique_lock<std::mutex> lk(mu_);
    std::string found;
    cv_.wait_for(lk, timeout, [&] {
      size_t seen = 0;
      for (const auto& l : lines_) {
        if (l.find(needle) != std::string::npos && ++seen == nth) {
          found = l;
          return true;
        }
      }
      return streams_[0].eof;
    });
    return found;
  }
  // Waits up to `timeout` until `needle` shows in the raw text of the output (or of standard
  // error, when kept apart) or every stream has ended; whether it showed. With `line`, the
  // whole line around the needle's first byte goes there. An empty needle waits for the end.
  bool WaitForText(bool fromErr, std::string_view needle, std::chrono::milliseconds timeout,
                   std::string* line = nullptr) {
    std::unique_lock<std::mutex> lk(mu_);
    const std::string& text = streams_[fromErr ? 1 : 0].text;
    size_t at = std::string::npos;
    cv_.wait_for(lk, timeout, [&] {
      at = needle.empty() ? std::string::npos : text.find(needle);
      return at != std::string::npos || (streams_[0].eof && streams_[1].eof);
    });
    if (at == std::string::npos) return false;
    if (line) {
      size_t start = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
      start = start == std::string::npos ? 0 : start + 1;
      *line = text.substr(start, text.find('\n', at) - start);
    }
    return true;
  }
  size_t Count(const std::string& needle) {
    std::lock_guard<std::mutex> lk(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  // The whole lines of the output so far, each ended by a line feed.
  std::string Log() {
    std::lock_guard<std::mutex> lk(mu_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }
  // The output and standard error (when kept apart) so far, as read.
  std::string Text() {
    std::lock_guard<std::mutex> lk(mu_);
    return streams_[0].text;
  }
  std::string ErrText() {
    std::lock_guard<std::mutex> lk(mu_);
    return streams_[1].text;
  }
  // The port at the end of the first line holding `label`; 0 when none came.
  int PortOf(const std::string& label, std::chrono::milliseconds timeout = kWait) {
    std::string line = WaitFor(label, timeout);
    auto colon = line.rfind(':');
    return colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
  }

  static constexpr std::chrono::milliseconds kWait{10'000};

 private:
  struct stream {
    int fd = -1;
    bool eof = false;
    std::string text;
  };

  static std::vector<std::string> environment(const spawnOptions& opts) {
    std::vector<std::string> env;
    if (opts.inheritEnv) {
      for (char** e = environ; *e; ++e) env.emplace_back(*e);
    } else {
      env.emplace_back("PATH=/usr/bin:/bin");
      for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
      }
    }
    for (const std::string& e : opts.env) {
      const bool remove = !e.empty() && e[0] == '-';
      const std::string name = remove ? e.substr(1) : e.substr(0, e.find('='));
      std::erase_if(env, [&](const std::string& have) {
        return have.compare(0, name.size() + 1, name + "=") == 0;
      });
      if (!remove) env.push_back(e);
    }
    return env;
  }

  void reaped(int st) {
    pid_ = -1;
    waitStatus_ = st;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // What the child wrote just before it ended may still be in the pipe: the reader has it
    // once it sees the end, unless a grandchild keeps the pipe open.
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(1), [&] { return streams_[0].eof && streams_[1].eof; });
  }

  // Reads both streams until each has ended or the owner is done with the child.
  void readStreams() {
    char buf[4096];
    for (;;) {
      pollfd fds[3] = {{wake_[0], POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
      {
        std::lock_guard<std::mutex> lk(mu_);
        for (int i = 0; i < 2; i++) fds[i + 1].fd = streams_[i].eof ? -1 : streams_[i].fd;
      }
      if (fds[1].fd < 0 && fds[2].fd < 0) return;
      if (::poll(fds, 3, -1) < 0) continue;
      if (fds[0].revents) return;
      for (int i = 0; i < 2; i++) {
        if (fds[i + 1].fd < 0 || !(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i + 1].fd, buf, sizeof buf);
        std::lock_guard<std::mutex> lk(mu_);
        stream& s = streams_[i];
        if (n > 0) {
          s.text.append(buf, static_cast<size_t>(n));
          if (i == 0) splitLines();
        } else {
          s.eof = true;
        }
        cv_.notify_all();
      }
    }
  }
  void splitLines() {
    const std::string& text = streams_[0].text;
    size_t nl;
    while ((nl = text.find('\n', lineStart_)) != std::string::npos) {
      lines_.push_back(text.substr(lineStart_, nl - lineStart_));
      lineStart_ = nl + 1;
    }
  }

  pid_t pid_ = -1;
  int status_ = -1;
  int waitStatus_ = -1;
  int wake_[2] = {-1, -1};
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  stream streams_[2];
  std::vector<std::string> lines_;
  size_t lineStart_ = 0;
};

}  // namespace testsupport
