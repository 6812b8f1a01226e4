// Logging and the console stream.
//
// logLine writes one line, the log prefix ("[zorvane]"), a blank and the text,
// ending in a line break, to the log sink: standard error unless a sink was set
// (the daemon's log capture installs one). Standard error itself may point at
// the null device; messages meant for a person go through consolePrint to the
// console stream kept at start (setConsoleErr; default: descriptor 2).
//
// Thread-safety: all functions are safe from any thread, also from detached
// background tasks while the process exits (the state is never destroyed).
// Each line is handed to the sink in one piece. A sink must not call setLogSink.
#pragma once

#include <fmt/core.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace zv {

// The console stream kept at start.
void setConsoleErr(int fd);
int consoleErrFd();
// Writes text unchanged to the console stream.
void consolePrint(std::string_view text);

// "[zorvane] " + text + "\n" (no extra line break when text already ends with one).
void logLine(std::string_view text);
// Same with another prefix written as given, e.g. "[config] ".
void logLineWithPrefix(std::string_view prefix, std::string_view text);
// Logs "<step>: <error>" when st failed, nothing when it is ok: for steps
// whose failure the caller survives (a best-effort write, a cleanup) but must
// not hide.
void logIfFailed(std::string_view step, const Status& st);
template <class T>
void logIfFailed(std::string_view step, const Result<T>& r) {
  logIfFailed(step, r.status());
}

// Receives complete log lines (with their prefix and final line break).
using LogSink = std::function<void(std::string_view line)>;
// Replaces the destination of log lines; an empty sink restores standard
// error. Returns the previous sink (empty for standard error).
LogSink setLogSink(LogSink sink);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void consolePrintf(fmt::format_string<Args...> f, Args&&... args) {
  consolePrint(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace zv
