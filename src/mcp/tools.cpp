#include "mcp/tools.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/pathguard.h"
#include "base/text.h"
#include "index/answer.h"
#include "index/makestat.h"
#include "index/outline.h"
#include "index/query.h"
#include "index/resolve.h"
#include "index/store.h"
#include "mcp/guides.h"
#include "mcp/profiles.h"
#include "parsers/comments.h"
#include "projects/dbs.h"
#include "index/filematch.h"
#include "index/linerange.h"
#include "web/codesearch.h"

namespace zv::mcp {

namespace {

// Lenient argument reads: text that is not a JSON object is an empty object;
// a member of the wrong type is absent.
Json lenientArgs(const std::string& raw) {
  auto v = parseJSON(raw);
  if (v && v->is_object()) return std::move(*v);
  return Json::object();
}

std::string strArg(const Json& a, std::string_view key) {
  const Json* v = findKeyCI(a, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

int64_t intArg(const Json& a, std::string_view key) {
  const Json* v = findKeyCI(a, key);
  return v && v->is_number_integer() ? v->get<int64_t>() : 0;
}

bool boolArg(const Json& a, std::string_view key) {
  const Json* v = findKeyCI(a, key);
  return v && v->is_boolean() && v->get<bool>();
}

void appendSaving(const SessionsDBPtr& sdb, projects::SavedRecord rec) {
  if (!sdb) return;
  projects::SavingsStore(sdb).Append(std::move(rec));
}

std::vector<index::CodeMapEntry> codeMapsMatching(const McpServices& svc, const ToolCall& call,
                                                const std::string& query) {
  if (!call.sdb || !svc.listCodeMaps || !svc.matchCodeMaps) return {};
  auto maps = svc.listCodeMaps(call.sdb, call.root);
  if (!maps) return {};
  return svc.matchCodeMaps(*maps, query, call.root);
}

size_t wordCount(std::string_view s) {
  return index::splitFields(s).size();
}

}  // namespace

McpResp codeQueryTool(const ToolCall& call) {
  Json a = lenientArgs(call.args);
  const std::string query = strArg(a, "query");
  if (query.empty())
    return errorResp(call.id, kBadCall, "query is required. Run code_help for usage examples.");
  McpServices svc = mcpServices();
  const std::string& sender = call.agent;
  index::Store& store = *call.store;

  index::PathOutlines po = index::queryPathOutlines(&store, call.root, query);
  if (!po.text.empty()) {
    std::string cm;
    for (const std::string& path : po.paths)
      for (const index::CodeMapEntry& m : codeMapsMatching(svc, call, path))
        cm += "\xE2\x9A\xA1 codemap " + m.Key + " \"" + m.Label + "\" holds this file\n";
    appendSaving(call.sdb, index::makeStat("code_query", query, sender, index::tok(po.text)));
    std::string out = po.text + cm;
    while (!out.empty() && out.back() == '\n')
      out.pop_back();
    return textResp(call.id, std::move(out));
  }

  int64_t budget = intArg(a, "max_tokens");
  if (budget < 1) budget = 1000;
  index::SymbolHits hits = index::searchSymbolHits(store, query);
  index::CompressResult cr = index::compressHits("code_query", query, sender, hits, budget);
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
  if (boolArg(a, "with_memory") && svc.memoryBreadcrumb) crumb = svc.memoryBreadcrumb(call.sdb);
  index::RecordListPtr files = store.cachedFiles();
  std::string fileMatches =
      files ? index::renderQueryFiles(index::queryFileMatches(*files, query)) : std::string();
  return textResp(call.id, block + fileMatches + cr.Text + crumb);
}

McpResp codeContextTool(const ToolCall& call) {
  Json a = lenientArgs(call.args);
  const std::string name = strArg(a, "name");
  if (name.empty()) return errorResp(call.id, kBadCall, "name is required");
  const std::string file = strArg(a, "file");
  const std::string& sender = call.agent;
  index::Store& store = *call.store;

  index::ContextAnswer range = index::contextRangeText(call.root, name, file, sender, call.sdb);
  if (range.handled) return textResp(call.id, std::move(range.text));
  index::ContextAnswer outline = index::contextFileOutline(&store, call.root, name, sender, call.sdb);
  if (outline.handled) return textResp(call.id, std::move(outline.text));

  int64_t budget = intArg(a, "max_tokens");
  if (budget < 1) budget = 1500;
  index::RecordListPtr files = store.cachedFiles();
  static const index::RecordList kNone;
  index::Resolved res = index::resolveSymbol(files ? *files : kNone, name, file);
  if (res.sym == nullptr) {
    if (res.missed)
      return textResp(
          call.id, "symbol '" + name + "' is not defined in " + file +
                       " \xE2\x80\x94 it is defined in: " + index::candidatesLine(res.candidates));
    return textResp(call.id, "symbol not found: " + name +
                                 " \xE2\x80\x94 if the data looks incorrect, run code_help for "
                                 "usage examples.");
  }
  if (web::contextCandidatesOnly(name, file, res))
    return textResp(call.id, "\xE2\x9A\xA0 " + web::contextCandidatesMessage(name, res));
  std::optional<std::string> abs = readablePath(call.root, res.file);
  if (!abs) return errorResp(call.id, kBadCall, "indexed file path outside project root");

  const zv::Symbol sym = res.sym->toSymbol();
  std::string out;
  if (res.ambiguous)
    out +=
        "\xE2\x9A\xA0 " + index::ambiguityMessage(name, *res.sym, res.file, res.candidates) + "\n";
  std::string domainTag =
      sym.Domain.empty() || sym.Domain == "general" ? std::string() : " [" + sym.Domain + "]";
  out += (sym.Qualified.empty() ? sym.Symbol : sym.Qualified) + " [" + sym.Kind + "]" + domainTag +
         " " + res.file + ":" + std::to_string(sym.Line) + "\n";
  if (!sym.Intent.empty() && !index::trivialIntent(sym.Kind, sym.Symbol, sym.Intent))
    out += "// " + sym.Intent + "\n";

  std::string block;
  Result<std::string> content = readFile(*abs);
  if (!content) {
    out += "(source not readable)\n";
  } else {
    std::vector<std::string_view> lines;
    std::string_view c = content.value();
    for (size_t pos = 0;;) {
      size_t lf = c.find('\n', pos);
      if (lf == std::string_view::npos) {
        lines.push_back(c.substr(pos));
        break;
      }
      lines.push_back(c.substr(pos, lf - pos));
      pos = lf + 1;
    }
    int64_t start = sym.Line - 1 < 0 ? 0 : sym.Line - 1;
    const int64_t n = static_cast<int64_t>(lines.size());
    if (start >= n) {
      out += "(index stale: " + res.file + " now has " + std::to_string(n) +
             " lines, symbol was at line " + std::to_string(sym.Line) +
             " \xE2\x80\x94 reindex the project)\n";
    } else {
      int indent = parsers::lineIndent(lines[static_cast<size_t>(start)]);
      int64_t end = sym.EndLine > sym.Line ? sym.EndLine
                                           : static_cast<int64_t>(parsers::findBlockEnd(
                                                 lines, static_cast<size_t>(start + 1), indent));
      if (end > n) end = n;
      for (int64_t i = start; i < end; ++i) {
        if (i > start) block += "\n";
        block += lines[static_cast<size_t>(i)];
      }
      out += block;
    }
  }

  if (!sym.Calls.empty()) {
    index::CallDeps deps = index::resolveCallDeps(store, sym, res.file, block);
    int64_t left = budget;
    std::string callLines;
    for (const zv::Symbol& d : deps.defs) {
      if (left < 1) break;
      if (d.File == res.file) continue;
      std::string line = d.Symbol + " " + d.File + ":" + std::to_string(d.Line);
      if (!d.Intent.empty() && !index::trivialIntent(d.Kind, d.Symbol, d.Intent))
        line += " - " + d.Intent;
      line += "\n";
      left -= static_cast<int64_t>(wordCount(line));
      callLines += line;
    }
    if (!callLines.empty()) out += "\n\ncalls:\n" + callLines;
    if (!deps.skipped.empty())
      out += "\n(not project dependencies, skipped: " + index::skippedLine(deps.skipped) + ")\n";
  }
  appendSaving(call.sdb, index::makeStat("code_context", name, sender, index::tok(out)));
  return textResp(call.id, std::move(out));
}

McpResp codeHelpTool(const ToolCall& call) {
  std::string tool;
  if (auto v = parseJSON(call.args); v && v->is_object()) tool = strArg(*v, "tool");
  if (!tool.empty()) {
    if (auto g = toolGuideText(tool)) return textResp(call.id, std::move(*g));
    return errorResp(call.id, kBadCall,
                     "unknown tool " + quoteQ(tool) + " - " + hiddenByCoreProfile());
  }
  return textResp(call.id, zorvaneHelpText() + "\n" + hiddenByCoreProfile());
}

}  // namespace zv::mcp
