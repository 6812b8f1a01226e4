#include "web/reads.h"
#include "web/codeviews.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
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

std::optional<int64_t> rawInt(const std::string* raw) {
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

}  // namespace

std::string restAnnotateSize(std::string_view route, std::string_view body) {
  std::string_view trimmed = trimSpace(body);
  if (trimmed.empty() || trimmed.front() != '{') return std::string(body);
  auto members = parseObjectRaw(trimmed);
  if (!members) return std::string(body);
  // The last member of a name wins; the output is in ascending byte order.
  std::map<std::string, std::string> obj;
  for (auto& [k, v] : members.value())
    obj[k] = v;
  auto get = [&](const char* k) -> const std::string* {
    auto it = obj.find(k);
    return it == obj.end() ? nullptr : &it->second;
  };
  if (!get("tokens")) obj["tokens"] = std::to_string(tokensOfBytes(trimmed.size()));
  if (!get("next")) {
    if (route == "grep") {
      std::optional<int64_t> total = rawInt(get("total"));
      std::optional<int64_t> count = rawInt(get("count"));
      if (total && count) {
        int64_t offset = rawInt(get("offset")).value_or(0);
        if (offset + *count < *total) obj["next"] = std::to_string(offset + *count);
      }
    } else if (route == "outline") {
      const std::string* t = get("truncated");
      Result<Json> tj = t ? parseJSON(*t) : Result<Json>(errorStatus("absent"));
      if (tj && tj.value().is_boolean() && tj.value().get<bool>()) {
        int64_t offset = rawInt(get("offset")).value_or(0);
        int64_t n = 0;
        if (const std::string* s = get("symbols")) {
          Result<Json> sj = parseJSON(*s);
          if (sj && sj.value().is_array()) n = static_cast<int64_t>(sj.value().size());
        }
        obj["next"] = std::to_string(offset + n);
      }
    }
  }
  if (route == "context") {
    if (const std::string* src = get("source")) {
      Result<Json> sj = parseJSON(*src);
      if (sj && sj.value().is_string())
        obj["lines"] = std::to_string(countLines(sj.value().get_ref<const std::string&>()));
    }
  }
  // Each member is a valid value (a part of the valid object, or a number
  // made here): when none needs compacting or escaping, the members are
  // written as they are, as the encoder would write them.
  bool asIs = true;
  for (const auto& [k, v] : obj)
    if (!writtenAsIs(v)) {
      asIs = false;
      break;
    }
  if (asIs) return encodeObjectRaw({obj.begin(), obj.end()});
  Json out = Json::object();
  for (const auto& [k, v] : obj)
    out[k] = rawJSON(v);
  return encodeJSON(out);
}

}  // namespace zv::web
