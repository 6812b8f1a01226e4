// The team area's state of a run: the ten replaceable team transport
// operations and the one random source of the team code, kept in the run's
// services object (Services::state), so a test that installs its own object
// starts from the defaults.
//
// Defaults of the transport (the platform link replaces all ten at start):
//   publish, catchUp, replayN, page, lockSnapshot  none (callers test first)
//   online, onlineFor                                the realtime link's answers
//                                                    (setTeamLinkDefaults), false
//                                                    until they are set
//   sealAuthor, keyStoreUser                         the account user id,
//                                                    "0" without one
//   keyCheckPost                                     POST "/team/key-check" at
//                                                    the team service
//                                                    (team/keychecks.h)
// The random source defaults to OpenSSL's RAND_bytes; a test replaces it to
// reach the failure paths. The wall clock of the team log defaults to
// nowTime().
//
// Thread-safety: setTeamTransport (and a test's random source and wall clock) are set before the
// team tasks start (at start, or at the head of a test) and the slots are read
// without a lock afterwards, from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/timefmt.h"

namespace zv::team {

// One received event as a transport hands it over (JSON members in this
// order; "prev_seq" left out when 0; holdCursor is never encoded).
struct TeamEventIn {
  int64_t seq = 0;           // "seq"
  std::string eventID;       // "event_id"
  std::string authorUserID;  // "author_user_id"
  int keyVersion = 0;        // "key_version"
  std::string ts;            // "ts"
  std::string blobB64;       // "blob_b64"
  int64_t prevSeq = 0;       // "prev_seq"
  bool holdCursor = false;   // local only
};
nlohmann::ordered_json teamEventInToJson(const TeamEventIn& e);
Result<TeamEventIn> teamEventInFromJson(const nlohmann::json& j);

// A team lock row (path, holder id, holder e-mail, since, expiry).
struct LockSnapshotRow {
  std::string path;
  std::string holderUserID;
  std::string holderEmail;
  std::string since;
  std::string expiry;
};

struct PageResult {
  std::vector<TeamEventIn> events;
  int64_t highestSeq = 0;  // the highest sequence seen, which is the next to ask after
};

struct ReplayResult {
  int count = 0;
  bool stopped = false;
};

struct KeyCheckAnswer {
  int status = 0;
  nlohmann::json answer;
};

struct TeamTransport {
  std::function<Status(const std::string& teamID, const std::string& projectID,
                       const std::string& eventID, int keyVersion, const std::string& blob)>
      publish;
  std::function<Status(const std::string& teamID, const std::string& projectID, int64_t after)>
      catchUp;
  std::function<Result<ReplayResult>(const std::string& teamID, const std::string& projectID,
                                     int64_t after)>
      replayN;
  std::function<Result<PageResult>(const std::string& teamID, const std::string& projectID,
                                   int64_t after, int limit)>
      page;
  std::function<Result<std::vector<LockSnapshotRow>>(const std::string& teamID,
                                                     const std::string& projectID)>
      lockSnapshot;
  std::function<bool()> online;
  std::function<bool(const std::string& teamID)> onlineFor;
  std::function<std::string(const std::string& teamID)> sealAuthor;
  std::function<std::string()> keyStoreUser;
  std::function<Result<KeyCheckAnswer>(const std::string& teamID, int keyVersion,
                                       const std::string& verifier)>
      keyCheckPost;
};

// The defaults listed above.
TeamTransport defaultTeamTransport();
// The run's slots (the defaults until set).
const TeamTransport& teamTransport();
// Replaces all ten at once; an empty member gets its default back.
void setTeamTransport(TeamTransport t);

// The defaults of online and onlineFor: the realtime link's answers, which
// the team realtime layer installs at start (empty: false).
void setTeamLinkDefaults(std::function<bool()> online,
                         std::function<bool(const std::string& teamID)> onlineFor);

// Fills n bytes; false when the source failed.
using RandomFill = std::function<bool(unsigned char* out, size_t n)>;
// n bytes of the run's random source; "random source failed" on failure.
Result<std::string> teamRandom(size_t n);

// The wall clock of the team log's stamps ("ts_client", "queued_at", the
// chat's creation times) and of the outbox's 7-day expiry: nowTime() unless a
// test set one on its own services object (team/testing/seams.h).
SysTime teamWallNow();

// The account user id while no account layer provides one.
inline constexpr std::string_view kNoAccountUser = "0";

// Whether an account is signed in on this machine: the account user id (the
// transport's keyStoreUser) is neither empty nor "0". Account-bound
// registrations with the team service are skipped without one.
bool accountSignedIn();

}  // namespace zv::team
