/*
 * Serves the team key requests: routeTeamKeys picks a handler by method and path, and the handler
 * decodes a JSON body, moves secrets into wiped buffers and answers through writeOK, writeRefusal
 * or writeErr. An export runs from buildKeysExport through keysExportText and, with a passphrase,
 * sealKeysExport and keysSealedText; openKeysText takes such a text apart again for the import.
 * Changes to stored keys go through updateTeamKeys callbacks, which decide on the store's state at
 * that moment rather than on an earlier copy. New or turned keys then start background tasks, so
 * the answer does not wait for the network work they cause.
 */
#include "team/keysapi.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "base/gosafe.h"
#include "base/hash.h"
#include "base/http_iface.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"
#include "team/apply.h"
#include "team/envelope.h"
#include "team/envelopeengine.h"
#include "team/hierarchy.h"
#include "team/keychecks.h"
#include "team/keystore.h"
#include "team/keytext.h"
#include "team/labels.h"
#include "team/lookup.h"
#include "team/recipients.h"
#include "team/runtime.h"
#include "vcs/teamroutes.h"
#include "web/guards.h"

namespace zv::team {

namespace {

using OJson = nlohmann::ordered_json;

// ---- Answers -------------------------------------------------------------------------

void writeOK(web::Response& w, OJson j) {
  // "ok" is put in first because ordered JSON keeps insertion order, so it leads the answer text.
  // j has to be an object, and a member of its own named "ok" would replace the true.
  OJson out = OJson::object();
  out["ok"] = true;
  for (auto& [k, v] : j.items())
    out[k] = std::move(v);
  writeJSON5(w, 200, out);
}

// For refusals the caller can tell apart by a stable code in "error", with the sentence for the
// user in "message"; plain failures in the handlers use writeErr instead.
void writeRefusal(web::Response& w, int status, std::string_view code, std::string_view message) {
  OJson j = OJson::object();
  j["ok"] = false;
  j["error"] = std::string(code);
  j["message"] = std::string(message);
  writeJSON5(w, status, j);
}

// ---- Bodies --------------------------------------------------------------------------

// The first JSON object of the body (at most `limit` bytes read); nullopt for
// anything else, including an object the limit cut.
std::optional<OJson> readBodyObject(web::Request& r, size_t limit) {
  web::BodyRead b = r.readBody(limit);
  if (b.failed || b.busy) return std::nullopt;
  // Reading through a stream stops after the first complete JSON value, so text following the
  // object is ignored. An empty body makes the read throw and ends as nullopt, like malformed
  // JSON.
  std::istringstream in{std::string(b.bytes)};
  OJson j;
  try {
    in >> j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!j.is_object()) return std::nullopt;
  return j;
}

// An absent member and one of another type both read as "", so handlers need just one emptiness
// test for a required field.
std::string bodyText(const OJson& body, std::string_view key) {
  auto it = body.find(std::string(key));
  if (it == body.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Only a JSON true counts: "true" as text or the number 1 reads as false, so a force flag is not
// switched on by a loosely typed body.
bool bodyBool(const OJson& body, std::string_view key) {
  auto it = body.find(std::string(key));
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

// Wipes a secret text member of a decoded body in place.
void wipeMember(OJson& body, std::string_view key) {
  auto it = body.find(std::string(key));
  if (it != body.end() && it->is_string()) zeroBytes(it->get_ref<std::string&>());
}

// ---- Times ---------------------------------------------------------------------------

std::string utcText(int64_t unix) {
  return formatRFC3339UTC(fromUnixSeconds(unix));
}
std::string localNow() {
  return formatRFC3339(teamWallNow());
}

void logKeys(const std::string& text) {
  logLine(text);
}

// ---- Shared steps --------------------------------------------------------------------

Result<KeyStore> readStoreCopy() {
  // The warm-up comes before the lock is taken, so whatever it does is not done while teamKeysMu
  // is held. The caller gets a copy of the store and works on it without the lock.
  warmTeamKeysKey(false);
  std::lock_guard lk(teamKeysMu());
  return readTeamKeys();
}

// Both steps share one task because their order counts: the verifiers are registered first, then
// the owner's envelope tick runs. Callers store the master before starting this, since
// ensureOwnerKeyChecks reads it from the store and returns early without one.
void startKeyChecks() {
  goSafe("team-key-checks", [] {
    ensureOwnerKeyChecks();
    ownerEnvelopeTick(true);
  });
}

void startTeamSyncTask(const char* name) {
  goSafe(name, [] { teamSyncNow(); });
}

}  // namespace

// ---- Small rules ---------------------------------------------------------------------

std::string passphraseProblem(std::string_view p) {
  // An empty passphrase is accepted here because it asks for an unsealed export; the rules apply
  // once one is given.
  if (p.empty()) return {};
  std::set<char32_t> distinct;
  size_t count = 0;
  // Counts decoded characters, not bytes, so twelve two-byte letters count as 12 and not 24.
  // "aaaaaabbbbbb" is long enough but has 2 distinct characters and is refused. Advancing by at
  // least 1 keeps the loop going if a decode reports size 0.
  for (size_t i = 0; i < p.size();) {
    DecodedRune d = decodeRune(p, i);
    distinct.insert(d.rune);
    ++count;
    i += d.size ? d.size : 1;
  }
  if (count < 12) return "the passphrase must be at least 12 characters";
  if (distinct.size() < 6) return "the passphrase must use at least 6 different characters";
  return {};
}

std::string keysFileName(std::string_view account, SysTime t) {
  std::string lower = asciiLower(account);
  std::string kept;
  bool inRun = false;
  for (size_t i = 0; i < lower.size();) {
    DecodedRune d = decodeRune(lower, i);
    i += d.size ? d.size : 1;
    char32_t c = d.rune;
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (ok) {
      kept.push_back(static_cast<char>(c));
      inRun = false;
    } else if (!inRun) {
      kept.push_back('-');
      inRun = true;
    }
  }
  // Reached just for an empty account: one made wholly of replaced characters already gives "-".
  // The date added after it is the local day, while the file's created_at is in UTC.
  if (kept.empty()) kept = "account";
  return "zorvane-keys-" + kept + "-" + formatLocal(t, "%Y-%m-%d") + ".json";
}

bool isOwnerAccount() {
  return !ownedTeams().empty();
}

// ---- Export ---------------------------------------------------------------------------

Result<KeysExport> buildKeysExport() {
  Result<KeyStore> store = readStoreCopy();
  if (!store) return store.status();
  // Tests the size rather than emptiness, so a stored value of the wrong length counts as having
  // no master and is not written into a file.
  if (store->master.size() != kKeyBytes)
    return Status::notFound("there is no master key on this computer to export");
  KeysExport e;
  e.account = projects::teamAuthorIdentity();
  e.createdAt = formatRFC3339UTC(teamWallNow());
  e.master = formatQmvKey('m', store->master);
  // The member list is an extra: with no hook set, or when the hook fails, the export goes on with
  // an empty list, since the master is what an import needs.
  if (EnvelopeOps ops = envelopeOps(); ops.keysExportMembers) {
    if (auto m = ops.keysExportMembers()) e.members = std::move(*m);
  }
  for (const projects::TeamInfo& t : ownedTeams()) {
    // The record and the store can differ for a while, so the higher version is exported: record 3
    // and store 4 give current_v 4.
    int64_t v = t.keyVersion;
    if (const KeyStoreTeam* st = store->team(t.teamID)) v = std::max(v, st->current);
    e.teams.push_back({t.teamID, t.name, v});
  }
  return e;
}

SecretBytes keysExportText(const KeysExport& e) {
  // Reserved ahead so appending never moves (and leaves behind) the master's text.
  size_t need = 512 + e.account.size() * 6 + e.master.size();
  for (const auto& t : e.teams)
    need += 96 + (t.teamID.size() + t.name.size()) * 6;
  for (const auto& m : e.members)
    need += 96 + (m.memberRef.size() + m.email.size()) * 6;
  std::string out;
  out.reserve(need);
  auto str = [&](std::string_view s) { appendJSONString(out, s); };
  out += "{\n  \"format\": ";
  str(e.format);
  out += ",\n  \"v\": " + std::to_string(e.v) + ",\n  \"account\": ";
  str(e.account);
  out += ",\n  \"created_at\": ";
  str(e.createdAt);
  // An empty master is left out altogether rather than written as "". readPlainExport requires a
  // non-empty one, so a text without it does not read back as a keys file.
  if (!e.master.empty()) {
    out += ",\n  \"master\": ";
    str(e.master);
  }
  out += ",\n  \"teams\": ";
  if (e.teams.empty())
    out += "[]";
  else {
    out += "[";
    for (size_t i = 0; i < e.teams.size(); ++i) {
      out += i ? ",\n    {\n      \"team_id\": " : "\n    {\n      \"team_id\": ";
      str(e.teams[i].teamID);
      out += ",\n      \"name\": ";
      str(e.teams[i].name);
      out += ",\n      \"current_v\": " + std::to_string(e.teams[i].currentV) + "\n    }";
    }
    out += "\n  ]";
  }
  out += ",\n  \"members\": ";
  if (e.members.empty())
    out += "[]";
  else {
    out += "[";
    for (size_t i = 0; i < e.members.size(); ++i) {
      out += i ? ",\n    {\n      \"member_ref\": " : "\n    {\n      \"member_ref\": ";
      str(e.members[i].memberRef);
      out += ",\n      \"email\": ";
      str(e.members[i].email);
      out += ",\n      \"gen\": " + std::to_string(e.members[i].gen) + "\n    }";
    }
    out += "\n  ]";
  }
  out += "\n}";
  return SecretBytes(std::move(out));
}

// The extra data authenticated with the sealed keys: label, account and creation time joined by
// "|". Sealing and opening must build the same bytes, so any change to this layout makes files
// sealed earlier fail to open.
std::string keysSealedAAD(std::string_view account, std::string_view createdAt) {
  std::string aad(kKeysSealedLabel);
  aad += "|";
  aad += account;
  aad += "|";
  aad += createdAt;
  return aad;
}

Result<KeysSealed> sealKeysExport(std::string_view plain, const std::string& account,
                                  const std::string& createdAt, std::string_view passphrase) {
  KeysSealed s;
  s.account = account;
  s.createdAt = createdAt;
  s.iterations = kKeysExportIterations;
  // Salt and nonce are drawn anew for each export, so the same passphrase gives a different key
  // and a different file each time. AES-GCM must not see one key and nonce pair twice with
  // different texts.
  Result<std::string> salt = teamRandom(16);
  if (!salt) return salt.status();
  Result<std::string> nonce = teamRandom(kGcmNonceBytes);
  if (!nonce) return nonce.status();
  s.salt = std::move(*salt);
  s.nonce = std::move(*nonce);
  Result<std::string> k = pbkdf2Sha256(passphrase, s.salt, kKeysExportIterations, kKeyBytes);
  if (!k) return k.status();
  SecretBytes key(std::move(*k));
  // The account and time passed here are the ones stored in the header fields of the file. They
  // stay readable there, but are bound to the ciphertext: a file whose account was edited no
  // longer opens.
  Result<std::string> blob =
      aesGcmSealNonce(key.view(), s.nonce, plain, keysSealedAAD(account, createdAt));
  if (!blob) return blob.status();
  // aesGcmSealNonce answers nonce | ciphertext | tag; the file keeps the nonce apart.
  if (blob->size() >= kGcmNonceBytes && blob->compare(0, kGcmNonceBytes, s.nonce) == 0)
    s.sealed = blob->substr(kGcmNonceBytes);
  else
    s.sealed = std::move(*blob);
  return s;
}

std::string keysSealedText(const KeysSealed& s) {
  OJson j = OJson::object();
  j["format"] = std::string(kKeysSealedFormat);
  // openKeysText accepts only version 1 for the sealed form. This number is separate from the
  // plain export's own "v", which can be 1 or 2 and travels inside the sealed text.
  j["v"] = 1;
  j["account"] = s.account;
  j["created_at"] = s.createdAt;
  OJson kdf = OJson::object();
  kdf["alg"] = "PBKDF2-SHA256";
  kdf["iterations"] = s.iterations;
  // Salt, nonce and sealed data are raw bytes, which JSON text cannot carry as they are, so each
  // goes out as Base64.
  kdf["salt"] = base64Encode(s.salt);
  j["kdf"] = std::move(kdf);
  j["nonce"] = base64Encode(s.nonce);
  j["sealed"] = base64Encode(s.sealed);
  return j.dump(2);
}

// ---- Reading a pasted text ------------------------------------------------------------

namespace {

OpenedKeys openFail(KeysTextError e, std::string_view msg) {
  OpenedKeys o;
  o.error = e;
  o.message = std::string(msg);
  return o;
}

// The plain export's fields; nullopt for E1.
std::optional<KeysExport> readPlainExport(std::string_view text) {
  // Parsed without exceptions: bad JSON comes back as a discarded value and gives nullopt, the
  // same outcome as a wrong format or a missing master.
  OJson j = OJson::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  KeysExport e;
  auto member = [&](const char* k) -> OJson* {
    auto it = j.find(k);
    return it == j.end() ? nullptr : &*it;
  };
  OJson* format = member("format");
  OJson* v = member("v");
  OJson* master = member("master");
  // Format, version and a non-empty master are required; everything else is optional and read
  // leniently. The type tests stand before each get, so a member of the wrong type fails the check
  // instead of throwing.
  bool ok = format && format->is_string() && format->get<std::string>() == kKeysFormat && v &&
            v->is_number_integer() && (v->get<int64_t>() == 1 || v->get<int64_t>() == 2) &&
            master && master->is_string() && !master->get_ref<const std::string&>().empty();
  if (ok) {
    e.v = v->get<int64_t>();
    e.master = master->get<std::string>();
    if (OJson* a = member("account"); a && a->is_string()) e.account = a->get<std::string>();
    if (OJson* c = member("created_at"); c && c->is_string()) e.createdAt = c->get<std::string>();
    // Teams and members are read from version 2 only; a version 1 file yields both lists empty
    // even if it carries them. Entries that are not objects are skipped and the rest kept.
    if (e.v == 2) {
      if (OJson* ts = member("teams"); ts && ts->is_array())
        for (const OJson& t : *ts)
          if (t.is_object())
            e.teams.push_back(
                {getStringCI(t, "team_id"), getStringCI(t, "name"), getIntCI(t, "current_v")});
      if (OJson* ms = member("members"); ms && ms->is_array())
        for (const OJson& m : *ms)
          if (m.is_object())
            e.members.push_back(
                {getStringCI(m, "member_ref"), getStringCI(m, "email"), getIntCI(m, "gen")});
    }
  }
  // Wipes the master inside the parsed tree before the verdict, so a file refused for its version,
  // say, has that copy cleared as well.
  if (master && master->is_string()) zeroBytes(master->get_ref<std::string&>());
  if (!ok) return std::nullopt;
  return e;
}

}  // namespace

OpenedKeys openKeysText(std::string_view text, std::string_view passphrase) {
  // Some editors save text with a UTF-8 byte order mark. It is dropped before trimming, as it
  // would otherwise hide the opening brace and send a keys file down the single-key path.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  text = trimSpace(text);
  // Anything that does not begin with a brace is taken as a single key, empty text included, and
  // parseQmvKey supplies the message. The result then has kind and key set but no file, which is
  // how the caller tells the two forms apart.
  if (text.empty() || text[0] != '{') {
    Result<ParsedKey> k = parseQmvKey(text);
    if (!k) return openFail(KeysTextError::keyText, k.message());
    OpenedKeys o;
    o.kind = k->kind;
    o.key = std::move(k->key);
    return o;
  }
  OJson head = OJson::parse(text, nullptr, false);
  if (head.is_discarded() || !head.is_object()) return openFail(KeysTextError::notKeys, kKeysE1);
  auto f = head.find("format");
  std::string format = (f != head.end() && f->is_string()) ? f->get<std::string>() : "";
  if (format == kKeysFormat) {
    head = OJson();
    std::optional<KeysExport> e = readPlainExport(text);
    if (!e) return openFail(KeysTextError::notKeys, kKeysE1);
    OpenedKeys o;
    o.file = std::move(e);
    return o;
  }
  if (format != kKeysSealedFormat) return openFail(KeysTextError::notKeys, kKeysE1);
  // Asked before the other members are checked, so a sealed file with a damaged header first leads
  // to the passphrase prompt and is refused as no keys file on the next try.
  if (passphrase.empty()) return openFail(KeysTextError::needPassphrase, kKeysE2);
  const OJson& j = head;
  auto kdfIt = j.find("kdf");
  auto vIt = j.find("v");
  if (vIt == j.end() || !vIt->is_number_integer() || vIt->get<int64_t>() != 1 || kdfIt == j.end() ||
      !kdfIt->is_object())
    return openFail(KeysTextError::notKeys, kKeysE1);
  auto strField = [](const OJson& o, const char* k) -> std::optional<std::string> {
    auto it = o.find(k);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::optional<std::string> alg = strField(*kdfIt, "alg");
  auto itIt = kdfIt->find("iterations");
  std::optional<std::string> saltB = strField(*kdfIt, "salt");
  std::optional<std::string> nonceB = strField(j, "nonce");
  std::optional<std::string> sealedB = strField(j, "sealed");
  std::string account = strField(j, "account").value_or("");
  std::string createdAt = strField(j, "created_at").value_or("");
  if (!alg || asciiLower(*alg) != "pbkdf2-sha256" || itIt == kdfIt->end() ||
      !itIt->is_number_integer() || !saltB || !nonceB || !sealedB)
    return openFail(KeysTextError::notKeys, kKeysE1);
  const int64_t iterations = itIt->get<int64_t>();
  // The count comes from the pasted file, so it is held to a range before any derivation;
  // otherwise a huge number would keep the request busy in PBKDF2 and might not fit the int it is
  // cast to.
  if (iterations < kKeysMinIterations || iterations > kKeysMaxIterations)
    return openFail(KeysTextError::notKeys, kKeysE1);
  Result<std::string> salt = base64Decode(*saltB);
  Result<std::string> nonce = base64Decode(*nonceB);
  Result<std::string> sealed = base64Decode(*sealedB);
  // The nonce length matters because nonce and ciphertext are joined into one string below: a
  // nonce of another length would shift where the ciphertext starts.
  if (!salt || !nonce || !sealed || nonce->size() != kGcmNonceBytes)
    return openFail(KeysTextError::notKeys, kKeysE1);
  Result<std::string> k = pbkdf2Sha256(passphrase, *salt, static_cast<int>(iterations), kKeyBytes);
  if (!k) return openFail(KeysTextError::notKeys, kKeysE1);
  SecretBytes key(std::move(*k));
  Result<std::string> plain =
      aesGcmOpen(key.view(), *nonce + *sealed, keysSealedAAD(account, createdAt));
  key.clear();
  // GCM gives one failure for a wrong passphrase, damaged data and a changed account or
  // created_at, so all of them are reported as a bad passphrase.
  if (!plain) return openFail(KeysTextError::badPassphrase, kKeysE3);
  SecretBytes plainBytes(std::move(*plain));
  // The opened text passes the same checks as a plain file, so a sealed file around something else
  // is still refused.
  std::optional<KeysExport> e = readPlainExport(plainBytes.view());
  if (!e) return openFail(KeysTextError::notKeys, kKeysE1);
  OpenedKeys o;
  o.file = std::move(e);
  return o;
}

// ---- Personal key rows -----------------------------------------------------------------

OJson personalRows(const KeyStore& store) {
  const std::vector<projects::TeamInfo> known = projects::knownTeams();
  std::map<std::string, std::string> errors;
  {
    EnvelopeInfoState& s = envelopeInfoState();
    // The errors are copied in a scope of their own, so the mutex is free again before
    // envelopeInfosNow and the store lookups run.
    std::lock_guard lk(s.envelopeInfoMu);
    errors = s.envelopeErrors;
  }
  struct Row {
    std::string orgID;
    std::string state;
    int64_t gen = 0;
  };
  std::vector<Row> rows;
  std::set<std::string> listed;
  for (const EnvelopeInfo& info : envelopeInfosNow().infos) {
    // The first entry of an organisation wins; later ones with the same ID are dropped, so its
    // state and gen come from that entry.
    if (info.orgID.empty() || listed.count(info.orgID)) continue;
    listed.insert(info.orgID);
    rows.push_back({info.orgID, personalStateOf(store, info), info.gen});
  }
  // Covers an organisation the user belongs to but has no envelope entry for: "waiting" when a
  // personal key is held, "missing" when not, with gen 0. Two such teams of one organisation still
  // give one row, and owned teams are left out because their keys come from the master.
  for (const projects::TeamInfo& t : known) {
    if (t.role == "owner" || t.orgID.empty() || listed.count(t.orgID)) continue;
    listed.insert(t.orgID);
    rows.push_back({t.orgID, store.org(t.orgID) ? "waiting" : "missing", 0});
  }
  OJson out = OJson::array();
  for (const Row& r : rows) {
    OJson j = OJson::object();
    j["org_id"] = r.orgID;
    j["owner_email"] = orgIDLabel(r.orgID);
    j["state"] = r.state;
    j["gen"] = r.gen;
    const KeyStoreOrg* held = store.org(r.orgID);
    // A held key reports the sequence stored with it; without a key the value is 0.
    j["env_seq"] = held ? held->envSeq : 0;
    OJson teams = OJson::array();
    for (const projects::TeamInfo& t : known)
      if (t.orgID == r.orgID && t.role != "owner")
        teams.push_back(t.name.empty() ? t.teamID : t.name);
    j["teams"] = std::move(teams);
    if (auto e = errors.find(r.orgID); e != errors.end() && !e->second.empty())
      j["error"] = e->second;
    out.push_back(std::move(j));
  }
  return out;
}

// ---- Overview ---------------------------------------------------------------------------

namespace {

OJson teamRow(const KeyStore& store, const projects::TeamInfo& t, bool dormant) {
  OJson j = OJson::object();
  j["team_id"] = t.teamID;
  j["name"] = t.name;
  j["role"] = t.role;
  j["key_version"] = t.keyVersion;
  j["versions_held"] = teamKeyVersionsHeld(t.teamID);
  j["state"] = teamKeyState(store, t);
  // These two flags appear only when true, so a reader has to take their absence as false.
  if (dormant) j["dormant"] = true;
  if (t.rotationPending) j["rotation_pending"] = true;
  return j;
}

}  // namespace

// Gives the whole picture in one answer: teams, master, personal keys and, for an owner, members.
// Everything taken from the key store comes from one copy, so has_master and the team states agree
// with each other, while team records and envelope entries are read separately.
void apiKeysStatus(web::Response& w, web::Request&) {
  Result<KeyStore> store = readStoreCopy();
  if (!store) return writeRefusal(w, 500, "store_unreadable", store.message());
  OJson teams = OJson::array();
  for (const projects::TeamInfo& t : projects::knownTeams())
    teams.push_back(teamRow(*store, t, false));
  for (const projects::DormantTeam& d : projects::dormantTeams())
    teams.push_back(teamRow(*store, d.team, true));
  const bool owner = isOwnerAccount();
  OJson j = OJson::object();
  j["owner_account"] = owner;
  j["has_master"] = store->master.size() == kKeyBytes;
  j["master_created_at"] = store->masterAt > 0 ? utcText(store->masterAt) : "";
  j["account"] = projects::teamAuthorIdentity();
  j["teams"] = std::move(teams);
  j["personal"] = personalRows(*store);
  j["envelopes_due"] = envelopeInfosNow().due;
  if (owner) {
    // A master of the wrong size is passed as empty, matching has_master false; the member list is
    // asked for either way.
    std::string_view master =
        store->master.size() == kKeyBytes ? std::string_view(store->master) : std::string_view();
    Result<std::vector<OwnerMemberRow>> rows = ownerMembers(master);
    OJson members = OJson::array();
    if (rows) {
      for (const OwnerMemberRow& r : *rows)
        members.push_back(ownerMemberRowToJson(r));
      j["members"] = std::move(members);
    } else {
      // A failed member list does not fail the request: the rest stays usable, "members" is an
      // empty array and "members_error" says why. Both are absent for an account that owns no
      // team.
      j["members"] = std::move(members);
      j["members_error"] = rows.message();
    }
  }
  writeOK(w, std::move(j));
}

// ---- Master key ---------------------------------------------------------------------------

void apiKeysMaster(web::Response& w, web::Request& r) {
  std::optional<OJson> body = readBodyObject(r, kKeysBodyMax);
  if (!body) return writeErr(w, 400, "invalid body");
  const std::string action = bodyText(*body, "action");
  // Revealing does not require owning a team, just a master on this computer; generating requires
  // both ownership and the absence of one.
  if (action == "reveal") {
    Result<MasterKey> m = readMaster();
    if (!m) return writeErr(w, 500, m.message());
    if (m->key.empty())
      return writeRefusal(w, 404, "no_master", "There is no master key on this computer.");
    std::string text = formatQmvKey('m', m->key);
    zeroBytes(m->key);
    logKeys(fmt::format("master key revealed at {}", localNow()));
    OJson j = OJson::object();
    j["master"] = text;
    j["created_at"] = utcText(m->at);
    j["warning"] = std::string(kMasterKeyWarning);
    // The JSON took its own copy of the text, so wiping the local one does not blank the answer.
    zeroBytes(text);
    writeOK(w, std::move(j));
    return;
  }
  if (action == "generate") {
    if (!isOwnerAccount())
      return writeRefusal(w, 403, "not_owner",
                          "Only the account that owns the teams generates keys.");
    // A registered verifier shows that a master exists somewhere already. "force" skips this test
    // alone; a master stored on this computer is still refused further down.
    if (!bodyBool(*body, "force")) {
      for (const projects::TeamInfo& t : ownedTeams())
        if (!t.keyChecks.empty())
          return writeRefusal(
              w, 409, "master_exists",
              "Your teams already have a master key, made on another computer. Import it (keys "
              "file or qmv-m- key) instead of generating a new one; a new one would not open "
              "their data.");
    }
    Result<SecretBytes> key = newTeamKey();
    if (!key) return writeErr(w, 500, key.message());
    const int64_t t = unixSeconds(teamWallNow());
    bool here = false;
    warmTeamKeysKey(true);
    Status st = updateTeamKeys([&](KeyStore& s) -> Status {
      // Decided inside the update, where the store's current content is visible, so a second
      // request cannot replace the master a first one has just stored. The flag lets the code
      // below tell this refusal (409) from a failure to write (500).
      if (s.master.size() == kKeyBytes) {
        here = true;
        return Status::error("this computer already has a master key");
      }
      zeroBytes(s.master);
      s.master = key->copy();
      s.masterAt = t;
      return Status::ok();
    });
    if (here) return writeRefusal(w, 409, "master_here", "this computer already has a master key");
    if (!st) return writeErr(w, 500, st.message());
    logKeys(fmt::format("master key generated at {}", utcText(t)));
    // Started once the store holds the new key, as the task reads the master from there and not
    // from this request.
    startKeyChecks();
    std::string text = formatQmvKey('m', key->view());
    OJson j = OJson::object();
    j["master"] = text;
    j["created_at"] = utcText(t);
    j["warning"] = std::string(kMasterKeyWarning);
    zeroBytes(text);
    writeOK(w, std::move(j));
    return;
  }
  writeErr(w, 400, "action must be \"generate\" or \"reveal\"");
}

// ---- Export and import ----------------------------------------------------------------------

void apiKeysExport(web::Response& w, web::Request& r) {
  std::optional<OJson> body = readBodyObject(r, kKeysBodyMax);
  if (!body) return writeErr(w, 400, "invalid body");
  // The passphrase moves into a wiped buffer and is cleared from the decoded body before anything
  // can return, the refusal below included.
  SecretBytes pass = SecretBytes::copyOf(bodyText(*body, "passphrase"));
  wipeMember(*body, "passphrase");
  if (std::string why = passphraseProblem(pass.view()); !why.empty())
    return writeRefusal(w, 400, "weak_passphrase", why);
  Result<KeysExport> e = buildKeysExport();
  if (!e) return writeRefusal(w, 404, "nothing_to_export", e.message());
  SecretBytes plain = keysExportText(*e);
  // With no passphrase the content is the plain text, master readable in it; the answer's "sealed"
  // tells the page which of the two it got.
  const bool sealed = !pass.empty();
  std::string content;
  if (sealed) {
    Result<KeysSealed> s = sealKeysExport(plain.view(), e->account, e->createdAt, pass.view());
    plain.clear();
    pass.clear();
    if (!s) return writeErr(w, 500, s.message());
    content = keysSealedText(*s);
  } else {
    content = plain.copy();
    plain.clear();
  }
  logKeys(fmt::format("keys exported (sealed={}) at {}", sealed ? "true" : "false", localNow()));
  OJson j = OJson::object();
  j["sealed"] = sealed;
  j["content"] = content;
  j["filename"] = keysFileName(e->account, teamWallNow());
  j["warning"] = std::string(kMasterKeyWarning);
  zeroBytes(content);
  writeOK(w, std::move(j));
}

void apiKeysImport(web::Response& w, web::Request& r) {
  std::optional<OJson> body = readBodyObject(r, kKeysImportBodyMax);
  if (!body) return writeErr(w, 400, "text required");
  SecretBytes text = SecretBytes::copyOf(bodyText(*body, "text"));
  SecretBytes pass = SecretBytes::copyOf(bodyText(*body, "passphrase"));
  const bool force = bodyBool(*body, "force");
  wipeMember(*body, "text");
  wipeMember(*body, "passphrase");
  if (trimSpace(text.view()).empty()) return writeErr(w, 400, "text required");
  OpenedKeys opened = openKeysText(text.view(), pass.view());
  text.clear();
  pass.clear();
  switch (opened.error) {
    case KeysTextError::none:
      break;
    case KeysTextError::needPassphrase:
      return writeRefusal(w, 400, "need_passphrase", opened.message);
    case KeysTextError::badPassphrase:
      return writeRefusal(w, 400, "bad_passphrase", opened.message);
    default:
      return writeRefusal(w, 400, "bad_keys", opened.message);
  }
  // Both input forms end in one candidate master: a pasted key must be of kind 'm', and a file's
  // master text must parse to that kind as well. Other kinds are cleared and refused with advice
  // on where they belong.
  SecretBytes candidate;
  if (!opened.file) {
    if (opened.kind == 'u') {
      opened.key.clear();
      return writeRefusal(
          w, 400, "personal_key_here",
          "This is a personal key: paste it in Settings \xE2\x80\xBA Teams \xE2\x80\xBA "
          "Personal key (or in the dialog that asks for it).");
    }
    if (opened.kind != 'm') {
      opened.key.clear();
      return writeRefusal(w, 400, "team_key_retired",
                          "team keys are not used any more: paste your PERSONAL key "
                          "(qmv-u-\xE2\x80\xA6), the one the team owner gave you");
    }
    candidate = std::move(opened.key);
  } else {
    Result<ParsedKey> k = parseQmvKey(opened.file->master);
    if (!k || k->kind != 'm')
      return writeRefusal(w, 400, "bad_keys", "the master key in the file does not check out");
    candidate = std::move(k->key);
  }
  // n counts the verifiers registered for owned teams, m those the candidate reproduces. With two
  // teams holding 2 and 1 verifiers n is 3, and a single match is enough to go on. With n = 0
  // there is nothing to compare and the key is accepted; otherwise no match needs "force".
  int n = 0, m = 0;
  for (const projects::TeamInfo& t : ownedTeams())
    for (const projects::TeamKeyCheck& c : t.keyChecks) {
      ++n;
      SecretBytes k = deriveTeamKey(candidate.view(), t.teamID, c.v);
      if (verifierMatches(keyVerifier(k.view()), asciiLower(c.check))) ++m;
    }
  if (n >= 1 && m == 0 && !force)
    return writeRefusal(w, 409, "master_mismatch",
                        "This master key does not open any of your teams. Check that it is the "
                        "right one; nothing was changed.");
  int64_t at = unixSeconds(teamWallNow());
  if (opened.file) {
    // A file's creation time is kept as the master's date when it parses, and the time of import
    // stands in for it otherwise.
    if (Result<SysTime> t = parseRFC3339(opened.file->createdAt)) at = unixSeconds(*t);
  }
  std::string result = "none";
  bool differs = false;
  warmTeamKeysKey(true);
  Status st = updateTeamKeys([&](KeyStore& s) -> Status {
    // The same key again counts as success: nothing is replaced, the stored date stays and no
    // background task is started. This comes before the force test, so force does not turn "same"
    // into "imported".
    if (s.master.size() == kKeyBytes && constantTimeEqual(s.master, candidate.view())) {
      result = "same";
      return Status::ok();
    }
    if (s.master.size() == kKeyBytes && !force) {
      differs = true;
      return Status::error("this computer already has a master key");
    }
    zeroBytes(s.master);
    s.master = candidate.copy();
    s.masterAt = at;
    result = "imported";
    return Status::ok();
  });
  candidate.clear();
  // Checked before st, because the callback returned an error for this case too and it would
  // otherwise be answered as a 500.
  if (differs)
    return writeRefusal(w, 409, "master_differs",
                        "This computer already has a DIFFERENT master key. Nothing was changed.");
  if (!st) return writeErr(w, 500, st.message());
  if (result == "imported") {
    logKeys(fmt::format("master key imported at {}", localNow()));
    startKeyChecks();
    startTeamSyncTask("team-sync");
  }
  OJson report = OJson::object();
  // "master" is "same" or "imported" in an answer that gets this far, and master_matches is m,
  // which can be 0 when no verifier is registered or force was given.
  report["master"] = result;
  report["master_matches"] = m;
  OJson j = OJson::object();
  j["report"] = std::move(report);
  writeOK(w, std::move(j));
}

// ---- Key turn ------------------------------------------------------------------------------

void apiKeysRotate(web::Response& w, web::Request& r) {
  std::optional<OJson> body = readBodyObject(r, kKeysBodyMax);
  const std::string teamID = body ? bodyText(*body, "team_id") : "";
  if (teamID.empty()) return writeErr(w, 400, "team_id required");
  std::optional<projects::TeamInfo> team = projects::teamByID(teamID);
  if (!team || team->role != "owner")
    return writeRefusal(w, 403, "not_owner", "Only the team's owner turns its key.");
  Result<MasterKey> m = readMaster();
  if (!m) return writeErr(w, 500, m.message());
  if (m->key.empty())
    return writeRefusal(w, 409, "no_master",
                        "The master key is not on this computer: import it first.");
  // Turning the key derives the next version from the same master: a team at version 3 gets the
  // key of v4. Earlier versions remain derivable, since the version is an input of the derivation.
  const int64_t v = static_cast<int64_t>(team->keyVersion) + 1;
  std::string check;
  {
    SecretBytes k = deriveTeamKey(m->key, teamID, v);
    zeroBytes(m->key);
    check = keyVerifier(k.view());
  }
  EnvelopeOps ops = envelopeOps();
  Result<ServiceAnswer> a = ops.keyVersionPost
                                ? ops.keyVersionPost(teamID, static_cast<int>(v), check)
                                : keyVersionPostDefault(teamID, static_cast<int>(v), check);
  if (!a) return writeErr(w, 502, a.message());
  // The service comes before any local change. If it refuses, its status and answer are handed on
  // as they are, and the team records and the key store still name the old version.
  if (a->status >= 400) {
    writeJSON5(w, a->status, Json::parse(a->answer.dump()));
    return;
  }
  // Raises the record to v and adds its verifier, so ensureOwnerKeyChecks finds nothing left to
  // register for this version. The pending mark is cleared after that; in the other order a run in
  // between could see v unmarked and without a verifier.
  setTeamKeyModel(teamID, v, v, check);
  setTeamRotationPending(teamID, false);
  Status st = updateTeamKeys([&](KeyStore& s) -> Status {
    KeyStoreTeam* e = s.team(teamID);
    if (!e) {
      s.teams.push_back(KeyStoreTeam{teamID, "", 0, {}});
      e = &s.teams.back();
    }
    e->name = team->name;
    // Keeps a higher version if the store already has one, so a late update cannot move it back.
    e->current = std::max(e->current, v);
    return Status::ok();
  });
  (void)st;  // the service and the team record already carry the new version
  projects::markTeamNeedsRotation(teamID, false);
  logKeys(fmt::format("team {}: key turned to v{} at {}", team->name.empty() ? teamID : team->name,
                      v, localNow()));
  goSafe("team-refresh", [] { ownerEnvelopeTick(true); });
  startTeamSyncTask("team-outbox");
  OJson j = OJson::object();
  j["key_version"] = v;
  writeOK(w, std::move(j));
}

// ---- Member keys ----------------------------------------------------------------------------

void apiKeysMember(web::Response& w, web::Request& r) {
  std::optional<OJson> body = readBodyObject(r, kKeysBodyMax);
  const std::string ref = body ? asciiLower(trimSpace(bodyText(*body, "member_ref"))) : "";
  const std::string email = body ? std::string(trimSpace(bodyText(*body, "email"))) : "";
  const std::string action = body ? bodyText(*body, "action") : "";
  if (!body || (bodyText(*body, "member_ref").empty() && bodyText(*body, "email").empty()) ||
      (action != "show" && action != "regen"))
    return writeErr(w, 400, "member_ref (or email) and action \"show\" | \"regen\" required");
  if (!isOwnerAccount())
    return writeRefusal(w, 403, "not_owner", "Only the teams' owner hands out personal keys.");
  Result<MasterKey> m = readMaster();
  if (!m) return writeErr(w, 500, m.message());
  if (m->key.empty())
    return writeRefusal(w, 409, "no_master",
                        "The master key is not on this computer: import it first.");
  // "regen" asks for a new key and "show" for the present one, both worked out from the master,
  // which is wiped right after the call whether it succeeded or not.
  EngineResult<OwnerMemberKey> k = ownerMemberKey(m->key, ref, email, action == "regen");
  zeroBytes(m->key);
  if (!k.ok()) {
    // An unknown member is the caller's mistake and gets a 404; other engine errors are answered
    // as a 502.
    if (k.error.code == "not_found") return writeRefusal(w, 404, "not_found", k.error.msg);
    return writeErr(w, 502, k.error.msg);
  }
  OJson j = OJson::object();
  j["key"] = k.value->keyText;
  j["email"] = k.value->member.email;
  j["member_ref"] = k.value->member.memberRef;
  j["gen"] = k.value->member.gen;
  j["warning"] = std::string(kMemberKeyWarning);
  zeroBytes(k.value->keyText);
  writeOK(w, std::move(j));
}

// ---- Personal key paste and reset ------------------------------------------------------------

Status storePersonalKey(const EnvelopeInfo& e, std::string_view key) {
  const int64_t now = unixSeconds(teamWallNow());
  warmTeamKeysKey(true);
  return updateTeamKeys([&](KeyStore& s) -> Status {
    if (KeyStoreOrg* o = s.org(e.orgID)) {
      // The sequence belongs to the member reference. A new reference starts again at 0, while the
      // same member pasting a regenerated key keeps the stored number.
      if (o->memberRef != e.memberRef) o->envSeq = 0;
      zeroBytes(o->key);
      o->key = std::string(key);
      o->gen = e.gen;
      o->memberRef = e.memberRef;
      o->at = now;
      return Status::ok();
    }
    s.orgs.push_back(KeyStoreOrg{e.orgID, e.memberRef, e.gen, std::string(key), 0, now});
    return Status::ok();
  });
}

// Removes the organisation's whole entry, its generation and envelope sequence included, after
// wiping the key. An organisation that is not in the store leaves the list as it was and still
// gives success.
Status forgetPersonalKey(const std::string& orgID) {
  warmTeamKeysKey(true);
  return updateTeamKeys([&](KeyStore& s) -> Status {
    std::vector<KeyStoreOrg> kept;
    for (KeyStoreOrg& o : s.orgs) {
      if (o.orgID == orgID)
        zeroBytes(o.key);
      else
        kept.push_back(std::move(o));
    }
    s.orgs = std::move(kept);
    return Status::ok();
  });
}

namespace {

// entry holds the first envelope entry whose verifier fits the key. unchecked says that an entry
// without a verifier was passed on the way, which turns a failed match into "cannot be checked
// yet" rather than "not valid".
struct PersonalMatch {
  std::optional<EnvelopeInfo> entry;
  bool unchecked = false;
};

PersonalMatch matchPersonal(std::string_view verifier, const std::string& orgID) {
  PersonalMatch out;
  for (const EnvelopeInfo& e : envelopeInfosNow().infos) {
    // An empty orgID searches all organisations; a given one limits both the match and the
    // unchecked flag to its entries.
    if (!orgID.empty() && e.orgID != orgID) continue;
    if (e.check.empty()) {
      out.unchecked = true;
      continue;
    }
    if (verifierMatches(verifier, asciiLower(e.check))) {
      out.entry = e;
      return out;
    }
  }
  return out;
}

}  // namespace

void apiKeysPersonal(web::Response& w, web::Request& r) {
  std::optional<OJson> body = readBodyObject(r, kKeysBodyMax);
  SecretBytes text = SecretBytes::copyOf(body ? bodyText(*body, "key") : "");
  const std::string orgID = body ? bodyText(*body, "org_id") : "";
  if (body) wipeMember(*body, "key");
  if (trimSpace(text.view()).empty()) return writeErr(w, 400, "key required");
  SecretBytes key;
  {
    Result<ParsedKey> parsed = parseQmvKey(trimSpace(text.view()));
    if (!parsed) {
      text.clear();
      // A key that was damaged in copying gets a code of its own, apart from text that is no key
      // at all.
      const bool check = parsed.isCorruption();
      return writeRefusal(w, 400, check ? "key_checksum" : "key_format", parsed.message());
    }
    if (parsed->kind != 'u') {
      const char kind = parsed->kind;
      parsed->key.clear();
      // Parsed a second time just for the refusal text that fits the wrong kind; the key itself is
      // already cleared.
      Result<SecretBytes> refused = parsePersonalKey(text.view());
      text.clear();
      return writeRefusal(w, 400, kind == 'm' ? "master_key" : "team_key_retired",
                          refused.message());
    }
    key = std::move(parsed->key);
  }
  text.clear();
  const std::string verifier = memberVerifier(key.view());
  PersonalMatch match = matchPersonal(verifier, orgID);
  // The platform link's team list would be refreshed here before a second
  // match; this build has no such transport, so the first match stands.
  if (!match.entry) {
    if (match.unchecked)
      return writeRefusal(w, 409, "not_registered",
                          "Your team owner has not opened Zorvane since you were added: your key "
                          "cannot be checked yet. Try again once they have.");
    return writeRefusal(w, 400, "key_invalid",
                        "This personal key is not valid for your teams. Check you pasted the key "
                        "your team owner gave you (a regenerated key replaces the old one). "
                        "Nothing was saved.");
  }
  const EnvelopeInfo e = *match.entry;
  // The key is stored before its envelope is fetched, so a fetch that fails later does not cost
  // the user the paste.
  Status st = storePersonalKey(e, key.view());
  key.clear();
  if (!st) return writeErr(w, 500, st.message());
  logKeys(fmt::format("personal key for organization {} pasted at {}", e.orgID, localNow()));
  goSafe("team-member-recipient", [] { ensureMemberRecipientsNow(); });
  OJson j = OJson::object();
  j["org_id"] = e.orgID;
  j["owner_email"] = orgIDLabel(e.orgID);
  j["teams"] = OJson::array();
  // From here on the answer is a success. When the envelope is not there yet or cannot be opened,
  // "waiting" is set and "teams" stays empty; a rollback is also named in "error". Only an applied
  // envelope starts a sync.
  if (e.sealed) {
    EngineResult<std::vector<std::string>> opened = fetchAndApplyEnvelope(e.orgID);
    if (!opened.ok()) {
      j["waiting"] = true;
      j["message"] = opened.error.msg;
      if (opened.error.code == "envelope_rollback") j["error"] = "envelope_rollback";
    } else {
      j["teams"] = *opened.value;
      startTeamSyncTask("team-sync");
    }
  } else {
    j["waiting"] = true;
  }
  writeOK(w, std::move(j));
}

void apiKeysPersonalReset(web::Response& w, web::Request& r) {
  std::optional<OJson> body = readBodyObject(r, kKeysBodyMax);
  const std::string orgID = body ? bodyText(*body, "org_id") : "";
  // The ID is checked for form, not for membership: resetting an organisation without a stored key
  // succeeds and changes nothing.
  if (!validOrgID(orgID)) return writeErr(w, 400, "org_id required");
  Status st = forgetPersonalKey(orgID);
  if (!st) return writeErr(w, 500, st.message());
  logKeys(fmt::format("personal key for organization {} forgotten at {}", orgID, localNow()));
  writeOK(w, OJson::object());
}

namespace {

struct KeysRoute {
  const char* method;
  const char* path;
  void (*h)(web::Response&, web::Request&);
};

// Method and path are both compared in full, so "/keys/personal" does not catch
// "/keys/personal/reset" and the order of the rows has no effect.
const KeysRoute kKeysRoutes[] = {
    {"GET", "/api/teams/keys", apiKeysStatus},
    {"POST", "/api/teams/keys/master", apiKeysMaster},
    {"POST", "/api/teams/keys/export", apiKeysExport},
    {"POST", "/api/teams/keys/import", apiKeysImport},
    {"POST", "/api/teams/keys/rotate", apiKeysRotate},
    {"POST", "/api/teams/keys/personal", apiKeysPersonal},
    {"POST", "/api/teams/keys/personal/reset", apiKeysPersonalReset},
    {"POST", "/api/teams/keys/member", apiKeysMember},
};

}  // namespace

// True means the request is dealt with and the caller must not try other routes; a failed
// authentication counts as dealt with too. A known path with another method returns false, like an
// unknown path.
bool routeTeamKeys(web::Response& w, web::Request& r, std::string_view path) {
  for (const KeysRoute& k : kKeysRoutes)
    if (r.method == k.method && path == k.path) {
      if (!web::requireWebAuth(w, r)) return true;
      k.h(w, r);
      return true;
    }
  return false;
}

}  // namespace zv::team
