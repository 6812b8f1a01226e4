/*
 * Answers the three inline tools from the project's index. A handler reads its arguments
 * leniently, refuses an empty query or name before it touches the store, and tries the text as a
 * path before it looks for symbols. The two code tools dereference call.store, so their caller
 * must supply one; a null call.sdb only turns off the code map lookup and appendSaving. The help
 * tool needs neither.
 */
#include "mcp/tools.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/paging.h"
#include "base/pathguard.h"
#include "base/text.h"
#include "index/answer.h"
#include "index/coderead.h"
#include "index/filematch.h"
#include "index/linerange.h"
#include "index/makestat.h"
#include "index/outline.h"
#include "index/query.h"
#include "index/resolve.h"
#include "index/store.h"
#include "mcp/guides.h"
#include "mcp/profiles.h"
#include "parsers/comments.h"
#include "projects/dbs.h"

namespace zv::mcp {

Json lenientArgs(const std::string& raw) {
  auto v = parseJSON(raw);
  // Valid JSON that is not an object, such as [1], ends as the empty object too, so the readers
  // below can look up keys without checking the type again.
  if (v && v->is_object()) return std::move(*v);
  return Json::object();
}

std::shared_ptr<const Json> callArgs(const ToolCall& call) {
  if (call.decoded) return call.decoded;
  return std::make_shared<const Json>(lenientArgs(call.args));
}

std::string strArg(const Json& a, std::string_view key) {
  // A missing member, a wrong type and an empty string all give the empty text, which is why the
  // handlers need just one check for a required argument.
  const Json* v = findKeyCI(a, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

int64_t intArg(const Json& a, std::string_view key) {
  return optIntArg(a, key).value_or(0);
}

bool boolArg(const Json& a, std::string_view key) {
  return optBoolArg(a, key).value_or(false);
}

std::optional<bool> optBoolArg(const Json& a, std::string_view key) {
  const Json* v = findKeyCI(a, key);
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

std::optional<int64_t> optIntArg(const Json& a, std::string_view key) {
  const Json* v = findKeyCI(a, key);
  // Only JSON integers pass: 3.0 and "3" give nullopt, while -5 is kept because the rule's minimum
  // is the lowest int64_t.
  if (!v || !v->is_number_integer()) return std::nullopt;
  // An unsigned number above the signed range saturates instead of wrapping
  // round to a negative one.
  return readCountArg(v, CountRule{.name = key, .min = std::numeric_limits<int64_t>::min()})
      .value();
}

namespace {

// Answers larger than this many tokens serve no model: a "max_tokens" above it
// is held to it.
constexpr int64_t kMaxTokenBudget = 200000;

// "max_tokens": below 1 (or not a whole number) gives the tool's default.
int64_t tokenBudgetArg(const Json& a, int64_t dflt) {
  // With a default of 1000, the values 0, -5 and "lots" all give 1000, 50 stays 50, and 500000
  // comes down to 200000.
  const CountRule rule{.name = "max_tokens",
                       .min = 1,
                       .max = kMaxTokenBudget,
                       .absent = dflt,
                       .unreadable = dflt,
                       .below = dflt};
  return readCountArg(findKeyCI(a, "max_tokens"), rule).value();
}

void appendSaving(const SessionsDBPtr& sdb, projects::SavedRecord rec) {
  if (!sdb) return;
  projects::SavingsStore(sdb).Append(std::move(rec));
}

std::vector<index::CodeMapEntry> codeMapsMatching(const McpServices& svc, const ToolCall& call,
                                                  const std::string& query) {
  // Code maps are an extra: without a database or either hook, or when listing fails, the result
  // is empty and the answer goes out without them.
  if (!call.sdb || !svc.listCodeMaps || !svc.matchCodeMaps) return {};
  auto maps = svc.listCodeMaps(call.sdb, call.root);
  if (!maps) return {};
  return svc.matchCodeMaps(*maps, query, call.root);
}

size_t wordCount(std::string_view s) {
  return index::splitFields(s).size();
}

// The text of a found symbol: the ambiguity warning, its head line, its
// intent, its source (or why there is none), then its calls within the
// budget (words) and the calls that are not project dependencies.
std::string contextText(const index::CodeRead& cr, const std::string& name, int64_t budget,
                        const SessionsDBPtr& sdb, const std::string& sender) {
  const Symbol& sym = cr.sym;
  std::string out;
  if (cr.ambiguous) out += "\xE2\x9A\xA0 " + cr.hint + "\n";
  // An empty domain and "general" add no tag; a domain "billing" would add " [billing]" after the
  // kind.
  std::string domainTag =
      sym.domain.empty() || sym.domain == "general" ? std::string() : " [" + sym.domain + "]";
  out += (sym.qualified.empty() ? sym.name : sym.qualified) + " [" + sym.kind + "]" + domainTag +
         " " + cr.file + ":" + std::to_string(sym.line) + "\n";
  if (!sym.intent.empty() && !index::trivialIntent(sym.kind, sym.name, sym.intent))
    out += "// " + sym.intent + "\n";
  switch (cr.sourceState) {
    case index::SourceState::kCut:
      out += cr.source;
      break;
    case index::SourceState::kShrunk:
      // The file on disk is now too short to hold the indexed line, so both numbers are shown
      // instead of a block cut from the wrong place.
      out += "(index stale: " + cr.file + " now has " + std::to_string(cr.fileLines) +
             " lines, symbol was at line " + std::to_string(sym.line) +
             " \xE2\x80\x94 reindex the project)\n";
      break;
    default:
      // An outside-root state does not get this far, because codeContextTool refuses it before
      // calling here.
      out += "(source not readable)\n";
      break;
  }
  // The budget covers the call lines alone; the head and source above are not charged. It is
  // tested before a line is built, so the line that uses it up is still printed: with 3 left and
  // lines of two words, two lines go out (3, 1, -1) and the third is dropped.
  int64_t left = budget;
  std::string callLines;
  for (const Symbol& d : cr.deps.defs) {
    if (left < 1) break;
    // A callee in the symbol's own file is left out before the count, so it costs no budget.
    if (d.file == cr.file) continue;
    std::string line = d.name + " " + d.file + ":" + std::to_string(d.line);
    if (!d.intent.empty() && !index::trivialIntent(d.kind, d.name, d.intent))
      line += " - " + d.intent;
    line += "\n";
    left -= static_cast<int64_t>(wordCount(line));
    callLines += line;
  }
  // The cut source has no newline at its end, so the first of these two closes its last line and
  // the second leaves a blank one.
  if (!callLines.empty()) out += "\n\ncalls:\n" + callLines;
  if (!cr.deps.skipped.empty())
    out += "\n(not project dependencies, skipped: " + index::skippedLine(cr.deps.skipped) + ")\n";
  // Must stay last: the record counts the tokens of the whole text, calls and skipped names
  // included.
  appendSaving(sdb, index::makeStat("code_context", name, sender, index::tok(out)));
  return out;
}

}  // namespace

McpResp codeQueryTool(const ToolCall& call) {
  // Kept in a named variable because the reference below points into the object it owns.
  const std::shared_ptr<const Json> args = callArgs(call);
  const Json& a = *args;
  const std::string query = strArg(a, "query");
  if (query.empty())
    return errorResp(call.id, kBadCall, "query is required. Run code_help for usage examples.");
  McpServices svc = mcpServices();
  const std::string& sender = call.agent;
  index::Store& store = *call.store;

  index::PathOutlines po = index::queryPathOutlines(&store, call.root, query);
  // A query that names indexed files ends here: no symbol search runs, and max_tokens and
  // with_memory have no effect.
  if (!po.text.empty()) {
    std::string cm;
    for (const std::string& path : po.paths)
      for (const index::CodeMapEntry& m : codeMapsMatching(svc, call, path))
        cm += "\xE2\x9A\xA1 codemap " + m.Key + " \"" + m.Label + "\" holds this file\n";
    // Counts the outlines only; the code map lines are added to the answer afterwards.
    appendSaving(call.sdb, index::makeStat("code_query", query, sender, index::tok(po.text)));
    std::string out = po.text + cm;
    while (!out.empty() && out.back() == '\n')
      out.pop_back();
    return textResp(call.id, std::move(out));
  }

  const int64_t budget = tokenBudgetArg(a, 1000);
  index::CompressResult cr =
      index::queryAnswer(store, "code_query", query, sender, budget, index::ShownForm::None);
  // The record was made with the symbol answer, so the code map block, file matches and memory
  // line are not counted in it. The budget does not limit them either.
  appendSaving(call.sdb, cr.Stat);

  std::string block;
  std::vector<index::CodeMapEntry> maps = codeMapsMatching(svc, call, query);
  if (!maps.empty()) {
    block = "\xE2\x9A\xA1 codemap hits \xE2\x80\x94 go directly:\n";
    for (const index::CodeMapEntry& m : maps) {
      block += "  " + m.Key + "  \"" + m.Label + "\"\n";
      for (const std::string& f : m.Files)
        block += "    file: " + f + "\n";
      for (const std::string& s : m.Symbols)
        block += "    sym:  " + s + "\n";
    }
    block += "\n";
  }
  std::string crumb;
  // Only a JSON true asks for the memory line; "yes" reads as false.
  if (boolArg(a, "with_memory") && svc.memoryBreadcrumb) crumb = svc.memoryBreadcrumb(call.sdb);
  index::RecordListPtr files = store.cachedFiles();
  std::string fileMatches =
      files ? index::renderQueryFiles(index::queryFileMatches(files, query)) : std::string();
  // Code maps come first because they point straight to files and symbols, then files named like
  // the query, then symbols, then the memory line.
  return textResp(call.id, block + fileMatches + cr.Text + crumb);
}

McpResp codeContextTool(const ToolCall& call) {
  const std::shared_ptr<const Json> args = callArgs(call);
  const Json& a = *args;
  const std::string name = strArg(a, "name");
  if (name.empty()) return errorResp(call.id, kBadCall, "name is required");
  const std::string file = strArg(a, "file");
  const std::string& sender = call.agent;
  index::Store& store = *call.store;

  // The order decides what a name means: "lib/b.go:3-4" is taken as a range, "lib/b.go" as an
  // outline, and only what neither handles is looked up as a symbol.
  index::ContextAnswer range = index::contextRangeText(call.root, name, file, sender, call.sdb);
  if (range.handled) return textResp(call.id, std::move(range.text));
  index::ContextAnswer outline =
      index::contextFileOutline(&store, call.root, name, sender, call.sdb);
  if (outline.handled) return textResp(call.id, std::move(outline.text));

  const int64_t budget = tokenBudgetArg(a, 1500);
  index::CodeReadRequest rq;
  rq.name = name;
  rq.file = file;
  const index::CodeRead cr = index::readCode(store, call.root, rq);
  // The outcomes other than kFound are plain text answers, not JSON-RPC errors, and they return
  // before contextText, so they append no savings record here.
  switch (cr.outcome) {
    case index::CodeReadOutcome::kFound:
      break;
    case index::CodeReadOutcome::kNotInFile:
      return textResp(
          call.id, "symbol '" + name + "' is not defined in " + file +
                       " \xE2\x80\x94 it is defined in: " + index::candidatesLine(cr.candidates));
    case index::CodeReadOutcome::kCandidatesOnly:
      return textResp(call.id, "\xE2\x9A\xA0 " + cr.hint);
    default:
      return textResp(call.id, "symbol not found: " + name +
                                   " \xE2\x80\x94 if the data looks incorrect, run code_help for "
                                   "usage examples.");
  }
  // Checked before contextText so that nothing about a file outside the project root gets into an
  // answer.
  if (cr.sourceState == index::SourceState::kOutsideRoot)
    return errorResp(call.id, kBadCall, "indexed file path outside project root");
  return textResp(call.id, contextText(cr, name, budget, call.sdb, sender));
}

McpResp codeHelpTool(const ToolCall& call) {
  const std::string tool = strArg(*callArgs(call), "tool");
  if (!tool.empty()) {
    // An unknown name is an error that lists the hidden tools, while an empty or wrongly typed one
    // falls through to the full reference.
    if (auto g = toolGuideText(tool)) return textResp(call.id, std::move(*g));
    return errorResp(call.id, kBadCall,
                     "unknown tool " + quoteQ(tool) + " - " + hiddenByCoreProfile());
  }
  return textResp(call.id, zorvaneHelpText() + "\n" + hiddenByCoreProfile());
}

}  // namespace zv::mcp
