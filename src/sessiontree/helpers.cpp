// The session tree's small rules: paths and texts as shown, git commands,
// line ranges, empty sub-agents, the event kind and link tables, and the
// claims rebuilt from lock events.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <numeric>

#include "agents/traceredact.h"
#include "base/text.h"
#include "sessiontree/sessiontree.h"
#include "writes/claimpath.h"

namespace zv::sessiontree {

namespace {

// Looks only at the first two characters, so "C:", "c:/x" and "C:x" all count as absolute, and
// text shorter than two characters never does.
bool driveAbs(std::string_view p) {
  return p.size() >= 2 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
         p[1] == ':';
}

// "/" separators, runs of separators and "." elements removed, ".." taken
// back lexically; a leading "//" (UNC) kept.
std::string cleanSlashes(std::string_view in) {
  // Works by splitting on "/" and joining the kept elements again: "C:\a\.\b\..\c" becomes
  // "C:/a/c". A trailing separator is lost, except where the path is the bare lead "/" or "//".
  std::string p(in);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string lead;
  size_t i = 0;
  // The "//" test must come first, because such a path also begins with "/" and would otherwise
  // lose half of its lead.
  if (hasPrefix(p, "//")) {
    lead = "//";
    i = 2;
  } else if (hasPrefix(p, "/")) {
    lead = "/";
    i = 1;
  }
  // The parts are views into p, so p must stay alive and unchanged until they are joined below.
  std::vector<std::string_view> parts;
  std::string_view rest = std::string_view(p).substr(i);
  while (!rest.empty()) {
    size_t s = rest.find('/');
    std::string_view e = rest.substr(0, s);
    rest = s == std::string_view::npos ? std::string_view() : rest.substr(s + 1);
    if (e.empty() || e == ".") continue;
    // A ".." with no earlier element to take back is kept, so "../../a" stays whole and "/../a"
    // keeps its "..".
    if (e == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
      continue;
    }
    parts.push_back(e);
  }
  std::string out = lead;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out;
}

}  // namespace

// Shortens an absolute path under root to a relative one: with root "/w/app", "/w/app/src/a.cpp"
// gives "src/a.cpp" and the root itself gives ".". A path outside root, or any path when root is
// blank, keeps its elements and only has its backslashes turned. The comparison is case-sensitive.
std::string stRel(std::string_view root, std::string_view path) {
  std::string p(trimSpace(path));
  if (p.empty()) return p;
  const bool abs = p[0] == '/' || p[0] == '\\' || driveAbs(p);
  const std::string r(trimSpace(root));
  if (!r.empty() && abs) {
    const std::string cp = cleanSlashes(p), cr = cleanSlashes(r);
    if (cp == cr) {
      // The character after the root must be a separator, unless the root itself ends in one.
      // Otherwise "/w/apple/x" would pass as lying under "/w/app".
      p = ".";
    } else if (!cr.empty() && cp.size() > cr.size() && hasPrefix(cp, cr) &&
               (cr.back() == '/' || cp[cr.size()] == '/')) {
      std::string rel = cp.substr(cr.size() + (cr.back() == '/' ? 0 : 1));
      // A remainder that climbs is refused: root "/" with "/../x" leaves "../x", so the full path
      // is kept instead.
      if (rel != ".." && !hasPrefix(rel, "../")) p = rel;
    }
  }
  std::replace(p.begin(), p.end(), '\\', '/');
  if (hasPrefix(p, "./")) p.erase(0, 2);
  return p;
}

// Redacts before cutting, since a secret chopped in half by the cut might no longer be recognised.
std::string stCut(std::string_view text, size_t n) {
  return agents::traceCut(agents::traceRedact(text), n);
}

STLink stFileLink(const std::string& file, int64_t line) {
  STLink l;
  l.Tab = "files";
  l.File = file;
  l.Line = line;
  return l;
}

// Each word gets one space before it and the text is lower-cased, so tabs, double spaces and
// capitals do not matter. The search covers the whole line, so "cd x && Git  push" is found too,
// while "legit push" is not because "git" must start a word.
bool stGitCmd(std::string_view cmd) {
  std::string t;
  for (std::string_view w : splitFields(cmd)) {
    t += ' ';
    t += w;
  }
  t = toLower(t);
  static const char* const kCmds[] = {"commit", "checkout",    "switch", "branch",
                                      "merge",  "rebase",      "push",   "tag",
                                      "revert", "cherry-pick", "reset"};
  for (const char* c : kCmds)
    if (t.find(std::string(" git ") + c) != std::string::npos) return true;
  // Here an option value stands between "git" and its command, which the loop above cannot match.
  // Lower-casing folds -C into -c, so "git -C dir commit -m x" is caught as well.
  if (t.find(" git -c ") != std::string::npos)
    for (const char* c : {" commit ", " merge ", " push "})
      if (t.find(c) != std::string::npos) return true;
  return false;
}

bool rangesOverlap(int64_t aFirst, int64_t aLast, int64_t bFirst, int64_t bLast) {
  constexpr int64_t kOpen = int64_t{1} << 30;
  if (aFirst <= 0) aFirst = 1;
  if (bFirst <= 0) bFirst = 1;
  if (aLast <= 0) aLast = kOpen;
  if (bLast <= 0) bLast = kOpen;
  return aFirst <= bLast && bFirst <= aLast;
}

// Main sessions are never empty by this rule. A sub-agent with no steps and counts such as
// session_start 1 and system 2 is empty; a single read makes it count. Kinds listed with 0 are
// ignored.
bool agentSubEmpty(bool sub, int64_t steps, const std::map<std::string, int64_t>& counts) {
  if (!sub || steps >= 1) return false;
  for (const auto& [kind, n] : counts)
    if (n > 0 && kind != "session_start" && kind != "session_end" && kind != "system" &&
        kind != "provider")
      return false;
  return true;
}

std::string stEventKind(const projects::Event& e) {
  const std::string& k = e.Kind;
  // The action is tested before the kind, so a conflict or review on a task or decision does not
  // end up as a plain task or decision. An empty result means the event has no kind in the tree.
  if (e.Action == "conflict") return "conflict";
  if (e.Action == "review") return "alert";
  if (k == "doc" || k == "docs" || k == "codemap") return "doc_change";
  if (k == "note" || k == "todo" || k == "memory" || k == "journal") return "diary";
  if (k == "task") return "task";
  if (k == "trap") return "trap";
  if (k == "fact") return "fact";
  if (k == "decision") return "decision";
  if (k == "lock") {
    // Refusal is tested before the ID, so a refused lock is a conflict whether or not its ID
    // starts with "c_".
    if (e.Action == "refused") return "conflict";
    if (hasPrefix(e.ObjectID, "c_")) return "claim";
    return "";
  }
  if (k == "file") return e.Action == "failed" ? "error" : "edit";
  if (k == "agent") return "zorvane_call";
  if (k == "index" || k == "project") return "system";
  if (k == "usage" || k == "connect" || k == "connector_status") return "provider";
  if (k == "agenda" || k == "reminder") return "reminder";
  return "";
}

namespace {

STLink tabLink(std::string_view tab, std::string id) {
  STLink l;
  l.Tab = std::string(tab);
  l.ID = std::move(id);
  return l;
}

// A text member of the event's diff object, else empty.
std::string diffText(const projects::Event& e, std::string_view key) {
  // Missing, unreadable or non-object JSON and a member that is not text all give the same empty
  // string, which lets callers chain fallbacks without handling errors.
  if (e.DiffJSON.empty()) return "";
  Result<Json> j = parseJSON(e.DiffJSON);
  if (!j.isOk() || !j.value().is_object()) return "";
  const Json* v = findKey(j.value(), key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

}  // namespace

// Expects the kind stEventKind gave for the same event; e.Kind then picks the tab where one kind
// covers several sources. Kinds without a tab, such as alert or system, get no link.
std::optional<STLink> stEventLink(std::string_view kind, const projects::Event& e) {
  const std::string& id = e.ObjectID;
  if (kind == "edit" || kind == "error") {
    if (e.Kind == "file" && !id.empty()) return stFileLink(id, 0);
    return std::nullopt;
  }
  if (kind == "fact") return tabLink("notes", id);
  if (kind == "task") {
    // The diff's "task" wins over its "key", and the object ID is used only when both are empty.
    std::string t = diffText(e, "task");
    if (t.empty()) t = diffText(e, "key");
    if (t.empty()) t = id;
    return tabLink("tasks", t);
  }
  if (kind == "trap") return tabLink("traps", id);
  if (kind == "claim") return tabLink("claims", id);
  if (kind == "diary")
    return tabLink(e.Kind == "note" || e.Kind == "todo" ? "notes" : "checkpoints", id);
  if (kind == "conflict") return tabLink(e.Kind == "lock" ? "claims" : "decisions", id);
  if (kind == "decision") return tabLink("decisions", id);
  if (kind == "provider") return tabLink(e.Kind == "usage" ? "usage" : "alerts", "");
  if (kind == "doc_change") return tabLink(e.Kind == "codemap" ? "codemap" : "docs", id);
  return std::nullopt;
}

std::vector<stClaim> stClaimsOf(const std::vector<projects::Event>& events) {
  // Oldest first; events of one time in the order they were written (the
  // list is newest first, so equal times are taken from its end).
  std::vector<size_t> order;
  // The decrement sits in the test, so the unsigned index reaches 0 and the loop ends without the
  // body seeing a wrapped value.
  for (size_t i = events.size(); i-- > 0;)
    if (events[i].Kind == "lock" && hasPrefix(events[i].ObjectID, "c_")) order.push_back(i);
  // Must be a stable sort: an acquire and a release with the same time keep their written order,
  // and a release replayed before its acquire would be dropped.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return events[a].TS < events[b].TS; });
  std::vector<stClaim> claims;
  std::map<std::string, size_t> byID;
  for (size_t i : order) {
    const projects::Event& e = events[i];
    if (e.Action == "acquired") {
      stClaim c;
      c.id = e.ObjectID;
      c.agent = e.Agent;
      c.session = e.Session;
      c.from = e.TS;
      if (!e.DiffJSON.empty()) {
        Result<Json> j = parseJSON(e.DiffJSON);
        if (j.isOk() && j.value().is_object()) {
          if (const Json* p = findKey(j.value(), "paths"); p && p->is_array())
            for (const Json& x : *p)
              if (x.is_string()) c.paths.push_back(x.get<std::string>());
          if (const Json* u = findKey(j.value(), "until"); u && u->is_string()) {
            Result<SysTime> t = parseStoreTime(u->get<std::string>());
            if (t.isOk()) c.until = t.value();
          }
        }
      }
      // Acquiring a known ID again overwrites its entry in place, so the indexes in byID stay
      // valid and only the latest holding is kept.
      if (auto it = byID.find(c.id); it != byID.end()) {
        claims[it->second] = std::move(c);
      } else {
        byID.emplace(c.id, claims.size());
        claims.push_back(std::move(c));
      }
    } else if (e.Action == "released") {
      if (auto it = byID.find(e.ObjectID); it != byID.end()) {
        stClaim& c = claims[it->second];
        // A release can only shorten a claim: with an end of 12:00, a release at 11:30 moves it to
        // 11:30 and one at 12:30 changes nothing. A zero end means none was set, so the release
        // time is taken.
        if (c.until == SysTime{} || c.until > e.TS) c.until = e.TS;
      }
    }
  }
  return claims;
}

// An own claim returns at once and so beats any other; among claims of others, the last one in the
// list names the holder. An empty file leaves the status unset instead of "none".
stClaimState stClaimStatus(const std::vector<stClaim>& claims, std::string_view file, SysTime t,
                           std::string_view code, std::string_view label) {
  stClaimState st;
  if (file.empty()) return st;
  st.status = "none";
  for (const stClaim& c : claims) {
    // Both ends count as held, and a zero end never expires.
    if (t < c.from || (c.until != SysTime{} && t > c.until)) continue;
    bool hits = false;
    for (const std::string& p : c.paths)
      if (writes::claimPathsOverlap(p, file)) {
        hits = true;
        break;
      }
    if (!hits) continue;
    // The empty checks matter because two empty strings compare equal, which would make a claim
    // without a session or agent look like one's own.
    if ((!c.session.empty() && equalFold(c.session, code)) || equalFold(c.agent, code) ||
        (!label.empty() && equalFold(c.agent, label)))
      return {"mine", ""};
    st.status = "other";
    st.by = c.agent;
  }
  return st;
}

}  // namespace zv::sessiontree
