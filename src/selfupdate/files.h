// The file-level steps of a program that replaces its own file: finding the
// running program, naming the side files of an update beside it, testing that
// its folder can be written, writing a new program file, swapping it in with a
// roll-back, and taking the one program file out of an update archive under a
// size limit and a hash check. Nothing here knows of servers, signatures or
// the hand-off between processes (selfupdate/download.h, entry).
//
// Every failure is returned as an error whose text is shown to the person as
// it is; nothing retries.
//
// Thread-safety: the functions keep no state. The log sink (setLogSink) is set
// once at start, before any update runs; callers run one update at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/result.h"

namespace zv::selfupdate {

// Receives one formatted log message (no line feed). The default writes
// "[selfupdate] ", the message and a line feed to standard error; an empty
// function restores it. The daemon installs one that passes "self-update: "
// and the message to logCritical.
using LogSink = std::function<void(std::string_view)>;
void setLogSink(LogSink sink);
void logMessage(std::string_view msg);

// The library's log function: formats and hands the message to the sink.
template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  logMessage(fmt::format(f, std::forward<Args>(args)...));
}

// The running program's file: /proc/self/exe with links resolved (the
// unresolved path when that fails), cleaned. An error only when the system
// cannot name the program.
Result<std::string> ExePath();

// The side files of an update for the program file `exe`.
struct UpdatePaths {
  std::string newPath;   // the downloaded program, before the swap
  std::string prevPath;  // the program that was running, after the swap
  std::string badPath;   // for callers; the daemon does not use it
};
// On "windows" the marker goes before an ".exe" extension of any letter case
// (ZORVANE.EXE → ZORVANE.new.EXE); otherwise it is appended (zorvane →
// zorvane.new).
UpdatePaths pathsFor(std::string_view os, std::string_view exe);

// True when a file can be created in `dir` (a ".zvx-probe-…" file is created,
// closed and removed).
bool DirWritable(const std::string& dir);

// Writes `bytes` to a new file at `path` with mode 0755, flushed to disk; any
// file there before is removed first. Leaves no partial file on failure.
Status WriteExecutable(const std::string& path, std::string_view bytes);

// Moves the program aside to `prevPath` (replacing a left-over one) and the
// new file to `exePath`; when the second step fails the program is put back.
Status Swap(const std::string& exePath, const std::string& newPath, const std::string& prevPath);

// SHA-256 as 64 lower-case hex digits.
std::string SHA256Hex(std::string_view bytes);

// The content of the archive's one file, which must be named `name` exactly
// (folder entries are allowed beside it), be at most `limit` bytes and have
// the SHA-256 `sha256` (hex, any case, blanks around it allowed).
Result<std::string> ExtractSingleFile(std::string_view archive, std::string_view name,
                                      std::string_view sha256, uint64_t limit);

// The programs of an update for an install of two files: the archive carries
// `programName` (checked as ExtractSingleFile checks its file) and
// `frontName` (at most `limit` bytes; the signed hash of the whole archive
// covers it), folder entries beside them and no other file. With `frontName`
// empty this is ExtractSingleFile, `front` left empty.
struct ProgramFiles {
  std::string program;
  std::string front;
};
Result<ProgramFiles> ExtractProgramFiles(std::string_view archive, std::string_view programName,
                                         std::string_view sha256, std::string_view frontName,
                                         uint64_t limit);

}  // namespace zv::selfupdate
