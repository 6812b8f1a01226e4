/*
 * Turns hook trace rows and savings records into one view of what each agent did, what it cost and
 * what could have been saved. procDays settles the date range, procCollect loads both inputs, and
 * buildProcedure merges them. The merge drops savings records that repeat a hook row, names the
 * agents, then sorts, cuts and filters the steps. One walk over the result finds repeated reads,
 * whole-file reads and searches followed by a read. Naming and sorting must come before that walk,
 * because its state is kept per name and it relies on time order.
 */
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "agents/sessions.h"
#include "agents/trace.h"
#include "agents/tracehints.h"
#include "agents/traceredact.h"
#include "base/agentname.h"
#include "base/civildate.h"
#include "base/text.h"
#include "reports/reports.h"

namespace zv::reports {

namespace {

// Stands for "to the end of the file" in range checks; it only has to exceed any real line number.
constexpr int64_t kOpenEnd = int64_t{1} << 30;
constexpr int64_t kSec = 1000000000;

// Estimates one token per four bytes, rounded up: 0 bytes give 0, 1 to 4 give 1, and 5 give 2.
int64_t tokensOf(int64_t bytes) {
  return (bytes + 3) / 4;
}

std::string hhmm(SysTime t) {
  return formatLocal(t, "%H:%M");
}

// A sub-agent's step goes by the sub-agent's own code, so its reads and costs are not mixed with
// those of its parent session.
std::string rowCode(const TraceRec& r) {
  return r.Sub.empty() ? r.Session : r.Sub;
}

// The separator keeps neighbouring parts from running together, as "a1" + "2" and "a" + "12"
// would. The 24 spare bytes hold two separators and the longest 64-bit number.
std::string rowKey(std::string_view code, int64_t ns, std::string_view tool) {
  std::string k;
  k.reserve(code.size() + tool.size() + 24);
  k.append(code);
  k.push_back('\x1f');
  k.append(std::to_string(ns));
  k.push_back('\x1f');
  k.append(tool);
  return k;
}

// A bound below 1 means open, so (0, 0) is the whole file and overlaps every valid range. Both
// ends are inclusive: 1-50 and 50-80 overlap, 1-50 and 51-80 do not.
bool overlaps(int64_t f1, int64_t t1, int64_t f2, int64_t t2) {
  auto lo = [](int64_t x) { return x < 1 ? int64_t{1} : x; };
  auto hi = [](int64_t x) { return x < 1 ? kOpenEnd : x; };
  return lo(f1) <= hi(t2) && lo(f2) <= hi(t1);
}

// Returns a reference into the symbol, which must outlive its use.
const std::string& matchName(const Symbol& s) {
  return s.qualified.empty() ? s.name : s.qualified;
}

// Accepts plain names of four characters or more: "open" matches, "run" and "a.b" do not. The
// pattern is built once and never destroyed, so it stays usable during shutdown.
const RE2& identPattern() {
  static const RE2* re = new RE2("^[A-Za-z_][A-Za-z0-9_]{3,}$");
  return *re;
}

// Whether some time t of the sorted list has lo < t <= hi.
bool anyIn(const std::vector<int64_t>& ts, int64_t lo, int64_t hi) {
  // Finds the first time after `lo`. If that one is past `hi`, all later ones are too, so a single
  // comparison is enough.
  auto it = std::upper_bound(ts.begin(), ts.end(), lo);
  return it != ts.end() && *it <= hi;
}

// Keeps the range as it was requested, with 0 for an open bound, which is the form overlaps()
// expects.
struct EarlierRead {
  SysTime ts;
  int64_t from, to;
};

// One agent's memory during the walk, keyed by file path: its successful reads in time order and
// the time of its latest edit.
struct AgState {
  std::unordered_map<std::string, std::vector<EarlierRead>> reads;
  std::unordered_map<std::string, SysTime> edits;
};

}  // namespace

// Takes the code out of the display name: for code "c1", "Anna (c1)" becomes "Anna" and "c1
// (idle)" becomes "c1". An empty code gives "?". A result equal to the code marks a step that
// still has no name.
std::string procIdent(std::string_view code) {
  std::string c(trimSpace(code));
  if (c.empty()) return "?";
  std::string d = agentDisplayName(c);
  const std::string tail = " (" + c + ")";
  // The strict comparison keeps a display name that consists of the suffix alone from becoming
  // empty.
  if (d.size() > tail.size() && hasSuffix(d, tail)) return d.substr(0, d.size() - tail.size());
  if (hasPrefix(d, c + " (")) return c;
  return d;
}

// Returns the agent type of the session that the code leads to, or an empty text for an unknown
// code. The value is copied out while the registry is locked, since the session pointer belongs to
// that state.
std::string procSessionProvider(std::string_view code) {
  std::string out;
  agents::agentRegistryLocked([&](agents::AgentRegistryState& st) {
    const agents::AgentSession* s = st.find(code);
    if (s == nullptr) return;
    out = agents::agentSessionFollowLocked(st, *s).AgentType;
  });
  return out;
}

namespace {

// The codes that may become "main": steps still named by their own code,
// not learned, not a sub-agent's, of an agent session.
class IdentityCodes {
 public:
  explicit IdentityCodes(const std::map<std::string, std::string>& learned) : learned_(learned) {}
  void see(const std::string& who, const std::string& code, bool sub) {
    // A label that differs from the code is already a name, and a learned code will get one, so
    // neither can become "main".
    if (who != code || learned_.count(code)) return;
    // The set lets each code in once while the vector keeps first-seen order.
    if (!sub && isAgentSessionCode(code) && seen_.insert(code).second) codes_.push_back(code);
  }
  // The seen codes whose session is a provider app's main session.
  std::vector<std::string> mains() const {
    std::vector<std::string> out;
    // With no candidates the registry lock is not taken at all; otherwise one lock serves the
    // whole loop.
    if (codes_.empty()) return out;
    agents::agentRegistryLocked([&](agents::AgentRegistryState& st) {
      for (const std::string& c : codes_) {
        const agents::AgentSession* s = st.find(c);
        if (s == nullptr) continue;
        agents::AgentSession f = agents::agentSessionFollowLocked(st, *s);
        // A main session has no parent and a provider session ID that is not an "mcp:" one.
        if (f.Parent.empty() && !f.ProviderSession.empty() && !hasPrefix(f.ProviderSession, "mcp:"))
          out.push_back(c);
      }
    });
    return out;
  }

 private:
  // A reference, so the caller's map must outlive this object, and see() uses the map's content at
  // the time of the call.
  const std::map<std::string, std::string>& learned_;
  std::vector<std::string> codes_;
  std::unordered_set<std::string> seen_;
};

// Learned labels first, then "main" (or "main (<code>)" with several) for
// the steps of the main sessions still named by their code.
void applyIdentity(std::vector<ProcStep>& steps, const std::map<std::string, std::string>& learned,
                   const std::vector<std::string>& mains) {
  for (ProcStep& s : steps) {
    // Who equal to Code means "not named yet"; a step that has a name keeps it.
    if (s.Who != s.Code) continue;
    if (auto it = learned.find(s.Code); it != learned.end()) s.Who = it->second;
  }
  if (mains.empty()) return;
  std::unordered_set<std::string> isMain(mains.begin(), mains.end());
  for (ProcStep& s : steps) {
    // The learned check matters when a learned label equals the code itself: Who still looks
    // unnamed then, but must not turn into "main".
    if (s.Who != s.Code || !isMain.count(s.Code) || learned.count(s.Code)) continue;
    // Two main sessions would otherwise share the name "main", and everything keyed by name would
    // merge them.
    s.Who = mains.size() == 1 ? std::string("main") : "main (" + s.Code + ")";
  }
}

}  // namespace

// Collects the codes of all steps before renaming any, because whether "main" needs its code added
// depends on how many main sessions there are.
void procApplyIdentity(std::vector<ProcStep>& steps,
                       const std::map<std::string, std::string>& learned) {
  IdentityCodes ids(learned);
  for (const ProcStep& s : steps)
    ids.see(s.Who, s.Code, s.Sub);
  applyIdentity(steps, learned, ids.mains());
}

// Reduces a tool name to the part that hook rows and savings records share:
// "mcp__srv__code_search" and "code_search:x" both become "code_search". The colon search starts
// at index 1, so a leading colon cannot empty the name.
std::string procShortTool(std::string_view tool) {
  std::string t(tool);
  if (hasPrefix(t, "mcp__")) t = t.substr(t.rfind("__") + 2);
  if (size_t p = t.find(':', 1); p != std::string::npos) t = t.substr(0, p);
  return t;
}

// Recognises a shell command that calls the daemon by its HTTP paths, by program name or by
// program path. It compares lower-case text, so spelling in capitals makes no difference.
bool procViaZorvaneShell(std::string_view cmd) {
  const std::string c = asciiLower(cmd);
  if (c.find("/api/project/") != std::string::npos) return true;
  if (c.find("/mcp") != std::string::npos && c.find("127.0.0.1") != std::string::npos) return true;
  if (hasPrefix(c, "zorvane ") || hasPrefix(c, "tav2 ")) return true;
  if (c.find("tav2 ") != std::string::npos || c.find("zorvane.exe ") != std::string::npos)
    return true;
  // The program run by its path: the first word ends in "/zorvane".
  std::string_view t = trimSpace(c);
  // Cuts at the first whitespace; without any, the whole command is the first word. The view
  // points into `c`, which lives until the return.
  std::string_view first = t.substr(0, t.find_first_of(" \t\r\n\f\v"));
  return hasSuffix(first, "/zorvane");
}

// Builds the one-line text of a step from the fields its kind fills. Unlisted kinds show their
// description, or the file if there is none.
std::string procWhat(const TraceRec& r) {
  if (r.Kind == "edit") {
    std::string s = r.File;
    if (r.From > 0) s += fmt::format(" · lines {}-{}", r.From, r.To);
    return s + fmt::format(" · {} bytes", r.InBytes);
  }
  if (r.Kind == "read")
    return (r.File.empty() ? r.Desc : r.File) + " · " +
           agents::traceRangeText(r.From, r.To, r.OutLines);
  if (r.Kind == "shell") return r.Cmd;
  if (r.Kind == "search") {
    std::string s = r.Tool + " " + quoteQ(r.Pattern);
    if (!r.Path.empty()) s += " in " + r.Path;
    if (!r.Glob.empty()) s += " (" + r.Glob + ")";
    return s;
  }
  return r.Desc.empty() ? r.File : r.Desc;
}

std::string procSymbolAt(const std::vector<Symbol>& syms, int64_t line) {
  std::string out;
  for (const Symbol& s : syms) {
    if (s.line <= line && line <= std::max(s.endLine, s.line)) {
      std::string inner = procSymbolAt(s.methods, line);
      out = inner.empty() ? matchName(s) : inner;
    }
  }
  return out;
}

namespace {

std::optional<int64_t> spanOf(const std::vector<Symbol>& syms, std::string_view name) {
  for (const Symbol& s : syms) {
    if (matchName(s) == name || s.name == name)
      return s.line < s.endLine ? s.endLine - s.line + 1 : 0;
    // A nested match without an extent does not end the search, since a later symbol of the same
    // name may have one.
    if (std::optional<int64_t> in = spanOf(s.methods, name); in && *in > 0) return in;
  }
  return std::nullopt;
}

}  // namespace

// Zero may mean an unknown name or a symbol of unknown extent; procHasSymbol tells the two apart.
int64_t procSymbolSpan(const std::vector<Symbol>& syms, std::string_view name) {
  return spanOf(syms, name).value_or(0);
}

bool procHasSymbol(const std::vector<Symbol>& syms, std::string_view name) {
  for (const Symbol& s : syms)
    if (s.name == name || matchName(s) == name || procHasSymbol(s.methods, name)) return true;
  return false;
}

// Works on the inputs in numbered steps whose order matters: twins go before naming, naming is
// decided before the cut, and the analysis sees the final, filtered steps. Rows and records may
// come unsorted. A null `lookup` is allowed and turns off the findings that need a file's symbols.
ProcView buildProcedure(const std::vector<TraceRec>& rows, const std::vector<SavedRecord>& saved,
                        std::string_view who, int64_t big, const ProcFileLookup& lookup) {
  ProcView v;
  if (big < 1) big = kProcBigDefault;
  v.Who = std::string(who);
  v.Big = big;
  ProcSummary& sum = v.Summary;

  // Labels asked once per code in this build.
  std::unordered_map<std::string, std::string> idents;
  // Returned references stay valid as the map grows, because unordered_map does not move its
  // elements. The pointers in rowWho depend on that.
  auto ident = [&](const std::string& code) -> const std::string& {
    auto it = idents.find(code);
    if (it == idents.end()) it = idents.emplace(code, procIdent(code)).first;
    return it->second;
  };

  // 2. The trace rows: their codes and labels, and the times of the
  // daemon's own calls by label and tool. Steps are made only for the rows
  // and records that stay among the newest kProcMaxSteps (step 7).
  std::unordered_map<std::string, std::vector<int64_t>> hookTimes;  // label \x1f short
  std::unordered_map<std::string, std::vector<std::pair<int64_t, std::string>>> unnamed;
  std::vector<std::string> rowCodes;
  std::vector<const std::string*> rowWho;
  rowCodes.reserve(rows.size());
  rowWho.reserve(rows.size());
  for (const TraceRec& r : rows) {
    rowCodes.push_back(rowCode(r));
    const std::string& who = ident(rowCodes.back());
    rowWho.push_back(&who);
    if (r.Kind == "zorvane") {
      const std::string shortTool = procShortTool(r.Tool);
      hookTimes[who + '\x1f' + shortTool].push_back(unixNano(r.TS));
      // Calls whose agent has no name yet are also kept by tool alone, so that a savings record
      // with a named sender can supply the name.
      if (who == rowCodes.back()) unnamed[shortTool].emplace_back(unixNano(r.TS), rowCodes.back());
    }
  }
  // 3.
  sum.HookRows = static_cast<int64_t>(rows.size());
  // The window searches below are binary searches and need sorted times.
  for (auto& [k, ts] : hookTimes)
    std::sort(ts.begin(), ts.end());
  for (auto& [k, calls] : unnamed)
    std::sort(calls.begin(), calls.end());

  // 4. The savings records: twins of hook rows dropped, identities learned.
  std::map<std::string, std::string> learned;
  // Points into `saved` instead of copying, so the caller's vector must stay unchanged during the
  // build.
  struct KeptSaving {
    const SavedRecord* rec;
    std::string label;
  };
  std::vector<KeptSaving> kept;
  for (const SavedRecord& rec : saved) {
    if (rec.Tool.empty() || rec.Tool == "session_hook" || rec.Tool == "code_lock") continue;
    std::string label = procIdent(rec.Sender);
    const std::string shortTool = procShortTool(rec.Tool);
    const int64_t at = unixNano(rec.Timestamp);
    // d = at − t within [−2 s + 1 ns, 30 s): t in (at − 30 s, at + 2 s − 1 ns].
    const int64_t lo = at - 30 * kSec, hi = at + 2 * kSec - 1;
    // Same label, same tool and a time in the window: the hook row already shows this call, so
    // keeping the record would count it twice.
    if (auto it = hookTimes.find(label + '\x1f' + shortTool);
        it != hookTimes.end() && anyIn(it->second, lo, hi))
      continue;
    // A sender that is itself a session code has no name to teach.
    if (!isAgentSessionCode(rec.Sender)) {
      if (auto it = unnamed.find(shortTool); it != unnamed.end()) {
        const auto& calls = it->second;
        // The calls are sorted by time first, so this finds the start of the window without
        // scanning earlier ones.
        auto b = std::partition_point(calls.begin(), calls.end(),
                                      [&](const auto& c) { return c.first <= lo; });
        std::string one;
        bool single = false, many = false;
        // Looks for one distinct code in the window. Several calls by the same code are fine, but
        // a second code makes the match ambiguous and nothing is learned.
        for (auto c = b; c != calls.end() && c->first <= hi; ++c) {
          if (!single) {
            one = c->second;
            single = true;
          } else if (c->second != one) {
            many = true;
            break;
          }
        }
        if (single && !many) {
          auto l = learned.find(one);
          // The first learned label stays. A record that would give the code a different one is
          // kept as a step of its own.
          if (l == learned.end() || l->second == label) {
            // Moving the label is fine here because `continue` skips the push_back below, which
            // needs it intact.
            learned[one] = std::move(label);
            continue;
          }
        }
      }
    }
    kept.push_back({&rec, std::move(label)});
  }

  // 5. Identities, decided over every step.
  std::vector<std::string> mains;
  {
    // Uses all rows and kept records, before the cut and the filter, so an agent's name does not
    // depend on which steps are shown.
    IdentityCodes ids(learned);
    for (size_t i = 0; i < rows.size(); ++i)
      ids.see(*rowWho[i], rowCodes[i], !rows[i].Sub.empty());
    for (const KeptSaving& k : kept)
      ids.see(k.label, k.rec->Sender, false);
    mains = ids.mains();
  }

  // 6. Time order; hook steps stay ahead of savings steps at equal times.
  struct Order {
    SysTime ts;
    size_t at;  // a row's index, or rows.size() + a kept record's
  };
  // Sorts small index entries, so full steps are built just for those that survive the cut.
  std::vector<Order> order;
  order.reserve(rows.size() + kept.size());
  for (size_t i = 0; i < rows.size(); ++i)
    order.push_back({rows[i].TS, i});
  for (size_t i = 0; i < kept.size(); ++i)
    order.push_back({kept[i].rec->Timestamp, rows.size() + i});
  // Rows were added before records, and the stable sort keeps that order at equal times.
  std::stable_sort(order.begin(), order.end(),
                   [](const Order& a, const Order& b) { return a.ts < b.ts; });
  // 7. The newest 5000.
  size_t firstKept = 0;
  if (order.size() > kProcMaxSteps) {
    // Skips the oldest entries: with a limit of 5000, 5003 entries start at index 3.
    firstKept = order.size() - kProcMaxSteps;
    sum.Truncated = true;
  }
  std::vector<ProcStep> steps;
  steps.reserve(order.size() - firstKept);
  for (size_t o = firstKept; o < order.size(); ++o) {
    ProcStep s;
    if (order[o].at < rows.size()) {
      const size_t i = order[o].at;
      const TraceRec& r = rows[i];
      s.TS = r.TS;
      s.DurMS = r.DurMS;
      s.SubType = r.SubType;
      s.Provider = r.Provider;
      s.Tool = r.Tool;
      s.Kind = r.Kind;
      s.File = r.File;
      s.Outcome = r.Outcome;
      s.Sub = !r.Sub.empty();
      s.Source = "hook";
      s.What = procWhat(r);
      s.Code = rowCodes[i];
      s.Who = *rowWho[i];
      // An edit's cost lies in the text sent to the tool, that of the other kinds in the text that
      // came back.
      s.Tokens = tokensOf(r.Kind == "edit" ? r.InBytes : r.OutBytes);
      s.Lines = r.OutLines;
      // A read without a range covers the file, so the file's known length replaces the count of
      // output lines.
      if (r.Kind == "read" && r.FileLen > 0 && r.From == 0 && r.To == 0) s.Lines = r.FileLen;
      // This kind gets its own name so that the walk counts the step neither as a native call nor
      // as a daemon call.
      if (r.Kind == "shell" && procViaZorvaneShell(r.Cmd)) s.Kind = "zorvane-shell";
    } else {
      const KeptSaving& k = kept[order[o].at - rows.size()];
      const SavedRecord& rec = *k.rec;
      s.TS = rec.Timestamp;
      s.Who = k.label;
      s.Code = rec.Sender;
      s.Source = "zorvane";
      s.Kind = "zorvane";
      s.Outcome = "ok";
      s.Tool = rec.Tool;
      // Savings records bring their own token count, so no estimate from bytes is needed.
      s.Tokens = rec.CompTokens;
      // Redaction comes before the cut, because cutting first could leave a fragment that
      // redaction no longer recognises.
      s.What = agents::traceCut(agents::traceRedact(rec.Query.empty() ? rec.RawRequest : rec.Query),
                                120);
      std::string prov = isAgentSessionCode(rec.Sender) ? procSessionProvider(rec.Sender) : "";
      s.Provider = prov.empty() ? std::string("zorvane") : prov;
    }
    steps.push_back(std::move(s));
  }
  // Must precede the filter, or asking for "main" or a learned name would find nothing.
  applyIdentity(steps, learned, mains);
  // 8. One agent's steps.
  const std::string filter(trimSpace(who));
  if (!filter.empty()) {
    // Matches the name or the code, ignoring case, so a caller may pass either.
    std::erase_if(steps, [&](const ProcStep& s) {
      return !equalFold(s.Who, filter) && !equalFold(s.Code, filter);
    });
  }

  // 9. The trace rows by key (a later row replaces an earlier one).
  // Only rows at or after the oldest kept step can share a step's key.
  std::unordered_map<std::string, const TraceRec*> byKey;
  if (!steps.empty()) {
    // Steps exist here, so order[firstKept] does too; it is the oldest entry before the filter.
    const SysTime oldest = order[firstKept].ts;
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].TS >= oldest)
        byKey[rowKey(rowCodes[i], unixNano(rows[i].TS), rows[i].Tool)] = &rows[i];
  }
  // Returns null for steps made from savings records, which have no trace row; the callers check
  // for that.
  auto rowOf = [&](const ProcStep& s) -> const TraceRec* {
    if (s.Source != "hook") return nullptr;
    auto it = byKey.find(rowKey(s.Code, unixNano(s.TS), s.Tool));
    return it == byKey.end() ? nullptr : it->second;
  };

  // 10. Per-step analysis.
  std::unordered_map<std::string, AgState> states;
  // Holds positions and not pointers, since v.Agents may move its elements as it grows.
  std::unordered_map<std::string, size_t> agentAt;
  std::unordered_map<std::string, size_t> repeatAt;  // who \x1f file
  // The optional also remembers files the lookup did not find, so each path is asked for once.
  std::unordered_map<std::string, std::optional<index::FileRecord>> files;
  auto fileRec = [&](const std::string& path) -> const index::FileRecord* {
    if (!lookup) return nullptr;
    auto it = files.find(path);
    if (it == files.end()) it = files.emplace(path, lookup(path)).first;
    return it->second ? &*it->second : nullptr;
  };

  for (size_t i = 0; i < steps.size(); ++i) {
    ProcStep& s = steps[i];
    const std::string& w = s.Who;
    auto ait = agentAt.find(w);
    if (ait == agentAt.end()) {
      ProcAgent a;
      a.Who = w;
      a.Code = s.Code;
      a.Sub = s.Sub;
      a.SubType = s.SubType;
      a.Provider = s.Provider;
      a.First = s.TS;
      v.Agents.push_back(std::move(a));
      ait = agentAt.emplace(w, v.Agents.size() - 1).first;
    }
    ProcAgent& ag = v.Agents[ait->second];
    // "zorvane" is the fallback when a record's provider is unknown, so the first step with a real
    // provider replaces it.
    if (ag.Provider == "zorvane" && s.Provider != "zorvane") ag.Provider = s.Provider;
    ++ag.Steps;
    ag.Last = s.TS;
    ag.Tokens += s.Tokens;
    ++sum.Steps;
    sum.Tokens += s.Tokens;
    if (s.Outcome == "error" || s.Outcome == "interrupted") ++sum.Errors;
    if (s.Kind == "zorvane") {
      ++ag.Zorvane;
      ++sum.Zorvane;
    } else if (s.Kind != "zorvane-shell") {
      ++ag.Native;
      ++sum.Native;
    }
    const TraceRec* row = rowOf(s);
    AgState& st = states[w];

    if (s.Kind == "edit" && !s.File.empty()) {
      st.edits[s.File] = s.TS;
    } else if (s.Kind == "read" && !s.File.empty() && row != nullptr && s.Outcome == "ok") {
      const int64_t f = row->From, t = row->To;
      sum.ReadTokens += s.Tokens;
      std::vector<EarlierRead>& earlier = st.reads[s.File];
      // Goes from the newest earlier read backwards; the first one that overlaps settles the
      // question.
      for (auto e = earlier.rbegin(); e != earlier.rend(); ++e) {
        if (!overlaps(e->from, e->to, f, t)) continue;
        auto ed = st.edits.find(s.File);
        // An edit after that read makes reading again reasonable. Still older reads lie before the
        // same edit, so the search can stop. For example, read 10:00, edit 10:05, read 10:10 is no
        // repeat.
        if (ed != st.edits.end() && ed->second > e->ts) break;
        const std::string then = hhmm(e->ts);
        s.Flags.push_back("repeat");
        s.Saveable += s.Tokens;
        s.Hint = fmt::format("already read at {} ({}), not edited since", then,
                             agents::traceRangeText(e->from, e->to, 0));
        ++sum.Repeats;
        sum.RepeatTokens += s.Tokens;
        const std::string rk = w + '\x1f' + s.File;
        auto rit = repeatAt.find(rk);
        if (rit == repeatAt.end()) {
          ProcRepeat rp;
          rp.Who = w;
          rp.File = s.File;
          // Counts the original read; the increment below adds the repeat, so a first repeat shows
          // 2 reads and two times. Tokens cover the repeats alone.
          rp.Count = 1;
          rp.Times.push_back(then);
          v.Repeats.push_back(std::move(rp));
          rit = repeatAt.emplace(rk, v.Repeats.size() - 1).first;
        }
        ProcRepeat& rp = v.Repeats[rit->second];
        ++rp.Count;
        rp.Times.push_back(hhmm(s.TS));
        rp.Tokens += s.Tokens;
        v.Rounds.push_back({s.TS, w, "repeat", s.File, s.Tokens, s.Tokens,
                            fmt::format("{} was already read at {} and not edited since: the "
                                        "earlier lines are still in context",
                                        s.File, then)});
        break;
      }
      // Added after the search, or the read would overlap itself. Repeats are remembered too, so a
      // third read refers to the second.
      earlier.push_back({s.TS, f, t});
      // Concerns reads without a range that are longer than `big` lines. The empty-flags test
      // keeps a repeat, whose tokens already count as saveable, from being counted again.
      if (f == 0 && t == 0 && s.Lines > big && s.Flags.empty()) {
        const index::FileRecord* fr = fileRec(s.File);
        if (fr != nullptr && fr->Symbols.size() >= 2) {
          s.Flags.push_back("whole");
          ++sum.WholeReads;
          sum.WholeTokens += s.Tokens;
          std::string sym;
          // Searches the next 40 steps, those of other agents included, for this agent's edit of
          // the same file; the symbol edited shows what it needed from the read.
          for (size_t j = i + 1; j < steps.size() && j <= i + 40; ++j) {
            const ProcStep& n = steps[j];
            if (n.Who != w || n.File != s.File || n.Kind != "edit") continue;
            const TraceRec* nr = rowOf(n);
            if (nr == nullptr || nr->From <= 0) continue;
            sym = procSymbolAt(fr->Symbols, nr->From);
            if (!sym.empty()) break;
          }
          int64_t saving = 0;
          std::string hint;
          if (!sym.empty()) {
            int64_t span = procSymbolSpan(fr->Symbols, sym);
            // Assumes 60 lines for a symbol whose extent is unknown.
            if (span < 1) span = 60;
            // Saving is the read's cost minus the symbol's share and 150 tokens for the call: 8000
            // tokens over 1000 lines with a 50-line symbol give 8000 - 400 - 150 = 7450. Lines
            // exceeds `big`, which is at least 1, so the division is defined.
            saving =
                s.Tokens -
                static_cast<int64_t>(static_cast<double>(s.Tokens) / static_cast<double>(s.Lines) *
                                     static_cast<double>(span)) -
                150;
            hint = fmt::format("code_context {} instead of {} lines of {}", sym, s.Lines, s.File);
          } else {
            // With no later edit to go by, the alternative is priced at 12 tokens per symbol plus
            // 400: 8000 tokens and 10 symbols leave 7480.
            saving = s.Tokens - 12 * agents::traceSymCount(fr->Symbols) - 400;
            hint = fmt::format(
                "code_outline {} then code_context <symbol> (or read from/to) instead of {} lines",
                s.File, s.Lines);
          }
          // Without a gain the read keeps its flag and its place in the totals, but gives no hint
          // or round.
          if (saving > 0) {
            s.Saveable += saving;
            s.Hint = hint;
            v.Rounds.push_back({s.TS, w, "whole", s.File, s.Tokens, saving, hint});
          }
        }
      }
    } else if (s.Kind == "search" && s.Tool == "Grep" && row != nullptr) {
      std::string pat = row->Pattern;
      // Strips the word-boundary marks, so "\bparseRow\b" becomes "parseRow" and can be looked up
      // as a symbol.
      if (pat.size() > 1 && hasPrefix(pat, "\\b")) pat = pat.substr(2);
      if (pat.size() > 1 && hasSuffix(pat, "\\b")) pat = pat.substr(0, pat.size() - 2);
      if (RE2::FullMatch(pat, identPattern())) {
        // Considers the next four steps, where a read most likely follows from this search.
        for (size_t j = i + 1; j < steps.size() && j <= i + 4; ++j) {
          const ProcStep& rd = steps[j];
          if (rd.Who != w || rd.Kind != "read" || rd.File.empty()) continue;
          const index::FileRecord* fr = fileRec(rd.File);
          if (fr != nullptr) {
            int64_t span = procSymbolSpan(fr->Symbols, pat);
            // A span of 0 still counts if the symbol exists; its length is then assumed below.
            if (span != 0 || procHasSymbol(fr->Symbols, pat)) {
              const double cost =
                  rd.Lines < 1 ? 12.0
                               : static_cast<double>(rd.Tokens) / static_cast<double>(rd.Lines);
              // Example: a search of 300 tokens and a read of 2000 over 200 lines cost 10 a line,
              // so a 30-line symbol leaves 300 + 2000 - 300 - 150 = 1850. An unknown extent counts
              // as 40 lines.
              const int64_t saving =
                  s.Tokens + rd.Tokens -
                  static_cast<int64_t>(cost * static_cast<double>(span < 1 ? 40 : span)) - 150;
              if (saving > 0) {
                s.Flags.push_back("grep-symbol");
                s.Hint = fmt::format("code_context {} instead of Grep + Read of {}", pat, rd.File);
                s.Saveable += saving;
                // The round carries the tokens of both steps and names the file read, while the
                // flag and hint stay on the search.
                v.Rounds.push_back(
                    {s.TS, w, "grep-read", rd.File, s.Tokens + rd.Tokens, saving, s.Hint});
              }
            }
          }
          // The agent's first read with a file name decides, even if it led to no finding.
          break;
        }
      }
    }
    ag.Saveable += s.Saveable;
    sum.Saveable += s.Saveable;
  }

  // 11.
  if (sum.Zorvane + sum.Native > 0) {
    // Runs when at least one call was counted, so the divisor is not zero; otherwise the ratio
    // keeps its initial value.
    const double x =
        static_cast<double>(sum.Zorvane) / static_cast<double>(sum.Zorvane + sum.Native);
    // Rounds to three decimals: 2 of 3 calls give 0.667.
    sum.ZorvaneRatio = static_cast<double>(static_cast<int64_t>(x * 1000 + 0.5)) / 1000;
  }
  // 12.
  std::stable_sort(v.Agents.begin(), v.Agents.end(),
                   [](const ProcAgent& a, const ProcAgent& b) { return a.First < b.First; });
  // Biggest cost first; equal ones stay in the order the walk found them.
  std::stable_sort(v.Repeats.begin(), v.Repeats.end(),
                   [](const ProcRepeat& a, const ProcRepeat& b) { return a.Tokens > b.Tokens; });
  std::stable_sort(v.Rounds.begin(), v.Rounds.end(),
                   [](const ProcRound& a, const ProcRound& b) { return a.Saveable > b.Saveable; });
  // Taken before the move below empties `steps`. It counts what is left after cut and filter,
  // while HookRows counts all rows passed in.
  v.Total = static_cast<int64_t>(steps.size());
  v.Steps = std::move(steps);
  return v;
}

// Without a database both lists are empty. Dates that do not parse leave the savings list empty
// but keep what traceList returned.
ProcInputs procCollect(const SessionsDBPtr& sdb, std::string_view from, std::string_view to,
                       SysTime now) {
  ProcInputs in;
  if (!sdb) return in;
  in.trace = agents::traceList(sdb, from, to, now);
  std::optional<CivilDate> a = parseCivilDate(from), b = parseCivilDate(to);
  if (!a || !b) return in;
  projects::SavingsStore store(sdb);
  // Counting in day numbers crosses month and year ends without special cases. Both ends are
  // included, and a reversed range loads no records, so the dates should come from procDays.
  for (int64_t d = daysFromCivil(*a), e = daysFromCivil(*b); d <= e; ++d) {
    std::vector<SavedRecord> day = store.ListByDate(formatCivilDate(civilFromDays(d)));
    in.saved.insert(in.saved.end(), std::make_move_iterator(day.begin()),
                    std::make_move_iterator(day.end()));
  }
  return in;
}

// Returns both dates in normal form with the earlier one first, or an invalid-argument status for
// text that is not a date or a range that is too long.
Result<ProcDayRange> procDays(std::string_view from, std::string_view to, SysTime now) {
  std::string f(from), t(to);
  if (f.empty()) f = formatLocal(now, "%Y-%m-%d");
  // Runs after `f` has its default, so two empty inputs mean today and a lone start date means
  // that one day.
  if (t.empty()) t = f;
  std::optional<CivilDate> a = parseCivilDate(f), b = parseCivilDate(t);
  if (!a || !b) return Status::invalidArgument("from/to must be dates YYYY-MM-DD");
  // Swapping before the length check keeps the difference from being negative, which would pass
  // any limit.
  if (daysFromCivil(*b) < daysFromCivil(*a)) std::swap(a, b);
  if (localMidnight(*b) - localMidnight(*a) > std::chrono::hours(31 * 24))
    return Status::invalidArgument("at most 31 days per request");
  return ProcDayRange{formatCivilDate(*a), formatCivilDate(*b)};
}

}  // namespace zv::reports
