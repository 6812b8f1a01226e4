#include "agents/tracesum.h"

#include <re2/re2.h>
#include <simdjson.h>

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>

#include "agents/jsonfields.h"
#include "agents/traceredact.h"
#include "base/ondemand.h"
#include "base/text.h"
#include "index/linerange.h"

namespace zv::agents {

namespace {

constexpr size_t kPatternMax = 120;
constexpr size_t kGlobMax = 60;
constexpr size_t kCmdMax = 200;
constexpr size_t kDescMax = 120;
constexpr size_t kArgMax = 60;
constexpr int kMeasureDepth = 8;

bool inList(std::string_view tool, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (n == tool) return true;
  return false;
}

// The value of the first listed key holding a non-empty string or a
// non-empty array of strings (joined with `sep`).
std::string firstTextOf(const Json& in, std::initializer_list<std::string_view> keys,
                        std::string_view sep = " ") {
  for (std::string_view k : keys) {
    auto it = in.find(k);
    if (it == in.end()) continue;
    if (it->is_string()) {
      const std::string& s = it->get_ref<const std::string&>();
      if (!s.empty()) return s;
      continue;
    }
    if (it->is_array() && !it->empty()) {
      bool allText = true;
      for (const Json& e : *it)
        allText = allText && e.is_string();
      if (!allText) continue;
      std::string out;
      for (const Json& e : *it) {
        if (!out.empty()) out += sep;
        out += e.get_ref<const std::string&>();
      }
      return out;
    }
  }
  return {};
}

int64_t truncInt(const Json& v) {
  if (v.is_number_integer())
    return v.is_number_unsigned() ? static_cast<int64_t>(v.get<uint64_t>()) : v.get<int64_t>();
  double d = v.get<double>();
  if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
  return static_cast<int64_t>(std::trunc(d));
}

bool decimalInt(std::string_view s, int64_t& out) {
  s = trimSpace(s);
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size() || s.size() - i > 18) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = neg ? -v : v;
  return true;
}

int64_t numberOf(const Json& in, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    auto it = in.find(k);
    if (it == in.end()) continue;
    if (it->is_number()) return truncInt(*it);
    int64_t v = 0;
    if (it->is_string() && decimalInt(it->get_ref<const std::string&>(), v)) return v;
  }
  return 0;
}

std::string maskCut(std::string_view s, size_t n) {
  return traceCut(traceRedact(s), n);
}

void readFileFields(TraceRec& row, std::string_view root, const Json& in) {
  row.File = traceRelPath(
      root, firstTextOf(in, {"file_path", "notebook_path", "absolute_path", "path", "file"}));
}

// Blanks and middle dots trimmed from both ends.
std::string trimDots(std::string_view s) {
  constexpr std::string_view dot = "\xC2\xB7";
  for (;;) {
    if (!s.empty() && s.front() == ' ')
      s.remove_prefix(1);
    else if (s.substr(0, 2) == dot)
      s.remove_prefix(2);
    else
      break;
  }
  for (;;) {
    if (!s.empty() && s.back() == ' ')
      s.remove_suffix(1);
    else if (s.size() >= 2 && s.substr(s.size() - 2) == dot)
      s.remove_suffix(2);
    else
      break;
  }
  return std::string(s);
}

const RE2& patchFileRe() {
  static const RE2* re = new RE2(R"(\*\*\* (?:Update|Add|Delete) File: ([^\r\n]+))");
  return *re;
}

const std::array<std::string_view, 21> kArgKeys = {
    "op",   "query",     "q",       "name",   "symbol", "file", "files",
    "path", "pattern",   "glob",    "topic",  "id",     "kind", "from",
    "to",   "from_line", "to_line", "offset", "limit",  "url",  "branch"};

std::string argValue(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return std::to_string(truncInt(v));
  if (v.is_array()) {
    std::string out;
    bool first = true;
    for (const Json& e : v) {
      if (!e.is_string()) continue;
      if (!first) out += ',';
      first = false;
      out += e.get_ref<const std::string&>();
    }
    return out;
  }
  return {};
}

bool uncountedKey(std::string_view k) {
  return inList(
      k, {"mode", "type", "filePath", "file_path", "oldString", "old_string", "originalFile"});
}

void readHunks(const Json& hunks, TraceMeasures& m) {
  for (const Json& h : hunks) {
    if (!h.is_object()) continue;
    int64_t s = 0, n = 0;
    if (auto it = h.find("newStart"); it != h.end() && it->is_number()) s = truncInt(*it);
    if (auto it = h.find("newLines"); it != h.end() && it->is_number()) n = truncInt(*it);
    if (s <= 0) continue;
    if (m.firstNew == 0 || s < m.firstNew) m.firstNew = s;
    if (s + n - 1 > m.lastNew) m.lastNew = s + n - 1;
  }
}

void walk(const Json& v, std::string_view key, int depth, TraceMeasures& m) {
  if (depth > kMeasureDepth) return;
  switch (v.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      if (key == "numLines")
        m.numLines = truncInt(v);
      else if (key == "startLine")
        m.startLine = truncInt(v);
      else if (key == "totalLines")
        m.totalLines = truncInt(v);
      return;
    case Json::value_t::object:
      if (key == "structuredPatch") return;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (it.key() == "structuredPatch") {
          if (it->is_array()) readHunks(*it, m);
          continue;
        }
        walk(*it, it.key(), depth + 1, m);
      }
      return;
    case Json::value_t::array:
      for (const Json& e : v)
        walk(e, key, depth + 1, m);
      return;
    case Json::value_t::string: {
      if (uncountedKey(key)) return;
      const std::string& s = v.get_ref<const std::string&>();
      m.bytes += static_cast<int64_t>(s.size());
      m.lines += traceCountLines(s);
      return;
    }
    default:
      return;
  }
}

std::string getText(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
int64_t getInt(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? truncInt(*it) : 0;
}

}  // namespace

Json traceRecToJson(const TraceRec& r) {
  Json j = Json::object();
  j["ts"] = formatStoreTime(r.TS);
  putInt(j, "dur_ms", r.DurMS);
  j["session"] = r.Session;
  putText(j, "sub", r.Sub);
  putText(j, "sub_type", r.SubType);
  j["provider"] = r.Provider;
  j["tool"] = r.Tool;
  j["kind"] = r.Kind;
  putText(j, "file", r.File);
  putInt(j, "from", r.From);
  putInt(j, "to", r.To);
  putText(j, "pat", r.Pattern);
  putText(j, "path", r.Path);
  putText(j, "glob", r.Glob);
  putText(j, "cmd", r.Cmd);
  putText(j, "desc", r.Desc);
  putInt(j, "in_bytes", r.InBytes);
  putInt(j, "out_bytes", r.OutBytes);
  putInt(j, "out_lines", r.OutLines);
  putInt(j, "file_lines", r.FileLen);
  j["outcome"] = r.Outcome;
  putText(j, "id", r.UseID);
  return j;
}

Result<TraceRec> traceRecFromJsonTree(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return Status::error("trace row: not a JSON object");
  TraceRec r;
  if (std::string ts = getText(j, "ts"); !ts.empty()) {
    Result<SysTime> t = parseStoreTime(ts);
    if (!t.isOk()) return Status::error("trace row: ts: " + t.status().message());
    r.TS = t.value();
  }
  r.DurMS = getInt(j, "dur_ms");
  r.Session = getText(j, "session");
  r.Sub = getText(j, "sub");
  r.SubType = getText(j, "sub_type");
  r.Provider = getText(j, "provider");
  r.Tool = getText(j, "tool");
  r.Kind = getText(j, "kind");
  r.File = getText(j, "file");
  r.From = getInt(j, "from");
  r.To = getInt(j, "to");
  r.Pattern = getText(j, "pat");
  r.Path = getText(j, "path");
  r.Glob = getText(j, "glob");
  r.Cmd = getText(j, "cmd");
  r.Desc = getText(j, "desc");
  r.InBytes = getInt(j, "in_bytes");
  r.OutBytes = getInt(j, "out_bytes");
  r.OutLines = getInt(j, "out_lines");
  r.FileLen = getInt(j, "file_lines");
  r.Outcome = getText(j, "outcome");
  r.UseID = getText(j, "id");
  return r;
}

namespace {

using namespace zv::ondemand;

// The on-demand reader of the rows traceRecToJson writes: the known member
// names, text as text and whole numbers of int64; anything else throws
// UseTree.
void traceRowFast(std::string_view text, TraceRec& r) {
  // The two decoders may differ on escaped surrogates (lone halves).
  if (hasEscapedSurrogate(text)) throw UseTree{};
  thread_local PaddedParser parser;
  od::document doc;
  must(parser.iterate(text, doc));
  od::object obj;
  must(doc.get_object().get(obj));
  std::string_view ts;
  for (auto field : obj) {
    std::string_view k;
    must(field.unescaped_key().get(k));
    od::value v;
    must(field.value().get(v));
    std::string* s = nullptr;
    int64_t* n = nullptr;
    if (k == "ts") {
      ts = {};
      if (isNull(v)) continue;
      std::string_view t;
      must(v.get_string().get(t));
      // The member's text lives in the parser's string buffer until the
      // document ends.
      ts = t;
      continue;
    }
    switch (k.empty() ? 0 : k[0]) {
      case 'c':
        if (k == "cmd") s = &r.Cmd;
        break;
      case 'd':
        if (k == "dur_ms") n = &r.DurMS;
        if (k == "desc") s = &r.Desc;
        break;
      case 'f':
        if (k == "file") s = &r.File;
        if (k == "from") n = &r.From;
        if (k == "file_lines") n = &r.FileLen;
        break;
      case 'g':
        if (k == "glob") s = &r.Glob;
        break;
      case 'i':
        if (k == "in_bytes") n = &r.InBytes;
        if (k == "id") s = &r.UseID;
        break;
      case 'k':
        if (k == "kind") s = &r.Kind;
        break;
      case 'o':
        if (k == "out_bytes") n = &r.OutBytes;
        if (k == "out_lines") n = &r.OutLines;
        if (k == "outcome") s = &r.Outcome;
        break;
      case 'p':
        if (k == "provider") s = &r.Provider;
        if (k == "pat") s = &r.Pattern;
        if (k == "path") s = &r.Path;
        break;
      case 's':
        if (k == "session") s = &r.Session;
        if (k == "sub") s = &r.Sub;
        if (k == "sub_type") s = &r.SubType;
        break;
      case 't':
        if (k == "tool") s = &r.Tool;
        if (k == "to") n = &r.To;
        break;
    }
    if (s) {
      if (isNull(v)) {
        s->clear();
        continue;
      }
      std::string_view t;
      must(v.get_string().get(t));
      s->assign(t);
    } else if (n) {
      if (isNull(v)) {
        *n = 0;
        continue;
      }
      must(v.get_int64().get(*n));
    } else {
      throw UseTree{};
    }
  }
  mustEnd(doc);
  if (!ts.empty()) {
    Result<SysTime> t = parseStoreTime(ts);
    if (!t.isOk()) throw UseTree{};
    r.TS = t.value();
  }
}

}  // namespace

Result<TraceRec> traceRecFromJson(std::string_view text) {
  try {
    TraceRec r;
    traceRowFast(text, r);
    return r;
  } catch (const UseTree&) {
  } catch (const simdjson::simdjson_error&) {
  }
  return traceRecFromJsonTree(text);
}

std::string traceKind(std::string_view tool) {
  if (inList(tool, {"Read", "NotebookRead", "read_file", "read_many_files"})) return "read";
  if (inList(tool, {"Grep", "Glob", "search_file_content", "glob", "grep_search", "list_directory",
                    "LS"}))
    return "search";
  if (inList(tool, {"Edit", "Write", "MultiEdit", "NotebookEdit", "write_file", "replace", "edit",
                    "apply_patch"}))
    return "edit";
  if (inList(tool,
             {"Bash", "PowerShell", "run_shell_command", "shell", "exec_command", "local_shell"}))
    return "shell";
  if (inList(tool, {"Agent", "Task"})) return "agent";
  if (inList(tool, {"WebFetch", "WebSearch", "web_fetch", "google_web_search", "web_search"}))
    return "web";
  if (tool.substr(0, 5) == "mcp__") {
    return asciiLower(tool).find("zorvane") != std::string::npos ? "zorvane" : "mcp";
  }
  return "other";
}

void agentTraceSummarize(TraceRec& row, std::string_view root, const Json& in) {
  const std::string& kind = row.Kind;
  if (!in.is_object()) {
    if (kind == "shell" && in.is_string()) row.Cmd = maskCut(in.get<std::string>(), kCmdMax);
    return;
  }
  if (kind == "read") {
    readFileFields(row, root, in);
    int64_t s = numberOf(in, {"offset", "start_line"});
    int64_t c = numberOf(in, {"limit", "line_count"});
    if (s > 0 || c > 0) {
      row.From = std::max<int64_t>(s, 1);
      if (c > 0) row.To = row.From + c - 1;
    }
    if (row.File.empty()) {
      if (auto it = in.find("paths"); it != in.end() && it->is_array()) {
        std::string list = firstTextOf(in, {"paths"}, ", ");
        if (!list.empty()) row.Desc = maskCut(list, kDescMax);
      }
    }
  } else if (kind == "search") {
    row.Pattern = maskCut(firstTextOf(in, {"pattern", "query", "regex"}), kPatternMax);
    row.Path = traceRelPath(root, firstTextOf(in, {"path", "dir_path", "directory"}));
    row.Glob = maskCut(firstTextOf(in, {"glob", "include", "type"}), kGlobMax);
  } else if (kind == "edit") {
    readFileFields(row, root, in);
    int64_t n = 0;
    for (std::string_view k : {"new_string", "content", "new_source", "patch", "input"}) {
      auto it = in.find(k);
      if (it == in.end()) continue;
      n += static_cast<int64_t>(firstTextOf(in, {k}).size());
    }
    if (auto it = in.find("edits"); it != in.end() && it->is_array()) {
      for (const Json& e : *it) {
        if (!e.is_object()) continue;
        if (auto s = e.find("new_string"); s != e.end() && s->is_string())
          n += static_cast<int64_t>(s->get_ref<const std::string&>().size());
      }
    }
    row.InBytes = n;
    if (row.File.empty() && row.Tool == "apply_patch") {
      std::string patch = firstTextOf(in, {"patch", "input"});
      std::string file;
      if (!patch.empty() && RE2::PartialMatch(patch, patchFileRe(), &file))
        row.File = traceRelPath(root, file);
    }
  } else if (kind == "shell") {
    row.Cmd = maskCut(firstTextOf(in, {"command", "cmd"}), kCmdMax);
    row.Desc = maskCut(firstTextOf(in, {"description"}), kDescMax);
  } else if (kind == "agent") {
    std::string d = firstTextOf(in, {"subagent_type", "agent_type"}) + " \xC2\xB7 " +
                    firstTextOf(in, {"description"});
    row.Desc = maskCut(trimDots(d), kDescMax);
  } else if (kind == "web") {
    std::string u = firstTextOf(in, {"url", "query", "prompt"});
    if (u.rfind("http", 0) == 0) {
      size_t q = u.find('?', 1);
      if (q != std::string::npos) u = u.substr(0, q) + "?…";
    }
    row.Desc = maskCut(u, kDescMax);
  } else if (kind == "mcp" || kind == "zorvane") {
    std::string parts;
    for (std::string_view k : kArgKeys) {
      auto it = in.find(k);
      if (it == in.end()) continue;
      std::string v = argValue(*it);
      if (v.empty()) continue;
      if (!parts.empty()) parts += ' ';
      parts += k;
      parts += '=';
      parts += maskCut(v, kArgMax);
    }
    row.Desc = traceCut(parts, kDescMax);
    row.File = traceRelPath(root, firstTextOf(in, {"file", "path"}));
    if (kind == "zorvane") {
      size_t c = row.File.rfind(':');
      if (c != std::string::npos && c >= 2) row.File.resize(c);
    }
  }
}

void agentTraceSummarizeRaw(TraceRec& row, std::string_view root, std::string_view toolInput) {
  Json in = Json::parse(toolInput, nullptr, false);
  if (in.is_discarded()) return;
  agentTraceSummarize(row, root, in);
}

TraceMeasures traceMeasure(const Json& response) {
  TraceMeasures m;
  if (response.is_null() || response.is_discarded()) return m;
  const Json* v = &response;
  if (response.is_object()) {
    if (auto it = response.find("llmContent"); it != response.end()) v = &*it;
  }
  walk(*v, {}, 0, m);
  return m;
}

TraceMeasures traceMeasureRaw(std::string_view response) {
  TraceMeasures m;
  if (response.empty()) return m;
  Json v = Json::parse(response, nullptr, false);
  if (v.is_discarded()) {
    m.bytes = static_cast<int64_t>(response.size());
    return m;
  }
  return traceMeasure(v);
}

std::string traceRelPath(std::string_view root, std::string_view path) {
  std::string p(trimSpace(path));
  if (p.empty()) return p;
  std::string r(root);
  for (char& c : p)
    if (c == '\\') c = '/';
  for (char& c : r)
    if (c == '\\') c = '/';
  while (!r.empty() && r.back() == '/')
    r.pop_back();
  if (!r.empty() && p.size() > r.size() + 1 && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/')
    return p.substr(r.size() + 1);
  return p;
}

int64_t traceCountLines(std::string_view text) {
  return index::countLines(text);
}

}  // namespace zv::agents
