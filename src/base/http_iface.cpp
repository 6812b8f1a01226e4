/*
 * Turns a JSON value, an encoded text or an error message into an HTTP answer, and can keep such
 * an answer in memory. The content type is set before the status, because a response may fix its
 * headers once the status is given; the body follows with a line break.
 */
#include "base/http_iface.h"

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace zv {

void RecordingResponse::setHeader(std::string_view key, std::string_view value) {
  headers.emplace_back(std::string(key), std::string(value));
}

void RecordingResponse::setStatus(int s) {
  status = s;
  statusSet = true;
}

void RecordingResponse::write(std::string_view b) {
  body.append(b);
}

void RecordingResponse::writeOwned(std::string b) {
  // Taking over the string is right only while nothing is written yet; later it would replace the
  // earlier pieces.
  if (body.empty())
    body = std::move(b);
  else
    body.append(b);
}

std::string RecordingResponse::header(std::string_view key) const {
  std::string want = asciiLower(key);
  // setHeader appends without replacing, so the search runs backwards to find the latest value.
  for (auto it = headers.rbegin(); it != headers.rend(); ++it)
    if (asciiLower(it->first) == want) return it->second;
  return {};
}

namespace {
// The writers never report a failure: a client that went away loses the answer.
void answer(HttpResponse& w, int status, const Json& v) {
  try {
    w.setHeader("Content-Type", "application/json; charset=utf-8");
    // Zero means no setStatus call, so a RecordingResponse keeps status 200 and statusSet false.
    if (status != 0) w.setStatus(status);
    std::string body = encodeJSON(v);
    body.push_back('\n');
    w.writeOwned(std::move(body));
  } catch (...) {
  }
}
}  // namespace

void writeJSON(HttpResponse& w, const Json& v) {
  answer(w, 0, v);
}

void writeJSONText(HttpResponse& w, std::string body) {
  try {
    w.setHeader("Content-Type", "application/json; charset=utf-8");
    body.push_back('\n');
    w.writeOwned(std::move(body));
  } catch (...) {
  }
}

void writeErr(HttpResponse& w, int status, std::string_view msg) {
  Json v = Json::object();
  v["error"] = std::string(msg);
  answer(w, status, v);
}

void writeJSON5(HttpResponse& w, int status, const Json& v) {
  answer(w, status, v);
}

}  // namespace zv
