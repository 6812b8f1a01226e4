// What the member envelope engine shares with its neighbours: the envelope
// information the team service publishes per organisation of the user (kept
// in memory with the count of envelopes due for the teams the user owns), the
// due list of the team service, the coded refusal of the engine, and the
// run's replaceable operations and hooks through which the engine, the report
// recipients, the verifier registration and the keys API reach the team
// service and each other.
//
// The envelope information has no push from the service in this system; its
// feed is refreshEnvelopeInfos: one GET "/team/envelope?org=<id>" per distinct
// organisation of the known teams, the dormant teams and the invitations, and
// on an owner's machine the due count of GET "/team/envelopes/due". An
// organisation whose request fails keeps its previous information; nothing
// is stored while the list is empty and the count 0. It runs after every team
// list refresh (refreshTeamList), so at the end of the start's refresh and
// before every member pass that a realtime kick brings, and every 600 s as the
// task "team-envelope-infos" (startEnvelopeInfoFeed).
//
// setEnvelopeInfos stores a copy, marks the team state as received and starts
// the engine's entry point (the hook teamEnvelopeTick) as the task
// "team-envelopes".
//
// Thread-safety: envelopeInfoMu (in the run's state) guards the list, the due
// count, the teams left and the member side's retry records; it is never held
// across a request or a key store access. The operations table is set at
// start (or at the head of a test) and read as a copy under a short lock.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "team/envelope.h"

namespace zv::team {

// One organisation of which the user is a member, as the service publishes it.
struct EnvelopeInfo {
  std::string orgID;      // "org_id"
  std::string memberRef;  // "member_ref"
  int64_t gen = 0;        // "gen"
  int64_t envSeq = 0;     // "env_seq"
  std::string check;      // "check": the personal key's verifier, "" for none
  bool sealed = false;    // "sealed"
  bool onHub = false;     // "on_hub"
};
// Members of the wrong type read as their zero value.
EnvelopeInfo envelopeInfoFromJson(const nlohmann::json& j);

// A team the user has left.
struct TeamLeft {
  std::string teamID;
  std::string name;
  std::string orgID;
  std::string ownerEmail;   // omitted when empty
  std::string leftAt;       // omitted when empty
  nlohmann::json projects;  // team project records, omitted when empty
};

// One team of a due member.
struct DueTeam {
  std::string teamID;
  std::string name;
  std::string role;
  std::string status;
  int64_t keyVersion = 0;  // "key_version"
  bool rotationPending = false;
  std::vector<EnvelopeProject> projects;
};

// One member in the team service's due list.
struct DueMember {
  std::string memberRef;  // "member_ref"
  std::string email;
  std::string userID;  // "user_id"
  int64_t gen = 0;
  std::string check;
  int64_t envSeq = 0;  // "env_seq"
  std::string due;     // non-empty while an envelope is due
  int64_t dueRev = 0;  // "due_rev", sent back unchanged
  bool sealed = false;
  bool onHub = false;
  std::string updatedAt;  // "updated_at"
  std::vector<DueTeam> teams;
};
DueMember dueMemberFromJson(const nlohmann::json& j);

// The answer of GET "/team/envelopes/due".
struct DueList {
  std::string orgID;
  bool onHub = false;
  std::vector<DueMember> members;
};

// A refusal of the engine with a snake_case code (may be empty); msg is its text.
struct EnvelopeError {
  std::string code;
  std::string msg;
};

// The answer of one team service request: the status and the body as an object.
struct ServiceAnswer {
  int status = 0;
  nlohmann::json answer = nlohmann::json::object();
};

// One member of a keys export.
struct KeysExportMember {
  std::string memberRef;  // "member_ref"
  std::string email;
  int64_t gen = 0;
};

struct KeyStoreOrg;

// The replaceable operations and hooks, with their defaults:
//   dueMembers          GET "/team/envelopes/due" ("?all=1" with the flag);
//                       "envelopes/due: malformed answer" for an answer that
//                       does not decode or says ok false
//   teamServiceCall     the body as JSON through the request helper; "HTTP
//                       %d: the server's answer did not verify (%v)"
//   recipientPost       POST "/device/pubkey" with the registration body
//   personalKeyCurrent  the stored envelope information's generation and
//                       verifier agree with the entry
//   keyVersionPost      POST "/team/key-version"
//   keysExportMembers   dueMembers(true), reduced to reference, e-mail, gen
//   hubEnvelopeGet, hubEnvelopePut  the company hub (team/hubenvelope.h)
//   refreshTeams        refreshTeamList
//   ownerEnvelopeTickWait, memberEnvelopeTick, teamEnvelopeTick
//                       nothing; installTeamEnvelopes fills them with the
//                       envelope engine's (team/envelopeengine.h)
//   kickOwnerAfter      a one-shot timer on the run's clock that calls
//                       rtKickOwnerEngine after the delay
// The default of the transport's keyCheckPost (POST "/team/key-check") is in
// team/keychecks.h; installTeamEnvelopes puts it into the transport slot.
struct EnvelopeOps {
  std::function<Result<DueList>(bool all)> dueMembers;
  std::function<Result<ServiceAnswer>(const std::string& method, const std::string& path,
                                      const nlohmann::json& body)>
      teamServiceCall;
  std::function<Status(const std::string& body)> recipientPost;
  std::function<bool(const KeyStoreOrg& entry)> personalKeyCurrent;
  std::function<Result<ServiceAnswer>(const std::string& teamID, int keyVersion,
                                      const std::string& verifier)>
      keyVersionPost;
  std::function<Result<std::vector<KeysExportMember>>()> keysExportMembers;
  struct HubEnvelope {
    std::string sealed;
    EnvelopeInfo info;
  };
  std::function<Result<HubEnvelope>(const std::string& orgID)> hubEnvelopeGet;
  std::function<Status(const std::string& orgID, const std::string& memberRef, int64_t gen,
                       int64_t envSeq, const std::string& sealed)>
      hubEnvelopePut;
  std::function<Status()> refreshTeams;
  std::function<void(bool urgent)> ownerEnvelopeTickWait;
  std::function<void()> memberEnvelopeTick;
  std::function<void()> teamEnvelopeTick;
  std::function<void(std::chrono::milliseconds delay)> kickOwnerAfter;
};
// The defaults listed above.
EnvelopeOps defaultEnvelopeOps();
// A copy of the run's table (the defaults until set).
EnvelopeOps envelopeOps();
// Replaces the table; an empty member gets its default back.
void setEnvelopeOps(EnvelopeOps ops);

// The defaults themselves, for a caller that wraps one.
Result<DueList> dueMembersDefault(bool all);
Result<ServiceAnswer> teamServiceCallDefault(const std::string& method, const std::string& path,
                                             const nlohmann::json& body);
bool personalKeyCurrentDefault(const KeyStoreOrg& entry);

// The process state guarded by envelopeInfoMu.
struct EnvelopeTry {
  Clock::Time at{};  // when the last fetch or open failed, on the run's clock
  int64_t seq = 0;   // the env_seq it failed for
};
struct EnvelopeInfoState {
  std::mutex envelopeInfoMu;
  std::vector<EnvelopeInfo> infos;                    // guarded by envelopeInfoMu
  int64_t envelopesDue = 0;                           // guarded by envelopeInfoMu
  std::vector<TeamLeft> teamsLeft;                    // guarded by envelopeInfoMu
  std::map<std::string, EnvelopeTry> envelopeTries;   // guarded by envelopeInfoMu
  std::map<std::string, std::string> envelopeErrors;  // guarded by envelopeInfoMu
  // Held by one feed run across its requests (never envelopeInfoMu).
  std::mutex feedMu;
};
// The run's state (the member side keeps its retry records here too).
EnvelopeInfoState& envelopeInfoState();

// Stores a copy of the list and the count, marks the team state received and
// starts teamEnvelopeTick as "team-envelopes".
void setEnvelopeInfos(std::vector<EnvelopeInfo> infos, int64_t due);
struct EnvelopeInfosNow {
  std::vector<EnvelopeInfo> infos;
  int64_t due = 0;
};
EnvelopeInfosNow envelopeInfosNow();
// The first stored information of that organisation.
std::optional<EnvelopeInfo> envelopeInfoFor(const std::string& orgID);
std::vector<TeamLeft> knownTeamsLeft();

// The feed described above (one run at a time).
void refreshEnvelopeInfos();
// The distinct organisation ids the feed asks for, in the order found.
std::vector<std::string> envelopeInfoOrgs();

// The team list through the installed platform team transport
// (pfActiveTeam, team/pfactive.h), which replaces the known teams; the
// error kNoTeamMember while none is installed.
Status refreshTeamsFromServer();
// The one team list refresh: refreshTeamsFromServer, then the feed of the
// envelope information whatever the refresh answered. The refresh's status.
Status refreshTeamList();

// The feed's rhythm (the owner engine's).
inline constexpr std::chrono::seconds kEnvelopeInfoEvery{600};
// Starts the task "team-envelope-infos": the feed every kEnvelopeInfoEvery on
// the run's clock, until the run stops.
void startEnvelopeInfoFeed();

}  // namespace zv::team
