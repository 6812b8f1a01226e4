/*
 * Answers the HTTP requests that list, create and release path claims of a project. routeClaims
 * finds the project, reads a POST body into one shared struct and picks the handler by word,
 * method and extra part. Creating and releasing first work out who is calling and stop with 409 if
 * the codename is refused, before any claim changes. Claims are advisory: conflicts are reported
 * within a successful answer and do not block it. installClaimRoutes has to run before requests
 * can reach any of this.
 */
#include "writes/claimrest.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/http_iface.h"
#include "base/httpreq.h"
#include "base/recordreader.h"
#include "base/settings.h"
#include "base/text.h"
#include "web/agentident.h"
#include "web/projectrouter.h"
#include "writes/claimpath.h"
#include "writes/claims.h"
#include "writes/codenamebind.h"

namespace zv::writes {

namespace {

// Shared by create and release. It stays empty for GET, DELETE and a blank POST body, so the
// handlers must also manage with query values alone.
struct ClaimBody {
  std::vector<std::string> paths;
  std::string path, agent, session, subagent, provider, ttl, note, id;
};

// A decimal number: an optional sign, digits with an optional fraction (or a
// fraction alone), an optional exponent.
bool isDecimal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9')
    ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
      ++i, ++digits;
  }
  // digits counts both sides of the point, so "5." and ".5" pass while "." alone fails.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
      ++i, ++exp;
    if (exp == 0) return false;
  }
  // Leftover text means it is not a number: "10m" stops at 'm' and is left for parseDuration.
  return i == s.size();
}

// Merges the body's list, its single path and every "path" query value, in that order. Only a
// blank single path is dropped here; the others are passed on as they came.
std::vector<std::string> requestPaths(const ClaimBody& b, const web::Request& r) {
  std::vector<std::string> paths = b.paths;
  if (!trimSpace(b.path).empty()) paths.push_back(b.path);
  for (std::string& q : r.queryValues("path"))
    paths.push_back(std::move(q));
  return paths;
}

ClaimCallerIdent callerOf(web::Request& r, const std::string& root, const ClaimBody& b) {
  ClaimCallerBody cb{b.agent, b.session, b.subagent, b.provider};
  std::string requestAgent;
  // The agent is resolved from the request only when the body names none; otherwise requestAgent
  // stays empty.
  if (trimSpace(b.agent).empty()) requestAgent = web::resolveAgent(r).Name;
  return claimCaller(root, web::agentSessionOfRequest(r), requestAgent, cb);
}

void listClaims(web::Response& w, web::Request& r, const std::string& root) {
  std::vector<FileClaim> local = claimsLocal(root, claimsNow());
  std::vector<FileClaim> team = claimsTeam(root, true);
  std::string filter(trimSpace(r.queryValue("path")));
  if (!filter.empty()) {
    // A filter outside the project has no normal form and is ignored, so the answer then holds the
    // full lists. The count and the overlaps below are taken after filtering.
    if (std::optional<std::string> n = claimNormPath(root, filter)) {
      local = claimsFilter(local, *n);
      team = claimsFilter(team, *n);
    }
  }
  Json out = Json::object();
  out["claims"] = claimsToJson(local);
  out["team"] = claimsToJson(team);
  out["count"] = local.size() + team.size();
  out["overlaps"] = claimOverlapPairs(local, team);
  out["advisory"] = true;
  writeJSON(w, out);
}

void createClaim(web::Response& w, web::Request& r, const std::string& project,
                 const std::string& root, const ClaimBody& b) {
  std::vector<std::string> paths = requestPaths(b, r);
  std::chrono::nanoseconds ttl = parseClaimTTL(b.ttl);
  // Zero stands for "no usable value", so a body ttl that is missing, unreadable or 0 gives way to
  // the query's ttl.
  if (ttl == std::chrono::nanoseconds::zero()) ttl = parseClaimTTL(r.queryValue("ttl"));
  ClaimCallerIdent who = callerOf(r, root, b);
  // Must stay ahead of claimCreate, so that a refused caller leaves no claim behind.
  if (!useCodename(root, who.agent, who.session).ok) {
    writeErr(w, 409, codenameRefusal("claim", who.agent));
    return;
  }
  ClaimCreateResult res = claimCreate(root, paths, who.agent, who.session, b.note, ttl);
  if (!res.status.isOk()) {
    writeErr(w, 400, res.status.message());
    return;
  }
  Json out = Json::object();
  out["ok"] = true;
  out["claim"] = claimToJson(res.claim);
  out["conflicts"] = claimConflictsToJson(res.conflicts);
  out["advisory"] = true;
  out["release"] = "POST /api/project/" + project + "/claim/release {\"id\":\"" + res.claim.ID +
                   "\"} (or nothing: every claim of yours) at the end of the work or after the "
                   "merge";
  // The warning, ignored and hooks_warning keys appear only when they have content, so clients
  // must not count on them.
  if (std::string warn = claimWarningText(res.conflicts); !warn.empty()) out["warning"] = warn;
  if (!res.ignored.empty()) {
    Json ig = Json::array();
    for (const std::string& s : res.ignored)
      ig.push_back(s);
    out["ignored"] = std::move(ig);
  }
  if (std::string hooks = claimHooksWarning(who.session); !hooks.empty()) {
    // Fills the project into the first "<id>" of the text; the 4 is the length of that mark.
    if (size_t at = hooks.find("<id>"); at != std::string::npos) hooks.replace(at, 4, project);
    out["hooks_warning"] = hooks;
  }
  writeJSON(w, out);
}

void releaseClaims(web::Response& w, web::Request& r, const std::string& root, const ClaimBody& b) {
  std::string id(trimSpace(b.id));
  // An id in the body wins; the query is asked only when the body has none, which is how a DELETE
  // passes its id.
  if (id.empty()) id = std::string(trimSpace(r.queryValue("id")));
  std::vector<std::string> paths = requestPaths(b, r);
  ClaimCallerIdent who = callerOf(r, root, b);
  if (!useCodename(root, who.agent, who.session).ok) {
    writeErr(w, 409, codenameRefusal("claim release", who.agent));
    return;
  }
  // An empty result is still answered with ok and a count of 0, so the caller has to read the
  // count to learn whether anything was released.
  std::vector<std::string> released = claimRelease(root, id, paths, who.session, who.agent);
  Json out = Json::object();
  out["ok"] = true;
  Json ids = Json::array();
  for (const std::string& s : released)
    ids.push_back(s);
  out["released"] = std::move(ids);
  out["count"] = released.size();
  writeJSON(w, out);
}

}  // namespace

std::string claimsUsageText(std::string_view project) {
  std::string p(project);
  return "claims: POST /api/project/" + p + "/claim, POST /api/project/" + p +
         "/claim/release, DELETE /api/project/" + p + "/claim?id=, GET /api/project/" + p +
         "/claims";
}

// Zero is returned for empty, null and unreadable input alike, so callers cannot tell these from
// an explicit 0.
std::chrono::nanoseconds parseClaimTTL(std::string_view raw) {
  std::string_view s = trimSpace(raw);
  // The body's ttl is kept as raw JSON, so a string still carries its quotes, while a number or a
  // query value has none.
  while (!s.empty() && s.front() == '"')
    s.remove_prefix(1);
  while (!s.empty() && s.back() == '"')
    s.remove_suffix(1);
  if (s.empty() || s == "null") return std::chrono::nanoseconds::zero();
  if (isDecimal(s)) {
    // A bare number means seconds: "1.5" becomes 1500000000 ns. A huge one such as "1e999" turns
    // into infinity, which the range checks below catch. They must come before the cast, since
    // converting an out-of-range double to an integer is undefined.
    double secs = std::strtod(std::string(s).c_str(), nullptr);
    double ns = secs * 1e9;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    // 2^63 as a double; anything at or beyond it saturates.
    if (!(ns < 9223372036854775808.0)) return std::chrono::nanoseconds(kMax);
    if (!(ns > -9223372036854775808.0)) return std::chrono::nanoseconds(kMin);
    return std::chrono::nanoseconds(static_cast<int64_t>(ns));
  }
  std::optional<std::chrono::nanoseconds> d = parseDuration(s);
  return d ? *d : std::chrono::nanoseconds::zero();
}

void routeClaims(web::Response& w, web::Request& r, const std::string& project,
                 const std::string& word, const std::string& extra) {
  std::optional<AppProject> p = projectByID(project);
  if (!p) {
    writeErr(w, 404, "project not found");
    return;
  }
  // Refers into p, which lives until this function returns, so the handlers called below may use
  // it but must not keep it.
  const std::string& root = p->Path;
  ClaimBody body;
  if (r.method == "POST") {
    web::BodyRead b = r.readBody(kClaimBodyLimit);
    // The three failure flags are checked before bytes is used, and each has its own status code.
    if (b.busy) {
      writeErr(w, 503, web::kBodyBusyText);
      return;
    }
    if (b.tooLarge) {
      writeErr(w, 413, "request body too large");
      return;
    }
    if (b.failed) {
      writeErr(w, 400, "invalid JSON body: the body could not be read");
      return;
    }
    // A blank body is accepted and leaves all fields empty; only a body with content has to parse.
    if (!trimSpace(b.bytes).empty()) {
      RecordReader rd = RecordReader::fromText(b.bytes);
      rd.texts("paths", body.paths)
          .text("path", body.path)
          .text("agent", body.agent)
          .text("session", body.session)
          .text("subagent", body.subagent)
          .text("provider", body.provider)
          .raw("ttl", body.ttl)
          .text("note", body.note)
          .text("id", body.id);
      // The error is read once after the whole chain, so no handler runs on a partly read body.
      if (!rd.error().isOk()) {
        writeErr(w, 400, "invalid JSON body: " + rd.error().message());
        return;
      }
    }
  }
  if (word == "claims" && r.method == "GET") return listClaims(w, r, root);
  if (word == "claim" && r.method == "POST" && extra.empty())
    return createClaim(w, r, project, root, body);
  // DELETE is accepted with any extra part, while POST needs exactly "release". Other combinations
  // fall through to the 405 with the usage text.
  if (word == "claim" && ((r.method == "POST" && extra == "release") || r.method == "DELETE"))
    return releaseClaims(w, r, root, body);
  writeErr(w, 405, claimsUsageText(project));
}

// Hands the route's parts over to routeClaims and returns the registration's status, which the
// caller should check.
Status installClaimRoutes() {
  return web::setProjectHandler(
      "routeClaims", [](web::Response& w, web::Request& r, const web::ProjectRouteArgs& a) {
        routeClaims(w, r, a.project, a.word, a.extra);
      });
}

}  // namespace zv::writes
