// The sealed envelope: a record handed to chosen devices and nobody else,
// and the team's report readers. Every feature seals with its own label set
// (seallabels.h); this is the one definition of the format.
//
// A record (a shared report's JSON) is encrypted once with AES-256-GCM under
// a fresh 32-byte content key; the content key is wrapped for every reader
// device: X25519 between a fresh ephemeral key and the device's public key,
// HKDF-SHA256 (salt: the wrap associated data, info: the key-wrap label) to a
// 32-byte wrapping key, AES-256-GCM over the content key. Associated data:
//   content: contentLabel|team|project|record
//   wrap:    wrapLabel|team|record|<reader pub_b64 as given>|<eph_pub_b64>
// The envelope (JSON, keys in this order): "v", "id", "project_id",
// "eph_pub_b64", "nonce_b64", "ct_b64", "recipients" [{"user_id",
// "hardware_id" (omitted when empty), "pub_b64", "nonce_b64",
// "wrapped_b64"}]; standard base64 with padding throughout.
//
// The readers come from the hosted team service (fetchTeamReportKeys) and are
// kept by reportRecipientKeys: owners, admins, organisation admins and the
// member's own devices, each public key once.
//
// Thread-safety: pure functions of their inputs and the random source, which
// must itself be safe from any thread (the default, OpenSSL's RAND_bytes, is).
// The random source is drawn in this order: 32 bytes (content key), 12
// (content nonce), 32 (ephemeral private key), then 12 per recipient entry
// appended (a skipped key draws nothing). Base64 decoding is strict: only the
// canonical padded spelling of the bytes decodes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/servicerequest.h"

namespace zv::reports {

// Fills n bytes, or the reason it could not.
using RandomSource = std::function<Result<std::string>(size_t n)>;
// RAND_bytes of OpenSSL.
Result<std::string> systemRandom(size_t n);

// The fixed labels of one feature's envelope.
struct SealTags {
  int64_t version = 1;
  std::string_view contentLabel;
  std::string_view wrapLabel;
  std::string_view keyWrapLabel;
  std::string_view kind;
  // HKDF-SHA256(shared, salt = wrap associated data, info = keyWrapLabel), 32 bytes.
  Result<std::string> wrapKey(std::string_view shared, std::string_view wrapAAD) const;
};
// The labels of shared reports (seallabels.h).
const SealTags& reportSealTags();
// The labels of shared usage figures (seallabels.h).
const SealTags& usageSealTags();

struct TeamReportKey {
  std::string userID;  // user_id
  std::string email;
  std::string role;
  bool orgAdmin = false;   // org_admin
  std::string hardwareID;  // hardware_id
  std::string pubkey;      // standard base64 of 32 bytes
};
TeamReportKey teamReportKeyFromJson(const Json& j);

struct ReportRecipient {
  std::string userID, hardwareID, pubB64, nonceB64, wrappedB64;
};
struct SealedReport {
  int64_t v = 0;
  std::string id, projectID, ephPubB64, nonceB64, ctB64;
  std::vector<ReportRecipient> recipients;
};
Json sealedReportToJson(const SealedReport& s);
Result<SealedReport> sealedReportFromJson(const Json& j);

// "this device is not a recipient of the report": compared by its code.
Status notARecipient();
bool isNotARecipient(const Status& s);

Result<SealedReport> sealEnvelopeFor(const RandomSource& rnd, std::string_view teamID,
                                     std::string_view recordID, std::string_view projectID,
                                     const SealTags& tags, std::string_view payload,
                                     const std::vector<TeamReportKey>& keys);
Result<std::string> openEnvelope(const SealTags& tags, std::string_view teamID,
                                 const SealedReport& env, std::string_view devicePriv,
                                 std::string_view devicePubB64);

// Readers: a non-empty public key not kept before, whose role is "owner" or
// "admin", or with org_admin, or whose e-mail is the member's (any case).
std::vector<TeamReportKey> reportRecipientKeys(const std::vector<TeamReportKey>& keys,
                                               std::string_view memberEmail);
// GET /team/report-keys?team_id=… through the account service's request
// helper; "team/report-keys: malformed response" for an answer that does not
// decode.
Result<std::vector<TeamReportKey>> fetchTeamReportKeys(std::string_view teamID);
// The same against a given service target (tests point it at a local stub).
Result<std::vector<TeamReportKey>> fetchTeamReportKeysAt(const ServiceTarget& target,
                                                         std::string_view teamID);

// The record's JSON sealed for the readers under the report labels: "report
// without id", "no recipient key: nobody who may read this report has a
// registered device" for no keys.
Result<SealedReport> sealReportFor(const RandomSource& rnd, std::string_view teamID,
                                   const std::vector<TeamReportKey>& readers, std::string_view id,
                                   std::string_view projectID, std::string_view recordJSON);

}  // namespace zv::reports
