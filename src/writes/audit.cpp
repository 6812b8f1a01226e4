/*
 * Keeps a log of the changes agents make in each project, one JSON object per line, and serves and
 * uploads it. Recording fills in identity, approval and team ids, appends the row under a
 * process-wide file lock, then wakes the uploader when the project belongs to a team. The uploader
 * loop reads each team project's log and sends the rows past a marker file that holds a count of
 * records. The HTTP handler reads the same log and answers in JSON or CSV. Approvals, the wake-up
 * hook and the uploader's state belong to the run's services object, unlike the file lock.
 */
#include "writes/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <stop_token>

#include "base/files.h"
#include "base/gosafe.h"
#include "base/hash.h"
#include "base/http_iface.h"
#include "base/httpreq.h"
#include "base/log.h"
#include "base/machineid.h"
#include "base/settings.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"
#include "vcs/teamroutes.h"
#include "writes/policy.h"
#include "writes/testing/audit.h"

namespace zv::writes {

namespace {

constexpr size_t kAgentMax = 80;
constexpr size_t kDetailMax = 200;
constexpr size_t kLineMax = 1u << 20;
// Both the most rows in one request and the step by which the upload marker advances.
constexpr size_t kUploadBatch = 100;

// The audit file lock: every append and read of every log.
std::mutex& auditFileMu() {
  // Process-wide and never destroyed: the log files are the machine's, and a
  // late upload task may append after a run's services object is gone.
  static auto* mu = new std::mutex();
  return *mu;
}

// The approvals waiting for their path's next row in this run, in its
// services object.
struct Approvals {
  std::mutex mu;
  // Maps an approvalKey to the approval and then the approver, in that order.
  std::map<std::string, std::pair<std::string, std::string>> byKey;  // guarded by mu
};
Approvals& approvals() {
  return projects::services().state<Approvals>();
}

std::string slashPath(std::string_view p) {
  std::string out(p);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

// The NUL cannot occur in a file path, so root "/p/a" with path "b" and root "/p" with path "a/b"
// get different keys. Backslashes in the path are normalized, so "src\a.cpp" and "src/a.cpp" share
// an approval; the root is used as given and must be spelled the same when setting and taking.
std::string approvalKey(const std::string& root, const std::string& path) {
  std::string k = root;
  k.push_back('\0');
  k += slashPath(path);
  return k;
}

std::string newChangeID() {
  return "ac_" + randomHex(8);
}

// The first n bytes, cut back to a character boundary.
std::string cutBytes(std::string_view s, size_t n) {
  return std::string(utf8CutBytes(s, n));
}

// What a team record of this run wakes, in its services object.
struct KickHook {
  std::mutex mu;
  std::function<void()> fn;  // guarded by mu
};
KickHook& kickHook() {
  return projects::services().state<KickHook>();
}

// The hook is copied under its lock and run without it, so it may itself call setAgentAuditKick.
// With no hook set, the upload loop is woken directly.
void teamRecordKick() {
  std::function<void()> f;
  {
    KickHook& k = kickHook();
    std::lock_guard lk(k.mu);
    f = k.fn;
  }
  if (f)
    f();
  else
    agentAuditKick();
}

}  // namespace

// An empty function brings back the default, agentAuditKick.
void setAgentAuditKick(std::function<void()> kick) {
  KickHook& k = kickHook();
  std::lock_guard lk(k.mu);
  k.fn = std::move(kick);
}

// This order is a contract: agentChangeCells and the field table in decodeChange pair with it by
// index, and it gives the JSON keys and the CSV header. A new column has to go into all three at
// the same position.
const std::vector<std::string>& agentChangeColumns() {
  static const std::vector<std::string> cols = {
      "id",          "at",       "team_id", "project_id", "registry_project_id",
      "path",        "action",   "agent",   "actor",      "machine",
      "approved_by", "approval", "detail"};
  return cols;
}

std::vector<std::string> agentChangeCells(const AgentChange& c) {
  return {c.ID,    c.At,    c.TeamID,  c.ProjectID,  c.RegistryProjectID, c.Path,  c.Action,
          c.Agent, c.Actor, c.Machine, c.ApprovedBy, c.Approval,          c.Detail};
}

Json agentChangeToJson(const AgentChange& c) {
  Json j = Json::object();
  const auto& cols = agentChangeColumns();
  std::vector<std::string> cells = agentChangeCells(c);
  for (size_t i = 0; i < cols.size(); ++i)
    j[cols[i]] = std::move(cells[i]);
  return j;
}

std::string agentAuditLogPath(const std::string& root) {
  return settingsDir(root) + "/agent-audit.jsonl";
}
std::string agentAuditMarkerPath(const std::string& root) {
  return settingsDir(root) + "/agent-audit.sent";
}

// Replaces an approval still waiting for the same path; they do not queue up.
void setAgentApproval(const std::string& root, const std::string& path, const std::string& approval,
                      const std::string& approver) {
  Approvals& a = approvals();
  std::lock_guard lk(a.mu);
  a.byKey[approvalKey(root, path)] = {approval, approver};
}

// An approval serves one row: it is erased as it is taken, and the next call for the path answers
// "none" with an empty approver until another is set.
std::pair<std::string, std::string> takeAgentApproval(const std::string& root,
                                                      const std::string& path) {
  Approvals& a = approvals();
  std::lock_guard lk(a.mu);
  auto it = a.byKey.find(approvalKey(root, path));
  if (it == a.byKey.end()) return {"none", ""};
  auto out = std::move(it->second);
  a.byKey.erase(it);
  return out;
}

// Worked out once per process. The first six characters of the hash give twelve hex digits. The
// fixed prefix is part of the input, so changing it would give this machine another value than the
// one in its existing rows.
std::string machineHash() {
  static const std::string id = [] {
    std::string in = "qmrtbya-ledgr";
    in.push_back('\0');
    in += MachineFingerprint();
    return hexEncode(sha256(in).substr(0, 6));
  }();
  return id;
}

// Reports nothing to the caller: if the folder or the file cannot be opened, the row is dropped
// and no upload is triggered.
void recordAgentChange(const std::string& root, const std::string& path, const std::string& action,
                       const std::string& agent, const std::string& detail) {
  // Returns before the approval is taken, so a call without an agent leaves it waiting for the
  // next real row.
  if (root.empty() || trimSpace(agent).empty()) return;
  AgentChange c;
  c.ID = newChangeID();
  c.At = formatRFC3339UTC(nowTime());
  c.Path = slashPath(path);
  c.Action = action;
  c.Agent = compactText(agent, kAgentMax);
  c.Actor = projects::teamAuthorIdentity();
  c.Machine = machineHash();
  c.Detail = cutBytes(detail, kDetailMax);
  auto [approval, approver] = takeAgentApproval(root, c.Path);
  c.Approval = std::move(approval);
  c.ApprovedBy = std::move(approver);
  if (auto tp = projects::teamProjectForRoot(root)) {
    c.TeamID = tp->teamID;
    c.ProjectID = tp->teamProjectID;
    // The team's project id stands in until a listed project with the same team and project ids
    // supplies a registry id of its own. The search ends at that first match even when its
    // registry id is empty.
    c.RegistryProjectID = tp->teamProjectID;
    for (const projects::AppProject43& d : projects::p43List())
      if (d.team_id == tp->teamID && d.project_id == tp->teamProjectID) {
        if (!d.registry_id.empty()) c.RegistryProjectID = d.registry_id;
        break;
      }
  }
  // The whole line is built before the lock is taken. JSON escapes line feeds inside strings, so a
  // detail of several lines still makes one line of the log.
  std::string line = encodeJSON(agentChangeToJson(c));
  line.push_back('\n');
  {
    std::lock_guard lk(auditFileMu());
    const std::string dir = settingsDir(root);
    // An existing folder is the normal case. Only the last level is created, so the parent has to
    // exist.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
    int fd =
        ::open(agentAuditLogPath(root).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t n;
    // An interrupted write that returns an error has written nothing, so repeating it cannot
    // double the row.
    do {
      n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    ::close(fd);
  }
  // Done after the file lock is released, so a hook may read or append to the log itself. Rows
  // without a team are not uploaded and wake nobody.
  if (!c.TeamID.empty()) teamRecordKick();
}

namespace {

// One line of the log as a record; false for a line that is not one.
bool decodeChange(simdjson::dom::parser& parser, std::string_view line, AgentChange& c) {
  simdjson::dom::object obj;
  // The false tells simdjson not to copy the input; it may read past the end of the line, so the
  // caller must keep SIMDJSON_PADDING readable bytes behind it.
  if (parser.parse(line.data(), line.size(), false).get_object().get(obj) != simdjson::SUCCESS)
    return false;
  std::string* fields[] = {
      &c.ID,    &c.At,    &c.TeamID,  &c.ProjectID,  &c.RegistryProjectID, &c.Path,  &c.Action,
      &c.Agent, &c.Actor, &c.Machine, &c.ApprovedBy, &c.Approval,          &c.Detail};
  const auto& cols = agentChangeColumns();
  for (size_t i = 0; i < cols.size(); ++i) {
    simdjson::dom::element e;
    if (obj[cols[i]].get(e) != simdjson::SUCCESS || e.is_null()) continue;  // missing: empty
    std::string_view v;
    // A value of another type rejects the whole line. The record may be partly filled by then, so
    // the caller must discard it.
    if (e.get_string().get(v) != simdjson::SUCCESS) return false;
    fields[i]->assign(v);
  }
  return true;
}

}  // namespace

// Holds the file lock for the whole read, so appends wait until it ends. A log that cannot be
// opened gives an empty list. The since bound is inclusive and compared as text, which follows
// time order only when it has the same UTC form as the stored "at".
std::vector<AgentChange> readAgentChanges(const std::string& root, std::string_view since) {
  std::vector<AgentChange> out;
  std::lock_guard lk(auditFileMu());
  int fd = ::open(agentAuditLogPath(root).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  // The log is read through one buffer that holds at least one whole line of
  // the longest allowed length, with simdjson's padding behind it so that a
  // line is parsed in place; fresh memory is touched only once.
  const size_t cap = 2 * kLineMax + 2;
  std::string buf(cap + simdjson::SIMDJSON_PADDING, ' ');
  {
    // Room for every line up front: the records are large, and growing the
    // list would move them and touch fresh memory again.
    size_t lines = 0;
    // pread with its own offset leaves the file position at 0, so the reading loop below starts at
    // the beginning without a seek.
    off_t off = 0;
    for (;;) {
      ssize_t n = ::pread(fd, buf.data(), cap, off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      lines += static_cast<size_t>(std::count(buf.data(), buf.data() + n, '\n'));
      off += n;
    }
    // One more for a last line that has no line feed.
    out.reserve(lines + 1);
  }
  simdjson::dom::parser parser;
  size_t have = 0;
  bool eof = false;
  // Blank, undecodable and too old lines are passed over, so an index into the result is not a
  // line number. The upload marker counts the records returned for an empty since.
  auto take = [&](std::string_view line) {
    if (trimSpace(line).empty()) return;
    AgentChange c;
    if (!decodeChange(parser, line, c)) return;
    if (!since.empty() && c.At < since) return;
    out.push_back(std::move(c));
  };
  for (;;) {
    // Reads until the buffer is full or the file ends, as one read may return less than asked for.
    while (!eof && have < cap) {
      ssize_t n = ::read(fd, buf.data() + have, cap - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof = true;
        break;
      }
      have += static_cast<size_t>(n);
    }
    size_t at = 0;
    bool stop = false;
    while (at < have) {
      const char* nl = static_cast<const char*>(std::memchr(buf.data() + at, '\n', have - at));
      if (!nl) break;
      const size_t end = static_cast<size_t>(nl - buf.data());
      if (end - at > kLineMax) {
        stop = true;  // a longer line ends the reading
        break;
      }
      take(std::string_view(buf.data() + at, end - at));
      at = end + 1;
    }
    if (stop) break;
    if (eof) {
      if (at < have && have - at <= kLineMax) take(std::string_view(buf.data() + at, have - at));
      break;
    }
    // Without a line feed, this remainder is already longer than a line may be. Past this check it
    // is at most half the buffer, so the next pass has room to read and the loop moves on.
    if (have - at > kLineMax) break;
    // Moves the unfinished line to the front, where the next read continues it; memmove because
    // the two ranges may overlap.
    std::memmove(buf.data(), buf.data() + at, have - at);
    have -= at;
  }
  ::close(fd);
  return out;
}

// A spreadsheet may take a cell that starts with one of these characters for a formula. The
// apostrophe makes it text: "=1+1" becomes "'=1+1", and "-5" becomes "'-5". Only the first
// character matters.
std::vector<std::string> csvSafe(std::vector<std::string> cells) {
  for (std::string& c : cells) {
    if (c.empty()) continue;
    char f = c[0];
    if (f == '=' || f == '+' || f == '-' || f == '@' || f == '\t' || f == '\r')
      c.insert(0, 1, '\'');
  }
  return cells;
}

namespace {

void appendCSVRow(std::string& out, const std::vector<std::string>& cells) {
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) out.push_back(',');
    const std::string& c = cells[i];
    if (c.find_first_of(",\"\r\n") == std::string::npos) {
      out += c;
      continue;
    }
    // Quotes inside a quoted cell are doubled: a, "b" is written as "a, ""b""".
    out.push_back('"');
    for (char ch : c) {
      if (ch == '"') out.push_back('"');
      out.push_back(ch);
    }
    out.push_back('"');
  }
  out.push_back('\n');
}

}  // namespace

std::string agentChangesCSV(const std::vector<AgentChange>& records) {
  std::string out;
  appendCSVRow(out, agentChangeColumns());
  for (const AgentChange& c : records)
    appendCSVRow(out, csvSafe(agentChangeCells(c)));
  return out;
}

void apiAgentChanges(web::Response& w, const web::Request& r) {
  std::string folder;
  const std::string teamID = r.queryValue("team_id");
  if (!teamID.empty()) {
    const std::string projectID = r.queryValue("project_id");
    for (const projects::TeamRegistryProject& p : projects::teamRegistryProjects()) {
      if (p.teamID == teamID && p.projectID == projectID) {
        folder = p.folder();
        break;
      }
    }
  }
  // Reached without a team id, but also when the team pair matched nothing or its folder is empty;
  // "project" then decides.
  if (folder.empty()) {
    const std::string project = r.queryValue("project");
    if (std::optional<AppProject> p = projectByID(project)) folder = p->Path;
  }
  if (trimSpace(folder).empty()) {
    vcs::writeTeamError(w, 404, "not_found", "no such project on this machine");
    return;
  }
  std::vector<AgentChange> records = readAgentChanges(folder, r.queryValue("since"));
  if (r.queryValue("format") == "csv") {
    w.setHeader("Content-Type", "text/csv; charset=utf-8");
    w.setHeader("Content-Disposition", "attachment; filename=\"agent-changes.csv\"");
    w.setStatus(200);
    w.write(agentChangesCSV(records));
    return;
  }
  // Starts as an array, so a project without records answers [] and not null.
  Json rows = Json::array();
  for (const AgentChange& c : records)
    rows.push_back(agentChangeToJson(c));
  Json j = Json::object();
  j["ok"] = true;
  j["records"] = std::move(rows);
  writeJSON(w, j);
}

// ---- Upload -------------------------------------------------------------------

namespace {

// The uploader of one run, in its services object; its loop is a loop of
// that run (Services::startLoop), so it ends with the daemon's stop.
struct Uploader {
  std::mutex mu;
  std::condition_variable_any cv;
  // Not set back once true, so a run has at most one upload loop.
  bool started = false;  // guarded by mu
  bool kicked = false;   // the wake-up queue of capacity 1; guarded by mu
};
// The uploader's pause: `d` on the run's timer clock (the clock as it is
// when the pause begins), cut short by a wake-up when `wakes` or by the stop.
// True when a wake-up ended it.
bool uploaderPause(Uploader& u, std::unique_lock<std::mutex>& lk, const std::stop_token& tok,
                   std::chrono::milliseconds d, bool wakes) {
  const ClockPtr clock = projects::services().timerClockPtr();
  const Clock::Time due = clock->now() + d;
  auto woken = [&] { return wakes && u.kicked; };
  while (!tok.stop_requested() && !woken() && clock->now() < due) {
    clock->idleUntil(due);
    u.cv.wait_for(lk, tok, clock->realWait(due), woken);
  }
  return woken();
}

void uploaderLoop(Uploader& u, std::stop_token tok) {
  using namespace std::chrono_literals;
  for (;;) {
    bool woken;
    {
      std::unique_lock lk(u.mu);
      woken = uploaderPause(u, lk, tok, 120s, true);
      if (tok.stop_requested()) return;
      // Cleared before the upload starts: a kick that comes in while rows are being sent stays set
      // and ends the next pause at once.
      u.kicked = false;
    }
    if (woken) {
      // Let a burst of records gather.
      std::unique_lock lk(u.mu);
      uploaderPause(u, lk, tok, 3s, false);
      if (tok.stop_requested()) return;
      // Kicks from these three seconds can be dropped, because a row is in the log before its kick
      // and the upload below will read it.
      u.kicked = false;
    }
    agentAuditUploadAll();
  }
}

Status writeMarker(const std::string& root, uint64_t v) {
  return writeFileAtomic(agentAuditMarkerPath(root), std::to_string(v), 0600);
}

}  // namespace

// The started flag is claimed under the lock, so of several callers at once only one starts the
// loop. The loop itself is started after the lock is released, and the kick is already noted by
// then, so its first pause ends immediately.
void agentAuditKick() {
  projects::Services& svc = projects::services();
  Uploader& u = svc.state<Uploader>();
  bool start = false;
  {
    std::lock_guard lk(u.mu);
    if (!u.started) u.started = start = true;
    u.kicked = true;
  }
  if (start)
    svc.startLoop("agent-audit-upload", [&u](std::stop_token tok) { uploaderLoop(u, tok); });
  u.cv.notify_all();
}

// A missing or unreadable marker counts as 0, which means uploading from the first record. The
// number must fill the trimmed text: "12" gives 12, while "12x" or a value too large for 64 bits
// gives 0.
uint64_t agentAuditMarker(const std::string& root) {
  Result<std::string> r = readFileCapped(agentAuditMarkerPath(root), 64);
  if (!r.isOk()) return 0;
  std::string_view t = trimSpace(r.value());
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return 0;
  return v;
}

// The marker is a position among all records of the log, not only this team's. With 250 records
// and a marker of 120, the batches are 120 to 219 and 220 to 249, and the marker becomes 220, then
// 250.
Status agentAuditUploadRoot(const std::string& teamID, const std::string& root) {
  uint64_t mark = agentAuditMarker(root);
  std::vector<AgentChange> all = readAgentChanges(root, "");
  const std::string path = "/api/teams/" + escapePathSegment(teamID) + "/audit/agent-changes";
  for (uint64_t i = mark; i < all.size(); i += kUploadBatch) {
    const uint64_t end = std::min<uint64_t>(i + kUploadBatch, all.size());
    Json recs = Json::array();
    for (uint64_t k = i; k < end; ++k)
      if (all[k].TeamID == teamID) recs.push_back(agentChangeToJson(all[k]));
    // A batch without rows of this team sends nothing but still moves the marker past them.
    if (!recs.empty()) {
      Json body = Json::object();
      body["records"] = std::move(recs);
      Result<projects::HubAnswer> a = projects::hubCall(teamID, "POST", path, encodeJSON(body));
      if (!a.isOk()) return a.status().wrap("audit upload");
    }
    // Written only after the call succeeded. If sending fails, or the run ends before this line,
    // the next round sends the batch again with the same record ids instead of skipping it.
    if (Status st = writeMarker(root, end); !st.isOk()) return st.wrap("audit upload marker");
  }
  return Status::ok();
}

void agentAuditUploadAll() {
  struct Target {
    std::string team, project, root;
  };
  std::vector<Target> targets;
  for (const projects::TeamRegistryProject& p : projects::teamRegistryProjects()) {
    std::string folder = p.folder();
    if (!folder.empty()) targets.push_back({p.teamID, p.projectID, std::move(folder)});
  }
  for (const Target& t : targets) {
    std::optional<projects::TeamServer> srv = projects::teamServerOf(t.team);
    if (!srv || trimSpace(srv->web_url).empty()) continue;
    // Switching the upload off leaves the marker where it is, so the rows gathered meanwhile are
    // sent once it is on again.
    if (!policyFor(t.root).AuditUpload) continue;
    // A failure is logged and the next project still gets its turn; this one resumes at its marker
    // in a later round.
    logIfFailed("agent changes of " + t.root, agentAuditUploadRoot(t.team, t.root));
  }
}

// Takes the current set of services, changes one entry and puts the set back, so the others stay
// as they were. Until this has run, the timeline does not reach recordAgentChange through that
// entry.
Status installAgentAudit() {
  projects::TimelineServices t = projects::timelineServices();
  t.recordAgentChange = recordAgentChange;
  projects::setTimelineServices(std::move(t));
  vcs::addTeams43Route("GET", "/api/teams/audit/agent-changes",
                       [](web::Response& w, web::Request& r) { apiAgentChanges(w, r); });
  return Status::ok();
}

}  // namespace zv::writes
