// The one HTTPS call to a team's company hub (hubCall) and its JSON failure
// answer (hubFail). The hub is the team's server record (teamServerOf); the
// call carries the hub token as a bearer token and "Accept:
// application/json" (and "Content-Type: application/json" with a body),
// reads at most 4 MiB of the answer and follows no redirect (a 3xx is a
// failure like any other non-2xx answer). A 401 with the code
// "token_expired" is retried once with a refreshed token. A failure is a
// HubCallError: the hub's status (502 when no usable answer came, 404 when
// the team is not on a hub), the hub's error code and a sentence for people
// (the hub's "message", else "error", else its body, cut to 300 bytes).
//
// The token and the HTTP client come through two replaceable operations of
// the run (setHubCallSources); unset, the token in hand for the record's hub
// (refreshed when asked fresh or none is in hand) and hubHTTPClientFor.
//
// Thread-safety: safe from any thread; no lock is held across the request.
// Two concurrent calls that both meet "token_expired" may both refresh.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/http_iface.h"
#include "projects/teamstub.h"
#include "teamrt/servers.h"

namespace zv::teamrt {

inline constexpr size_t kHubAnswerLimit = 4u << 20;
inline constexpr size_t kHubMessageCut = 300;

// A failed hub call.
struct HubCallError {
  int Status = 502;
  std::string Code;
  std::string Msg;
};

// The answer body, or the failure.
struct HubCallResult {
  std::string body;
  std::optional<HubCallError> err;
  bool ok() const { return !err; }
};

// The replaceable token and client of hub calls; empty members keep the
// defaults.
struct HubCallSources {
  std::function<std::string(bool fresh, const TeamServerConf& rec)> token;
  std::function<HubHTTPClient(const HubWebURL& url)> client;
};
void setHubCallSources(HubCallSources s);

// One call; body empty means no body. path begins with "/".
HubCallResult hubCallFull(const std::string& teamID, const std::string& method,
                          const std::string& path, const std::string& body);
// The same as the team services' hubCall: the failure's Msg as the error
// text (notFound for a 404, invalidArgument for other 4xx, ioError else).
Result<projects::HubAnswer> hubCall(const std::string& teamID, const std::string& method,
                                    const std::string& path, const std::string& body);

// {"ok": false, "error": "hub_error", "code": "hub_error", "hub_code",
// "message", "hub_status"} with the hub's status for 400..599 except 401,
// else 502.
void hubFail(HttpResponse& w, const HubCallError& e);
// Any other error: {"ok": false, "error": "hub_error", "code": "hub_error",
// "message"} with 502.
void hubFail(HttpResponse& w, std::string_view message);

}  // namespace zv::teamrt
