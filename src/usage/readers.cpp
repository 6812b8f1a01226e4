/*
 * Turns the session logs of three command-line agents into usage records: token counts, tool calls
 * and limit hits. A collector names its root folders and matching files, usageWalk lists them, and
 * parse reads one file, decodes its JSON and calls emit for each record. UsageFileState carries
 * session, model and folder from line to line, and UsageSeen holds hashed keys that keep an entry
 * from being counted twice. Codex logs hold running totals instead, so their highest values sit in
 * a mutex-guarded table per session. That table is filled by codexSessionsLoad before parsing, and
 * codexSessionsChanged hands back the altered entries afterwards.
 */
#include "usage/readers.h"
#include "usage/testing/seams.h"

#include <simdjson.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/seam.h"
#include "base/text.h"
#include "base/userhome.h"
#include "platform/paths.h"
#include "projects/services.h"
#include "usage/jsonfields.h"

namespace zv::usage {

namespace od = simdjson::ondemand;

// ---- file state and seen keys ----

Json usageFileStateToJson(const UsageFileState& s) {
  Json j = Json::object();
  j["path"] = s.Path;
  j["tool"] = s.Tool;
  j["size"] = s.Size;
  j["mod"] = s.ModUnix;
  j["offset"] = s.Offset;
  // From here on a field is written only when it is set, while path, tool, size, mod and offset
  // are always present, even as 0. The key names must stay equal to those in
  // usageFileStateFromJson.
  if (!s.Head.empty()) j["head"] = s.Head;
  if (s.HeadLen != 0) j["head_len"] = s.HeadLen;
  if (!s.Session.empty()) j["session"] = s.Session;
  if (!s.Model.empty()) j["model"] = s.Model;
  if (!s.Cwd.empty()) j["cwd"] = s.Cwd;
  if (!s.ProjectHash.empty()) j["project_hash"] = s.ProjectHash;
  return j;
}

// All or nothing: a single field that its reader refuses discards the whole state, so a caller
// never resumes from a half-filled one.
std::optional<UsageFileState> usageFileStateFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  UsageFileState s;
  if (!jText(j, "path", s.Path) || !jText(j, "tool", s.Tool) || !jInt(j, "size", s.Size) ||
      !jInt(j, "mod", s.ModUnix) || !jInt(j, "offset", s.Offset) || !jText(j, "head", s.Head) ||
      !jInt(j, "head_len", s.HeadLen) || !jText(j, "session", s.Session) ||
      !jText(j, "model", s.Model) || !jText(j, "cwd", s.Cwd) ||
      !jText(j, "project_hash", s.ProjectHash))
    return std::nullopt;
  return s;
}

// 64-bit FNV-1a: each byte is mixed in by xor, then multiplied, with unsigned wrap-around
// intended. The loop variable is unsigned char so that bytes above 127 hash alike on platforms
// with signed char. The hashes are stored through UsageSeen::encode and the Codex limit lists, so
// a change here, or in the key texts passed in, makes stored keys unrecognisable and old entries
// count again.
uint64_t usageSeenKey(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Sorting makes equal sets give equal bytes whatever order the container yields. Each key takes
// eight bytes, lowest byte first, independent of the machine: key 0x0102 is written as 02 01
// followed by six zero bytes.
std::string UsageSeen::encode() const {
  std::vector<uint64_t> v(keys.begin(), keys.end());
  std::sort(v.begin(), v.end());
  std::string out;
  out.reserve(v.size() * 8);
  for (uint64_t k : v)
    for (int i = 0; i < 8; ++i)
      out.push_back(static_cast<char>((k >> (8 * i)) & 0xff));
  return out;
}

UsageSeen UsageSeen::decode(std::string_view bytes) {
  UsageSeen s;
  // Only whole groups of eight bytes are read; a shorter tail is ignored, so 20 bytes give two
  // keys and the last 4 are dropped.
  for (size_t off = 0; off + 8 <= bytes.size(); off += 8) {
    uint64_t k = 0;
    // The step through unsigned char prevents sign extension: a byte of 0xff would otherwise widen
    // to all ones and overwrite the higher bytes of the key.
    for (int i = 0; i < 8; ++i)
      k |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[off + i])) << (8 * i);
    s.keys.insert(k);
  }
  return s;
}

// ---- environment, roots and the walk ----

namespace {

// State shared by all parse calls under one services object. codexMu guards both codex and
// codexChanged, which must change together; env and windows are seams and are read without it. The
// table is keyed by session and not by file, so several files that carry one session id share
// their totals.
struct UsageAreaState {
  Seam<UsageEnv> env;
  Seam<CodexWindowsNote> windows;
  std::mutex codexMu;
  std::map<std::string, CodexSessionState> codex;
  std::set<std::string> codexChanged;
};

UsageAreaState& areaState() {
  return projects::services().state<UsageAreaState>();
}

}  // namespace

void setUsageEnv(UsageEnv env) {
  areaState().env.set(std::move(env));
}

// An installed homeDir has the last word: when it returns an empty text there is no fallback to
// the real home, and the root functions then leave out the folders below it.
std::string usageHomeDir() {
  auto e = areaState().env.ref();
  if (e->homeDir) return e->homeDir();
  return userHomeDir();
}

std::string usageGetEnv(const char* name) {
  auto e = areaState().env.ref();
  if (e->getEnv) return e->getEnv(name);
  // getenv returns null for an unset variable, which must not reach std::string. Unset and empty
  // variables therefore look the same to callers.
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Compares folders by the key of their cleaned path but returns the caller's own spelling. The
// first of several equal entries stays, and the input order is kept.
std::vector<std::string> usageDedupeDirs(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  std::set<std::string> keys;
  for (const std::string& d : dirs)
    if (keys.insert(platform::pathKey(platform::cleanPath(d))).second) out.push_back(d);
  return out;
}

// CLAUDE_CONFIG_DIR adds a root and does not replace the one under the home folder, so logs in
// both places are found. When the variable points at the home's own .claude folder, the two roots
// are meant to fall together in usageDedupeDirs.
std::vector<std::string> usageClaudeRoots() {
  std::vector<std::string> out;
  const std::string cfg(trimSpace(usageGetEnv("CLAUDE_CONFIG_DIR")));
  if (!cfg.empty()) out.push_back(platform::joinPath(cfg, "projects"));
  const std::string home = usageHomeDir();
  if (!home.empty())
    out.push_back(platform::joinPath(platform::joinPath(home, ".claude"), "projects"));
  return usageDedupeDirs(out);
}

// Unlike the Claude roots, CODEX_HOME replaces the home folder here: .codex is considered only
// when the variable is empty or blank. Without either there are no roots.
std::vector<std::string> usageCodexRoots() {
  std::string base(trimSpace(usageGetEnv("CODEX_HOME")));
  if (base.empty()) {
    const std::string home = usageHomeDir();
    if (home.empty()) return {};
    base = platform::joinPath(home, ".codex");
  }
  return usageDedupeDirs(
      {platform::joinPath(base, "sessions"), platform::joinPath(base, "archived_sessions")});
}

std::vector<std::string> usageGeminiRoots() {
  const std::string home = usageHomeDir();
  if (home.empty()) return {};
  return {platform::joinPath(platform::joinPath(home, ".gemini"), "tmp")};
}

// Lists matching files below the roots without reporting errors: a root that is missing or not a
// folder is skipped, and an error while stepping ends that root's walk but keeps the paths found
// so far.
std::vector<std::string> usageWalk(
    const std::vector<std::string>& roots,
    const std::function<bool(std::string_view path, std::string_view base)>& match) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  for (const std::string& root : roots) {
    std::error_code ec;
    if (!fs::is_directory(root, ec) || ec) continue;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      // Regular files only (links followed): a FIFO or device named like a
      // log must never be opened, the read would block the pass.
      if (!it->is_regular_file(sec) || sec) continue;
      const std::string path = it->path().string();
      const std::string base = it->path().filename().string();
      if (match(path, base)) out.push_back(path);
    }
  }
  // Sorting gives a stable processing order that does not depend on the file system. It is also
  // required by std::unique, which drops only neighbouring duplicates, such as those from
  // overlapping roots.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> UsageCollector::files() const {
  return usageWalk(roots(),
                   [this](std::string_view p, std::string_view b) { return matches(p, b); });
}

// Splits "mcp__server__tool" at the first "__" after the prefix, so a tool name may itself contain
// "__". "mcp__zorvane__search" gives "search" and "mcp__plugin_zorvane_x__run" gives "run". Any
// other server, or an empty tool, gives an empty text, which callers take as not ours.
std::string usageZorvaneTool(std::string_view name) {
  constexpr std::string_view kPrefix = "mcp__";
  if (!hasPrefix(name, kPrefix)) return "";
  const std::string_view rest = name.substr(kPrefix.size());
  const size_t sep = rest.find("__");
  if (sep == std::string_view::npos) return "";
  const std::string_view server = rest.substr(0, sep);
  const std::string_view tool = rest.substr(sep + 2);
  if (tool.empty()) return "";
  if (server == "zorvane" || (server.size() >= 15 && hasPrefix(server, "plugin_zorvane_")))
    return std::string(tool);
  return "";
}

// Names a limit window by its length. Seven days are 10080 minutes, and the range from 10000 to
// 10100 tolerates lengths slightly off that. A length of 0 or less becomes "usage_limit", and 60
// becomes "window_60m".
std::string codexWindowName(int64_t minutes) {
  if (minutes == 300) return "five_hour";
  if (minutes >= 10000 && minutes <= 10100) return "seven_day";
  if (minutes <= 0) return "usage_limit";
  return "window_" + std::to_string(minutes) + "m";
}

// ---- lenient line decoding ----

namespace {

// A line copied into a padded buffer, invalid UTF-8 replaced first.
class LineDecoder {
 public:
  // The returned document points into buf_ and parser_, so the next call on the same decoder
  // invalidates it. Use one document at a time and copy what has to last longer.
  simdjson::simdjson_result<od::document> iterate(std::string_view line) {
    std::string_view src = line;
    if (!simdjson::validate_utf8(line.data(), line.size())) {
      clean_ = sanitizeUTF8(line);
      src = clean_;
    }
    // simdjson may read up to SIMDJSON_PADDING bytes past the end of the text, so the buffer must
    // be larger than the line by that much. It only grows, which saves an allocation for most
    // lines of a file.
    if (buf_.size() < src.size() + simdjson::SIMDJSON_PADDING)
      buf_.resize(src.size() + simdjson::SIMDJSON_PADDING);
    std::memcpy(buf_.data(), src.data(), src.size());
    return parser_.iterate(simdjson::padded_string_view(buf_.data(), src.size(), buf_.size()));
  }

 private:
  od::parser parser_;
  std::string buf_, clean_;
};

// Field readers: a null or absent value leaves out as it is; a value of the
// wrong type is an error.
bool asText(od::value v, std::string& out) {
  bool isNull = false;
  if (v.is_null().get(isNull) != simdjson::SUCCESS) return false;
  if (isNull) return true;
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return false;
  // Copied at once, because the view points into the parser's own string storage, which the next
  // document reuses.
  out.assign(s);
  return true;
}
// Accepts only integers that fit in 64 signed bits. A value such as 12.5 or "12" is an error, and
// through the decoders that call this it rejects the whole line.
bool asInt(od::value v, int64_t& out) {
  bool isNull = false;
  if (v.is_null().get(isNull) != simdjson::SUCCESS) return false;
  if (isNull) return true;
  return v.get_int64().get(out) == simdjson::SUCCESS;
}
bool asDouble(od::value v, double& out) {
  bool isNull = false;
  if (v.is_null().get(isNull) != simdjson::SUCCESS) return false;
  if (isNull) return true;
  return v.get_double().get(out) == simdjson::SUCCESS;
}
bool asBool(od::value v, bool& out) {
  bool isNull = false;
  if (v.is_null().get(isNull) != simdjson::SUCCESS) return false;
  if (isNull) return true;
  return v.get_bool().get(out) == simdjson::SUCCESS;
}
bool asTime(od::value v, SysTime& out) {
  std::string s;
  if (!asText(v, s)) return false;
  // An empty text counts as absent and keeps the time already in out, while a text that is present
  // but malformed is an error.
  if (s.empty()) return true;
  auto t = parseRFC3339(s);
  if (!t.isOk()) return false;
  out = t.value();
  return true;
}
// Calls fn(key, value) for each member; false when v is neither an object nor
// null, a member fails to decode or fn says false. present tells an object.
template <class Fn>
bool eachReaderField(od::value v, bool& present, Fn&& fn) {
  present = false;
  od::json_type t;
  // The type is looked at first because null has to pass as an absent object, with present left
  // false, whereas get_object would report it as an error.
  if (v.type().get(t) != simdjson::SUCCESS) return false;
  if (t == od::json_type::null) return true;
  od::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return false;
  present = true;
  // On-demand values can be read only while the iterator stands on them, so fn must use its value
  // before it returns; one left unread is skipped when the loop advances. A key that occurs twice
  // calls fn twice, and with the plain field readers the later non-null value wins.
  for (auto fr : obj) {
    od::field f;
    if (std::move(fr).get(f) != simdjson::SUCCESS) return false;
    std::string_view key;
    if (f.unescaped_key().get(key) != simdjson::SUCCESS) return false;
    if (!fn(key, f.value())) return false;
  }
  return true;
}
template <class Fn>
bool eachReaderField(od::value v, Fn&& fn) {
  bool present = false;
  return eachReaderField(v, present, std::forward<Fn>(fn));
}
// The same walk for the top level of a line, but stricter: a null document is refused as well as
// an array or a scalar. On false some targets may already be filled, so callers must discard what
// they decoded.
template <class Fn>
bool eachDocField(od::document& doc, Fn&& fn) {
  od::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) return false;
  for (auto fr : obj) {
    od::field f;
    if (std::move(fr).get(f) != simdjson::SUCCESS) return false;
    std::string_view key;
    if (f.unescaped_key().get(key) != simdjson::SUCCESS) return false;
    if (!fn(key, f.value())) return false;
  }
  return true;
}

std::string stem(std::string_view path, std::initializer_list<std::string_view> exts) {
  std::string b = platform::baseName(platform::toSlash(path));
  // The endings are tried in turn on the name as shortened so far: with .jsonl and .json,
  // "session-a.json" becomes "session-a" and "a.json.jsonl" becomes "a".
  for (std::string_view e : exts)
    if (hasSuffix(b, e)) b.resize(b.size() - e.size());
  return b;
}

// ---- Claude Code ----

struct CcBlock {
  std::string type, id, name;
};

// The parts of one log line that parse needs. The readers leave absent fields untouched, so every
// line needs a fresh object or values of the line before would leak in. The has flags tell an
// absent member from one whose values are 0.
struct CcLine {
  std::string type, uuid, sessionId, cwd, requestId, errorText;
  bool sidechain = false;
  SysTime ts{};
  bool hasApiStatus = false;
  int64_t apiStatus = 0;
  bool hasQuota = false;
  std::string quotaStatus, rateLimitType;
  std::string msgId, model;
  std::string contentRaw;
  bool hasUsage = false;
  int64_t in = 0, out = 0, cacheCreate = 0, cacheRead = 0, eph1h = 0, thinking = 0;
};

bool decodeCcUsage(od::value v, CcLine& l) {
  // hasUsage turns true for any object, even an empty one; parse later drops a usage whose counts
  // are all zero.
  return eachReaderField(v, l.hasUsage, [&](std::string_view k, od::value x) {
    if (k == "input_tokens") return asInt(x, l.in);
    if (k == "output_tokens") return asInt(x, l.out);
    if (k == "cache_creation_input_tokens") return asInt(x, l.cacheCreate);
    if (k == "cache_read_input_tokens") return asInt(x, l.cacheRead);
    if (k == "cache_creation")
      return eachReaderField(x, [&](std::string_view k2, od::value y) {
        return k2 == "ephemeral_1h_input_tokens" ? asInt(y, l.eph1h) : true;
      });
    if (k == "output_tokens_details")
      return eachReaderField(x, [&](std::string_view k2, od::value y) {
        return k2 == "thinking_tokens" ? asInt(y, l.thinking) : true;
      });
    return true;
  });
}

bool decodeCcLine(LineDecoder& dec, std::string_view line, CcLine& l) {
  od::document doc;
  if (dec.iterate(line).get(doc) != simdjson::SUCCESS) return false;
  return eachDocField(doc, [&](std::string_view k, od::value v) {
    if (k == "type") return asText(v, l.type);
    if (k == "uuid") return asText(v, l.uuid);
    if (k == "isSidechain") return asBool(v, l.sidechain);
    if (k == "sessionId") return asText(v, l.sessionId);
    if (k == "cwd") return asText(v, l.cwd);
    if (k == "timestamp") return asTime(v, l.ts);
    if (k == "requestId") return asText(v, l.requestId);
    if (k == "error") {
      od::json_type t;
      if (v.type().get(t) != simdjson::SUCCESS) return false;
      if (t == od::json_type::string) return asText(v, l.errorText);
      return true;  // any other value is kept raw and means nothing here
    }
    if (k == "apiErrorStatus") {
      bool isNull = false;
      if (v.is_null().get(isNull) != simdjson::SUCCESS) return false;
      if (isNull) return true;
      l.hasApiStatus = true;
      return v.get_int64().get(l.apiStatus) == simdjson::SUCCESS;
    }
    if (k == "quotaLimits")
      return eachReaderField(v, l.hasQuota, [&](std::string_view k2, od::value x) {
        if (k2 == "status") return asText(x, l.quotaStatus);
        if (k2 == "rateLimitType") return asText(x, l.rateLimitType);
        return true;
      });
    if (k == "message")
      return eachReaderField(v, [&](std::string_view k2, od::value x) {
        if (k2 == "id") return asText(x, l.msgId);
        if (k2 == "model") return asText(x, l.model);
        if (k2 == "usage") return decodeCcUsage(x, l);
        if (k2 == "content") {
          od::json_type t;
          if (x.type().get(t) != simdjson::SUCCESS) return false;
          if (t != od::json_type::array) return true;  // a plain text content
          // The array is kept as raw text and decoded later by decodeCcBlocks. A block of
          // unexpected shape then costs only the tool names, while the tokens of the same line
          // still count. The text is copied because raw points into the decoder's buffer.
          od::array arr;
          std::string_view raw;
          if (x.get_array().get(arr) != simdjson::SUCCESS ||
              arr.raw_json().get(raw) != simdjson::SUCCESS)
            return false;
          l.contentRaw.assign(raw);
          return true;
        }
        return true;
      });
    return true;
  });
}

// The content blocks; any failure leaves the list empty.
std::vector<CcBlock> decodeCcBlocks(LineDecoder& dec, std::string_view raw) {
  std::vector<CcBlock> out;
  od::document doc;
  if (dec.iterate(raw).get(doc) != simdjson::SUCCESS) return {};
  od::array arr;
  if (doc.get_array().get(arr) != simdjson::SUCCESS) return {};
  for (auto er : arr) {
    od::value e;
    if (std::move(er).get(e) != simdjson::SUCCESS) return {};
    CcBlock b;
    const bool ok = eachReaderField(e, [&](std::string_view k, od::value x) {
      if (k == "type") return asText(x, b.type);
      if (k == "id") return asText(x, b.id);
      if (k == "name") return asText(x, b.name);
      return true;
    });
    if (!ok) return {};
    out.push_back(std::move(b));
  }
  return out;
}

// Reads logs in which each line stands for itself. One line can yield up to three records, for a
// limit, for tool calls and for tokens. Their seen keys start with "L|", "T|" and "U|", so the
// same id in two roles cannot clash.
class ClaudeCollector : public UsageCollector {
 public:
  std::vector<std::string> roots() const override { return usageClaudeRoots(); }
  std::string tool() const override { return "claude_code"; }
  bool matches(std::string_view, std::string_view base) const override {
    return hasSuffix(base, ".jsonl") && base != "journal.jsonl";
  }

  LinesRead parse(const ByteSource& src, UsageFileState& state, UsageSeen& seen,
                  const UsageEmit& emit) const override {
    LineDecoder dec, blocksDec;
    std::map<std::string, UsageTokens, std::less<>> answers;  // "U|" key -> last counts
    return usageEachLine(src, [&](std::string_view line) {
      // A cheap text search spares the JSON decoding of most other lines. It may let a line
      // through that merely quotes the word, which is why the decoded type is checked again below.
      if (line.find("\"assistant\"") == std::string_view::npos) return;
      CcLine l;
      if (!decodeCcLine(dec, line, l) || l.type != "assistant") return;
      const std::string session = !l.sessionId.empty() ? l.sessionId : stem(state.Path, {".jsonl"});
      // The fields common to all records of the line. Messages is left alone here and set only by
      // the first token record of an answer, so limit and tool records do not count as messages.
      auto base = [&] {
        UsageRecord r;
        r.Tool = "claude_code";
        r.Session = session;
        r.Model = l.model;
        r.Cwd = l.cwd;
        r.TS = l.ts;
        return r;
      };
      // Any one of three signs marks a limit: the error text, HTTP status 429 or a rejected quota.
      // The uuid is required because without it a repeated line could not be recognised.
      const bool limit = l.errorText == "rate_limit" || (l.hasApiStatus && l.apiStatus == 429) ||
                         (l.hasQuota && equalFold(l.quotaStatus, "rejected"));
      if (limit && !l.uuid.empty()) {
        const uint64_t k = usageSeenKey("L|" + l.uuid);
        if (!seen.has(k)) {
          seen.add(k);
          UsageRecord r = base();
          r.LimitKind = !l.rateLimitType.empty() ? l.rateLimitType : "rate_limit";
          emit(r);
        }
      }
      if (!l.contentRaw.empty()) {
        std::vector<std::string> tools;
        // Calls are told apart by block id, not by name: two new blocks with different ids that
        // both call "search" put the name in the list twice, while a block repeated on a later
        // line adds nothing.
        for (const CcBlock& b : decodeCcBlocks(blocksDec, l.contentRaw)) {
          if (b.type != "tool_use" || b.id.empty()) continue;
          std::string name = usageZorvaneTool(b.name);
          if (name.empty()) continue;
          const uint64_t k = usageSeenKey("T|" + b.id);
          if (seen.has(k)) continue;
          seen.add(k);
          tools.push_back(std::move(name));
        }
        if (!tools.empty()) {
          UsageRecord r = base();
          r.Sidechain = l.sidechain;
          r.Zorvane = std::move(tools);
          emit(r);
        }
      }
      // This exit has to stay below the limit and tool steps, since a line without usage or with
      // the synthetic model can still report those.
      if (!l.hasUsage || l.model == "<synthetic>") return;
      UsageTokens t;
      t.Input = l.in;
      t.Output = l.out;
      t.CacheRead = l.cacheRead;
      t.CacheWrite = l.cacheCreate;
      // Splits the cache writes so that each part can be priced at its own rate without counting
      // tokens twice: 1000 written, 400 of them for one hour, gives CacheWrite1h 400 and
      // CacheWrite 600. A one-hour count above the total is ignored, which keeps CacheWrite from
      // going negative.
      if (l.eph1h > 0 && l.eph1h <= l.cacheCreate) {
        t.CacheWrite1h = l.eph1h;
        t.CacheWrite = l.cacheCreate - l.eph1h;
      }
      t.Reasoning = l.thinking;
      // Leaves before the key is marked as seen, so an answer first logged with zero counts is
      // still recorded when a later line brings real ones.
      if (t == UsageTokens{}) return;
      const std::string key = "U|" + (!l.msgId.empty() ? l.msgId : l.uuid) + "|" + l.requestId;
      // The same answer can appear on several lines with growing output. Only the growth is
      // emitted: 10 and then 250 output tokens give records of 10 and 240, together 250. Input and
      // cache counts are not added again, Messages stays unset so the answer counts once, and an
      // equal or smaller output emits nothing.
      if (auto it = answers.find(key); it != answers.end()) {
        if (t.Output > it->second.Output) {
          UsageRecord r = base();
          r.Tokens.Output = t.Output - it->second.Output;
          r.Sidechain = l.sidechain;
          it->second = t;
          emit(r);
        }
        return;
      }
      const uint64_t k = usageSeenKey(key);
      // Reached when this call has not met the answer yet. If the key is already in seen, an
      // earlier call or another file has counted it, and the line is passed over.
      if (seen.has(k)) return;
      seen.add(k);
      answers.emplace(key, t);
      UsageRecord r = base();
      r.Tokens = t;
      r.Messages = 1;
      r.Sidechain = l.sidechain;
      emit(r);
    });
  }
};

// ---- Codex ----

struct CxLine {
  std::string type;
  SysTime ts{};
  std::string pType, pId, pCwd, pModel, metaId, metaCwd;
  bool hasTotals = false;
  CxTokenUsage totals;
  bool hasLimits = false;
  CxWindow primary, secondary;
  std::string errorName;
};

bool decodeCxWindow(od::value v, CxWindow& w) {
  return eachReaderField(v, w.present, [&](std::string_view k, od::value x) {
    if (k == "used_percent") return asDouble(x, w.UsedPercent);
    if (k == "window_minutes") return asInt(x, w.WindowMinutes);
    if (k == "resets_at") return asInt(x, w.ResetsAt);
    return true;
  });
}

bool decodeCxTotals(od::value v, bool& present, CxTokenUsage& u) {
  return eachReaderField(v, present, [&](std::string_view k, od::value x) {
    if (k == "input_tokens") return asInt(x, u.Input);
    if (k == "cached_input_tokens") return asInt(x, u.Cached);
    if (k == "cache_write_input_tokens") return asInt(x, u.CacheWrite);
    if (k == "output_tokens") return asInt(x, u.Output);
    if (k == "reasoning_output_tokens") return asInt(x, u.Reasoning);
    return true;
  });
}

bool decodeCxLine(LineDecoder& dec, std::string_view line, CxLine& l) {
  od::document doc;
  if (dec.iterate(line).get(doc) != simdjson::SUCCESS) return false;
  return eachDocField(doc, [&](std::string_view k, od::value v) {
    if (k == "type") return asText(v, l.type);
    if (k == "timestamp") return asTime(v, l.ts);
    if (k != "payload") return true;
    return eachReaderField(v, [&](std::string_view k2, od::value x) {
      if (k2 == "type") return asText(x, l.pType);
      if (k2 == "id") return asText(x, l.pId);
      if (k2 == "cwd") return asText(x, l.pCwd);
      if (k2 == "model") return asText(x, l.pModel);
      if (k2 == "meta")
        return eachReaderField(x, [&](std::string_view k3, od::value y) {
          if (k3 == "id") return asText(y, l.metaId);
          if (k3 == "cwd") return asText(y, l.metaCwd);
          return true;
        });
      if (k2 == "info")
        return eachReaderField(x, [&](std::string_view k3, od::value y) {
          return k3 == "total_token_usage" ? decodeCxTotals(y, l.hasTotals, l.totals) : true;
        });
      if (k2 == "rate_limits")
        return eachReaderField(x, l.hasLimits, [&](std::string_view k3, od::value y) {
          if (k3 == "primary") return decodeCxWindow(y, l.primary);
          if (k3 == "secondary") return decodeCxWindow(y, l.secondary);
          return true;
        });
      // The error comes either as a plain name or as an object whose first key is the name:
      // {"usage_limit_exceeded": {}} gives "usage_limit_exceeded". Other kinds of value leave the
      // name empty and do not reject the line.
      if (k2 == "codex_error_info") {
        od::json_type t;
        if (x.type().get(t) != simdjson::SUCCESS) return false;
        if (t == od::json_type::string) return asText(x, l.errorName);
        if (t == od::json_type::object) {
          od::object obj;
          if (x.get_object().get(obj) != simdjson::SUCCESS) return false;
          for (auto fr : obj) {
            od::field f;
            std::string_view key;
            if (std::move(fr).get(f) != simdjson::SUCCESS ||
                f.unescaped_key().get(key) != simdjson::SUCCESS)
              return false;
            if (l.errorName.empty()) l.errorName.assign(key);
          }
        }
        return true;
      }
      return true;
    });
  });
}

// Increase of a running total, held at 0 when the total falls: 120 after 100 gives 20, and 80
// after 100 gives 0.
int64_t growth(int64_t now, int64_t before) {
  return now > before ? now - before : 0;
}

// Here lines depend on one another: session_meta and turn_context lines set the state that later
// event lines are booked under, so they must be read in file order. UsageSeen stays unused,
// because repeats are caught by the session's highest totals and its list of limit keys.
class CodexCollector : public UsageCollector {
 public:
  std::vector<std::string> roots() const override { return usageCodexRoots(); }
  std::string tool() const override { return "codex"; }
  bool matches(std::string_view, std::string_view base) const override {
    return hasPrefix(base, "rollout-") && hasSuffix(base, ".jsonl");
  }

  LinesRead parse(const ByteSource& src, UsageFileState& state, UsageSeen&,
                  const UsageEmit& emit) const override {
    LineDecoder dec;
    return usageEachLine(src, [&](std::string_view line) {
      if (line.find("\"session_meta\"") == std::string_view::npos &&
          line.find("\"turn_context\"") == std::string_view::npos &&
          line.find("\"token_count\"") == std::string_view::npos &&
          line.find("\"codex_error_info\"") == std::string_view::npos)
        return;
      CxLine l;
      if (!decodeCxLine(dec, line, l)) return;
      if (l.type == "session_meta") {
        // The payload's own fields take precedence over the nested meta ones. An empty value does
        // not clear what the state already knows.
        const std::string& id = !l.pId.empty() ? l.pId : l.metaId;
        const std::string& cwd = !l.pCwd.empty() ? l.pCwd : l.metaCwd;
        if (!id.empty()) state.Session = id;
        if (!cwd.empty()) state.Cwd = cwd;
        return;
      }
      if (l.type == "turn_context") {
        // The model applies to the events that follow until another context names a new one. It is
        // kept in the file state, which is stored, so reading can resume in the middle of a file.
        if (!l.pModel.empty()) state.Model = l.pModel;
        if (!l.pCwd.empty()) state.Cwd = l.pCwd;
        return;
      }
      if (l.type != "event_msg") return;
      const std::string session =
          !state.Session.empty() ? state.Session : stem(state.Path, {".jsonl"});
      auto base = [&] {
        UsageRecord r;
        r.Tool = "codex";
        r.Session = session;
        r.Model = state.Model;
        r.Cwd = state.Cwd;
        r.TS = l.ts;
        return r;
      };
      if (l.pType == "error") {
        // codexLimitFirst must come last in this condition, because it records the key as a side
        // effect and would otherwise store one for errors that are no limits. The time is part of
        // the key, so the same error read again gives no second record.
        if ((l.errorName == "usage_limit_exceeded" || l.errorName == "rate_limit_exceeded") &&
            codexLimitFirst(session, "err|" + formatRFC3339NanoUTC(l.ts))) {
          UsageRecord r = base();
          r.LimitKind = l.errorName;
          emit(r);
        }
        return;
      }
      if (l.pType != "token_count") return;
      if (l.hasLimits) {
        usageNoteCodexWindows(l.primary, l.secondary, l.ts);
        const std::pair<const char*, const CxWindow*> windows[] = {{"primary", &l.primary},
                                                                   {"secondary", &l.secondary}};
        for (const auto& [name, w] : windows) {
          // Only a window used to 100 percent or more counts as a limit. Full windows are reported
          // repeatedly, so the key joins the window name and its reset time, such as
          // "primary|5000": one record is made until the reset time changes.
          if (!w->present || w->UsedPercent < 100) continue;
          if (!codexLimitFirst(session, std::string(name) + "|" + std::to_string(w->ResetsAt)))
            continue;
          UsageRecord r = base();
          r.LimitKind = codexWindowName(w->WindowMinutes);
          r.WindowMinutes = w->WindowMinutes;
          r.ResetsAt = w->ResetsAt;
          emit(r);
        }
      }
      if (!l.hasTotals) return;
      // The log gives totals for the whole session, so the record is the growth over the highest
      // totals known. With input at 100, a replayed total of 60 adds 0 and leaves the maximum at
      // 100, and a following 130 adds 30. Storing the lower 60 instead would count those tokens
      // again.
      const CxTokenUsage prev = codexSessionMaxGet(session);
      const CxTokenUsage& now = l.totals;
      CxTokenUsage d{growth(now.Input, prev.Input), growth(now.Cached, prev.Cached),
                     growth(now.CacheWrite, prev.CacheWrite), growth(now.Output, prev.Output),
                     growth(now.Reasoning, prev.Reasoning)};
      codexSessionMaxPut(
          session,
          CxTokenUsage{std::max(now.Input, prev.Input), std::max(now.Cached, prev.Cached),
                       std::max(now.CacheWrite, prev.CacheWrite), std::max(now.Output, prev.Output),
                       std::max(now.Reasoning, prev.Reasoning)});
      if (d.Input == 0 && d.Cached == 0 && d.CacheWrite == 0 && d.Output == 0) return;
      UsageRecord r = base();
      // The input total includes cached tokens, which are priced apart: growth of 1000 input and
      // 800 cached gives Input 200 and CacheRead 800. The floor of 0 covers a step in which cached
      // grew more than input.
      r.Tokens.Input = std::max<int64_t>(0, d.Input - d.Cached);
      r.Tokens.CacheRead = d.Cached;
      r.Tokens.CacheWrite = d.CacheWrite;
      r.Tokens.Output = d.Output;
      r.Tokens.Reasoning = d.Reasoning;
      r.Messages = 1;
      emit(r);
    });
  }
};

// ---- Gemini CLI ----

struct GmMessage {
  // Holds either a message or a session's metadata. decodeGmMessage fills it from log lines and
  // gmFromJson from whole documents, so a new field has to be added to both.
  std::string type, id, model, sessionId, projectHash;
  SysTime ts{};
  bool hasTokens = false;
  int64_t input = 0, output = 0, cached = 0, thoughts = 0, tool = 0;
};

bool decodeGmMessage(od::value v, GmMessage& m) {
  bool present = false;
  const bool ok = eachReaderField(v, present, [&](std::string_view k, od::value x) {
    if (k == "type") return asText(x, m.type);
    if (k == "id") return asText(x, m.id);
    if (k == "timestamp") return asTime(x, m.ts);
    if (k == "model") return asText(x, m.model);
    if (k == "sessionId") return asText(x, m.sessionId);
    if (k == "projectHash") return asText(x, m.projectHash);
    if (k == "tokens")
      return eachReaderField(x, m.hasTokens, [&](std::string_view k2, od::value y) {
        if (k2 == "input") return asInt(y, m.input);
        if (k2 == "output") return asInt(y, m.output);
        if (k2 == "cached") return asInt(y, m.cached);
        if (k2 == "thoughts") return asInt(y, m.thoughts);
        if (k2 == "tool") return asInt(y, m.tool);
        return true;
      });
    return true;
  });
  // present is checked too, since eachReaderField accepts null, which is no message.
  return ok && present;
}

// Common end of both Gemini formats. A metadata entry only updates the state and emits nothing, so
// it affects just the messages that come after it.
void gmEmit(UsageFileState& state, UsageSeen& seen, const UsageEmit& emit, const GmMessage& m) {
  if (m.type == "session_metadata" || (m.type.empty() && !m.sessionId.empty())) {
    if (!m.sessionId.empty()) state.Session = m.sessionId;
    if (!m.projectHash.empty()) state.ProjectHash = m.projectHash;
    return;
  }
  if (m.type != "gemini" || !m.hasTokens || m.id.empty()) return;
  UsageTokens t;
  // Cached tokens are taken out of the input and tool tokens added: input 1000, cached 800 and
  // tool 50 give Input 250 and CacheRead 800. Thoughts are added to the output, because reasoning
  // on its own is not priced: output 30 and thoughts 20 give Output 50 and Reasoning 20.
  t.Input = std::max<int64_t>(0, m.input - m.cached) + m.tool;
  t.CacheRead = m.cached;
  t.Output = m.output + m.thoughts;
  t.Reasoning = m.thoughts;
  if (t.Input == 0 && t.CacheRead == 0 && t.Output == 0 && t.Reasoning == 0) return;
  // The key is the message id alone, without the file, so a message found in two files counts once
  // when both are parsed with the same seen set.
  const uint64_t k = usageSeenKey("U|" + m.id);
  if (seen.has(k)) return;
  seen.add(k);
  UsageRecord r;
  r.Tool = "gemini_cli";
  r.Session = !state.Session.empty() ? state.Session : stem(state.Path, {".jsonl", ".json"});
  r.Model = m.model;
  r.TS = m.ts;
  r.ProjectHash = state.ProjectHash;
  r.Tokens = t;
  r.Messages = 1;
  emit(r);
}

// Takes the project hash from the folder above "chats", recognised only by its length of 64
// characters. It runs before parsing so that the first record already has a hash, and does nothing
// when the state holds one. A hash read from the log itself later replaces it.
void gmHashFromPath(UsageFileState& state) {
  if (!state.ProjectHash.empty()) return;
  std::vector<std::string_view> parts;
  const std::string p = platform::toSlash(state.Path);
  splitViewsInto(p, '/', parts);
  for (size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i + 1] == "chats" && parts[i].size() == 64) state.ProjectHash.assign(parts[i]);
}

}  // namespace

bool GeminiUsageCollector::matches(std::string_view path, std::string_view base) const {
  // Slashes are unified first so that the folder test also works on Windows paths. Plain .json
  // files need the "session-" prefix, whereas any .jsonl file below a chats folder is taken.
  const std::string p = platform::toSlash(path);
  if (p.find("/chats/") == std::string::npos) return false;
  return hasSuffix(base, ".jsonl") || (hasPrefix(base, "session-") && hasSuffix(base, ".json"));
}

std::vector<std::string> GeminiUsageCollector::roots() const {
  return usageGeminiRoots();
}

LinesRead GeminiUsageCollector::parse(const ByteSource& src, UsageFileState& state, UsageSeen& seen,
                                      const UsageEmit& emit) const {
  gmHashFromPath(state);
  // A .jsonl path does not end in ".json", so only whole-document files take this branch. The
  // others are read line by line, and a line that fails to decode is dropped without stopping the
  // rest.
  if (hasSuffix(state.Path, ".json")) return parseDocument(src, state, seen, emit);
  LineDecoder dec;
  return usageEachLine(src, [&](std::string_view line) {
    if (line.find("\"tokens\"") == std::string_view::npos &&
        line.find("\"sessionId\"") == std::string_view::npos)
      return;
    od::document doc;
    if (dec.iterate(line).get(doc) != simdjson::SUCCESS) return;
    od::value v;
    if (doc.get_value().get(v) != simdjson::SUCCESS) return;
    GmMessage m;
    if (!decodeGmMessage(v, m)) return;
    gmEmit(state, seen, emit, m);
  });
}

namespace {

// A Gemini CLI message from its JSON value; false when a named key has the
// wrong type or the value is not an object.
bool gmFromJson(const Json& j, GmMessage& m) {
  if (!j.is_object()) return false;
  auto text = [&](const char* k, std::string& out) { return jText(j, k, out); };
  if (!text("type", m.type) || !text("id", m.id) || !text("model", m.model) ||
      !text("sessionId", m.sessionId) || !text("projectHash", m.projectHash))
    return false;
  std::string ts;
  if (!text("timestamp", ts)) return false;
  if (!ts.empty()) {
    auto t = parseRFC3339(ts);
    if (!t.isOk()) return false;
    m.ts = t.value();
  }
  if (auto it = j.find("tokens"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return false;
    m.hasTokens = true;
    if (!jInt(*it, "input", m.input) || !jInt(*it, "output", m.output) ||
        !jInt(*it, "cached", m.cached) || !jInt(*it, "thoughts", m.thoughts) ||
        !jInt(*it, "tool", m.tool))
      return false;
  }
  return true;
}

// Streams one session document: the top-level "sessionId" and "projectHash",
// and each element of "messages" built as a small value and handed on as
// soon as it is complete, so a break later in the document leaves the
// earlier records standing.
class GmDocSax : public nlohmann::json_sax<Json> {
 public:
  // Keeps references only, so the state, the seen set and the emit function must outlive the
  // parse. An empty stack_ means the parser stands between values, with depth_ giving the level;
  // otherwise a value is being built under root_. A callback that returns false stops the parser.
  GmDocSax(UsageFileState& st, UsageSeen& seen, const UsageEmit& emit)
      : st_(st), seen_(seen), emit_(emit) {}

  bool null() override { return scalar(Json(nullptr)); }
  bool boolean(bool v) override { return scalar(Json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(Json(v)); }
  bool string(string_t& v) override { return scalar(Json(v)); }
  bool binary(binary_t&) override { return scalar(Json()); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    return open(Json::object());
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;  // the document must be an object
    // The messages array itself is never built; only its current element is held in memory, which
    // keeps long sessions cheap.
    if (depth_ == 1 && key_ == "messages") {
      inMessages_ = true;
      depth_ = 2;
      return true;
    }
    return open(Json::array());
  }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      key_ = k;
      return true;
    }
    if (!stack_.empty()) keys_.push_back(k);
    return true;
  }
  bool end_object() override {
    if (stack_.empty()) {
      depth_ = 0;
      return true;
    }
    return close();
  }
  bool end_array() override {
    if (stack_.empty() && inMessages_ && depth_ == 2) {
      inMessages_ = false;
      depth_ = 1;
      return true;
    }
    return close();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  bool failed = false;

 private:
  bool scalar(Json v) {
    if (depth_ == 0) return false;
    if (stack_.empty()) {
      if (depth_ == 2) return fail();  // a message that is not an object
      if (key_ == "messages") return fail();
      // A value of another type or an empty text is ignored here and is no failure. Messages are
      // emitted as they complete, so an id that follows the messages array comes too late for
      // their records.
      if ((key_ == "sessionId" || key_ == "projectHash") && v.is_string()) {
        const std::string s = v.get<std::string>();
        if (!s.empty()) (key_ == "sessionId" ? st_.Session : st_.ProjectHash) = s;
      }
      return true;
    }
    put(std::move(v));
    return true;
  }
  bool open(Json v) {
    if (stack_.empty()) {
      if (depth_ == 1) {
        if (key_ == "messages") return fail();
        skipDepth_ = true;  // another member's value: built and dropped
      } else if (!v.is_object()) {
        return fail();
      }
      root_ = std::move(v);
      stack_.push_back(&root_);
      return true;
    }
    stack_.push_back(put(std::move(v)));
    return true;
  }
  bool close() {
    if (stack_.empty()) return fail();
    stack_.pop_back();
    if (!stack_.empty()) return true;
    if (skipDepth_) {
      skipDepth_ = false;
      return true;
    }
    // The message's outermost object has just closed. A field of the wrong type stops the document
    // here, but the messages already emitted stay.
    GmMessage m;
    if (!gmFromJson(root_, m)) return fail();
    gmEmit(st_, seen_, emit_, m);
    return true;
  }
  Json* put(Json v) {
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    std::string k = std::move(keys_.back());
    keys_.pop_back();
    Json& slot = top[k];
    slot = std::move(v);
    return &slot;
  }
  bool fail() {
    failed = true;
    return false;
  }

  UsageFileState& st_;
  UsageSeen& seen_;
  const UsageEmit& emit_;
  int depth_ = 0;  // 0 outside, 1 in the document, 2 in its messages
  bool inMessages_ = false;
  bool skipDepth_ = false;
  std::string key_;
  Json root_;
  // Pointers into root_, innermost container last. A container gains members only while it is on
  // top, when no pointer to one of its children is on the stack, so growing an array leaves no
  // dangling entry.
  std::vector<Json*> stack_;
  std::vector<std::string> keys_;
};

}  // namespace

// Loads the whole document before parsing, since it cannot be cut at line ends. A read error
// returns its status with nothing emitted. Reading a grown document again yields only the new
// messages, provided the same seen set is passed.
LinesRead GeminiUsageCollector::parseDocument(const ByteSource& src, UsageFileState& state,
                                              UsageSeen& seen, const UsageEmit& emit) const {
  LinesRead res;
  std::string text;
  char buf[65536];
  for (;;) {
    Result<size_t> n = src(buf, sizeof buf);
    if (!n.isOk()) {
      res.status = n.status();
      return res;
    }
    if (n.value() == 0) break;
    text.append(buf, n.value());
  }
  // Taken before the clean-up, because replacing invalid bytes can change the length of the text
  // while consumed has to count bytes of the file.
  const int64_t readBytes = static_cast<int64_t>(text.size());
  if (!utf8Valid(text)) text = sanitizeUTF8(text);
  GmDocSax sax(state, seen, emit);
  // The last argument turns off strict mode, so text after the end of the document is not an
  // error. consumed is set only after a complete parse, although records of a broken document may
  // already have been emitted.
  const bool ok = Json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, false);
  if (ok && !sax.failed) res.consumed = readBytes;
  return res;
}

const UsageCollector& claudeUsageCollector() {
  static const ClaudeCollector c;
  return c;
}
const UsageCollector& codexUsageCollector() {
  static const CodexCollector c;
  return c;
}
const GeminiUsageCollector& geminiUsageCollector() {
  static const GeminiUsageCollector c;
  return c;
}
// The pointers refer to function-local statics and stay valid until the program ends. The
// collectors have no members that change, so sharing them between calls is fine.
std::vector<const UsageCollector*> usageCollectors() {
  return {&claudeUsageCollector(), &codexUsageCollector(), &geminiUsageCollector()};
}

// ---- Codex session table ----

Json codexSessionStateToJson(const CodexSessionState& s) {
  Json m = Json::object();
  m["input_tokens"] = s.Max.Input;
  m["cached_input_tokens"] = s.Max.Cached;
  m["cache_write_input_tokens"] = s.Max.CacheWrite;
  m["output_tokens"] = s.Max.Output;
  m["reasoning_output_tokens"] = s.Max.Reasoning;
  Json j = Json::object();
  j["max"] = std::move(m);
  if (!s.Limits.empty()) j["limits"] = s.Limits;
  return j;
}

// A missing or null "max" or "limits" keeps the values of a new state, but one entry of the wrong
// type refuses the whole record.
std::optional<CodexSessionState> codexSessionStateFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  CodexSessionState s;
  if (auto it = j.find("max"); it != j.end() && !it->is_null()) {
    if (!it->is_object() || !jInt(*it, "input_tokens", s.Max.Input) ||
        !jInt(*it, "cached_input_tokens", s.Max.Cached) ||
        !jInt(*it, "cache_write_input_tokens", s.Max.CacheWrite) ||
        !jInt(*it, "output_tokens", s.Max.Output) ||
        !jInt(*it, "reasoning_output_tokens", s.Max.Reasoning))
      return std::nullopt;
  }
  if (auto it = j.find("limits"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const Json& k : *it) {
      // Both integer kinds are accepted because the keys are full 64-bit hashes: those above the
      // signed range are parsed as unsigned. A floating-point number would have lost digits and is
      // refused.
      if (!k.is_number_unsigned() && !k.is_number_integer()) return std::nullopt;
      s.Limits.push_back(k.get<uint64_t>());
    }
  }
  return s;
}

CxTokenUsage codexSessionMaxGet(const std::string& session) {
  UsageAreaState& st = areaState();
  std::lock_guard lk(st.codexMu);
  // Looking up an unknown session creates an entry for it but does not mark it as changed. The
  // result is a copy, so it remains usable after the lock is released.
  return st.codex[session].Max;
}

// Overwrites without comparing. Keeping the maximum per counter is up to the caller, as
// CodexCollector::parse does.
void codexSessionMaxPut(const std::string& session, const CxTokenUsage& max) {
  UsageAreaState& st = areaState();
  std::lock_guard lk(st.codexMu);
  st.codex[session].Max = max;
  st.codexChanged.insert(session);
}

// True only the first time a key is given for a session. Search and insertion share one lock, so
// of two threads with the same key just one gets true and emits the record.
bool codexLimitFirst(const std::string& session, std::string_view keyText) {
  const uint64_t k = usageSeenKey(keyText);
  UsageAreaState& st = areaState();
  std::lock_guard lk(st.codexMu);
  std::vector<uint64_t>& limits = st.codex[session].Limits;
  if (std::find(limits.begin(), limits.end(), k) != limits.end()) return false;
  limits.push_back(k);
  st.codexChanged.insert(session);
  return true;
}

// Replaces the table and forgets all change marks, so it belongs before any parsing: totals
// gathered earlier and not yet saved would be lost.
void codexSessionsLoad(std::map<std::string, CodexSessionState> table) {
  UsageAreaState& st = areaState();
  std::lock_guard lk(st.codexMu);
  st.codex = std::move(table);
  st.codexChanged.clear();
}

// Returns copies of the entries altered since the last load. The marks are not cleared here, so a
// second call returns the same sessions again along with any newer ones.
std::map<std::string, CodexSessionState> codexSessionsChanged() {
  UsageAreaState& st = areaState();
  std::lock_guard lk(st.codexMu);
  std::map<std::string, CodexSessionState> out;
  for (const std::string& s : st.codexChanged)
    out[s] = st.codex[s];
  return out;
}

void setUsageNoteCodexWindows(CodexWindowsNote fn) {
  areaState().windows.set(std::move(fn));
}

// Does nothing until a function is installed. Both windows are passed on even when the log line
// had only one, so the receiver has to check present. The call runs without codexMu, so the
// receiver may use the session table.
void usageNoteCodexWindows(const CxWindow& primary, const CxWindow& secondary, SysTime ts) {
  auto fn = areaState().windows.ref();
  if (*fn) (*fn)(primary, secondary, ts);
}

}  // namespace zv::usage
