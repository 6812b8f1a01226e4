// The tool-call summary: what a host's hook input says about one tool call,
// reduced to the few facts a trace row keeps. traceKind sorts a tool name into
// its kind; agentTraceSummarize reads the tool input (file and lines, pattern,
// folder and filter, command or description, bytes of new text) into a row;
// traceMeasure counts a tool response (bytes and lines of text, the line
// numbers the host reports, the new lines of a structured patch) without
// keeping any of it. The tool and argument names of Claude Code, Codex,
// Gemini CLI and MCP clients all map onto the same fields.
//
// TraceRec is the trace row itself (stored by trace.h); its JSON keys follow
// the member order below, "omitted" members left out when zero or empty.
//
// Thread-safety: pure functions of their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace zv::agents {

struct TraceRec {
  SysTime TS{};          // ts: start of the call (its end when no pre was seen)
  int64_t DurMS = 0;     // dur_ms, omitted
  std::string Session;   // session: main session code
  std::string Sub;       // sub, omitted: the sub-agent's session code
  std::string SubType;   // sub_type, omitted
  std::string Provider;  // provider: claude-code, codex, gemini, cursor, other
  std::string Tool;      // tool
  std::string Kind;      // kind: read, search, edit, shell, agent, web, mcp, zorvane, other
  std::string File;      // file, omitted: root-relative with '/'
  int64_t From = 0;      // from, omitted
  int64_t To = 0;        // to, omitted (0 with a from: to the end)
  std::string Pattern;   // pat, omitted: masked, at most 120 characters
  std::string Path;      // path, omitted: root-relative
  std::string Glob;      // glob, omitted: at most 60 characters
  std::string Cmd;       // cmd, omitted: masked, at most 200 characters
  std::string Desc;      // desc, omitted: masked, at most 120 characters
  int64_t InBytes = 0;   // in_bytes, omitted
  int64_t OutBytes = 0;  // out_bytes, omitted
  int64_t OutLines = 0;  // out_lines, omitted
  int64_t FileLen = 0;   // file_lines, omitted
  std::string Outcome;   // outcome: ok, error, interrupted
  std::string UseID;     // id, omitted: the host's tool-use id, at most 64 characters

  bool operator==(const TraceRec&) const = default;
};

Json traceRecToJson(const TraceRec& r);
// Fails when the text is not a JSON object; missing keys stay zero. The rows
// traceRecToJson writes are read on simdjson's on-demand road; every other
// text goes to traceRecFromJsonTree (the general parser), and both answer
// the same for every text.
Result<TraceRec> traceRecFromJson(std::string_view text);
Result<TraceRec> traceRecFromJsonTree(std::string_view text);

// The kind of a tool by its exact name: "read", "search", "edit", "shell",
// "agent", "web", "zorvane" (this daemon's own MCP tools), "mcp" or "other".
std::string traceKind(std::string_view tool);

// Fills File, From, To, Pattern, Path, Glob, Cmd, Desc and InBytes of a row
// whose Tool and Kind are set, from the tool input. Every free text is masked
// (traceRedact) before it is cut (traceCut). An input that is not an object
// leaves the row as it is (a shell command given as a bare string excepted).
void agentTraceSummarize(TraceRec& row, std::string_view root, const Json& toolInput);
// The same from the raw input text.
void agentTraceSummarizeRaw(TraceRec& row, std::string_view root, std::string_view toolInput);

// The seven measures of a tool response (0 when absent).
struct TraceMeasures {
  int64_t bytes = 0;       // bytes of text
  int64_t lines = 0;       // lines of text
  int64_t numLines = 0;    // numLines as the host reports it
  int64_t totalLines = 0;  // totalLines
  int64_t startLine = 0;   // startLine
  int64_t firstNew = 0;    // first new line of a structured patch
  int64_t lastNew = 0;     // last new line of a structured patch

  bool operator==(const TraceMeasures&) const = default;
};
// A decoded response; a null value measures all zeros.
TraceMeasures traceMeasure(const Json& response);
// A raw response: empty measures all zeros, text that is not JSON its length
// as bytes and nothing else.
TraceMeasures traceMeasureRaw(std::string_view response);

// The path relative to the root with '/' separators, or the whole path (with
// '/') when it lies outside the root. Paths compare case-sensitively.
std::string traceRelPath(std::string_view root, std::string_view path);

// Lines of a text: the line breaks, plus one for a last line without one.
int64_t traceCountLines(std::string_view text);

}  // namespace zv::agents
