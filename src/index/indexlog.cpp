/*
 * Appends escaped, time-stamped lines to one index log file per project and passes a copy of each
 * to the system log. Callers name a root, and the registry opens that project's logger on first
 * use and hands out the same one afterwards; a line that comes with only a path goes to the logger
 * whose root fits it best. Lines are written singly, or prepared beforehand and appended as a
 * batch. The registry's mutex may be held while a logger's own is taken, as on closing, so a
 * logger must not call into the registry under its lock.
 */
#include "index/indexlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

#include "base/log.h"
#include "base/samepath.h"
#include "base/text.h"
#include "index/rootkey.h"
#include "parsers/identwords.h"
#include "platform/fdio.h"
#include "platform/paths.h"
#include "projects/datadir.h"
#include "projects/syslog.h"

namespace zv::index {
namespace {

// `mu` guards both the map and `last`. The loggers are shared pointers, so one found here can be
// used after the lock is released and even after its entry is erased.
struct Registry {
  std::mutex mu;
  std::map<std::string, IndexLoggerPtr> byKey;
  // The logger most recently asked for through idxLogFor; idxLogByPath falls back on it when no
  // root matches.
  IndexLoggerPtr last;
};

Registry& registry() {
  // Process-wide and never destroyed: one writer per index log file, which
  // every services object of the process shares; used by detached tasks.
  static auto* r = new Registry();
  return *r;
}

// O_APPEND puts each write at the current end of the file. The mode 0600 applies only when the
// file is created. A failure gives a negative descriptor with errno set.
int openAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

void writeAll(int fd, std::string_view s) {
  platform::writeAllFd(fd, s);  // a log line that cannot be written is dropped
}

// Go-style %-Ns: pads with blanks to n code points, never cuts.
std::string padRight(std::string_view s, size_t n) {
  std::string out(s);
  size_t w = runeCount(s);
  // The test also keeps the unsigned `n - w` from wrapping when the text is already wider than n.
  if (w < n) out.append(n - w, ' ');
  return out;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.append(sep);
    out.append(v[i]);
  }
  return out;
}

void appendHex2(std::string& out, const char* prefix, unsigned v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, v);
  out.append(buf);
}

}  // namespace

// Keeps a message on one line of the log: a newline inside it becomes a visible \n and cannot
// start a line of its own. Backslashes pass through as they are, so the result cannot be turned
// back into the input.
std::string escapeLogText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          // The remaining control characters and DEL, for example an escape byte as \x1b.
          appendHex2(out, "\\x", c, 2);
          break;
      }
      ++i;
      continue;
    }
    DecodedRune d = decodeRune(s, i);
    // The size tells a failed decode from a real U+FFFD in the text, which takes three bytes and
    // is copied below. Stepping by one byte here guarantees progress.
    if (d.rune == kRuneError && d.size <= 1) {
      out.push_back(static_cast<char>(c));  // an invalid byte is no control character
      i += 1;
      continue;
    }
    if ((d.rune >= 0x80 && d.rune <= 0x9f) || d.rune == 0x2028 || d.rune == 0x2029 ||
        d.rune == 0x85) {
      appendHex2(out, "\\u", static_cast<unsigned>(d.rune), 4);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

std::string indexLogTime() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

// Does the costly part of a log line without any lock. The category is taken from the escaped
// text, as in IndexLogger::write, so both ways of logging classify a line alike.
PreparedLogLine prepareLogLine(std::string_view message) {
  PreparedLogLine l;
  l.text = escapeLogText(message);
  l.cat = projects::sysCatFromMsg(l.text);
  return l;
}

// ---- Logger -------------------------------------------------------------------

IndexLogger::IndexLogger(std::string root, std::string path, int fd)
    : root_(std::move(root)), path_(std::move(path)), fd_(fd) {}

IndexLogger::~IndexLogger() {
  closeFile();
}

std::shared_ptr<IndexLogger> IndexLogger::open(const std::string& root, const std::string& path,
                                               std::string* err) {
  struct stat st;
  // An oversized file is moved aside before opening, replacing any earlier .old, so at most one
  // older log is kept.
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kIndexLogMaxBytes) {
    (void)::rename(path.c_str(), (path + ".old").c_str());
  }
  int fd = openAppend(path);
  if (fd < 0) {
    if (err) *err = "open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::shared_ptr<IndexLogger>(new IndexLogger(root, path, fd));
}

// Can be called repeatedly. Holders of the logger may go on writing: with fd_ at -1 their lines
// skip the file but still reach the system log.
void IndexLogger::closeFile() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void IndexLogger::write(std::string_view message) {
  std::string msg = escapeLogText(message);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ >= 0) {
      std::string line = indexLogTime();
      line.append("  ").append(msg).push_back('\n');
      writeAll(fd_, line);
      // The size is looked at only once in kIndexLogCheckEvery lines to spare a system call per
      // line, so the file can outgrow its limit somewhat between checks.
      if (++writeCount_ >= kIndexLogCheckEvery) {
        writeCount_ = 0;
        struct stat st;
        if (::fstat(fd_, &st) == 0 && st.st_size > kIndexLogMaxBytes) {
          ::close(fd_);
          (void)::rename(path_.c_str(), (path_ + ".old").c_str());
          fd_ = openAppend(path_);  // on failure later lines are lost until reopened
        }
      }
    }
  }
  // Called after the lock is released, so other writers do not wait for the system log.
  projects::SysLog(root_, projects::sysCatFromMsg(msg), msg);
}

void IndexLogger::writePrepared(std::vector<PreparedLogLine> lines) {
  if (lines.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ >= 0) {
      // One stamp serves the whole batch: its lines show when they were written, not when they
      // were prepared.
      const std::string stamp = indexLogTime();
      std::string buf;
      size_t bytes = 0;
      for (const PreparedLogLine& l : lines)
        bytes += stamp.size() + l.text.size() + 3;
      // The reservation is capped at 1 MiB; a larger batch simply lets the buffer grow.
      buf.reserve(std::min<size_t>(bytes, 1 << 20));
      for (const PreparedLogLine& l : lines) {
        buf.append(stamp).append("  ").append(l.text).push_back('\n');
        if (++writeCount_ >= kIndexLogCheckEvery) {
          // The rotation check falls between two lines, as for single lines.
          writeAll(fd_, buf);
          // These lines are already in the file; left in the buffer, they would be written a
          // second time.
          buf.clear();
          writeCount_ = 0;
          struct stat st;
          if (::fstat(fd_, &st) == 0 && st.st_size > kIndexLogMaxBytes) {
            ::close(fd_);
            (void)::rename(path_.c_str(), (path_ + ".old").c_str());
            fd_ = openAppend(path_);
            if (fd_ < 0) break;  // later lines are lost until reopened
          }
        }
      }
      if (fd_ >= 0 && !buf.empty()) writeAll(fd_, buf);
    }
  }
  std::vector<projects::SysLogEntry> entries;
  entries.reserve(lines.size());
  // The texts are moved out, so this must come after the file has been written.
  for (PreparedLogLine& l : lines)
    entries.push_back(projects::SysLogEntry{{}, std::move(l.cat), std::move(l.text)});
  projects::SysLogMany(root_, std::move(entries));
}

// ---- Registry -----------------------------------------------------------------

IndexLoggerPtr idxLogFor(const std::string& root) {
  if (root.empty()) return nullptr;
  std::string key = indexRootKey(root);
  Registry& r = registry();
  // Held until the new logger is registered, so two threads asking for one project cannot open its
  // file twice. Failures are not remembered: the next call tries again.
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.byKey.find(key);
  if (it != r.byKey.end()) {
    r.last = it->second;
    return it->second;
  }
  std::string dir = projects::projectDataDir(root);
  Status st = projects::ensureDataDir(root, dir);
  if (!st) {
    logLine("index log: " + st.message());
    return nullptr;
  }
  std::string path = dir + "/index.log";
  std::string err;
  auto lg = IndexLogger::open(root, path, &err);
  if (!lg) {
    logLine("index log: " + err);
    return nullptr;
  }
  r.byKey[key] = lg;
  r.last = lg;
  logLine("index log \xE2\x86\x92 " + path);
  return lg;
}

void idxLogLine(const std::string& root, std::string_view message) {
  if (auto lg = idxLogFor(root)) lg->write(message);
}

namespace detail {
bool isAbsPathText(std::string_view s) {
  return platform::isAbsPath(s);
}
}  // namespace detail

// The longest matching root wins: with projects /a and /a/b, a hint of /a/b/c.go goes to /a/b.
void idxLogByPath(std::string_view pathHint, std::string_view message) {
  IndexLoggerPtr chosen;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    chosen = r.last;
    if (!pathHint.empty()) {
      size_t best = 0;
      for (const auto& [k, lg] : r.byKey) {
        std::string root = platform::cleanPath(lg->root());
        if (root.size() > best && pathHasPrefixFold(pathHint, root)) {
          best = root.size();
          chosen = lg;
        }
      }
    }
  }
  // Written outside the registry's lock, so slow file output does not hold up other projects.
  if (chosen) chosen->write(message);
}

void closeIndexLog(const std::string& root) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  for (auto it = r.byKey.begin(); it != r.byKey.end();) {
    const IndexLoggerPtr& lg = it->second;
    if (lg->root() == root || samePhysicalPath(lg->root(), root)) {
      // Closed explicitly, since others may still hold the logger and dropping the map's reference
      // would not close the file.
      lg->closeFile();
      // Must precede the erase, because `lg` refers to the entry being removed.
      if (r.last == lg) r.last.reset();
      it = r.byKey.erase(it);
    } else {
      ++it;
    }
  }
}

// Compares bytes exactly, without folding case. Only `path` is cleaned here; the caller passes a
// clean prefix.
bool pathHasPrefixFold(std::string_view path, std::string_view prefix) {
  std::string p = platform::cleanPath(path);
  if (prefix.empty() || p.size() < prefix.size()) return false;
  if (std::string_view(p).substr(0, prefix.size()) != prefix) return false;
  if (p.size() == prefix.size()) return true;
  // The match must end at a folder boundary: /a/bc is not under /a/b. A prefix that itself ends in
  // a slash, such as the root folder, needs no further one.
  return p[prefix.size()] == '/' || prefix.back() == '/';
}

// ---- Listing ----------------------------------------------------------------

bool secretLikeName(std::string_view name) {
  static const char* const kWords[] = {
      "key",       "keys",   "secret",     "secrets",     "token",  "tokens", "password",
      "passwords", "passwd", "credential", "credentials", "apikey", "apikeys"};
  // Words are compared whole, so a longer word that merely contains a listed one does not count.
  for (const auto& w : parsers::tokenizeIdent(name)) {
    for (const char* k : kWords)
      if (w == k) return true;
  }
  return false;
}

std::string symbolExtras(const Symbol& s) {
  std::string out;
  if (!s.valueHint.empty()) {
    // The value of a constant with a secret-like name is replaced, as this text goes to both logs.
    out.append(" = ").append(secretLikeName(s.name) ? "<redacted>" : s.valueHint);
  }
  if (!s.calls.empty()) out.append("  calls=[").append(join(s.calls, ",")).append("]");
  if (!s.tags.empty()) out.append("  tags=[").append(join(s.tags, ",")).append("]");
  if (!s.region.empty()) out.append("  region=").append(s.region);
  if (!s.doc.empty()) {
    out.append("  doc=\"");
    if (s.doc.size() > 60) {
      out.append(s.doc.substr(0, 60)).append("...");
    } else {
      out.append(s.doc);
    }
    out.append("\"");
  }
  return out;
}

// symbols= counts top-level symbols only: a class with three methods counts as one but yields four
// lines below the header.
std::vector<PreparedLogLine> fileListingLines(std::string_view rel, const FileManifest& m) {
  std::vector<PreparedLogLine> out;
  out.push_back(
      prepareLogLine(fmt::format("INDEX  {} {}  symbols={} imports={}", padRight(m.language, 10),
                                 rel, m.symbols.size(), m.imports.size())));
  if (!m.imports.empty())
    out.push_back(prepareLogLine("       imports: " + join(m.imports, " | ")));
  for (const auto& s : m.symbols) {
    out.push_back(prepareLogLine(
        fmt::format("       - {} {} @L{}{}", padRight(s.kind, 9), padRight(s.name, 30),
                    padRight(std::to_string(s.line), 4), symbolExtras(s))));
    for (const auto& mth : s.methods) {
      out.push_back(prepareLogLine(
          fmt::format("           . {} {} @L{}{}", padRight(mth.kind, 7), padRight(mth.name, 26),
                      padRight(std::to_string(mth.line), 4), symbolExtras(mth))));
    }
  }
  return out;
}

void idxLogPreparedR(const std::string& root, std::vector<PreparedLogLine> lines) {
  // Returns before idxLogFor, so an empty batch does not create a log file.
  if (lines.empty()) return;
  if (auto lg = idxLogFor(root)) lg->writePrepared(std::move(lines));
}

void idxLogFileR(const std::string& root, std::string_view rel, const FileManifest& m) {
  auto lg = idxLogFor(root);
  if (!lg) return;
  lg->writePrepared(fileListingLines(rel, m));
}

}  // namespace zv::index
