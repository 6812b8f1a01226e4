/*
 * Keeps standup reports as JSON records, keyed by report id, in one bucket of the sessions
 * database, and converts them to and from that JSON. A separate marker in the manager metadata
 * remembers the last generated day and supplies the start of the next range. Single reads and
 * writes do not take the report mutex; a caller that reads, changes and writes back holds
 * reportStoreMu across the steps.
 */
#include <algorithm>
#include <chrono>

#include "base/civildate.h"
#include "base/text.h"
#include "kv/kv.h"
#include "projects/managermeta.h"
#include "projects/services.h"
#include "reports/jsonat.h"
#include "reports/standup.h"

namespace zv::reports {

namespace {

struct StandupLock {
  std::mutex mu;
};

// A missing or malformed time becomes the default OffsetTime, not an error, so one bad field does
// not lose the whole report.
OffsetTime timeAt(const Json& j, const char* k) {
  Result<OffsetTime> t = parseOffsetTime(textAt(j, k));
  return t ? *t : OffsetTime{};
}

std::optional<Report> decodeStored(std::string_view value) {
  Result<Json> j = parseJSON(value);
  if (!j) return std::nullopt;
  Result<Report> r = reportFromJson(*j);
  if (!r) return std::nullopt;
  return std::move(r.value());
}

}  // namespace

Json reportTaskToJson(const ReportTask& t) {
  Json j = Json::object();
  j["task_id"] = t.taskID;
  j["key"] = t.key;
  j["title"] = t.title;
  j["status"] = t.status;
  j["planned_pct"] = t.plannedPct;
  j["proposed_pct"] = t.proposedPct;
  j["basis"] = t.basis;
  j["confirmed"] = t.confirmed;
  // Zero is left out. A line confirmed at 0 percent is therefore told apart by "confirmed": true,
  // not by the presence of this key.
  if (t.actualPct != 0) j["actual_pct"] = t.actualPct;
  j["confirmed_at"] = formatOffsetTime(t.confirmedAt);
  if (!t.confirmedBy.empty()) j["confirmed_by"] = t.confirmedBy;
  if (!t.source.empty()) j["source"] = t.source;
  return j;
}

// The same JSON is the stored record, the HTTP reply and the sealed payload, so a renamed key
// affects old records and other devices as well as clients. Optional texts are left out when
// empty.
Json reportToJson(const Report& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["project_id"] = r.projectID;
  j["member_email"] = r.memberEmail;
  if (!r.memberName.empty()) j["member_name"] = r.memberName;
  j["day"] = r.day;
  j["agents"] = r.agents;
  j["done"] = r.done;
  j["next"] = r.next;
  j["blockers"] = r.blockers;
  Json tasks = Json::array();
  for (const ReportTask& t : r.tasks)
    tasks.push_back(reportTaskToJson(t));
  j["tasks"] = std::move(tasks);
  if (!r.files.empty()) j["files"] = r.files;
  Json counts = Json::object();
  for (const auto& [k, n] : r.counts)
    counts[k] = n;
  j["counts"] = std::move(counts);
  if (!r.aiSummary.empty()) j["ai_summary"] = r.aiSummary;
  j["generated_at"] = formatOffsetTime(r.generatedAt);
  j["generated_by"] = r.generatedBy;
  j["updated_at"] = formatOffsetTime(r.updatedAt);
  if (!r.kind.empty()) j["kind"] = r.kind;
  if (!r.agentWork.is_null()) j["agent_work"] = r.agentWork;
  return j;
}

// Only a value that is not an object is an error. Task entries that are not objects and counts
// that are not integers are skipped. Keys not read here are lost when the report is stored again,
// so a new field has to be added to both directions.
Result<Report> reportFromJson(const Json& j) {
  if (!j.is_object()) return Status::corruption("report: not an object");
  Report r;
  r.id = textAt(j, "id");
  r.projectID = textAt(j, "project_id");
  r.memberEmail = textAt(j, "member_email");
  r.memberName = textAt(j, "member_name");
  r.day = textAt(j, "day");
  r.agents = textsAt(j, "agents");
  r.done = textsAt(j, "done");
  r.next = textsAt(j, "next");
  r.blockers = textsAt(j, "blockers");
  if (auto it = j.find("tasks"); it != j.end() && it->is_array())
    for (const Json& e : *it) {
      if (!e.is_object()) continue;
      ReportTask t;
      t.taskID = textAt(e, "task_id");
      t.key = textAt(e, "key");
      t.title = textAt(e, "title");
      t.status = textAt(e, "status");
      t.plannedPct = intAt(e, "planned_pct");
      t.proposedPct = intAt(e, "proposed_pct");
      t.basis = textAt(e, "basis");
      t.confirmed = boolAt(e, "confirmed");
      t.actualPct = intAt(e, "actual_pct");
      t.confirmedAt = timeAt(e, "confirmed_at");
      t.confirmedBy = textAt(e, "confirmed_by");
      t.source = textAt(e, "source");
      r.tasks.push_back(std::move(t));
    }
  r.files = textsAt(j, "files");
  if (auto it = j.find("counts"); it != j.end() && it->is_object())
    for (auto e = it->begin(); e != it->end(); ++e)
      if (e.value().is_number_integer()) r.counts[e.key()] = e.value().get<int64_t>();
  r.aiSummary = textAt(j, "ai_summary");
  r.generatedAt = timeAt(j, "generated_at");
  r.generatedBy = textAt(j, "generated_by");
  r.updatedAt = timeAt(j, "updated_at");
  r.kind = textAt(j, "kind");
  if (auto it = j.find("agent_work"); it != j.end() && !it->is_null()) r.agentWork = *it;
  return r;
}

bool isAgentWorkReport(const Report& r) {
  return r.kind == "agent_session" || r.kind == "agent_week";
}

// Day "2024-05-07" and member "Ann" give "r_20240507_ann". Lowering the case makes spellings of
// one member share an id, so a later put under it replaces the earlier record.
std::string reportID(std::string_view day, std::string_view member) {
  std::string out = "r_";
  for (char c : day)
    if (c != '-') out += c;
  out += '_';
  out += asciiLower(member);
  return out;
}

// putReport, getReport and listReports leave this mutex alone, so they can be called while it is
// held. setReportsLastGenerated locks it itself and must be called without it.
std::mutex& reportStoreMu() {
  return projects::services().state<StandupLock>().mu;
}

Status putReport(const SessionsDBPtr& sdb, const Report& r) {
  if (!sdb || !sdb->sessions() || r.id.empty()) return Status::error("report without store or id");
  // Encoded before the transaction opens, so the update does no more than find the bucket and put
  // the value.
  const std::string value = encodeJSON(reportToJson(r));
  return sdb->update(kStandupBucket, [&](kv::Tx& tx) -> Status {
    Result<kv::Bucket*> b = tx.createBucketIfNotExists(kStandupBucket);
    if (!b) return b.status();
    return (*b)->put(r.id, value);
  });
}

std::optional<Report> getReport(const SessionsDBPtr& sdb, std::string_view id) {
  if (!sdb || !sdb->sessions() || id.empty()) return std::nullopt;
  std::optional<std::string> raw;
  (void)sdb->view(kStandupBucket, [&](kv::Tx& tx) -> Status {
    if (kv::Bucket* b = tx.bucket(kStandupBucket)) raw = b->get(id);
    return Status::ok();
  });
  if (!raw) return std::nullopt;
  return decodeStored(*raw);
}

std::vector<Report> listReports(const SessionsDBPtr& sdb) {
  std::vector<Report> out;
  if (!sdb || !sdb->sessions()) return out;
  (void)sdb->view(kStandupBucket, [&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kStandupBucket);
    if (!b) return Status::ok();
    std::unique_ptr<kv::Cursor> c = b->cursor();
    for (bool at = c->first(); at; at = c->next()) {
      // A record that does not decode, or has no id, is skipped so that it cannot hide the others.
      std::optional<Report> r = decodeStored(c->value());
      if (r && !r->id.empty()) out.push_back(std::move(*r));
    }
    return Status::ok();
  });
  // Days are compared as text, which matches date order for the year-month-day form. Reports of
  // one day and member keep the cursor's order, as the sort is stable.
  std::stable_sort(out.begin(), out.end(), [](const Report& a, const Report& b) {
    if (a.day != b.day) return a.day > b.day;
    return a.memberEmail < b.memberEmail;
  });
  return out;
}

std::string reportsLastDay(const SessionsDBPtr& sdb) {
  Json marker;
  if (!projects::getManagerMeta(sdb, kReportsLastKey, marker) || !marker.is_object()) return "";
  return textAt(marker, "day");
}

void setReportsLastGenerated(const SessionsDBPtr& sdb, std::string_view day) {
  std::lock_guard lk(reportStoreMu());
  const std::string stored = reportsLastDay(sdb);
  // The marker only moves forward, again by text order, so an older report arriving late or a run
  // over past days leaves it in place. The lock covers both the read and the write; without it,
  // two callers could put the earlier day last.
  if (!stored.empty() && stored >= day) return;
  Json marker = Json::object();
  marker["at"] = formatOffsetTime(offsetNow());
  marker["day"] = std::string(day);
  (void)projects::putManagerMeta(sdb, kReportsLastKey, marker);
}

std::string reportsFromDay(const SessionsDBPtr& sdb, SysTime now) {
  // The last day itself is returned, not the one after, so a day that was unfinished when it was
  // generated is covered again.
  if (std::string day = reportsLastDay(sdb); !day.empty()) return day;
  std::optional<CivilDate> today = parseCivilDate(formatLocal(now, "%Y-%m-%d"));
  if (!today) return formatLocal(now, "%Y-%m-%d");
  // With no marker the range starts six days back: for 2024-05-07 that is 2024-05-01, seven days
  // counting both ends.
  return formatCivilDate(civilFromDays(daysFromCivil(*today) - 6));
}

}  // namespace zv::reports
