// The member envelope engine: the road of a team key from the owner's master
// key to a member's machine.
//
// Member side (memberEnvelopeTick): for every organisation whose published
// envelope information names a newer envelope than the one opened here, and
// whose held personal key is the current one, fetch the envelope (at the team
// service, or on the company hub when the service says "on_hub"), open it with
// the personal key and store the team keys it carries (one updateTeamKeys per
// envelope, so an older envelope arriving after a newer one is refused by its
// env_seq). A failure is remembered per organisation (envelopeTries,
// envelopeErrors in envelopeInfoState) and not tried again for 120 s unless a
// newer env_seq is published. Opened envelopes start "team-sync".
//
// Owner side (ownerEnvelopeTick / ownerEnvelopeTickWait, one run at a time
// under ownerEngineMu): register missing verifiers, close pending automatic
// key rotations after a complete pull (a back-off of 15 s doubling to 120 s,
// kicked again through the timer hook one second after each pause), then,
// when urgent, when envelopes are due, when a rotation closed, or at the
// latest 600 s after the last full run, seal the envelope of every due member
// and store it at the team service or on the company hub.
//
// Owner's member-key view (ownerMembers, ownerMemberKey): every member's key
// state ("mismatch", "deliver", "ok", "due") and the personal key text
// "qmv-u-…" shown (optionally regenerated first), the shown generations kept
// in "personal_shown.json" in the state folder (0600, two-space indentation).
//
// accountSyncKick: the one-slot wake-up of the account refresh that the
// owner side sends after sealing: a send never blocks, and is dropped while
// one is already pending. Nothing listens to it yet.
//
// Secrets: the personal key derived for a member, every team key derived
// for an envelope and the envelope's copies of stored keys are wiped after
// use on every path.
//
// Thread-safety: all entry points may be called from any thread.
// ownerEngineMu guards the rotation back-off and the time of the last full
// run; envelopeInfoMu is never held across a request or a key store access;
// personal_shown.json has its own lock, never held across a request; no lock
// is held while the team service or a hub is asked.
#pragma once

#include "base/account.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "projects/teamstub.h"
#include "team/envelope.h"
#include "team/envelopeinfo.h"
#include "team/keystore.h"

namespace zv::team {

// A value or an engine error: a refusal code (may be empty) and its text.
template <class T>
struct EngineResult {
  std::optional<T> value;
  EnvelopeError error;
  bool ok() const { return value.has_value(); }
  static EngineResult fail(std::string code, std::string msg) {
    EngineResult r;
    r.error = {std::move(code), std::move(msg)};
    return r;
  }
  static EngineResult fail(const Status& st) { return fail("", st.message()); }
};

// ---- Member side ------------------------------------------------------------------

// What one fetch gave: the sealed bytes and the information of that envelope,
// or the error (the information is kept when the service gave one, so a
// failure of an obtained envelope is remembered with its env_seq).
struct FetchedEnvelope {
  std::string sealed;
  EnvelopeInfo info;
  std::optional<EnvelopeError> error;
};
// GET "/team/envelope?org=<id>" (or the company hub for "on_hub").
FetchedEnvelope fetchEnvelopeDefault(const std::string& orgID);
// The run's fetch (a test replaces it: team/testing/seams.h).
FetchedEnvelope fetchEnvelope(const std::string& orgID);

// How long an envelope that was obtained but not opened waits.
inline constexpr std::chrono::seconds kEnvelopeRetryAfter{120};

void memberEnvelopeTick();
// The names of the teams whose keys were stored, or the error.
EngineResult<std::vector<std::string>> fetchAndApplyEnvelope(const std::string& orgID);
Result<std::vector<std::string>> applyMemberEnvelope(const std::string& sealed,
                                                     const EnvelopeInfo& info);
// "missing", "invalid", "ok" or "waiting".
std::string personalStateOf(const KeyStore& store, const EnvelopeInfo& info);
// "", "waiting", "missing", "invalid" or "ok".
std::string teamEnvelopeState(const projects::TeamInfo& team);
// The owner e-mail of the first team (known, dormant, invited) of that
// organisation that names one, else "organization <id>".
std::string orgIDLabel(const std::string& orgID);

inline constexpr std::string_view kKeyStoreConvertedLog =
    "key store converted to the 374 format: team keys pasted by hand were removed (they now come "
    "in your envelope)";

// ---- Automatic key rotation close ---------------------------------------------------

// min(15 s × 2^(n−1), 120 s); 15 s for n ≤ 1.
std::chrono::seconds rotationBackoff(int64_t failures);
// Closes the pending automatic rotations of the teams this user owns; the
// number closed. Called inside an owner run (under ownerEngineMu).
int ownerRotationsTick(std::string_view master);
// Sets or clears RotationPending on the team's records.
void setTeamRotationPending(const std::string& teamID, bool pending);

// ---- Owner side ---------------------------------------------------------------------

inline constexpr std::chrono::seconds kOwnerRunEvery{600};

void ownerEnvelopeTick(bool urgent);
void ownerEnvelopeTickWait(bool urgent);
void teamEnvelopeTick();
Status ownerSealMember(std::string_view master, const std::string& orgID, bool onHub,
                       const DueMember& member);
MemberEnvelope ownerEnvelopeFor(std::string_view master, const std::string& orgID, int64_t envSeq,
                                const DueMember& member);

// The account refresh's wake-up is accountSyncKick (base/account.h).

// ---- Owner's member-key view ----------------------------------------------------------

struct OwnerMemberRow {
  std::string memberRef;
  std::string email;
  int64_t gen = 0;
  int64_t envSeq = 0;
  std::string state;  // "mismatch", "deliver", "ok", "due"
  std::string due;    // omitted when empty
  std::vector<std::string> teams;
  std::vector<std::string> statuses;
  std::string updatedAt;  // omitted when empty
};
nlohmann::ordered_json ownerMemberRowToJson(const OwnerMemberRow& r);

// The master key when this machine holds one (empty view: none).
Result<std::vector<OwnerMemberRow>> ownerMembers(std::string_view master);

struct OwnerMemberKey {
  std::string keyText;  // "qmv-u-…"
  DueMember member;
};
EngineResult<OwnerMemberKey> ownerMemberKey(std::string_view master, const std::string& memberRef,
                                            const std::string& email, bool regenerate);

inline constexpr std::string_view kNotAMember =
    "This person is not a member of your teams (or the invitation was withdrawn).";

// personal_shown.json: member reference → highest generation shown here.
std::map<std::string, int64_t> personalShownRead();
void personalShownNote(const std::string& memberRef, int64_t gen);
// The file's path (a test may point it elsewhere); stateFile by default.
void setPersonalShownPath(std::function<std::string()> path);
std::string personalShownPath();

// Fills the engine's hooks in the run's envelope services table.
void installEnvelopeEngine(EnvelopeOps& ops);

}  // namespace zv::team
