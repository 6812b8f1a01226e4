/*
 * Remembers what project memory each reader was last given, so that a repeated request can be
 * answered with a short note. resumeReader settles who is asking, the mark functions record a
 * delivery, and resumeServedLookup finds the newest mark that still holds. resumeAlreadyText then
 * writes the note, or declines when somebody else has changed the memory since. Marks and session
 * source live in the run's services object, each behind its own mutex. installResumeDedupe makes
 * these functions reachable from the knowledge code.
 */
#include "briefs/resumededupe.h"
#include "briefs/testing/resumededupe.h"

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/agentname.h"
#include "base/hash.h"
#include "base/text.h"
#include "knowledge/briefseams.h"
#include "projects/movedroots.h"
#include "projects/services.h"
#include "projects/timeline.h"

namespace zv::briefs {

namespace {

// The marks of one run, in its services object.
struct Marks {
  std::mutex mu;
  std::unordered_map<std::string, ResumeMark> byKey;  // guarded by mu
};

// Each caller in a run gets the same object, so mu must be held for as long as byKey or an
// iterator into it is in use.
Marks& marks() {
  return projects::services().state<Marks>();
}

// The session source the wiring installed for the run, in its services
// object beside the marks.
struct SessionSource {
  std::mutex mu;
  ResumeSessionSourceFn fn;  // guarded by mu
};

SessionSource& sessionSource() {
  return projects::services().state<SessionSource>();
}

bool blank(std::string_view s) {
  return trimSpace(s).empty();
}

// Both ends count: a mark exactly kResumeMarkValid old still holds, while one dated after now does
// not.
bool valid(const ResumeMark& m, SysTime now) {
  return m.at <= now && now - m.at <= kResumeMarkValid;
}

void store(const std::string& root, const ResumeReader& reader, ResumeMark mark, bool prune) {
  // A reader with neither session nor agent gets no mark, since its key would be shared by all
  // nameless readers of the root.
  if (blank(reader.session) && blank(reader.agent)) return;
  const std::string key = resumeServedKey(root, reader.session, reader.agent);
  Marks& m = marks();
  std::lock_guard lk(m.mu);
  // Old marks are swept only once the map has grown past the limit, so most calls skip the full
  // scan. Age is measured against the new mark's time, not a clock.
  if (prune && m.byKey.size() > kResumeMarksPruneAbove) {
    for (auto it = m.byKey.begin(); it != m.byKey.end();) {
      if (mark.at - it->second.at > kResumeMarkValid)
        it = m.byKey.erase(it);
      else
        ++it;
    }
  }
  // One mark per key: a later delivery replaces the earlier one, including its kind and text hash.
  m.byKey[key] = std::move(mark);
}

// The timeline kinds that count as changes of the project memory.
bool changeKind(std::string_view kind) {
  // The array size must equal the number of names. A spare slot would be an empty view and would
  // make an empty kind count as a change.
  static constexpr std::array<std::string_view, 10> kKinds = {
      "memory",   "journal", "note", "fact",  "todo",
      "decision", "codemap", "task", "agent", "message"};
  for (std::string_view k : kKinds)
    if (k == kind) return true;
  return false;
}

}  // namespace

// Session and agent are trimmed, but only the agent is lowercased: session " S1 " and agent "Ann"
// end in |S1|ann. Both bars stay when a part is empty, so a session alone and an agent alone
// cannot give the same key.
std::string resumeServedKey(std::string_view root, std::string_view session,
                            std::string_view agent) {
  std::string key = projects::agentRootKey(root);
  key += '|';
  key += trimSpace(session);
  key += '|';
  key += toLower(trimSpace(agent));
  return key;
}

ResumeReader resumeReader(const knowledge::MemoryGetArgs& a) {
  ResumeReader r{std::string(trimSpace(a.Session)), std::string(trimSpace(a.Agent))};
  // A session code sent in the agent field is treated as a session. It fills an empty session,
  // never replaces a given one, and is cleared from the agent in both cases.
  if (isAgentSessionCode(r.agent)) {
    if (r.session.empty()) r.session = r.agent;
    r.agent.clear();
  }
  return r;
}

// Leaves the text hash empty, so a mark stored this way never passes resumeSameText.
void resumeServedMark(const std::string& root, const ResumeReader& reader, std::string_view kind,
                      SysTime at) {
  store(root, reader, ResumeMark{at, std::string(kind), ""}, true);
}

// Keeps a hash in place of the whole text, enough to tell later whether the resume would read the
// same.
void resumeServedMarkResume(const std::string& root, const ResumeReader& reader,
                            std::string_view text, SysTime at) {
  store(root, reader, ResumeMark{at, "resume", sha256Hex(text)}, false);
}

void resumeServedForget(const std::string& root, const ResumeReader& reader) {
  Marks& m = marks();
  std::lock_guard lk(m.mu);
  m.byKey.erase(resumeServedKey(root, reader.session, reader.agent));
  // Lookup also falls back to the session's mark without an agent, so that one has to go too;
  // otherwise the reader would still be told it has the text.
  if (!blank(reader.session) && !blank(reader.agent))
    m.byKey.erase(resumeServedKey(root, reader.session, ""));
}

// The first test stops marks that carry no hash from being compared at all.
bool resumeSameText(const ResumeMark& mark, std::string_view text) {
  return !mark.textHash.empty() && mark.textHash == sha256Hex(text);
}

std::optional<ResumeMark> resumeServedLookup(const std::string& root, const ResumeReader& reader,
                                             SysTime now) {
  std::vector<std::string> keys{resumeServedKey(root, reader.session, reader.agent)};
  if (!blank(reader.session) && !blank(reader.agent)) {
    ResumeSessionSourceFn source;
    {
      SessionSource& src = sessionSource();
      std::lock_guard lk(src.mu);
      // The function is copied under the lock and called after its release, so a source that takes
      // its time or installs another one does not block on this mutex.
      source = src.fn;
    }
    // A session known only from its MCP connection may stand for several
    // agents: its mark without an agent is nobody's in particular.
    const std::string src = source ? source(root, trimSpace(reader.session)) : "";
    if (src != "mcp-connection") keys.push_back(resumeServedKey(root, reader.session, ""));
  }
  Marks& m = marks();
  std::lock_guard lk(m.mu);
  std::optional<ResumeMark> best;
  for (const std::string& k : keys) {
    auto it = m.byKey.find(k);
    // Expired marks are passed over, not erased. Of two valid ones the later wins: an agent mark
    // from 10:00 yields to a session mark from 10:05.
    if (it == m.byKey.end() || !valid(it->second, now)) continue;
    // The reader's own key comes first and wins on equal times.
    if (!best || it->second.at > best->at) best = it->second;
  }
  return best;
}

std::string resumeMarkLabel(std::string_view kind) {
  if (kind == "brief") return "the AGENT BRIEF given when you started";
  if (kind == "start") return "the project memory given at session start";
  if (kind == "resume") return "the resume";
  return "the project memory";
}

// An empty result means the note must not be used, because an event in the list was not the
// reader's own.
std::optional<std::string> resumeAlreadyText(const projects::SessionsDBPtr& sdb,
                                             const ResumeMark& mark, const ResumeReader& reader,
                                             SysTime now) {
  // Whole minutes, rounded down: 119 seconds show as 1 min. The check for negative values below
  // covers a caller whose mark lies after now.
  const auto mins = std::chrono::duration_cast<std::chrono::minutes>(now - mark.at).count();
  std::string out = fmt::format("Already in your context: {} ({}, {} min ago). Not repeated.\n",
                                resumeMarkLabel(mark.kind), formatLocal(mark.at, "%H:%M:%S"),
                                mins < 0 ? 0 : mins);
  projects::EventFilter f;
  f.Since = mark.at;
  f.Limit = kResumeEventsRead;
  const std::string session(trimSpace(reader.session));
  const std::string agent(trimSpace(reader.agent));
  std::vector<projects::Event> own;
  for (const projects::Event& ev : projects::listEvents(sdb, f)) {
    if (!changeKind(ev.Kind) || ev.TS < mark.at) continue;
    const std::string_view by = trimSpace(ev.Agent);
    // The author may match by session or by agent, ignoring case. An event without an author
    // belongs to nobody, so it counts as foreign and ends the note.
    const bool mine = !by.empty() && ((!session.empty() && equalFold(by, session)) ||
                                      (!agent.empty() && equalFold(by, agent)));
    if (!mine) return std::nullopt;
    // The cap limits what is printed, not what is checked: the loop goes on, so a foreign change
    // behind many own writes is still noticed.
    if (static_cast<int>(own.size()) < kResumeOwnListed) own.push_back(ev);
  }
  if (own.empty()) {
    out += "Changes since then: none.\n";
  } else {
    out += "Your own writes since then (newest first):\n";
    for (const projects::Event& ev : own) {
      out +=
          "  " + formatLocal(ev.TS, "%H:%M") + " " + ev.Kind + " " + ev.Action + " by " + ev.Agent;
      if (!ev.ObjectID.empty()) out += " [" + ev.ObjectID + "]";
      if (!ev.Summary.empty()) out += ": " + compactText(ev.Summary, 140);
      out += "\n";
    }
  }
  out +=
      "More: memory_get{topic} for one topic, memory_get{id} for one record, "
      "memory_get{kind:\"full\"} for the whole resume again.";
  return out;
}

// Replaces the earlier source; an empty function is allowed, as the lookup tests for it before
// calling.
void setResumeSessionSource(ResumeSessionSourceFn fn) {
  SessionSource& src = sessionSource();
  std::lock_guard lk(src.mu);
  src.fn = std::move(fn);
}

// The lambdas capture nothing, so each call looks up the marks through the services object afresh.
// Fields of the seams not set here keep their values.
void fillResumeSeams(knowledge::BriefSeams& s) {
  s.resumeReader = [](const knowledge::MemoryGetArgs& a) { return briefs::resumeReader(a); };
  s.resumeServedMark = [](const std::string& root, const ResumeReader& r, std::string_view kind,
                          SysTime at) { briefs::resumeServedMark(root, r, kind, at); };
  s.resumeServedMarkResume = [](const std::string& root, const ResumeReader& r,
                                std::string_view text,
                                SysTime at) { briefs::resumeServedMarkResume(root, r, text, at); };
  s.resumeServedLookup = [](const std::string& root, const ResumeReader& r, SysTime now) {
    return briefs::resumeServedLookup(root, r, now);
  };
  s.resumeSameText = [](const ResumeMark& m, std::string_view text) {
    return briefs::resumeSameText(m, text);
  };
  s.resumeAlreadyText = [](const projects::SessionsDBPtr& sdb, const ResumeMark& m,
                           const ResumeReader& r,
                           SysTime now) { return briefs::resumeAlreadyText(sdb, m, r, now); };
}

void installResumeDedupe() {
  // Starts from the seams already installed; a fresh object would wipe those that other code had
  // set.
  knowledge::BriefSeams s = knowledge::briefSeams();
  fillResumeSeams(s);
  knowledge::setBriefSeams(std::move(s));
}

// Counts expired marks too, since they stay in the map until they are pruned, replaced or
// forgotten.
size_t resumeMarksHeld() {
  Marks& m = marks();
  std::lock_guard lk(m.mu);
  return m.byKey.size();
}

}  // namespace zv::briefs
