/*
 * Seals a record so that chosen devices can open it, opens such envelopes, and fetches and selects
 * the device keys. The content is encrypted once with AES-GCM under a random key, and that key is
 * wrapped for each recipient under a key derived from an X25519 exchange between one ephemeral
 * pair and the device's public key. Labels and ids are authenticated along with both layers, so
 * sealing and opening must join the same parts in the same order. The JSON functions carry the
 * envelope between the two.
 */
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base/hash.h"
#include "base/servicerequest.h"
#include "base/text.h"
#include "reports/jsonat.h"
#include "reports/seal.h"
#include "reports/seallabels.h"

namespace zv::reports {

namespace {

// Length of the content key and of each wrapping key.
constexpr size_t kKeyBytes = 32;

std::string joinBar(std::initializer_list<std::string_view> parts) {
  std::string out;
  // A flag rather than a test for empty output, so that an empty first part keeps its bar: "", "a"
  // gives "|a". The joined text is authenticated, so dropping a bar would change what must match.
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out += '|';
    out += p;
    first = false;
  }
  return out;
}

// Standard base64 with padding, strictly: only the one canonical spelling
// of the bytes decodes (no stray padding, no unused bits set).
Result<std::string> b64Strict(std::string_view text) {
  Result<std::string> raw = base64Decode(text);
  if (!raw) return raw.status();
  // Encoding the bytes again exposes other spellings: QQ== and QR== can both decode to the letter
  // A, but only QQ== comes back.
  if (base64Encode(*raw) != text) return Status::error("base64: not canonical");
  return raw;
}

// Wipes the secrets of one sealing on every way out.
struct Wipe {
  // Borrowed pointers, either of which may be null. Declare the Wipe after the strings it names,
  // so that it is destroyed first, while they are still alive.
  std::string* a;
  std::string* b;
  ~Wipe() {
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about
    // to be freed.
    for (std::string* s : {a, b})
      if (s && !s->empty()) OPENSSL_cleanse(s->data(), s->size());
  }
};

Status sealedFail(const SealTags& t, std::string_view ending) {
  return Status::corruption("sealed " + std::string(t.kind) + std::string(ending));
}

}  // namespace

// RAND_bytes reports success only with 1; any other result becomes an error, so no unfilled buffer
// is handed out. A length of 0 gives an empty string without asking it.
Result<std::string> systemRandom(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return Status::error("random source failed");
  return out;
}

// Takes wrapAAD into the derivation as well as the shared secret, so the key depends on the team,
// the record and the recipient too.
Result<std::string> SealTags::wrapKey(std::string_view shared, std::string_view wrapAAD) const {
  return hkdfSha256(shared, wrapAAD, keyWrapLabel, kKeyBytes);
}

const SealTags& reportSealTags() {
  // Fixed on every machine of a team; never changed once released.
  static const SealTags t{kReportSealVersion, kReportContentLabel, kReportWrapLabel,
                          kReportKeyWrapLabel, kReportSealKind};
  return t;
}

const SealTags& usageSealTags() {
  static const SealTags t{kUsageSealVersion, kUsageContentLabel, kUsageWrapLabel,
                          kUsageKeyWrapLabel, kUsageSealKind};
  return t;
}

// Never fails: something other than an object gives a blank entry, which reportRecipientKeys drops
// for its empty pubkey. org_admin counts only as a real JSON boolean, not as the text "true".
TeamReportKey teamReportKeyFromJson(const Json& j) {
  TeamReportKey k;
  if (!j.is_object()) return k;
  k.userID = textAt(j, "user_id");
  k.email = textAt(j, "email");
  k.role = textAt(j, "role");
  if (auto it = j.find("org_admin"); it != j.end() && it->is_boolean())
    k.orgAdmin = it->get<bool>();
  k.hardwareID = textAt(j, "hardware_id");
  k.pubkey = textAt(j, "pubkey");
  return k;
}

Json sealedReportToJson(const SealedReport& s) {
  Json j = Json::object();
  j["v"] = s.v;
  j["id"] = s.id;
  j["project_id"] = s.projectID;
  j["eph_pub_b64"] = s.ephPubB64;
  j["nonce_b64"] = s.nonceB64;
  j["ct_b64"] = s.ctB64;
  Json rs = Json::array();
  for (const ReportRecipient& r : s.recipients) {
    Json e = Json::object();
    e["user_id"] = r.userID;
    // Optional: the field is left out when the device has no hardware id.
    if (!r.hardwareID.empty()) e["hardware_id"] = r.hardwareID;
    e["pub_b64"] = r.pubB64;
    e["nonce_b64"] = r.nonceB64;
    e["wrapped_b64"] = r.wrappedB64;
    rs.push_back(std::move(e));
  }
  j["recipients"] = std::move(rs);
  return j;
}

// Refuses only a value that is not an object. A wrong version or bad base64 is let through here
// and found by openEnvelope; recipients that are not objects are skipped.
Result<SealedReport> sealedReportFromJson(const Json& j) {
  if (!j.is_object()) return Status::invalidArgument("sealed report: not an object");
  SealedReport s;
  if (auto it = j.find("v"); it != j.end() && it->is_number_integer()) s.v = it->get<int64_t>();
  s.id = textAt(j, "id");
  s.projectID = textAt(j, "project_id");
  s.ephPubB64 = textAt(j, "eph_pub_b64");
  s.nonceB64 = textAt(j, "nonce_b64");
  s.ctB64 = textAt(j, "ct_b64");
  if (auto it = j.find("recipients"); it != j.end() && it->is_array())
    for (const Json& e : *it) {
      if (!e.is_object()) continue;
      s.recipients.push_back({textAt(e, "user_id"), textAt(e, "hardware_id"), textAt(e, "pub_b64"),
                              textAt(e, "nonce_b64"), textAt(e, "wrapped_b64")});
    }
  return s;
}

Status notARecipient() {
  return Status::notFound("this device is not a recipient of the report");
}

// Looks at the status code and not the message, so any not-found status counts.
bool isNotARecipient(const Status& s) {
  return s.isNotFound();
}

// Random values come from rnd in a fixed order: content key, content nonce, ephemeral private key,
// then one nonce for each usable recipient. A failure there or in the encryption ends the sealing,
// while an unusable recipient key is only skipped.
Result<SealedReport> sealEnvelopeFor(const RandomSource& rnd, std::string_view teamID,
                                     std::string_view recordID, std::string_view projectID,
                                     const SealTags& tags, std::string_view payload,
                                     const std::vector<TeamReportKey>& keys) {
  Result<std::string> contentKey = rnd(kKeyBytes);
  if (!contentKey) return contentKey.status();
  Result<std::string> nonce = rnd(kGcmNonceBytes);
  if (!nonce) return nonce.status();
  Result<std::string> ephPriv = rnd(kX25519Bytes);
  if (!ephPriv) return ephPriv.status();
  // From here on, each return wipes the content key and the ephemeral private key.
  Wipe wipe{&contentKey.value(), &ephPriv.value()};
  Result<std::string> ephPub = x25519Public(*ephPriv);
  if (!ephPub) return ephPub.status();
  SealedReport env;
  env.v = tags.version;
  env.id = std::string(recordID);
  env.projectID = std::string(projectID);
  env.ephPubB64 = base64Encode(*ephPub);
  env.nonceB64 = base64Encode(*nonce);
  // openEnvelope rebuilds this text from the envelope's own id and project id, so changing either
  // later makes the content fail to open.
  const std::string contentAAD = joinBar({tags.contentLabel, teamID, projectID, recordID});
  Result<std::string> ct = aesGcmSealNonce(*contentKey, *nonce, payload, contentAAD);
  if (!ct) return ct.status();
  // aesGcmSealNonce gives nonce | ciphertext | tag: the envelope keeps the
  // nonce apart.
  env.ctB64 = base64Encode(std::string_view(*ct).substr(kGcmNonceBytes));
  for (const TeamReportKey& k : keys) {
    Result<std::string> pub = b64Strict(k.pubkey);
    // One device with a malformed key must not keep the others from getting the report.
    if (!pub || pub->size() != kX25519Bytes) continue;
    Result<std::string> shared = x25519Shared(*ephPriv, *pub);
    if (!shared) continue;
    // Uses the key's text exactly as it is stored in the entry, because the opener puts in its own
    // spelling of the same key.
    const std::string wrapAAD =
        joinBar({tags.wrapLabel, teamID, recordID, k.pubkey, env.ephPubB64});
    Result<std::string> wk = tags.wrapKey(*shared, wrapAAD);
    if (!wk) return wk.status();
    Result<std::string> wn = rnd(kGcmNonceBytes);
    if (!wn) return wn.status();
    Result<std::string> wrapped = aesGcmSealNonce(*wk, *wn, *contentKey, wrapAAD);
    if (!wrapped) return wrapped.status();
    env.recipients.push_back({k.userID, k.hardwareID, k.pubkey, base64Encode(*wn),
                              base64Encode(std::string_view(*wrapped).substr(kGcmNonceBytes))});
  }
  // Reached with an empty key list or when each key was skipped; an envelope nobody could open is
  // not returned.
  if (env.recipients.empty()) return Status::invalidArgument("no usable recipient key");
  return env;
}

// Reverses the sealing: find this device's entry, derive the wrapping key from the device's
// private key and the ephemeral public key, unwrap the content key, then open the content. The
// version is checked first, since the tags apply to one version only.
Result<std::string> openEnvelope(const SealTags& tags, std::string_view teamID,
                                 const SealedReport& env, std::string_view devicePriv,
                                 std::string_view devicePubB64) {
  if (env.v != tags.version)
    return Status::notSupported("sealed " + std::string(tags.kind) + " version " +
                                std::to_string(env.v) + " is not supported");
  // Points into env.recipients. Entries are compared by base64 text, and the first match is used.
  const ReportRecipient* mine = nullptr;
  for (const ReportRecipient& r : env.recipients)
    if (r.pubB64 == devicePubB64) {
      mine = &r;
      break;
    }
  if (!mine) return notARecipient();
  Result<std::string> eph = b64Strict(env.ephPubB64);
  if (!eph || eph->size() != kX25519Bytes) return sealedFail(tags, ": bad ephemeral key");
  Result<std::string> shared = x25519Shared(devicePriv, *eph);
  if (!shared) return shared.status();
  const std::string wrapAAD =
      joinBar({tags.wrapLabel, teamID, env.id, devicePubB64, env.ephPubB64});
  Result<std::string> wk = tags.wrapKey(*shared, wrapAAD);
  if (!wk) return wk.status();
  Result<std::string> wn = b64Strict(mine->nonceB64);
  Result<std::string> wrapped = b64Strict(mine->wrappedB64);
  if (!wn || !wrapped || wn->size() != kGcmNonceBytes)
    return sealedFail(tags, ": bad recipient entry");
  // The envelope keeps the nonce apart, but aesGcmOpen takes it in front of the ciphertext and
  // tag, so it is put back here.
  Result<std::string> contentKey = aesGcmOpen(*wk, *wn + *wrapped, wrapAAD);
  if (!contentKey)
    return sealedFail(tags, ": the content key did not unwrap with this device's key");
  Wipe wipe{&contentKey.value(), nullptr};
  // A successful unwrap proves only that the bytes are what was sealed, not that they have the
  // length of a key.
  if (contentKey->size() != kKeyBytes) return Status::error("aes-gcm: key must be 32 bytes");
  Result<std::string> nonce = b64Strict(env.nonceB64);
  Result<std::string> ct = b64Strict(env.ctB64);
  if (!nonce || !ct || nonce->size() != kGcmNonceBytes) return sealedFail(tags, ": bad ciphertext");
  // The project id is bound only in this layer: with a changed project id the content key still
  // unwraps, but this step fails.
  Result<std::string> plain = aesGcmOpen(
      *contentKey, *nonce + *ct, joinBar({tags.contentLabel, teamID, env.projectID, env.id}));
  if (!plain) return sealedFail(tags, ": the content did not open");
  return plain;
}

// Keeps the devices of owners, admins and organisation admins, and those of the member with the
// given email, once per public key and in the order received.
std::vector<TeamReportKey> reportRecipientKeys(const std::vector<TeamReportKey>& keys,
                                               std::string_view memberEmail) {
  std::vector<TeamReportKey> out;
  for (const TeamReportKey& k : keys) {
    if (k.pubkey.empty()) continue;
    bool seen = false;
    // Compares only with keys already kept, so an entry refused for its role does not block a
    // later one with the same key.
    for (const TeamReportKey& o : out)
      if (o.pubkey == k.pubkey) seen = true;
    if (seen) continue;
    // Roles must match exactly, emails without regard to case. The empty test matters: otherwise a
    // missing member email would match each key that has no email.
    const bool reader = k.role == "owner" || k.role == "admin" || k.orgAdmin ||
                        (!memberEmail.empty() && equalFold(k.email, memberEmail));
    if (reader) out.push_back(k);
  }
  return out;
}

Result<std::vector<TeamReportKey>> fetchTeamReportKeys(std::string_view teamID) {
  return fetchTeamReportKeysAt(buildServiceTarget(), teamID);
}

Result<std::vector<TeamReportKey>> fetchTeamReportKeysAt(const ServiceTarget& target,
                                                         std::string_view teamID) {
  Result<std::string> ans = licenseRequestAt(
      target, "GET", "/team/report-keys?team_id=" + escapePathSegment(teamID), std::nullopt);
  if (!ans) return ans.status();
  Result<Json> j = parseJSON(*ans);
  if (!j || !j->is_object()) return Status::corruption("team/report-keys: malformed response");
  std::vector<TeamReportKey> out;
  auto it = j->find("keys");
  // A missing or null list means no keys and is a success; any other value that is not an array is
  // a malformed answer.
  if (it == j->end() || it->is_null()) return out;
  if (!it->is_array()) return Status::corruption("team/report-keys: malformed response");
  for (const Json& e : *it)
    out.push_back(teamReportKeyFromJson(e));
  return out;
}

// Seals for the readers exactly as given; selecting them by role is left to the caller. An empty
// list is refused here with a message about missing devices, while a list of only unusable keys
// fails later in sealEnvelopeFor.
Result<SealedReport> sealReportFor(const RandomSource& rnd, std::string_view teamID,
                                   const std::vector<TeamReportKey>& readers, std::string_view id,
                                   std::string_view projectID, std::string_view recordJSON) {
  if (id.empty()) return Status::invalidArgument("report without id");
  if (readers.empty())
    return Status::invalidArgument(
        "no recipient key: nobody who may read this report has a registered device");
  return sealEnvelopeFor(rnd, teamID, id, projectID, reportSealTags(), recordJSON, readers);
}

}  // namespace zv::reports
