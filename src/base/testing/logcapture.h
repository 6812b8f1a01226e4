// Collecting the log lines a test makes: a LogCapture installs itself as the
// log sink while it lives and gives back the previous sink when destroyed.
// The lines are kept as the sink got them (each with its prefix and line
// break), in order.
//
// Thread-safety: the sink may be called from any thread; the readers copy
// under the capture's lock. Captures nest (each keeps the sink it replaced)
// but must end in the reverse order of their start.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace zv::testing {

class LogCapture {
 public:
  LogCapture() {
    prev_ = setLogSink([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogCapture() { setLogSink(prev_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far.
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // The lines so far, joined.
  std::string text() const {
    std::lock_guard lk(mu_);
    std::string out;
    for (const std::string& l : lines_)
      out += l;
    return out;
  }
  // Whether a line holds `part`.
  bool has(std::string_view part) const { return count(part) > 0; }
  // How many lines hold `part`.
  int count(std::string_view part) const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const std::string& l : lines_)
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }
  // Whether one line is exactly `line` (its line break included).
  bool hasLine(std::string_view line) const {
    std::lock_guard lk(mu_);
    for (const std::string& l : lines_)
      if (l == line) return true;
    return false;
  }

 private:
  LogSink prev_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace zv::testing
