#include "web/reads.h"
#include "web/codeviews.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/http_iface.h"
#include "base/paging.h"
#include "base/pathguard.h"
#include "base/settings.h"
#include "base/text.h"
#include "index/answer.h"
#include "index/makestat.h"
#include "index/store.h"
#include "projects/registry.h"
#include "web/projectrouter.h"

namespace zv::web {

using index::atoi64;
using index::tokensOfBytes;

namespace {

void recordSaving(const projects::SessionsDBPtr& sdb, const Request* r, std::string_view tool,
                  std::string_view query, std::string_view sender, int64_t tokens) {
  if (!sdb) return;
  projects::SavedRecord rec = index::makeStat(tool, query, sender, tokens);
  if (r) projects::enrichStatFromCtx(*r, rec);
  projects::SavingsStore(sdb).Append(std::move(rec));
}

}  // namespace

void apiRead(Response& w, Request& r, const std::string& project) {
  if (r.method != "GET") {
    writeErr(w, 405, "GET /read?file=&from=&to=");
    return;
  }
  std::optional<std::string> listed = listedProjectFolder(project);
  if (!listed) {
    writeErr(w, 404, "project not found");
    return;
  }
  const std::string root = *listed;
  auto lineParam = [&](const char* a, const char* b) -> int64_t {
    for (const char* k : {a, b}) {
      // The value is held here: a view of the returned copy would dangle.
      const std::string raw = r.queryValue(k);
      const std::string_view v = trimSpace(raw);
      // Unreadable reads as 0 (no line given); digits beyond 64 bits saturate.
      if (!v.empty())
        return readCount(v, CountRule{.name = k, .min = INT64_MIN, .unreadable = 0}).value();
    }
    return 0;
  };
  int64_t from = lineParam("from", "from_line");
  int64_t to = lineParam("to", "to_line");
  bool numbered = r.queryValue("numbers") != "0";
  bool asText = asciiLower(r.queryValue("format")) == "text";
  bool refused = false;
  Result<ReadRange> rr = readLineRange(root, r.queryValue("file"), from, to, numbered, &refused);
  if (!rr) {
    writeErr(w, refused ? 403 : 400, rr.message());
    return;
  }
  const ReadRange& res = rr.value();
  recordSaving(projectHandles().sdb(project), &r, "read",
               fmt::format("{}:{}-{}", res.File, res.From, res.To), projects::determineSender(r),
               res.Tokens);
  if (asText) {
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.setStatus(200);
    w.write(res.header() + "\n" + res.Text);
    return;
  }
  writeJSON(w, readRangeToJson(res));
}

namespace {

std::optional<int64_t> rawInt(const std::string_view* raw) {
  if (raw == nullptr) return std::nullopt;
  Result<Json> j = parseJSON(*raw);
  if (!j || !(j.value().is_number_integer())) return std::nullopt;
  if (j.value().is_number_unsigned()) {
    uint64_t u = j.value().get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  return j.value().get<int64_t>();
}

// True when the encoder would write this valid JSON value exactly as it is:
// no white space outside texts, and inside texts nothing the encoder escapes
// ("<", ">", "&", U+2028, U+2029). The routes' own bodies are such values.
bool writtenAsIs(std::string_view v) {
  bool inStr = false;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (!inStr) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return false;
      if (c == '"') inStr = true;
      continue;
    }
    if (c == '\\') {
      ++i;
    } else if (c == '"') {
      inStr = false;
    } else if (c == '<' || c == '>' || c == '&') {
      return false;
    } else if (c == '\xE2' && i + 2 < v.size() && v[i + 1] == '\x80' &&
               (v[i + 2] == '\xA8' || v[i + 2] == '\xA9')) {
      return false;
    }
  }
  return true;
}

// The bytes that begin what the encoder writes escaped ("<", ">", "&", and
// the first byte of U+2028 and U+2029).
constexpr char kEscaped[] = {'<', '>', '&', '\xE2'};

// The end (past its closing quote) of the text token whose opening quote is
// at p; npos when it has none. A quote is the closing one when an even
// number of backslashes stand before it.
size_t textEnd(std::string_view t, size_t p) {
  for (size_t k = p + 1;;) {
    const void* q = std::memchr(t.data() + k, '"', t.size() - k);
    if (q == nullptr) return std::string_view::npos;
    const size_t at = static_cast<size_t>(static_cast<const char*>(q) - t.data());
    size_t slashes = 0;
    while (at - slashes > p + 1 && t[at - slashes - 1] == '\\')
      ++slashes;
    if (slashes % 2 == 0) return at + 1;
    k = at + 1;
  }
}

// The members of an object the encoder wrote (compact, valid, keys without
// escapes), each a view into t, keyed by name; false when t is not of that
// shape (white space, a key with an escape, a name twice), for the checked
// reading to take over.
bool readEncodedMembers(std::string_view t, std::map<std::string, std::string_view>& obj) {
  if (t.size() < 2 || t.front() != '{' || t.back() != '}') return false;
  size_t i = 1;
  if (t.size() == 2) return true;
  for (;;) {
    if (t[i] != '"') return false;
    const size_t ke = textEnd(t, i);
    if (ke == std::string_view::npos || ke >= t.size() || t[ke] != ':') return false;
    std::string_view key = t.substr(i + 1, ke - i - 2);
    if (key.find('\\') != std::string_view::npos) return false;
    size_t j = ke + 1;
    const size_t vs = j;
    int depth = 0;
    while (j < t.size()) {
      const char c = t[j];
      if (c == '"') {
        j = textEnd(t, j);
        if (j == std::string_view::npos) return false;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        return false;
      }
      ++j;
    }
    if (j >= t.size() || j == vs || depth != 0) return false;
    if (!obj.emplace(std::string(key), t.substr(vs, j - vs)).second) return false;
    if (t[j] == '}') return j + 1 == t.size();
    i = j + 1;  // past the comma
    if (i >= t.size()) return false;
  }
}

}  // namespace

namespace {

// The annotation of the object `trimmed` (the body without its surrounding
// white space) whose members are `obj`, by name (the last of a name wins):
// `encoded` when the encoder wrote them, `escaped` when it is known besides
// that no byte it escapes stands in them (they are then not looked at).
std::string annotateMembers(std::string_view route, std::string_view trimmed,
                            std::map<std::string, std::string_view>& obj, bool encoded,
                            bool escaped);

}  // namespace

std::string restAnnotateSize(std::string_view route, std::string_view body, bool encoderText) {
  std::string_view trimmed = trimSpace(body);
  if (trimmed.empty() || trimmed.front() != '{') return std::string(body);
  // The members by name, each a view of its text: into the body itself when
  // the encoder wrote it, else into the checked reading's copies. The last
  // member of a name wins; the output is in ascending byte order.
  std::map<std::string, std::string_view> obj;
  std::vector<std::pair<std::string, std::string>> read;
  const bool encoded = encoderText && readEncodedMembers(trimmed, obj);
  if (!encoded) {
    obj.clear();
    auto members = parseObjectRaw(trimmed);
    if (!members) return std::string(body);
    read = std::move(members.value());
    for (auto& [k, v] : read)
      obj[k] = v;
  }
  return annotateMembers(route, trimmed, obj, encoded, false);
}

std::string restAnnotateSize(std::string_view route, std::string_view body,
                             const std::vector<BodyMember>& members) {
  std::string_view trimmed = trimSpace(body);
  const size_t lead = static_cast<size_t>(trimmed.data() - body.data());
  std::map<std::string, std::string_view> obj;
  bool known = !trimmed.empty() && trimmed.front() == '{' && !members.empty();
  for (size_t k = 0; k < members.size() && known; ++k) {
    const BodyMember& m = members[k];
    known = m.from < m.to && m.to <= body.size() && m.from >= lead + 1 &&
            obj.emplace(std::string(m.key), body.substr(m.from, m.to - m.from)).second;
  }
  if (!known) return restAnnotateSize(route, body, true);
  return annotateMembers(route, trimmed, obj, true, true);
}

namespace {

std::string annotateMembers(std::string_view route, std::string_view trimmed,
                            std::map<std::string, std::string_view>& obj, bool encoded,
                            bool escaped) {
  std::deque<std::string> made;  // the values added here (stable addresses)
  auto put = [&](const char* k, std::string v) { obj[k] = made.emplace_back(std::move(v)); };
  auto get = [&](const char* k) -> const std::string_view* {
    auto it = obj.find(k);
    return it == obj.end() ? nullptr : &it->second;
  };
  if (!get("tokens")) put("tokens", std::to_string(tokensOfBytes(trimmed.size())));
  if (!get("next")) {
    if (route == "grep") {
      std::optional<int64_t> total = rawInt(get("total"));
      std::optional<int64_t> count = rawInt(get("count"));
      if (total && count) {
        int64_t offset = rawInt(get("offset")).value_or(0);
        if (offset + *count < *total) put("next", std::to_string(offset + *count));
      }
    } else if (route == "outline") {
      const std::string_view* t = get("truncated");
      Result<Json> tj = t ? parseJSON(*t) : Result<Json>(errorStatus("absent"));
      if (tj && tj.value().is_boolean() && tj.value().get<bool>()) {
        int64_t offset = rawInt(get("offset")).value_or(0);
        int64_t n = 0;
        if (const std::string_view* s = get("symbols")) {
          Result<Json> sj = parseJSON(*s);
          if (sj && sj.value().is_array()) n = static_cast<int64_t>(sj.value().size());
        }
        put("next", std::to_string(offset + n));
      }
    }
  }
  if (route == "context") {
    if (const std::string_view* src = get("source")) {
      Result<Json> sj = parseJSON(*src);
      if (sj && sj.value().is_string())
        put("lines", std::to_string(countLines(sj.value().get_ref<const std::string&>())));
    }
  }
  // Each member is a valid value (a part of the valid object, or a number
  // made here): when none needs compacting or escaping, the members are
  // written as they are, as the encoder would write them. The encoder's own
  // members are such values already, unless a byte it escapes stands in them.
  bool asIs = true;
  const bool look =
      !encoded || (!escaped && std::any_of(std::begin(kEscaped), std::end(kEscaped), [&](char c) {
        return std::memchr(trimmed.data(), c, trimmed.size()) != nullptr;
      }));
  if (look)
    for (const auto& [k, v] : obj)
      if (!writtenAsIs(v)) {
        asIs = false;
        break;
      }
  if (asIs) {
    size_t size = 2;
    for (const auto& [k, v] : obj)
      size += k.size() + v.size() + 8;
    std::string out;
    out.reserve(size);
    out += '{';
    for (const auto& [k, v] : obj) {
      if (out.size() > 1) out += ',';
      appendJSONString(out, k);
      out += ':';
      out.append(v);
    }
    out += '}';
    return out;
  }
  Json out = Json::object();
  for (const auto& [k, v] : obj)
    out[k] = rawJSON(v);
  return encodeJSON(out);
}

}  // namespace

}  // namespace zv::web
