// The team keys between devices: the device's public key registered with
// the cloud, requests for missing keys, deliveries sealed for the asking
// device, and received deliveries checked against the team's verifiers.
//
// The delivery plaintext (JSON): {"team_id", "device_id", "keys": [{"v",
// "key"}]} with every version from 1 up to the one asked for, each key as
// standard base64 of its 32 bytes, ascending; sealed in the envelope of
// reports/seal.h under the team-key labels (team/labels.h) with the
// receiving device's id as envelope id, "keys" as project and one recipient.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/gosafe.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/servicerequest.h"
#include "base/text.h"
#include "pfteam/pfteam.h"
#include "reports/seal.h"
#include "team/apply.h"
#include "team/hierarchy.h"
#include "team/labels.h"
#include "team/lookup.h"
#include "teamrt/state.h"

namespace zv::pfteam {

namespace {

// keyCtx() starts a fresh ten seconds for each call to the link, so a pass of syncKeys() over
// several teams can last well beyond ten seconds in all.
constexpr auto kKeyDeadline = std::chrono::seconds(10);
constexpr std::string_view kKeysProject = "keys";

// The same tags serve sealing in deliver() and opening in openDelivery(), so the two directions
// cannot drift apart.
const reports::SealTags& teamKeySealTags() {
  static const reports::SealTags tags{team::kTeamKeySealVersion, team::kTeamKeyContentLabel,
                                      team::kTeamKeyWrapLabel, team::kTeamKeyWrapInfo,
                                      team::kTeamKeySealKind};
  return tags;
}

CallContext keyCtx() {
  return CallContext::background().withTimeout(kKeyDeadline);
}

std::string teamLine(const std::string& teamID, const std::string& text) {
  return "team " + teamID + ": " + text;
}

}  // namespace

// Works in three steps: register this device's public key if it changed, ask for the current key
// of each team that lacks it here, then answer the requests waiting in teams where this device is
// a giver. Without a key pair or a successful registration the pass ends; trouble with one team is
// logged and the loop goes on.
void pfTeamRT::syncKeys() {
  Result<team::DeviceKeyPair> kp = deps_.kp();
  if (!kp.isOk()) {
    logLine("team keys: no device key pair (" + kp.message() + ")");
    return;
  }
  const std::string pub = base64Encode(kp->publicKey);
  bool send = false;
  {
    // The mutex covers the comparison here and the assignment further down, but not the network
    // call between them, so account() and other users of mu_ do not wait for the cloud.
    std::lock_guard lk(mu_);
    send = pub != pubSent_;
  }
  if (send) {
    if (Status st = l_->PubkeyPut(keyCtx(), pub); !st.isOk()) {
      logLine("team keys: pubkey_put: " + st.message());
      return;
    }
    // Remembered after success only, so a failed registration is tried again by the next pass.
    std::lock_guard lk(mu_);
    pubSent_ = pub;
  }
  for (const projects::TeamInfo& t : teamrt::knownTeams()) {
    // account() gives 0 for a team outside the map that refresh() built. Key versions count from
    // 1, so at 0 there is nothing to ask for.
    const long long a = account(t.teamID);
    if (a <= 0 || t.keyVersion <= 0) continue;
    // Looking for the newest version is enough to decide: a delivery carries the whole range, so
    // asking for version 3 also brings 1 and 2.
    if (!team::teamKeyFor(t.teamID, t.keyVersion)) {
      Result<std::optional<platformlink::pfKeyDelivery>> got =
          l_->KeyRequest(keyCtx(), a, t.teamID, t.keyVersion);
      if (!got.isOk()) {
        // Logged without leaving the loop body, so the requests waiting for this team are still
        // answered below.
        logLine(teamLine(t.teamID, "key request: " + got.message()));
      } else if (got->has_value() && !(*got)->Envelope.empty()) {
        const platformlink::pfKeyDelivery& d = **got;
        takeDelivery(t.teamID, d.FromAccount, d.KeyVersion, d.Envelope);
      }
    }
    // Comes after the key request, so keys that takeDelivery() has just stored are in place before
    // deliver() looks for them.
    if (isGiver(t.teamID)) {
      Result<std::vector<platformlink::pfKeyRequest>> pending =
          l_->KeyPending(keyCtx(), a, t.teamID);
      if (!pending.isOk()) {
        logLine(teamLine(t.teamID, "key requests: " + pending.message()));
        continue;
      }
      for (const platformlink::pfKeyRequest& r : *pending)
        deliver(t.teamID, r.AccountID, r.DeviceID, r.KeyVersion, r.Pubkey);
    }
  }
}

// Pushed counterpart of the pending list in syncKeys(). Requests for a team without an acting
// account here, or where the role is neither owner nor admin, are dropped without a log line.
void pfTeamRT::onKeyRequest(const std::string& teamID, long long askingAccount,
                            const std::string& askingDevice, int keyVersion,
                            const std::string& pubkey) {
  if (account(teamID) <= 0 || !isGiver(teamID)) return;
  deliver(teamID, askingAccount, askingDevice, keyVersion, pubkey);
}

void pfTeamRT::deliver(const std::string& teamID, long long askingAccount,
                       const std::string& askingDevice, int keyVersion, const std::string& pubkey) {
  const long long giver = account(teamID);
  if (giver <= 0 || keyVersion <= 0) return;
  // The keys go only to a named account's device; the cloud names it.
  if (askingAccount <= 0) {
    logLine(
        teamLine(teamID, "key for " + askingDevice + " not sealed: the request names no account"));
    return;
  }
  nlohmann::ordered_json plain;
  plain["team_id"] = teamID;
  plain["device_id"] = askingDevice;
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  for (int v = 1; v <= keyVersion; ++v) {
    std::optional<SecretBytes> k = team::teamKeyFor(teamID, v);
    // One missing version drops the whole delivery without a log line. Asked for version 3 while
    // holding 1 and 3 but not 2, this sends nothing, so no list with a gap leaves this device.
    if (!k) return;
    keys.push_back({{"v", v}, {"key", base64Encode(k->view())}});
  }
  plain["keys"] = std::move(keys);
  std::string dumped = plain.dump();
  // The copy has to come before the fill, which leaves nothing but zero bytes in the string.
  SecretBytes text = SecretBytes::copyOf(dumped);
  std::fill(dumped.begin(), dumped.end(), '\0');
  reports::TeamReportKey to;
  to.userID = std::to_string(askingAccount);
  to.hardwareID = askingDevice;
  to.pubkey = pubkey;
  // The asking device's id becomes the envelope id and kKeysProject its project. openDelivery() on
  // the receiving side refuses an envelope in which either differs.
  Result<reports::SealedReport> env = reports::sealEnvelopeFor(
      team::teamRandom, teamID, askingDevice, kKeysProject, teamKeySealTags(), text.view(), {to});
  if (!env.isOk()) {
    logLine(teamLine(teamID, "key for " + askingDevice + " not sealed: " + env.message()));
    return;
  }
  const std::string envText = reports::sealedReportToJson(*env).dump();
  if (Status st = l_->KeyDeliver(keyCtx(), giver, teamID, askingDevice, envText); !st.isOk()) {
    logLine(teamLine(teamID, "key for " + askingDevice + " not delivered: " + st.message()));
    return;
  }
  logLine(teamLine(teamID, "key v1..v" + std::to_string(keyVersion) +
                               " delivered to a PC of account " + std::to_string(askingAccount)));
}

// syncKeys() has looked up the account before it calls takeDelivery(); a pushed delivery has to
// pass that test here.
void pfTeamRT::onKeyDelivery(const std::string& teamID, long long giver, int keyVersion,
                             const std::string& envelope) {
  if (account(teamID) <= 0) return;
  takeDelivery(teamID, giver, keyVersion, envelope);
}

void pfTeamRT::takeDelivery(const std::string& teamID, long long giver, int keyVersion,
                            const std::string& envelope) {
  Opened o = openDelivery(teamID, giver, keyVersion, envelope);
  if (!o.st.isOk()) {
    logLine(teamLine(teamID, "key delivery refused: " + o.st.message()));
    return;
  }
  logLine(teamLine(teamID, std::to_string(o.stored) + " key version(s) received from account " +
                               std::to_string(giver)));
  // Handed to goSafe so that the link's callback, or the team loop in syncKeys(), does not wait
  // for a whole sync.
  goSafe("pf-team-key-sync", [] { team::teamSyncNow(); });
}

// Checks run from the outside in: pairing, envelope form, addressee, decryption, content against
// envelope, then each key against the team's verifier. The result holds the first failure in st
// and the number of keys written in stored.
pfTeamRT::Opened pfTeamRT::openDelivery(const std::string& teamID, long long giver, int keyVersion,
                                        const std::string& envelope) {
  (void)keyVersion;  // the envelope's own list decides
  Opened out;
  std::optional<platformlink::pfDevice> dev = l_->device();
  if (!dev) {
    out.st = Status::error("this PC is not paired");
    return out;
  }
  // The last argument turns exceptions off: broken JSON gives a discarded value, which is no
  // object and so ends as "not an envelope".
  nlohmann::json j = nlohmann::json::parse(envelope, nullptr, false);
  Result<reports::SealedReport> env =
      j.is_object() ? reports::sealedReportFromJson(j)
                    : Result<reports::SealedReport>(Status::invalidArgument("not an envelope"));
  if (!env.isOk()) {
    out.st = Status::invalidArgument("not an envelope");
    return out;
  }
  // Compares the outer fields before the private key is even fetched.
  if (env->id != dev->DeviceID || env->projectID != kKeysProject) {
    out.st = Status::permissionDenied("the envelope is not for this PC");
    return out;
  }
  Result<team::DeviceKeyPair> kp = deps_.kp();
  if (!kp.isOk()) {
    out.st = kp.status();
    return out;
  }
  Result<std::string> opened = reports::openEnvelope(teamKeySealTags(), teamID, *env,
                                                     kp->privateKey, base64Encode(kp->publicKey));
  if (!opened.isOk()) {
    out.st = opened.status();
    return out;
  }
  SecretBytes plainText = SecretBytes::copyOf(*opened);
  std::fill(opened->begin(), opened->end(), '\0');
  nlohmann::json plain = nlohmann::json::parse(plainText.view(), nullptr, false);
  const Status mismatch = Status::invalidArgument("the content does not match its envelope");
  // Team and device are repeated inside the sealed text, which ties the content to the labels
  // outside: an envelope that opens but names another team is refused.
  if (!plain.is_object() || !plain.contains("team_id") || !plain["team_id"].is_string() ||
      plain["team_id"].get<std::string>() != teamID) {
    out.st = mismatch;
    return out;
  }
  if (!plain.contains("device_id") || !plain["device_id"].is_string() ||
      plain["device_id"].get<std::string>() != dev->DeviceID) {
    out.st = mismatch;
    return out;
  }
  std::optional<projects::TeamInfo> team = teamrt::teamByID(teamID);
  if (!team) {
    out.st = Status::notFound("unknown team");
    return out;
  }
  // The conditional yields a temporary, either a copy of the list or a null value, and the const
  // reference keeps it alive to the end of the function. A missing list fails the array test; an
  // empty one passes and stores nothing.
  const nlohmann::json& keys = plain.contains("keys") ? plain["keys"] : nlohmann::json();
  if (!keys.is_array()) {
    out.st = mismatch;
    return out;
  }
  // Keys are stored one by one as they pass. If version 3 of three fails, 1 and 2 stay stored and
  // the caller sees the failure.
  for (const nlohmann::json& k : keys) {
    // A missing or non-integer version counts as 0 and goes through the key and verifier checks
    // like any other.
    const int v =
        k.is_object() && k.contains("v") && k["v"].is_number_integer() ? k["v"].get<int>() : 0;
    const std::string vs = std::to_string(v);
    Result<std::string> raw = k.is_object() && k.contains("key") && k["key"].is_string()
                                  ? base64Decode(k["key"].get<std::string>())
                                  : Result<std::string>(Status::invalidArgument("no key"));
    // A key is exactly 32 bytes, which is 44 characters of padded base64; a result of 31 bytes is
    // refused.
    if (!raw.isOk() || raw->size() != 32) {
      out.st = Status::invalidArgument("key v" + vs + " malformed");
      return out;
    }
    SecretBytes key = SecretBytes::copyOf(*raw);
    std::fill(raw->begin(), raw->end(), '\0');
    // The verifier comes from this device's own team record, not from the delivery, so the giver
    // cannot vouch for its own key.
    std::optional<std::string> check = team->checkFor(v);
    if (!check) {
      out.st = Status::notFound("key v" + vs + ": the product has no verifier for it");
      return out;
    }
    if (!constantTimeEqual(asciiLower(team::keyVerifier(key.view())), asciiLower(*check))) {
      out.st = Status::permissionDenied("key v" + vs + " does not match its verifier");
      return out;
    }
    if (Status st = team::storeTeamKeyPolicy(teamID, v, key.view(),
                                             "delivered by account " + std::to_string(giver), true);
        !st.isOk()) {
      out.st = st;
      return out;
    }
    ++out.stored;
  }
  return out;
}

// Gives three outcomes: 200 when the cloud accepts the verifier, 409 with the refusal's code as
// message when it declines, and a plain error status when the call itself fails.
Result<team::KeyCheckAnswer> pfTeamRT::keyCheckPost(const std::string& teamID, int keyVersion,
                                                    const std::string& verifier) {
  const long long a = account(teamID);
  if (a <= 0) return Status::error(std::string(kNoTeamMember));
  platformlink::pfError refusal;
  Status st = l_->KeyVersion(keyCtx(), a, teamID, keyVersion, verifier, &refusal);
  // A filled Fn tells a refusal, which is an answer in its own right, from a call that merely
  // failed.
  if (!st.isOk() && !refusal.Fn.empty()) {
    team::KeyCheckAnswer ans;
    ans.status = 409;
    ans.answer = {{"message", refusal.Code}};
    return ans;
  }
  if (!st.isOk()) return st;
  team::KeyCheckAnswer ans;
  ans.status = 200;
  ans.answer = {{"ok", true}};
  return ans;
}

}  // namespace zv::pfteam
