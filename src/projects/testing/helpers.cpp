/*
 * Puts what surrounds the code under test into a test's hands: database contents as the lmdb
 * command line tools print them, a file lock owned by another process, captured log lines and
 * timers fired by hand. The listing functions run a shell command and parse its text output. The
 * log and timer helpers install a callback that shares a mutex-guarded State with the object, and
 * their destructors take it out again, so overlapping log captures must end in reverse order.
 */
#include "projects/testing/helpers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "base/log.h"
#include "projects/datadir.h"
#include "projects/registry.h"
#include "projects/split.h"
#include "projects/testing/savings.h"

namespace zv::projects::testing {

namespace {

// Returns what the command wrote to standard output. A failed popen gives an empty string and the
// exit status is not passed on, so callers see a failed command as empty or partial text.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    out.append(buf, n);
  ::pclose(f);
  return out;
}

// Single quotes keep the shell from expanding anything; a quote inside closes the string, adds an
// escaped quote and reopens it, so it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

std::string unescapeName(const std::string& enc) {
  std::string out;
  for (size_t i = 0; i < enc.size(); ++i) {
    // A percent sign needs two characters after it to count as an escape: "a%2Fb" gives "a/b",
    // while the last character of "100%" is kept as it is.
    if (enc[i] == '%' && i + 2 < enc.size()) {
      out += static_cast<char>(std::stoi(enc.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += enc[i];
    }
  }
  return out;
}

}  // namespace

ProjectsEnv::ProjectsEnv(bool holdsInstanceLock) {
  setHoldsInstanceLock(holdsInstanceLock);
  // The members are already built here, so this changes the installed services object. The short
  // wait lets a test of a held database lock finish quickly.
  services_.projectDBTimeout = std::chrono::milliseconds(300);
}

ProjectsEnv::~ProjectsEnv() {
  setHoldsInstanceLock(false);
}

std::string ProjectsEnv::makeRoot(const std::string& name) const {
  std::string p = env_.tmp().sub(name);
  ::mkdir(p.c_str(), 0755);
  return p;
}

std::set<std::string> mdbBuckets(const std::string& dbFile) {
  std::set<std::string> out;
  std::istringstream in(run("mdb_stat -n -a " + shellQuote(dbFile) + " 2>/dev/null"));
  std::string line;
  const std::string head = "Status of ";
  while (std::getline(in, line)) {
    if (line.rfind(head, 0) != 0) continue;
    std::string name = line.substr(head.size());
    // The slash test runs on the still escaped name, so a bucket whose name holds an escaped slash
    // (%2F) is kept and decoded below.
    if (name == "Main DB" || name.find('/') != std::string::npos) continue;
    out.insert(unescapeName(name));
  }
  return out;
}

std::vector<std::string> mdbKeys(const std::string& dbFile, const std::string& bucket) {
  std::vector<std::string> keys;
  std::istringstream in(
      run("mdb_dump -n -p -s " + shellQuote(bucket) + " " + shellQuote(dbFile) + " 2>/dev/null"));
  std::string line;
  bool data = false;
  bool isKey = true;
  while (std::getline(in, line)) {
    if (line == "HEADER=END") {
      data = true;
      continue;
    }
    if (line == "DATA=END") break;
    // Data lines start with one space and alternate between key and value. An empty value is still
    // printed as a line with that space, so it passes this test and the alternation stays in step.
    if (!data || line.empty() || line[0] != ' ') continue;
    if (isKey) keys.push_back(line.substr(1));
    isKey = !isKey;
  }
  return keys;
}

ForeignLock::ForeignLock(const std::string& path) {
  int ready[2], release[2];
  if (::pipe(ready) != 0) return;
  if (::pipe(release) != 0) return;
  // The child closes its copy of the release pipe's write end; otherwise the parent's close would
  // never reach its read as end of file and the destructor would wait forever.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    char c;
    (void)!::read(release[0], &c, 1);  // returns when the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char ok = '0';
  // The read blocks until the child has tried the lock, so once the constructor returns, held() is
  // final. A child that dies early gives end of file, which counts as not held.
  if (pid > 0 && ::read(ready[0], &ok, 1) == 1 && ok == '1') {
    pid_ = pid;
    release_ = release[1];
  } else {
    ::close(release[1]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  ::close(ready[0]);
}

ForeignLock::~ForeignLock() {
  if (pid_ <= 0) return;
  ::close(release_);
  ::waitpid(pid_, nullptr, 0);
}

struct LogCapture::State {
  mutable std::mutex mu;
  std::vector<std::string> lines;
  LogSink prev;
};

LogCapture::LogCapture() : st_(std::make_shared<State>()) {
  std::shared_ptr<State> st = st_;
  // The sink owns the state too, so a copy of it that is still running when this object goes away
  // writes into live memory.
  st_->prev = setLogSink([st](std::string_view line) {
    std::lock_guard<std::mutex> lk(st->mu);
    st->lines.emplace_back(line);
  });
}

LogCapture::~LogCapture() {
  setLogSink(st_->prev);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->lines;
}

bool LogCapture::contains(const std::string& part) const {
  for (const std::string& l : lines()) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

struct ManualTimers::State {
  struct Timer {
    std::function<void()> fn;
    bool stopped = false;
  };
  mutable std::mutex mu;
  std::vector<std::shared_ptr<Timer>> timers;
  std::chrono::milliseconds last{0};
};

namespace {
struct ManualHandle : TimerHandle {
  std::function<void()> onStop;
  void stop() override {
    if (onStop) onStop();
  }
};
}  // namespace

ManualTimers::ManualTimers() : st_(std::make_shared<State>()) {
  std::shared_ptr<State> st = st_;
  setSavingsAfterFunc([st](std::chrono::milliseconds d, std::function<void()> fn) {
    auto t = std::make_shared<State::Timer>();
    t->fn = std::move(fn);
    {
      std::lock_guard<std::mutex> lk(st->mu);
      st->timers.push_back(t);
      st->last = d;
    }
    auto h = std::make_unique<ManualHandle>();
    h->onStop = [st, t] {
      std::lock_guard<std::mutex> lk(st->mu);
      t->stopped = true;
    };
    return std::unique_ptr<TimerHandle>(std::move(h));
  });
}

ManualTimers::~ManualTimers() {
  setSavingsAfterFunc(nullptr);
}

size_t ManualTimers::pending() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  size_t n = 0;
  for (const auto& t : st_->timers)
    n += t->stopped ? 0 : 1;
  return n;
}

std::chrono::milliseconds ManualTimers::lastDelay() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->last;
}

void ManualTimers::fireAll() {
  std::vector<std::shared_ptr<State::Timer>> due;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    for (auto& t : st_->timers) {
      if (!t->stopped) due.push_back(t);
    }
    st_->timers.clear();
  }
  // Callbacks run without the mutex because they may start or stop timers, which takes it. Timers
  // they start wait for the next fireAll().
  for (auto& t : due) {
    {
      std::lock_guard<std::mutex> lk(st_->mu);
      // An earlier callback of this round may have stopped this timer after it was collected.
      if (t->stopped) continue;
      t->stopped = true;  // fires once
    }
    t->fn();
  }
}

}  // namespace zv::projects::testing
