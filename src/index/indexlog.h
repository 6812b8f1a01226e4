// The index log: "index.log" in each project's data folder, a plain-text
// record for people of what indexing did (scans, skips, parses, removals,
// watcher and polling events, errors). Each line is
//   "2025-03-07 14:05:09.042  <message>\n"
// (local time with milliseconds, two blanks, the message) and is copied, with
// its category, to the project's system log.
//
// One line stays one line: control characters in a message (line breaks,
// tabs, escapes, C1 controls, the Unicode line and paragraph separators) are
// written as \n, \r, \t or \xNN / \uNNNN, so no path, import or doc text can
// break an entry or forge another. Value hints of symbols whose names look
// like secrets (identifier words key, secret, token, password, passwd,
// credential, apikey and their plurals) are listed as " = <redacted>".
//
// Rotation: a log larger than 10 MiB (10,485,760 bytes, strictly larger) is
// renamed to "index.log.old" when it is opened and at every 2000th line
// written through one logger.
//
// Choosing a log by path (idxLogf): the open log whose root is the longest
// leading part of the first absolute path among the arguments, whole path
// elements compared with "/" as the separator and letter case kept (POSIX);
// else the log used last.
//
// Prepared lines: a message escaped and categorised ahead of time (for
// instance by the full run's workers, away from its ordered loop) is written
// later exactly as write() would write the original; the lines of one
// writePrepared call go out in one append (split where the rotation check
// falls) and share one time stamp.
//
// Thread-safety: every function is safe from any thread. The registry lock is
// held only to find, open or close loggers, never while a line is written;
// each logger's own lock keeps its lines (and its rotation) whole.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "parsers/manifest.h"

namespace zv::index {

// Size above which a log is rotated, and the number of lines between checks.
inline constexpr int64_t kIndexLogMaxBytes = 10 * 1024 * 1024;
inline constexpr int kIndexLogCheckEvery = 2000;

// A message made ready for the log: escaped, with its system-log category.
struct PreparedLogLine {
  std::string text;  // escapeLogText(message)
  std::string cat;   // projects::sysCatFromMsg(text)
};
PreparedLogLine prepareLogLine(std::string_view message);

class IndexLogger {
 public:
  ~IndexLogger();
  IndexLogger(const IndexLogger&) = delete;
  IndexLogger& operator=(const IndexLogger&) = delete;

  const std::string& root() const { return root_; }
  const std::string& path() const { return path_; }
  // Appends one framed line (the message escaped) and hands it to the system log.
  void write(std::string_view message);
  // Appends the prepared lines in order, as write() of each message would;
  // their texts move on to the system log.
  void writePrepared(std::vector<PreparedLogLine> lines);

  // Opens (rotating first when too large) the log file at path; null and the
  // reason in *err on failure.
  static std::shared_ptr<IndexLogger> open(const std::string& root, const std::string& path,
                                           std::string* err);
  // Closes the file; later lines are dropped.
  void closeFile();

 private:
  IndexLogger(std::string root, std::string path, int fd);

  std::string root_;
  std::string path_;
  std::mutex mu_;
  int fd_;
  int writeCount_ = 0;
};

using IndexLoggerPtr = std::shared_ptr<IndexLogger>;

// The project's log (opened on first use) made the last used one; null for an
// empty root or when the log cannot be opened (reported on standard error).
IndexLoggerPtr idxLogFor(const std::string& root);
// Writes a message to the root's log; nothing when it is unavailable.
void idxLogLine(const std::string& root, std::string_view message);
template <class... Args>
void idxLogR(const std::string& root, fmt::format_string<Args...> f, Args&&... args) {
  idxLogLine(root, fmt::format(f, std::forward<Args>(args)...));
}

// Writes a message to the log chosen by pathHint (an absolute path; empty: the
// log used last).
void idxLogByPath(std::string_view pathHint, std::string_view message);

namespace detail {
bool isAbsPathText(std::string_view s);
template <class A>
void pickAbs(std::string_view& out, const A& a) {
  if constexpr (std::is_convertible_v<const A&, std::string_view>) {
    if (out.empty()) {
      std::string_view s(a);
      if (isAbsPathText(s)) out = s;
    }
  }
}
}  // namespace detail

// Formats and writes to the log chosen by the first argument that is a text
// holding an absolute path (other arguments are passed over).
template <class... Args>
void idxLogf(fmt::format_string<Args...> f, Args&&... args) {
  std::string_view hint;
  (detail::pickAbs(hint, args), ...);
  std::string h(hint);
  idxLogByPath(h, fmt::format(f, std::forward<Args>(args)...));
}

// The per-file symbol listing: the INDEX line, the imports, one line per
// top-level symbol and one per member.
void idxLogFileR(const std::string& root, std::string_view rel, const FileManifest& m);
// The same listing as prepared lines (pure: may run on any thread).
std::vector<PreparedLogLine> fileListingLines(std::string_view rel, const FileManifest& m);
// Writes prepared lines to the root's log; nothing when it is unavailable.
void idxLogPreparedR(const std::string& root, std::vector<PreparedLogLine> lines);
// The tail of a symbol line: value hint (redacted for secret-like names),
// calls, tags, region, doc (60 bytes at most, then "...").
std::string symbolExtras(const Symbol& s);
// True when the identifier words of a name mark it as holding a secret.
bool secretLikeName(std::string_view name);
// True when the cleaned path equals prefix or continues below it at a "/"
// (or the prefix ends in "/"). Letter case is kept (POSIX).
bool pathHasPrefixFold(std::string_view path, std::string_view prefix);
// Closes and forgets the logs of that root (same text or same physical folder).
void closeIndexLog(const std::string& root);

// The message with its control characters escaped (one line).
std::string escapeLogText(std::string_view s);
// The local time as "2006-01-02 15:04:05.000".
std::string indexLogTime();

}  // namespace zv::index
