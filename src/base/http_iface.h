// The small HTTP answer interface the JSON answer writers work on, so that
// areas can answer requests without including the HTTP library. The server
// adapts its response type to HttpResponse; tests use RecordingResponse.
//
// Thread-safety: an HttpResponse belongs to one request and is used by one
// thread at a time. The writers are free functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zv {

struct HttpResponse {
  virtual ~HttpResponse() = default;
  virtual void setHeader(std::string_view key, std::string_view value) = 0;
  virtual void setStatus(int status) = 0;
  virtual void write(std::string_view body) = 0;
  // write(body), taking the text's memory where the answer can hold it as
  // it is (a large body is not copied again).
  virtual void writeOwned(std::string body) { write(body); }
};

// Records what a handler answered.
struct RecordingResponse : HttpResponse {
  int status = 200;
  bool statusSet = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void setHeader(std::string_view key, std::string_view value) override;
  void setStatus(int s) override;
  void write(std::string_view b) override;
  void writeOwned(std::string b) override;
  // Value of the last header with this name (ASCII case-insensitive); empty when absent.
  std::string header(std::string_view key) const;
};

// Content-Type "application/json; charset=utf-8", status 200 (none sent), body
// = encodeJSON(v) + "\n".
void writeJSON(HttpResponse& w, const Json& v);
// Writes a JSON text already encoded (encodeJSON) as writeJSON would write it.
void writeJSONText(HttpResponse& w, std::string body);
// Same with the given status and the body {"error": msg}.
void writeErr(HttpResponse& w, int status, std::string_view msg);
// Same as writeJSON with the given status.
void writeJSON5(HttpResponse& w, int status, const Json& v);

}  // namespace zv
