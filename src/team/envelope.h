// The member envelope: the team keys an owner hands to one member, sealed
// under the member's personal key.
//
// Plaintext: one compact JSON object, keys in this order: "format"
// ("zorvane-envelope"), "v" (1), "org_id", "member_ref", "email", "gen",
// "env_seq", "issued_at", "teams" (never null); a team: "team_id", "name",
// "role", "current_v", "keys" ([{"v", "key_b64"}]), "projects"
// ([{"project_id", "name"}]).
// Sealed: 12-byte nonce | AES-256-GCM ciphertext | 16-byte tag, 28 to 65,536
// bytes, under HKDF(personal key, "tramsiv-hoquanet/1", "enc"), with the
// additional data "tramsiv-hoquanet/1|<org>|<member ref>|<gen>|<seq>".
// The plaintext is built straight into a wiping buffer, and the plaintext
// and the envelope key are wiped on every way out.
//
// Thread-safety: no state; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret.h"

namespace zv::team {

inline constexpr size_t kMaxEnvelopeBytes = 65536;
inline constexpr size_t kMinEnvelopeBytes = 28;

struct EnvelopeKeyVersion {
  int64_t v = 0;
  std::string keyB64;
};
struct EnvelopeProject {
  std::string projectID;
  std::string name;
};
struct EnvelopeTeam {
  std::string teamID;
  std::string name;
  std::string role;
  int64_t currentV = 0;
  std::vector<EnvelopeKeyVersion> keys;
  std::vector<EnvelopeProject> projects;
  // Version → 32-byte key, for the entries that decode to 32 bytes with a
  // version of at least 1 (a later entry of one version wins).
  std::map<int64_t, std::string> teamKeys() const;
};
struct MemberEnvelope {
  std::string format;
  int64_t v = 0;
  std::string orgID;
  std::string memberRef;
  std::string email;
  int64_t gen = 0;
  int64_t envSeq = 0;
  std::string issuedAt;
  std::vector<EnvelopeTeam> teams;
  ~MemberEnvelope();
  MemberEnvelope() = default;
  MemberEnvelope(const MemberEnvelope&) = default;
  MemberEnvelope(MemberEnvelope&&) = default;
  MemberEnvelope& operator=(const MemberEnvelope&) = default;
  MemberEnvelope& operator=(MemberEnvelope&&) = default;
};

std::string envelopeAAD(std::string_view orgID, std::string_view memberRef, int64_t gen,
                        int64_t envSeq);
// 1 to 19 ASCII digits, the first not "0".
bool validOrgID(std::string_view orgID);
// 32 lower-case hex digits.
bool validMemberRef(std::string_view ref);

Result<std::string> sealMemberEnvelope(std::string_view personalKey, const MemberEnvelope& env);
Result<std::string> sealMemberEnvelopeNonce(std::string_view personalKey, std::string_view nonce,
                                            const MemberEnvelope& env);
Result<MemberEnvelope> openMemberEnvelope(std::string_view personalKey, std::string_view orgID,
                                          std::string_view memberRef, int64_t gen, int64_t envSeq,
                                          std::string_view sealed);

// The shared size error: "the envelope is larger than 65536 bytes".
bool isEnvelopeTooLarge(const Status& st);

}  // namespace zv::team
