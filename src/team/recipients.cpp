#include "team/recipients.h"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>

#include "base/hash.h"
#include "base/log.h"
#include "projects/services.h"
#include "team/envelope.h"
#include "team/envelopeinfo.h"
#include "team/hierarchy.h"
#include "team/labels.h"
#include "team/runtime.h"
#include "team/service.h"

namespace zv::team {

namespace {

struct RecipientState {
  std::mutex masterMu;
  std::string masterRecipientSent;  // guarded by masterMu
  std::mutex memberMu;
  std::map<std::string, std::string> memberRecipientSent;  // guarded by memberMu
  std::mutex memberRunMu;                                  // one member run at a time
  std::atomic<int> memberAsync{0};
};
RecipientState& recipientState() {
  return projects::services().state<RecipientState>();
}

std::string hex8(std::string_view digest) {
  return hexEncode(digest.substr(0, 8));
}

Result<RecipientPair> pairFrom(SecretBytes priv) {
  if (priv.size() != kX25519Bytes) return Status::error("recipient key derivation failed");
  Result<std::string> pub = x25519Public(priv.view());
  if (!pub) return pub.status();
  RecipientPair p;
  p.priv = std::move(priv);
  p.pub = std::move(*pub);
  return p;
}

}  // namespace

Result<RecipientPair> masterRecipient(std::string_view master) {
  Result<RecipientPair> p = pairFrom(hkdf32(master, kMasterRecipientLabel, kRecipientKeyInfo));
  if (!p) return p;
  p->hardwareID = "master-" + hex8(sha256(p->pub));
  return p;
}

Result<RecipientPair> memberRecipient(std::string_view personalKey, std::string_view orgID) {
  if (personalKey.size() != kKeyBytes)
    return Status::invalidArgument(fmt::format("personal key of {} bytes", personalKey.size()));
  Result<RecipientPair> p = pairFrom(hkdf32(personalKey, kMemberRecipientLabel, kRecipientKeyInfo));
  if (!p) return p;
  p->hardwareID = memberRecipientHardwareID(orgID);
  return p;
}

std::string memberRecipientHardwareID(std::string_view orgID) {
  std::string text(kMemberRecipientLabel);
  text += '|';
  text += orgID;
  return "member-" + hex8(sha256(text));
}

std::string recipientBody(std::string_view hardwareID, std::string_view pub) {
  nlohmann::ordered_json j;
  j["hardware_id"] = std::string(hardwareID);
  j["pubkey_x25519_b64"] = base64Encode(pub);
  return j.dump();
}

void ensureMasterRecipient(std::string_view master) {
  if (!accountSignedIn() || master.size() != kKeyBytes) return;
  Result<RecipientPair> p = masterRecipient(master);
  if (!p) return;
  const std::string pub = base64Encode(p->pub);
  const std::string body = recipientBody(p->hardwareID, p->pub);
  p->priv.clear();
  RecipientState& s = recipientState();
  std::lock_guard lk(s.masterMu);
  if (pub == s.masterRecipientSent) return;
  Result<std::string> r = teamServiceRequest("POST", "/device/pubkey", body);
  if (!r) {
    logLine("could not register the master key's report recipient: " + r.message());
    return;
  }
  s.masterRecipientSent = pub;
}

void ensureMemberRecipients(const KeyStore& store) {
  if (!accountSignedIn()) return;
  RecipientState& s = recipientState();
  const EnvelopeOps ops = envelopeOps();
  for (const KeyStoreOrg& e : store.orgs) {
    if (!validOrgID(e.orgID) || e.key.size() != kKeyBytes) continue;
    if (!ops.personalKeyCurrent(e)) continue;
    Result<RecipientPair> p = memberRecipient(e.key, e.orgID);
    if (!p) continue;
    p->priv.clear();  // only the public half is registered
    const std::string pub = base64Encode(p->pub);
    {
      std::lock_guard lk(s.memberMu);
      auto it = s.memberRecipientSent.find(e.orgID);
      if (it != s.memberRecipientSent.end() && it->second == pub) continue;
    }
    Status st = ops.recipientPost(recipientBody(p->hardwareID, p->pub));
    if (!st.isOk()) {
      logLine(
          fmt::format("organization {}: could not register the personal key's report "
                      "recipient: {}",
                      e.orgID, st.message()));
      continue;
    }
    {
      std::lock_guard lk(s.memberMu);
      s.memberRecipientSent[e.orgID] = pub;
    }
    logLine(fmt::format("organization {}: personal key's report recipient registered ({})", e.orgID,
                        p->hardwareID));
  }
}

void ensureMemberRecipientsNow() {
  RecipientState& s = recipientState();
  std::lock_guard run(s.memberRunMu);
  Result<KeyStore> store = [] {
    warmTeamKeysKey(false);
    std::lock_guard lk(teamKeysMu());
    return readTeamKeys();
  }();
  if (!store) return;
  ensureMemberRecipients(*store);
}

void ensureMemberRecipientsAsync(const KeyStore& store) {
  if (store.orgs.empty() || !accountSignedIn()) return;
  RecipientState& s = recipientState();
  int expected = 0;
  if (!s.memberAsync.compare_exchange_strong(expected, 1)) return;
  projects::services().startLoop("team-member-recipient", [&s](std::stop_token) {
    struct Reset {
      std::atomic<int>& flag;
      ~Reset() { flag.store(0); }
    } reset{s.memberAsync};
    ensureMemberRecipientsNow();
  });
}

}  // namespace zv::team
