/*
 * Reads the payload part of a token and turns it into forms that can be compared. The other token
 * readers go through rtTokenPayload, which reports failure as a blank payload with decodes false,
 * so they test that flag before using a field. Claims are built from sorted projects and sorted
 * team entries, so the same grants give the same text in whatever order the token lists them.
 */
#include "teamrt/rttoken.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/hash.h"

namespace zv::teamrt {

RtTokenPayload rtTokenPayload(std::string_view token) {
  RtTokenPayload p;
  size_t dot = token.find('.');
  if (dot == std::string_view::npos || dot == 0) return p;
  Result<std::string> raw = base64Decode(token.substr(0, dot));
  if (!raw.isOk()) return p;
  nlohmann::json j = nlohmann::json::parse(*raw, nullptr, false);
  if (!j.is_object()) return p;
  // A field of the wrong type makes get() throw. Fields are collected in out, so a token that
  // fails halfway returns the blank p and no partial grants.
  try {
    RtTokenPayload out;
    if (auto it = j.find("user_id"); it != j.end() && !it->is_null())
      out.userID = it->get<std::string>();
    if (auto it = j.find("exp"); it != j.end() && !it->is_null()) out.exp = it->get<int64_t>();
    if (auto it = j.find("teams"); it != j.end() && !it->is_null()) {
      for (const nlohmann::json& t : *it) {
        RtTokenTeam rt;
        if (auto f = t.find("team_id"); f != t.end() && !f->is_null())
          rt.teamID = f->get<std::string>();
        if (auto f = t.find("role"); f != t.end() && !f->is_null()) rt.role = f->get<std::string>();
        if (auto f = t.find("projects"); f != t.end() && !f->is_null())
          rt.projects = f->get<std::vector<std::string>>();
        out.teams.push_back(std::move(rt));
      }
    }
    if (out.userID.empty()) return p;
    out.decodes = true;
    return out;
  } catch (const nlohmann::json::exception&) {
    return p;
  }
}

std::optional<SysTime> rtTokenExp(std::string_view token) {
  RtTokenPayload p = rtTokenPayload(token);
  if (!p.decodes || p.exp <= 0) return std::nullopt;
  return fromUnixSeconds(p.exp);
}

std::string rtTokenTeamEntry(const RtTokenTeam& t) {
  std::vector<std::string> ps = t.projects;
  std::sort(ps.begin(), ps.end());
  std::string out = t.role + "[";
  for (size_t i = 0; i < ps.size(); ++i) {
    if (i > 0) out += ",";
    out += ps[i];
  }
  return out + "]";
}

// For user u1 with team b (member, projects y and x) and team a (admin, none), the result is
// "u1|a/admin[];b/member[x,y]".
std::string rtTokenClaims(std::string_view token) {
  RtTokenPayload p = rtTokenPayload(token);
  if (!p.decodes) return {};
  std::vector<std::string> entries;
  for (const RtTokenTeam& t : p.teams)
    entries.push_back(t.teamID + "/" + rtTokenTeamEntry(t));
  std::sort(entries.begin(), entries.end());
  std::string out = p.userID + "|";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ";";
    out += entries[i];
  }
  return out;
}

// A token that decodes but names no team gives an empty set, which is not the same as nullopt.
std::optional<std::set<std::string>> rtTokenTeamSet(std::string_view token) {
  RtTokenPayload p = rtTokenPayload(token);
  if (!p.decodes) return std::nullopt;
  std::set<std::string> out;
  for (const RtTokenTeam& t : p.teams)
    out.insert(t.teamID);
  return out;
}

}  // namespace zv::teamrt
