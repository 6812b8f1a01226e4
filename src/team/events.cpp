/*
 * Turns team events into JSON and encrypts them with AES-GCM under a 32-byte team key, then
 * reverses both steps. Sealing encodes first and encrypts second; opening decrypts, decodes and
 * then checks for an event ID. Both directions build the same associated data from team, project,
 * key version and author, so a blob opens only when the reader supplies the values it was sealed
 * with.
 */
#include "team/events.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/secret.h"
#include "team/runtime.h"

namespace zv::team {

namespace {
constexpr std::string_view kNotOpened =
    "event did not open \xE2\x80\x94 wrong team, project, key version or author";
}  // namespace

Result<std::string> encodeTeamEvent(const TeamEvent& ev) {
  nlohmann::ordered_json j;
  j["event_id"] = ev.eventID;
  j["kind"] = ev.kind;
  j["project_id"] = ev.projectID;
  j["author"] = ev.author;
  j["ts_client"] = ev.tsClient;
  // An empty payload leaves the member out. Otherwise the text is parsed so that it nests as JSON:
  // {"a":1} becomes "payload":{"a":1}, not a quoted string.
  if (!ev.payload.empty()) {
    nlohmann::ordered_json p = nlohmann::ordered_json::parse(ev.payload, nullptr, false);
    if (p.is_discarded()) return Status::invalidArgument("team event: payload is not JSON");
    j["payload"] = std::move(p);
  }
  // dump() throws on strings that are not valid UTF-8, which the non-throwing parse above does not
  // cover for the plain fields.
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return Status::invalidArgument(std::string("team event: ") + e.what());
  }
}

Result<TeamEvent> decodeTeamEvent(std::string_view json) {
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return Status::corruption("team event: not a JSON object");
  TeamEvent ev;
  try {
    // A missing or null member leaves the field at its default; a non-string value throws and ends
    // up as the corruption status below.
    auto text = [&](const char* k, std::string& out) {
      if (auto it = j.find(k); it != j.end() && !it->is_null()) out = it->get<std::string>();
    };
    text("event_id", ev.eventID);
    text("kind", ev.kind);
    text("project_id", ev.projectID);
    text("author", ev.author);
    text("ts_client", ev.tsClient);
    // The payload is re-serialized, not copied: this json type sorts object keys, so {"b":1,
    // "a":2} comes back as {"a":2,"b":1}.
    if (auto it = j.find("payload"); it != j.end() && !it->is_null()) ev.payload = it->dump();
  } catch (const nlohmann::json::exception&) {
    return Status::corruption("team event: a member has the wrong type");
  }
  return ev;
}

// Team "t1", project "p1", version 3 and author "u1" give "t1|p1|3|u1". Changing this format makes
// existing blobs unopenable.
std::string teamEventAAD(std::string_view teamID, std::string_view projectID, int keyVersion,
                         std::string_view author) {
  return fmt::format("{}|{}|{}|{}", teamID, projectID, keyVersion, author);
}

Result<std::string> sealTeamEvent(const std::string& teamID, const std::string& projectID,
                                  std::string_view teamKey, int keyVersion, const TeamEvent& ev) {
  Result<std::string> json = encodeTeamEvent(ev);
  if (!json) return json.status();
  SecretBytes plain(std::move(json.value()));
  if (teamKey.size() != 32) return Status::invalidArgument("team event: the key must be 32 bytes");
  Result<std::string> nonce = teamRandom(kGcmNonceBytes);
  if (!nonce) return nonce.status().wrap("team event");
  const TeamTransport& t = teamTransport();
  // The author bound here comes from the transport, not from ev.author; openTeamEvent must get the
  // same ID as authorID.
  const std::string author = t.sealAuthor ? t.sealAuthor(teamID) : std::string(kNoAccountUser);
  return aesGcmSealNonce(teamKey, *nonce, plain.view(),
                         teamEventAAD(teamID, projectID, keyVersion, author));
}

OpenedTeamEvent openTeamEvent(const std::string& teamID, const std::string& projectID,
                              std::string_view teamKey, int keyVersion, const std::string& authorID,
                              std::string_view blob) {
  OpenedTeamEvent out;
  if (teamKey.size() != 32) {
    out.error = Status::invalidArgument("team event: the key must be 32 bytes");
    return out;
  }
  if (blob.size() < kGcmNonceBytes) {
    out.error = Status::corruption("event blob too short");
    return out;
  }
  Result<std::string> plain =
      aesGcmOpen(teamKey, blob, teamEventAAD(teamID, projectID, keyVersion, authorID));
  if (!plain) {
    // A failed GCM check can't tell which input differed, so one message lists the candidates.
    out.error = Status::corruption(std::string(kNotOpened));
    return out;
  }
  // Set before decoding, so opened with an error means decryption worked but the content was
  // malformed.
  out.opened = true;
  SecretBytes text(std::move(plain.value()));
  Result<TeamEvent> ev = decodeTeamEvent(text.view());
  if (!ev) {
    out.error = ev.status();
    return out;
  }
  // decodeTeamEvent accepts a missing event_id, so it is rejected here.
  if (ev->eventID.empty()) {
    out.error = Status::corruption("event has no event_id");
    return out;
  }
  out.event = std::move(ev.value());
  return out;
}

}  // namespace zv::team
