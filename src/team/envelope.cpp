/*
 * Turns a member envelope into sealed bytes and back. Sealing validates the addressing fields,
 * writes the JSON by hand, checks the size, then encrypts under a key derived from the personal
 * key; opening decrypts, parses, decodes and finally compares the record with what the caller
 * asked for. Both directions share envelopeKey and envelopeAAD, so a change to either makes
 * existing envelopes unopenable. The field names in putPlaintext and decodeEnvelope have to be
 * kept in step by hand.
 */
#include "team/envelope.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/hash.h"
#include "team/hierarchy.h"
#include "team/labels.h"
#include "team/runtime.h"

namespace zv::team {

namespace {

// Sealing writes this constant and opening demands it, so a new value makes older envelopes fail
// the last check even though they still decrypt.
constexpr std::string_view kFormat = "zorvane-envelope";

Status tooLarge() {
  return Status::exhausted(fmt::format("the envelope is larger than {} bytes", kMaxEnvelopeBytes));
}

// JSON text of a string, appended to the wiping buffer.
void putText(SecretBytes& b, std::string_view s) {
  // dump() adds the quotes and escapes, and throws on text that is not valid UTF-8, so names and
  // e-mails must be valid UTF-8. The result may be key text, hence the wipe after appending.
  std::string q = nlohmann::json(std::string(s)).dump();
  b.append(q);
  zeroBytes(q);
}
void putInt(SecretBytes& b, int64_t v) {
  b.append(std::to_string(v));
}

// Written piece by piece because a default nlohmann object would sort its keys and lose the fixed
// order. Commas go before each element except the first, so an empty list comes out as [].
void putPlaintext(SecretBytes& b, const MemberEnvelope& e) {
  b.append(R"({"format":)");
  putText(b, kFormat);
  // The struct's own format and v are not read: a freshly filled envelope with v = 0 is still
  // sealed as version 1.
  b.append(R"(,"v":1,"org_id":)");
  putText(b, e.orgID);
  b.append(R"(,"member_ref":)");
  putText(b, e.memberRef);
  b.append(R"(,"email":)");
  putText(b, e.email);
  b.append(R"(,"gen":)");
  putInt(b, e.gen);
  b.append(R"(,"env_seq":)");
  putInt(b, e.envSeq);
  b.append(R"(,"issued_at":)");
  putText(b, e.issuedAt);
  b.append(R"(,"teams":[)");
  for (size_t i = 0; i < e.teams.size(); ++i) {
    const EnvelopeTeam& t = e.teams[i];
    if (i > 0) b.push_back(',');
    b.append(R"({"team_id":)");
    putText(b, t.teamID);
    b.append(R"(,"name":)");
    putText(b, t.name);
    b.append(R"(,"role":)");
    putText(b, t.role);
    b.append(R"(,"current_v":)");
    putInt(b, t.currentV);
    b.append(R"(,"keys":[)");
    for (size_t k = 0; k < t.keys.size(); ++k) {
      if (k > 0) b.push_back(',');
      b.append(R"({"v":)");
      putInt(b, t.keys[k].v);
      b.append(R"(,"key_b64":)");
      putText(b, t.keys[k].keyB64);
      b.push_back('}');
    }
    b.append(R"(],"projects":[)");
    for (size_t p = 0; p < t.projects.size(); ++p) {
      if (p > 0) b.push_back(',');
      b.append(R"({"project_id":)");
      putText(b, t.projects[p].projectID);
      b.append(R"(,"name":)");
      putText(b, t.projects[p].name);
      b.push_back('}');
    }
    b.append("]}");
  }
  b.append("]}");
}

// An absent or null key leaves the field at its default, while a wrong type throws: "gen":"2" ends
// up as a malformed content error in openMemberEnvelope. Unknown keys are never looked at.
template <class T>
void take(const nlohmann::json& j, const char* k, T& out) {
  if (auto it = j.find(k); it != j.end() && !it->is_null()) out = it->get<T>();
}

MemberEnvelope decodeEnvelope(const nlohmann::json& j) {
  MemberEnvelope e;
  take(j, "format", e.format);
  take(j, "v", e.v);
  take(j, "org_id", e.orgID);
  take(j, "member_ref", e.memberRef);
  take(j, "email", e.email);
  take(j, "gen", e.gen);
  take(j, "env_seq", e.envSeq);
  take(j, "issued_at", e.issuedAt);
  if (auto ts = j.find("teams"); ts != j.end() && ts->is_array())
    for (const nlohmann::json& tj : *ts) {
      EnvelopeTeam t;
      take(tj, "team_id", t.teamID);
      take(tj, "name", t.name);
      take(tj, "role", t.role);
      take(tj, "current_v", t.currentV);
      if (auto ks = tj.find("keys"); ks != tj.end() && ks->is_array())
        for (const nlohmann::json& kj : *ks) {
          EnvelopeKeyVersion k;
          take(kj, "v", k.v);
          take(kj, "key_b64", k.keyB64);
          t.keys.push_back(std::move(k));
        }
      if (auto ps = tj.find("projects"); ps != tj.end() && ps->is_array())
        for (const nlohmann::json& pj : *ps) {
          EnvelopeProject p;
          take(pj, "project_id", p.projectID);
          take(pj, "name", p.name);
          t.projects.push_back(std::move(p));
        }
      e.teams.push_back(std::move(t));
    }
  return e;
}

// The decoded tree holds the keys as text: wiped before it goes.
void wipeJson(nlohmann::json& j) {
  if (j.is_string()) {
    // get_ref reaches the string stored in the tree; get would return a copy and the wipe would
    // miss the original.
    zeroBytes(j.get_ref<std::string&>());
  } else if (j.is_structured()) {
    for (nlohmann::json& c : j)
      wipeJson(c);
  }
}

SecretBytes envelopeKey(std::string_view personalKey) {
  return hkdf32(personalKey, kEnvelopeLabel, kEnvelopeKeyInfo);
}

}  // namespace

// Copying is allowed, so each copy wipes its own key text; a moved-from envelope has no teams left
// to visit.
MemberEnvelope::~MemberEnvelope() {
  for (EnvelopeTeam& t : teams)
    for (EnvelopeKeyVersion& k : t.keys)
      zeroBytes(k.keyB64);
}

// Entries that fail a check are skipped without an error, so callers must expect a missing
// version. The returned keys are raw bytes that the caller has to wipe.
std::map<int64_t, std::string> EnvelopeTeam::teamKeys() const {
  std::map<int64_t, std::string> out;
  for (const EnvelopeKeyVersion& k : keys) {
    Result<std::string> b = base64Decode(k.keyB64);
    if (!b) continue;
    if (b->size() == 32 && k.v >= 1) {
      // The replaced key is wiped first, because the assignment would release its old bytes as
      // they are.
      if (auto it = out.find(k.v); it != out.end()) zeroBytes(it->second);
      out[k.v] = std::move(b.value());
    } else {
      zeroBytes(b.value());
    }
  }
  return out;
}

// Valid organization ids hold only digits and valid references only hex digits, so "|" cannot
// occur inside a field and two different addresses cannot give the same text.
std::string envelopeAAD(std::string_view orgID, std::string_view memberRef, int64_t gen,
                        int64_t envSeq) {
  return fmt::format("{}|{}|{}|{}|{}", kEnvelopeLabel, orgID, memberRef, gen, envSeq);
}

bool validMemberRef(std::string_view r) {
  if (r.size() != 32) return false;
  for (char c : r)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The empty test comes first so that id[0] exists. Refusing a leading zero gives each number one
// spelling. Nineteen digits can exceed the int64_t range, so a valid id should stay text.
bool validOrgID(std::string_view id) {
  if (id.empty() || id.size() > 19 || id[0] == '0') return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

Result<std::string> sealMemberEnvelope(std::string_view personalKey, const MemberEnvelope& env) {
  Result<std::string> nonce = teamRandom(kGcmNonceBytes);
  if (!nonce) return nonce.status().wrap("envelope");
  return sealMemberEnvelopeNonce(personalKey, *nonce, env);
}

// The derived key is the same for every envelope under one personal key, and GCM breaks down when
// a nonce repeats under a key, so callers must supply a fresh nonce each time.
Result<std::string> sealMemberEnvelopeNonce(std::string_view personalKey, std::string_view nonce,
                                            const MemberEnvelope& env) {
  if (personalKey.size() != 32 || nonce.size() != kGcmNonceBytes)
    return Status::invalidArgument("envelope: bad key or nonce size");
  if (!validOrgID(env.orgID) || !validMemberRef(env.memberRef) || env.gen < 1 || env.envSeq < 1)
    return Status::invalidArgument("envelope: org_id, member_ref, gen and env_seq are required");
  SecretBytes plain;
  putPlaintext(plain, env);
  // Counts the sealed length before encrypting: 65,508 plaintext bytes + 12 + 16 = 65,536 still
  // fits, and one more is refused.
  if (plain.size() + kGcmNonceBytes + kGcmTagBytes > kMaxEnvelopeBytes) return tooLarge();
  SecretBytes key = envelopeKey(personalKey);
  return aesGcmSealNonce(key.view(), nonce, plain.view(),
                         envelopeAAD(env.orgID, env.memberRef, env.gen, env.envSeq));
}

Result<MemberEnvelope> openMemberEnvelope(std::string_view personalKey, std::string_view orgID,
                                          std::string_view memberRef, int64_t gen, int64_t envSeq,
                                          std::string_view sealed) {
  if (personalKey.size() != 32)
    return Status::invalidArgument("envelope: the personal key must be 32 bytes");
  if (sealed.size() > kMaxEnvelopeBytes) return tooLarge();
  if (sealed.size() < kMinEnvelopeBytes) return Status::corruption("envelope: too short");
  SecretBytes key = envelopeKey(personalKey);
  Result<std::string> opened =
      aesGcmOpen(key.view(), sealed, envelopeAAD(orgID, memberRef, gen, envSeq));
  // GCM reports one kind of failure for a wrong key, altered bytes or different additional data,
  // so a wrong gen or envSeq from the caller also ends here.
  if (!opened)
    return Status::permissionDenied(
        "the envelope did not open: this personal key is not the one it was sealed for (or it "
        "was changed)");
  SecretBytes plain(std::move(opened.value()));
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(plain.view());
  } catch (const nlohmann::json::exception& e) {
    return Status::corruption(std::string("envelope: malformed content: ") + e.what());
  }
  // Declared after j and therefore destroyed before it, so the tree is wiped while it still
  // exists, on each return below.
  struct WipeTree {
    nlohmann::json& j;
    ~WipeTree() { wipeJson(j); }
  } wipeTree{j};
  if (!j.is_object()) return Status::corruption("envelope: malformed content: not an object");
  MemberEnvelope env;
  try {
    env = decodeEnvelope(j);
  } catch (const nlohmann::json::exception& e) {
    return Status::corruption(std::string("envelope: malformed content: ") + e.what());
  }
  // Decryption only proves the additional data. This catches a record that disagrees with it, such
  // as env_seq 6 sealed under an address with 5; missing fields keep their defaults and fail here
  // too.
  if (env.format != kFormat || env.v != 1 || env.orgID != orgID || env.memberRef != memberRef ||
      env.gen != gen || env.envSeq != envSeq)
    return Status::invalidArgument(
        "the envelope does not belong to this member, organization, key generation or sequence "
        "number");
  return env;
}

// Looks only at the status kind, so it is meaningful just for results of sealing and opening
// envelopes.
bool isEnvelopeTooLarge(const Status& st) {
  return !st.isOk() && st.isExhausted();
}

}  // namespace zv::team
