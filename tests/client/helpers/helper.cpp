// Test helper: one behaviour of the client per mode, run as its own process.
//   log-init         installs the system-log writer and writes through every stream
//   monitor MS       forks a child that runs the parent monitor with period MS, prints the
//                    child's pid, then exits so that the child loses its parent
//   monitor-notice MS
//                    as monitor, the child recording its parent first, as the program does,
//                    so that it waits for the system's notice of the parent's end
//   monitor-thread MS
//                    as monitor-notice, forked by a thread that ends 200 ms later; prints
//                    "thread ended", and exits 800 ms after that
//   signal           starts the SIGUSR1 report, prints "ready" and waits to be killed
//   parent PROG ARGS runs PROG with ARGS as its child, prints the child's pid and waits to be
//                    killed, so that a test can take the parent away at a moment of its choice
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "base/log.h"
#include "client/log_android.h"
#include "client/parent_monitor.h"
#include "kcp/snmp.h"
#include "tunnel/signal.h"

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode;
}

void writeFd(int fd, const std::string& s) {
  [[maybe_unused]] ssize_t n = ::write(fd, s.data(), s.size());
}

int logInit() {
  struct stat out0, err0, out1, err1;
  ::fstat(1, &out0);
  ::fstat(2, &err0);
  base::log::SetFlags(base::log::kDate | base::log::kTime | base::log::kShortFile);
  if (base::Error e = client::log_init()) {
    writeFd(2, "log_init: " + e.Text() + "\n");
    return 2;
  }
  LOG("hello:", 42);
  std::cerr << std::string(3000, 'x') << '\n';
  std::fprintf(stderr, "c-stderr\n");
  std::cout << "cout-line" << std::endl;
  std::printf("c-stdout\n");
  std::fflush(stdout);
  writeFd(1, "direct-1\n");
  writeFd(2, "direct-2\n");
  ::fstat(1, &out1);
  ::fstat(2, &err1);
  LOG("fds:", sameFile(out0, out1) && sameFile(err0, err1) ? "unchanged" : "changed");
  client::log_drain();
  return 0;
}

int monitor(int periodMs) {
  pid_t child = ::fork();
  if (child < 0) return 2;
  if (child == 0) {
    client::startParentMonitor(std::chrono::milliseconds(periodMs));
    writeFd(1, std::to_string(::getpid()) + "\n");
    for (;;) ::pause();
  }
  // Give the child time to record its parent before this process goes away.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return 0;
}

// The monitored child, as the program starts it: its parent recorded first. The monitor runs
// on the child's one thread (a copy of one of several: a sanitizer's runtime may refuse new
// threads there).
[[noreturn]] void noticedChild(int periodMs) {
  client::RecordParent();
  writeFd(1, std::to_string(::getpid()) + "\n");
  client::parentMonitor(std::chrono::milliseconds(periodMs), client::exitOnParentChange);
  std::_Exit(3);  // parentMonitor returned without a change: cannot happen without a stop
}

int monitorNotice(int periodMs) {
  pid_t child = ::fork();
  if (child < 0) return 2;
  if (child == 0) noticedChild(periodMs);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return 0;
}

// The child's parent thread ends while its process goes on, as a host's may.
int monitorThread(int periodMs) {
  bool forked = false;
  std::thread([&] {
    pid_t child = ::fork();
    if (child == 0) noticedChild(periodMs);
    forked = child > 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }).join();
  if (!forked) return 2;
  writeFd(1, "thread ended\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  return 0;
}

// The parent goes away before the monitor starts, as a host may during a slow start-up.
int monitorLate(int periodMs) {
  int recorded[2];
  if (::pipe(recorded) != 0) return 2;
  pid_t child = ::fork();
  if (child < 0) return 2;
  if (child == 0) {
    client::RecordParent();
    writeFd(recorded[1], "r");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    client::startParentMonitor(std::chrono::milliseconds(periodMs));
    for (;;) ::pause();
  }
  char b;
  if (::read(recorded[0], &b, 1) != 1) return 2;  // leave only once the child has recorded us
  writeFd(1, std::to_string(child) + "\n");
  return 0;
}

int signalReport() {
  tunnel::startSigHandler();
  kcp::SharedSnmp.BytesSent.store(7);
  kcp::SharedSnmp.FECShortShards.store(3);
  if (base::Error e = client::log_init()) return 2;
  writeFd(1, "ready\n");
  for (;;) ::pause();
}

int parent(char** argv) {
  pid_t child = ::fork();
  if (child < 0) return 2;
  if (child == 0) {
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  writeFd(1, std::to_string(child) + "\n");
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "log-init") return logInit();
  if (mode == "monitor" && argc > 2) return monitor(std::atoi(argv[2]));
  if (mode == "monitor-late" && argc > 2) return monitorLate(std::atoi(argv[2]));
  if (mode == "monitor-notice" && argc > 2) return monitorNotice(std::atoi(argv[2]));
  if (mode == "monitor-thread" && argc > 2) return monitorThread(std::atoi(argv[2]));
  if (mode == "signal") return signalReport();
  if (mode == "parent" && argc > 2) return parent(argv + 2);
  std::fprintf(
      stderr,
      "usage: %s log-init | monitor[-late|-notice|-thread] MS | signal | parent PROG ARGS...\n",
      argv[0]);
  return 2;
}
