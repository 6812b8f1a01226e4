// The realtime link: one NATS connection (libnats) per realtime server,
// named by its server key ("zorvane" for the hosted realtime service, a hub
// id for a company hub), the second team transport beside the platform link.
//
// A link dials only while an account is signed in (base/account.h: user id
// not "0", account token set) and a realtime token for its server is in hand
// (rtToken() for "zorvane", the hub token of teamrt/servers.h for a hub), and
// only a "tls://" address (any letter case). Its CONNECT carries the client
// name "zorvane-agent", the account user id as user, the account token as
// password and the realtime token as auth token (read at every connect and
// reconnect by the token handler, which records the token's claims). The
// reply inbox prefix is "_INBOX.<user of the token>.<32 hex>" (NewPrefix).
// libnats keeps a recorded connection dialling without end (delays 2, 4, 8,
// 16, 30 s… per attempt, each counted in the sync state); a closed
// connection returns the link to idle, and the next StartRealtime dials it.
//
// Once connected, wire() subscribes per team project the events feed, the
// presence channel and, for a hub team, the hub events, plus the account's
// inbox; the serving task publishes presence and runs an anti-entropy pass
// every 60 s. Team and project ids that are not one subject token are not
// wired (one log line per id and run); such a team counts as not reachable.
//
// libnats 3.4.1 cannot force a reconnect: where one is wanted (a new token of
// the same user, a link that stops answering) the link is closed and dialled
// again; that restart keeps the recorded claims and the permission-redial
// budget (3 per claims text, 10 s apart).
//
// Times of tokens, redial spacing and the membership-ended note come from the
// team wall clock (team::teamWallNow).
//
// Thread-safety: every function is safe from any thread. The links lock
// guards only the registry. Per link, `mu` and `claimsMu` are held for short
// field reads and writes, never together and never across a libnats call,
// another area or a log line; `wireMu` is held for one wiring and may be
// held while `mu` or `claimsMu` is taken. No link lock is held while the
// team servers lock is taken.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/timefmt.h"
#include "projects/teamstub.h"
#include "team/runtime.h"

typedef struct __natsConnection natsConnection;
typedef struct __natsSubscription natsSubscription;

namespace zv::teamrt {

// One libnats connection of a link; closed and destroyed with the last owner.
struct RtConn {
  natsConnection* nc = nullptr;
  uint64_t serial = 0;  // per process; names the connection in a wiring signature
  RtConn() = default;
  RtConn(const RtConn&) = delete;
  RtConn& operator=(const RtConn&) = delete;
  ~RtConn();
  bool connected() const;
};
using RtConnPtr = std::shared_ptr<RtConn>;

// One subscription made by the wiring.
struct RtSub {
  natsSubscription* sub = nullptr;
  RtSub() = default;
  RtSub(const RtSub&) = delete;
  RtSub& operator=(const RtSub&) = delete;
  ~RtSub();
  bool valid() const;
  void unsubscribe();
};
using RtSubPtr = std::shared_ptr<RtSub>;

struct RtCallbacks;

struct RtLink : std::enable_shared_from_this<RtLink> {
  explicit RtLink(std::string k) : key(std::move(k)) {}
  const std::string key;

  std::mutex mu;
  RtConnPtr conn;                           // guarded by mu
  bool started = false;                     // guarded by mu
  std::string dialURL;                      // guarded by mu
  std::string inboxUID;                     // guarded by mu
  std::vector<RtSubPtr> subs;               // guarded by mu
  std::vector<std::string> subKeys;         // guarded by mu
  uint64_t subsConn = 0;                    // guarded by mu: serial of the connection of subs
  bool rewireAll = false;                   // guarded by mu
  std::string wiredSig;                     // guarded by mu
  bool permDenied = false;                  // guarded by mu
  bool noTeamLogged = false;                // guarded by mu
  std::condition_variable_any connChanged;  // with mu: conn was cleared or replaced
  std::vector<std::shared_ptr<RtCallbacks>> callbacks;  // guarded by mu; one per dial, kept

  std::mutex wireMu;

  std::mutex claimsMu;
  std::string connClaims;                          // guarded by claimsMu
  std::optional<std::set<std::string>> connTeams;  // guarded by claimsMu
  SysTime connTokenExp{};                          // guarded by claimsMu
  std::atomic<bool> probing{false};
  std::atomic<bool> antiEntropyBusy{false};
  int permRedials = 0;         // guarded by claimsMu
  SysTime permRedialAt{};      // guarded by claimsMu
  bool permRedialing = false;  // guarded by claimsMu

  void start();
  // start(), keeping the recorded claims and the redial budget on a dial
  // (the close-and-dial stand-in for a forced reconnect).
  void startKeeping(bool keepClaims);
  void stop(const std::string& reason);
  std::string url();
  void hubTokenRefresh();
  void connectAndServe(const std::string& address);
  bool ownsTeam(const std::string& teamID) const;
  std::vector<projects::TeamInfo> teams() const;
  bool teamless(std::string_view token) const;
  std::string tokenInHand() const;
  RtConnPtr getConn();
  bool up();
  void setConnClaims(std::string claims, std::optional<std::set<std::string>> teams, SysTime exp);
  std::string getConnClaims();
  std::optional<std::set<std::string>> getConnTeams();
  SysTime connTokenExpiry();
  // Clears conn, started and subs when conn is still `c`; whether it was.
  bool dropConnIf(const RtConnPtr& c);
};
using RtLinkPtr = std::shared_ptr<RtLink>;

void StartRealtime();
RtLinkPtr rtLinkByKey(const std::string& key, bool create);
std::vector<RtLinkPtr> rtAllLinks();
RtLinkPtr rtLinkForTeam(const std::string& teamID);
RtConnPtr rtConnForTeam(const std::string& teamID);
RtLinkPtr rtLinkOf(natsConnection* nc);
std::vector<std::string> rtServerKeysInUse();
// Stops every link (the daemon's stop, tests).
void rtStopAll(const std::string& reason);

// "_INBOX.<user>.<32 hex>"; the user 1 to 64 of A-Z a-z 0-9 _ -.
Result<std::string> NewPrefix(std::string_view userID);
struct RtInbox {
  std::string prefix;
  std::string userID;
};
Result<RtInbox> rtInboxOption(std::string_view token);
// The reconnect delay of a client attempt number, in milliseconds.
int64_t rtReconnectDelayMs(int attempts);
// Whether an id can stand as one subject token.
bool rtSubjectToken(std::string_view id);

// Wiring, presence and anti-entropy.
void wire(RtLink& l);
void invalidateWiring(RtLink& l);
void publishPresence(RtLink& l);
void rtPublishPresence();
void antiEntropy(const RtLinkPtr& l, const RtConnPtr& c);
// Whether the team's ids can all name subjects (teams that cannot are never
// wired, and count as not reachable).
bool rtTeamSubjectsOK(const std::string& teamID);

// Re-authentication and recovery.
void reconnectWithNewToken(const RtLinkPtr& l, const RtConnPtr& c, const std::string& reason);
bool shouldRenewToken(RtLink& l, std::string_view token);
void rtOnAsyncError(natsConnection* nc, natsSubscription* sub, const std::string& errText,
                    bool authViolation);
void redialAfterPermDenied(const RtLinkPtr& l);
bool takePermRedial(RtLink& l);
void donePermRedial(RtLink& l);
void rtNoteRequestFailed(const std::string& teamID, const Status& err);

// Intake: feed events with the hole rule, the coalesced catch-up, replay
// pages ("team.<t>.proj.<p>.events.replay.<user>", 10 s), presence and the
// inbox notices with their acknowledgement on "notify.ack.pub.<user>".
void rtOnEvent(const std::string& teamID, const std::string& projectID, const std::string& folder,
               std::string_view body);
void rtScheduleCatchUp(const std::string& teamID, const std::string& projectID);
// Whether a catch-up task of the team project runs (diagnostics, tests).
bool rtCatchUpRunning(const std::string& teamID, const std::string& projectID);
Result<team::ReplayResult> rtReplayN(const std::string& teamID, const std::string& projectID,
                                     int64_t after);
Result<team::PageResult> rtReplayPageHW(const std::string& teamID, const std::string& projectID,
                                        int64_t after, int limit, bool withHW);
void rtOnPresence(const std::string& teamID, std::string_view body);
void rtOnInboxVia(natsConnection* nc, std::string_view body);
void rtAckNotificationVia(natsConnection* nc, int64_t id);
void rtNoteMembershipEnded(const std::string& reason);
// The reason of a membership that ended at most 120 s ago; "" otherwise.
std::string rtMembershipJustEnded();

// What tests replace (on their own services object): a subscription that
// fails for its subject, the wait before a reconnection attempt (empty:
// rtReconnectDelayMs) and the liveness probe's time-out
// (teamrt/testing/seams.h).
struct RtSeams {
  std::function<bool(const std::string& subject)> subscribeFails;
  std::function<int64_t(int attempts)> reconnectDelayMs;
  int64_t probeTimeoutMs = 3000;
  int64_t replayTimeoutMs = 10000;
};
const RtSeams& rtSeams();

// Installs the realtime link into the team transport's defaults and the
// account record's hook.
void installRealtime();

}  // namespace zv::teamrt
