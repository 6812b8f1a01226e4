#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "base/brand.h"
#include "platform/fdio.h"

namespace zv {
namespace {

struct LogState {
  std::atomic<int> consoleFd{2};
  std::mutex mu;  // guards sink and serialises writes to standard error
  std::shared_ptr<const LogSink> sink;
};

// Process-wide and never destroyed: the process's standard error and log
// sink; detached background tasks may log while the process exits.
LogState& state() {
  static LogState* s = new LogState();
  return *s;
}

void writeFd(int fd, std::string_view text) {
  platform::writeAllFd(fd, text);  // nowhere left to report a failed log write
}

void emit(std::string_view line) {
  auto& st = state();
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard<std::mutex> lk(st.mu);
    sink = st.sink;
    if (!sink) {
      writeFd(2, line);
      return;
    }
  }
  (*sink)(line);
}

}  // namespace

void setConsoleErr(int fd) {
  state().consoleFd.store(fd);
}
int consoleErrFd() {
  return state().consoleFd.load();
}

void consolePrint(std::string_view text) {
  int fd = consoleErrFd();
  if (fd < 0) return;
  writeFd(fd, text);
}

void logLineWithPrefix(std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix);
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  emit(line);
}

void logLine(std::string_view text) {
  std::string prefix(brand::kLogPrefix);
  prefix.push_back(' ');
  logLineWithPrefix(prefix, text);
}

void logIfFailed(std::string_view step, const Status& st) {
  if (!st.isOk()) logLine(std::string(step) + ": " + st.message());
}

LogSink setLogSink(LogSink sink) {
  auto& st = state();
  std::shared_ptr<const LogSink> next;
  if (sink) next = std::make_shared<const LogSink>(std::move(sink));
  std::lock_guard<std::mutex> lk(st.mu);
  auto prev = std::move(st.sink);
  st.sink = std::move(next);
  return prev ? *prev : LogSink();
}

}  // namespace zv
