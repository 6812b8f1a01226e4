/*
 * Fetches and stores an organization's sealed envelope through the company hub of one of its
 * teams. Both directions first pick a team with hubTeamOfOrg, then call the same path through
 * projects::hubCall, with the blob as base64 inside JSON. Nothing is cached, so the team is looked
 * up anew for each call, and the envelope's contents are never opened here.
 */
#include "team/hubenvelope.h"

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "projects/teamstub.h"

namespace zv::team {

namespace {

constexpr const char* kHubEnvelopePath = "/api/me/team/envelope";

// A team whose server has no web address does not count, even if the organization matches.
bool hasHub(const projects::TeamInfo& t, const std::string& orgID) {
  if (t.orgID != orgID) return false;
  std::optional<projects::TeamServer> s = projects::teamServerOf(t.teamID);
  return s && !s->web_url.empty();
}

}  // namespace

// Known teams win over dormant ones, and the first match is taken.
std::optional<std::string> hubTeamOfOrg(const std::string& orgID) {
  for (const projects::TeamInfo& t : projects::knownTeams())
    if (hasHub(t, orgID)) return t.teamID;
  for (const projects::DormantTeam& d : projects::dormantTeams())
    if (hasHub(d.team, orgID)) return d.team.teamID;
  return std::nullopt;
}

Result<EnvelopeOps::HubEnvelope> hubEnvelopeGet(const std::string& orgID) {
  std::optional<std::string> team = hubTeamOfOrg(orgID);
  if (!team)
    return Status::error("no team of this organization is set to its company hub on this computer");
  Result<projects::HubAnswer> r = projects::hubCall(*team, "GET", kHubEnvelopePath, "");
  if (!r) return r.status();
  const Status malformed = Status::error("the hub's envelope answer is malformed");
  // With exceptions off, bad JSON gives a discarded value, which fails the object check.
  nlohmann::json j = nlohmann::json::parse(r->body, nullptr, false);
  if (!j.is_object()) return malformed;
  EnvelopeInfo info;
  std::string blob;
  // Absent and null fields keep their defaults; a wrong type, such as text in "gen", throws and
  // rejects the whole answer.
  try {
    if (auto it = j.find("member_ref"); it != j.end() && !it->is_null())
      info.memberRef = it->get<std::string>();
    if (auto it = j.find("gen"); it != j.end() && !it->is_null()) info.gen = it->get<int64_t>();
    if (auto it = j.find("check"); it != j.end() && !it->is_null())
      info.check = it->get<std::string>();
    if (auto it = j.find("env_seq"); it != j.end() && !it->is_null())
      info.envSeq = it->get<int64_t>();
    if (auto it = j.find("blob_b64"); it != j.end() && !it->is_null())
      blob = it->get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return malformed;
  }
  // A missing blob is still empty here, so it ends in the same error as one that does not decode.
  Result<std::string> sealed = base64Decode(blob);
  if (!sealed || sealed->empty()) return Status::error("the hub sent an empty envelope");
  info.orgID = orgID;
  info.sealed = true;
  info.onHub = true;
  return EnvelopeOps::HubEnvelope{std::move(*sealed), std::move(info)};
}

Status hubEnvelopePut(const std::string& orgID, const std::string& memberRef, int64_t gen,
                      int64_t envSeq, const std::string& sealed) {
  std::optional<std::string> team = hubTeamOfOrg(orgID);
  if (!team)
    return Status::error("no team of your organization is set to its company hub on this computer");
  nlohmann::ordered_json body;
  body["member_ref"] = memberRef;
  body["gen"] = gen;
  body["env_seq"] = envSeq;
  body["blob_b64"] = base64Encode(sealed);
  return projects::hubCall(*team, "PUT", kHubEnvelopePath, body.dump()).status();
}

}  // namespace zv::team
