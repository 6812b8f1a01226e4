#include "usage/collect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>

#include "base/clockwait.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/text.h"
#include "kv/longkey.h"
#include "platform/errtext.h"
#include "platform/paths.h"
#include "projects/services.h"
#include "usage/insights.h"
#include "usage/pattern.h"
#include "usage/rebuild.h"
#include "usage/sharing.h"
#include "usage/store.h"

namespace zv::usage {

namespace {

constexpr auto kFirstPassAfter = std::chrono::seconds(45);
constexpr auto kPassEvery = std::chrono::seconds(600);
constexpr int64_t kHeadBytes = 512;

struct CollectState {
  std::mutex collectMu;  // held for a whole pass (and by the wipe)
  std::mutex lastMu;
  UsageRunResult last;  // guarded by lastMu
  std::atomic<bool> started{false};
  std::mutex collectorsMu;
  std::vector<const UsageCollector*> collectors;  // empty: the built-in readers
};

CollectState& collectState() {
  return projects::services().state<CollectState>();
}

std::vector<const UsageCollector*> passCollectors() {
  CollectState& st = collectState();
  {
    std::lock_guard lk(st.collectorsMu);
    if (!st.collectors.empty()) return st.collectors;
  }
  return usageCollectors();
}

bool isDir(const std::string& p) {
  struct stat sb;
  return ::stat(p.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

bool endsWithText(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

std::string fileBaseName(const std::string& p) {
  const size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool recordCounts(const UsageRecord& r) {
  const UsageTokens& t = r.Tokens;
  return t.Input != 0 || t.Output != 0 || t.CacheWrite != 0 || t.CacheWrite1h != 0 ||
         t.CacheRead != 0 || t.Reasoning != 0 || r.Messages > 0 || !r.LimitKind.empty();
}

}  // namespace

Json usageToolStatusToJson(const UsageToolStatus& s) {
  Json j = Json::object();
  j["tool"] = s.Tool;
  j["label"] = s.Label;
  j["kind"] = s.Kind;
  j["found"] = s.Found;
  if (!s.Dirs.empty()) j["dirs"] = s.Dirs;
  j["files"] = s.Files;
  j["limits"] = s.Limits;
  return j;
}

Json usageToolsStatusToJson(const std::vector<UsageToolStatus>& list) {
  Json a = Json::array();
  for (const UsageToolStatus& s : list)
    a.push_back(usageToolStatusToJson(s));
  return a;
}

Json usageRunResultToJson(const UsageRunResult& r) {
  if (r.At == SysTime{}) return nullptr;
  Json j = Json::object();
  j["at"] = formatStoreTime(r.At);
  j["ms"] = r.Millis;
  j["files_read"] = r.Files;
  j["records"] = r.Records;
  j["days_rebuilt"] = r.Days;
  if (r.Shared != 0) j["shared"] = r.Shared;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (r.Disabled) j["disabled"] = true;
  j["tools"] = usageToolsStatusToJson(r.Tools);
  return j;
}

std::mutex& usageCollectLock() {
  return collectState().collectMu;
}

void setUsageCollectorsForTest(std::vector<const UsageCollector*> list) {
  CollectState& st = collectState();
  std::lock_guard lk(st.collectorsMu);
  st.collectors = std::move(list);
}

std::vector<UsageToolStatus> usageToolsStatus(const std::map<std::string, int64_t>* files) {
  std::vector<UsageToolStatus> out;
  for (const UsageCollector* c : passCollectors()) {
    UsageToolStatus s;
    s.Tool = c->tool();
    s.Label = usageToolLabel(s.Tool);
    s.Kind = "tokens";
    if (files != nullptr)
      if (auto it = files->find(s.Tool); it != files->end()) s.Files = it->second;
    for (const std::string& d : c->roots())
      if (isDir(d)) {
        s.Dirs.push_back(d);
        s.Found = true;
      }
    s.Limits = (s.Tool == "claude_code" || s.Tool == "codex") ? "detected" : "not_detected";
    out.push_back(std::move(s));
  }
  for (const char* tool : {"cursor", "copilot"}) {
    UsageToolStatus s;
    s.Tool = tool;
    s.Label = usageToolLabel(tool);
    s.Kind = "plan_only";
    s.Limits = "n/a";
    out.push_back(std::move(s));
  }
  return out;
}

std::string usageCleanCwd(std::string_view text) {
  const std::string_view t = trimSpace(text);
  if (t.empty()) return "";
  return platform::cleanPath(t);
}

std::pair<std::string, int64_t> usageHeadHash(int fd, int64_t n) {
  if (n <= 0) return {"", 0};
  std::string buf(static_cast<size_t>(n), '\0');
  int64_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, buf.data() + got, static_cast<size_t>(n - got), got);
    if (r <= 0) break;  // a failure counts as what was read
    got += r;
  }
  buf.resize(static_cast<size_t>(got));
  return {sha256Hex(buf), got};
}

UsageSessionRow usageRecordRow(const UsageRecord& rec, std::string_view member) {
  UsageSessionRow r;
  r.Day = usageDay(rec.TS);
  r.Tool = rec.Tool;
  r.Session = rec.Session;
  r.Model = rec.Model;
  r.ProjectHash = rec.ProjectHash;
  r.Tokens = rec.Tokens;
  r.Cwd = usageCleanCwd(rec.Cwd);
  r.Member = std::string(member);
  r.Messages = rec.Messages;
  r.First = r.Last = rec.TS;
  if (!rec.LimitKind.empty()) {
    r.LimitHits = 1;
    r.LimitKinds[rec.LimitKind] = 1;
  }
  return r;
}

std::pair<int64_t, Status> usageReadFile(const UsageCollector& c, const std::string& path,
                                         const UsageFileInfo& info, UsageFileState& state,
                                         UsagePassTables& pass, const std::string* storedSeen,
                                         std::string_view member) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {0, Status::ioError("open " + path + ": " + platform::errnoText(errno))};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // The seen set: a back-fill's own set wins over the stored bytes.
  auto seenIt = pass.seen.find(path);
  if (seenIt == pass.seen.end())
    seenIt =
        pass.seen
            .emplace(path, storedSeen != nullptr ? UsageSeen::decode(*storedSeen) : UsageSeen{})
            .first;
  UsageSeen& seen = seenIt->second;

  bool fromStart = state.Path.empty() || info.size < state.Offset || c.wholeFile() ||
                   endsWithText(path, ".json");
  if (!fromStart && state.HeadLen > 0 && usageHeadHash(fd, state.HeadLen).first != state.Head)
    fromStart = true;
  if (fromStart) {
    // The learned context (session, model, folder) stays; the seen set too,
    // so records already counted are recognised again.
    state.Path.clear();
    state.Tool.clear();
    state.Size = state.ModUnix = state.Offset = state.HeadLen = 0;
    state.Head.clear();
  }
  state.Path = path;
  state.Tool = c.tool();
  if (::lseek(fd, state.Offset, SEEK_SET) < 0)
    return {0, Status::ioError("seek " + path + ": " + platform::errnoText(errno))};

  int64_t count = 0;
  const UsageEmit emit = [&](const UsageRecord& rec) {
    if (pass.observer) pass.observer(rec);
    if (!recordCounts(rec)) return;
    UsageSessionRow row = usageRecordRow(rec, member);
    const std::string key = usageSessionKey(row);
    auto it = pass.rows.find(key);
    if (it != pass.rows.end())
      it->second.merge(row);
    else
      pass.rows.emplace(key, std::move(row));
    ++count;
  };
  const LinesRead lr = c.parse(fdByteSource(fd), state, seen, emit);
  state.Offset += lr.consumed;
  state.Size = info.size;
  state.ModUnix = info.modUnix;
  if (state.HeadLen < kHeadBytes) {
    auto [head, n] = usageHeadHash(fd, std::min(info.size, kHeadBytes));
    state.Head = std::move(head);
    state.HeadLen = n;
  }
  return {count, lr.status};
}

namespace {

// The pass's one write transaction; the changed days are added to days.
Status storePass(const projects::DbRef& db, UsagePassTables& pass, UsageSessFacts& facts,
                 UsagePatternAcc& pattern, bool patternRan, bool factsRan, SysTime now,
                 std::set<std::string>& days) {
  return db->update([&](kv::Tx& tx) -> Status {
    std::set<std::string> changed;
    Result<kv::Bucket*> rows = tx.createBucketIfNotExists(kUsageSessionsBucket);
    if (!rows) return rows.status();
    for (const auto& [key, row] : pass.rows) {
      UsageSessionRow out = row;
      if (std::optional<std::string> old = (*rows)->get(key)) {
        Result<Json> j = parseJSON(*old);
        std::optional<UsageSessionRow> stored = j ? usageSessionRowFromJson(*j) : std::nullopt;
        if (stored) {
          stored->merge(row);
          out = std::move(*stored);
        }
      }
      if (Status s = (*rows)->put(key, usageSessionRowToJson(out).dump()); !s) return s;
      changed.insert(row.Day);
    }
    Result<kv::Bucket*> files = tx.createBucketIfNotExists(kUsageFilesBucket);
    if (!files) return files.status();
    for (const auto& [path, st] : pass.files)
      if (Status s = (*files)->put(kv::longKey(path), usageFileStateToJson(st).dump()); !s)
        return s;
    if (Status s = facts.saveTx(tx); !s) return s;
    if (Status s = pattern.saveTx(tx); !s) return s;
    if (Status s = usageCodexWinFlushTx(tx); !s) return s;
    Result<kv::Bucket*> meta = tx.createBucketIfNotExists(kUsageMetaBucket);
    if (!meta) return meta.status();
    const std::string today = Json(usageDay(now)).dump();
    if (patternRan)
      if (Status s = (*meta)->put("hourly_v1", today); !s) return s;
    if (factsRan)
      if (Status s = (*meta)->put("sess_facts_v1", today); !s) return s;
    Result<kv::Bucket*> seen = tx.createBucketIfNotExists(kUsageSeenBucket);
    if (!seen) return seen.status();
    for (const auto& [path, set] : pass.seen)
      if (set.dirty)
        if (Status s = (*seen)->put(kv::longKey(path), set.encode()); !s) return s;
    for (const auto& [session, cs] : codexSessionsChanged())
      if (Status s = (*seen)->put("codex:" + session, codexSessionStateToJson(cs).dump()); !s)
        return s;
    if (std::optional<std::string> dirty = (*meta)->get("dirty_days")) {
      Result<Json> j = parseJSON(*dirty);
      if (j && j->is_array())
        for (const Json& d : *j)
          if (d.is_string()) changed.insert(d.get<std::string>());
    }
    Json list = Json::array();
    for (const std::string& d : changed)
      list.push_back(d);
    if (Status s = (*meta)->put("dirty_days", list.dump()); !s) return s;
    days.insert(changed.begin(), changed.end());
    return Status::ok();
  });
}

void loadCodexSessions(const projects::DbRef& db) {
  std::map<std::string, CodexSessionState> table;
  (void)db->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kUsageSeenBucket);
    if (b == nullptr) return Status::ok();
    auto c = b->cursor();
    for (bool ok = c->seek("codex:"); ok && hasPrefix(c->key(), "codex:"); ok = c->next()) {
      Result<Json> j = parseJSON(c->value());
      if (!j) continue;
      if (auto s = codexSessionStateFromJson(*j)) table[c->key().substr(6)] = std::move(*s);
    }
    return Status::ok();
  });
  codexSessionsLoad(std::move(table));
}

}  // namespace

UsageRunResult usageCollectNow(SysTime now) {
  CollectState& st = collectState();
  std::lock_guard passLock(st.collectMu);
  const auto started = std::chrono::steady_clock::now();
  UsageRunResult res;
  res.At = now;
  auto finish = [&]() -> UsageRunResult {
    res.Millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count();
    std::lock_guard lk(st.lastMu);
    st.last = res;
    return res;
  };
  if (!usageSettings().Enabled) {
    res.Disabled = true;
    res.Tools = usageToolsStatus(nullptr);
    return finish();
  }
  Result<projects::DbRef> db = usageDB();
  if (!db) {
    res.Error = db.status().message();
    return finish();
  }
  const std::string member = usageMember();
  UsagePassTables pass;
  UsageSessFacts facts;
  const bool factsRan = usageSessBackfill(facts, pass.seen, now);
  UsagePatternAcc pattern;
  const bool patternRan = usagePatternBackfill(pattern, pass.seen, now);
  pass.observer = [&](const UsageRecord& r) {
    facts.note(r);
    pattern.note(r);
  };
  loadCodexSessions(*db);

  for (const UsageCollector* c : passCollectors()) {
    for (const std::string& path : c->files()) {
      ++pass.perTool[c->tool()];
      struct stat sb;
      if (::stat(path.c_str(), &sb) != 0) continue;
      const UsageFileInfo info{static_cast<int64_t>(sb.st_size),
                               int64_t{sb.st_mtim.tv_sec} * 1'000'000'000 + sb.st_mtim.tv_nsec};
      UsageFileState state;
      std::optional<std::string> storedSeen;
      const std::string key = kv::longKey(path);
      (void)(*db)->view([&](kv::Tx& tx) -> Status {
        if (kv::Bucket* f = tx.bucket(kUsageFilesBucket))
          if (std::optional<std::string> v = f->get(key)) {
            Result<Json> j = parseJSON(*v);
            if (j && j->is_object()) {
              if (auto s = usageFileStateFromJson(*j))
                state = std::move(*s);
              else  // the parts that decode
                for (const char* k : {"path", "tool", "session", "model", "cwd", "project_hash"})
                  if (auto it = j->find(k); it != j->end() && it->is_string()) {
                    const std::string v2 = it->get<std::string>();
                    std::string_view name = k;
                    if (name == "path") state.Path = v2;
                    if (name == "tool") state.Tool = v2;
                    if (name == "session") state.Session = v2;
                    if (name == "model") state.Model = v2;
                    if (name == "cwd") state.Cwd = v2;
                    if (name == "project_hash") state.ProjectHash = v2;
                  }
            }
          }
        if (kv::Bucket* s = tx.bucket(kUsageSeenBucket)) storedSeen = s->get(key);
        return Status::ok();
      });
      if (!state.Path.empty() && state.Size == info.size && state.ModUnix == info.modUnix)
        continue;  // unchanged: not opened
      auto [n, err] =
          usageReadFile(*c, path, info, state, pass, storedSeen ? &*storedSeen : nullptr, member);
      if (!err) {
        logLine("usage: " + fileBaseName(path) + ": " + err.message());
      }
      res.Records += n;
      ++res.Files;
      pass.files[path] = std::move(state);
    }
  }
  res.Tools = usageToolsStatus(&pass.perTool);

  std::set<std::string> days;
  if (Status s = storePass(*db, pass, facts, pattern, patternRan, factsRan, now, days); !s) {
    res.Error = s.message();
    return finish();
  }
  usageCodexWinCommitted();
  const std::string today = usageDay(now);
  for (int back = 0; back <= 2; ++back)
    days.insert(usageDayShift(today, -back));
  std::vector<UsageSessionRow> passRows;
  passRows.reserve(pass.rows.size());
  for (auto& [key, row] : pass.rows)
    passRows.push_back(std::move(row));
  res.Days = usageRebuild(days, passRows, now);
  (void)usageMetaPut("dirty_days", Json::array());
  res.Shared = usagePublishTeam(now);
  usageCheckBudgets(now);
  (void)usagePruneRaw(now);
  usageInsightsPrune(now);
  usagePatternPrune(now);
  return finish();
}

UsageRunResult usageLastResult() {
  CollectState& st = collectState();
  std::lock_guard lk(st.lastMu);
  return st.last;
}

void startUsageCollector() {
  CollectState& st = collectState();
  if (st.started.exchange(true)) return;
  projects::Services& svc = projects::services();
  ClockPtr clock = svc.timerClockPtr();
  svc.startLoop("usage-collect", [clock](std::stop_token stop) {
    if (waitForStopOn(*clock, stop, kFirstPassAfter)) return;
    for (;;) {
      (void)usageCollectNow(nowTime());
      if (waitForStopOn(*clock, stop, kPassEvery)) return;
    }
  });
}

}  // namespace zv::usage
