// A pids cgroup of the test's own, to hold a process to a number of tasks.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace e2e {

inline bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

inline bool fileHas(const std::string& path, const std::string& word) {
  std::ifstream in(path);
  std::string w;
  while (in >> w) {
    if (w == word) return true;
  }
  return false;
}

// A pids cgroup of its own (cgroup v2 with the pids controller enabled for children of the
// root, or the v1 pids hierarchy). Removed with the object, after its processes are moved
// back to the parent.
class pidsCgroup {
 public:
  pidsCgroup() {
    const std::string name = "orvane-fault-" + std::to_string(::getpid());
    if (fileHas("/sys/fs/cgroup/cgroup.subtree_control", "pids")) {
      parent_ = "/sys/fs/cgroup";
    } else if (::access("/sys/fs/cgroup/pids/cgroup.procs", W_OK) == 0) {
      parent_ = "/sys/fs/cgroup/pids";
    } else {
      why_ = "no writable pids cgroup (v2 with pids in the root's subtree_control, or v1)";
      return;
    }
    dir_ = parent_ + "/" + name;
    if (::mkdir(dir_.c_str(), 0755) != 0) {
      why_ = "cannot create " + dir_ + ": " + std::strerror(errno);
      dir_.clear();
    }
  }
  ~pidsCgroup() {
    if (dir_.empty()) return;
    std::ifstream in(dir_ + "/cgroup.procs");
    std::string pid;
    while (in >> pid) writeFile(parent_ + "/cgroup.procs", pid);
    ::rmdir(dir_.c_str());
  }
  pidsCgroup(const pidsCgroup&) = delete;
  pidsCgroup& operator=(const pidsCgroup&) = delete;

  bool Ok() const { return !dir_.empty(); }
  // Where a process writes its id to join.
  std::string Procs() const { return dir_ + "/cgroup.procs"; }
  const std::string& Why() const { return why_; }
  bool Add(pid_t pid) { return writeFile(dir_ + "/cgroup.procs", std::to_string(pid)); }
  bool SetMax(int n) { return writeFile(dir_ + "/pids.max", std::to_string(n)); }
  // The arguments for /bin/sh that put program into this cgroup before it runs, so that it
  // sees the limit from its first task.
  std::vector<std::string> Joining(const std::string& program,
                                   const std::vector<std::string>& args) const {
    std::vector<std::string> a{"-c", "echo $$ > '" + Procs() + "' && exec \"$0\" \"$@\"",
                               program};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }

 private:
  std::string parent_, dir_, why_;
};

}  // namespace e2e
