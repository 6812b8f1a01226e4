/*
 * Finds the declaration lines an edit changed and turns the affected names into a warning with
 * places to check. The two change functions produce names; signatureImpactWarning takes such
 * names, gets their callers from the index and has callSiteLine look for the call in each caller's
 * file on disk. Detection looks up the record's line numbers in the old text, so the store must
 * still describe the file as it was before the edit. The state kept here is the hook set, behind
 * its mutex.
 */
#include "writes/sigimpact.h"

#include <fmt/core.h>

#include <exception>
#include <mutex>
#include <set>

#include "base/brand.h"
#include "base/log.h"
#include "base/pathguard.h"
#include "base/text.h"
#include "index/symboltree.h"
#include "parsers/parse.h"
#include "projects/services.h"
#include "writes/agentmsg.h"
#include "writes/symedit.h"
#include "writes/testing/sigimpact.h"

namespace zv::writes {

namespace {

// The hooks of one run, in its services object.
struct Hooks {
  // Held just long enough to copy or replace the hooks, not while a hook runs.
  std::mutex mu;
  SigImpactHooks hooks;  // guarded by mu
};

Hooks& hooks() {
  return projects::services().state<Hooks>();
}

// Split on "\n" only (a carriage return stays and counts as white space).
std::vector<std::string_view> rawLines(std::string_view text) {
  // A final newline yields one more, empty line, and an empty text yields one empty line, so the
  // result always has an element: "a\n" gives "a" and "".
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Depth first, each symbol before its methods; stops when fn returns true.
bool walkSymbols(std::span<const index::CachedSymbol> syms,
                 const std::function<bool(const index::CachedSymbol&)>& fn) {
  for (const auto& s : syms) {
    if (fn(s)) return true;
    if (walkSymbols(s.methods, fn)) return true;
  }
  return false;
}

bool identByte(unsigned char c) {
  // Bytes of multi-byte characters count as letters.
  return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '$';
}

}  // namespace

std::string normSigLine(std::string_view line) {
  std::string out;
  for (std::string_view w : splitFields(line)) {
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  }
  return out;
}

size_t countNormLines(std::string_view text, std::string_view norm) {
  size_t n = 0;
  for (std::string_view l : rawLines(text))
    if (normSigLine(l) == norm) ++n;
  return n;
}

std::vector<std::string> anchoredSignatureChanges(const index::StorePtr& store,
                                                  std::string_view file, std::string_view oldText,
                                                  std::string_view newText) {
  std::vector<std::string> out;
  if (!store) return out;
  index::CachedRecordPtr rec = store->cachedFile(file);
  if (!rec) return out;
  const std::vector<std::string_view> oldLines = rawLines(oldText);
  walkSymbols(rec->Symbols, [&](const index::CachedSymbol& s) {
    // The record may not match the text, so a line outside 1..oldLines.size() is passed over
    // instead of being used as an index.
    if (s.line < 1 || static_cast<size_t>(s.line) > oldLines.size()) return false;
    std::string sig = normSigLine(oldLines[static_cast<size_t>(s.line) - 1]);
    if (sig.empty()) return false;
    // Counting makes a move harmless: 1 old and 1 new occurrence is no change, 1 and 0 is. Symbols
    // with the same declaration line share a count, so a fall from 2 to 1 lists both names.
    if (countNormLines(newText, sig) < countNormLines(oldText, sig))
      out.emplace_back(std::string_view(s.name));
    return false;
  });
  return out;
}

std::vector<std::string> symbolSignatureChanges(std::string_view currentText, int64_t first,
                                                int64_t last, std::string_view newSource,
                                                std::string_view name) {
  const std::vector<std::string> cur = splitLinesLF(currentText);
  const std::vector<std::string> src = splitLinesLF(newSource);
  std::string before = firstDeclLine(cur, static_cast<int>(first), static_cast<int>(last));
  std::string after = firstDeclLine(src, 1, static_cast<int>(src.size()));
  // Without an old declaration line there is nothing to compare, so no name is given; a new source
  // without one compares as "" and does give the name.
  if (before.empty() || normSigLine(before) == normSigLine(after)) return {};
  return {std::string(name)};
}

bool lineCallsTarget(std::string_view line, std::string_view name) {
  // find would match an empty name at each position, and a line such as "(a)" would then pass as a
  // call.
  if (name.empty()) return false;
  size_t from = 0;
  for (;;) {
    size_t at = line.find(name, from);
    if (at == std::string_view::npos) return false;
    // Resume one byte past this hit, since a rejected hit can be followed by a real one: in
    // "my_name(x); name(y)" the hit at 3 follows "_" and is dropped, the one at 12 follows a blank
    // and counts.
    from = at + 1;
    if (at > 0 && identByte(static_cast<unsigned char>(line[at - 1]))) continue;
    size_t k = at + name.size();
    while (k < line.size() && (line[k] == ' ' || line[k] == '\t'))
      ++k;
    if (k < line.size() && line[k] == '(') return true;
  }
}

int64_t indexedEndLine(index::Store& store, std::string_view file, int64_t line) {
  index::CachedRecordPtr rec = store.cachedFile(file);
  if (!rec) return 0;
  int64_t end = 0;
  walkSymbols(rec->Symbols, [&](const index::CachedSymbol& s) {
    // An end line above the declaration gives no usable range, so such a symbol is skipped and the
    // walk goes on.
    if (s.line == line && s.endLine() >= line) {
      end = s.endLine();
      return true;
    }
    return false;
  });
  return end;
}

int64_t callSiteLine(const index::StorePtr& store, std::string_view root, std::string_view file,
                     int64_t declLine, std::string_view name) {
  if (!store || file.empty() || declLine < 1) return 0;
  if (!containedPath(root, file)) return 0;
  Result<std::string> text = readProjectFile(root, file, parsers::kMaxParseBytes);
  if (!text) return 0;
  const std::vector<std::string> lines = splitLinesLF(*text);
  const int64_t count = static_cast<int64_t>(lines.size());
  int64_t last = indexedEndLine(*store, file, declLine);
  // The text is read now while the end line is from the index. An unknown end (0) or one past the
  // text becomes the last line; with declLine beyond the text the loop does not run and the result
  // is 0.
  if (last == 0 || last >= count) last = count;
  for (int64_t n = declLine; n <= last; ++n) {
    const std::string& l = lines[static_cast<size_t>(n) - 1];
    if (!isCommentLine(l) && lineCallsTarget(l, name)) return n;
  }
  return 0;
}

std::string signatureImpactWarning(const index::StorePtr& store, const std::string& root,
                                   std::string_view agent, const std::vector<std::string>& names) {
  if (!store || names.empty()) return std::string();
  std::vector<std::string> lines;
  std::set<std::string, std::less<>> seen;
  for (const std::string& name : names) {
    if (name.empty() || !seen.insert(name).second) continue;
    std::function<void(std::string_view)> before;
    {
      Hooks& h = hooks();
      std::lock_guard lk(h.mu);
      // Copied under the lock and called after its release, so a hook may itself call
      // setSigImpactHooks without a deadlock.
      before = h.hooks.beforeLookup;
    }
    if (before) before(name);
    Result<index::TreeView> tree = index::buildSymbolTree(*store, name, 1, 0);
    if (!tree || tree->Callers.empty()) continue;
    const std::string target = symbolShortName(name);
    std::string entries;
    size_t n = 0;
    for (const index::TreeNode& c : tree->Callers) {
      if (!entries.empty()) entries += ", ";
      // Tested before an entry is added, so exactly 10 callers give 10 entries and no rest, while
      // 12 callers give 10 entries and "+2 more".
      if (n == kSigImpactMaxEntries) {
        entries += fmt::format("+{} more", tree->Callers.size() - n);
        break;
      }
      ++n;
      int64_t at = callSiteLine(store, root, c.File, c.Line, target);
      if (at > 0)
        entries += fmt::format("{}:{}", c.File, at);
      else
        entries += fmt::format("{} ({}:{}, its declaration)", c.Name, c.File, c.Line);
    }
    // The blank after \x94 also ends the hex escape; the c of "call" directly behind it would be
    // read as another hex digit.
    lines.push_back("\xE2\x9A\xA0 signature of " + name +
                    " changed \xE2\x80\x94 call sites that may need updating: " + entries +
                    ". Check each one or tell your orchestrator.");
    // Posted per name inside the loop, so the messages of earlier names stay posted if a later
    // name throws.
    agentMsgPostOpt(root, brand::kSlug, "",
                    "signature of " + name + " changed by " + std::string(agent) +
                        " \xE2\x80\x94 call sites that may need updating: " + entries,
                    std::chrono::seconds(0), agent, {}, true);
  }
  std::string out;
  for (const std::string& l : lines) {
    if (!out.empty()) out.push_back(' ');
    out += l;
  }
  return out;
}

void setSigImpactHooks(SigImpactHooks h) {
  Hooks& st = hooks();
  std::lock_guard lk(st.mu);
  st.hooks = std::move(h);
}

std::string signatureImpactWarningSafe(const index::StorePtr& store, const std::string& root,
                                       std::string_view agent,
                                       const std::vector<std::string>& names) noexcept {
  try {
    return signatureImpactWarning(store, root, agent, names);
  } catch (const std::exception& e) {
    logf("signature-impact lookup panicked (write unaffected): {}", e.what());
  } catch (...) {
    logLine("signature-impact lookup panicked (write unaffected): unknown exception");
  }
  return std::string();
}

}  // namespace zv::writes
