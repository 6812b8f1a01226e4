/*
 * Keeps track of which teams live on a company hub and holds a short-lived token for each hub. The
 * saved records are loaded once from the state directory, and they share one mutex with the
 * runtime state kept per hub id. hubTokenRefreshDue decides when to ask, hubRefreshToken fetches
 * through hubMemberConnect without holding the mutex and stores the outcome, and hubTokenInHand
 * gives the token out until it expires. The page handler joins the saved record, this runtime
 * state and a live question to the hub.
 */
#include "teamrt/servers.h"

#include <nlohmann/json.hpp>

#include "base/account.h"
#include "base/files.h"
#include "base/gosafe.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/machineid.h"
#include "base/signedreply.h"
#include "base/statedir.h"
#include "base/text.h"
#include "projects/services.h"
#include "team/outbox.h"
#include "team/runtime.h"
#include "team/service.h"
#include "teamrt/apiparts.h"
#include "teamrt/realtime.h"
#include "teamrt/rtlink.h"
#include "teamrt/rttoken.h"
#include "teamrt/state.h"

namespace zv::teamrt {

namespace {

// A token is held for 14 minutes and becomes due in its last 5, so renewal starts once it is more
// than 9 minutes old. The spacing keeps retries 20 seconds apart.
constexpr auto kHubTokenLife = std::chrono::minutes(14);
constexpr auto kHubRenewBefore = std::chrono::seconds(300);
constexpr auto kHubAskSpacing = std::chrono::seconds(20);

struct TeamServersState {
  std::mutex mu;
  bool loaded = false;                          // guarded by mu
  // Keyed by team id; when the file repeats a team, the later record wins here, while records
  // keeps both.
  std::map<std::string, TeamServerConf> table;  // guarded by mu
  std::vector<TeamServerConf> records;          // kept records in file order; guarded by mu
  std::map<std::string, HubRuntime> hubs;       // guarded by mu
};

TeamServersState& st() {
  return projects::services().state<TeamServersState>();
}

}  // namespace

// The mutex is not recursive: a caller that holds it may use the functions ending in Locked, but
// teamServerOf, hubConfFor and the others that lock it themselves would deadlock.
std::mutex& teamServersMu() {
  return st().mu;
}

void loadTeamServersLocked() {
  TeamServersState& s = st();
  if (s.loaded) return;
  // Set before the read, so a missing or malformed file leaves the tables empty and is not read
  // again on each call.
  s.loaded = true;
  Result<std::string> raw =
      readFileCapped(stateDir() + "/" + std::string(kTeamServersFile), 8u << 20);
  if (!raw.isOk()) return;
  nlohmann::json j = nlohmann::json::parse(*raw, nullptr, false);
  if (!j.is_array()) return;
  std::map<std::string, TeamServerConf> table;
  std::vector<TeamServerConf> records;
  for (const nlohmann::json& e : j) {
    // One entry that is not an object rejects the whole file, and since the results are still in
    // locals nothing of it is kept. An entry without a team id, or with a mode other than "hub",
    // is merely skipped.
    if (!e.is_object()) return;
    TeamServerConf c;
    c.team_id = textOf(e, "team_id");
    c.mode = textOf(e, "mode");
    c.web_url = textOf(e, "web_url");
    c.nats_url = textOf(e, "nats_url");
    c.hub_id = textOf(e, "hub_id");
    c.name = textOf(e, "name");
    c.org_id = textOf(e, "org_id");
    c.org_email = textOf(e, "org_email");
    c.public_key = textOf(e, "public_key");
    c.fingerprint = textOf(e, "fingerprint");
    c.saved_at = textOf(e, "saved_at");
    if (c.team_id.empty() || c.mode != "hub") continue;
    table[c.team_id] = c;
    records.push_back(std::move(c));
  }
  s.table = std::move(table);
  s.records = std::move(records);
}

const std::map<std::string, TeamServerConf>& teamServersTableLocked() {
  return st().table;
}

std::optional<TeamServerConf> teamServerOf(const std::string& teamID) {
  std::lock_guard lk(teamServersMu());
  loadTeamServersLocked();
  const auto& t = st().table;
  auto it = t.find(teamID);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

std::optional<TeamServerConf> hubConfFor(const std::string& hubID) {
  std::lock_guard lk(teamServersMu());
  loadTeamServersLocked();
  std::optional<TeamServerConf> found;
  for (const TeamServerConf& rec : st().records)
    if (rec.hub_id == hubID) found = rec;
  return found;
}

nlohmann::ordered_json teamServerToJson(const TeamServerConf& s) {
  nlohmann::ordered_json j;
  j["team_id"] = s.team_id;
  j["mode"] = s.mode;
  j["web_url"] = s.web_url;
  j["nats_url"] = s.nats_url;
  j["hub_id"] = s.hub_id;
  j["name"] = s.name;
  j["org_id"] = s.org_id;
  j["org_email"] = s.org_email;
  j["public_key"] = s.public_key;
  j["fingerprint"] = s.fingerprint;
  j["saved_at"] = s.saved_at;
  return j;
}

// Returns a copy, so the caller can read it after the mutex is released. nullopt means no token
// has been asked for from this hub yet.
std::optional<HubRuntime> hubRuntimeOf(const std::string& hubID) {
  std::lock_guard lk(teamServersMu());
  auto it = st().hubs.find(hubID);
  if (it == st().hubs.end()) return std::nullopt;
  return it->second;
}

std::string hubTokenInHand(const std::string& hubID) {
  const SysTime now = team::teamWallNow();
  std::lock_guard lk(teamServersMu());
  auto it = st().hubs.find(hubID);
  // A token still counts at the exact moment of its expiry and is withheld after it.
  if (it == st().hubs.end() || it->second.token.empty() || now > it->second.tokenExp) return {};
  return it->second.token;
}

// The checks run in order: a hub never asked is due, a hub asked less than 20 seconds ago is not,
// even with no token in hand, and after that an empty or soon ending token is due. Only a token
// with time left is compared with the account's claims.
bool hubTokenRefreshDue(const std::string& hubID) {
  const SysTime now = team::teamWallNow();
  std::string token;
  {
    std::lock_guard lk(teamServersMu());
    auto it = st().hubs.find(hubID);
    if (it == st().hubs.end()) return true;
    const HubRuntime& h = it->second;
    if (h.askedAt != SysTime{} && now - h.askedAt < kHubAskSpacing) return false;
    if (h.token.empty() || h.tokenExp - now < kHubRenewBefore) return true;
    token = h.token;
  }
  // Called after the lock scope ends, because hubClaimsBehind reaches teamServerOf, which takes
  // the same mutex.
  return hubClaimsBehind(hubID, token, zv::rtToken());
}

// True when a team named by both tokens has a different role or project list in each: "member[p1]"
// on the hub against "member[p1,p2]" on the account makes a refresh due. A team missing from the
// account token is not counted as a difference, and a token that does not decode gives false.
bool hubClaimsBehind(const std::string& hubID, std::string_view hubToken,
                     std::string_view accountRTToken) {
  RtTokenPayload hub = rtTokenPayload(hubToken);
  RtTokenPayload acct = rtTokenPayload(accountRTToken);
  if (!hub.decodes || !acct.decodes) return false;
  std::map<std::string, std::string> want;
  for (const RtTokenTeam& t : acct.teams)
    want[t.teamID] = rtTokenTeamEntry(t);
  for (const RtTokenTeam& t : hub.teams) {
    std::optional<TeamServerConf> rec = teamServerOf(t.teamID);
    // The hub token may name teams whose saved record points elsewhere; those say nothing about
    // this hub.
    if (!rec || rec->hub_id != hubID) continue;
    auto it = want.find(t.teamID);
    if (it != want.end() && it->second != rtTokenTeamEntry(t)) return true;
  }
  return false;
}

bool hubRefreshToken(const TeamServerConf& rec) {
  {
    std::lock_guard lk(teamServersMu());
    // Stamped before the request, so the 20 second spacing also covers requests that are still
    // running or that fail.
    st().hubs[rec.hub_id].askedAt = team::teamWallNow();
  }
  HubSignedRecord got;
  Result<std::string> token = hubMemberConnect(rec.team_id, rec.web_url, &got);
  std::lock_guard lk(teamServersMu());
  HubRuntime& h = st().hubs[rec.hub_id];
  if (!token.isOk()) {
    // The earlier token is left in place, so a passing failure does not cut off a link whose token
    // has time left.
    h.lastErr = token.status().message();
    return false;
  }
  // The signed record must show the hub id and key that were saved. On a mismatch the old token is
  // dropped as well, and the message asks the user to save the server again.
  if (got.hub_id != rec.hub_id || got.public_key != rec.public_key) {
    h.lastErr = "the server registered at " + rec.web_url +
                " is no longer the one you saved (hub or key changed) — open Team settings → "
                "Server and save it again";
    h.token.clear();
    return false;
  }
  h.token = *token;
  // The expiry is counted from the local clock at arrival, not read from the token.
  h.tokenExp = team::teamWallNow() + kHubTokenLife;
  h.status = got.status;
  h.movedTo = got.moved_to;
  h.lastErr.clear();
  return true;
}

bool hubRefreshNowFor(const std::string& teamID) {
  const std::string key = rtServerKeyOf(teamID);
  // Teams on the default service have no hub token to refresh.
  if (key.empty() || key == kDefaultServerKey) return false;
  std::optional<TeamServerConf> rec = hubConfFor(key);
  if (!rec) return false;
  if (!hubRefreshToken(*rec)) return false;
  // The restart is handed to its own task, while the token request above has already blocked the
  // caller until it finished.
  goSafe("team-realtime", [] { StartRealtime(); });
  return true;
}

// Sends nothing itself. Clearing askedAt lifts the spacing and ending the token now leaves it no
// time, so the next hubTokenRefreshDue answers true.
void hubForceTokenRefresh(const std::string& teamID) {
  const std::string key = rtServerKeyOf(teamID);
  if (key.empty() || key == kDefaultServerKey) return;
  const SysTime now = team::teamWallNow();
  std::lock_guard lk(teamServersMu());
  auto it = st().hubs.find(key);
  if (it == st().hubs.end()) return;
  it->second.askedAt = SysTime{};
  it->second.tokenExp = now;
}

// Asks the account service, not the hub, for a token for this team. The answer is checked in three
// layers: its signature with the nonce, its ok flag, and the hub record inside it. rec may be null
// and is written only when all of them pass.
Result<std::string> hubMemberConnect(const std::string& teamID, const std::string& webURL,
                                     HubSignedRecord* rec) {
  Result<std::string> nonce = randomNonce();
  if (!nonce.isOk()) return nonce.status();
  const std::string base = accountBaseURL();
  const std::string user = accountUserID();
  nlohmann::ordered_json body;
  body["public_url"] = webURL;
  body["team_id"] = teamID;
  std::vector<std::string> headers = {"Content-Type: application/json", "X-Nonce: " + *nonce,
                                      "X-Hardware-Id: " + MachineFingerprint()};
  if (!user.empty()) headers.push_back("X-User-ID: " + user);
  if (base.empty()) return Status::error("the account service has no address in this build");
  HubHTTPClient client;
  client.timeoutMs = 15000;
  client.maxBody = 1u << 20;
  Result<HubHTTPAnswer> a = client.send("POST", base + "/hub/member-connect", headers, body.dump());
  if (!a.isOk()) return Status::error(base + " is not reachable: " + a.status().message());
  Result<std::string> opened =
      parseServerResponseWith(team::teamServiceTarget().publicKeyHex, a->body, *nonce);
  if (!opened.isOk()) {
    // An error status may come with a plain JSON body that does not verify. Its text serves only
    // as the message of the failure.
    if (a->status >= 400) {
      nlohmann::json raw = nlohmann::json::parse(a->body, nullptr, false);
      if (raw.is_object() && !textOf(raw, "error").empty())
        return Status::error(textOf(raw, "error"));
    }
    return Status::error("the site's answer does not verify: " + opened.status().message());
  }
  nlohmann::json inner = nlohmann::json::parse(*opened, nullptr, false);
  if (!inner.is_object()) return Status::error("malformed answer from the site");
  auto okIt = inner.find("ok");
  // Only a JSON true counts; the number 1 or the text "true" is taken as a refusal.
  const bool ok = okIt != inner.end() && okIt->is_boolean() && okIt->get<bool>();
  if (!ok || a->status >= 400) {
    std::string e = textOf(inner, "error");
    return Status::error(e.empty() ? "HTTP " + std::to_string(a->status) : e);
  }
  Result<std::string> recRaw = base64Decode(textOf(inner, "record_b64"));
  if (!recRaw.isOk()) return Status::error("malformed hub record");
  nlohmann::json r = nlohmann::json::parse(*recRaw, nullptr, false);
  HubSignedRecord got;
  bool reads = r.is_object();
  if (reads) {
    got.typ = textOf(r, "typ");
    got.hub_id = textOf(r, "hub_id");
    got.org_id = textOf(r, "org_id");
    got.org_email = textOf(r, "org_email");
    got.name = textOf(r, "name");
    got.public_url = textOf(r, "public_url");
    got.nats_url = textOf(r, "nats_url");
    got.public_key = textOf(r, "public_key");
    got.fingerprint = textOf(r, "fingerprint");
    got.status = textOf(r, "status");
    got.moved_to = textOf(r, "moved_to");
    got.team_id = textOf(r, "team_id");
    got.user_id = textOf(r, "user_id");
    if (auto it = r.find("v"); it != r.end() && it->is_number_integer()) got.v = it->get<int64_t>();
    if (auto it = r.find("issued_at"); it != r.end() && it->is_number_integer())
      got.issued_at = it->get<int64_t>();
  }
  // The record has to be for this team, this address and, when signed in, this user. Addresses are
  // compared without regard to case.
  if (!reads || got.typ != "hub_record" || got.team_id != teamID ||
      (!user.empty() && got.user_id != user) || toLower(got.public_url) != toLower(webURL))
    return Status::error("the hub record does not match this request");
  if (rec != nullptr) *rec = got;
  return textOf(inner, "rt_token");
}

// Asks the hub itself whether it has moved. An empty string means it answered and has not moved;
// an error means it could not be reached or did not prove its identity.
Result<std::string> hubLiveMovedTo(const TeamServerConf& rec) {
  Result<HubWebURL> u = normalizeHubWebURL(rec.web_url);
  if (!u.isOk()) return u.status();
  // 18 bytes make exactly 24 base64 characters with no padding, so replacing "+" and "/" is enough
  // to put the nonce in a query.
  std::string nonce = base64Encode(randomBytes(18));
  for (char& c : nonce) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  HubHTTPClient client = hubHTTPClientFor(*u);
  // apiTeamServerGet waits for this call, so the timeout limits how long a silent hub holds up the
  // page.
  client.timeoutMs = 3000;
  client.maxBody = 64u << 10;
  Result<HubHTTPAnswer> a =
      client.send("GET", rec.web_url + "/hub/identity?nonce=" + nonce, {}, {});
  if (!a.isOk()) return a.status();
  // A body cut off at the size limit becomes a null value and fails the object check below.
  nlohmann::json j =
      a->truncated ? nlohmann::json() : nlohmann::json::parse(a->body, nullptr, false);
  if (a->status != 200 || !j.is_object()) return Status::error("HTTP " + std::to_string(a->status));
  const std::string movedTo = textOf(j, "moved_to");
  Result<std::string> key = hexDecode(rec.public_key);
  Result<std::string> sig = base64Decode(textOf(j, "sig"));
  // Built from the nonce sent, the saved hub id and address, and the moved_to just received. The
  // parts, their order and the line breaks must match what the hub signed, and including moved_to
  // means a changed target does not verify.
  const std::string signedText = std::string(kHubIdentityLabel) + nonce + "\n" + rec.hub_id + "\n" +
                                 rec.web_url + "\n" + movedTo;
  if (textOf(j, "hub_id") != rec.hub_id || !key.isOk() || key->size() != 32 || !sig.isOk() ||
      !verifySignedPlain(*key, signedText, *sig, "").isOk())
    return Status::error("identity does not verify");
  return movedTo;
}

int64_t teamOutboxPendingFor(const std::string& teamID) {
  int64_t n = 0;
  for (const auto& [project, folder] : teamProjectRootsFor(teamID))
    n += team::teamOutboxPending(folder);
  return n;
}

// Fills the answer in layers: defaults for a team without a hub, then the saved record and last
// known runtime state, then the live check, which may override status and moved_to.
void apiTeamServerGet(web::Response& w, web::Request& r) {
  const std::string teamID = r.queryValue("team_id");
  if (!teamByID(teamID)) {
    writeErr(w, 404, "unknown team");
    return;
  }
  Json out;
  out["ok"] = true;
  out["team_id"] = teamID;
  out["mode"] = "default";
  out["outbox_pending"] = teamOutboxPendingFor(teamID);
  if (std::optional<TeamServerConf> rec = teamServerOf(teamID)) {
    out["mode"] = "hub";
    out["server"] = teamServerToJson(*rec);
    if (std::optional<HubRuntime> h = hubRuntimeOf(rec->hub_id)) {
      out["status"] = h->status;
      out["moved_to"] = h->movedTo;
      out["last_error"] = h->lastErr;
      // For the Team page: whether a token is in hand and until when.
      const bool held = !h->token.empty() && team::teamWallNow() <= h->tokenExp;
      out["token_held"] = held;
      out["token_expires_at"] = held ? formatRFC3339UTC(h->tokenExp) : std::string();
    }
    Result<std::string> moved = hubLiveMovedTo(*rec);
    // A failed live check leaves the last known status standing and shows up only in the identity
    // fields.
    if (moved.isOk() && !moved->empty()) {
      out["status"] = "moved";
      out["moved_to"] = *moved;
    }
    // The live check's outcome, for the Team page.
    out["identity"] = !moved.isOk() ? "failed" : moved->empty() ? "verified" : "moved";
    out["identity_error"] = moved.isOk() ? std::string() : moved.status().message();
  }
  out["connected"] = rtLinkUpFor(teamID);
  writeJSON(w, out);
}

}  // namespace zv::teamrt
