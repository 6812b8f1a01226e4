// The person's feedback routes, both behind the dashboard session
// (requireWebAuth; the router checks it as well):
//   GET  /api/feedback/diagnostics → {"ok": true, "diagnostics": <diagnosticsBlob>}
//   POST /api/feedback             → {"ok": true}, or {"error": …} under a status
// The POST body is {"type", "message", "score"?, "diagnostics"?, "review"?}:
// the type is kept when it is "idea", "problem", "moment" or "other" (any
// other becomes "other"), the message is trimmed and cut to 2,000 characters,
// a score must lie in 0..10, the diagnostics text is attached when asked for,
// and a review is sent only with "consent": true. The report goes to the
// account service as POST /feedback through the one request helper; a
// refusal is answered as feedbackRelayOf turns the service's reply.
//
// Refusals: 400 "invalid body" (not a JSON object of those types), 400 "the
// message is empty", 400 "the score must be between 0 and 10", 413 for a
// body over the server's general limit (64 MiB).
//
// Thread-safety: no state of its own; each request works on its own objects.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"
#include "base/servicerequest.h"
#include "web/request.h"

namespace zv::web {

inline constexpr size_t kFeedbackBodyLimit = 64u << 20;

void apiFeedbackDiagnostics(Response& w, const Request& r);

// The status and message the dashboard gets for the service's reply to a
// report: an answer of 400, 401, 403 or 429 keeps its status and any other
// status of 400 or more gives 502, each with the body's JSON "message" or
// "error" when it is an object holding one (else the trimmed body, else "the
// server refused the feedback"); a request that failed on its way or an answer
// whose signature did not verify gives 502 "the server refused the feedback:
// <why>"; a taken report gives 200 and no message.
struct FeedbackRelay {
  int status = 502;
  std::string message;
};
FeedbackRelay feedbackRelayOf(const Result<ServiceReply>& sent);
void apiFeedback(Response& w, Request& r);

// The report a valid body gives (the encoded JSON), or the refusal's status
// and text; diagnostics is asked for only when the body wants it.
struct FeedbackReport {
  int status = 200;  // 200: `report` holds the report; else the refusal
  std::string report;
  std::string error;
};
FeedbackReport buildFeedbackReport(std::string_view body,
                                   const std::function<std::string()>& diagnostics);

// Registers both handlers in their slots ("apiFeedback", "apiFeedbackDiagnostics").
Status installFeedbackRoutes();

}  // namespace zv::web
