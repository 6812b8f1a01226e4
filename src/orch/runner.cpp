/*
 * Runs an agent program as a child process and turns what it prints into stream events and updates
 * of the conversation's record. A conversation opens a turn, start() launches the program and a
 * reader thread sits in run(), from which output lines go to the provider's reader. A turn is
 * settled through orchTurnEnd, either by closeTurn when an answer arrives or by run() when the
 * program ends first; the turnOpen flag, taken under mu, lets just one of them do it. Timers and
 * killFor only end the program or close its input, and leave the bookkeeping to run().
 */
#include "orch/runner.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "agents/sessions.h"
#include "agents/subagents.h"
#include "agents/traceredact.h"
#include "base/files.h"
#include "base/gosafe.h"
#include "base/settings.h"
#include "base/text.h"
#include "base/userhome.h"
#include "orch/providers.h"
#include "projects/services.h"

namespace zv::orch {

namespace {

constexpr size_t kOutLineMax = 32u << 20;
constexpr size_t kErrLineMax = 1u << 20;
constexpr size_t kErrTextMax = 2000;
constexpr size_t kFailTextMax = 600;

// The run's live programs, one per conversation.
struct LiveTable {
  // The table's shared pointers keep a process object reachable while its program runs. The
  // readers are counted separately because run() removes its entry before it writes the final
  // records, so an empty map does not mean that the exit handling is over.
  std::mutex mu;
  std::map<std::string, OrchProcPtr> procs;
  int readers = 0;  // output readers still running, their exit handling included
  std::condition_variable readersDone;
};
LiveTable& live() {
  return projects::services().state<LiveTable>();
}

std::chrono::milliseconds minutes(int64_t m) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::minutes(m));
}

// An empty text means a normal exit with status 0. The signal is looked at before the exit code,
// and an exit code of 2 gives "exit status 2".
std::string waitFailure(const Result<platform::ProcessResult>& r) {
  if (!r.isOk()) return r.message();
  if (r->signal != 0) return "killed by signal " + platform::signalName(r->signal);
  if (r->exitCode != 0) return fmt::format("exit status {}", r->exitCode);
  return {};
}

}  // namespace

Json orchPermReqToJson(const OrchPermReq& r) {
  Json j = Json::object();
  j["req"] = r.Req;
  j["tool"] = r.Tool;
  // Empty input becomes JSON null, so the "input" key is present in either case, unlike "desc".
  j["input"] = r.Input.empty() ? Json(nullptr) : rawJSON(r.Input);
  if (!r.Desc.empty()) j["desc"] = r.Desc;
  return j;
}

// A missing, oversized or malformed settings file leaves the defaults in force. Each key is judged
// alone: agents_mem_mb 128 with agents_idle_min 5 gives 4096 MiB, 60 minutes and 5 minutes, as 128
// is under the minimum and the turn key is absent.
OrchLimits orchLimitsFor(const std::string& root) {
  OrchLimits lim;
  if (root.empty()) return lim;
  Result<std::string> raw = readFileCapped(settingsPath(root), 4u << 20);
  if (!raw.isOk()) return lim;
  std::string_view text = *raw;
  // Drops a UTF-8 byte order mark, which some editors put at the start of a file, before the text
  // is parsed.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  Result<Json> j = parseJSON(text);
  if (!j.isOk() || !j->is_object()) return lim;
  auto intAt = [&](const char* key) -> std::optional<int64_t> {
    const Json* v = findKey(*j, key);
    // Only JSON integers count: "512" in quotes or 512.0 is treated like an absent key. The range
    // checks below run on the 64-bit value, before it is narrowed to int.
    if (!v || !v->is_number_integer()) return std::nullopt;
    return v->get<int64_t>();
  };
  if (auto m = intAt("agents_mem_mb"); m && *m >= 256 && *m <= 65536)
    lim.MemMB = static_cast<int>(*m);
  if (auto t = intAt("agents_turn_max_min"); t && *t >= 1 && *t <= 1440) lim.TurnMax = minutes(*t);
  if (auto i = intAt("agents_idle_min"); i && *i >= 1 && *i <= 1440) lim.Idle = minutes(*i);
  return lim;
}

std::optional<platform::RunAs> orchPersonAccount(const std::string& home) {
  if (home.empty() || !platform::runningAsRoot()) return std::nullopt;
  Result<platform::RunAs> as = platform::ownerAccountOf(home);
  if (!as.isOk() || as->uid == 0) return std::nullopt;
  return *as;
}

std::string orchMaskError(std::string_view text) {
  return agents::traceRedactWhole(text);
}

// ---- OrchProc ---------------------------------------------------------------

OrchProc::~OrchProc() {
  std::lock_guard lk(mu);
  stopTimersLocked();
}

void OrchProc::append(std::vector<OrchEvent>& events) {
  orchAppend(sdb, root, id, events);
}
void OrchProc::append1(OrchEvent e) {
  orchAppend1(sdb, root, id, std::move(e));
}

void OrchProc::openTurn(int n) {
  std::lock_guard lk(mu);
  turn = n;
  turnOpen = true;
}

// The caller holds mu. Clearing memT also has a meaning for the memory monitor: its callback gives
// up when it finds the handle gone.
void OrchProc::stopTimersLocked() {
  for (auto* t : {&idleT, &turnT, &memT})
    if (*t) {
      (*t)->stop();
      t->reset();
    }
}

// The caller holds mu. The object owns the timer, so the callback keeps only a weak pointer; a
// shared one would form a cycle and keep the object alive until the timer fired.
void OrchProc::armTurnTimerLocked() {
  if (turnT) turnT->stop();
  std::weak_ptr<OrchProc> weak = weak_from_this();
  turnT = projects::realAfter("orch-turn-limit", lim.TurnMax, [weak] {
    if (auto p = weak.lock()) p->killFor(kTimeLimitReached);
  });
}

// The caller holds mu. Idling out is a gentle end: the input is closed instead of the group being
// killed, and run() does the usual exit handling once the program leaves.
void OrchProc::armIdleTimerLocked() {
  if (idleT) idleT->stop();
  std::weak_ptr<OrchProc> weak = weak_from_this();
  idleT = projects::realAfter("orch-idle", lim.Idle, [weak] {
    auto p = weak.lock();
    if (!p) return;
    platform::Process* c = nullptr;
    {
      std::lock_guard lk(p->mu);
      if (!p->exited) c = p->cmd.get();
    }
    // Outside mu: the program then ends on its own.
    if (c) c->closeStdin();
  });
}

// Each timer fires once and its callback arms the next, so checks go on until the program exits,
// the limit is passed or memT is cleared. Unlike the two functions above, this one takes mu itself
// and must be called without it.
void OrchProc::armMemoryTimer() {
  std::weak_ptr<OrchProc> weak = weak_from_this();
  auto t = projects::realAfter("orch-memory", std::chrono::seconds(1), [weak] {
    auto p = weak.lock();
    if (!p) return;
    int group = 0;
    {
      std::lock_guard lk(p->mu);
      if (p->exited || !p->memT || !p->cmd) return;
      group = p->cmd->pid();
    }
    // Mebibytes to bytes: 4096 becomes 4,294,967,296. The cast comes before the shift because that
    // value does not fit in a 32-bit int.
    uint64_t limit = static_cast<uint64_t>(p->lim.MemMB) << 20;
    if (p->lim.MemMB > 0 && platform::groupResidentBytes(group) > limit) {
      p->killFor(fmt::format("memory limit of {} MiB reached", p->lim.MemMB));
      return;
    }
    p->armMemoryTimer();
  });
  std::lock_guard lk(mu);
  // The program may have exited after the callback looked and before the lock was taken here;
  // storing the new timer then would restart a monitor that run() has already stopped.
  if (exited) {
    t->stop();
    return;
  }
  if (memT) memT->stop();
  memT = std::move(t);
}

// When the launch fails, no field, timer or table entry has been touched, and a turn opened with
// openTurn is still open for the caller to settle.
Status OrchProc::start(const std::string& program, const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.workDir = root;
  std::string home = userHomeDir();
  if (!home.empty()) {
    spec.env.emplace_back("HOME", home);
    spec.env.emplace_back("USERPROFILE", home);
  }
  spec.env.emplace_back("ZORVANE_ORCH", id);
  spec.runAs = orchPersonAccount(home);
  spec.stdinMode = platform::StreamMode::Pipe;
  spec.stdoutMode = platform::StreamMode::Capture;
  spec.stderrMode = platform::StreamMode::Capture;
  spec.maxCapture = 0;  // everything goes through the callbacks
  // The callbacks hold a plain this. The reader thread below owns a shared pointer for as long as
  // run() lasts, which keeps the object alive while output is delivered.
  spec.onStdout = [this](std::string_view c) { onOutChunk(c); };
  spec.onStderr = [this](std::string_view c) { onErrChunk(c); };
  Result<std::unique_ptr<platform::Process>> p = platform::Process::start(spec);
  if (!p.isOk()) return p.status();
  {
    // The fields are set before the reader thread exists, since run() uses cmd without taking mu.
    std::lock_guard lk(mu);
    cmd = std::move(*p);
    hasInput = true;
    started = true;
    exited = false;
    armTurnTimerLocked();
  }
  if (lim.MemMB > 0) armMemoryTimer();
  {
    LiveTable& t = live();
    std::lock_guard lk(t.mu);
    // This replaces any earlier entry of the same conversation, which is why run() compares
    // pointers before it erases.
    t.procs[id] = shared_from_this();
  }
  {
    LiveTable& t = live();
    std::lock_guard lk(t.mu);
    // Counted before the thread is launched, so orchWaitReaders cannot see zero while a reader is
    // about to begin.
    t.readers++;
  }
  OrchProcPtr self = shared_from_this();
  goSafe("orch-reader", [self] {
    self->run();
    LiveTable& t = live();
    std::lock_guard lk(t.mu);
    if (--t.readers == 0) t.readersDone.notify_all();
  });
  return Status::ok();
}

bool OrchProc::alive() {
  std::lock_guard lk(mu);
  return started && !exited;
}

int OrchProc::pid() {
  std::lock_guard lk(mu);
  return cmd ? cmd->pid() : -1;
}

bool OrchProc::waitExited(std::chrono::milliseconds bound) {
  std::unique_lock lk(mu);
  return exitedCv.wait_for(lk, bound, [&] { return exited; });
}

Status OrchProc::write(const Json& value) {
  std::string line = encodeJSON(sortedObjectDeep(value));
  line += '\n';
  platform::Process* c = nullptr;
  {
    std::lock_guard lk(mu);
    if (!hasInput || !cmd) return Status::closed(kAgentClosed);
    // The plain pointer stays usable after mu is released: cmd is assigned in start() and not
    // cleared when the program exits.
    c = cmd.get();
  }
  std::lock_guard w(wmu);
  return c->writeStdin(line);
}

// The input is closed even when the write failed, so the program sees the end of its input instead
// of waiting for more. The returned status is that of the write. Holding wmu over both calls keeps
// another write from landing between them.
Status OrchProc::writePromptAndClose(const std::string& prompt) {
  platform::Process* c = nullptr;
  {
    std::lock_guard lk(mu);
    if (!hasInput || !cmd) return Status::closed(kAgentClosed);
    c = cmd.get();
  }
  std::lock_guard w(wmu);
  Status s = c->writeStdin(prompt);
  c->closeStdin();
  return s;
}

// The turn number, the text buffers and the timers are set up before the prompt is written,
// because the answer can reach the reader thread before write() returns. If the write fails, the
// turn is still open.
Status OrchProc::sendClaude(const std::string& prompt, int n) {
  {
    std::lock_guard lk(mu);
    turn = n;
    turnOpen = true;
    text.clear();
    pend.clear();
    // Without this the idle limit armed after the previous turn could close the input in the
    // middle of the new one.
    if (idleT) {
      idleT->stop();
      idleT.reset();
    }
    if (started && !exited) armTurnTimerLocked();
  }
  Json msg = Json::object();
  msg["role"] = "user";
  msg["content"] = prompt;
  Json v = Json::object();
  v["type"] = "user";
  v["message"] = std::move(msg);
  return write(v);
}

// Does not touch perms: taking the request out is the job of takePerm. The event is appended
// before the write, so the decision is in the stream even if the program can no longer be reached.
Status OrchProc::answerPerm(bool allow, const std::string& why, const OrchPermReq& req) {
  Json answer = Json::object();
  if (allow) {
    answer["behavior"] = "allow";
    // An allowed call gets its original input handed back unchanged; blank input is sent as an
    // empty object.
    answer["updatedInput"] = trimSpace(req.Input).empty() ? Json::object() : rawJSON(req.Input);
  } else {
    answer["behavior"] = "deny";
    answer["message"] =
        why.empty() ? std::string("The person refused this action from the Zorvane Agents page.")
                    : why;
  }
  OrchEvent e;
  e.K = "perm_answer";
  e.Req = req.Req;
  e.Name = req.Tool;
  e.OK = allow;
  append1(std::move(e));
  Json resp = Json::object();
  resp["subtype"] = "success";
  resp["request_id"] = req.Req;
  resp["response"] = std::move(answer);
  Json v = Json::object();
  v["type"] = "control_response";
  v["response"] = std::move(resp);
  return write(v);
}

void OrchProc::closeTurn(bool ok, const std::string& t, double cost) {
  int n = 0;
  bool open = false;
  {
    std::lock_guard lk(mu);
    n = turn;
    open = turnOpen;
    // Reading and clearing the flag under one lock means that a second closeTurn, or run() at
    // exit, finds the turn closed and does not add its cost twice.
    turnOpen = false;
    if (prov == "claude-code" && started && !exited) armIdleTimerLocked();
  }
  if (open) orchTurnEnd(sdb, root, id, n, ok, t, cost);
}

// The reason selects the outcome: "stopped" marks a stop by request and writes no notice, an empty
// text is silent, and any other text goes to the stream as a system event. The flag is set before
// the kill so that run() finds it when the program ends.
void OrchProc::killFor(const std::string& reason) {
  platform::Process* c = nullptr;
  {
    std::lock_guard lk(mu);
    c = exited ? nullptr : cmd.get();
    if (reason == "stopped") stopped = true;
  }
  if (!reason.empty() && reason != "stopped") {
    OrchEvent e;
    e.K = "system";
    e.Text = orchCut(reason, 400);
    append1(std::move(e));
  }
  if (c) c->kill();
  std::lock_guard lk(mu);
  if (memT) {
    memT->stop();
    memT.reset();
  }
}

void OrchProc::setSession(const std::string& session, const std::string& model) {
  if (!validSession(session)) return;
  std::string code = agents::agentSessionCode(prov, session);
  orchUpdate(sdb, id, [&](Orch& o) {
    o.ProviderSession = session;
    o.Session = code;
    // A model already in the record wins; the reported one only fills a gap.
    if (o.Model.empty() && !model.empty()) o.Model = model;
  });
}

void OrchProc::branchStart(const std::string& bid, const std::string& parent,
                           const std::string& type, const std::string& desc) {
  int n = 0;
  {
    std::lock_guard lk(mu);
    branches.insert(bid);
    // The branch is tied to the current turn, which lets orchTurnEnd close it if no end of its own
    // arrives.
    n = turn;
  }
  OrchBranch b;
  b.ID = bid;
  b.Parent = parent;
  b.Type = agents::cleanSubagentType(type);
  b.Desc = orchCut(desc, 120);
  b.Turn = n;
  b.At = nowTime();
  b.Status = "running";
  orchUpdate(sdb, id, [&](Orch& o) { o.Branches.push_back(b); });
}

// Returns false and writes nothing for an id that branchStart did not register in this process, so
// a caller can try any id.
bool OrchProc::branchEnd(const std::string& bid, bool ok, const std::string& result) {
  {
    std::lock_guard lk(mu);
    if (!branches.count(bid)) return false;
  }
  SysTime now = nowTime();
  std::string res = orchCut(result, 400);
  orchUpdate(sdb, id, [&](Orch& o) {
    for (OrchBranch& b : o.Branches)
      if (b.ID == bid) {
        b.Ended = now;
        b.Status = ok ? "done" : "error";
        b.Result = res;
      }
  });
  return true;
}

// Lookup and removal happen under one lock, so when two answers race for a request only one gets
// it and the other gets none. The count excludes the request taken, and left may be null.
std::optional<OrchPermReq> OrchProc::takePerm(const std::string& req, size_t* left) {
  std::lock_guard lk(mu);
  auto it = perms.find(req);
  if (it == perms.end()) {
    if (left) *left = perms.size();
    return std::nullopt;
  }
  OrchPermReq r = std::move(it->second);
  perms.erase(it);
  if (left) *left = perms.size();
  return r;
}

std::vector<OrchPermReq> OrchProc::pending() {
  std::lock_guard lk(mu);
  std::vector<OrchPermReq> out;
  // The order is that of the map's string keys, not of arrival: "10" comes before "9".
  for (const auto& [k, v] : perms)
    out.push_back(v);
  return out;
}

// ---- Readers ----------------------------------------------------------------

void OrchProc::onOutLine(std::string_view line) {
  if (line.empty() || line[0] != '{') return;
  if (prov == "claude-code")
    onClaude(line);
  else if (prov == "gemini")
    onGemini(line);
  else if (prov == "codex")
    onCodex(line);
}

// Chunks may break anywhere. After {"a" and then :1}, a line feed and {"b, the reader has received
// {"a":1} and outBuf holds {"b until more arrives.
void OrchProc::onOutChunk(std::string_view chunk) {
  if (outOverflow) return;  // read and dropped to the end
  size_t start = 0;
  for (;;) {
    size_t nl = chunk.find('\n', start);
    if (nl == std::string_view::npos) break;
    // A line that lies wholly inside one chunk is passed on without a copy.
    if (outBuf.empty()) {
      onOutLine(chunk.substr(start, nl - start));
    } else {
      outBuf.append(chunk.substr(start, nl - start));
      std::string line = std::move(outBuf);
      outBuf.clear();
      onOutLine(line);
    }
    start = nl + 1;
  }
  outBuf.append(chunk.substr(start));
  if (outBuf.size() > kOutLineMax) {
    outOverflow = true;
    outBuf.clear();
    outBuf.shrink_to_fit();
  }
}

void OrchProc::onErrChunk(std::string_view chunk) {
  auto takeLine = [&](std::string_view line) {
    std::lock_guard lk(errMu);
    // The size is tested before a line is added, so the last line goes in whole: with 1,990 bytes
    // held, a line of 300 brings the text to 2,291 with its line feed.
    if (errText.size() < kErrTextMax) {
      errText.append(line);
      errText += '\n';
    }
  };
  size_t start = 0;
  for (;;) {
    size_t nl = chunk.find('\n', start);
    if (nl == std::string_view::npos) break;
    if (errSkipping) {
      errSkipping = false;  // the end of a line over the limit: dropped
    } else {
      errBuf.append(chunk.substr(start, nl - start));
      std::string line = std::move(errBuf);
      errBuf.clear();
      if (line.size() <= kErrLineMax) takeLine(line);
    }
    start = nl + 1;
  }
  if (!errSkipping) errBuf.append(chunk.substr(start));
  if (errBuf.size() > kErrLineMax) {
    // Only the rest of this line is skipped; collection resumes after its line feed, whereas an
    // overlong output line ends line handling for good.
    errSkipping = true;
    errBuf.clear();
  }
}

void OrchProc::run() {
  Result<platform::ProcessResult> r = cmd->wait();
  // A last line without its line feed.
  if (!outOverflow && !outBuf.empty()) {
    std::string line = std::move(outBuf);
    outBuf.clear();
    onOutLine(line);
  }
  // A lone line feed sends the unfinished last line through the normal path, with its size checks.
  if (!errSkipping && !errBuf.empty()) onErrChunk("\n");
  std::string failure = waitFailure(r);

  int n = 0;
  bool wasStopped = false, open = false;
  {
    std::lock_guard lk(mu);
    exited = true;
    stopTimersLocked();
    n = turn;
    wasStopped = stopped;
    open = turnOpen;
    turnOpen = false;
    perms.clear();
  }
  {
    LiveTable& t = live();
    std::lock_guard lk(t.mu);
    auto it = t.procs.find(id);
    // A newer process may have taken this conversation's slot; its entry must stay.
    if (it != t.procs.end() && it->second.get() == this) t.procs.erase(it);
  }
  // The turn had no answer. The text is chosen in order: a requested stop, the collected error
  // output, then the exit itself. With no error output, exit status 1 gives "exit status 1", while
  // a normal exit gives kClosedWithoutAnswer.
  if (open) {
    std::string why;
    if (wasStopped) {
      why = "stopped";
    } else {
      std::string err;
      {
        std::lock_guard lk(errMu);
        err = std::string(trimSpace(errText));
      }
      if (!err.empty())
        why = err;
      else if (failure.empty())
        why = kClosedWithoutAnswer;
      else
        why = failure;
      if (why.size() > kFailTextMax)
        why = std::string(utf8CutBytes(why, kFailTextMax)) + "\xE2\x80\xA6";
      why = orchMaskError(why);
    }
    orchTurnEnd(sdb, root, id, n, false, why, 0);
  }
  // Runs even when no turn was open, so stopping an idle conversation is recorded too. orchTurnEnd
  // leaves the conversation's status alone for a stop, and it is set here.
  if (wasStopped) {
    SysTime now = nowTime();
    orchUpdate(sdb, id, [&](Orch& o) {
      o.Status = "stopped";
      o.Ended = now;
    });
  }
  {
    std::lock_guard lk(mu);
    exitedCv.notify_all();
  }
}

// ---- Package operations -----------------------------------------------------

OrchProcPtr orchLiveGet(const std::string& id) {
  LiveTable& t = live();
  std::lock_guard lk(t.mu);
  auto it = t.procs.find(id);
  return it == t.procs.end() ? nullptr : it->second;
}

std::vector<OrchPermReq> orchPending(const std::string& id) {
  OrchProcPtr p = orchLiveGet(id);
  return p ? p->pending() : std::vector<OrchPermReq>{};
}

// The text "stopped" doubles as a marker and gives the turn that status instead of done or error.
// Nothing is written when the conversation no longer exists.
void orchTurnEnd(const projects::SessionsDBPtr& sdb, const std::string& root, const std::string& id,
                 int n, bool ok, const std::string& t, double cost) {
  if (!orchGet(sdb, id)) return;
  OrchEvent e;
  e.K = "end";
  e.OK = ok;
  e.Text = orchCut(t, 6000);
  e.Cost = cost;
  e.Turn = n;
  orchAppend1(sdb, root, id, std::move(e));
  SysTime now = nowTime();
  bool isStop = t == "stopped";
  std::string result = orchCut(t, 400);
  orchUpdate(sdb, id, [&](Orch& o) {
    for (OrchTurn& x : o.Turns) {
      // A turn that already has its outcome keeps it.
      if (x.N != n || x.Status != "running") continue;
      x.Ended = now;
      x.Status = isStop ? "stopped" : ok ? "done" : "error";
      x.Result = result;
      x.CostUSD = cost;
    }
    // Branches of this turn that never reported an end are closed as done, whatever the turn's own
    // outcome.
    for (OrchBranch& b : o.Branches)
      if (b.Turn == n && b.Status == "running") {
        b.Status = "done";
        b.Ended = now;
      }
    // Added on every call, even if no running turn matched, so a turn must be ended once only.
    o.CostUSD += cost;
    if (o.Status != "stopped" && !isStop) {
      o.Status = "idle";
      if (!ok) {
        o.Status = "error";
        o.Err = result;
      }
    }
  });
}

bool orchWaitReaders(std::chrono::milliseconds bound) {
  LiveTable& t = live();
  std::unique_lock lk(t.mu);
  return t.readersDone.wait_for(lk, bound, [&] { return t.readers == 0; });
}

void orchStopAll() {
  std::vector<OrchProcPtr> all;
  {
    LiveTable& t = live();
    std::lock_guard lk(t.mu);
    // Copied first, so the table's lock is not held during the kills; run() needs that lock to
    // erase entries from this same map.
    for (auto& [k, p] : t.procs)
      all.push_back(p);
  }
  // The empty reason does not set the stopped flag, so run() ends a turn still open as an error.
  for (const OrchProcPtr& p : all)
    p->killFor("");
}

}  // namespace zv::orch
