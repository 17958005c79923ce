#include "server/capacity.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

namespace server {

namespace {

// The lower of two bounds where 0 means none.
int64_t lower(int64_t a, int64_t b) {
  if (a <= 0) return b;
  if (b <= 0) return a;
  return std::min(a, b);
}

int64_t softLimit(int resource) {
  rlimit rl{};
  if (::getrlimit(resource, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<int64_t>(std::min<rlim_t>(rl.rlim_cur, INT64_MAX));
}

// pids.max in dir, 0 for "max" or none.
int64_t pidsMax(const std::string& dir) {
  std::ifstream in(dir + "/pids.max");
  int64_t n = 0;
  if (!(in >> n)) return 0;
  return n > 0 ? n : 0;
}

// The lowest pids.max from `path` up to the root of the hierarchy at `base`.
int64_t lowestOnTheWay(const std::string& base, std::string path) {
  int64_t bound = 0;
  for (;;) {
    bound = lower(bound, pidsMax(base + path));
    if (path.empty() || path == "/") return bound;
    path.erase(path.find_last_of('/'));
  }
}

// stat, not access: the app sandbox's filter has no access system call (which the C library's
// access() makes on x86-64) and no faccessat2 (which its faccessat() tries first).
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

systemLimits readSystemLimits(const std::string& cgroupRoot, const std::string& self) {
  systemLimits l;
  if (::geteuid() != 0) l.tasks = softLimit(RLIMIT_NPROC);
  l.descriptors = softLimit(RLIMIT_NOFILE);
  // Lines "id:controllers:path": the pids controller's own hierarchy, or the unified one
  // (id 0, no controllers), which is at the root or beside the others under "unified".
  std::ifstream in(self);
  std::string line;
  while (std::getline(in, line)) {
    const size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    std::string base;
    if (controllers.empty()) {
      base = exists(cgroupRoot + "/cgroup.controllers") ? cgroupRoot : cgroupRoot + "/unified";
    } else {
      std::stringstream names(controllers);
      for (std::string n; std::getline(names, n, ',');) {
        if (n == "pids") base = cgroupRoot + "/pids";
      }
    }
    if (!base.empty()) l.tasks = lower(l.tasks, lowestOnTheWay(base, path));
  }
  return l;
}

int64_t streamsThatFit(const systemLimits& l) {
  const int64_t byTasks = l.tasks > 0 ? std::max<int64_t>(l.tasks / 4, 1) : 0;
  const int64_t byDescriptors = l.descriptors > 0 ? std::max<int64_t>(l.descriptors / 2, 1) : 0;
  return lower(byTasks, byDescriptors);
}

int64_t sessionsThatFit(const systemLimits& l) {
  return l.tasks > 0 ? std::max<int64_t>(l.tasks / 4 / TASKS_PER_SESSION, 1) : 0;
}

}  // namespace server
