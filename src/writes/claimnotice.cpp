/*
 * Tells an editor and the owners of live claims when their work meets, without stopping either. An
 * announced edit is noted first, then matched against the claims; conflicts the editor was warned
 * about recently are dropped, and the rest give one line for the editor and a message for each
 * local owner. A disk change takes the other path: it reads the notes left by announced edits, and
 * only an unexplained change under a local claim goes on to the check of session activity. Both
 * paths record a warning or notice under a lock and post after releasing it.
 */
#include "writes/claimnotice.h"

#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/agentname.h"
#include "base/pathguard.h"
#include "base/text.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "writes/agentmsg.h"
#include "writes/claimpath.h"

namespace zv::writes {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kFrom = "zorvane";

struct EditSeen {
  std::string session;
  std::string name;
  SysTime at{};
};

// The notices of one run, in its services object (the watcher tasks that read
// it are joined before the run ends).
struct NoticeState {
  std::mutex warnMu;  // claimEditWarnLock
  std::unordered_map<std::string, SysTime> warned;
  SysTime warnedPruneAt{};

  // Guards notes and notified together with their two prune times; warned and its prune time are
  // under warnMu.
  std::mutex noteMu;  // claimNoteLock
  std::unordered_map<std::string, EditSeen> notes;
  SysTime notesPruneAt{};
  std::unordered_map<std::string, SysTime> notified;
  SysTime notifiedPruneAt{};
};

// How often the tables are swept of entries that no longer count: an entry
// past its age is never read as live, so sweeping every call would only cost
// a pass over the table each time.
constexpr std::chrono::seconds kPruneEvery{30};

NoticeState& state() {
  return projects::services().state<NoticeState>();
}

std::string untilNote(SysTime until, const std::string& note) {
  std::string out;
  if (until != SysTime{}) out += " until " + claimClockText(until);
  if (!note.empty()) out += " (" + compactText(note, 60) + ")";
  return out;
}

bool isTeam(const ClaimConflict& c) {
  return c.source == "team";
}

// The owner a message goes to: the agent name, else the session code.
std::string conflictOwner(const ClaimConflict& c) {
  return !c.agent.empty() ? c.agent : c.session;
}

std::string claimOwner(const FileClaim& c) {
  return !c.Agent.empty() ? c.Agent : c.Session;
}

void postToOwner(const std::string& root, const std::string& owner, const std::string& text) {
  agentMsgPostOpt(root, kFrom, owner, text, std::chrono::seconds{0}, "", {}, true);
}

// Drops every entry at least `age` old, at most once per kPruneEvery (or
// whenever the clock went back).
template <class Map, class TimeOf>
void pruneOlder(Map& m, SysTime& pruneAt, SysTime now, std::chrono::nanoseconds age,
                TimeOf timeOf) {
  // With a sweep at 12:00:00, a call at 12:00:20 returns here and one at 12:00:30 sweeps. If the
  // clock went back, pruneAt lies in the future; falling through resets it, or sweeps would stop
  // until the clock caught up.
  if (now >= pruneAt && now - pruneAt < kPruneEvery) return;
  pruneAt = now;
  for (auto it = m.begin(); it != m.end();) {
    if (now - timeOf(it->second) >= age)
      it = m.erase(it);
    else
      ++it;
  }
}

}  // namespace

std::string claimEditSentence(std::string_view path, const std::vector<ClaimConflict>& conflicts) {
  std::string items;
  size_t shown = 0;
  for (const ClaimConflict& c : conflicts) {
    // Five conflicts give three items and "; and 2 more claim(s)".
    if (shown == 3) break;
    if (shown++) items += "; ";
    items += claimWho(c) + claimSinceText(c.since) + untilNote(c.until, c.note);
  }
  if (conflicts.size() > 3)
    items += "; and " + std::to_string(conflicts.size() - 3) + " more claim(s)";
  std::string to;
  // Only the first conflict can supply the name to write to. A team claim or one without an owner
  // in front leaves a bare "agents_msg", even if a later item has a local owner.
  if (!conflicts.empty() && !isTeam(conflicts.front()) && !conflictOwner(conflicts.front()).empty())
    to = " to " + conflictOwner(conflicts.front());
  return "file " + std::string(path) + " claimed by " + items + ": coordinate (agents_msg" + to +
         ") or pick other files. Claims are advisory: this edit goes on; the holder has been "
         "told.";
}

std::string claimEditKey(std::string_view root, std::string_view path) {
  std::string key = claimsRootKey(root);
  // The NUL keeps root and path apart: without it, "/p/a" with "b.go" and "/p/ab" with ".go" would
  // share a key.
  key.push_back('\0');
  key += normalizeLockKey(path);
  return key;
}

void claimNoteEdit(const std::string& root, const std::string& path, const std::string& session,
                   const std::string& name) {
  SysTime now = claimsNow();
  std::string key = claimEditKey(root, path);
  NoticeState& st = state();
  std::lock_guard<std::mutex> lk(st.noteMu);
  st.notes[key] = EditSeen{session, name, now};
  // pruneOlder drops entries whose age equals its limit, while claimWatchNoticeFor still honours a
  // note exactly 2 minutes old. The extra nanosecond keeps that note in the table.
  pruneOlder(st.notes, st.notesPruneAt, now, kClaimEditNoteLife + 1ns,
             [](const EditSeen& e) { return e.at; });
}

std::string claimEditWarningFor(const std::string& root, const std::string& path,
                                const std::string& editor) {
  claimsLoadRoot(root);
  if (!claimsAnyLocal() && !projects::teamLockingActive(root)) return "";
  std::string session, name;
  if (isAgentSessionCode(editor)) {
    session = editor;
    name = claimDeclaredName(editor);
  } else {
    name = editor;
  }
  // Noted before the conflicts are known, so an owner editing inside its own claim also keeps the
  // disk-change notice quiet.
  claimNoteEdit(root, path, session, name);
  std::vector<ClaimConflict> conflicts = claimConflictsFor(root, {path}, session, name, false);
  if (conflicts.empty()) return "";

  SysTime now = claimsNow();
  std::vector<ClaimConflict> kept;
  {
    NoticeState& st = state();
    std::lock_guard<std::mutex> lk(st.warnMu);
    for (ClaimConflict& c : conflicts) {
      std::string key = root;
      key.push_back('\0');
      key += editor;
      key.push_back('\0');
      key += c.claimID;
      auto it = st.warned.find(key);
      // The check and the new time share one hold of the lock, so two simultaneous calls by one
      // editor cannot both be warned about a claim. At exactly 15 minutes the warning is due
      // again.
      if (it == st.warned.end() || now - it->second >= kClaimWarnEvery) {
        st.warned[key] = now;
        kept.push_back(std::move(c));
      }
    }
    pruneOlder(st.warned, st.warnedPruneAt, now, kClaimWarnEvery, [](SysTime t) { return t; });
  }
  if (kept.empty()) return "";
  // The display name is filled in only now, for the message text; the conflict lookup above ran
  // with the name still empty.
  if (name.empty()) name = agentDisplayName(editor);

  for (const ClaimConflict& c : kept) {
    if (isTeam(c)) continue;
    std::string owner = conflictOwner(c);
    if (owner.empty()) continue;
    postToOwner(root, owner,
                "Zorvane claim: " + name + " is editing " + path + ", inside your claim " +
                    c.claimID + claimSinceText(c.since) + ". Coordinate with agents_msg to " +
                    name + " (claims are advisory: nothing was blocked).");
  }
  return "claim: " + claimEditSentence(path, kept);
}

void claimWatchNoticeFor(const std::string& root, const std::string& path) {
  claimsLoadRoot(root);
  if (!claimsAnyLocal()) return;
  SysTime now = claimsNow();
  NoticeState& st = state();
  {
    std::lock_guard<std::mutex> lk(st.noteMu);
    auto it = st.notes.find(claimEditKey(root, path));
    if (it != st.notes.end() && now - it->second.at <= kClaimEditNoteLife) return;
  }
  const std::vector<std::string> one{path};
  std::optional<std::vector<ClaimSessAct>> recent;
  for (const FileClaim& c : claimsLocal(root, now)) {
    if (claimOverlaps(one, c.Paths).theirs.empty()) continue;
    std::string owner = claimOwner(c);
    if (owner.empty()) continue;
    // Fetched once, for the first overlapping claim that has an owner, and reused for the others.
    // The 10-minute window also covers the 3-minute test below.
    if (!recent) recent = claimRecentSessions(root, now, kClaimOwnerActive);
    bool ownerActive = false, otherActive = false;
    for (const ClaimSessAct& s : *recent) {
      // An owner's session settles it wherever it stands in the list, so the loop can stop.
      // Without one, a session seen 2 minutes ago allows the notice and one seen 4 minutes ago
      // does not.
      if (claimSameOwner(c, s.id, s.declared)) {
        ownerActive = true;
        break;
      }
      if (now - s.at <= kClaimOtherActive) otherActive = true;
    }
    if (ownerActive || !otherActive) continue;
    {
      std::string key = claimsRootKey(root);
      key.push_back('\0');
      key += c.ID;
      std::lock_guard<std::mutex> lk(st.noteMu);
      auto it = st.notified.find(key);
      // A claim still inside its 15 minutes is skipped alone; the loop goes on to other claims
      // covering the same path.
      if (it != st.notified.end() && now - it->second < kClaimWarnEvery) continue;
      st.notified[key] = now;
      pruneOlder(st.notified, st.notifiedPruneAt, now, kClaimWarnEvery,
                 [](SysTime t) { return t; });
    }
    postToOwner(root, owner,
                "Zorvane claim: " + path + " (inside your claim " + c.ID + ") changed on disk at " +
                    claimClockText(now) +
                    " and no edit hook said who changed it (an edit through Bash/a script/git, "
                    "or a session without the Zorvane hooks). If it was not you, another agent "
                    "did: check git diff " +
                    path + " before you go on.");
  }
}

}  // namespace zv::writes
