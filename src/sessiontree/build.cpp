// buildSessionTree: the passes that turn one day's rows into the tree.
//
// Accumulators live in one vector in the order they were made (the order
// list); the key map points into it. Label lookups (stAccFor) go through two
// indexes of that vector, by display label and by short code label, which
// keep the order list's order, so they choose exactly what a walk of the
// order list would choose.
//
// Three stretches run on a few threads (index::parallelFor, joined before
// the next pass): making the steps of trace rows (each thread fills its own
// share of the node lists, in row order) and of events (each from its own
// row; they are then placed in input order by one thread) and
// completing the session rows (each row reads only state that no longer
// changes and writes its own slot). The input's functions are called before,
// on the calling thread. Everything else runs in order on the calling thread.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "agents/subagents.h"
#include "agents/tracehints.h"
#include "base/brand.h"
#include "base/civildate.h"
#include "base/text.h"
#include "index/readahead.h"
#include "reports/reports.h"
#include "sessiontree/sessiontree.h"

namespace zv::sessiontree {

using agents::AgentSession;
using agents::AgentTurn;
using agents::TraceRec;
using projects::Event;
using projects::SavedRecord;
using std::chrono::hours;
using std::chrono::seconds;

namespace {

// Besides joining the parts of titles, this text is what placeholderParent searches for to split a
// row's name, so changing it also changes which parent a hollow row finds.
constexpr std::string_view kSep = " \xC2\xB7 ";  // " · "
// Threads that complete the session rows of one build.
constexpr size_t kRowWorkers = 4;

// Decides whether the byte-wise asciiLower is enough to fold a text. The label and work indexes
// hold only such texts; others go to the "odd" lists. Empty text counts as ASCII.
bool isASCII(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The one folding for byKey_, registry_ and merged_. A lookup that folds its code in another way
// can miss entries in those maps.
std::string low(std::string_view s) {
  return isASCII(s) ? asciiLower(s) : toLower(s);
}

// A default-constructed time stands for "not set" throughout the build.
bool zeroT(SysTime t) {
  return t == SysTime{};
}

// Whole minutes plus the fraction, so that exact tenths stay exact.
double minutesBetween(SysTime a, SysTime b) {
  // The count is taken as nanoseconds. For 90 s it is 90e9: the division gives 1 whole minute, the
  // remainder 30e9 / 6e10 gives 0.5, so 1.5. If b is earlier than a, both parts come out negative
  // or zero and the sum still holds.
  const int64_t ns = (b - a).count();
  constexpr int64_t kMin = 60'000'000'000;
  return static_cast<double>(ns / kMin) + static_cast<double>(ns % kMin) / 6e10;
}

// Half up to one decimal.
double roundTenth(double x) {
  // Example: 2.25 becomes 22.5, plus 0.5 is 23, cut to 23 and divided to 2.3. Meant for values
  // from zero up; completeRow calls it only when the end is later than the start.
  return std::trunc(x * 10 + 0.5) / 10;
}

std::string joinLines(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) {
    // The break is written only once there is text, so empty strings at the front of the list
    // leave no blank first lines.
    if (!out.empty()) out += '\n';
    out += s;
  }
  return out;
}

// The extension of a path's last element, lower-cased, with its dot.
std::string extOf(std::string_view path) {
  // The dot is looked for only after the last slash of either kind: "a.b/readme" has no extension,
  // while "x/.profile" gives ".profile".
  size_t slash = path.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return asciiLower(last.substr(dot));
}

// Compares exactly, so it expects what extOf returns: lower case with the dot. The empty extension
// matches nothing.
bool docExt(std::string_view ext) {
  static const char* const kDoc[] = {".md",   ".markdown", ".txt",  ".rst", ".adoc",
                                     ".html", ".pdf",      ".docx", ".csv"};
  for (const char* d : kDoc)
    if (ext == d) return true;
  return false;
}

// Stable by time; the nodes are large, so indexes are sorted and the nodes
// moved once.
void stableByAt(std::vector<STNode>& v) {
  // The early return leaves lists alone that are already in time order. Otherwise only indexes are
  // compared and moved while sorting; the nodes must stay in place until then, because the
  // comparison reads v[a].At and v[b].At.
  auto earlier = [](const STNode& a, const STNode& b) { return a.At < b.At; };
  if (std::is_sorted(v.begin(), v.end(), earlier)) return;
  std::vector<size_t> idx(v.size());
  for (size_t i = 0; i < idx.size(); ++i)
    idx[i] = i;
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return v[a].At < v[b].At; });
  std::vector<STNode> out;
  out.reserve(v.size());
  for (size_t i : idx)
    out.push_back(std::move(v[i]));
  v = std::move(out);
}

// The candidate lists of one row's work selection: every input row that
// could belong to it, in input order (the selection itself decides).
struct WorkIndex {
  // Each value holds row indexes in rising order. Trace rows with a Sub are filed under traceSub
  // by that code, the others under traceMain by Session, so a sub-agent's rows do not become
  // candidates of its parent's session.
  std::unordered_map<std::string, std::vector<size_t>> traceMain, traceSub, saved, events;
  // Rows whose text is not ASCII. They have no key in the maps, so selectWork adds these lists to
  // every pick and leaves the decision to workSelect.
  std::vector<size_t> traceOdd, savedOdd, eventsOdd;
};

// Files row i under the trimmed, folded text; blank text is not filed. Callers pass rows in rising
// order, so comparing with the last entry is enough to keep a row from entering twice: an event
// whose Agent and Session are both "abc" is listed once.
void putKey(std::unordered_map<std::string, std::vector<size_t>>& m, std::vector<size_t>& odd,
            std::string_view text, size_t i) {
  text = trimSpace(text);
  if (text.empty()) return;
  if (!isASCII(text)) {
    if (odd.empty() || odd.back() != i) odd.push_back(i);
    return;
  }
  std::vector<size_t>& v = m[asciiLower(text)];
  if (v.empty() || v.back() != i) v.push_back(i);
}

// Builds the index in one walk over each input, after the passes have run. It is then shared by
// the threads that complete rows, which only read it.
WorkIndex makeWorkIndex(const stInputs& in) {
  WorkIndex w;
  for (size_t i = 0; i < in.trace.size(); ++i) {
    const TraceRec& r = in.trace[i];
    if (!r.Sub.empty())
      putKey(w.traceSub, w.traceOdd, r.Sub, i);
    else
      putKey(w.traceMain, w.traceOdd, r.Session, i);
  }
  // Senders repeat across saved rows, so procIdent is worked out once for each distinct sender
  // text.
  std::unordered_map<std::string, std::string> idents;
  for (size_t i = 0; i < in.saved.size(); ++i) {
    const std::string& s = in.saved[i].Sender;
    if (trimSpace(s).empty()) continue;
    // A saved row is filed under the sender as written and again under its procIdent, so that a
    // lookup by session code or by display label can reach it through either form.
    putKey(w.saved, w.savedOdd, s, i);
    auto it = idents.find(s);
    if (it == idents.end()) it = idents.emplace(s, reports::procIdent(s)).first;
    putKey(w.saved, w.savedOdd, it->second, i);
  }
  for (size_t i = 0; i < in.events.size(); ++i) {
    putKey(w.events, w.eventsOdd, in.events[i].Agent, i);
    putKey(w.events, w.eventsOdd, in.events[i].Session, i);
  }
  return w;
}

template <class T>
std::vector<T> pick(const std::vector<T>& all,
                    std::initializer_list<const std::vector<size_t>*> lists) {
  // Joins the lists, then sorting and unique bring the rows back to input order with each one
  // once, even if it stood in several lists. Null entries, which lookup returns for unseen keys,
  // are passed over.
  std::vector<size_t> idx;
  for (const std::vector<size_t>* l : lists)
    if (l) idx.insert(idx.end(), l->begin(), l->end());
  std::sort(idx.begin(), idx.end());
  idx.erase(std::unique(idx.begin(), idx.end()), idx.end());
  std::vector<T> out;
  out.reserve(idx.size());
  for (size_t i : idx)
    out.push_back(all[i]);
  return out;
}

// The result points into the map, so it holds only while the index is unchanged. An empty key
// gives null, as does one with no rows.
const std::vector<size_t>* lookup(const std::unordered_map<std::string, std::vector<size_t>>& m,
                                  std::string_view key) {
  if (key.empty()) return nullptr;
  auto it = m.find(asciiLower(key));
  return it == m.end() ? nullptr : &it->second;
}

// The rows of one session as workSelect chooses them, from the candidates.
reports::WorkSelection selectWork(const stInputs& in, const WorkIndex& w, const std::string& code,
                                  const std::string& who, bool sub, SysTime from, SysTime to) {
  // The index folds ASCII only, so a code or label with other characters has no reliable key here.
  // Such a session is selected from the full inputs, which is slower but leaves no row out.
  if (!isASCII(code) || !isASCII(who))
    return reports::workSelect(in.trace, in.saved, in.events, code, who, sub, from, to);
  std::vector<TraceRec> trace =
      pick(in.trace, {lookup(sub ? w.traceSub : w.traceMain, code), &w.traceOdd});
  std::vector<SavedRecord> saved =
      pick(in.saved, {lookup(w.saved, code), lookup(w.saved, who), &w.savedOdd});
  std::vector<Event> events =
      pick(in.events, {lookup(w.events, code), lookup(w.events, who), &w.eventsOdd});
  return reports::workSelect(trace, saved, events, code, who, sub, from, to);
}

// What the node of a trace row needs of pure helpers, remembered for one
// part of the trace (agents repeat their commands); one per thread.
struct TraceMemo {
  // What a shell command is.
  struct ShellClass {
    // The classes exclude each other in this order: self first, then git, then reads. reads stays
    // empty when one of the two flags is set.
    bool self = false, git = false;
    std::vector<reports::ShellRead> reads;
  };
  std::unordered_map<std::string, ShellClass> shells_;
  // Classifies a command once and hands out the stored result. The reference outlives later
  // insertions, because unordered_map does not move its elements when it grows.
  const ShellClass& shellClass(const std::string& cmd) {
    auto it = shells_.find(cmd);
    if (it != shells_.end()) return it->second;
    ShellClass c;
    c.self = reports::procViaZorvaneShell(cmd);
    // stGitCmd is asked only if the command is not a call of the program itself, and the reads are
    // worked out only if neither test held.
    c.git = !c.self && stGitCmd(cmd);
    if (!c.self && !c.git) c.reads = reports::shellReadsOf(cmd).reads;
    return shells_.emplace(cmd, std::move(c)).first->second;
  }
  // stCut.
  std::unordered_map<std::string, std::string> cuts_;
  const std::string& cut(const std::string& text, size_t n) {
    // The length is part of the key because the same text is cut to 140 for titles and to 600 for
    // details. The separator keeps pairs apart: without it, length 14 with "0x" and length 140
    // with "x" would both give "140x".
    std::string k = std::to_string(n);
    k += '\x1f';
    k += text;
    auto it = cuts_.find(k);
    if (it == cuts_.end()) it = cuts_.emplace(std::move(k), stCut(text, n)).first;
    return it->second;
  }
};

// Gathers what one row of the tree is made from. The passes append to nodes in their own order,
// and completeRow later sorts them and turns the whole into an STSession.
struct stAcc {
  AgentSession s;
  std::string key;    // the code lower-cased
  std::string who;    // display label
  std::string ident;  // procIdent of the code, fixed for the build
  std::vector<STNode> nodes;
  // known is set for sessions from the input's session list, not for those made from a trace row
  // or an event. person marks the "user:" accumulators of events without an agent. passEvents sets
  // team, on accumulators it adds for an event whose author is not in_.me.
  bool known = false, person = false, team = false;
};

// Holds the state of one build. The passes fill accs_ and system_, completeRow turns each
// accumulator into a row, placeholders corrects the rows and assemble nests them. Accumulators are
// added only up to passEvents; from then on their indexes and addresses are fixed, which the later
// parallel work depends on.
class Builder {
 public:
  explicit Builder(const stInputs& in) : in_(in) {}
  STView run();

 private:
  // Kept by reference, and registry_ and best_ hold pointers into its lists, so the input must
  // stay alive and unchanged for the whole build.
  const stInputs& in_;
  // The day runs from dayStart_ inclusive to dayEnd_ exclusive.
  SysTime now_{}, dayStart_{}, dayEnd_{};
  // The most steps kept in one row, and also in the list of system steps.
  int64_t limit_ = kSTLimitDefault;
  // Whether the shown day is the local date of now_; passAlerts uses it to place alerts that are
  // still being seen.
  bool today_ = false;

  // Adding may reallocate this vector, so a stAcc pointer is good only until the next add.
  // Anything that must last longer keeps the index or the key instead.
  std::vector<stAcc> accs_;
  std::unordered_map<std::string, size_t> byKey_;
  // The sessions of the input that are not merged, including those outside the day.
  // passTraceSessions takes the full record from here when a trace row of the day names one.
  std::unordered_map<std::string, const AgentSession*> registry_;
  // Key of a merged session to the key it was merged into. placeholderParent follows these to find
  // a parent that still has a row.
  std::unordered_map<std::string, std::string> merged_;
  // Steps that belong to no accumulator; placeholders later adds the steps of rows it empties.
  std::vector<STNode> system_;
  // Label indexes (ASCII lower-cased label → accumulators in order); labels
  // with other characters are checked on every lookup.
  std::unordered_map<std::string, std::vector<size_t>> byWho_, byIdent_;
  // Indexes, in rising order, of accumulators whose who or ident is not ASCII. accFor tests them
  // on each label search.
  std::vector<size_t> oddLabels_;
  // (accumulator key, short tool) → times of the traced calls of our tools.
  std::unordered_map<std::string, std::vector<SysTime>> callTimes_;
  std::vector<stClaim> claims_;
  // The report chosen for each accumulator key, picked by passReports and read by completeRow.
  std::unordered_map<std::string, const reports::AgentReport*> best_;
  // Grows only while run fetches turns on the calling thread. Once the rows are being completed,
  // the threads read it without a lock, so nothing may be inserted then.
  std::unordered_map<std::string, std::vector<AgentTurn>> turnsCache_;

  WorkIndex work_;
  std::vector<STSession> rows_;  // one per accumulator
  // Turns of the day per row, written by completeRow and read by placeholders to tell whether a
  // row is hollow. Person rows keep 0.
  std::vector<int64_t> turnCounts_;

  // Midnight at the end of the day belongs to the next day.
  bool within(SysTime t) const { return t >= dayStart_ && t < dayEnd_; }

  // Finds by code alone, after trimming and folding; blank or unknown codes give null. Labels are
  // the business of accFor.
  stAcc* accOf(std::string_view code) {
    std::string k = low(trimSpace(code));
    if (k.empty()) return nullptr;
    auto it = byKey_.find(k);
    return it == byKey_.end() ? nullptr : &accs_[it->second];
  }
  // Valid only for a non-null pointer into accs_, taken after the last add.
  size_t indexOf(const stAcc* a) const { return static_cast<size_t>(a - accs_.data()); }

  void indexLabel(std::unordered_map<std::string, std::vector<size_t>>& m, const std::string& label,
                  size_t i) {
    if (!isASCII(label)) {
      // An accumulator may have both labels outside ASCII, so the list is checked first and its
      // index enters once.
      if (std::find(oddLabels_.begin(), oddLabels_.end(), i) == oddLabels_.end())
        oddLabels_.insert(std::upper_bound(oddLabels_.begin(), oddLabels_.end(), i), i);
      return;
    }
    std::vector<size_t>& v = m[asciiLower(trimSpace(label))];
    // The index goes to its sorted place, not to the end, since setWho can file an early
    // accumulator late. This branch does not look for duplicates; setWho removes the old entry
    // first.
    v.insert(std::upper_bound(v.begin(), v.end(), i), i);
  }
  // Works out the map key from the current label, so it has to run before who is overwritten;
  // afterwards the old entry could not be found.
  void unindexWho(size_t i) {
    const std::string& w = accs_[i].who;
    if (!isASCII(w)) return;  // stays among the odd labels; the check is exact
    auto it = byWho_.find(asciiLower(trimSpace(w)));
    if (it == byWho_.end()) return;
    auto& v = it->second;
    v.erase(std::remove(v.begin(), v.end(), i), v.end());
  }
  // Changes a display label together with its index. Assigning who directly would leave accFor
  // finding the accumulator under the old label's key and missing it under the new one.
  void setWho(stAcc* a, std::string who) {
    const size_t i = indexOf(a);
    unindexWho(i);
    a->who = std::move(who);
    indexLabel(byWho_, a->who, i);
  }

  stAcc* add(const AgentSession& s, bool known);
  stAcc* accFor(std::string_view agent, std::string_view code, SysTime t);
  bool covers(const AgentSession& s, SysTime t) const;
  bool active(const stAcc& a) const;

  const std::vector<AgentTurn>& turnsOf(const std::string& taskID);
  // The turns fetched before the rows are completed (read-only then).
  const std::vector<AgentTurn>& fetchedTurns(const std::string& taskID) const {
    // Gives the function something to return a reference to when the task's turns were not
    // fetched.
    static const std::vector<AgentTurn> none;
    auto it = turnsCache_.find(taskID);
    return it == turnsCache_.end() ? none : it->second;
  }
  std::vector<std::optional<STTask>> tasks_;  // taskOf per accumulator
  void passSessions();
  void passTraceSessions();
  void passTrace();
  STNode traceNode(const TraceRec& r, TraceMemo& memo) const;
  STNode eventNode(const Event& e) const;
  void passSaved();
  void passBriefs();
  void passEvents();
  void passReports();
  void passAlerts();
  void passCommits();
  void passStarts();
  void completeRow(size_t i);
  void placeholders();
  std::string placeholderParent(size_t i);
  STDay assemble();
};

// Returns the accumulator of this ID, making it if needed. For an ID that is already there, the
// session and the known flag passed in are ignored. A new one takes its label from the declared
// name, else from procIdent. The pointer holds until the next add.
stAcc* Builder::add(const AgentSession& s, bool known) {
  std::string k = low(s.ID);
  if (auto it = byKey_.find(k); it != byKey_.end()) return &accs_[it->second];
  const size_t i = accs_.size();
  stAcc a;
  a.s = s;
  a.key = k;
  a.ident = reports::procIdent(s.ID);
  a.who = !s.Declared.empty() ? s.Declared : a.ident;
  a.known = known;
  accs_.push_back(std::move(a));
  byKey_.emplace(std::move(k), i);
  indexLabel(byWho_, accs_[i].who, i);
  indexLabel(byIdent_, accs_[i].ident, i);
  return &accs_[i];
}

// Tells whether t falls in the session's span, with 2 s of slack before and 120 s after. A session
// from 10:00:00, last seen at 10:30:00 with no later activity, covers 09:59:58 to 10:32:00, both
// included.
bool Builder::covers(const AgentSession& s, SysTime t) const {
  SysTime end = !zeroT(s.Ended) ? s.Ended : s.LastSeen;
  if (s.LastActivity > end) end = s.LastActivity;
  return t >= s.Started - seconds(2) && t <= end + seconds(120);
}

// A known session that has not ended and was last seen less than two hours before now_.
// passCommits uses this to settle near ties.
bool Builder::active(const stAcc& a) const {
  return a.known && a.s.Status != "ended" && now_ - a.s.LastSeen < hours(2);
}

// Finds the accumulator for a step: by code, then by the agent text read as a code, then by label.
// Returns null if none of these match; it does not add one.
stAcc* Builder::accFor(std::string_view agent, std::string_view code, SysTime t) {
  if (stAcc* a = accOf(code)) return a;
  if (stAcc* a = accOf(agent)) return a;
  std::string_view label = trimSpace(agent);
  if (label.empty()) return nullptr;
  std::vector<size_t> cands;
  if (isASCII(label)) {
    const std::string k = asciiLower(label);
    if (auto it = byWho_.find(k); it != byWho_.end()) cands = it->second;
    if (auto it = byIdent_.find(k); it != byIdent_.end())
      cands.insert(cands.end(), it->second.begin(), it->second.end());
    cands.insert(cands.end(), oddLabels_.begin(), oddLabels_.end());
    std::sort(cands.begin(), cands.end());
    cands.erase(std::unique(cands.begin(), cands.end()), cands.end());
  } else {
    // The label maps hold ASCII keys only, so for any other label each accumulator is a candidate.
    cands.resize(accs_.size());
    for (size_t i = 0; i < cands.size(); ++i)
      cands[i] = i;
  }
  stAcc* choice = nullptr;
  for (size_t i : cands) {
    stAcc& a = accs_[i];
    // The candidates are only a superset; this comparison decides.
    if (!equalFold(a.who, label) && !equalFold(a.ident, label)) continue;
    // The first match is taken even if it does not cover t. A later one replaces it only if it
    // covers t and started later than the current choice. With "x" started at 09:00 and again at
    // 11:00, a step at 10:00 goes to the first, and one at 11:30 to the second if that is still
    // running.
    if (!choice)
      choice = &a;
    else if (covers(a.s, t) && a.s.Started > choice->s.Started)
      choice = &a;
  }
  return choice;
}

// Calls the input's function once per task and keeps the answer, empty or not. The function must
// be set, which run checks, and this is for the calling thread only because it may insert.
const std::vector<AgentTurn>& Builder::turnsOf(const std::string& taskID) {
  auto it = turnsCache_.find(taskID);
  if (it == turnsCache_.end()) it = turnsCache_.emplace(taskID, in_.turnsOf(taskID)).first;
  return it->second;
}

// ---- Sessions ---------------------------------------------------------------

void Builder::passSessions() {
  for (const AgentSession& s : in_.sessions) {
    if (s.ID.empty()) continue;
    // A merged session gets no accumulator of its own; only the link to its target is kept.
    if (!s.MergedInto.empty()) {
      merged_[low(s.ID)] = low(s.MergedInto);
      continue;
    }
    // Registered before the day is tested, so that a session whose own times miss the day can
    // still be brought in by a trace row.
    registry_[low(s.ID)] = &s;
    SysTime end = s.LastSeen;
    if (s.Status == "ended" && !zeroT(s.Ended)) end = sessShownEnd(s);
    // The latest sign of life; if there is none, the start stands in for it, so a session with
    // only a start time is still placed on its day.
    SysTime last = s.LastActivity > end ? s.LastActivity : end;
    if (zeroT(last)) last = s.Started;
    // An overlap test: a session running from 23:50 to 00:10 appears on both days.
    if (s.Started < dayEnd_ && last >= dayStart_) add(s, true);
  }
}

// Makes sure each code named by the day's trace rows has an accumulator, because passTrace itself
// adds none and would drop those steps.
void Builder::passTraceSessions() {
  for (const TraceRec& r : in_.trace) {
    if (!within(r.TS)) continue;
    for (int sub = 0; sub < 2; ++sub) {
      const std::string& code = sub ? r.Sub : r.Session;
      if (code.empty() || byKey_.count(low(code))) continue;
      // The session is registered but its recorded times did not touch the day; the trace row
      // shows that it worked then, so its full record is used.
      if (auto it = registry_.find(low(code)); it != registry_.end()) {
        add(*it->second, true);
        continue;
      }
      // A code without a session record gets a bare one from the first trace row that names it.
      // Start and last sight are both that row's time; completeRow widens them from the steps.
      AgentSession b;
      b.ID = code;
      b.Provider = r.Provider;
      b.AgentType = r.Provider;
      b.Started = r.TS;
      b.LastSeen = r.TS;
      if (sub) {
        // Having a Parent is what makes completeRow treat the row as a sub-agent and what nests it
        // in assemble.
        b.Parent = r.Session;
        b.SubagentType = r.SubType;
      }
      add(b, false);
    }
  }
}

// ---- Steps from tool calls --------------------------------------------------

std::string refOf(int64_t from, int64_t to) {
  // Writes a line range as "10:20". completeRow parses this form to find overlapping reads, so
  // both places must agree on it.
  return fmt::format("{}:{}", from, to);
}

void Builder::passTrace() {
  // Each row's accumulator first; then a few threads make the steps, each
  // thread for its own share of the accumulators, walking the rows in order
  // (so each node list is filled in row order, by one thread).
  const size_t rows = in_.trace.size();
  // UINT32_MAX marks rows outside the day or without an accumulator. All accumulators are resolved
  // here, so the threads need no lookups.
  std::vector<uint32_t> target(rows, UINT32_MAX);
  std::vector<size_t> counts(accs_.size(), 0);
  for (size_t i = 0; i < rows; ++i) {
    const TraceRec& r = in_.trace[i];
    if (!within(r.TS)) continue;
    // A row with a Sub belongs to the sub-agent alone and is not repeated under the parent
    // session.
    if (stAcc* a = accOf(r.Sub.empty() ? r.Session : r.Sub)) {
      target[i] = static_cast<uint32_t>(indexOf(a));
      ++counts[target[i]];
    }
  }
  for (size_t i = 0; i < accs_.size(); ++i)
    accs_[i].nodes.reserve(counts[i] + 8);
  // Fewer than 4096 rows are handled by a single worker. hardware_concurrency may return 0 when
  // the number is not known, which the clamp raises to 1.
  const size_t workers =
      rows >= 4096 ? std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kRowWorkers) : 1;
  // One map per worker, so the recorded times need no lock.
  std::vector<std::unordered_map<std::string, std::vector<SysTime>>> calls(workers);
  index::parallelFor(workers, workers, [&](size_t w) {
    TraceMemo memo;
    for (size_t i = 0; i < rows; ++i) {
      // An accumulator belongs to the worker that equals its index modulo the number of workers:
      // with 4 workers, accumulator 6 is filled by worker 2. No two threads therefore append to
      // the same node list.
      if (target[i] == UINT32_MAX || target[i] % workers != w) continue;
      stAcc& a = accs_[target[i]];
      const TraceRec& r = in_.trace[i];
      STNode& n = a.nodes.emplace_back(traceNode(r, memo));
      if (r.Kind == kSelfWord) {
        // passSaved builds the same key from accumulator key, separator and short tool name; the
        // two must stay alike or saved calls would show up twice.
        std::string ck = a.key;
        ck += '\x1f';
        ck += n.Tool;  // the short tool
        calls[w][ck].push_back(r.TS);
      }
    }
  });
  // The keys hold the accumulator, so the threads' maps never share one.
  for (auto& m : calls)
    for (auto& [k, v] : m)
      callTimes_[k] = std::move(v);
  // passSaved searches these times with upper_bound, which needs them sorted, and the trace rows
  // need not come in time order.
  for (auto& [k, v] : callTimes_)
    std::sort(v.begin(), v.end());
}

// Makes the step of one tool call. It reads only the row, the root and the caller's memo, so
// several threads can run it at once as long as each has its own memo.
STNode Builder::traceNode(const TraceRec& r, TraceMemo& memo) const {
  STNode n;
  n.At = r.TS;
  n.DurMS = r.DurMS;
  n.Tool = r.Tool;
  n.File = stRel(in_.root, r.File);
  n.From = r.From;
  n.To = r.To;
  n.Outcome = r.Outcome;
  // Estimates tokens as a quarter of the bytes, rounded up: 10 bytes give 13 / 4 = 3. Edits are
  // measured by what was sent in, other calls by what came back.
  n.Tokens = ((r.Kind == "edit" ? r.InBytes : r.OutBytes) + 3) / 4;
  const std::string& k = r.Kind;
  if (k == "edit") {
    n.Kind = "edit";
    n.Title = n.File;
    if (n.From > 0) n.Range = fmt::format("lines {}-{}", n.From, n.To);
    if (!n.File.empty()) n.Link = stFileLink(n.File, n.From);
    // Writing a whole file with a document extension gets its own kind. It then skips the claim
    // check and the duplicate check that apply to "edit" steps, but passCommits still counts it as
    // a change to the file.
    if ((r.Tool == "Write" || r.Tool == "write_file") && docExt(extOf(n.File))) {
      n.Kind = "document";
      n.Title = "document released: " + n.File;
    }
  } else if (k == "read") {
    n.Kind = "read";
    n.Range = agents::traceRangeText(r.From, r.To, r.OutLines);
    n.Title = n.File;
    if (n.File.empty())
      n.Title = memo.cut(r.Desc, 140);
    else
      n.Link = stFileLink(n.File, n.From);
    // Carries the range to completeRow, which uses it to detect rereads and then clears it.
    n.Refs = {refOf(r.From, r.To)};
  } else if (k == "search") {
    n.Kind = "grep";
    n.Title = memo.cut(reports::procWhat(r), 140);
  } else if (k == "agent") {
    n.Kind = "command";
    n.Title = memo.cut(r.Tool + std::string(kSep) + r.Desc, 140);
  } else if (k == "shell") {
    n.Kind = "command";
    n.Title = memo.cut(r.Cmd, 140);
    const TraceMemo::ShellClass& sc = memo.shellClass(r.Cmd);
    if (sc.self) {
      n.Kind = "zorvane_call";
    } else if (sc.git) {
      n.Kind = "git";
      n.Link = STLink{"git", "", "", 0};
    } else {
      // A command that reads exactly one file is shown as a read of that file, with the command
      // kept in Detail. With no read or several, it stays a command.
      if (sc.reads.size() == 1) {
        const reports::ShellRead& rd = sc.reads[0];
        n.Kind = "read";
        n.File = stRel(in_.root, rd.File);
        n.Title = n.File;
        n.Range = agents::traceRangeText(rd.From, rd.To, r.OutLines);
        n.From = rd.From;
        n.To = rd.To;
        n.Detail = memo.cut(r.Cmd, 600);
        if (!n.File.empty()) n.Link = stFileLink(n.File, rd.From);
        n.Refs = {refOf(rd.From, rd.To)};
      }
    }
  } else if (k == kSelfWord) {
    // The short name becomes n.Tool, and passTrace uses that field in the key for the call times.
    const std::string shortTool = reports::procShortTool(r.Tool);
    n.Kind = "zorvane_call";
    n.Tool = shortTool;
    n.Title = shortTool;
    if (!r.Desc.empty()) n.Title += std::string(kSep) + memo.cut(r.Desc, 140);
    // A memory_get call counts as a brief if its description mentions "brief" or "resume", or is
    // empty.
    if (hasPrefix(shortTool, "memory_get") &&
        (r.Desc.find("brief") != std::string::npos || r.Desc.find("resume") != std::string::npos ||
         r.Desc.empty()))
      n.Kind = "brief";
  } else {
    n.Kind = "command";
    n.Title =
        memo.cut(reports::procShortTool(r.Tool) + " " + (r.Desc.empty() ? r.Cmd : r.Desc), 140);
  }
  // Has to come last: it folds the kind, title and detail set above into Detail before replacing
  // them. A failed read of a.cpp gets the detail "read · a.cpp" and the kind "error", so it no
  // longer takes part in reread marks, read groups or claims.
  if (r.Outcome == "error" || r.Outcome == "interrupted") {
    n.Detail = std::string(trimSpace(n.Kind + std::string(kSep) + n.Title + "\n" + n.Detail));
    n.Kind = "error";
    n.Severity = "error";
    n.Title = reports::procShortTool(r.Tool) + " " + r.Outcome + ": " + n.Title;
  }
  return n;
}

// Adds the saved calls that the trace does not show. It depends on callTimes_, so passTrace has to
// run before it.
void Builder::passSaved() {
  for (const SavedRecord& s : in_.saved) {
    if (!within(s.Timestamp) || s.Tool.empty() || s.Tool == "session_hook" || s.Tool == "code_lock")
      continue;
    // May find the session by the sender's label when the session code is missing or unknown; rows
    // with no match are left out.
    stAcc* a = accFor(s.Sender, s.SessionID, s.Timestamp);
    if (!a) continue;
    const std::string shortTool = reports::procShortTool(s.Tool);
    std::string ck = a->key;
    ck += '\x1f';
    ck += shortTool;
    if (auto it = callTimes_.find(ck); it != callTimes_.end()) {
      // t with −2 s < row − t < 30 s, i.e. row − 30 s < t < row + 2 s.
      auto lo = std::upper_bound(it->second.begin(), it->second.end(), s.Timestamp - seconds(30));
      // The times are sorted, so if the first one after the lower bound is already too late, so
      // are the rest. For a row saved at 12:00:30, a traced call after 12:00:00 and before
      // 12:00:32 means the step is already there.
      if (lo != it->second.end() && *lo < s.Timestamp + seconds(2)) continue;
    }
    STNode n;
    n.Kind = "zorvane_call";
    n.Outcome = "ok";
    n.At = s.Timestamp;
    n.Tool = shortTool;
    n.Title = shortTool;
    n.Tokens = s.CompTokens;
    const std::string& q = s.Query.empty() ? s.RawRequest : s.Query;
    if (std::string c = stCut(q, 140); !c.empty()) n.Title += std::string(kSep) + c;
    if (hasPrefix(s.Tool, "memory_get") &&
        (q.empty() || s.Tool.find("resume") != std::string::npos ||
         s.Tool.find("brief") != std::string::npos || q.find("\"brief\"") != std::string::npos ||
         q.find("resume") != std::string::npos))
      n.Kind = "brief";
    a->nodes.push_back(std::move(n));
  }
}

// Turns each brief delivered during the day into a step of the session that received it.
// Deliveries that match no accumulator are dropped.
void Builder::passBriefs() {
  for (const briefs::BriefDelivery& d : in_.briefs) {
    if (!within(d.TS)) continue;
    stAcc* a = accFor(d.Name, d.Session, d.TS);
    if (!a) continue;
    std::vector<std::string> labels;
    std::unordered_set<std::string> seen;
    for (const briefs::BriefDeliveredSym& it : d.Items) {
      // Items with the same file and symbol are listed once, in order of first appearance. The
      // title still counts the items as delivered: three items of which two are equal read "3 code
      // points" above two lines.
      std::string l = it.Symbol.empty() ? it.File : it.File + " " + it.Symbol;
      if (seen.insert(l).second) labels.push_back(std::move(l));
    }
    std::string status;
    // An empty status means that no confirmation was recorded, which is told apart from a recorded
    // status other than "confirmed".
    if (d.Status.empty()) {
      status = "sent, confirmation not recorded";
    } else if (d.Status == "confirmed") {
      status = "delivered, confirmed";
      if (!zeroT(d.ConfirmedAt)) status += " " + formatLocal(d.ConfirmedAt, "%H:%M:%S");
    } else {
      status = "sent, not confirmed";
    }
    STNode n;
    n.Kind = "brief";
    n.At = d.TS;
    n.Title = fmt::format("brief: {} code points {}", d.Items.size(), status);
    // Detail is joined before the labels are moved into Refs; the other way round it would be made
    // from an emptied list.
    if (!labels.empty()) n.Detail = joinLines(labels);
    n.Refs = std::move(labels);
    a->nodes.push_back(std::move(n));
  }
}

// ---- Events, reports, alerts, commits, starts -------------------------------

STNode Builder::eventNode(const Event& e) const {
  STNode n;
  const std::string kind = stEventKind(e);
  // A node with an empty Kind tells passEvents to skip the event. Events outside the day keep such
  // a node as well.
  if (kind.empty()) return n;
  n.At = e.TS;
  n.Kind = kind;
  n.Title = stCut(e.Summary, 140);
  n.Link = stEventLink(kind, e);
  // Keeps the event's own fields with the step. completeRow renames the agent in this copy too, so
  // title and event agree.
  n.Ev = STEv{e.ID, e.TS, e.Kind, e.Action, e.ObjectID, e.Summary, e.Agent, e.Author};
  if (n.Title.empty()) n.Title = e.Kind + " " + e.Action;
  // The detail is filled only if the title had to be cut; a shorter summary is already shown
  // whole.
  if (runeCount(e.Summary) > 140) n.Detail = stCut(e.Summary, 600);
  if (!e.ObjectID.empty()) n.Refs = {e.ObjectID};
  if (kind == "alert") n.Severity = "info";
  if (kind == "error") n.Severity = "error";
  if (kind == "conflict") n.Severity = "warn";
  if (kind == "provider" && e.Kind == "usage" && e.Action == "restart") n.Severity = "warn";
  if (kind == "edit") {
    n.File = stRel(in_.root, e.ObjectID);
    n.Tool = "code_edit";
  }
  // Counts as another team member's event only if both the author and in_.me are known and differ,
  // ignoring case.
  const bool teamEv = !e.Author.empty() && !in_.me.empty() && !equalFold(e.Author, in_.me);
  n.Who = e.Agent.empty() ? e.Author : e.Agent;
  n.Team = teamEv;

  return n;
}

// Places the day's events in their sessions, adding accumulators for people and unknown agents.
// This is the last pass that adds any. It comes after passTrace because edits that the trace
// already shows are recognised by their steps.
void Builder::passEvents() {
  // Takes all events, not only those of the day, and completeRow checks edits against the result.
  claims_ = stClaimsOf(in_.events);
  // Per accumulator: file → times of its "edit" steps, made on first use.
  std::unordered_map<size_t, std::unordered_map<std::string, std::vector<SysTime>>> edits;
  // Keyed by index, because adding accumulators in the loop below can move accs_. Once a map
  // exists, each edit appended to that accumulator must be entered in it as well, or later
  // duplicates would pass.
  auto editsOf = [&](size_t i) -> std::unordered_map<std::string, std::vector<SysTime>>& {
    auto it = edits.find(i);
    if (it != edits.end()) return it->second;
    auto& m = edits[i];
    for (const STNode& n : accs_[i].nodes)
      if (n.Kind == "edit") m[n.File].push_back(n.At);
    return m;
  };
  {
    // Room for the events that name a session, so node lists grow once.
    std::unordered_map<std::string, size_t> named;
    // Only an estimate for reserving: events that accFor would place by label are not counted for
    // their accumulator.
    for (const Event& e : in_.events)
      if (within(e.TS)) ++named[low(trimSpace(e.Session.empty() ? e.Agent : e.Session))];
    for (stAcc& a : accs_)
      if (auto it = named.find(a.key); it != named.end())
        a.nodes.reserve(a.nodes.size() + it->second);
  }
  // The steps are made on a few threads (each from its event alone), then
  // placed in event order.
  const size_t count = in_.events.size();
  std::vector<STNode> made(count);
  constexpr size_t kChunk = 2048;
  // Rounds up, so 5000 events make 3 chunks, the last covering 4096 to 4999. Each chunk writes
  // only its own slots of made, so no lock is needed.
  const size_t chunks = (count + kChunk - 1) / kChunk;
  const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kRowWorkers);
  index::parallelFor(chunks, chunks > 1 ? workers : 1, [&](size_t c) {
    for (size_t i = c * kChunk; i < std::min(count, (c + 1) * kChunk); ++i)
      if (within(in_.events[i].TS)) made[i] = eventNode(in_.events[i]);
  });
  for (size_t ei = 0; ei < count; ++ei) {
    const Event& e = in_.events[ei];
    STNode& n = made[ei];
    if (n.Kind.empty()) continue;
    // A reference into the node, so it must not be read once n has been moved into a list.
    const std::string& kind = n.Kind;
    const bool teamEv = n.Team;
    stAcc* a = accFor(e.Agent, e.Session, e.TS);
    if (!a) {
      const std::string_view agent = trimSpace(e.Agent);
      // An event without an agent belongs to its author. accFor usually has nothing to go by here,
      // so this branch runs again for the next such event, and add then returns the same "user:"
      // accumulator.
      if (e.Agent.empty() && kind != "provider" && kind != "system") {
        const std::string author = e.Author.empty() ? "user" : e.Author;
        AgentSession b;
        b.ID = "user:" + author;
        b.Started = e.TS;
        b.LastSeen = e.TS;
        a = add(b, false);
        a->person = true;
        a->team = teamEv;
        // The label add derives from the "user:" ID may differ from the plain author; setWho
        // corrects it and keeps the index in step.
        if (a->who != author) setWho(a, author);
      } else if (!agent.empty() && e.Agent != kSelfWord && !equalFold(e.Agent, "local")) {
        // A named agent without a session gets a bare accumulator under its own name. The
        // program's own word and "local" do not and go on to the checks below.
        AgentSession b;
        b.ID = e.Agent;
        b.Started = e.TS;
        b.LastSeen = e.TS;
        a = add(b, false);
        a->team = teamEv;
      }
    }
    // Reads the event's object as a session code, dropping a leading "t-": "t-abc" is looked up as
    // "abc".
    auto fromObject = [&]() {
      std::string_view o = e.ObjectID;
      if (hasPrefix(o, "t-")) o.remove_prefix(2);
      return accOf(trimSpace(o));
    };
    // Events of the program itself without a session are placed by their object alone, replacing
    // what accFor found. If the object is no known code, the step goes to the system list.
    if (e.Agent == kSelfWord && e.Session.empty()) a = fromObject();
    if (e.Kind == "usage" && !a) a = fromObject();
    if (!a) {
      system_.push_back(std::move(n));
      continue;
    }
    const size_t ai = indexOf(a);
    if (kind == "edit") {
      auto& m = editsOf(ai);
      bool dup = false;
      // An edit of the same file less than 10 s away in either direction is taken as the same
      // edit: with one at 12:00:00, an event at 12:00:09 is dropped and one at 12:00:10 is kept.
      if (auto it = m.find(n.File); it != m.end())
        for (SysTime t : it->second)
          if (t - n.At < seconds(10) && n.At - t < seconds(10)) {
            dup = true;
            break;
          }
      if (dup) continue;
      m[n.File].push_back(n.At);
    }
    a->nodes.push_back(std::move(n));
  }
}

void Builder::passReports() {
  for (const reports::AgentReport& r : in_.reports) {
    // A report that names a session is looked up by that code only. If the code is unknown it is
    // not given to another session with the same agent label.
    stAcc* a = r.Session.empty() ? accFor(r.Agent, r.Session, r.TS) : accOf(r.Session);
    if (a) {
      // Done for each report that has an accumulator, whatever its day, so a row can show a report
      // that adds no step to this day.
      auto [it, fresh] = best_.emplace(a->key, &r);
      if (!fresh) {
        const reports::AgentReport& kept = *it->second;
        // A report with a vote beats one without. If both or neither have one, the later TS wins,
        // and equal times keep the one seen first.
        const bool bVoted = r.Vote >= 1, aVoted = kept.Vote >= 1;
        if ((bVoted && !aVoted) || (bVoted == aVoted && r.TS > kept.TS)) it->second = &r;
      }
    }
    SysTime at = r.TS;
    // A report written on another day but updated on this one is placed at its update.
    if (!zeroT(r.Updated) && within(r.Updated) && !within(r.TS)) at = r.Updated;
    if (!within(at) || !a) continue;
    STNode n;
    n.Kind = "report";
    n.At = at;
    if (r.Vote > 0)
      n.Title = fmt::format("report · vote {}/10", r.Vote);
    else if (r.Source == kSelfWord)
      n.Title = fmt::format("report written by {}", brand::kName);
    else
      n.Title = "report";
    n.Detail = stCut(reports::reportNotesOf(r), 600);
    n.Refs = {r.ID};
    n.Link = STLink{"report", a->s.ID, "", 0};
    a->nodes.push_back(std::move(n));
  }
}

void Builder::passAlerts() {
  for (const projects::Alert& al : in_.alerts) {
    const bool first = within(al.FirstSeen);
    // An alert is shown on the day it was first seen. A later sighting counts only if the shown
    // day is today, so an alert from Monday still seen on Wednesday is listed under Wednesday only
    // while that is the current day.
    if (!first && !(within(al.LastSeen) && today_)) continue;
    STNode n;
    n.Kind = "alert";
    n.At = first ? al.FirstSeen : al.LastSeen;
    n.Title = stCut(al.Title, 140);
    n.Detail = stCut(al.Detail + "\n" + al.Fix, 600);
    n.Severity = al.Severity;
    n.Refs = {al.Key};
    n.Link = STLink{"alerts", al.Key, "", 0};
    if (al.Kind == "reminder") {
      n.Kind = "reminder";
      n.Link.reset();
    } else if (al.Kind == "self_update_failed" || al.Kind == "service_home") {
      n.Kind = "system";
    }
    // Attached to a session if al.sub is the code of one, otherwise listed with the system steps.
    if (stAcc* a = accOf(al.sub))
      a->nodes.push_back(std::move(n));
    else
      system_.push_back(std::move(n));
  }
}

// Assigns each commit of the day to the session that most likely made it. It reads the steps the
// earlier passes added, so it must follow the ones that make git, edit and document steps.
void Builder::passCommits() {
  // The steps a commit may come from, gathered once: "git" steps that speak
  // of a commit (by time) and "edit"/"document" steps (by file). A candidate
  // is (accumulator, position of the step in its list, time), so that the
  // chosen row is the one a walk of the order list would choose.
  struct Cand {
    size_t acc, pos;
    SysTime at;
  };
  std::vector<Cand> gits;
  std::unordered_map<std::string, std::vector<Cand>> edits;
  for (size_t i = 0; i < accs_.size(); ++i)
    for (size_t k = 0; k < accs_[i].nodes.size(); ++k) {
      const STNode& s = accs_[i].nodes[k];
      // Only git steps whose title contains "commit" count, so a status or log command does not
      // attract a commit.
      if (s.Kind == "git" && low(s.Title).find("commit") != std::string::npos)
        gits.push_back({i, k, s.At});
      else if (s.Kind == "edit" || s.Kind == "document")
        edits[low(s.File)].push_back({i, k, s.At});
    }
  auto byTime = [](const Cand& a, const Cand& b) { return a.at < b.at; };
  // Sorted by time for the binary search below; each insertion further down has to keep that
  // order.
  std::stable_sort(gits.begin(), gits.end(), byTime);
  auto inListOrder = [](const Cand& a, const Cand& b) {
    return a.acc != b.acc ? a.acc < b.acc : a.pos < b.pos;
  };
  for (const stCommit& c : in_.commits) {
    if (!within(c.TS)) continue;
    STNode n;
    n.Kind = "git";
    n.At = c.TS;
    n.Title = "commit " + c.Short + std::string(kSep) + stCut(c.Subject, 140);
    n.Refs.push_back(c.Hash);
    n.Refs.insert(n.Refs.end(), c.Files.begin(), c.Files.end());
    n.Detail = std::string(trimSpace(c.Author + "  " + c.Refs + "\n" + joinLines(c.Files)));
    n.Link = STLink{"git", c.Hash, "", 0};
    std::set<std::string> paths;
    for (const std::string& f : c.Files) {
      // Takes the part after the first space: "M src/a.cpp" gives "src/a.cpp", and an entry
      // without a space is used whole. Folded the same way as the keys of edits.
      size_t sp = f.find(' ');
      paths.insert(low(sp == std::string::npos ? f : f.substr(sp + 1)));
    }
    // First: "git" steps from 120 s before to 5 s after the commit.
    std::vector<Cand> found;
    // upper_bound leaves out a step exactly 120 s before the commit, while one exactly 5 s after
    // it is still taken.
    auto lo = std::upper_bound(gits.begin(), gits.end(), Cand{0, 0, c.TS - seconds(120)}, byTime);
    for (auto it = lo; it != gits.end() && it->at <= c.TS + seconds(5); ++it)
      found.push_back(*it);
    // Else: edits of the commit's files in the 6 hours before it.
    if (found.empty())
      for (const std::string& p : paths)
        if (auto it = edits.find(p); it != edits.end())
          for (const Cand& e : it->second)
            if (e.at <= c.TS && c.TS - e.at < hours(6)) found.push_back(e);
    // Back to the order list's order, because the choice below keeps the earlier candidate when
    // distances are equal.
    std::sort(found.begin(), found.end(), inListOrder);
    std::vector<std::pair<size_t, SysTime::duration>> cands;
    cands.reserve(found.size());
    for (const Cand& f : found)
      cands.emplace_back(f.acc, c.TS - f.at);
    // The candidate nearest in time wins. If two distances differ by at most 1 s and only one
    // session is active, the active one wins: an ended session 10.0 s away loses to an active one
    // 10.8 s away.
    std::optional<size_t> win;
    SysTime::duration bestD{};
    for (auto [i, d] : cands) {
      if (d < SysTime::duration::zero()) d = -d;
      if (!win) {
        win = i;
        bestD = d;
        continue;
      }
      const auto diff = d > bestD ? d - bestD : bestD - d;
      if (diff <= seconds(1)) {
        const bool ca = active(accs_[i]), ba = active(accs_[*win]);
        if (ca != ba) {
          if (ca) {
            win = i;
            bestD = d;
          }
          // Also reached when the kept candidate is the active one, so a slightly nearer inactive
          // session does not replace it.
          continue;
        }
      }
      if (d < bestD) {
        win = i;
        bestD = d;
      }
    }
    if (win) {
      // The commit's own step speaks of a commit: a later commit may follow it.
      Cand g{*win, accs_[*win].nodes.size(), n.At};
      // Inserted in time order to keep the searches for later commits valid. Its position is the
      // list's size before the step is appended, which is where the step will stand.
      gits.insert(std::upper_bound(gits.begin(), gits.end(), g, byTime), g);
      accs_[*win].nodes.push_back(std::move(n));
    } else {
      system_.push_back(std::move(n));
    }
  }
}

void Builder::passStarts() {
  std::vector<projects::SystemStart> starts = in_.starts;
  // Works on a sorted copy, since the step of one start describes the one before it.
  std::stable_sort(starts.begin(), starts.end(),
                   [](const auto& a, const auto& b) { return a.TS < b.TS; });
  // Walks starts of other days too, so that the first start of the day can name its predecessor
  // from an earlier day.
  for (size_t i = 0; i < starts.size(); ++i) {
    const projects::SystemStart& st = starts[i];
    if (!within(st.TS)) continue;
    STNode n;
    n.Kind = "system";
    n.At = st.TS;
    n.Detail = fmt::format("pid {}", st.PID);
    // Only the very first start in the list reads "started"; each later one counts as a restart
    // and tells how long after the previous start it came.
    if (i > 0) {
      const projects::SystemStart& prev = starts[i - 1];
      n.Detail +=
          fmt::format("\nprevious start {} (pid {}), {} before", formatLocal(prev.TS, "%H:%M"),
                      prev.PID, stDur(minutesBetween(prev.TS, st.TS)));
      n.Title = fmt::format("{} restarted", brand::kName);
      if (!prev.Version.empty() && !st.Version.empty() && prev.Version != st.Version)
        n.Title += std::string(kSep) + "updated " + prev.Version + " \xE2\x86\x92 " + st.Version;
    } else {
      n.Title = fmt::format("{} started", brand::kName);
    }
    // An arrow in the title means the new version already stands there, so it is not added again.
    if (!st.Version.empty() && n.Title.find("\xE2\x86\x92") == std::string::npos)
      n.Title += std::string(kSep) + st.Version;
    n.Link = STLink{"logs", "", "", 0};
    system_.push_back(std::move(n));
  }
}

// ---- Session rows -----------------------------------------------------------

void Builder::completeRow(size_t i) {
  // May run on several threads at once. It changes only the accumulator, row, turn count and task
  // slot of i; of other accumulators it reads just the session record, which no longer changes.
  stAcc& a = accs_[i];
  const AgentSession& s = a.s;
  std::vector<STNode> nodes = std::move(a.nodes);
  a.nodes.clear();
  // 1. Steps by time.
  stableByAt(nodes);
  // 2. Raw window.
  bool ended = s.Status == "ended" && !zeroT(s.Ended);
  // An ended session closes at its shown end, which may be earlier than Ended; any other at its
  // last sight or last activity, whichever is later.
  SysTime end = ended ? sessShownEnd(s) : s.LastSeen;
  if (!ended && s.LastActivity > end) end = s.LastActivity;
  SysTime start = s.Started;
  if (!nodes.empty()) {
    // The steps widen the window: if one lies before the recorded start or after the recorded end,
    // the row stretches to include it. This is also how bare sessions get a real span.
    if (zeroT(start) || start > nodes.front().At) start = nodes.front().At;
    if (nodes.back().At > end) end = nodes.back().At;
  }
  // Narrowed only after the end was worked out: from here on it decides the end step and wi.Ended,
  // which are for registered sessions.
  ended = ended && a.known;
  // 3. Shown window (every step lies within the day).
  if (start < dayStart_) start = nodes.empty() ? dayStart_ : nodes.front().At;
  // A session begun at 22:00 the day before with its first step at 08:15 is shown from 08:15.
  // Without steps the day's limits stand in, the last second at the end because dayEnd_ is already
  // the next day.
  if (end >= dayEnd_) end = nodes.empty() ? dayEnd_ - seconds(1) : nodes.back().At;
  // Keeps the span from turning negative when the two sides were adjusted separately.
  if (end < start) end = start;
  // 4. Model.
  const bool sub = !s.Parent.empty();
  std::string model;
  stAcc* parent = sub ? accOf(s.Parent) : nullptr;
  if (!sub) {
    model = s.Model;
    // Models seen in the day's main turns replace the registered one. fetchedTurns is used rather
    // than turnsOf because the cache must not grow while threads read it.
    if (in_.turnsOf && !s.TaskID.empty()) {
      std::string m = agents::agentDayModels(fetchedTurns(s.TaskID), "main", dayStart_, dayEnd_);
      if (!m.empty()) model = m;
    }
  } else if (in_.turnsOf && !s.SubagentID.empty() && parent && !parent->s.TaskID.empty()) {
    // A sub-agent's turns are stored under its parent's task, in a thread named after the
    // sub-agent. The last turn in the list with a real model decides.
    const std::string thread = "agent-" + s.SubagentID;
    for (const AgentTurn& t : fetchedTurns(parent->s.TaskID))
      if (t.Thread == thread && !t.Model.empty() && t.Model != "<synthetic>") model = t.Model;
  }
  // 5. The row.
  STSession row;
  row.ID = s.ID;
  row.Agent = a.who;
  row.Name = s.Name;
  row.SubType = s.SubagentType;
  row.Parent = s.Parent;
  row.Provider = s.Provider;
  row.AgentType = s.AgentType;
  row.Sub = sub;
  row.Model = model;
  row.Start = start;
  row.End = end;
  row.Open = a.known && s.Status != "ended";
  row.Person = a.person;
  row.Team = a.team;
  // The window above was cut to the day, so the true date of an earlier start is kept here.
  if (a.known && !zeroT(s.Started) && s.Started < dayStart_)
    row.StartedOn = formatLocal(s.Started, "%Y-%m-%d");
  if (end > start) row.DurationMin = roundTenth(minutesBetween(start, end));
  // 6. Declared name.
  if (!s.Declared.empty() && !s.Name.empty() && !equalFold(s.Declared, s.Name)) {
    // Replaces the recorded name by the declared one in the steps gathered so far. The start step
    // is made afterwards and so can still show the recorded name beside the label.
    for (STNode& n : nodes) {
      n.Title = stRename(n.Title, s.Name, s.Declared);
      n.Detail = stRename(n.Detail, s.Name, s.Declared);
      if (n.Who == s.Name) n.Who = s.Declared;
      if (n.Ev) {
        n.Ev->Summary = stRename(n.Ev->Summary, s.Name, s.Declared);
        if (n.Ev->Agent == s.Name) n.Ev->Agent = s.Declared;
      }
    }
  }
  // 7. Start step (placed first among the steps of its time, below).
  std::optional<STNode> startStep;
  std::vector<STNode> tail;  // steps 8 and 9, placed after the steps of their time
  // Only on the day the session really began; on later days the row has no start step.
  if (a.known && within(s.Started)) {
    STNode& n = startStep.emplace();
    n.Kind = "session_start";
    n.At = s.Started;
    std::string t = sub ? "sub-agent start" : "start";
    if (sub && !s.SubagentType.empty()) t += " (" + s.SubagentType + ")";
    std::string parts = a.who;
    auto part = [&](const std::string& p) {
      if (!parts.empty()) parts += kSep;
      parts += p;
    };
    if (!s.Name.empty() && s.Name != a.who) part(s.Name);
    if (!s.AgentType.empty() || !s.Provider.empty())
      part(std::string(trimSpace(s.AgentType + " " + s.Provider)));
    if (!model.empty()) part(model);
    n.Title = t + std::string(kSep) + parts;
    std::vector<std::string> lines;
    if (!s.Source.empty()) lines.push_back("source: " + s.Source);
    if (s.Resumes >= 1) lines.push_back(fmt::format("resumed {} times", s.Resumes));
    if (s.Compactions > 0) lines.push_back(fmt::format("compacted {} times", s.Compactions));
    if (!s.TaskID.empty()) lines.push_back("task: " + s.TaskID);
    n.Detail = joinLines(lines);
  }
  // 8. Cache step.
  if (!s.CacheMeasured.empty() && within(s.CacheStartAt)) {
    STNode n;
    n.Kind = "provider";
    n.At = s.CacheStartAt;
    const int64_t r = s.FirstTurnCacheRead, w = s.FirstTurnCacheWrite;
    // Without any tokens there is no share to work out, and this test also keeps the division
    // below from dividing by zero.
    if (r + w < 1) {
      n.Title = "provider cache " + s.CacheMeasured;
    } else if (s.CacheMeasured == "cold") {
      n.Title = fmt::format("restart from zero: {} tokens written to the cache", stTok(w));
      n.Severity = "warn";
    } else {
      // Rounds to the nearest whole percent: 2 read and 1 written give 66.67, plus 0.5 is 67.17,
      // so 67.
      const int64_t pct = static_cast<int64_t>(
          std::floor(100.0 * static_cast<double>(r) / static_cast<double>(r + w) + 0.5));
      n.Title = fmt::format("cache {}: {}% read ({} read, {} written)", s.CacheMeasured, pct,
                            stTok(r), stTok(w));
    }
    n.Detail = stCut(s.CacheReason, 600);
    n.Link = STLink{"usage", "", "", 0};
    tail.push_back(std::move(n));
  }
  // 9. End step, else a host detach.
  const SysTime shownEnd = ended ? sessShownEnd(s) : SysTime{};
  if (ended && within(shownEnd)) {
    STNode n;
    n.Kind = "session_end";
    n.At = shownEnd;
    n.Title = s.EndReason.empty() ? "end" : "end" + std::string(kSep) + s.EndReason;
    // The shown end can lie before the recorded one. In that case the detail tells when the
    // session was closed and after how long a silence.
    if (shownEnd != s.Ended)
      n.Detail =
          fmt::format("closed by {} at {} after {} without activity", brand::kName,
                      formatLocal(s.Ended, "%H:%M"), stDur(minutesBetween(shownEnd, s.Ended)));
    tail.push_back(std::move(n));
  } else if (!s.DetachReason.empty() && within(s.DetachedAt)) {
    // Used only if no end step was placed, so a row ends with one or the other.
    STNode n;
    n.Kind = "system";
    n.At = s.DetachedAt;
    n.Title = "host detached" + std::string(kSep) + s.DetachReason;
    tail.push_back(std::move(n));
  }
  // 11. Claims and rereads.
  struct Seen {
    SysTime at;
    int64_t from, to;
  };
  std::unordered_map<std::string, SysTime> editAt;
  std::unordered_map<std::string, std::vector<Seen>> reads;
  // 12. Merged reads, in the same walk: each step is marked, then kept or
  // joined to the group of reads before it.
  std::vector<STNode> kept;
  // Room for the start step and at most two tail steps.
  kept.reserve(nodes.size() + 3);
  // Marks one step and stores it. It compares each step with those before it, so it has to be
  // called in time order.
  auto take = [&](STNode&& n) {
    if (n.Kind == "edit" && !n.File.empty()) {
      editAt[low(n.File)] = n.At;
      // Paths that are still absolute, such as "/x" or "C:\x", are not checked against claims.
      const bool abs = n.File[0] == '/' || n.File[0] == '\\' ||
                       (n.File.size() >= 2 && n.File[1] == ':' &&
                        std::isalpha(static_cast<unsigned char>(n.File[0])));
      if (!abs) {
        stClaimState cs = stClaimStatus(claims_, n.File, n.At, s.ID, a.who);
        n.Claim = cs.status;
        n.ClaimBy = cs.by;
        if (cs.status == "other") n.Severity = "warn";
      }
    } else if (n.Kind == "read" && !n.File.empty() && n.Outcome != "error") {
      int64_t from = 0, to = 0;
      if (n.Refs.size() == 1) {
        const std::string& ref = n.Refs[0];
        if (size_t c = ref.find(':'); c != std::string::npos) {
          // Parses "10:20" into 10 and 20; atoll stops at the colon. Without a single readable ref
          // both stay 0.
          from = std::atoll(ref.c_str());
          to = std::atoll(ref.c_str() + c + 1);
        }
      }
      const std::string f = low(n.File);
      std::vector<Seen>& earlier = reads[f];
      for (size_t k = earlier.size(); k-- > 0;) {
        if (!rangesOverlap(from, to, earlier[k].from, earlier[k].to)) continue;
        auto ed = editAt.find(f);
        if (ed == editAt.end() || !(ed->second > earlier[k].at)) n.Reread = true;
        break;
      }
      earlier.push_back({n.At, from, to});
      n.Refs.clear();
    }
    // Joins a read to the step just before it if both read the same file and at most 60 s passed
    // since the group's last read. Any other step between them starts a new group.
    if (n.Kind == "read" && !n.File.empty() && !kept.empty()) {
      STNode& k = kept.back();
      if (k.Kind == "read" && equalFold(k.File, n.File) &&
          n.At <= (zeroT(k.Last) ? k.At : k.Last) + seconds(60)) {
        if (k.Items.empty()) {
          // Copied while Items is still empty, so the first read becomes an item of the group
          // without containing the group itself.
          STNode self = k;
          k.Items.push_back(std::move(self));
          k.Count = 1;
        }
        // Moving the mark lets a chain grow: reads 50 s apart stay in one group however long it
        // lasts. The group keeps the time of its first read.
        k.Last = n.At;
        k.Tokens += n.Tokens;
        k.DurMS += n.DurMS;
        k.Reread = k.Reread || n.Reread;
        k.Items.push_back(std::move(n));
        k.Count += 1;
        k.Range = fmt::format("{} reads", k.Count);
        return;
      }
    }
    kept.push_back(std::move(n));
  };
  // 10. All steps by time: the start step before the steps of its time, the
  // later steps after them (the order a stable sort would give).
  std::stable_sort(tail.begin(), tail.end(),
                   [](const STNode& x, const STNode& y) { return x.At < y.At; });
  // Merges three sources that are each already in time order, so the whole list need not be sorted
  // again.
  size_t ni = 0, ti = 0;
  while (startStep || ni < nodes.size() || ti < tail.size()) {
    if (startStep && (ni == nodes.size() || startStep->At <= nodes[ni].At) &&
        (ti == tail.size() || startStep->At <= tail[ti].At)) {
      take(std::move(*startStep));
      startStep.reset();
    } else if (ni < nodes.size() && (ti == tail.size() || nodes[ni].At <= tail[ti].At)) {
      take(std::move(nodes[ni++]));
    } else {
      take(std::move(tail[ti++]));
    }
  }
  // 13. Counts and limit.
  for (const STNode& n : kept)
    row.Counts[n.Kind] += 1;
  // Counts and total are taken before the list is cut, so they describe all steps even when More
  // is set. A group of reads counts as one. The cut keeps the earliest steps.
  row.NodesTotal = static_cast<int64_t>(kept.size());
  if (row.NodesTotal > limit_) {
    row.More = true;
    kept.resize(static_cast<size_t>(limit_));
  }
  row.Nodes = std::move(kept);
  // 14. Task.
  if (!a.person && in_.taskOf) {
    std::optional<STTask> t = std::move(tasks_[i]);
    if (t && !t->ID.empty()) {
      // Steps about a task that have no target yet, or only a "plan:" one, are linked to the
      // session's task.
      for (STNode& n : row.Nodes)
        if (n.Kind == "task" && (!n.Link || n.Link->ID.empty() || hasPrefix(n.Link->ID, "plan:")))
          n.Link = STLink{"tasks", t->ID, "", 0};
      row.Task = std::move(t);
    }
  }
  // 15. Work, tokens and report.
  if (!a.person) {
    // Selects over the whole day, not over the row's shown window.
    reports::WorkSelection sel = selectWork(in_, work_, s.ID, a.who, sub, dayStart_, dayEnd_);
    std::vector<AgentTurn> turns;
    if (in_.turnsOf) {
      const std::string taskID = sub && parent ? parent->s.TaskID : s.TaskID;
      const std::string thread = sub ? "agent-" + s.SubagentID : "main";
      // A sub-agent without an ID gets no turns, because its thread name cannot be built.
      if (!taskID.empty() && (!sub || !s.SubagentID.empty()))
        for (const AgentTurn& t : fetchedTurns(taskID))
          if (t.Thread == thread && within(t.TS)) turns.push_back(t);
    }
    // Noted before the turns are moved into the work input.
    turnCounts_[i] = static_cast<int64_t>(turns.size());
    reports::SessionWorkInput wi;
    wi.Kind = "session";
    wi.Session = s.ID;
    wi.Who = a.who;
    wi.AgentType = s.AgentType;
    wi.Provider = s.Provider;
    wi.Root = in_.root;
    wi.Start = row.Start;
    wi.End = row.End;
    wi.Ended = ended;
    wi.Trace = std::move(sel.trace);
    wi.Saved = std::move(sel.saved);
    wi.Events = std::move(sel.events);
    wi.Turns = std::move(turns);
    const reports::SessionWork w = reports::buildSessionWork(std::move(wi)).Work;
    for (const reports::WorkTokens& t : w.Tokens) {
      row.Tokens += t.Total;
      row.CostUSD += t.CostUSD;
      row.CostKnown = t.CostKnown;
      // Used only if neither the record nor the turns named a model: the models of the first token
      // entry that has some, joined by commas.
      if (row.Model.empty()) {
        std::string m;
        for (const std::string& x : t.Models)
          m += (m.empty() ? "" : ", ") + x;
        row.Model = m;
      }
    }
    // A partial sum is not shown as a cost when the cost is not known.
    if (!row.CostKnown) row.CostUSD = 0;
    STReport rep;
    rep.ID = reports::sessionReportID(s.ID);
    rep.Steps = w.Steps;
    rep.Zorvane = w.Zorvane;
    rep.Direct = w.Direct;
    rep.Reads = w.Reads;
    rep.Rereads = w.Rereads;
    rep.Edits = w.Edits;
    rep.Commands = w.Commands;
    rep.Searches = w.Searches;
    rep.Errors = w.Errors;
    rep.Claims = w.Claims;
    rep.Conflicts = w.Conflicts;
    rep.Tasks = w.Tasks;
    rep.HookRows = w.HookRows;
    // A stored report supplies ID, vote, source and notes; the counts remain those worked out from
    // the day's rows.
    if (auto it = best_.find(a.key); it != best_.end()) {
      rep.ID = it->second->ID;
      rep.Vote = it->second->Vote;
      rep.Source = it->second->Source;
      rep.Notes = stCut(reports::reportNotesOf(*it->second), 600);
    }
    // An accumulator without a session record gets a report only if it has steps.
    if (a.known || rep.Steps > 0) row.Report = std::move(rep);
  }
  // 16.
  rows_[i] = std::move(row);
}

// ---- Hollow rows ------------------------------------------------------------

std::string Builder::placeholderParent(size_t i) {
  // Looks for the row that a hollow row should hang under and returns its key, or empty text if
  // there is none. It reads other rows, so all rows must be complete.
  const STSession& row = rows_[i];
  const AgentSession& s = accs_[i].s;
  // 1. By the declared parent, merges followed.
  std::string p = low(trimSpace(s.Parent));
  if (!p.empty()) {
    // Follows merges until a key with an accumulator turns up: if A was merged into B and B into
    // C, a parent A leads to C. The limit of 8 ends the walk if merges form a circle.
    for (int hop = 0; hop < 8 && !byKey_.count(p); ++hop) {
      auto m = merged_.find(p);
      if (m == merged_.end()) break;
      p = m->second;
    }
    if (auto it = byKey_.find(p); it != byKey_.end() && !rows_[it->second].Placeholder) return p;
  }
  // 2. By name: the text before the first " · ".
  std::string_view name = trimSpace(s.Name);
  if (name.empty()) name = trimSpace(row.Agent);
  // "Main · helper" looks for a row named "Main". Names without the separator, or starting with
  // it, give no parent.
  const size_t dot = name.find(kSep);
  if (dot == std::string_view::npos || dot == 0) return "";
  const std::string_view parentName = trimSpace(name.substr(0, dot));
  // 3. Candidates; 4. the latest early one, else the earliest late one.
  std::optional<size_t> early, late;
  for (size_t k = 0; k < rows_.size(); ++k) {
    const STSession& c = rows_[k];
    if (k == i || c.Placeholder || c.Sub || !equalFold(trimSpace(c.Name), parentName)) continue;
    // A parent may start up to 60 s after the child. For a row at 10:00:00 with candidates at
    // 08:00:00, 10:00:40 and 11:00:00, the one at 10:00:40 is chosen; 11:00:00 would be taken only
    // if no early one existed.
    if (c.Start <= row.Start + seconds(60)) {
      if (!early || c.Start > rows_[*early].Start) early = k;
    } else if (!late || c.Start < rows_[*late].Start) {
      late = k;
    }
  }
  if (early) return accs_[*early].key;
  if (late) return accs_[*late].key;
  return "";
}

// Hangs hollow rows under a parent or empties them. Runs on one thread after the rows are joined,
// in list order, since a row marked here can no longer serve as parent for the ones after it.
void Builder::placeholders() {
  for (size_t i = 0; i < accs_.size(); ++i) {
    const stAcc& a = accs_[i];
    STSession& row = rows_[i];
    if (!a.known || a.person) continue;
    if (!row.Parent.empty() && byKey_.count(low(row.Parent))) continue;
    // Hollow means no counted work steps, no turns in the day and no transcript.
    const bool hollow = (!row.Report || row.Report->Steps < 1) && turnCounts_[i] < 1 &&
                        trimSpace(a.s.Transcript).empty();
    if (!hollow) continue;
    const std::string p = placeholderParent(i);
    if (!p.empty() && p != a.key) {
      // at() finds its key, because placeholderParent returns only keys of existing accumulators.
      row.Parent = rows_[byKey_.at(p)].ID;
      row.Sub = true;
      continue;
    }
    // Cache, start and end steps say nothing without their session and are dropped; the others
    // move to the system list so that they stay visible.
    for (STNode& n : row.Nodes)
      if (n.Kind != "provider" && n.Kind != "session_start" && n.Kind != "session_end")
        system_.push_back(std::move(n));
    // With a total of 0 and the mark set, assemble does not show the row.
    row.NodesTotal = 0;
    row.Sub = false;
    row.Parent.clear();
    row.Report.reset();
    row.Children.clear();
    row.Nodes.clear();
    row.Placeholder = true;
  }
}

// ---- Assembly ---------------------------------------------------------------

STDay Builder::assemble() {
  const size_t n = rows_.size();
  std::vector<char> shown(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const STSession& r = rows_[i];
    if (r.NodesTotal <= 0 || r.Placeholder) continue;
    if (agentSubEmpty(r.Sub, r.Report ? r.Report->Steps : 0, r.Counts)) continue;
    std::string key = accs_[i].key;
    // A row worth showing brings its ancestors with it, even those without steps, so that it has a
    // place to hang. The limit of 16 ends the walk if parents form a circle.
    for (int hop = 0; hop < 16 && !key.empty(); ++hop) {
      auto it = byKey_.find(key);
      if (it == byKey_.end()) break;
      if (rows_[it->second].Placeholder) break;
      shown[it->second] = 1;
      key = low(rows_[it->second].Parent);
    }
  }
  std::vector<std::vector<size_t>> kids(n);
  std::vector<size_t> top;
  for (size_t i = 0; i < n; ++i) {
    if (!shown[i]) continue;
    // A row whose parent has no accumulator is shown at the top level.
    auto it = rows_[i].Parent.empty() ? byKey_.end() : byKey_.find(low(rows_[i].Parent));
    if (it != byKey_.end())
      kids[it->second].push_back(i);
    else
      top.push_back(i);
  }
  auto byStart = [&](std::vector<size_t>& v) {
    std::stable_sort(v.begin(), v.end(),
                     [&](size_t a, size_t b) { return rows_[a].Start < rows_[b].Start; });
  };
  std::vector<char> used(n, 0);
  std::function<STSession(size_t)> make = [&](size_t i) {
    // The mark keeps a row from being built twice; its content is moved out of rows_, so a second
    // visit would find it emptied.
    used[i] = 1;
    STSession s = std::move(rows_[i]);
    byStart(kids[i]);
    for (size_t k : kids[i])
      if (!used[k]) s.Children.push_back(make(k));
    return s;
  };
  byStart(top);
  std::vector<STSession> sessions;
  sessions.reserve(top.size());
  for (size_t i : top)
    sessions.push_back(make(i));

  STDay day;
  day.Date = in_.day;
  // For a single session only the matching part of the tree is returned, with an empty system
  // list.
  if (!in_.session.empty()) {
    day.Sessions = stFind(sessions, in_.session);
    day.System = std::vector<STNode>{};
    return day;
  }
  day.Sessions = std::move(sessions);
  if (!system_.empty()) {
    stableByAt(system_);
    // The total is taken before the list is cut to the limit.
    day.SystemTotal = static_cast<int64_t>(system_.size());
    if (day.SystemTotal > limit_) system_.resize(static_cast<size_t>(limit_));
    day.System = std::move(system_);
  }
  return day;
}

// Runs the whole build once; its state is moved into the result, so a Builder is not used again.
STView Builder::run() {
  now_ = zeroT(in_.now) ? nowTime() : in_.now;
  STView v;
  v.Project = in_.project;
  v.Day = in_.day;
  v.At = now_;
  v.Kinds = stKinds();
  std::optional<CivilDate> d = parseCivilDate(in_.day);
  // An unreadable day returns the view with its head filled in and no Days.
  if (!d) return v;
  dayStart_ = localMidnight(*d);
  // Takes the next date's local midnight instead of adding 24 hours, so days on which the clocks
  // change keep their true length.
  dayEnd_ = localMidnight(civilFromDays(daysFromCivil(*d) + 1));
  today_ = formatLocal(now_, "%Y-%m-%d") == in_.day;
  // Without a limit of at least 1, a day view uses the default and a view of one session the
  // maximum. Larger requests are cut to the maximum.
  limit_ = in_.limit >= 1 ? in_.limit : (in_.session.empty() ? kSTLimitDefault : kSTLimitMax);
  if (limit_ > kSTLimitMax) limit_ = kSTLimitMax;

  // The order matters: sessions come before the steps that look them up, the trace before saved
  // calls and events that are checked against it, and commits after the steps they are matched
  // with.
  passSessions();
  passTraceSessions();
  passTrace();
  passSaved();
  passBriefs();
  passEvents();
  passReports();
  passAlerts();
  passCommits();
  passStarts();

  // Sized once all accumulators exist, so each thread writes to a slot that does not move.
  rows_.resize(accs_.size());
  turnCounts_.assign(accs_.size(), 0);
  work_ = makeWorkIndex(in_);
  // The input's functions are called here, on the calling thread; the rows
  // are then completed on a few threads (each row reads only shared,
  // unchanging state and writes its own slot).
  tasks_.assign(accs_.size(), std::nullopt);
  for (size_t i = 0; i < accs_.size(); ++i) {
    const stAcc& a = accs_[i];
    if (a.person) continue;
    if (in_.taskOf) tasks_[i] = in_.taskOf(a.s.ID);
    if (!in_.turnsOf) continue;
    // Fetches both the session's own turns and its parent's, since completeRow reads a sub-agent's
    // turns from the parent's task and sees only what is in the cache.
    if (!a.s.TaskID.empty()) turnsOf(a.s.TaskID);
    if (!a.s.Parent.empty())
      if (const stAcc* p = accOf(a.s.Parent); p && !p->s.TaskID.empty()) turnsOf(p->s.TaskID);
  }
  const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kRowWorkers);
  // Fewer than 16 rows are completed with a single worker. parallelFor returns when all are done,
  // which placeholders depends on.
  index::parallelFor(accs_.size(), accs_.size() >= 16 ? workers : 1,
                     [this](size_t i) { completeRow(i); });
  placeholders();
  v.Days.emplace();
  v.Days->push_back(assemble());
  return v;
}

}  // namespace

STView buildSessionTree(const stInputs& in) {
  return Builder(in).run();
}

}  // namespace zv::sessiontree
