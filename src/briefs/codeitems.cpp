/*
 * Turns scored code targets into items and items into text. buildBriefCode sorts the targets,
 * finds each definition in the file as it reads now, and either certifies it or leaves it out;
 * renderBriefCode then gives certified items a block and the others one line, and trims the result
 * to its budget. An item's State links the two: only the value kBriefCertified earns a block, and
 * rendering clears it when the block does not fit.
 */
#include "briefs/codeitems.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <set>

#include "base/text.h"
#include "briefs/codetargets.h"
#include "index/proof.h"
#include "index/resolve.h"
#include "knowledge/resolve.h"

namespace zv::briefs {
namespace {

// Joins at most max parts: three reasons with max 2 give "a; b".
std::string joinWith(const std::vector<std::string>& parts, std::string_view sep, size_t max) {
  std::string out;
  for (size_t i = 0; i < parts.size() && i < max; ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// This form, such as "a.go:3-4", is shown to the reader, is the key for dropping duplicates, and
// serves as the name in a code_context call for an item without a symbol.
std::string rangeText(const std::string& file, int64_t start, int64_t end) {
  return file + ":" + std::to_string(start) + "-" + std::to_string(end);
}

std::string renderSections(const std::vector<std::string>& blocks,
                           const std::deque<std::string>& notIncluded) {
  std::string out;
  if (!blocks.empty()) {
    out += kBriefCodeHeader;
    for (const auto& b : blocks)
      out += b;
  }
  if (!notIncluded.empty()) {
    out += kBriefNotIncludedHeader;
    for (const auto& l : notIncluded)
      out += l;
  }
  return out;
}

}  // namespace

double briefScoreTenths(double score) {
  // Scores are sums of tenths: a product a hair below a whole number of
  // tenths (3 - 0.2 is 2.7999…) is that number.
  return std::trunc(score * 10 + 1e-9) / 10;
}

std::string briefCodeLine(int64_t number, std::string_view text) {
  std::string out = std::to_string(number) + ": ";
  // A text of exactly the limit stays whole. The ellipsis comes on top of the limit and adds 3
  // bytes.
  if (text.size() > kBriefCodeLineBytes) {
    out += utf8CutBytes(text, kBriefCodeLineBytes);
    out += "…";
  } else {
    out += text;
  }
  return out;
}

std::vector<BriefCodeItem> buildBriefCode(const index::StorePtr& st,
                                          const projects::SessionsDBPtr& sdb,
                                          const std::string& root, const AgentBrief& brief,
                                          std::string_view query, std::string_view intent,
                                          int tokenBudget) {
  index::ProofSource src;
  src.root = root;
  src.st = st;
  src.wt = brief.Wt;
  BriefLocator loc(root, st);
  std::vector<BriefCodeTarget> targets =
      briefCodeCollect(st, sdb, root, brief, query, intent, src, loc);
  // The best targets must come first because they draw on the token budget first. The sort is
  // stable, so equal scores keep the order in which they were collected.
  std::stable_sort(
      targets.begin(), targets.end(),
      [](const BriefCodeTarget& a, const BriefCodeTarget& b) { return a.score > b.score; });

  int64_t remaining = tokenBudget < 1 ? kBriefCodeTokensDefault : tokenBudget;
  std::set<std::string> handled;
  int leftOut = 0;
  std::vector<BriefCodeItem> items;
  for (const auto& t : targets) {
    BriefCodeItem it;
    it.Symbol = t.name;
    it.File = t.file;
    it.Why = t.why;
    it.Notes = t.notes;
    it.Score = briefScoreTenths(t.score);
    it.MovedFrom = t.movedFrom;
    it.Ambiguous = static_cast<int>(t.ambiguous);

    const std::vector<std::string>* lines = src.read(t.file);
    // An unreadable file or a nameless target gives no item at all, not even a left-out one.
    if (!lines || t.name.empty()) continue;
    const Symbol* sym = index::proofFindSymbol(src.symbols(t.file), t.name, t.line);
    if (!sym) continue;
    const int64_t total = static_cast<int64_t>(lines->size());
    it.Kind = sym->kind;
    it.Start = sym->line;
    // Held to the end of the file and never before Start: a body end of 12 in a file of 10 lines
    // becomes 10.
    it.End = std::max(std::min(knowledge::symbolBodyEnd(*lines, *sym), total), it.Start);
    // Keyed by the resolved range and not by the name, so two targets that lead to the same
    // definition give one item, the better-scored.
    if (!handled.insert(rangeText(it.File, it.Start, it.End)).second) continue;
    // Works one way only: a method inside a class already certified is dropped, but a class that
    // comes after its own method is still handled in full.
    const bool inside = std::any_of(items.begin(), items.end(), [&](const BriefCodeItem& o) {
      return o.State == kBriefCertified && o.File == it.File && o.Start <= it.Start &&
             it.End <= o.End;
    });
    if (inside) continue;

    // The body: lines Start..End of the file as read (none past its end).
    const int64_t from = std::clamp<int64_t>(it.Start, 1, total + 1) - 1;
    const int64_t to = std::clamp<int64_t>(it.End, 0, total);
    std::vector<std::string> body;
    if (to > from) body.assign(lines->begin() + from, lines->begin() + to);
    it.Tokens = briefTokenEstimate(body);

    // The estimate is compared without the overhead: with 100 left, an item of 100 is certified
    // and remaining drops to -40, which leaves out the items after it. When an item is merely too
    // large, the loop goes on and a smaller one may still fit.
    if (it.Ambiguous > 0 || static_cast<int64_t>(body.size()) > kBriefCodeMaxBodyLines ||
        remaining < it.Tokens) {
      if (leftOut < kBriefCodeMaxLeftOut) {
        items.push_back(std::move(it));
        ++leftOut;
      }
      continue;
    }
    it.State = std::string(kBriefCertified);
    // Taken over the full lines, before briefCodeLine numbers and cuts them.
    it.Hash = index::proofHash(body);
    it.Lines.reserve(body.size());
    for (size_t i = 0; i < body.size(); ++i)
      it.Lines.push_back(briefCodeLine(from + 1 + static_cast<int64_t>(i), body[i]));
    if (!sym->calls.empty() && st) {
      std::string joined;
      for (size_t i = 0; i < body.size(); ++i) {
        if (i) joined.push_back('\n');
        joined += body[i];
      }
      index::CallDeps deps = index::resolveCallDeps(*st, *sym, it.File, joined);
      for (const auto& d : deps.defs) {
        // At most ten distinct callee names, in the order the resolver gives them.
        if (it.Calls.size() >= 10) break;
        if (d.name.empty() || std::find(it.Calls.begin(), it.Calls.end(), d.name) != it.Calls.end())
          continue;
        it.Calls.push_back(d.name);
      }
    }
    remaining -= it.Tokens + kBriefCodeItemOverhead;
    items.push_back(std::move(it));
  }
  return items;
}

std::string briefCodeBlock(const BriefCodeItem& it) {
  std::string out = "### ";
  out += it.Symbol.empty() ? std::string("lines") : it.Symbol;
  out += " [" + it.Kind + "] " + rangeText(it.File, it.Start, it.End) + " #" + it.Hash + " " +
         std::string(kBriefCertified);
  if (!it.MovedFrom.empty()) out += " (was in " + it.MovedFrom + ")";
  if (!it.Why.empty()) out += " — " + joinWith(it.Why, "; ", 2);
  out += "\n";
  for (const auto& n : it.Notes)
    out += "⚠ " + n + "\n";
  out += joinWith(it.Lines, "\n", it.Lines.size());
  out += "\n";
  if (!it.Calls.empty()) out += "calls: " + joinWith(it.Calls, ", ", it.Calls.size()) + "\n";
  return out;
}

std::string briefNotIncludedLine(const BriefCodeItem& it) {
  const std::string range = rangeText(it.File, it.Start, it.End);
  if (it.Symbol.empty()) return "• " + range + " — code_context{name:\"" + range + "\"}\n";
  // "<path>" is literal text for the reader to fill in, since the name alone does not pick one
  // definition.
  if (it.Ambiguous > 0)
    return "• " + it.Symbol + ": " + std::to_string(it.Ambiguous) + " definitions (one in " +
           it.File + ":" + std::to_string(it.Start) + ") — code_context{name:" + quoteQ(it.Symbol) +
           ", file:\"<path>\"}\n";
  return "• " + it.Symbol + " in " + range + " (" + std::to_string(it.End - it.Start + 1) +
         " lines, ~" + std::to_string(it.Tokens) +
         " tok) — code_context{name:" + quoteQ(it.Symbol) + ", file:" + quoteQ(it.File) + "}\n";
}

BriefCodeRender renderBriefCode(std::vector<BriefCodeItem>& items, int64_t budget) {
  BriefCodeRender r;
  std::vector<std::string> blocks;
  std::deque<std::string> notIncluded;
  int64_t kept = 0;
  for (auto& it : items) {
    if (it.State != kBriefCertified) {
      notIncluded.push_back(briefNotIncludedLine(it));
      continue;
    }
    std::string block = briefCodeBlock(it);
    const int64_t len = static_cast<int64_t>(block.size());
    // Blocks and header must stay 483 bytes under the budget, which keeps room for NOT INCLUDED
    // lines. With a budget of 1200 they may take 717.
    if (budget > 0 && kept + len + static_cast<int64_t>(kBriefCodeHeader.size()) >
                          budget - kBriefCodeBudgetReserve) {
      it.State.clear();
      it.Lines.clear();
      // Put in front so that the cut to twelve lines drops others first. If several blocks are
      // refused, the last one refused is listed first.
      notIncluded.push_front(briefNotIncludedLine(it));
      continue;
    }
    kept += len;
    blocks.push_back(std::move(block));
    // Pushed in step with blocks, so both lists keep the same order and length.
    r.shown.push_back(it);
  }
  if (notIncluded.size() > kBriefCodeMaxNotIncluded) notIncluded.resize(kBriefCodeMaxNotIncluded);
  r.text = renderSections(blocks, notIncluded);
  const auto over = [&] { return budget > 0 && static_cast<int64_t>(r.text.size()) > budget; };
  // Lines go from the back, the least important end; the header disappears with the last of them.
  while (over() && !notIncluded.empty()) {
    notIncluded.pop_back();
    r.text = renderSections(blocks, notIncluded);
  }
  while (over() && !blocks.empty()) {
    blocks.pop_back();
    r.shown.pop_back();
    r.text = renderSections(blocks, notIncluded);
  }
  return r;
}

}  // namespace zv::briefs
