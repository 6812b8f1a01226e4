// The AI tools' log readers: where Claude Code, Codex and Gemini CLI write
// their session logs, which files count, and how a log line or document
// becomes a UsageRecord, with the keys that keep one model answer from being
// counted twice (UsageSeen per file, the Codex session table per session).
//
// Lines are split by usageEachLine (8 MiB cap); a cheap byte search for the
// quoted key words runs before any decoding, because most lines carry no
// usage. Lines are decoded leniently: invalid UTF-8 becomes U+FFFD and text
// the readers do not look at is never unescaped, so only a syntax error, a bad
// "timestamp" or a named key of the wrong type makes a line skip.
//
// Thread-safety: the collectors keep no state of their own; parse runs on the
// caller's thread and calls emit synchronously; the state and seen passed in
// belong to the caller for the call. The Codex session table is one per run
// (the services object) and locks itself. The environment seam swaps whole
// values.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "base/usagelines.h"
#include "usage/records.h"

namespace zv::usage {

// One usage fact read from a log; in memory only.
struct UsageRecord {
  std::string Tool;
  std::string Session;
  std::string Model;
  std::string Cwd;
  std::string ProjectHash;
  SysTime TS{};
  UsageTokens Tokens;
  int64_t Messages = 0;
  std::string LimitKind;
  int64_t WindowMinutes = 0;
  int64_t ResetsAt = 0;
  bool Sidechain = false;
  std::vector<std::string> Zorvane;  // the daemon's own MCP tools called
};

// The reading position and learned context of one log file.
struct UsageFileState {
  std::string Path;         // path
  std::string Tool;         // tool
  int64_t Size = 0;         // size
  int64_t ModUnix = 0;      // mod (Unix nanoseconds)
  int64_t Offset = 0;       // offset
  std::string Head;         // head (omitted when empty)
  int64_t HeadLen = 0;      // head_len (omitted when 0)
  std::string Session;      // session (omitted when empty)
  std::string Model;        // model (omitted when empty)
  std::string Cwd;          // cwd (omitted when empty)
  std::string ProjectHash;  // project_hash (omitted when empty)
};
Json usageFileStateToJson(const UsageFileState& s);
std::optional<UsageFileState> usageFileStateFromJson(const Json& j);

// 64-bit FNV-1a of the text.
uint64_t usageSeenKey(std::string_view text);

// The keys of one log file's records already counted.
struct UsageSeen {
  std::unordered_set<uint64_t> keys;
  bool dirty = false;

  bool has(uint64_t k) const { return keys.count(k) != 0; }
  void add(uint64_t k) {
    if (keys.insert(k).second) dirty = true;
  }
  // Keys ascending, 8 bytes each, least significant byte first.
  std::string encode() const;
  // Every whole group of 8 bytes is a key; a shorter tail is ignored.
  static UsageSeen decode(std::string_view bytes);
};

using UsageEmit = std::function<void(const UsageRecord&)>;

// A log reader.
class UsageCollector {
 public:
  virtual ~UsageCollector() = default;
  // The tool's log files that exist now, sorted.
  virtual std::vector<std::string> files() const;
  // Reads log data from src (at the position the caller chose); the bytes of
  // complete lines consumed and the read error (end of stream is none).
  virtual LinesRead parse(const ByteSource& src, UsageFileState& state, UsageSeen& seen,
                          const UsageEmit& emit) const = 0;
  // The folders files() searches (they need not exist).
  virtual std::vector<std::string> roots() const = 0;
  virtual std::string tool() const = 0;
  // Whether files must always be read from the start.
  virtual bool wholeFile() const { return false; }
  // Whether a path found below a root is one of the tool's log files.
  virtual bool matches(std::string_view path, std::string_view base) const = 0;
};

class GeminiUsageCollector;
const UsageCollector& claudeUsageCollector();
const UsageCollector& codexUsageCollector();
const GeminiUsageCollector& geminiUsageCollector();
// Claude Code, Codex, Gemini CLI, in that order.
std::vector<const UsageCollector*> usageCollectors();

class GeminiUsageCollector : public UsageCollector {
 public:
  LinesRead parse(const ByteSource& src, UsageFileState& state, UsageSeen& seen,
                  const UsageEmit& emit) const override;
  std::vector<std::string> roots() const override;
  std::string tool() const override { return "gemini_cli"; }
  bool matches(std::string_view path, std::string_view base) const override;
  // One whole session document: the bytes read, or 0 when it is malformed
  // (the records emitted before stand); never an error but a read error.
  LinesRead parseDocument(const ByteSource& src, UsageFileState& state, UsageSeen& seen,
                          const UsageEmit& emit) const;
};

// The outside inputs of the readers: the home folder and the environment
// (a test gives its own: usage/testing/seams.h).
struct UsageEnv {
  std::function<std::string()> homeDir;                 // least form: userHomeDir
  std::function<std::string(const char* name)> getEnv;  // least form: getenv
};
std::string usageHomeDir();
std::string usageGetEnv(const char* name);

std::vector<std::string> usageClaudeRoots();
std::vector<std::string> usageCodexRoots();
std::vector<std::string> usageGeminiRoots();
// Repeated roots removed (equal cleaned paths), first form kept, order kept.
std::vector<std::string> usageDedupeDirs(const std::vector<std::string>& dirs);
// The regular files (or links to regular files) below the roots that exist as
// folders for which match(path, base) holds, sorted by bytes; unreadable
// entries and folders are passed over.
std::vector<std::string> usageWalk(
    const std::vector<std::string>& roots,
    const std::function<bool(std::string_view path, std::string_view base)>& match);

// The daemon tool inside an MCP tool name ("mcp__zorvane__x" -> "x"), or "".
std::string usageZorvaneTool(std::string_view name);
// The limit kind of a Codex rate-limit window of that many minutes.
std::string codexWindowName(int64_t minutes);

// Codex cumulative totals.
struct CxTokenUsage {
  int64_t Input = 0;       // input_tokens
  int64_t Cached = 0;      // cached_input_tokens
  int64_t CacheWrite = 0;  // cache_write_input_tokens
  int64_t Output = 0;      // output_tokens
  int64_t Reasoning = 0;   // reasoning_output_tokens
};
// Per Codex session: the largest totals seen and the limit keys counted.
struct CodexSessionState {
  CxTokenUsage Max;              // max
  std::vector<uint64_t> Limits;  // limits (omitted when empty)
};
Json codexSessionStateToJson(const CodexSessionState& s);
std::optional<CodexSessionState> codexSessionStateFromJson(const Json& j);

// The run's Codex session table (one lock guards it and the changed set).
CxTokenUsage codexSessionMaxGet(const std::string& session);
void codexSessionMaxPut(const std::string& session, const CxTokenUsage& max);
// True when the key text's key was not yet counted for the session (it is
// then recorded).
bool codexLimitFirst(const std::string& session, std::string_view keyText);
// Replaces the table (the pass loads it from the store) and clears the
// changed set.
void codexSessionsLoad(std::map<std::string, CodexSessionState> table);
// The sessions changed since the load, with their states.
std::map<std::string, CodexSessionState> codexSessionsChanged();

// The hand-over of Codex rate-limit windows to the plan-limit recorder; does
// nothing until that recorder is installed.
struct CxWindow {
  bool present = false;
  double UsedPercent = 0;
  int64_t WindowMinutes = 0;
  int64_t ResetsAt = 0;
};
using CodexWindowsNote =
    std::function<void(const CxWindow& primary, const CxWindow& secondary, SysTime ts)>;
void setUsageNoteCodexWindows(CodexWindowsNote fn);
void usageNoteCodexWindows(const CxWindow& primary, const CxWindow& secondary, SysTime ts);

}  // namespace zv::usage
