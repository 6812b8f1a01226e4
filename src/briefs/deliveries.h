// Brief code deliveries: what certified code a brief handed to which agent,
// and when. Every brief that showed certified items stores one delivery
// record in the bucket "brief_code" of the project's sessions database (key
// "YYYYMMDD:<19-digit Unix nanoseconds>", local day; records older than 30
// days are pruned at each new record) and keeps it pending in memory until
// the receiving session's next hook event, which confirms it: the record turns
// "confirmed" and its items go to the trace hints, which then tell the agent
// that a re-read range is already in its brief. The procedure view flags
// re-reads of delivered lines (procMarkDelivered).
//
// Pending deliveries are keyed by the session code exactly as received and by
// the declared name in lower case; each key keeps its last 16 entries; when
// more than 512 keys are held, keys whose newest entry is older than 6 hours
// are dropped first. Nothing pending survives a restart.
//
// The trace hints live above this area; the daemon installs the function that
// receives confirmed items (setDeliveredSink, normally the hints' own
// traceNoteDelivered).
//
// A delivery hold defers the recording: while a hold is installed for the
// calling thread (ScopedDeliveryHold), briefCodeRecord files the delivery
// into the hold instead. A hook answer built under a time budget runs with
// one, because its reader may get an interim answer instead of the code; the
// hold's first commit then stores and pends what it holds, each delivery
// keeping the time it was built as its TS; later commits do nothing, and a
// hold never committed records nothing. Work handed to another thread takes
// the hold along explicitly (currentDeliveryHold, then a ScopedDeliveryHold
// there).
//
// The pending table belongs to the run's services object (projects/services.h):
// a test that installs its own starts with nothing pending. So do the sink and
// the task text: a second object has neither until its wiring sets them.
//
// Thread-safety: one mutex guards the pending table; store writes run outside
// it (recording writes before taking it, confirmation after releasing it), one
// write transaction each. Safe from any thread. A hold has its own mutex; the
// installed hold is per thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "briefs/records.h"
#include "index/store.h"
#include "projects/dbs.h"

namespace zv::briefs {

inline constexpr std::string_view kBriefCodeBucket = "brief_code";

// One certified item a brief delivered.
struct BriefDeliveredSym {
  std::string File;  // project-relative, '/'
  int64_t Start = 0, End = 0;
  std::string Symbol;
  std::string Hash;

  bool operator==(const BriefDeliveredSym&) const = default;
};

// One stored delivery.
struct BriefDelivery {
  SysTime TS{};
  std::string Session;
  std::string Name;
  std::vector<BriefDeliveredSym> Items;
  std::string Status;  // "sent", then "confirmed"
  SysTime ConfirmedAt{};
};

Json briefDeliveryToJson(const BriefDelivery& d);
Result<BriefDelivery> briefDeliveryFromJson(std::string_view text);
// "YYYYMMDD:%019d" of the delivery time (local day).
std::string briefDeliveryKey(SysTime ts);

// The delivered form of the certified items a brief showed.
std::vector<BriefDeliveredSym> deliveredSyms(const std::vector<BriefCodeItem>& shown);

// Stores and remembers one delivery; nothing when no item was shown or when
// both session code and name are empty. A failed store keeps it pending in
// memory only. While a delivery hold is installed for the calling thread the
// delivery goes into the hold instead.
void briefCodeRecord(const projects::SessionsDBPtr& sdb, const std::string& session,
                     const std::string& name, const std::vector<BriefDeliveredSym>& items,
                     SysTime now);

// Deliveries collected instead of recorded (see the header comment).
class DeliveryHold {
 public:
  // Files one delivery (what briefCodeRecord was given); nothing after the
  // commit.
  void add(const projects::SessionsDBPtr& sdb, const std::string& session, const std::string& name,
           const std::vector<BriefDeliveredSym>& items, SysTime ts);
  // Records every held delivery, once: true for the first call, which
  // records; false for every later one.
  bool commit();
  // Held deliveries not yet committed.
  size_t size() const;

 private:
  struct Held {
    projects::SessionsDBPtr sdb;
    std::string session, name;
    std::vector<BriefDeliveredSym> items;
    SysTime ts{};
  };
  mutable std::mutex mu_;
  std::vector<Held> held_;
  bool committed_ = false;
};
using DeliveryHoldPtr = std::shared_ptr<DeliveryHold>;

// Installs a hold for the calling thread until the end of the scope (the
// previous one, if any, comes back then). A null hold installs none.
class ScopedDeliveryHold {
 public:
  explicit ScopedDeliveryHold(DeliveryHoldPtr hold);
  ~ScopedDeliveryHold();
  ScopedDeliveryHold(const ScopedDeliveryHold&) = delete;
  ScopedDeliveryHold& operator=(const ScopedDeliveryHold&) = delete;

 private:
  DeliveryHoldPtr prev_;
};

// The hold installed for the calling thread; null when none.
DeliveryHoldPtr currentDeliveryHold();

// Confirms the pending deliveries of that session code and of those names
// that were delivered at or before `at`; every key looked at is emptied.
void briefCodeConfirm(const std::string& session, SysTime at,
                      const std::vector<std::string>& names);

// Receives each confirmed delivery's items, once for its session code and
// once for its name (when set). An empty function drops them.
using DeliveredSink = std::function<void(const std::string& key,
                                         const std::vector<BriefDeliveredSym>& items, SysTime at)>;
void setDeliveredSink(DeliveredSink fn);

// The stored deliveries of the days from..to inclusive (YYYYMMDD or
// YYYY-MM-DD), in key order; undecodable records are skipped.
std::vector<BriefDelivery> briefDeliveredList(const projects::SessionsDBPtr& sdb,
                                              std::string_view fromDay, std::string_view toDay);

// The task text of a session's agent task (its description, a line break and
// its brief, trimmed), "" when the session has no task; installed by the
// daemon from the agent task registry (least form: "").
using StartTaskTextFn = std::function<std::string(
    const std::string& root, const projects::SessionsDBPtr& sdb, const std::string& session)>;
void setStartTaskText(StartTaskTextFn fn);

// The code brief of a session start: the CODE of an agent brief built for the
// session's task text (query and intent, the session and its declared name,
// the topics the text names), rendered within 2400 characters and recorded as
// delivered to the session; "" when there is no task text or no certified
// item was shown.
std::string briefStartCode(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                           const std::string& root, const std::string& session, SysTime now);

// The procedure view's records: what the agents did step by step over a day
// range, built by the agent reports (buildProcedure); the deliveries fill
// the four brief counters of the summary and flag the delivered reads. JSON
// keys follow the member order; members marked "omitted" are left out when
// zero, false or empty.
struct ProcSummary {
  int64_t Steps = 0;            // steps
  int64_t Native = 0;           // native: the hosts' own tool calls
  int64_t Zorvane = 0;          // zorvane: calls of the daemon's own tools
  double ZorvaneRatio = 0;      // zorvane_ratio, three decimals
  int64_t Tokens = 0;           // tokens
  int64_t ReadTokens = 0;       // read_tokens
  int64_t Repeats = 0;          // repeats
  int64_t RepeatTokens = 0;     // repeat_tokens
  int64_t WholeReads = 0;       // whole_reads
  int64_t WholeTokens = 0;      // whole_tokens
  int64_t Saveable = 0;         // saveable
  int64_t Errors = 0;           // errors
  int64_t HookRows = 0;         // hook_rows: trace rows given to the build
  bool Truncated = false;       // truncated, omitted
  int64_t Delivered = 0;        // delivered_reads
  int64_t DeliveredTokens = 0;  // delivered_tokens
  int64_t BriefsSent = 0;       // briefs_sent
  int64_t BriefsConfirmed = 0;  // briefs_confirmed
};
Json procSummaryToJson(const ProcSummary& s);

struct ProcStep {
  SysTime TS{};                    // ts
  int64_t DurMS = 0;               // dur_ms, omitted
  std::string Who;                 // who: the agent's label
  std::string Code;                // code: session code (the sub-agent's own), or a record's sender
  bool Sub = false;                // sub, omitted
  std::string SubType;             // sub_type, omitted
  std::string Provider;            // provider: the host type
  std::string Source;              // source: "hook" or "zorvane"
  std::string Tool;                // tool
  std::string Kind;                // kind: "read", "edit", …, "zorvane-shell", "zorvane"
  std::string What;                // what: one line
  std::string File;                // file, omitted
  int64_t Lines = 0;               // lines, omitted
  int64_t Tokens = 0;              // tokens
  std::string Outcome;             // outcome: "ok", "error" or "interrupted"
  std::vector<std::string> Flags;  // flags, omitted: repeat, whole, grep-symbol, delivered
  std::string Hint;                // hint, omitted
  int64_t Saveable = 0;            // saveable, omitted
};
Json procStepToJson(const ProcStep& s);

struct ProcAgent {
  std::string Who;       // who
  std::string Code;      // code of the agent's first step
  bool Sub = false;      // sub, omitted
  std::string SubType;   // sub_type, omitted
  std::string Provider;  // provider
  int64_t Steps = 0, Native = 0, Zorvane = 0, Tokens = 0, Saveable = 0;
  SysTime First{}, Last{};  // first, last
};
Json procAgentToJson(const ProcAgent& a);

// A round that could have been cheaper.
struct ProcRound {
  SysTime TS{};
  std::string Who;
  std::string Kind;  // "repeat", "whole" or "grep-read"
  std::string File;  // omitted
  int64_t Tokens = 0, Saveable = 0;
  std::string Suggestion;
};
Json procRoundToJson(const ProcRound& r);

// One agent's repeated reads of one file.
struct ProcRepeat {
  std::string Who, File;
  int64_t Count = 0;               // 1 plus the repeated reads
  std::vector<std::string> Times;  // HH:MM
  int64_t Tokens = 0;              // tokens of the repeated reads
};
Json procRepeatToJson(const ProcRepeat& r);

struct ProcView {
  std::string From, To;  // YYYY-MM-DD
  std::string Who;       // who, omitted: the agent filter
  int64_t Big = 0;       // the whole-read threshold in lines
  ProcSummary Summary;
  std::vector<ProcAgent> Agents;    // null when empty
  std::vector<ProcRound> Rounds;    // null when empty
  std::vector<ProcRepeat> Repeats;  // null when empty
  std::vector<ProcStep> Steps;      // oldest first
  int64_t Total = 0;                // steps of the whole view
  int64_t Offset = 0, Limit = 0;
  int64_t Next = 0;   // omitted
  std::string Hints;  // "on" or "off"
};
Json procViewToJson(const ProcView& v);

// What procMarkDelivered reads of one trace row.
struct ProcTraceRow {
  std::string Code;  // the sub-agent's code when set, else the session's
  int64_t TSNano = 0;
  std::string Tool;
  int64_t From = 0, To = 0;
};

// Counts the briefs sent and confirmed for the view's filter and flags the
// read steps whose lines a confirmed delivery to that reader already held
// (not older than the newest edit of that file by that code in the view).
void procMarkDelivered(ProcView& v, const std::vector<ProcTraceRow>& rows,
                       const std::vector<BriefDelivery>& deliveries);

// The same over the trace rows as stored (any row type with TS, Session, Sub,
// Tool, From and To).
template <class Row>
void procMarkDelivered(ProcView& v, const std::vector<Row>& rows,
                       const std::vector<BriefDelivery>& deliveries) {
  std::vector<ProcTraceRow> r;
  r.reserve(rows.size());
  for (const Row& x : rows)
    r.push_back({x.Sub.empty() ? x.Session : x.Sub, unixNano(x.TS), x.Tool, x.From, x.To});
  procMarkDelivered(v, r, deliveries);
}

}  // namespace zv::briefs
