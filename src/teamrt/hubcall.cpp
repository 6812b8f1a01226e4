/*
 * Sends a request to a team's hub and turns whatever comes back into a body or a HubCallError.
 * hubCallFull does the work: it finds the server record, picks a client and a token, sends, and
 * either returns, fails or goes round once more with a fresh token. hubCall reduces its result to
 * a Status for the team services, and the hubFail forms write a failure as a JSON answer. The
 * token and client sources live in the run's services and are fetched once per call.
 */
#include "teamrt/hubcall.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/json.h"
#include "base/seam.h"
#include "base/text.h"
#include "projects/services.h"

namespace zv::teamrt {

namespace {

// A type private to this file, so no other file can name this slot of the services' state.
struct HubSourcesSeam {
  Seam<HubCallSources> seam;
};

Seam<HubCallSources>& sourcesSeam() {
  return projects::services().state<HubSourcesSeam>().seam;
}

// With fresh set, the token in hand is skipped, since it is the one the hub has just called
// expired. An empty result means no token, and hubCallFull fails without sending.
std::string defaultToken(bool fresh, const TeamServerConf& rec) {
  if (!fresh)
    if (std::string t = hubTokenInHand(rec.hub_id); !t.empty()) return t;
  if (!hubRefreshToken(rec)) return "";
  return hubTokenInHand(rec.hub_id);
}

HubCallResult fail(int status, std::string code, std::string msg) {
  HubCallResult r;
  r.err = HubCallError{status, std::move(code), std::move(msg)};
  return r;
}

// Gives "" for a missing key, a value that is no string and a j that is no object, which includes
// the discarded value of a failed parse.
std::string stringMember(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

void setHubCallSources(HubCallSources s) {
  sourcesSeam().set(std::move(s));
}

HubCallResult hubCallFull(const std::string& teamID, const std::string& method,
                          const std::string& path, const std::string& body) {
  std::optional<TeamServerConf> rec = teamServerOf(teamID);
  if (!rec || rec->web_url.empty())
    return fail(404, "connectors_need_hub", "this team is not on a company hub");
  Result<HubWebURL> url = normalizeHubWebURL(rec->web_url);
  if (!url) return fail(502, "", "the hub address is not valid");
  // Holding the shared pointer keeps these sources alive to the end of the call, even if
  // setHubCallSources replaces them meanwhile.
  std::shared_ptr<const HubCallSources> src = sourcesSeam().ref();
  HubHTTPClient client = src->client ? src->client(*url) : hubHTTPClientFor(*url);
  // Set after the client is chosen, so the limit also binds a replaced one.
  client.maxBody = kHubAnswerLimit;
  std::string base = rec->web_url;
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  const std::optional<std::string> sent = body.empty() ? std::nullopt : std::optional(body);
  // Two rounds at most: only the first, with fresh false, can reach the continue below.
  for (bool fresh = false;; fresh = true) {
    const std::string token = src->token ? src->token(fresh, *rec) : defaultToken(fresh, *rec);
    if (token.empty())
      return fail(502, "",
                  "the hub did not accept our sign-in yet \xE2\x80\x94 try again in a moment");
    std::vector<std::string> headers = {"Authorization: Bearer " + token,
                                        "Accept: application/json"};
    if (sent) headers.push_back("Content-Type: application/json");
    Result<HubHTTPAnswer> a = client.send(method, base + path, headers, sent);
    if (!a) return fail(502, "", "the hub is not reachable: " + a.status().message());
    const int status = static_cast<int>(a->status);
    if (status >= 200 && status < 300) {
      HubCallResult r;
      r.body = std::move(a->body);
      return r;
    }
    nlohmann::json e = nlohmann::json::parse(a->body, nullptr, false);
    const std::string code = stringMember(e, "code");
    if (status == 401 && code == "token_expired" && !fresh) continue;
    std::string msg = stringMember(e, "message");
    if (msg.empty()) msg = stringMember(e, "error");
    if (msg.empty()) msg = std::string(trimSpace(a->body));
    // Counts bytes, so the cut may fall inside a UTF-8 character.
    if (msg.size() > kHubMessageCut) msg.resize(kHubMessageCut);
    // Overrides even a message the hub sent; only a 404 that carries a code keeps its own text.
    if (status == 404 && code.empty())
      msg = "this company hub is older than Zorvane 4.1: ask your admin to update it";
    if (msg.empty()) msg = fmt::format("the hub answered {}", status);
    return fail(status, code, std::move(msg));
  }
}

Result<projects::HubAnswer> hubCall(const std::string& teamID, const std::string& method,
                                    const std::string& path, const std::string& body) {
  HubCallResult r = hubCallFull(teamID, method, path, body);
  if (r.ok()) return projects::HubAnswer{std::move(r.body)};
  const int s = r.err->Status;
  const StatusCode code = s == 404              ? StatusCode::notFound
                          : s >= 400 && s < 500 ? StatusCode::invalidArgument
                                                : StatusCode::ioError;
  return Status::error(code, r.err->Msg);
}

void hubFail(HttpResponse& w, const HubCallError& e) {
  // 403 passes through, while 401 and 302 become 502; hub_status still reports the real number.
  const int status = e.Status >= 400 && e.Status <= 599 && e.Status != 401 ? e.Status : 502;
  writeJSON5(w, status,
             Json{{"ok", false},
                  {"error", "hub_error"},
                  {"code", "hub_error"},
                  {"hub_code", e.Code},
                  {"message", e.Msg},
                  {"hub_status", e.Status}});
}

void hubFail(HttpResponse& w, std::string_view message) {
  writeJSON5(w, 502,
             Json{{"ok", false},
                  {"error", "hub_error"},
                  {"code", "hub_error"},
                  {"message", std::string(message)}});
}

}  // namespace zv::teamrt
