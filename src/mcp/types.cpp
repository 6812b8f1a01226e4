/*
 * Translates between the text of JSON-RPC messages and the request and response structures.
 * decodeMcpReq cuts the first JSON value out of a body, checks it and then reads its members from
 * their raw text, which lets a numeric id be kept exactly as written. encodeMcpResp puts such an
 * id back in its original spelling. The small builders make the shapes of answer that handlers
 * return, and firstText reads the text back out of one.
 */
#include "mcp/types.h"

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace zv::mcp {

namespace {

bool isWS(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Ends a bare token such as a number or true: in "12,3" the token stops at the comma.
bool isDelim(char c) {
  return isWS(c) || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}' ||
         c == '"';
}

// End of the string token whose opening quote is at p; npos when unterminated.
size_t stringEnd(std::string_view s, size_t p) {
  // A backslash skips the character after it, so an escaped quote doesn't end the string. In
  // "a\"b", quotes included, the backslash at 2 skips the quote at 3 and the one at 5 ends the
  // token, giving 6.
  for (size_t k = p + 1; k < s.size(); ++k) {
    if (s[k] == '\\') {
      ++k;
    } else if (s[k] == '"') {
      return k + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

// Finds only where the value ends and doesn't validate it. For {"id":1} x the result is 8, and the
// rest is ignored. Brackets are counted without matching their kinds, so {] also counts as a
// value; the parser has to reject it afterwards.
std::optional<size_t> firstJSONValueEnd(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isWS(s[i]))
    ++i;
  if (i >= s.size()) return std::nullopt;
  char c = s[i];
  if (c == '"') {
    size_t e = stringEnd(s, i);
    if (e == std::string_view::npos) return std::nullopt;
    return e;
  }
  if (c == '{' || c == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      char d = s[i];
      if (d == '"') {
        size_t e = stringEnd(s, i);
        if (e == std::string_view::npos) return std::nullopt;
        // Jumps over the string so that brackets inside it don't count; the loop's own increment
        // then moves past the closing quote.
        i = e - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::nullopt;
  }
  size_t e = i;
  while (e < s.size() && !isDelim(s[e]))
    ++e;
  // A text that starts with a delimiter, such as a comma or a closing bracket, holds no value.
  if (e == i) return std::nullopt;
  return e;
}

Result<McpReq> decodeMcpReq(std::string_view body) {
  auto end = firstJSONValueEnd(body);
  if (!end) return Status::error("invalid JSON");
  std::string_view text = body.substr(0, *end);
  auto v = parseJSON(text);
  if (!v) return Status::error("invalid JSON: " + v.message());
  McpReq req;
  // A bare null decodes to an empty request, not to an error.
  if (v->is_null()) return req;
  // The distinct status lets the transports tell a batch from broken JSON.
  if (v->is_array()) return Status::notSupported(std::string(kBatchRefusal));
  if (!v->is_object()) return Status::error("invalid JSON: not an object");
  // The members are read again as raw text because the parsed value has lost the spelling of
  // numbers, which the id needs.
  auto members = parseObjectRaw(text);
  if (!members) return Status::error("invalid JSON: " + members.message());
  // Keys match ignoring case; the last matching member wins.
  for (const auto& [key, raw] : *members) {
    auto val = parseJSON(raw);
    if (!val) return Status::error("invalid JSON");
    if (equalFold(key, "jsonrpc")) {
      if (val->is_string()) {
        req.jsonrpc = val->get<std::string>();
      } else if (!val->is_null()) {
        return Status::error("invalid JSON: jsonrpc is not a string");
      }
    } else if (equalFold(key, "id")) {
      // An id of another type, such as true or an array, doesn't fail the decoding: it is flagged
      // and replaced by null, so the request can still be answered.
      req.invalidId = !(val->is_string() || val->is_number() || val->is_null());
      if (req.invalidId) {
        req.id = nullptr;
      } else if (val->is_number()) {
        // A number is echoed as it was written when a double would change it.
        std::string_view t = raw;
        while (!t.empty() &&
               (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r'))
          t.remove_prefix(1);
        while (!t.empty() &&
               (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r'))
          t.remove_suffix(1);
        // An id like 1e2 would not be encoded again as 1e2, so its characters are stored as a
        // binary value. Parsed JSON text never yields that type, so encodeMcpResp can recognise it
        // without a further flag.
        if (encodeJSON(*val) != t)
          req.id = Json::binary(std::vector<std::uint8_t>(t.begin(), t.end()));
        else
          req.id = *val;
      } else {
        req.id = *val;
      }
    } else if (equalFold(key, "method")) {
      if (val->is_string()) {
        req.method = val->get<std::string>();
      } else if (!val->is_null()) {
        return Status::error("invalid JSON: method is not a string");
      }
    } else if (equalFold(key, "params")) {
      // Kept as text of whatever type was sent; a wrong shape is left for the code that uses it.
      req.params = raw;
    }
  }
  return req;
}

// Expects an id that is not binary; encodeMcpResp swaps such an id for null before calling this.
// The noReply and refusal members are not written, so a transport must act on them itself.
Json mcpRespToJson(const McpResp& r) {
  Json j = Json::object();
  j["jsonrpc"] = "2.0";
  j["id"] = r.id;
  if (r.result) j["result"] = *r.result;
  if (r.error) {
    Json e = Json::object();
    e["code"] = r.error->code;
    e["message"] = r.error->message;
    j["error"] = std::move(e);
  }
  return j;
}

std::string encodeMcpResp(const McpResp& r) {
  if (!r.id.is_binary()) return encodeJSON(mcpRespToJson(r));
  // A number id kept as its text: written in place of a null. The first
  // "id":null of the text is the top-level one ("error" holds only code and
  // message; inside strings the quotes are escaped).
  McpResp copy = r;
  const auto& bytes = r.id.get_binary();
  copy.id = nullptr;
  std::string out = encodeJSON(mcpRespToJson(copy));
  // A result is placed after the id, so a null id inside it comes later in the text and is not the
  // one found.
  size_t at = out.find("\"id\":null");
  // Skips the five characters of "id": and replaces the four of null.
  if (at != std::string::npos) out.replace(at + 5, 4, std::string(bytes.begin(), bytes.end()));
  return out;
}

McpResp noReplyResp() {
  McpResp r;
  r.noReply = true;
  return r;
}

McpResp resultResp(const Json& id, Json result) {
  McpResp r;
  r.id = id;
  r.result = std::move(result);
  return r;
}

// The body is that of an ordinary text answer, with no JSON-RPC error. The code stays beside it in
// refusal, from where the streamable endpoint copies it into a header for a replayed request.
McpResp refusalResp(const Json& id, std::string_view code, std::string text) {
  McpResp r = textResp(id, std::move(text));
  r.refusal = ToolRefusal{std::string(code)};
  return r;
}

McpResp textResp(const Json& id, std::string text) {
  Json item = Json::object();
  item["text"] = std::move(text);
  item["type"] = "text";
  Json res = Json::object();
  res["content"] = Json::array({std::move(item)});
  return resultResp(id, std::move(res));
}

McpResp errorResp(const Json& id, int code, std::string message) {
  McpResp r;
  r.id = id;
  r.error = McpErr{code, std::move(message)};
  return r;
}

// Looks at the first content item only. An error response, an empty content array or a first item
// without a string "text" gives no value.
std::optional<std::string> firstText(const McpResp& r) {
  if (!r.result || !r.result->is_object()) return std::nullopt;
  auto c = r.result->find("content");
  if (c == r.result->end() || !c->is_array() || c->empty()) return std::nullopt;
  const Json& item = (*c)[0];
  if (!item.is_object()) return std::nullopt;
  auto t = item.find("text");
  if (t == item.end() || !t->is_string()) return std::nullopt;
  return t->get<std::string>();
}

}  // namespace zv::mcp
