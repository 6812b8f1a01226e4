/*
 * Keeps one link per server key and takes it through dial, serve and teardown. StartRealtime works
 * out the keys in use, starts their links and stops the others. On an idle link start() launches
 * connectAndServe on a loop task; on a running one it checks whether the address or the token
 * calls for a new dial. connectAndServe records the connection in `conn`, then serves until `conn`
 * is no longer its own. The libnats callbacks work on the same link, so clearing `conn` under `mu`
 * decides who does the teardown: stop() and dropConnIf() clear it before the close, and the closed
 * callback then finds no match and returns.
 */
#include "teamrt/realtime.h"

#include <curl/curl.h>
#include <nats/nats.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "base/account.h"
#include "base/gosafe.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/tasks.h"
#include "platform/trust.h"
#include "projects/services.h"
#include "team/apply.h"
#include "teamrt/rtlink.h"
#include "teamrt/rttoken.h"
#include "teamrt/servers.h"
#include "teamrt/state.h"
#include "teamrt/syncstate.h"
#include "teamrt/testing/seams.h"

namespace zv::teamrt {

namespace {

// Period of both the presence message and the anti-entropy pass in connectAndServe.
constexpr auto kTick = std::chrono::seconds(60);

// The registry and the run's seams. The links are shared with the callbacks
// of their connections (RtCallbacks), so a link outlives the registry while
// libnats may still call back; links are never removed.
struct RtRegistry {
  std::mutex mu;
  std::map<std::string, RtLinkPtr> links;  // guarded by mu
  RtSeams seams;                           // set before links dial
};

RtRegistry& reg() {
  return projects::services().state<RtRegistry>();
}

// Process-wide: a link's number is unique in the process, across runs.
std::atomic<uint64_t> gConnSerial{0};

// Signed in means all three hold: an account token, a user id, and an id other than the
// placeholder for "no account". start() and hubTokenRefresh() do nothing without it.
bool accountOn() {
  const std::string u = accountUserID();
  return !accountToken().empty() && !u.empty() && u != kNoAccountUserID;
}

// Picks the most specific text there is: the connection's own last error, then the last libnats
// error of the calling thread, then the generic text of `s`. With a null `nc` the first step is
// skipped, as after a failed connect.
std::string errText(natsConnection* nc, natsStatus s) {
  const char* txt = nullptr;
  if (nc != nullptr && natsConnection_GetLastError(nc, &txt) != NATS_OK && txt != nullptr &&
      *txt != '\0')
    return txt;
  // This text belongs to the calling thread and to its latest failed libnats call, so it has to be
  // fetched on the same thread before other libnats calls are made.
  const char* last = nats_GetLastError(nullptr);
  if (last != nullptr && *last != '\0') return last;
  return natsStatus_GetText(s);
}

// The host of a "tls://host:port" address, for the certificate check.
std::string dialHost(const std::string& address) {
  // CURLU_NON_SUPPORT_SCHEME is needed because "tls" is not a scheme curl knows; without it the
  // parse fails. The result is empty when the address cannot be parsed.
  CURLU* u = curl_url();
  std::string host;
  if (u != nullptr &&
      curl_url_set(u, CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h != nullptr) {
      // Copied before curl_free, since curl allocated `h` and the caller owns it.
      host = h;
      curl_free(h);
    }
  }
  if (u != nullptr) curl_url_cleanup(u);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return host;
}

// Runs on a task of its own because the callers are connection callbacks, which must not wait for
// a whole team sync.
void startTeamSync() {
  goSafe("team-sync", [] { team::teamSyncNow(); });
}

}  // namespace

// What libnats calls back with: the link, the address dialled and the token
// the token handler last handed out. One per dial, kept by its link.
struct RtCallbacks {
  // This pointer and the link's `callbacks` list hold each other, so both stay alive after the
  // dial has ended and the raw closure pointer given to libnats stays valid.
  RtLinkPtr link;
  std::string address;
  std::mutex tokMu;
  std::string token;  // guarded by tokMu; must stay put while libnats reads it
  // Set by the first onConnected of this dial, which can be reached from libnats or directly from
  // connectAndServe; a second call returns at once.
  std::atomic<bool> connectedFired{false};
};

// Runs when the last RtConnPtr goes. A raw `nc` copied out of the object is only good while its
// RtConnPtr is held.
RtConn::~RtConn() {
  if (nc != nullptr) {
    natsConnection_Close(nc);
    natsConnection_Destroy(nc);
  }
}

bool RtConn::connected() const {
  return nc != nullptr && natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED;
}

RtSub::~RtSub() {
  if (sub != nullptr) natsSubscription_Destroy(sub);
}

bool RtSub::valid() const {
  return sub != nullptr && natsSubscription_IsValid(sub);
}

void RtSub::unsubscribe() {
  if (sub != nullptr) natsSubscription_Unsubscribe(sub);
}

void setRtSeams(RtSeams s) {
  reg().seams = std::move(s);
}

const RtSeams& rtSeams() {
  return reg().seams;
}

// ---- registry ----------------------------------------------------------

RtLinkPtr rtLinkByKey(const std::string& key, bool create) {
  RtRegistry& r = reg();
  std::lock_guard lk(r.mu);
  auto it = r.links.find(key);
  if (it != r.links.end()) return it->second;
  if (!create) return nullptr;
  auto l = std::make_shared<RtLink>(key);
  r.links[key] = l;
  return l;
}

// Returns a copy, so callers can take link locks or stop links without holding the registry lock.
std::vector<RtLinkPtr> rtAllLinks() {
  RtRegistry& r = reg();
  std::lock_guard lk(r.mu);
  std::vector<RtLinkPtr> out;
  for (const auto& [k, l] : r.links)
    out.push_back(l);
  return out;
}

RtLinkPtr rtLinkForTeam(const std::string& teamID) {
  return rtLinkByKey(rtServerKeyOf(teamID), false);
}

RtConnPtr rtConnForTeam(const std::string& teamID) {
  RtLinkPtr l = rtLinkForTeam(teamID);
  return l ? l->getConn() : nullptr;
}

// Finds the link whose current connection is `nc`. A connection that its link has already dropped
// gives null, as does a null `nc`.
RtLinkPtr rtLinkOf(natsConnection* nc) {
  if (nc == nullptr) return nullptr;
  for (const RtLinkPtr& l : rtAllLinks()) {
    RtConnPtr c = l->getConn();
    if (c && c->nc == nc) return l;
  }
  return nullptr;
}

// Collects the keys of all known teams, then decides separately about the default server. The
// result is sorted and free of duplicates because it comes out of a set; StartRealtime's binary
// search depends on that.
std::vector<std::string> rtServerKeysInUse() {
  bool anyHub = false;
  {
    std::lock_guard lk(teamServersMu());
    loadTeamServersLocked();
    for (const auto& [team, rec] : teamServersTableLocked())
      if (!rec.hub_id.empty()) anyHub = true;
  }
  std::set<std::string> keys;
  for (const TeamInfo& t : knownTeams())
    keys.insert(rtServerKeyOf(t.teamID));
  const std::string def(kDefaultServerKey);
  // No known team uses the default server, so the token decides. If it decodes, one of its teams
  // must map to the default key. If it does not decode but is there, the default server counts as
  // in use only when no team record names a hub.
  if (!keys.count(def)) {
    const std::string tok = zv::rtToken();
    RtTokenPayload p = rtTokenPayload(tok);
    if (p.decodes) {
      for (const RtTokenTeam& t : p.teams)
        if (rtServerKeyOf(t.teamID) == def) keys.insert(def);
    } else if (!tok.empty() && !anyHub) {
      keys.insert(def);
    }
  }
  return {keys.begin(), keys.end()};
}

// Can be called again at any time: a link that is already running keeps its connection unless its
// address or token changed. Links whose key is no longer in use are stopped but stay in the
// registry.
void StartRealtime() {
  std::vector<std::string> keys = rtServerKeysInUse();
  for (const std::string& k : keys)
    rtLinkByKey(k, true)->start();
  for (const RtLinkPtr& l : rtAllLinks())
    if (!std::binary_search(keys.begin(), keys.end(), l->key))
      l->stop("no team uses this server any more");
}

void rtStopAll(const std::string& reason) {
  for (const RtLinkPtr& l : rtAllLinks())
    l->stop(reason);
}

// ---- link answers (the queries of teamrt/rtlink.h) ---------------------

std::string rtServerKeyOf(const std::string& teamID) {
  std::optional<TeamServerConf> rec = teamServerOf(teamID);
  if (rec && !rec->hub_id.empty()) return rec->hub_id;
  return std::string(kDefaultServerKey);
}

// True only if the link of each key in use is up. With no key in use the answer is false, and so
// it is when a key has no link yet.
bool rtLinkUp() {
  std::vector<std::string> keys = rtServerKeysInUse();
  if (keys.empty()) return false;
  for (const std::string& k : keys) {
    RtLinkPtr l = rtLinkByKey(k, false);
    if (!l || !l->up()) return false;
  }
  return true;
}

// Needs more than a live connection: a team whose ids cannot form subjects is never wired, so it
// is reported as down even on a healthy link.
bool rtLinkUpFor(const std::string& teamID) {
  RtLinkPtr l = rtLinkForTeam(teamID);
  return l && l->up() && rtTeamSubjectsOK(teamID);
}

// True as soon as a connection is recorded, even while libnats is still dialling; rtLinkUpFor is
// the stricter question.
bool rtLinkExistsFor(const std::string& teamID) {
  RtLinkPtr l = rtLinkForTeam(teamID);
  return l && l->getConn() != nullptr;
}

// ---- inbox prefix and delays -------------------------------------------

Result<std::string> NewPrefix(std::string_view userID) {
  // The id becomes one token of a subject, so a dot or wildcard would change the subject's shape.
  // "u_7-a" passes; "a.b", an empty id and one of 65 characters are refused.
  bool ok = !userID.empty() && userID.size() <= 64;
  for (char c : userID)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) ok = false;
  if (!ok)
    return Status::invalidArgument("rtinbox: user id " + quoteQ(userID) +
                                   " cannot name a reply inbox");
  // 16 random bytes become 32 hex digits, so two dials of the same user do not share a reply
  // inbox.
  Result<std::string> rnd = team::teamRandom(16);
  if (!rnd.isOk()) return Status::error("rtinbox: " + rnd.status().message());
  return "_INBOX." + std::string(userID) + "." + hexEncode(*rnd);
}

// The user comes from the token, not from the account record, and is returned beside the prefix so
// that the link can record whom the prefix was made for.
Result<RtInbox> rtInboxOption(std::string_view token) {
  RtTokenPayload p = rtTokenPayload(token);
  if (!p.decodes)
    return Status::invalidArgument("the rt_token names no user: no reply inbox can be granted");
  Result<std::string> prefix = NewPrefix(p.userID);
  if (!prefix.isOk()) return prefix.status();
  const std::string& s = *prefix;
  if (s.empty() || s.find_first_of("*>") != std::string::npos || s.back() == '.')
    return Status::invalidArgument("nats: invalid custom prefix");
  return RtInbox{*prefix, p.userID};
}

// Doubles from 2 s for each attempt and stops at 30 s: attempt 0 gives 2000, 3 gives 16000, and 4
// reaches 32000, which is cut to 30000. The loop ends once the cap is passed, so a huge count
// costs nothing and cannot overflow; a negative count is treated as 0.
int64_t rtReconnectDelayMs(int attempts) {
  int64_t d = 2000;
  for (int i = 0; i < std::max(0, attempts) && d < 30000; ++i)
    d *= 2;
  return std::min<int64_t>(d, 30000);
}

// Refuses what would split a subject, act as a wildcard or break the protocol line: "p1" passes,
// "a.b", "p 1" and "*" do not.
bool rtSubjectToken(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    auto u = static_cast<unsigned char>(c);
    if (c == '.' || c == '*' || c == '>' || std::isspace(u) || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

// ---- link fields ---------------------------------------------------------

bool RtLink::ownsTeam(const std::string& teamID) const {
  return rtServerKeyOf(teamID) == key;
}

std::vector<TeamInfo> RtLink::teams() const {
  std::vector<TeamInfo> out;
  for (TeamInfo& t : knownTeams())
    if (ownsTeam(t.teamID)) out.push_back(std::move(t));
  return out;
}

// True only for a token that decodes and names no team of this server. One that does not decode
// gives false, so "unreadable" is not mistaken for "no team".
bool RtLink::teamless(std::string_view token) const {
  RtTokenPayload p = rtTokenPayload(token);
  if (!p.decodes) return false;
  for (const RtTokenTeam& t : p.teams)
    if (ownsTeam(t.teamID)) return false;
  return true;
}

std::string RtLink::tokenInHand() const {
  return key == kDefaultServerKey ? zv::rtToken() : hubTokenInHand(key);
}

RtConnPtr RtLink::getConn() {
  std::lock_guard lk(mu);
  return conn;
}

// The fields are copied under `mu` and the connection is asked after the lock is released, because
// no libnats call is made under a link lock. A denied permission counts as down even while the
// connection itself stands.
bool RtLink::up() {
  RtConnPtr c;
  bool denied = false;
  {
    std::lock_guard lk(mu);
    c = conn;
    denied = permDenied;
  }
  return c && !denied && c->connected();
}

void RtLink::setConnClaims(std::string claims, std::optional<std::set<std::string>> ts,
                           SysTime exp) {
  std::lock_guard lk(claimsMu);
  // The redial budget belongs to one claims text, so different claims start a fresh count. The
  // comparison has to come before the move below.
  if (claims != connClaims) permRedials = 0;
  connClaims = std::move(claims);
  connTeams = std::move(ts);
  connTokenExp = exp;
}

std::string RtLink::getConnClaims() {
  std::lock_guard lk(claimsMu);
  return connClaims;
}

std::optional<std::set<std::string>> RtLink::getConnTeams() {
  std::lock_guard lk(claimsMu);
  return connTeams;
}

SysTime RtLink::connTokenExpiry() {
  std::lock_guard lk(claimsMu);
  return connTokenExp;
}

// Lets go of `c` only if it is still the current connection, so a caller with an outdated pointer
// cannot tear down a newer dial. It does not close `c`; the caller does that afterwards, and the
// callbacks then stay silent.
bool RtLink::dropConnIf(const RtConnPtr& c) {
  std::vector<RtSubPtr> old;
  {
    std::lock_guard lk(mu);
    if (!c || conn != c) return false;
    conn.reset();
    started = false;
    old.swap(subs);
    subKeys.clear();
  }
  // Wakes the serving task, which leaves its loop when it sees that `conn` is no longer its own.
  connChanged.notify_all();
  return true;  // `old` ends here, outside the lock
}

// ---- start, stop, address -----------------------------------------------

std::string RtLink::url() {
  std::string addr;
  if (key == kDefaultServerKey) {
    addr = realtimeURL();
  } else if (std::optional<TeamServerConf> rec = hubConfFor(key)) {
    addr = rec->nats_url;
  }
  if (!addr.empty() && !hasPrefix(toLower(trimSpace(addr)), "tls://")) {
    logf(
        "[team] realtime URL {} is not tls:// — REFUSING to connect. The rt_token is a bearer "
        "credential and this build will not put it on an unencrypted link.",
        quoteQ(addr));
    return {};
  }
  return addr;
}

void RtLink::hubTokenRefresh() {
  if (key == kDefaultServerKey || !accountOn()) return;
  if (!hubTokenRefreshDue(key)) return;
  std::optional<TeamServerConf> rec = hubConfFor(key);
  if (!rec) return;
  // The refresh runs in the background, so the current start() goes on with the token it has. A
  // successful refresh calls StartRealtime, which lets the link pick up the new token. The record
  // is captured by value because the task outlives this call.
  goSafe("team-hub-token", [rec = *rec] {
    if (hubRefreshToken(rec)) StartRealtime();
  });
}

void RtLink::start() {
  startKeeping(false);
}

void RtLink::startKeeping(bool keepClaims) {
  // Everything from here to the lock reads other areas (account, server records, tokens), so it is
  // done before `mu` is taken.
  hubTokenRefresh();
  const std::string addr = url();
  const std::string token = tokenInHand();
  if (addr.empty() || !accountOn() || token.empty()) return;
  if (teamless(token)) {
    RtConnPtr c;
    bool st = false, was = false;
    {
      std::lock_guard lk(mu);
      c = conn;
      st = started;
      was = noTeamLogged;
      // Remembers that the "no team yet" line was written, so repeated starts log it once; a later
      // start with a usable token clears the flag.
      noTeamLogged = true;
    }
    if (!st || !c) {
      if (!was)
        logf(
            "[team] realtime {}: no team yet — will connect when a team appears (the rt_token "
            "names none, and the service would refuse it)",
            key);
      return;
    }
    logf(
        "[team] realtime {}: the rt_token no longer carries any team of this server — closing "
        "the link; will connect again when a team appears",
        key);
    // `conn` is left in place here, unlike in stop(), so that onClosed finds its match and does
    // the teardown and state change.
    natsConnection_Close(c->nc);
    return;
  }
  const std::string claims = rtTokenClaims(token);
  bool launch = false;
  RtConnPtr c;
  std::string du;
  {
    std::lock_guard lk(mu);
    noTeamLogged = false;
    // `started` is tested and set under one lock, so of two concurrent calls only one launches a
    // serving task.
    if (!started) {
      started = true;
      dialURL = addr;
      launch = true;
    } else {
      c = conn;
      du = dialURL;
    }
  }
  if (launch) {
    // A plain dial forgets the previous claims; until the token handler records new ones, the
    // claims comparison further down is skipped. A dial that keeps them also keeps the redial
    // count.
    if (!keepClaims) setConnClaims("", std::nullopt, SysTime{});
    // The task holds its own reference, so the link lives at least as long as connectAndServe.
    RtLinkPtr self = shared_from_this();
    projects::services().startLoop("rt-serve",
                                   [self, addr](std::stop_token) { self->connectAndServe(addr); });
    return;
  }
  if (!c) return;  // still dialling
  if (!du.empty() && du != addr) {
    logf("[team] realtime {}: the server address changed ({} → {}) — reconnecting there", key, du,
         addr);
    // Dropping before closing clears `started`, so the start() below can dial, and makes the old
    // connection's callbacks return without touching the new dial.
    dropConnIf(c);
    natsConnection_Close(c->nc);
    start();
    return;
  }
  const std::string was = getConnClaims();
  // Empty claims on either side mean there is nothing to compare, for instance before the first
  // CONNECT has asked for a token.
  if (!was.empty() && !claims.empty() && was != claims) {
    reconnectWithNewToken(shared_from_this(), c, "the rt_token now carries a different team set");
    return;
  }
  // The claims are unchanged, so only the age of the token this link authenticated with is left as
  // a reason to dial again.
  if (shouldRenewToken(*this, token))
    reconnectWithNewToken(shared_from_this(), c,
                          "the rt_token this link authenticated with expires in less than 2m0s");
}

void RtLink::stop(const std::string& reason) {
  RtConnPtr c;
  std::string du;
  std::vector<RtSubPtr> old;
  {
    std::lock_guard lk(mu);
    c = std::move(conn);
    conn.reset();
    started = false;
    old.swap(subs);
    subKeys.clear();
    wiredSig.clear();
    // Taken before the lock is released, so the sync state is forgotten for the address of this
    // dial even if another start follows at once.
    du = dialURL;
  }
  connChanged.notify_all();
  // The subscriptions are destroyed before their connection is closed, and outside `mu`, since
  // both are libnats calls.
  old.clear();
  if (c) {
    logf("[team] realtime {}: closing the link ({})", key, reason);
    natsConnection_Close(c->nc);
  }
  teamSyncForget(key, du);
}

// ---- the connection's callbacks -------------------------------------------

namespace {

RtCallbacks* cbOf(void* closure) {
  return static_cast<RtCallbacks*>(closure);
}

const char* onToken(void* closure) {
  RtCallbacks* cb = cbOf(closure);
  RtLink& l = *cb->link;
  // Reads the token afresh each time, so a reconnect uses the newest one, and records its claims
  // together with it. The recorded claims therefore describe what was last offered to the server.
  std::string tok = l.tokenInHand();
  std::optional<SysTime> exp = rtTokenExp(tok);
  l.setConnClaims(rtTokenClaims(tok), rtTokenTeamSet(tok), exp ? *exp : SysTime{});
  std::lock_guard lk(cb->tokMu);
  cb->token = std::move(tok);
  // The returned pointer stays valid after the lock is released because the string lives in `cb`
  // and changes only at the next call of this handler.
  return cb->token.c_str();
}

int64_t onDelay(natsConnection*, int attempts, void* closure) {
  // libnats asks for a delay once per attempt, which makes this the place to count attempts for
  // the sync state.
  teamSyncNoteAttempt(cbOf(closure)->link->key);
  const RtSeams& seams = rtSeams();
  return seams.reconnectDelayMs ? seams.reconnectDelayMs(attempts) : rtReconnectDelayMs(attempts);
}

bool isLinkConn(RtLink& l, natsConnection* nc) {
  RtConnPtr c = l.getConn();
  return c && c->nc == nc;
}

void onConnected(natsConnection* nc, void* closure) {
  RtCallbacks* cb = cbOf(closure);
  if (cb->connectedFired.exchange(true)) return;
  RtLink& l = *cb->link;
  {
    std::lock_guard lk(l.mu);
    // A new connection starts without a permission verdict; a leftover flag would keep up() false.
    l.permDenied = false;
  }
  teamSyncSet(l.key, true, cb->address);
  logf("[team] realtime connected {} ({}) as {}", cb->address, l.key, teamAuthorIdentity());
  (void)nc;
  wire(l);
  startTeamSync();
}

void onReconnected(natsConnection* nc, void* closure) {
  RtCallbacks* cb = cbOf(closure);
  RtLink& l = *cb->link;
  {
    std::lock_guard lk(l.mu);
    l.permDenied = false;
  }
  teamSyncSet(l.key, true, cb->address);
  char buf[512] = {0};
  // The server reached may differ from the address dialled, so it is asked for the log line. The
  // sync state keeps using the dialled address.
  std::string now =
      natsConnection_GetConnectedUrl(nc, buf, sizeof buf) == NATS_OK ? buf : cb->address;
  logf("[team] realtime reconnected {} ({}) — Team writes resume", now, l.key);
  // The old wiring has to be marked stale first, or wire() could take the link for already wired
  // and skip the work.
  invalidateWiring(l);
  wire(l);
  startTeamSync();
}

void onDisconnected(natsConnection* nc, void* closure) {
  RtCallbacks* cb = cbOf(closure);
  RtLink& l = *cb->link;
  // A connection this side let go of (closed to dial again, or stopped)
  // says nothing and reports nothing: the new dial's lines tell the story,
  // and a stopped link's sync state stays forgotten.
  if (!isLinkConn(l, nc)) return;
  teamSyncSet(l.key, false, cb->address);
  const char* txt = nullptr;
  natsStatus s = natsConnection_GetLastError(nc, &txt);
  if (s != NATS_OK)
    logf(
        "[team] realtime {} DISCONNECTED ({}) — Team writes on this server are refused until the "
        "link is back",
        l.key, txt != nullptr && *txt != '\0' ? txt : natsStatus_GetText(s));
  else
    logf(
        "[team] realtime {} reconnecting with the new rt_token — Team writes on this server are "
        "refused until the link is back",
        l.key);
}

void onClosed(natsConnection* nc, void* closure) {
  RtCallbacks* cb = cbOf(closure);
  RtLinkPtr lp = cb->link;
  RtLink& l = *lp;
  // Token and teams are looked up before `mu` is taken, since both lead into other areas.
  const std::string tok = l.tokenInHand();
  const bool teamlessNow = l.teamless(tok);
  RtConnPtr dropped;
  std::vector<RtSubPtr> old;
  {
    std::lock_guard lk(l.mu);
    // No match means that stop() or dropConnIf() has already done the teardown, or that the
    // connection was never recorded.
    if (!l.conn || l.conn->nc != nc) return;
    dropped = std::move(l.conn);
    l.conn.reset();
    l.started = false;
    old.swap(l.subs);
    l.subKeys.clear();
    if (teamlessNow) l.noTeamLogged = true;
  }
  l.connChanged.notify_all();
  teamSyncSet(l.key, false, cb->address);
  const char* txt = nullptr;
  natsStatus s = natsConnection_GetLastError(nc, &txt);
  const std::string last = s != NATS_OK && txt != nullptr ? txt : "";
  // Checks the text as well as the status, because a refused login can also arrive as a server
  // message. The result only chooses the log line; the teardown above is the same either way.
  const bool auth = s == NATS_CONNECTION_AUTH_FAILED ||
                    toLower(last).find("authorization violation") != std::string::npos;
  std::optional<SysTime> exp = rtTokenExp(tok);
  if (auth && !rtMembershipJustEnded().empty()) {
    // expected: the membership ended
  } else if (auth && exp && *exp < team::teamWallNow()) {
    logf(
        "[team] realtime {} refused this identity: the rt_token expired at {} — a fresh one "
        "comes with the next heartbeat",
        l.key, formatRFC3339UTC(*exp));
  } else if (teamlessNow) {
    logf(
        "[team] realtime {}: no team yet — will connect when a team appears (the rt_token names "
        "none)",
        l.key);
  } else if (auth) {
    logf(
        "[team] realtime {} refused this identity ({}) although the rt_token names a team and "
        "has not expired: the membership was revoked after the token was minted, or the service "
        "does not trust this build's signing key — will retry at the next heartbeat",
        l.key, last);
  } else {
    logf("[team] realtime {} connection closed — will reconnect at the next heartbeat", l.key);
  }
  // The connection object is let go on a task of its own, not on libnats's
  // callback thread that is closing it.
  goSafe("rt-closed", [dropped = std::move(dropped), old = std::move(old)]() mutable {
    old.clear();
    dropped.reset();
  });
}

// The closure is not used: the handler passes the raw connection on, with its text and whether it
// was a login refusal.
void onAsyncErr(natsConnection* nc, natsSubscription* sub, natsStatus err, void*) {
  if (err == NATS_OK) return;
  const std::string text = errText(nc, err);
  const bool auth = err == NATS_CONNECTION_AUTH_FAILED ||
                    toLower(text).find("authorization violation") != std::string::npos;
  rtOnAsyncError(nc, sub, text, auth);
}

}  // namespace

void RtLink::connectAndServe(const std::string& address) {
  teamSyncSet(key, false, address);
  // Returns the link to idle after a failed dial. Without it `started` would stay true and later
  // starts would take the link for still dialling.
  const auto stopped = [this] {
    std::lock_guard lk(mu);
    started = false;
  };
  Result<RtInbox> inbox = rtInboxOption(tokenInHand());
  if (!inbox.isOk()) {
    logf("[team] realtime {} not dialled: {} — will try again at the next heartbeat", key,
         inbox.status().message());
    teamSyncSet(key, false, address);
    stopped();
    return;
  }
  auto cbOwned = std::make_shared<RtCallbacks>();
  RtCallbacks* cb = cbOwned.get();
  cb->link = shared_from_this();
  cb->address = address;
  {
    std::lock_guard lk(mu);
    // Stored before libnats gets the raw pointer, and kept after the dial, so a late callback
    // still finds its closure.
    callbacks.push_back(std::move(cbOwned));
  }
  // libnats reads the scheme in lower case only.
  std::string dial(trimSpace(address));
  if (hasPrefix(toLower(dial), "tls://")) dial = "tls://" + dial.substr(6);
  natsOptions* o = nullptr;
  natsStatus s = natsOptions_Create(&o);
  const std::string user = accountUserID();
  const std::string pass = accountToken();
  const std::string ca = platform::trustStoreFile();
  const std::string host = dialHost(dial);
  // Each step runs only if the ones before it succeeded, so `s` ends up holding the first failure
  // and no connect is tried with half-set options.
  if (s == NATS_OK) s = natsOptions_SetURL(o, dial.c_str());
  if (s == NATS_OK) s = natsOptions_SetTimeout(o, 10000);
  if (s == NATS_OK) {
    s = natsOptions_SetSecure(o, true);
    if (s == NATS_OK && !ca.empty()) s = natsOptions_LoadCATrustedCertificates(o, ca.c_str());
    if (s == NATS_OK && !host.empty()) s = natsOptions_SetExpectedHostname(o, host.c_str());
  }
  // The prefix is fixed for the life of the connection, while the token is read again at each
  // reconnect.
  if (s == NATS_OK) s = natsOptions_SetCustomInboxPrefix(o, inbox->prefix.c_str());
  if (s == NATS_OK) s = natsOptions_SetName(o, "zorvane-agent");
  if (s == NATS_OK) s = natsOptions_SetUserInfo(o, user.c_str(), pass.c_str());
  if (s == NATS_OK) s = natsOptions_SetTokenHandler(o, onToken, cb);
  if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(o, true, onConnected, cb);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(o, -1);
  // Pings go out every 15 s and two may stay unanswered, so a server that falls silent is noticed
  // even when no traffic is due.
  if (s == NATS_OK) s = natsOptions_SetPingInterval(o, 15000);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(o, 2);
  if (s == NATS_OK) s = natsOptions_SetCustomReconnectDelay(o, onDelay, cb);
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(o, onAsyncErr, cb);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(o, onReconnected, cb);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(o, onDisconnected, cb);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(o, onClosed, cb);
  natsConnection* nc = nullptr;
  if (s == NATS_OK) s = natsConnection_Connect(&nc, o);
  // NATS_NOT_YET_CONNECTED is no failure: the first try did not succeed, but libnats keeps
  // dialling and calls onConnected later. The text is read before further libnats calls can
  // replace it.
  const std::string why = s == NATS_OK || s == NATS_NOT_YET_CONNECTED ? "" : errText(nullptr, s);
  // The connection works on its own copy of the options, so they can go whether the connect
  // succeeded or not.
  if (o != nullptr) natsOptions_Destroy(o);
  if (nc == nullptr || (s != NATS_OK && s != NATS_NOT_YET_CONNECTED)) {
    if (nc != nullptr) natsConnection_Destroy(nc);
    logf("[team] realtime {} connect failed: {}", key, why);
    teamSyncSet(key, false, address);
    stopped();
    return;
  }
  auto mine = std::make_shared<RtConn>();
  mine->nc = nc;
  mine->serial = ++gConnSerial;
  {
    std::lock_guard lk(mu);
    // Check and record share one lock with onClosed. Either the connection is already closed and
    // is not recorded, or a later close finds it in `conn` and clears it. Recording a closed one
    // would leave the link stuck on it.
    if (natsConnection_IsClosed(nc)) {
      started = false;
    } else {
      conn = mine;
      inboxUID = inbox->userID;
    }
  }
  if (!isLinkConn(*this, nc)) {
    logf(
        "[team] realtime {} connection closed before it could be recorded — will reconnect at "
        "the next heartbeat",
        key);
    return;
  }
  if (s == NATS_OK) onConnected(nc, cb);  // a first dial that succeeded at once

  std::stop_token stop = platform::thisTaskStopToken();
  publishPresence(*this);
  auto nextPresence = std::chrono::steady_clock::now() + kTick;
  auto nextCheck = nextPresence;
  while (true) {
    {
      std::unique_lock lk(mu);
      // Wakes at the nearer deadline, on a stop request, or when `conn` changes. Since `mine`
      // keeps this connection alive, the pointer comparison cannot be fooled by a new object at
      // the same address.
      connChanged.wait_until(lk, stop, std::min(nextPresence, nextCheck),
                             [&] { return conn != mine; });
      if (stop.stop_requested() || conn != mine) break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextPresence) {
      publishPresence(*this);
      // Counted from this wake-up, not from the missed deadline: a wake 3 s late moves the next
      // message 3 s too, and a long sleep does not cause a burst.
      nextPresence = now + kTick;
    }
    if (now >= nextCheck) {
      antiEntropy(shared_from_this(), mine);
      nextCheck = now + kTick;
    }
  }
}

// From here on the team transport asks these two functions whether its links are up, and the
// account record's hook calls StartRealtime.
void installRealtime() {
  team::setTeamLinkDefaults(rtLinkUp, rtLinkUpFor);
  setAccountRealtimeHook(StartRealtime);
}

}  // namespace zv::teamrt
