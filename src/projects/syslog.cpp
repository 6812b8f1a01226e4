#include "projects/syslog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "base/brand.h"
#include "base/gosafe.h"
#include "base/json.h"
#include "base/log.h"
#include "base/samepath.h"
#include "base/statedir.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "kv/kv.h"
#include "projects/datadir.h"
#include "projects/dbfile.h"
#include "projects/dbs.h"
#include "projects/services.h"

namespace zv::projects {

// One project's open log: the bounded queue, its flusher and the file.
class SysLogDB {
 public:
  SysLogDB(std::string root, DbRef db, ClockPtr clock)
      : root_(std::move(root)), db_(std::move(db)), clock_(std::move(clock)) {}

  // Offers one entry without waiting; false when the queue is full.
  bool offer(SysLogEntry e) {
    {
      std::lock_guard lk(mu_);
      if (done_ || q_.size() >= kSysLogQueueCap) {
        ++dropped_;
        return false;
      }
      q_.push_back(std::move(e));
    }
    cv_.notify_one();
    return true;
  }

  // Offers entries in order under one lock and one wake-up of the flusher;
  // those that do not fit in the queue are dropped as offer() drops them.
  void offerMany(std::vector<SysLogEntry>& es) {
    {
      std::lock_guard lk(mu_);
      for (SysLogEntry& e : es) {
        if (done_ || q_.size() >= kSysLogQueueCap) {
          ++dropped_;
          continue;
        }
        q_.push_back(std::move(e));
      }
    }
    cv_.notify_one();
  }

  // The flusher: batches of 256 entries or whatever is there every 500 ms;
  // once asked to stop, writes everything left and closes the file.
  void run();

  // Asks the flusher to stop; waits up to `wait` for it to confirm.
  bool stop(std::chrono::milliseconds wait) {
    bool here = false;
    {
      std::lock_guard lk(mu_);
      done_ = true;
      here = !started_;
    }
    if (here) {
      // No flusher ever ran (the daemon's tasks were already stopping when
      // the log opened): the last write is done here.
      run();
      return true;
    }
    cv_.notify_all();
    std::unique_lock lk(mu_);
    return closedCv_.wait_for(lk, wait, [&] { return closed_; });
  }

  void wake() { cv_.notify_all(); }

  syslog_detail::QueueStats stats() {
    std::lock_guard lk(mu_);
    syslog_detail::QueueStats s;
    s.queued = q_.size();
    s.dropped = dropped_;
    s.written = written_;
    s.largestBatch = largestBatch_;
    s.batches = batches_;
    return s;
  }

  DbRef db() {
    std::lock_guard lk(mu_);
    return db_;
  }

 private:
  void writeBatch(std::vector<SysLogEntry>& batch);

  const std::string root_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable closedCv_;
  std::deque<SysLogEntry> q_;
  bool done_ = false;
  bool started_ = false;  // run() began (on the flusher or in stop())
  bool closed_ = false;
  uint64_t dropped_ = 0;
  uint64_t written_ = 0;
  size_t largestBatch_ = 0;
  uint64_t batches_ = 0;
  DbRef db_;
  const ClockPtr clock_;  // the ticker's
};

namespace {

// Process-wide: the key sequence stays unique across every log a process
// writes, and the hold (a test's switch) is read by flushers, which may
// outlive the run's object.
std::atomic<uint64_t> gSeq{0};
std::atomic<bool> gHold{false};

// The open logs of one run, owned by its services object, so a test's own
// object starts with none. A log is closed by closeSysLog or by the stop of
// the task group that runs its flusher; the table itself only forgets it.
struct SysLogs {
  std::mutex mu;
  // Root text exactly as given → its log; a null entry records a failed open.
  std::map<std::string, std::shared_ptr<SysLogDB>> open;  // guarded by mu
};

SysLogs& sysLogs() {
  return services().state<SysLogs>();
}

// Process-wide: one descriptor of the MCP call log file on disk, whose size
// check, truncation and reopening every run must take in turn.
std::mutex gMcpMu;
// The MCP call log, kept open between calls (O_APPEND: every line goes to the
// end, also after the file was emptied).
struct McpLogFile {
  std::string path;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
};
McpLogFile gMcpLog;  // guarded by gMcpMu

std::string dayDigits(std::string_view day) {
  std::string out;
  for (char c : day)
    if (c != '-') out.push_back(c);
  return out;
}

Result<SysLogEntry> decodeEntry(std::string_view text) {
  auto j = parseJSON(text);
  if (!j) return j.status();
  if (!j->is_object()) return Status::error("syslog entry: not an object");
  SysLogEntry e;
  e.Time = getStringCI(*j, "time");
  e.Cat = getStringCI(*j, "cat");
  e.Msg = getStringCI(*j, "msg");
  return e;
}

}  // namespace

void SysLogDB::writeBatch(std::vector<SysLogEntry>& batch) {
  if (batch.empty()) return;
  DbRef db = this->db();
  if (db) {
    logIfFailed("write system log", db->update([&](kv::Tx& tx) -> Status {
      kv::Bucket* b = tx.bucket(kSysLogBucket);
      if (b == nullptr) return Status::ok();
      // Entries of one batch mostly share their time: its key part is taken
      // once per run of equal times.
      std::string_view lastTime;
      Result<std::string> prefix = Status::error("no time yet");
      std::string key, value;
      for (const SysLogEntry& e : batch) {
        if (&e == batch.data() || e.Time != lastTime) {
          prefix = syslog_detail::sysLogKeyPrefix(e.Time);
          lastTime = e.Time;
        }
        const uint64_t seq = ++gSeq;
        if (!prefix) continue;
        key.assign(*prefix);
        syslog_detail::appendSysLogSeq(key, seq);
        encodeSysLogEntry(e, value);
        ZV_RETURN_IF_ERROR(b->put(key, value));
      }
      return Status::ok();
    }));
  }
  {
    std::lock_guard lk(mu_);
    written_ += batch.size();
    largestBatch_ = std::max(largestBatch_, batch.size());
    ++batches_;
  }
  batch.clear();
}

void SysLogDB::run() {
  {
    std::lock_guard lk(mu_);
    if (started_) return;
    started_ = true;
  }
  const Clock& clock = *clock_;
  constexpr auto kTick = std::chrono::milliseconds(500);
  std::vector<SysLogEntry> batch;
  batch.reserve(kSysLogBatch);
  auto nextTick = clock.now() + kTick;
  for (;;) {
    std::unique_lock lk(mu_);
    auto ready = [&] { return done_ || (!q_.empty() && !gHold.load()); };
    if (!ready() && clock.now() < nextTick) {
      clock.idleUntil(nextTick);
      cv_.wait_for(lk, clock.realWait(nextTick), ready);
    }
    if (done_) {
      while (!q_.empty()) {
        batch.push_back(std::move(q_.front()));
        q_.pop_front();
      }
      lk.unlock();
      writeBatch(batch);
      DbRef db;
      {
        std::lock_guard lk2(mu_);
        db = std::move(db_);
      }
      if (db) logIfFailed("close system log", releaseDb(std::move(db)));
      {
        std::lock_guard lk2(mu_);
        closed_ = true;
      }
      closedCv_.notify_all();
      return;
    }
    if (clock.now() >= nextTick) {
      nextTick = clock.now() + kTick;
      if (!batch.empty()) {
        lk.unlock();
        writeBatch(batch);
        continue;
      }
    }
    while (!gHold.load() && !q_.empty()) {
      batch.push_back(std::move(q_.front()));
      q_.pop_front();
      if (batch.size() >= kSysLogBatch) {
        lk.unlock();
        writeBatch(batch);
        lk.lock();
        if (done_) break;
      }
    }
  }
}

Json sysLogEntryToJson(const SysLogEntry& e) {
  Json j = Json::object();
  j["time"] = e.Time;
  j["cat"] = e.Cat;
  j["msg"] = e.Msg;
  return j;
}

void encodeSysLogEntry(const SysLogEntry& e, std::string& out) {
  out.assign("{\"time\":");
  appendJSONString(out, e.Time);
  out.append(",\"cat\":");
  appendJSONString(out, e.Cat);
  out.append(",\"msg\":");
  appendJSONString(out, e.Msg);
  out.push_back('}');
}

std::shared_ptr<SysLogDB> sysLogFor(const std::string& root) {
  SysLogs& logs = sysLogs();
  std::lock_guard lk(logs.mu);
  auto& reg = logs.open;
  if (auto it = reg.find(root); it != reg.end()) return it->second;
  const std::string dir = projectDataDir(root);
  if (!ensureDataDir(root, dir).isOk()) return nullptr;
  kv::Options opts;
  opts.timeout = projectDBTimeout();
  opts.mode = kProjectDBMode;
  auto db = openDbFile(dir + "/logs.db", opts);
  if (!db) {
    logLine("logs.db: " + db.message());
    reg[root] = nullptr;
    return nullptr;
  }
  const std::string cutoff = syslog_detail::pruneCutoff(std::chrono::system_clock::now());
  logIfFailed("prune system log", (*db)->update([&](kv::Tx& tx) -> Status {
    auto b = tx.createBucketIfNotExists(kSysLogBucket);
    if (!b) return b.status();
    pruneByDate(tx, kSysLogBucket, cutoff);
    return Status::ok();
  }));
  auto log = std::make_shared<SysLogDB>(root, std::move(db.value()), services().timerClockPtr());
  goSafe("syslog-flush", [log](std::stop_token tok) {
    // The daemon's stop writes what is queued and closes the file.
    // The wait for the close is the daemon's stop (closeSysLogs), not this one.
    std::stop_callback close(tok, [log] { log->stop(std::chrono::milliseconds(0)); });
    log->run();
  });
  reg[root] = log;
  return log;
}

void closeSysLog(const std::string& root) {
  std::vector<std::shared_ptr<SysLogDB>> open;
  {
    SysLogs& logs = sysLogs();
    std::lock_guard lk(logs.mu);
    auto& reg = logs.open;
    for (auto it = reg.begin(); it != reg.end();) {
      if (it->first == root || samePhysicalPath(it->first, root)) {
        if (it->second) open.push_back(it->second);
        it = reg.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& log : open) {
    if (!log->stop(std::chrono::seconds(5))) logLine("logs.db: close timed out for " + root);
  }
}

void closeAllSysLogs() {
  std::vector<std::string> roots;
  {
    SysLogs& logs = sysLogs();
    std::lock_guard lk(logs.mu);
    for (auto& [root, log] : logs.open)
      roots.push_back(root);
  }
  for (const auto& r : roots)
    closeSysLog(r);
}

void SysLog(const std::string& root, std::string_view cat, std::string_view msg) {
  auto log = sysLogFor(root);
  if (!log) return;
  log->offer(SysLogEntry{syslog_detail::sysLogNow(), std::string(cat), std::string(msg)});
}

void SysLogMany(const std::string& root, std::vector<SysLogEntry> entries) {
  if (entries.empty()) return;
  auto log = sysLogFor(root);
  if (!log) return;
  const std::string now = syslog_detail::sysLogNow();
  for (SysLogEntry& e : entries)
    e.Time = now;
  log->offerMany(entries);
}

std::string sysCatFromMsg(std::string_view msg) {
  size_t i = 0;
  while (i < msg.size()) {
    auto d = decodeRune(msg, i);
    if (d.rune != '=' && !(isSpaceRune(d.rune) && !(d.rune == kRuneError && d.size == 1))) break;
    i += d.size;
  }
  std::string_view rest = msg.substr(i);
  // The first word: up to the next white space.
  size_t end = 0;
  while (end < rest.size()) {
    auto d = decodeRune(rest, end);
    if (isSpaceRune(d.rune) && !(d.rune == kRuneError && d.size == 1)) break;
    end += d.size;
  }
  std::string_view first = rest.substr(0, end);
  if (first.empty()) return "SYSTEM";
  static const char* const kWords[] = {"SCAN",  "SKIP",   "INDEX",    "PARSE",
                                       "WATCH", "REMOVE", "BOOTSTRAP"};
  for (const char* w : kWords)
    if (first == w) return w;
  if (!msg.empty() && msg[0] == '=') return "BOOTSTRAP";
  return "SYSTEM";
}

std::vector<SysLogEntry> SysLogQuery(const std::string& root, std::string_view day,
                                     std::string_view cat, int limit) {
  std::vector<SysLogEntry> out;
  auto log = sysLogFor(root);
  if (!log) return out;
  DbRef db = log->db();
  if (!db) return out;
  const std::string prefix = dayDigits(day) + ":";
  logIfFailed("read system log", db->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kSysLogBucket);
    if (b == nullptr) return Status::ok();
    auto cur = b->cursor();
    for (bool ok = cur->seek(prefix); ok && hasPrefix(cur->key(), prefix); ok = cur->next()) {
      auto e = decodeEntry(cur->value());
      if (!e) continue;
      if (!cat.empty() && !equalFold(e->Cat, cat)) continue;
      out.push_back(std::move(e.value()));
      if (limit > 0 && static_cast<int>(out.size()) >= limit) break;
    }
    return Status::ok();
  }));
  return out;
}

std::vector<std::string> SysLogDates(const std::string& root) {
  std::vector<std::string> out;
  auto log = sysLogFor(root);
  if (!log) return out;
  DbRef db = log->db();
  if (!db) return out;
  std::set<std::string> days;
  logIfFailed("read system log days", db->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kSysLogBucket);
    if (b == nullptr) return Status::ok();
    return b->forEach([&](const std::string& k, const std::string&) {
      if (k.size() >= 8) days.insert(k.substr(0, 8));
      return Status::ok();
    });
  }));
  for (auto it = days.rbegin(); it != days.rend(); ++it)
    out.push_back(it->substr(0, 4) + "-" + it->substr(4, 2) + "-" + it->substr(6, 2));
  return out;
}

Status SysLogDeleteDay(const std::string& root, std::string_view day) {
  auto log = sysLogFor(root);
  if (!log) return Status::ok();
  DbRef db = log->db();
  if (!db) return Status::ok();
  const std::string prefix = dayDigits(day) + ":";
  return db->update([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kSysLogBucket);
    if (b == nullptr) return Status::ok();
    std::vector<std::string> keys;
    auto cur = b->cursor();
    for (bool ok = cur->seek(prefix); ok && hasPrefix(cur->key(), prefix); ok = cur->next())
      keys.push_back(cur->key());
    for (const auto& k : keys)
      ZV_RETURN_IF_ERROR(b->del(k));
    return Status::ok();
  });
}

std::string mcpLogPath() {
  return stateDir() + "/" + std::string(brand::kSlug) + "-mcp.log";
}

std::string mcpLogLine(std::string_view tool, std::chrono::nanoseconds took, bool failed) {
  std::string name = trimSpace(tool).empty() ? "(unnamed)" : std::string(tool);
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  return name + " " + (failed ? "error" : "ok") + " " + std::to_string(ms) + "ms";
}

void logMCPCall(const std::string& root, std::string_view tool, std::chrono::nanoseconds took,
                bool failed) {
  syslog_detail::logMCPCallTo(mcpLogPath(), root, tool, took, failed);
}

namespace syslog_detail {

Result<std::string> sysLogKeyPrefix(std::string_view time) {
  auto t = parseRFC3339(time);
  if (!t) return t.status();
  // The day as written in the entry's own offset.
  std::string day = dayDigits(time.substr(0, 10));
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s:%019lld:", day.c_str(), static_cast<long long>(unixNano(*t)));
  return std::string(buf);
}

void appendSysLogSeq(std::string& key, uint64_t seq) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%06llu", static_cast<unsigned long long>(seq));
  key.append(digits);
}

Result<std::string> sysLogKey(const SysLogEntry& e, uint64_t seq) {
  auto key = sysLogKeyPrefix(e.Time);
  if (!key) return key.status();
  appendSysLogSeq(*key, seq);
  return key;
}

std::string sysLogNow() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  std::snprintf(buf, sizeof buf, ".%03d", frac);
  out += buf;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}

std::string pruneCutoff(std::chrono::system_clock::time_point today) {
  time_t t = std::chrono::system_clock::to_time_t(today);
  struct tm tm {};
  localtime_r(&t, &tm);
  tm.tm_mday -= kSysLogKeepDays;
  tm.tm_hour = 12;  // noon: a daylight saving change cannot move the day
  tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  time_t c = mktime(&tm);
  struct tm out {};
  localtime_r(&c, &out);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &out);
  return buf;
}

void logMCPCallTo(const std::string& path, const std::string& root, std::string_view tool,
                  std::chrono::nanoseconds took, bool failed) {
  const std::string line = mcpLogLine(tool, took, failed);
  if (!root.empty()) SysLog(root, "MCP", line);
  std::lock_guard lk(gMcpMu);
  McpLogFile& f = gMcpLog;
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && st.st_size > 1048576) (void)::truncate(path.c_str(), 0);
  // The open file is used while the path still names it; a removed or
  // replaced file (or another path) is opened afresh, created when missing.
  if (f.fd >= 0 && (!exists || f.path != path || st.st_dev != f.dev || st.st_ino != f.ino)) {
    ::close(f.fd);
    f.fd = -1;
  }
  if (f.fd < 0) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat fst;
    if (::fstat(fd, &fst) == 0) {
      f.fd = fd;
      f.path = path;
      f.dev = fst.st_dev;
      f.ino = fst.st_ino;
    } else {
      f.fd = -1;
      std::string text = formatRFC3339(nowTime()) + " " + line + "\n";
      [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
      ::close(fd);
      return;
    }
  }
  // One write per line, straight to the file: a line written is there even
  // when the process dies right after.
  std::string text = formatRFC3339(nowTime()) + " " + line + "\n";
  [[maybe_unused]] ssize_t n = ::write(f.fd, text.data(), text.size());
}

QueueStats queueStats(const std::string& root) {
  std::shared_ptr<SysLogDB> log;
  {
    SysLogs& logs = sysLogs();
    std::lock_guard lk(logs.mu);
    if (auto it = logs.open.find(root); it != logs.open.end()) log = it->second;
  }
  return log ? log->stats() : QueueStats{};
}

void holdFlushers(bool hold) {
  gHold = hold;
  if (hold) return;
  std::vector<std::shared_ptr<SysLogDB>> logs;
  {
    SysLogs& open = sysLogs();
    std::lock_guard lk(open.mu);
    for (auto& [root, log] : open.open)
      if (log) logs.push_back(log);
  }
  for (auto& log : logs)
    log->wake();
}

}  // namespace syslog_detail
}  // namespace zv::projects
