/*
 * Sets up and tears down the surroundings of an index test, and reads back what the index left in
 * its logs and its database. IndexEnv clears the process-wide index hooks at both ends of its
 * life, so none passes from one test to the next. LogCapture takes the place of the current log
 * sink and later puts the earlier one back, so nested captures must end in reverse order. The
 * database readers run mdb_dump and parse its text instead of going through the store.
 */
#include "index/testing/env.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/poll.h"
#include "index/indexer.h"
#include "index/indexlog.h"
#include "index/install.h"
#include "index/progress.h"
#include "index/seams.h"
#include "index/watcher.h"
#include "projects/datadir.h"
#include "projects/registry.h"
#include "projects/split.h"
#include "projects/syslog.h"

namespace zv::index::testing {

IndexEnv::IndexEnv() {
  installIndexServices();
  setIndexHooks({});
  root_ = env_.tmp().sub("proj");
  makeDirs(root_);
}

// Watches stop first, then the logs close, and the hooks go last. The body runs before the members
// are destroyed, so the temporary folders and the installed services still exist during these
// steps.
IndexEnv::~IndexEnv() {
  for (const auto& r : watchedRoots())
    stopWatch(r);
  closeIndexLog(root_);
  projects::closeAllSysLogs();
  setIndexHooks({});
}

std::string IndexEnv::makeDir(const std::string& name) const {
  std::string p = env_.tmp().sub(name);
  makeDirs(p);
  return p;
}

void makeDirs(const std::string& path) {
  // Failures land in ec and are dropped, so a folder that could not be made shows only when a
  // later step needs it.
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
}

void writeFile(const std::string& path, const std::string& text) {
  makeDirs(std::filesystem::path(path).parent_path().string());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// A file that cannot be opened reads as an empty string, so indexLogMessages gives an empty list
// for a project without a log.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The sink keeps this object's address, so the capture must outlive its time as the sink.
LogCapture::LogCapture() {
  prev_ = setLogSink([this](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string l(line);
    while (!l.empty() && l.back() == '\n')
      l.pop_back();
    lines_.push_back(std::move(l));
  });
}

LogCapture::~LogCapture() {
  setLogSink(prev_);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

// Takes no lock here: count locks mu_, and a std::mutex must not be locked twice by one thread.
bool LogCapture::contains(const std::string& part) const {
  return count(part) > 0;
}

// Counts lines, not occurrences: a line holding the part twice adds one.
int LogCapture::count(const std::string& part) const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const auto& l : lines_)
    if (l.find(part) != std::string::npos) ++n;
  return n;
}

std::vector<std::string> indexLogMessages(const std::string& root) {
  std::vector<std::string> out;
  std::istringstream in(readFile(projects::projectDataDir(root) + "/index.log"));
  std::string line;
  // The frame takes 25 characters: 10 of date, a space, 12 of time and two spaces. A shorter line
  // still adds an empty message, so positions match the log's lines.
  while (std::getline(in, line)) {
    // "YYYY-MM-DD hh:mm:ss.mmm  message"
    out.push_back(line.size() > 25 ? line.substr(25) : std::string());
  }
  return out;
}

std::vector<std::string> mdbKeys(const std::string& dbFile, const std::string& bucket) {
  std::vector<std::string> keys;
  std::string cmd = "mdb_dump -n -p -s '" + bucket + "' '" + dbFile + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return keys;
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
    all.append(buf, n);
  ::pclose(p);
  // Header lines up to HEADER=END, then alternating " key" / " value" lines.
  std::istringstream in(all);
  std::string line;
  bool data = false;
  bool isKey = true;
  while (std::getline(in, line)) {
    if (!data) {
      if (line == "HEADER=END") data = true;
      continue;
    }
    if (line == "DATA=END") break;
    // Data lines begin with one space, so " a" becomes "a"; the flag flips on every data line,
    // which passes over the values.
    if (isKey) keys.push_back(line.empty() ? line : line.substr(1));
    isKey = !isKey;
  }
  return keys;
}

std::vector<std::string> mdbEntries(const std::string& dbFile, const std::string& bucket) {
  std::vector<std::string> out;
  std::string cmd = "mdb_dump -n -p -s '" + bucket + "' '" + dbFile + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
    all.append(buf, n);
  ::pclose(p);
  std::istringstream in(all);
  std::string line, key;
  bool data = false;
  bool isKey = true;
  while (std::getline(in, line)) {
    if (!data) {
      if (line == "HEADER=END") data = true;
      continue;
    }
    if (line == "DATA=END") break;
    std::string text = line.empty() ? line : line.substr(1);
    if (isKey) {
      // The key is held until its value line comes: " a" then " b" gives "a => b".
      key = std::move(text);
    } else {
      out.push_back(key + " => " + text);
    }
    isKey = !isKey;
  }
  return out;
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  return zv::testing::pollUntil(cond, timeout, std::chrono::milliseconds(10));
}

}  // namespace zv::index::testing
