// Keeping a realtime link's permissions in step with the token in hand, and
// recovering a live link that went wrong: permission and authorization
// errors, a link that stops answering.
#include <nats/nats.h>

#include "base/gosafe.h"
#include "base/log.h"
#include "base/text.h"
#include "teamrt/realtime.h"
#include "teamrt/rttoken.h"
#include "teamrt/syncstate.h"

namespace zv::teamrt {

namespace {

// shouldRenewToken acts only when the connection's token has this long or less left, or has
// already expired.
constexpr auto kRenewWindow = std::chrono::seconds(120);
constexpr auto kPermRedialSpacing = std::chrono::seconds(10);
constexpr int kPermRedials = 3;

std::string dialURLOf(RtLink& l) {
  std::lock_guard lk(l.mu);
  return l.dialURL;
}

// The close-and-dial stand-in for a forced reconnect (libnats has none): the
// connection is let go and closed (its handlers then say nothing), and the
// link dials again keeping the recorded claims and the redial budget.
void closeAndDial(const RtLinkPtr& l, const RtConnPtr& c) {
  // Team sync is marked down before the connection goes, so the state does not claim a live link
  // while it is being closed and redialled.
  teamSyncSet(l->key, false, dialURLOf(*l));
  l->dropConnIf(c);
  natsConnection_Close(c->nc);
  l->startKeeping(true);
}

}  // namespace

// Compares two expiries: that of the token the connection was made with and that of the token in
// hand. With 90 seconds left on the connection and a token in hand that ends eight minutes later,
// the answer is true. If both end at the same moment it is false, since a redial with that token
// would gain no time.
bool shouldRenewToken(RtLink& l, std::string_view token) {
  const SysTime was = l.connTokenExpiry();
  // A zero time means no expiry is recorded for the connection, so there is nothing to measure
  // against.
  if (was == SysTime{}) return false;
  if (was - team::teamWallNow() > kRenewWindow) return false;
  std::optional<SysTime> now = rtTokenExp(token);
  return now && *now > was;
}

void reconnectWithNewToken(const RtLinkPtr& l, const RtConnPtr& c, const std::string& reason) {
  logf(
      "[team] realtime {}: {} — reconnecting so the service grants the permissions of the token "
      "in hand",
      l->key, reason);
  std::string uid;
  {
    std::lock_guard lk(l->mu);
    uid = l->inboxUID;
  }
  RtTokenPayload p = rtTokenPayload(l->tokenInHand());
  // The reply inbox belongs to one user, so a changed user takes the full start() path instead of
  // closeAndDial, which keeps the recorded claims. A token that does not decode has no user to
  // compare and takes the ordinary path.
  if (p.decodes && p.userID != uid) {
    logf(
        "[team] realtime {}: the rt_token is for another user — closing the link and dialling "
        "again with that user's reply inbox",
        l->key);
    l->dropConnIf(c);
    natsConnection_Close(c->nc);
    l->start();
    return;
  }
  closeAndDial(l, c);
}

void rtOnAsyncError(natsConnection* nc, natsSubscription* sub, const std::string& errText,
                    bool authViolation) {
  const std::string subject = sub != nullptr && natsSubscription_GetSubject(sub) != nullptr
                                  ? natsSubscription_GetSubject(sub)
                                  : "";
  RtLinkPtr l = rtLinkOf(nc);
  if (authViolation) {
    if (const std::string why = rtMembershipJustEnded(); !why.empty()) {
      logf(
          "[team] realtime: the link was dropped because {} — this is expected, nothing is wrong "
          "with this build; it will reconnect at the next heartbeat",
          why);
      RtConnPtr c = l ? l->getConn() : nullptr;
      // The handle is compared first because the link may already hold a newer connection, which
      // must stay open. The lambda's copy of c keeps the connection object alive until the close
      // returns.
      if (c && c->nc == nc) goSafe("rt-close-after-revoke", [c] { natsConnection_Close(c->nc); });
      return;
    }
  }
  if (toLower(errText).find("permissions violation") == std::string::npos || !l) {
    logf("[team] realtime error: {} (subject {})", errText, quoteQ(subject));
    return;
  }
  std::string du;
  {
    std::lock_guard lk(l->mu);
    l->permDenied = true;
    // With an empty signature the next wire() cannot take its early return, so the subscriptions
    // are looked at again.
    l->wiredSig.clear();
    du = l->dialURL;
  }
  logf(
      "[team] realtime PERMISSION DENIED on {} ({}, subject {}) — this binary and the realtime "
      "service disagree on the Team contract: update Zorvane, or sign in again to refresh the "
      "rt_token. Team writes on that server are refused until then.",
      l->key, errText, quoteQ(subject));
  teamSyncSet(l->key, false, du);
  goSafe("rt-perm-redial", [l] { redialAfterPermDenied(l); });
}

void redialAfterPermDenied(const RtLinkPtr& l) {
  RtConnPtr c = l->getConn();
  const std::string token = l->tokenInHand();
  // takePermRedial comes last because a true answer spends one redial; the cheaper checks must not
  // use up the budget.
  if (!c || token.empty() || l->teamless(token) || !c->connected() || !takePermRedial(*l)) return;
  reconnectWithNewToken(l, c, "subjects refused although the token in hand names the team");
  donePermRedial(*l);
}

// Grants one redial at a time, at least 10 seconds apart, three in total. After a grant at 0 s, a
// call at 5 s is refused and one at 10 s passes if the first redial is done. donePermRedial clears
// only the busy flag, so the count stays spent.
bool takePermRedial(RtLink& l) {
  const SysTime now = team::teamWallNow();
  std::lock_guard lk(l.claimsMu);
  if (l.permRedialing || l.permRedials >= kPermRedials) return false;
  if (l.permRedialAt != SysTime{} && now - l.permRedialAt < kPermRedialSpacing) return false;
  ++l.permRedials;
  l.permRedialAt = now;
  l.permRedialing = true;
  return true;
}

void donePermRedial(RtLink& l) {
  std::lock_guard lk(l.claimsMu);
  l.permRedialing = false;
}

void rtNoteRequestFailed(const std::string& teamID, const Status& err) {
  if (!err.isTimeout()) return;
  RtLinkPtr l = rtLinkForTeam(teamID);
  RtConnPtr c = l ? l->getConn() : nullptr;
  if (!c || !c->connected()) return;
  bool expected = false;
  // Many requests can time out together; the exchange lets one of them start the probe and the
  // rest return.
  if (!l->probing.compare_exchange_strong(expected, true)) return;
  goSafe("rt-liveness", [l, c] {
    // The flush waits for a ping to be answered, which tells a slow request apart from a dead
    // link.
    natsStatus s = natsConnection_FlushTimeout(c->nc, rtSeams().probeTimeoutMs);
    if (s == NATS_OK) {
      l->probing = false;
      return;
    }
    logf(
        "[team] realtime {}: a request timed out and the link does not answer a ping ({}) — "
        "dropping it and reconnecting; Team writes on this server are refused until it is back",
        l->key, natsStatus_GetText(s));
    closeAndDial(l, c);
    // Cleared only after the redial has been started, so timeouts during the close do not launch a
    // second one.
    l->probing = false;
  });
}

}  // namespace zv::teamrt
