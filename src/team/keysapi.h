// The team keys REST API under /api/teams/keys, behind the dashboard
// session (routeTeamKeys checks it), and the keys export file.
//
//   GET  /api/teams/keys                 apiKeysStatus     overview
//   POST /api/teams/keys/master          apiKeysMaster     generate / reveal
//   POST /api/teams/keys/export          apiKeysExport     clear or sealed file
//   POST /api/teams/keys/import          apiKeysImport     file or qmv-m- text
//   POST /api/teams/keys/rotate          apiKeysRotate     announce version V+1
//   POST /api/teams/keys/personal        apiKeysPersonal   paste a qmv-u- key
//   POST /api/teams/keys/personal/reset  apiKeysPersonalReset
//   POST /api/teams/keys/member          apiKeysMember     show / regen a member key
//
// Answers come in three shapes: success (200, "ok" true and the route's
// fields), refusal (4xx or 500, {"ok": false, "error": snake_case code,
// "message": text}) and plain error ({"error": text}). POST bodies are read up
// to 65,536 bytes (the import: 1,048,576); one JSON object is decoded from
// them and anything after it is ignored; an object cut by the limit is
// undecodable.
//
// The keys export ("zorvane-keys", v 2; v 1 read) is JSON with two-space
// indentation. Its sealed form ("zorvane-keys-sealed", v 1) is AES-256-GCM
// under PBKDF2-HMAC-SHA256(passphrase, 16-byte salt, 600,000 iterations on
// export; 100,000..10,000,000 accepted on import), with the additional data
// "zorvane-keys-sealed/1|<account>|<created_at>".
//
// Secrets: key bytes, the plain export, derived keys and passphrases held by
// a step are wiped when it ends; no log line carries a key.
//
// Thread-safety: handlers run on their request's thread; the key store is
// read under teamKeysMu only around the read and changed only through
// updateTeamKeys; PBKDF2 runs with no lock held; background work is started
// through goSafe after the answer is decided.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret.h"
#include "base/timefmt.h"
#include "team/envelopeinfo.h"
#include "team/keystore.h"
#include "web/request.h"

namespace zv::team {

inline constexpr std::string_view kKeysFormat = "zorvane-keys";
inline constexpr std::string_view kKeysSealedFormat = "zorvane-keys-sealed";
inline constexpr int kKeysExportIterations = 600000;
inline constexpr int64_t kKeysMinIterations = 100000;
inline constexpr int64_t kKeysMaxIterations = 10000000;
inline constexpr size_t kKeysBodyMax = 65536;
inline constexpr size_t kKeysImportBodyMax = 1048576;

inline constexpr std::string_view kMasterKeyWarning =
    "This master key opens every team you own, now and after every key turn. Keep it somewhere "
    "safe and never give it to a member: each member gets only their own personal key. If it is "
    "lost and this computer is lost too, no new member can be added and no key can be turned "
    "\xE2\x80\x94 not by you, not by us.";
inline constexpr std::string_view kMemberKeyWarning =
    "Give this key only to this person, outside Zorvane (on paper, by voice, on your company chat "
    "\xE2\x80\x94 not by plain e-mail). They paste it once. It opens nothing without their own "
    "sign-in; if both are stolen, remove them from the team.";

struct KeysExportTeam {
  std::string teamID;
  std::string name;
  int64_t currentV = 0;
};

// The plain export. The master's text is wiped with the value.
struct KeysExport {
  std::string format{kKeysFormat};
  int64_t v = 2;
  std::string account;
  std::string createdAt;
  std::string master;  // "qmv-m-…"
  std::vector<KeysExportTeam> teams;
  std::vector<KeysExportMember> members;

  KeysExport() = default;
  KeysExport(KeysExport&&) = default;
  KeysExport& operator=(KeysExport&&) = default;
  KeysExport(const KeysExport&) = delete;
  KeysExport& operator=(const KeysExport&) = delete;
  ~KeysExport() { zeroBytes(master); }
};

struct KeysSealed {
  std::string account;
  std::string createdAt;
  int64_t iterations = kKeysExportIterations;
  std::string salt;    // raw bytes
  std::string nonce;   // raw bytes
  std::string sealed;  // ciphertext and tag, raw bytes
};

Result<KeysExport> buildKeysExport();
// The export as two-space indented JSON, written straight into the buffer.
SecretBytes keysExportText(const KeysExport& e);
Result<KeysSealed> sealKeysExport(std::string_view plain, const std::string& account,
                                  const std::string& createdAt, std::string_view passphrase);
std::string keysSealedText(const KeysSealed& s);
// "zorvane-keys-sealed/1|<account>|<created_at>".
std::string keysSealedAAD(std::string_view account, std::string_view createdAt);

// What a pasted text read as: a key text (kind and bytes) or a file.
enum class KeysTextError { none, notKeys, needPassphrase, badPassphrase, keyText };
struct OpenedKeys {
  KeysTextError error = KeysTextError::none;
  std::string message;
  char kind = 0;
  SecretBytes key;
  std::optional<KeysExport> file;
};
inline constexpr std::string_view kKeysE1 = "this is not a Zorvane keys file or a master key";
inline constexpr std::string_view kKeysE2 = "this keys file is protected with a passphrase";
inline constexpr std::string_view kKeysE3 = "wrong passphrase, or the file was changed";
OpenedKeys openKeysText(std::string_view text, std::string_view passphrase);

// "" when the passphrase is acceptable (or empty), else the refusal's text.
std::string passphraseProblem(std::string_view passphrase);
// "zorvane-keys-<account>-<local YYYY-MM-DD>.json".
std::string keysFileName(std::string_view account, SysTime t);

bool isOwnerAccount();
nlohmann::ordered_json personalRows(const KeyStore& store);

// Store changes of the personal key routes.
Status storePersonalKey(const EnvelopeInfo& entry, std::string_view key);
Status forgetPersonalKey(const std::string& orgID);

void apiKeysStatus(web::Response& w, web::Request& r);
void apiKeysMaster(web::Response& w, web::Request& r);
void apiKeysExport(web::Response& w, web::Request& r);
void apiKeysImport(web::Response& w, web::Request& r);
void apiKeysRotate(web::Response& w, web::Request& r);
void apiKeysPersonal(web::Response& w, web::Request& r);
void apiKeysPersonalReset(web::Response& w, web::Request& r);
void apiKeysMember(web::Response& w, web::Request& r);

// Answers the eight routes above (method and path exact; a dashboard session
// required) and says whether it did.
bool routeTeamKeys(web::Response& w, web::Request& r, std::string_view path);

}  // namespace zv::team
