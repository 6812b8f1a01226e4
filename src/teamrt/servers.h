// Team servers and the company hub connection. A team runs on the default
// team service or on its organisation's company hub; the hub teams are the
// records of "team_servers.json" in the state folder (a JSON array of
// projects::TeamServer objects, read once per run at first use: records with
// an empty "team_id" or a "mode" other than "hub" are skipped, a later record
// of a team replaces an earlier one; a missing or malformed file gives an
// empty table). This side only reads the file.
//
// Per hub id the hub token state (HubRuntime): the realtime credential with
// which this account dials the hub, obtained from the account service's
// POST "/hub/member-connect" (a signed answer carrying the hub's own record,
// checked against the saved one) and used for 14 minutes; renewed when under
// 300 s are left, when forced, or when the account's default realtime token
// grants a team of this hub other claims than the hub token
// (hubTokenRefreshDue). Refreshes asked through hubTokenRefreshDue are 20 s
// apart at least.
//
// The hub's identity is checked live: GET <web_url>/hub/identity?nonce=…
// answers {"hub_id", "sig", "moved_to"}; "sig" is the hub key's Ed25519
// signature over kHubIdentityLabel, the nonce, "\n", the hub id, "\n", the
// web address, "\n" and moved_to.
//
// Hub HTTP goes through libcurl: TLS 1.2 or newer against the trust store,
// 10 s to dial and per request unless lowered, TCP keep-alive 30 s, proxy from
// the environment, redirects never followed (a redirect answer is the answer).
// No token is ever logged.
//
// Times come from the team wall clock (team::teamWallNow).
//
// Thread-safety: every function is safe from any thread. One lock (the team
// servers lock) guards the table and every hub token state; it is held only
// for lookups and updates, never across a request, and never taken while a
// realtime link lock is held. The sync-state lock may be held while it is
// taken, never the reverse.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_iface.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "projects/teamstub.h"
#include "web/request.h"

namespace zv::teamrt {

using TeamServerConf = projects::TeamServer;

inline constexpr std::string_view kTeamServersFile = "team_servers.json";
// The fixed label of the hub identity signature (20 bytes, the last a line feed).
inline constexpr std::string_view kHubIdentityLabel = "zorvane-hub-ident-1\n";
inline constexpr std::string_view kHubExampleHost = "hub.example.com";

// The team servers lock (one per run, in the services object).
std::mutex& teamServersMu();
// Fills the table at first use; the caller holds teamServersMu().
void loadTeamServersLocked();
// The table (team id → record); the caller holds teamServersMu().
const std::map<std::string, TeamServerConf>& teamServersTableLocked();

// The team's record.
std::optional<TeamServerConf> teamServerOf(const std::string& teamID);
// The record of a hub: of several, the last in the file's order.
std::optional<TeamServerConf> hubConfFor(const std::string& hubID);
// All keys of a record, in the file's order.
nlohmann::ordered_json teamServerToJson(const TeamServerConf& s);

// The hub token state of one hub id.
struct HubRuntime {
  std::string token;
  SysTime tokenExp{};
  std::string status;
  std::string movedTo;
  std::string lastErr;
  SysTime askedAt{};  // zero: never, or cleared by a forced refresh
};
std::optional<HubRuntime> hubRuntimeOf(const std::string& hubID);

// The token while it is not past its use-by time; "" otherwise.
std::string hubTokenInHand(const std::string& hubID);
bool hubTokenRefreshDue(const std::string& hubID);
// Whether the account's default realtime token grants a team of this hub
// (by teamServerOf) other role or projects than the hub token does.
bool hubClaimsBehind(const std::string& hubID, std::string_view hubToken,
                     std::string_view accountRTToken);
// Asks the account service for a new hub token for the record's team.
bool hubRefreshToken(const TeamServerConf& rec);
// For a hub team: refreshes now and, on success, starts "team-realtime".
bool hubRefreshNowFor(const std::string& teamID);
// For a hub team: the token counts as used up, the next due test says due.
void hubForceTokenRefresh(const std::string& teamID);

// The hub record the account service signs into a member-connect answer.
struct HubSignedRecord {
  std::string typ, hub_id, org_id, org_email, name, public_url, nats_url, public_key, fingerprint,
      status, moved_to, team_id, user_id;
  int64_t v = 0;
  int64_t issued_at = 0;
};
// POST <account base>/hub/member-connect for the team at its saved hub
// address; the hub token, with the record filled.
Result<std::string> hubMemberConnect(const std::string& teamID, const std::string& webURL,
                                     HubSignedRecord* rec);

// A hub's web address as the person enters it.
struct HubWebURL {
  std::string text;  // "https://host[:port]", no trailing "/"
  std::string host;
  std::string port;  // "" when none was given
};
Result<HubWebURL> normalizeHubWebURL(std::string_view address);

// One answer of a hub HTTP request.
struct HubHTTPAnswer {
  long status = 0;
  std::string body;
  bool truncated = false;  // the body was longer than the client's limit
};
// The HTTP client of hub requests (see the head of this file).
struct HubHTTPClient {
  long timeoutMs = 10000;
  size_t maxBody = 16u << 20;
  // A transport failure is the error; any answer (also 3xx, 4xx) is an answer.
  Result<HubHTTPAnswer> send(std::string_view method, const std::string& url,
                             const std::vector<std::string>& headers,
                             const std::optional<std::string>& body) const;
};
HubHTTPClient hubHTTPClientFor(const HubWebURL& url);

// The live identity check: the address the hub says it moved to ("" when it
// has not); an error when the hub cannot be asked or does not verify.
Result<std::string> hubLiveMovedTo(const TeamServerConf& rec);

// The team events waiting in the outboxes of the team's local folders.
int64_t teamOutboxPendingFor(const std::string& teamID);

// GET /api/teams/server?team_id=…: {"ok", "team_id", "mode" ("default" or
// "hub"), "outbox_pending", "connected"}; for a hub team also "server" (the
// record), "identity" ("verified", "moved", "failed") with "identity_error",
// and, once the hub has a token state, "status", "moved_to", "last_error",
// "token_held" and "token_expires_at" (RFC 3339, "" without a token). A hub
// that answers a moved-to address gives "status" "moved". 404 "unknown team".
void apiTeamServerGet(web::Response& w, web::Request& r);

}  // namespace zv::teamrt
