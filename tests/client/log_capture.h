// Collects the logger's lines (without their prefix and line feed) for the life of the object.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace client {

class logCapture {
 public:
  logCapture() {
    base::log::SetFlags(0);
    base::log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.emplace_back(line.substr(0, line.size() - 1));
    });
  }
  ~logCapture() { base::log::ResetSink(); }
  logCapture(const logCapture&) = delete;
  logCapture& operator=(const logCapture&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  size_t Count(const std::string& line) {
    std::lock_guard<std::mutex> lk(mu_);
    return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace client
