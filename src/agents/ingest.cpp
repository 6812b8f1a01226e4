/*
 * Turns the transcript files of a task's session into stored turns, flags those on which the
 * prompt cache was rebuilt, and refreshes the task and its session from them. agentTaskIngest
 * drives this under the task's lock: it lists the files, reads what lies behind each stored
 * offset, merges the new turns into the store, then loads the task's turns again to set flags and
 * totals. File positions are saved only after the turns are stored, so a failed write has the same
 * lines read again. Restart events come last, from the flags that are new in this run.
 */
#include "agents/ingest.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <unordered_map>

#include "agents/ingestusage.h"
#include "agents/subagents.h"
#include "agents/tasks.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "kv/kv.h"
#include "platform/paths.h"
#include "projects/dbs.h"
#include "projects/registry.h"
#include "projects/timeline.h"
#include "usage/readers.h"

namespace zv::agents {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Hosts whose log readers come with the usage tracking: until then their
// logs are left unread and their entries untouched, so the first ingest
// after the readers exist reads every log whole.
bool readerPending(std::string_view agentType) {
  return agentType == "codex" || agentType == "gemini";
}

// The type "other" and an empty type are read in the Claude Code format too; the remaining types
// go to readerPending or agentParseOther.
bool readsClaudeLines(std::string_view agentType) {
  return agentType == "claude-code" || agentType == "other" || agentType.empty();
}

// Seconds and nanoseconds in one number, so that two writes within one second can still be told
// apart: 2 s and 5 ns give 2000000005.
int64_t modNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
         static_cast<int64_t>(st.st_mtim.tv_nsec);
}

// The input side of one call: uncached tokens, both kinds of cache write and the cache read. In
// 1000, CW5 60000, CW1h 0 and CR 3000 give 64000.
int64_t contextOf(const AgentTurn& t) {
  return t.In + t.CW5 + t.CW1h + t.CR;
}

bool flagged(const AgentTurn& t) {
  return t.Restart || t.Inval;
}

// The key of a turn in the collected map and, behind the task id, in the store, so both places
// must use this form. Thread main and key k1 give "main|k1".
std::string turnSlot(const AgentTurn& t) {
  return t.Thread + "|" + t.Key;
}

// The ingest locks, by task id. Process-wide: they order the reads and writes
// of a task's files on disk, which a late ingest may do after its run ended.
struct TaskLocks {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> locks;
};
TaskLocks& taskLocks() {
  static TaskLocks* l = new TaskLocks();  // lives as long as the process
  return *l;
}

// Reads a Claude Code file from the entry's offset; false when it could not
// be opened as a regular file (the entry then stays as it was).
bool readClaudeFile(const std::string& path, const std::string& thread, AgentTrackFile& e,
                    std::map<std::string, AgentTurn>& collected,
                    std::vector<SysTime>& compactions) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // The opened file is checked itself, since the path may by now name something else than it did
  // at the caller's stat.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      ::lseek(fd, static_cast<off_t>(e.Offset), SEEK_SET) < 0) {
    ::close(fd);
    return false;
  }
  ClaudeParseResult r = agentParseClaude(fdByteSource(fd), thread);
  ::close(fd);
  // Moves on by the bytes consumed rather than to the end of the file, so that a last line still
  // being written is read again by the next run.
  e.Offset += r.parse.consumed;
  for (auto& [key, t] : r.parse.turns) {
    // A slot met again in this run is merged into the turn collected first instead of replacing
    // it.
    auto it = collected.find(turnSlot(t));
    if (it == collected.end())
      collected.emplace(turnSlot(t), t);
    else
      agentMergeTurnInto(it->second, t);
  }
  compactions.insert(compactions.end(), r.parse.compactions.begin(), r.parse.compactions.end());
  return true;
}

// Compares by position, so both lists must be in the same order; the sorting in
// agentTranscriptFiles provides that.
bool sameEntries(const std::vector<AgentTrackFile>& a, const std::vector<AgentTrackFile>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Path != b[i].Path || a[i].Thread != b[i].Thread || a[i].Offset != b[i].Offset ||
        a[i].Size != b[i].Size || a[i].Mod != b[i].Mod)
      return false;
  }
  return true;
}

// Both flags give an event with the action "restart"; the kind in the diff and the wording of the
// summary tell a restart from an invalidation. The diff also carries the figures unrounded by the
// summary's token format.
void writeRestartEvent(const SessionsDBPtr& sdb, const AgentSession& s, const std::string& taskID,
                       const AgentTurn& t) {
  const int64_t context = contextOf(t);
  const int64_t rewritten = t.CW5 + t.CW1h;
  const bool inval = t.Inval && !t.Restart;
  projects::Event ev;
  ev.ID = "e_restart_" + taskID + "_" + t.Key;
  ev.TS = t.TS;
  ev.Author = s.User;
  ev.Agent = s.ID;
  ev.Kind = "usage";
  ev.Action = "restart";
  ev.ObjectID = taskID;
  ev.Summary =
      compactText(s.Name + " (" + s.ID + ") " + (inval ? "lost its cache" : "restarted from zero") +
                      ": " + usageHumanTokens(rewritten) + " tokens rewritten (context " +
                      usageHumanTokens(context) + ") - " + t.Cause,
                  projects::kEventSummaryMax);
  Json diff = Json::object();
  diff["task_id"] = taskID;
  diff["session_id"] = s.ID;
  diff["thread"] = t.Thread;
  diff["kind"] = inval ? "invalidation" : "restart";
  diff["context"] = context;
  diff["rewritten"] = rewritten;
  diff["gap_min"] = t.GapMin;
  diff["cause"] = t.Cause;
  diff["model"] = t.Model;
  ev.DiffJSON = encodeJSON(diff);
  logIfFailed("restart event " + ev.ID, projects::putEventRaw(sdb, ev));
}

}  // namespace

// The entries start with zero offset, size and time; agentTaskIngest puts the stored state of the
// same path in their place. The main transcript is listed without a look at the disk, so it need
// not exist.
std::vector<AgentTrackFile> agentTranscriptFiles(const AgentSession& s) {
  std::vector<AgentTrackFile> out;
  std::string path = s.Transcript;
  if (path.empty() && s.AgentType == "codex" && s.Source != "mcp-connection" &&
      !s.ProviderSession.empty()) {
    for (const std::string& f : usage::codexUsageCollector().files()) {
      if (platform::baseName(f).find(s.ProviderSession) != std::string::npos) {
        path = f;
        break;
      }
    }
  }
  // Only absolute paths: a relative one would name a file wherever the
  // daemon happens to run.
  if (path.empty() || !platform::isAbsPath(path)) return out;
  out.push_back(AgentTrackFile{path, "main", 0, 0, 0});
  if (s.AgentType != "claude-code") return out;
  // A missing subagents directory sets ec, which ends the loop at once and leaves just the main
  // transcript.
  std::error_code ec;
  const std::filesystem::path dir = agentTranscriptStem(path) + "/subagents";
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The bare name ".jsonl" has six characters and would give an empty thread name; "a1.jsonl"
    // gives the thread a1.
    if (name.size() <= 6 || !hasSuffix(name, ".jsonl")) continue;
    // Has its own error code, so that a file that cannot be examined is skipped; an error in ec
    // would end the whole listing.
    std::error_code fec;
    if (!it->is_regular_file(fec) || fec) continue;
    names.push_back(name);
  }
  // Directory order is unspecified. A fixed order keeps the lists of two runs equal when nothing
  // has changed.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names)
    out.push_back(AgentTrackFile{(dir / name).string(), name.substr(0, name.size() - 6), 0, 0, 0});
  return out;
}

Result<std::map<std::string, AgentTurn>> agentParseOther(const std::string& path,
                                                         std::string_view agentType) {
  // The Codex and Gemini CLI record readers belong to the usage tracking and
  // have not landed; no other host has a reader.
  (void)path;
  return Status::notSupported("no reader for " + std::string(agentType));
}

std::vector<AgentTurn> agentTurnsOf(const SessionsDBPtr& sdb, std::string_view taskID) {
  std::vector<AgentTurn> out;
  if (!sdb || !sdb->sessions()) return out;
  // The closing bar keeps ids apart that begin alike: "t1|" does not match the keys of t10.
  const std::string prefix = std::string(taskID) + "|";
  logIfFailed("list agent turns", sdb->sessions()->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kAgentTurnsBucket);
    if (b == nullptr) return Status::ok();
    auto c = b->cursor();
    for (bool ok = c->seek(prefix); ok && hasPrefix(c->key(), prefix); ok = c->next())
      if (auto t = decodeAgentTurnFast(c->value())) out.push_back(std::move(*t));
    return c->status();
  }));
  // The cursor delivers the turns by thread and turn key, so time order has to be made here; turns
  // with equal times keep their key order.
  std::stable_sort(out.begin(), out.end(),
                   [](const AgentTurn& a, const AgentTurn& b) { return a.TS < b.TS; });
  return out;
}

std::vector<SysTime> agentUniqTimes(std::vector<SysTime> times) {
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  return times;
}

// Tries the causes in turn and the first match wins, so a compaction between the two turns, both
// ends included, hides a model change. A turn without a model name never counts as a change of
// model. The last text is what remains when neither fits, not something that was measured.
std::string agentInvalidationCause(const std::vector<SysTime>& compactions, const AgentTurn& prev,
                                   const AgentTurn& turn) {
  for (SysTime c : compactions)
    if (c >= prev.TS && c <= turn.TS) return "compaction";
  if (!prev.Model.empty() && !turn.Model.empty() && prev.Model != turn.Model)
    return "model changed: " + prev.Model + " -> " + turn.Model;
  return "prefix changed (tools, system prompt, effort or thinking)";
}

void agentDetectRestarts(std::vector<AgentTurn>& turns, const std::vector<SysTime>& compactions) {
  // Indexes are sorted instead of the turns, so the caller's vector keeps its order.
  std::vector<size_t> order(turns.size());
  for (size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return turns[a].TS < turns[b].TS; });
  std::unordered_map<std::string, size_t> prevOf;  // thread -> index of its previous turn
  for (size_t i : order) {
    AgentTurn& t = turns[i];
    // Stored turns still carry the flags of an earlier run. They are cleared first, because a turn
    // that arrives late can become another's predecessor and change the result.
    t.Restart = false;
    t.Inval = false;
    t.Cause.clear();
    t.GapMin = 0;
    auto it = prevOf.find(t.Thread);
    // The first turn of a thread has no predecessor to compare with, so it is never flagged,
    // however much cache it wrote.
    if (it == prevOf.end()) {
      prevOf.emplace(t.Thread, i);
      continue;
    }
    const AgentTurn& prev = turns[it->second];
    it->second = i;
    const auto gap = t.TS - prev.TS;
    const double gapMin = std::chrono::duration<double>(gap).count() / 60.0;
    // Rounded to a tenth of a minute: 436 s are 7.27 min and become 7.3.
    t.GapMin = std::round(gapMin * 10.0) / 10.0;
    const int64_t context = contextOf(t);
    const int64_t rewritten = t.CW5 + t.CW1h;
    // A rebuild needs a context above the minimum, less than a twentieth of it read from the cache
    // and at least half of it written anew. With a context of 100000, a CR of 4000 and 96000
    // written pass, as 80000 is below 100000; a CR of 5000 reaches the limit and is not flagged.
    if (context <= kAgentRestartMinContext || t.CR * 20 >= context || rewritten * 2 < context)
      continue;
    // The lifetime is judged by what the previous turn wrote, since that is what this turn could
    // have read. Equal amounts count as one hour, and a turn that wrote nothing counts as five
    // minutes.
    const bool oneHour = prev.CW1h > 0 && prev.CW1h >= prev.CW5;
    const SysTime::duration ttl =
        oneHour ? SysTime::duration(hours(1)) : SysTime::duration(minutes(5));
    // A pause of exactly the lifetime still counts as within it. The minutes in the text are cut,
    // not rounded: 12 min 50 s read "pause 12 min > TTL 5m".
    if (gap > ttl) {
      t.Restart = true;
      char buf[96];
      std::snprintf(buf, sizeof buf, "cache expired: pause %lld min > TTL %s",
                    static_cast<long long>(std::chrono::duration_cast<minutes>(gap).count()),
                    oneHour ? "1h" : "5m");
      t.Cause = buf;
    } else {
      t.Inval = true;
      t.Cause = agentInvalidationCause(compactions, prev, t);
    }
  }
}

// The map's own lock covers just the lookup. The caller locks the returned mutex afterwards, so
// waiting for one task's run does not block the others.
std::shared_ptr<std::mutex> agentTaskLock(std::string_view taskID) {
  TaskLocks& l = taskLocks();
  std::lock_guard lk(l.mu);
  auto& m = l.locks[std::string(taskID)];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

void agentTaskLocksDrop(const std::set<std::string>& taskIDs) {
  TaskLocks& l = taskLocks();
  std::lock_guard lk(l.mu);
  for (const std::string& id : taskIDs)
    l.locks.erase(id);
}

Result<int64_t> agentTaskIngest(std::string_view taskIDView, SysTime now) {
  const std::string taskID(taskIDView);
  // 1. The task (no root loading), its session and its store.
  auto first = agentTaskGet(taskID, "", nullptr);
  if (!first) return Status::notFound("unknown task " + taskID);
  if (first->SessionID.empty() || !agentSessionGet(first->SessionID, "", nullptr))
    return int64_t{0};
  // The store must be open already: a closed project's store is never opened
  // again from here (its folder may be gone).
  SessionsDBPtr sdb = projects::sdbOpenFor(first->Root);
  if (!sdb || !sdb->sessions()) return Status::error("no db for " + first->Root);

  // 2. One run per task at a time; the task and its session as they are now.
  std::shared_ptr<std::mutex> mu = agentTaskLock(taskID);
  std::lock_guard runLock(*mu);
  // Read again under the lock: a run that held it before may have moved the file positions, and
  // with the old ones the same lines would be read twice.
  auto task = agentTaskGet(taskID, "", nullptr);
  if (!task) return Status::notFound("unknown task " + taskID);
  auto sess = agentSessionGet(task->SessionID, "", nullptr);
  if (!sess) return int64_t{0};

  // 3. What is new in each transcript file.
  std::unordered_map<std::string, const AgentTrackFile*> stored;
  // The map points into task->Files, so the task must not be changed or replaced while the files
  // are gone through.
  for (const AgentTrackFile& f : task->Files)
    stored.emplace(f.Path, &f);
  // Becomes the task's file list, so each listed file has to end up here, also when it was skipped
  // or could not be read. One left out would start at offset 0 in the next run.
  std::vector<AgentTrackFile> entries;
  std::map<std::string, AgentTurn> collected;  // thread + "|" + turn key
  std::vector<SysTime> newCompactions;
  // Threads whose log was parsed as a whole: their stored turns are replaced, not merged.
  std::set<std::string> wholeThreads;
  const std::string& type = sess->AgentType;
  for (const AgentTrackFile& listed : agentTranscriptFiles(*sess)) {
    AgentTrackFile e = listed;
    if (auto it = stored.find(listed.Path); it != stored.end()) {
      e = *it->second;
      e.Thread = listed.Thread;
    }
    struct stat st {};
    if (::stat(e.Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      entries.push_back(e);  // cannot be examined: unchanged
      continue;
    }
    const int64_t size = static_cast<int64_t>(st.st_size);
    const int64_t mod = modNanos(st);
    if (size == e.Size && mod == e.Mod) {
      entries.push_back(e);
      continue;
    }
    if (readsClaudeLines(type)) {
      // Taken before the reset below, so a file that cannot be opened keeps its old offset, size
      // and time and is tried again by the next run.
      const AgentTrackFile before = e;
      // With offset 5000 and a size of 1200 the file is read from its start; turns that are
      // already stored are then merged, not added a second time.
      if (size < e.Offset) e.Offset = 0;
      if (!readClaudeFile(e.Path, e.Thread, e, collected, newCompactions)) {
        entries.push_back(before);
        continue;
      }
    } else if (readerPending(type)) {
      entries.push_back(e);  // left for the reader that comes
      continue;
    } else if (auto other = agentParseOther(e.Path, type)) {
      wholeThreads.insert(e.Thread);
      for (auto& [key, t] : *other) {
        AgentTurn turn = t;
        turn.Thread = e.Thread;
        collected[turnSlot(turn)] = turn;
      }
    }
    // Size and time come from the stat made before the read. If the file grows in the meantime,
    // they no longer match in the next run and the rest is read then.
    e.Size = size;
    e.Mod = mod;
    entries.push_back(e);
  }
  // Nothing changed since the last run: the stored turns and totals stand.
  if (collected.empty() && wholeThreads.empty() && newCompactions.empty() &&
      sameEntries(entries, task->Files))
    return int64_t{0};

  // 4. The new turns, merged into those stored.
  const std::string prefix = taskID + "|";
  // A thread read whole counts even without turns, because its stored ones must still be removed.
  if (!collected.empty() || !wholeThreads.empty()) {
    Status w = sdb->sessions()->update([&](kv::Tx& tx) -> Status {
      auto b = tx.createBucketIfNotExists(kAgentTurnsBucket);
      if (!b) return b.status();
      kv::Bucket* bucket = b.value();
      if (!wholeThreads.empty()) {
        // The keys are gathered first and deleted after the walk, so the cursor does not move
        // through a bucket that is being changed.
        std::vector<std::string> drop;
        auto c = bucket->cursor();
        for (bool ok = c->seek(prefix); ok && hasPrefix(c->key(), prefix); ok = c->next()) {
          // Behind the prefix the key is thread and turn key, so "main|k1" gives main.
          std::string_view rest = std::string_view(c->key()).substr(prefix.size());
          std::string_view thread = rest.substr(0, rest.find('|'));
          if (wholeThreads.count(std::string(thread)) != 0) drop.push_back(c->key());
        }
        if (!c->status()) return c->status();
        for (const std::string& k : drop)
          if (Status d = bucket->del(k); !d) return d;
      }
      for (const auto& [slot, t] : collected) {
        const std::string key = prefix + slot;
        AgentTurn out = t;
        if (wholeThreads.count(t.Thread) == 0) {
          // The lines of one turn may fall into two runs, so the new reading is merged into the
          // stored turn. A stored turn that cannot be decoded is overwritten.
          if (auto old = bucket->get(key)) {
            if (auto base = decodeAgentTurn(*old)) {
              out = std::move(*base);
              agentMergeTurnInto(out, t);
            }
          }
        }
        if (Status p = bucket->put(key, encodeJSON(agentTurnToJson(out))); !p) return p;
      }
      return Status::ok();
    });
    if (!w) return w.wrap("store agent turns of " + taskID);
  }

  // 5. Sub-agent sessions get the models of their threads.
  if (!collected.empty()) agentSubModelsFromTurns(sdb, collected, *sess);

  // 6-7. Every stored turn, the compactions, and which turns were flagged.
  std::vector<AgentTurn> turns = agentTurnsOf(sdb, taskID);
  // Old and new times are joined, since the stored turns are judged again as well. A file read
  // from its start gives the same times once more, and agentUniqTimes drops them.
  std::vector<SysTime> compactions = task->Compactions;
  compactions.insert(compactions.end(), newCompactions.begin(), newCompactions.end());
  compactions = agentUniqTimes(std::move(compactions));
  // Has to be taken before agentDetectRestarts clears the flags; comparing the two states shows
  // which flags are new.
  std::set<std::string> flaggedBefore;
  for (const AgentTurn& t : turns)
    if (flagged(t)) flaggedBefore.insert(turnSlot(t));
  agentDetectRestarts(turns, compactions);

  // 8. Flags written back; the newly flagged turns noted.
  std::vector<const AgentTurn*> newlyFlagged;
  // Both lists point into turns, which must not be resized or reordered until the events are
  // written at the end.
  std::vector<const AgentTurn*> rewrite;
  for (const AgentTurn& t : turns) {
    const bool before = flaggedBefore.count(turnSlot(t)) != 0;
    // A turn that lost its flag is written too, or the store would keep the old flag and cause.
    if (flagged(t) || before) rewrite.push_back(&t);
    if (flagged(t) && !before) newlyFlagged.push_back(&t);
  }
  if (!rewrite.empty()) {
    ignoreError(sdb->sessions()->update([&](kv::Tx& tx) -> Status {
      kv::Bucket* b = tx.bucket(kAgentTurnsBucket);
      if (b == nullptr) return Status::ok();
      for (const AgentTurn* t : rewrite)
        if (Status p = b->put(prefix + turnSlot(*t), encodeJSON(agentTurnToJson(*t))); !p) return p;
      return Status::ok();
    }),
                "the flags are worked out again on the next run");
  }

  // 9-10. Totals and the task.
  const AgentTotals tot = agentTotals(turns);
  const std::string model = agentSessionModelOf(turns);
  const bool anyModel =
      std::any_of(turns.begin(), turns.end(), [](const AgentTurn& t) { return !t.Model.empty(); });
  // The totals are set, not added to: they cover the task's stored turns, so a repeated run counts
  // nothing twice.
  agentTaskUpdate(sdb, taskID, [&](AgentTask& t) {
    t.Files = entries;
    t.Compactions = compactions;
    t.Turns = tot.Turns;
    // The task's own reasoning count is kept and put back after the token totals replace the rest.
    const int64_t reasoning = t.Tokens.Reasoning;
    t.Tokens = tot.Tokens;
    t.Tokens.Reasoning = reasoning;
    t.CostUSD = tot.CostUSD;
    t.CostKnown = tot.CostKnown;
    t.Restarts = tot.Restarts;
    t.FirstTurn = tot.First;
    t.LastTurn = tot.Last;
    t.LastContext = tot.LastContext;
    t.TTL1h = tot.TTL1h;
    if (anyModel && !model.empty()) t.Model = model;
    // New file marks or compactions alone do not count as an update of the task.
    if (!collected.empty()) t.Updated = now;
  });

  // 11. The session's model and compactions.
  if (anyModel && !model.empty()) {
    const auto count = static_cast<int64_t>(compactions.size());
    if (auto up = agentSessionUpdate(sdb, sess->ID, [&](AgentSession& s) {
          s.Model = model;
          // The count never goes down: with 3 on the session and 2 found for this task, 3 stays.
          s.Compactions = std::max(s.Compactions, count);
        }))
      sess = up;
  }

  // 12. The prompt-cache prediction checked against the first measured turn.
  agentCacheMeasure(sdb, sess->ID, taskID, turns);

  // 13. One timeline event per newly flagged turn (its id repeats, so a turn
  // flagged again later adds none).
  for (const AgentTurn* t : newlyFlagged)
    writeRestartEvent(sdb, *sess, taskID, *t);

  // Counts distinct turns read, new or merged into stored ones; a run that found only a compaction
  // returns 0.
  return static_cast<int64_t>(collected.size());
}

void agentCacheMeasure(const SessionsDBPtr& sdb, std::string_view codeView,
                       std::string_view taskIDView, const std::vector<AgentTurn>& turns) {
  const std::string code(codeView), taskID(taskIDView);
  // A prediction is open while it has a start time and no measured state. Storing the measurement
  // closes it, so later turns do not change the result.
  auto pending = [](const AgentSession& s) {
    return !s.CachePredicted.empty() && s.CacheMeasured.empty() && s.CacheStartAt != SysTime{};
  };
  auto s = agentSessionGet(code, "", nullptr);
  if (!s || !pending(*s)) return;
  // Leaves two seconds of slack: for a start at 12:00:10, turns from 12:00:08 on are accepted.
  const SysTime from = s->CacheStartAt - seconds(2);
  const AgentTurn* first = nullptr;
  for (const AgentTurn& t : turns) {
    if (t.Thread != "main" || t.TS < from || contextOf(t) <= 0) continue;
    // Looks for the earliest match itself, so the turns need not come in time order.
    if (first == nullptr || t.TS < first->TS) first = &t;
  }
  if (first == nullptr) return;
  // A cache read of 999 is cold, 1000 to 12000 is warm-up and 12001 is hot.
  const std::string measured = first->CR <= 999 ? "cold" : first->CR > 12000 ? "hot" : "warm-up";
  const int64_t written = first->CW5 + first->CW1h;
  bool changed = false;
  auto up = agentSessionUpdate(sdb, code, [&](AgentSession& x) {
    // Asked again inside the update, because a run for another task of the same session may have
    // stored its measurement since the first check. Then changed stays false and no event is
    // written.
    if (!pending(x)) return;
    x.CacheMeasured = measured;
    x.FirstTurnCacheRead = first->CR;
    x.FirstTurnCacheWrite = written;
    changed = true;
  });
  if (!up || !changed || measured == up->CachePredicted) return;
  projects::Event ev;
  // The start time keeps the events of two starts of one session apart, while the same start gives
  // the same id again.
  ev.ID = "e_cachestart_" + code + "_" + std::to_string(unixNano(up->CacheStartAt));
  ev.TS = first->TS;
  ev.Author = up->User;
  ev.Agent = code;
  ev.Kind = "usage";
  ev.Action = "cache-start";
  ev.ObjectID = taskID;
  ev.Summary =
      compactText("session " + code + " started " + measured + " (predicted " + up->CachePredicted +
                      "): first turn read " + usageHumanTokens(first->CR) +
                      " from the cache, wrote " + usageHumanTokens(written),
                  projects::kEventSummaryMax);
  Json diff = Json::object();
  diff["task_id"] = taskID;
  diff["session_id"] = code;
  diff["predicted"] = up->CachePredicted;
  diff["measured"] = measured;
  diff["start_source"] = up->CacheStartSource;
  diff["first_turn_cache_read"] = first->CR;
  diff["first_turn_cache_write"] = written;
  diff["model"] = first->Model;
  diff["ttl_min"] = up->CacheTTLMin;
  ev.DiffJSON = encodeJSON(diff);
  logIfFailed("cache-start event " + ev.ID, projects::putEventRaw(sdb, ev));
}

}  // namespace zv::agents
