// The owner's member-key view: the members' key states and the shown
// personal keys, with the generations shown here in personal_shown.json.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "base/secret.h"
#include "base/statedir.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "projects/services.h"
#include "team/envelopeengine.h"
#include "team/hierarchy.h"
#include "team/keytext.h"

namespace zv::team {

namespace {

using nlohmann::json;

// Kept in the services state. The helpers whose names end in Locked expect the caller to hold mu.
struct ShownFile {
  std::mutex mu;                      // the file's lock: around each read and read-modify-write
  std::function<std::string()> path;  // guarded by mu
};
ShownFile& shownFile() {
  return projects::services().state<ShownFile>();
}

// An override runs with mu held, so it must not call the personalShown functions below: std::mutex
// is not recursive.
std::string pathLocked(ShownFile& f) {
  return f.path ? f.path() : stateFile("personal_shown.json");
}

std::map<std::string, int64_t> readShownLocked(ShownFile& f) {
  std::map<std::string, int64_t> out;
  Result<std::string> text = readFile(pathLocked(f));
  // A missing or malformed file gives an empty map instead of an error. Readers take an absent
  // member as generation 0, so a sealed member at generation 1 or later is listed as "deliver"
  // again.
  if (!text) return out;
  json j = json::parse(*text, nullptr, false);
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it)
    if (it.value().is_number_integer()) out[it.key()] = it.value().get<int64_t>();
  return out;
}

// Gives "" for a missing or non-string member, so an error answer of another shape does not throw
// while a failure is being reported.
std::string answerText(const json& a, const char* key) {
  if (!a.is_object()) return "";
  auto it = a.find(key);
  return it != a.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// ---- personal_shown.json ----------------------------------------------------------------

void setPersonalShownPath(std::function<std::string()> path) {
  ShownFile& f = shownFile();
  std::lock_guard lk(f.mu);
  f.path = std::move(path);
}

std::string personalShownPath() {
  ShownFile& f = shownFile();
  std::lock_guard lk(f.mu);
  return pathLocked(f);
}

std::map<std::string, int64_t> personalShownRead() {
  ShownFile& f = shownFile();
  std::lock_guard lk(f.mu);
  return readShownLocked(f);
}

void personalShownNote(const std::string& memberRef, int64_t gen) {
  ShownFile& f = shownFile();
  std::lock_guard lk(f.mu);
  std::map<std::string, int64_t> shown = readShownLocked(f);
  auto it = shown.find(memberRef);
  // The noted generation only rises here: with 3 noted, showing 2 again writes nothing, while 4
  // replaces it.
  if (it != shown.end() && it->second >= gen) return;
  shown[memberRef] = gen;
  json out = json::object();
  for (const auto& [ref, g] : shown)
    out[ref] = g;
  ignoreError(writeFileAtomic(pathLocked(f), out.dump(2) + "\n", 0600),
              "a later show writes the file again");
}

// ---- Member list ---------------------------------------------------------------------------

nlohmann::ordered_json ownerMemberRowToJson(const OwnerMemberRow& r) {
  nlohmann::ordered_json j;
  j["member_ref"] = r.memberRef;
  j["email"] = r.email;
  j["gen"] = r.gen;
  j["env_seq"] = r.envSeq;
  j["state"] = r.state;
  if (!r.due.empty()) j["due"] = r.due;
  j["teams"] = r.teams;
  j["statuses"] = r.statuses;
  if (!r.updatedAt.empty()) j["updated_at"] = r.updatedAt;
  return j;
}

// Joins the service's member list with the generations shown on this computer. A failed list fails
// the call; an unreadable shown file only affects the choice between "deliver" and "ok".
Result<std::vector<OwnerMemberRow>> ownerMembers(std::string_view master) {
  Result<DueList> list = envelopeOps().dueMembers(true);
  if (!list) return list.status();
  const std::map<std::string, int64_t> shown = personalShownRead();
  std::vector<OwnerMemberRow> rows;
  for (const DueMember& m : list->members) {
    OwnerMemberRow r;
    r.memberRef = m.memberRef;
    r.email = m.email;
    r.gen = m.gen;
    r.envSeq = m.envSeq;
    r.due = m.due;
    r.updatedAt = m.updatedAt;
    // teams and statuses are parallel lists: the same index in both is the same team.
    for (const DueTeam& t : m.teams) {
      r.teams.push_back(t.name);
      r.statuses.push_back(t.status);
    }
    bool mismatch = false;
    // Without a master of full length, or without a registered check, no mismatch can be told, and
    // the row is judged by its other fields alone.
    if (master.size() == kKeyBytes && !m.check.empty()) {
      SecretBytes key = deriveMemberKey(master, list->orgID, m.memberRef, m.gen);
      mismatch = memberVerifier(key.view()) != asciiLower(m.check);
    }
    auto s = shown.find(m.memberRef);
    const int64_t shownGen = s == shown.end() ? 0 : s->second;
    // The order of the cases matters: a mismatch outranks the rest. A sealed row with a check,
    // nothing due and generation 3 is "deliver" when 2 was the last shown here and "ok" when it
    // was 3; a row with something due, no check or no seal is "due".
    if (mismatch) {
      r.state = "mismatch";
    } else if (m.due.empty() && !m.check.empty() && m.sealed) {
      r.state = shownGen < m.gen ? "deliver" : "ok";
    } else {
      r.state = "due";
    }
    rows.push_back(std::move(r));
  }
  // Bytewise, so upper case sorts before lower case; rows with equal emails keep the order of the
  // list.
  std::stable_sort(rows.begin(), rows.end(), [](const OwnerMemberRow& a, const OwnerMemberRow& b) {
    return a.email < b.email;
  });
  return rows;
}

// ---- Showing a personal key ------------------------------------------------------------------

EngineResult<OwnerMemberKey> ownerMemberKey(std::string_view master, const std::string& memberRef,
                                            const std::string& email, bool regenerate) {
  using R = EngineResult<OwnerMemberKey>;
  if (master.size() != kKeyBytes) return R::fail("no_master", "this computer holds no master key");
  const EnvelopeOps ops = envelopeOps();
  Result<DueList> first = ops.dueMembers(true);
  if (!first) return R::fail(first.status());
  const DueMember* found = nullptr;
  for (const DueMember& m : first->members) {
    // A given memberRef decides alone. The email is looked at only without one, and with both
    // empty nothing matches.
    const bool match = !memberRef.empty()
                           ? m.memberRef == memberRef
                           : !email.empty() && asciiLower(m.email) == asciiLower(email);
    if (match) {
      found = &m;
      break;
    }
  }
  if (!found) return R::fail("not_found", std::string(kNotAMember));
  // A copy, because a regeneration replaces the row while first still supplies the org id and the
  // hub flag.
  DueMember member = *found;
  if (regenerate) {
    const int64_t g = member.gen + 1;
    // The request carries the verifier and not the key, whose lifetime ends with the inner block,
    // before the service is called.
    std::string check;
    {
      SecretBytes key = deriveMemberKey(master, first->orgID, member.memberRef, g);
      check = memberVerifier(key.view());
    }
    json body = {{"member_ref", member.memberRef}, {"gen", g}, {"check", check}};
    Result<ServiceAnswer> r = ops.teamServiceCall("POST", "/team/member-key", body);
    if (!r) return R::fail(r.status());
    if (r->status >= 400)
      return R::fail(answerText(r->answer, "error"),
                     fmt::format("the new key was not registered (HTTP {})", r->status));
    logLine(fmt::format("personal key of {} regenerated (gen {}) at {}", member.email, g,
                        formatRFC3339(nowTime())));
    // The service holds generation g now: the old row would seal and show a
    // key the member's machine calls invalid, so nothing is sealed or shown
    // without the new row.
    Result<DueList> again = ops.dueMembers(true);
    const DueMember* renewed = nullptr;
    if (again)
      for (const DueMember& m : again->members)
        if (m.memberRef == member.memberRef) renewed = &m;
    // A list that still shows the older generation counts as not renewed: after registering 4, a
    // row at 3 is refused. A later one, say 5, is accepted, and the key below is then derived for
    // 5.
    if (!renewed || renewed->gen < g)
      return R::fail("", fmt::format("the new key of {} was registered, but the member list could "
                                     "not be read again: show the key once more",
                                     member.email));
    member = *renewed;
  }
  // A row that is already sealed, has a check and has nothing due is not sealed again. A failure
  // here is only logged, since the key text is derived from the master and does not depend on the
  // envelope.
  if (!member.due.empty() || member.check.empty() || !member.sealed) {
    Status st = ownerSealMember(master, first->orgID, first->onHub, member);
    if (!st)
      logLine(fmt::format("envelope of {} not sealed now (the next beat retries): {}", member.email,
                          st.message()));
  }
  // Uses the row's generation rather than g, so the text shown belongs to the row returned with
  // it.
  SecretBytes key = deriveMemberKey(master, first->orgID, member.memberRef, member.gen);
  OwnerMemberKey out;
  out.keyText = formatQmvKey('u', key.view());
  // keyText carries the key from here on, so the log line below names only the email and the
  // generation.
  key.clear();
  personalShownNote(member.memberRef, member.gen);
  logLine(fmt::format("personal key of {} shown (gen {}) at {}", member.email, member.gen,
                      formatRFC3339(nowTime())));
  // Moved last, because the note and the log line above still read member.
  out.member = std::move(member);
  R res;
  res.value = std::move(out);
  return res;
}

// ---- The engine's hooks ----------------------------------------------------------------------

void installEnvelopeEngine(EnvelopeOps& ops) {
  // Sets three hooks and leaves the others in ops alone. A kick from kickloop.cpp that finds its
  // hook empty only refreshes the team list.
  ops.ownerEnvelopeTickWait = ownerEnvelopeTickWait;
  ops.memberEnvelopeTick = memberEnvelopeTick;
  ops.teamEnvelopeTick = teamEnvelopeTick;
}

}  // namespace zv::team
