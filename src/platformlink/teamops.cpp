// The team vocabulary of the platform link: one JSON body per request, the
// answer decoded into the records of teamvocab.h, and the events the cloud
// pushes on the device's event subject.
#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "platformlink/pflink.h"

namespace zv::platformlink {

namespace {

// The body of a team request: the account and the team it is about.
Json accountTeamBody(long long account, const std::string& team) {
  // The two shared members go in first and callers add theirs after them. The test compares body
  // keys in order, so this order is part of what it checks.
  Json body;
  body["account_id"] = account;
  body["team_id"] = team;
  return body;
}

// A member that must be of its kind when present: `ok` false otherwise.
struct Reader {
  // A reference, not a copy: the JSON value must outlive the Reader.
  const Json& j;
  // Goes from true to false and is not set back, so a caller can read several members and check
  // once at the end. With {"seq":"4"}, num("seq") returns 0 and clears it; with {} the same call
  // returns 0 and leaves it true. Only this field tells the two apart.
  bool ok = true;
  std::string text(const char* k) {
    // find also yields end() on a value that is not an object, so over an array each member would
    // read as absent with ok still true. That is why the record readers below test is_object
    // first.
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) {
      ok = false;
      return {};
    }
    return it->get<std::string>();
  }
  long long num(const char* k) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return 0;
    // Holds for signed and unsigned integers; 5.0 and "5" both clear ok.
    if (!it->is_number_integer()) {
      ok = false;
      return 0;
    }
    return it->get<long long>();
  }
  bool flag(const char* k) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return false;
    if (!it->is_boolean()) {
      ok = false;
      return false;
    }
    return it->get<bool>();
  }
};

// Fills t as it reads, so after false the record may be half filled, and TeamList discards it.
// Absent scalar members are no failure: they leave empty text, 0 or false.
bool readTeam(const Json& j, pfTeam& t) {
  if (!j.is_object()) return false;
  Reader r{j};
  t.TeamID = r.text("team_id");
  t.Name = r.text("name");
  t.ProjectID = r.text("project_id");
  t.Role = r.text("role");
  t.KeyVersion = static_cast<int>(r.num("key_version"));
  t.ShareMode = r.text("share_mode");
  t.Closed = r.flag("closed");
  // Absent, null or not an array, key_checks leaves KeyChecks empty. Inside the array the rule is
  // strict: one entry that is no object, or has a member of the wrong kind, refuses the whole
  // team.
  auto kc = j.find("key_checks");
  if (kc != j.end() && kc->is_array()) {
    for (const Json& c : *kc) {
      if (!c.is_object()) return false;
      Reader cr{c};
      t.KeyChecks.push_back({static_cast<int>(cr.num("v")), cr.text("check")});
      if (!cr.ok) return false;
    }
  }
  return r.ok;
}

// The event without its blob; *b64 gets the blob's text.
bool readEvent(const Json& j, pfTeamEvent& e, std::string* b64) {
  // The callers use the result differently: TeamReplay fails the page on false, onEv drops the
  // message. Missing members do not fail here, so onEv checks TeamID and Seq itself.
  if (!j.is_object()) return false;
  Reader r{j};
  e.TeamID = r.text("team_id");
  e.ProjectID = r.text("project_id");
  e.Seq = r.num("seq");
  e.EventID = r.text("event_id");
  e.Author = r.num("author");
  e.KeyVersion = static_cast<int>(r.num("key_version"));
  e.Size = static_cast<int>(r.num("size"));
  e.At = r.text("at");
  *b64 = r.text("blob");
  return r.ok;
}

// Missing members pass as empty or 0 because the callers need different ones: KeyPending fills in
// the team itself, onEv insists on team, device and pubkey.
bool readKeyRequest(const Json& j, pfKeyRequest& k) {
  if (!j.is_object()) return false;
  Reader r{j};
  k.TeamID = r.text("team_id");
  k.AccountID = r.num("account_id");
  k.DeviceID = r.text("device_id");
  k.KeyVersion = static_cast<int>(r.num("key_version"));
  k.Pubkey = r.text("pubkey");
  return r.ok;
}

Status badAnswer(const char* op) {
  return Status::invalidArgument(std::string(op) + ": bad reply");
}

}  // namespace

Result<std::vector<pfTeam>> pfLink::TeamList(const CallContext& ctx, long long account) {
  Json body;
  body["account_id"] = account;
  Json reply;
  Status st = request(ctx, "team_list", &body, &reply);
  if (!st.isOk()) return st;
  std::vector<pfTeam> out;
  auto list = reply.find("teams");
  // No list counts as an empty one, while a value of another kind is an error.
  if (list == reply.end() || list->is_null()) return out;
  if (!list->is_array()) return badAnswer("team_list");
  for (const Json& t : *list) {
    pfTeam one;
    if (!readTeam(t, one)) return badAnswer("team_list");
    out.push_back(std::move(one));
  }
  return out;
}

Result<pfLink::Published> pfLink::TeamEvent(const CallContext& ctx, long long account,
                                            const std::string& team, const std::string& project,
                                            int keyVersion, const std::string& eventID,
                                            std::string_view blob) {
  // Checked before anything is sent, and on the raw bytes: base64 then turns the largest blob,
  // 262144 bytes, into 349528 characters.
  if (blob.empty() || blob.size() > kMaxTeamBlob)
    return Status::invalidArgument("team_event: blob of 1 byte to 256 KiB");
  Json body = accountTeamBody(account, team);
  body["project_id"] = project;
  body["event_id"] = eventID;
  body["key_version"] = keyVersion;
  body["blob"] = base64Encode(blob);
  Json reply;
  Status st = request(ctx, "team_event", &body, &reply);
  if (!st.isOk()) return st;
  Reader r{reply};
  // Braced initializers run left to right and both reads finish before r.ok is tested, so the
  // check has to stand below this line.
  Published p{r.num("seq"), r.flag("dup")};
  if (!r.ok) return badAnswer("team_event");
  return p;
}

Result<pfLink::ReplayPage> pfLink::TeamReplay(const CallContext& ctx, long long account,
                                              const std::string& team, long long afterSeq,
                                              int limit) {
  Json body = accountTeamBody(account, team);
  body["after_seq"] = afterSeq;
  body["limit"] = limit;
  Json reply;
  Status st = request(ctx, "team_replay", &body, &reply);
  if (!st.isOk()) return st;
  ReplayPage page;
  Reader r{reply};
  page.More = r.flag("more");
  if (!r.ok) return badAnswer("team_replay");
  auto list = reply.find("events");
  if (list != reply.end() && !list->is_null()) {
    if (!list->is_array()) return badAnswer("team_replay");
    for (const Json& j : *list) {
      pfTeamEvent e;
      std::string b64;
      if (!readEvent(j, e, &b64)) return badAnswer("team_replay");
      Result<std::string> blob = base64Decode(b64);
      // One undecodable blob gives up the whole page, including events already decoded, so the
      // caller does not get a page with a gap.
      if (!blob.isOk()) return Status::invalidArgument("team_replay: bad blob");
      e.Blob = std::move(*blob);
      // The team asked for replaces the id in the event: a reply saying "x" to a call for "t1"
      // comes out as "t1".
      e.TeamID = team;
      page.Events.push_back(std::move(e));
    }
  }
  return page;
}

Result<pfLockReply> pfLink::Lock(const CallContext& ctx, long long account, const std::string& team,
                                 const std::string& path, int ttlSeconds, const std::string& op) {
  Json body = accountTeamBody(account, team);
  body["path"] = path;
  body["op"] = op;
  body["ttl_s"] = ttlSeconds;
  Json reply;
  Status st = request(ctx, "lock", &body, &reply);
  if (!st.isOk()) return st;
  Reader r{reply};
  // Held false is still a successful Result; the caller has to look at the field.
  pfLockReply out{r.flag("held"), r.text("expires_at"), r.num("by_account")};
  if (!r.ok) return badAnswer("lock");
  return out;
}

Result<std::vector<pfLockListed>> pfLink::LockList(const CallContext& ctx, long long account,
                                                   const std::string& team) {
  Json body = accountTeamBody(account, team);
  Json reply;
  Status st = request(ctx, "lock_list", &body, &reply);
  if (!st.isOk()) return st;
  std::vector<pfLockListed> out;
  auto list = reply.find("locks");
  if (list == reply.end() || list->is_null()) return out;
  if (!list->is_array()) return badAnswer("lock_list");
  for (const Json& j : *list) {
    if (!j.is_object()) return badAnswer("lock_list");
    Reader r{j};
    out.push_back({r.text("path"), r.num("account_id"), r.text("since"), r.text("expires_at")});
    if (!r.ok) return badAnswer("lock_list");
  }
  return out;
}

Result<std::optional<pfKeyDelivery>> pfLink::KeyRequest(const CallContext& ctx, long long account,
                                                        const std::string& team, int keyVersion) {
  Json body = accountTeamBody(account, team);
  body["key_version"] = keyVersion;
  Json reply;
  Status st = request(ctx, "key_request", &body, &reply);
  if (!st.isOk()) return st;
  Reader r{reply};
  pfKeyDelivery d{team, r.num("from_account"), static_cast<int>(r.num("key_version")),
                  r.text("envelope")};
  // Has to come before the empty test below: text also returns empty for an envelope of the wrong
  // kind, which would otherwise pass for "no delivery".
  if (!r.ok) return badAnswer("key_request");
  if (d.Envelope.empty()) return std::optional<pfKeyDelivery>();
  return std::optional<pfKeyDelivery>(std::move(d));
}

Result<std::vector<pfKeyRequest>> pfLink::KeyPending(const CallContext& ctx, long long account,
                                                     const std::string& team) {
  Json body = accountTeamBody(account, team);
  Json reply;
  Status st = request(ctx, "key_pending", &body, &reply);
  if (!st.isOk()) return st;
  std::vector<pfKeyRequest> out;
  auto list = reply.find("requests");
  if (list == reply.end() || list->is_null()) return out;
  if (!list->is_array()) return badAnswer("key_pending");
  for (const Json& j : *list) {
    pfKeyRequest k;
    if (!readKeyRequest(j, k)) return badAnswer("key_pending");
    // Set after reading, so the argument wins over a team_id in the entry.
    k.TeamID = team;
    out.push_back(std::move(k));
  }
  return out;
}

Status pfLink::TeamAck(const CallContext& ctx, long long account, const std::string& team,
                       long long seq) {
  Json body = accountTeamBody(account, team);
  body["seq"] = seq;
  // No reply pointer: the caller learns just whether the request succeeded. The remaining requests
  // below do the same.
  return request(ctx, "team_ack", &body, nullptr);
}

Status pfLink::Presence(const CallContext& ctx, long long account, const std::string& team,
                        const std::string& status) {
  Json body = accountTeamBody(account, team);
  body["status"] = status;
  return request(ctx, "presence", &body, nullptr);
}

Status pfLink::ProjectPath(const CallContext& ctx, long long account, const std::string& team,
                           const std::string& path) {
  Json body = accountTeamBody(account, team);
  body["path"] = path;
  return request(ctx, "project_path", &body, nullptr);
}

Status pfLink::PubkeyPut(const CallContext& ctx, const std::string& pubkey) {
  Json body;
  body["pubkey"] = pubkey;
  return request(ctx, "pubkey_put", &body, nullptr);
}

Status pfLink::KeyDeliver(const CallContext& ctx, long long account, const std::string& team,
                          const std::string& device, const std::string& envelope) {
  Json body = accountTeamBody(account, team);
  body["device_id"] = device;
  body["envelope"] = envelope;
  return request(ctx, "key_deliver", &body, nullptr);
}

Status pfLink::KeyVersion(const CallContext& ctx, long long account, const std::string& team,
                          int keyVersion, const std::string& verifier, pfError* refusal) {
  Json body = accountTeamBody(account, team);
  body["key_version"] = keyVersion;
  body["verifier"] = verifier;
  // request fills refusal with the operation in Fn and the cloud's error in Code, so a caller can
  // act on the code without parsing the message.
  return request(ctx, "key_version", &body, nullptr, refusal);
}

// Picks a branch by "t" and calls the matching handler on the calling thread. Nothing is returned:
// a message that is malformed, of another kind or without a handler set is dropped silently. Each
// branch reads its members first and tests them together before the call.
void pfLink::onEv(std::string_view msg) {
  // The false turns exceptions off: bad text gives a discarded value, which is not an object and
  // so ends at the next line.
  Json j = Json::parse(msg, nullptr, false);
  if (!j.is_object()) return;
  const std::string t = jsonText(j, "t");
  if (t == "lock") {
    Reader r{j};
    std::string team = r.text("team_id"), path = r.text("path"), op = r.text("op");
    bool held = r.flag("held");
    long long account = r.num("account_id");
    if (!r.ok || team.empty() || !onLock) return;
    onLock(team, path, op, held, account);
  } else if (t == "presence") {
    Reader r{j};
    std::string team = r.text("team_id"), status = r.text("status");
    long long account = r.num("account_id");
    // num returns 0 for an absent account_id, so the range check drops messages that lack it as
    // well.
    if (!r.ok || team.empty() || account <= 0 || !onPresence) return;
    onPresence(team, account, status);
  } else if (t == "team_event") {
    pfTeamEvent e;
    std::string b64;
    if (!readEvent(j, e, &b64) || e.TeamID.empty() || e.Seq <= 0) return;
    // An event without blob text still reaches the handler, with an empty Blob; text that fails to
    // decode drops it.
    if (!b64.empty()) {
      Result<std::string> blob = base64Decode(b64);
      if (!blob.isOk()) return;
      e.Blob = std::move(*blob);
    }
    if (onTeam) onTeam(e);
  } else if (t == "key_deliver") {
    Reader r{j};
    std::string team = r.text("team_id"), env = r.text("envelope");
    long long from = r.num("from_account");
    int v = static_cast<int>(r.num("key_version"));
    if (!r.ok || team.empty() || env.empty() || !onKeyDelivery) return;
    onKeyDelivery(team, from, v, env);
  } else if (t == "key_request") {
    pfKeyRequest k;
    if (!readKeyRequest(j, k) || k.TeamID.empty() || k.DeviceID.empty() || k.Pubkey.empty() ||
        !onKeyRequest)
      return;
    onKeyRequest(k.TeamID, k.AccountID, k.DeviceID, k.KeyVersion, k.Pubkey);
  }
}

}  // namespace zv::platformlink
