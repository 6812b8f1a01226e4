/*
 * Turns a feedback body into a report, sends it to the account service and translates the reply
 * for the dashboard. apiFeedback runs the stages in order: session, body, buildFeedbackReport,
 * request, feedbackRelayOf. The build and relay stages write no response themselves; they return a
 * status and a text, and a status other than 200 ends the request with both. Nothing is sent
 * before the whole body has been accepted.
 */
#include "web/feedbackroute.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

#include "base/diag.h"
#include "base/http_iface.h"
#include "base/json.h"
#include "base/servicerequest.h"
#include "base/text.h"
#include "web/guards.h"
#include "web/routes.h"

namespace zv::web {
namespace {

constexpr size_t kMaxMessageRunes = 2000;

bool knownType(const std::string& t) {
  return t == "idea" || t == "problem" || t == "moment" || t == "other";
}

// A member that must be a text when present (null counts as absent).
bool textMember(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // An absent member leaves out untouched, so the caller's initial value serves as the default;
  // false is kept for a value of the wrong type.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Follows the same rule as textMember. Only true and false are accepted, so 1 or "true" makes the
// body invalid.
bool boolMember(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

FeedbackReport refuse(int status, std::string text) {
  FeedbackReport r;
  r.status = status;
  r.error = std::move(text);
  return r;
}

}  // namespace

// Types are checked before values, so the first refusal in this order wins:
// {"message":"","score":"x"} gives "invalid body", while {"message":"","score":11} gives "the
// message is empty".
FeedbackReport buildFeedbackReport(std::string_view body,
                                   const std::function<std::string()>& diagnostics) {
  Result<Json> parsed = parseJSON(body);
  if (!parsed || !parsed->is_object()) return refuse(400, "invalid body");
  const Json& in = *parsed;
  std::string type, message;
  bool wantDiag = false;
  std::optional<int64_t> score;
  if (!textMember(in, "type", type) || !textMember(in, "message", message) ||
      !boolMember(in, "diagnostics", wantDiag))
    return refuse(400, "invalid body");
  if (auto it = in.find("score"); it != in.end() && !it->is_null()) {
    // A fraction such as 3.5 is no integer and is refused. The unsigned test has to come before
    // the conversion below, where 18446744073709551615 would turn into -1.
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)))
      return refuse(400, "invalid body");
    score = it->get<int64_t>();
  }
  struct Review {
    bool consent = false;
    std::string displayName, role, company, quote;
  };
  std::optional<Review> review;
  if (auto it = in.find("review"); it != in.end() && !it->is_null()) {
    if (!it->is_object()) return refuse(400, "invalid body");
    Review rv;
    // The members are checked whether or not consent is given, so a quote that is a number refuses
    // the report even when the review would be dropped.
    if (!boolMember(*it, "consent", rv.consent) ||
        !textMember(*it, "display_name", rv.displayName) || !textMember(*it, "role", rv.role) ||
        !textMember(*it, "company", rv.company) || !textMember(*it, "quote", rv.quote))
      return refuse(400, "invalid body");
    review = std::move(rv);
  }

  // Trimming and lower-casing come before the lookup, so " IDEA " is kept as "idea". An absent
  // type is empty here and becomes "other".
  type = toLower(trimSpace(type));
  if (!knownType(type)) type = "other";
  // Trimming comes first so that a message of blanks counts as empty and blanks around the text
  // use up none of the permitted characters.
  message = std::string(trimSpace(message));
  if (message.empty()) return refuse(400, "the message is empty");
  message = std::string(utf8CutRunes(message, kMaxMessageRunes));
  // The first operand tests presence, not value: a score of 0 is valid and is sent.
  if (score && (*score < 0 || *score > 10))
    return refuse(400, "the score must be between 0 and 10");

  Json report = Json::object();
  report["type"] = type;
  report["message"] = message;
  if (score) report["score"] = *score;
  // The callback runs only here, after the last refusal, so a refused body never gathers
  // diagnostics. A null callback gives an empty text.
  if (wantDiag) report["diagnostics"] = sanitizeUTF8(diagnostics ? diagnostics() : "");
  // Without consent the report carries no trace of the review. With it, texts that were absent are
  // sent as empty strings.
  if (review && review->consent) {
    report["review"] = Json{{"consent", true},
                            {"display_name", std::string(trimSpace(review->displayName))},
                            {"role", std::string(trimSpace(review->role))},
                            {"company", std::string(trimSpace(review->company))},
                            {"quote", std::string(trimSpace(review->quote))}};
  }
  FeedbackReport out;
  out.report = encodeJSON(report);
  return out;
}

void apiFeedbackDiagnostics(Response& w, const Request& r) {
  if (!requireWebAuth(w, r)) return;
  writeJSON(w, Json{{"ok", true}, {"diagnostics", sanitizeUTF8(diagnosticsBlob())}});
}

FeedbackRelay feedbackRelayOf(const Result<ServiceReply>& sent) {
  constexpr const char* kRefused = "the server refused the feedback";
  if (!sent) return {502, std::string(kRefused) + ": " + sent.status().message()};
  const long code = sent->status;
  if (code < 400) {
    // A status below 400 is not enough for success: a 200 whose rejection is set still becomes a
    // 502.
    if (!sent->rejection.isOk())
      return {502, std::string(kRefused) + ": " +
                       sent->rejection.wrap("config response rejected").message()};
    return {200, ""};
  }
  FeedbackRelay out;
  // Other codes would mislead if passed on; a 404 from the service, for example, would look as if
  // this route did not exist.
  out.status = (code == 400 || code == 401 || code == 403 || code == 429) ? int(code) : 502;
  std::string d(trimSpace(sent->rawBody));
  // Text that is not JSON gives a discarded value instead of an exception, and d stays the trimmed
  // body.
  Json j = Json::parse(d, nullptr, false);
  if (j.is_object()) {
    auto text = [&](const char* key) -> std::string {
      auto it = j.find(key);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // "message" goes before "error", and an empty text counts as absent:
    // {"message":"","error":"banned"} gives "banned". An object with neither leaves its own JSON
    // text as the message.
    if (std::string m = text("message"); !m.empty()) {
      d = m;
    } else if (std::string e = text("error"); !e.empty()) {
      d = e;
    }
  }
  out.message = d.empty() ? std::string(kRefused) : d;
  return out;
}

void apiFeedback(Response& w, Request& r) {
  if (!requireWebAuth(w, r)) return;
  // The body is read only after the session check, so a caller without a session is answered
  // before any of it is taken in.
  BodyRead body = r.readBody(kFeedbackBodyLimit);
  if (body.busy) {
    writeErr(w, 503, kBodyBusyText);
    return;
  }
  if (body.tooLarge) {
    writeErr(w, 413, "body too large");
    return;
  }
  if (body.failed) {
    writeErr(w, 400, "invalid body");
    return;
  }
  FeedbackReport rep = buildFeedbackReport(body.bytes, [] { return diagnosticsBlob(); });
  if (rep.status != 200) {
    writeErr(w, rep.status, rep.error);
    return;
  }
  FeedbackRelay relay = feedbackRelayOf(licenseRequestFull("POST", "/feedback", rep.report));
  if (relay.status != 200) {
    writeErr(w, relay.status, relay.message);
    return;
  }
  writeJSON(w, Json{{"ok", true}});
}

// If the first slot cannot be filled, its status is returned and the second is not tried.
Status installFeedbackRoutes() {
  if (Status st = setRouteHandler(
          "apiFeedback", [](Response& w, Request& r, const RouteArgs&) { apiFeedback(w, r); });
      !st.isOk())
    return st;
  return setRouteHandler("apiFeedbackDiagnostics", [](Response& w, Request& r, const RouteArgs&) {
    apiFeedbackDiagnostics(w, r);
  });
}

}  // namespace zv::web
