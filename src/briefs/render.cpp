/*
 * Turns an AgentBrief into the text an agent reads, sharing one byte budget among its parts.
 * renderAgentBriefAll measures the footer first, renders the memory part, appends the index and
 * gives the code what remains. renderAgentBriefBudget collects the memory part as a list of lines,
 * in reading order, and hands the list to knowledge::assembleBrief with the budget. Sections
 * without content leave no header behind, apart from the flow, which is always listed.
 */
#include "briefs/render.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "briefs/codeitems.h"
#include "briefs/fileindex.h"
#include "briefs/namedtopics.h"
#include "knowledge/briefseams.h"
#include "projects/registry.h"
#include "writes/claims.h"

namespace zv::briefs {

namespace {

// Must match the start of the header that renderBriefCode writes, byte for byte. On a mismatch the
// search below finds nothing and the checkout goes unnamed, without an error.
constexpr std::string_view kCodeHeader = "## CODE (CERTIFIED = the lines on disk now,";

// Separators go between entries only, so one entry comes back bare and an empty list gives an
// empty string.
std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

// One section of items: an empty line and the header, then one row each.
void writeSection(std::vector<std::string>& lines, std::string_view title,
                  const std::vector<BriefItem>& items, std::string_view prefix) {
  if (items.empty()) return;
  lines.emplace_back();
  lines.push_back("## " + std::string(title));
  for (const BriefItem& it : items) {
    // The parts of a row have a fixed order: text, provenance, flags, files, id. A stale item "t"
    // by ann on a.go with id d1 reads: t — ann [da rivedere] — a.go [d1].
    std::string row = std::string(prefix) + it.Text + briefProvenance(it);
    std::vector<std::string> flags = it.Flags;
    // Staleness shows as the same words as the review flag, so it is added only when they are not
    // there yet; the list is a copy because the items are const.
    if (it.Stale && std::find(flags.begin(), flags.end(), "da rivedere") == flags.end())
      flags.push_back("da rivedere");
    if (!flags.empty()) row += " [" + joined(flags, ", ") + "]";
    if (!it.Files.empty()) row += " \xE2\x80\x94 " + joined(it.Files, ", ");
    if (!it.ID.empty()) row += " [" + it.ID + "]";
    lines.push_back(std::move(row));
  }
}

// Chooses the topic, then the requested paths, then a fixed word. Of five requested paths the
// first four are shown, with no sign of the fifth; the minimum keeps the range inside a shorter
// list.
std::string titleOf(const AgentBrief& b) {
  if (!b.Topic.empty()) return b.Topic;
  if (!b.Requested.empty()) {
    std::vector<std::string> first(b.Requested.begin(),
                                   b.Requested.begin() + std::min<size_t>(4, b.Requested.size()));
    return joined(first, ", ");
  }
  return "project";
}

}  // namespace

std::string briefFooter(const std::string& root) {
  std::string id = projects::projectIDForRoot(root);
  if (id.empty()) id = "<project>";
  // Each byte here is taken from the memory and code parts, and a bullet or dash counts as three
  // bytes in UTF-8.
  return "\n## HOW TO GO ON (Zorvane, not Read/Grep)\n"
         "\xE2\x80\xA2 a symbol not above: code_context{name, file} \xE2\x80\x94 lines: "
         "code_context{name:\"<file>:<from>-<to>\"}\n"
         "\xE2\x80\xA2 find code by name or intent: code_query{query:\"<words>\"} (& AND, | OR)\n"
         "\xE2\x80\xA2 text in files: GET /api/project/" +
         id + "/grep?q=<text>&path=<dir>&worktree=<name> (CLI: zorvane grep " + id + " <text>)";
}

std::string renderAgentBriefBudget(int budget, const AgentBrief& b, SysTime now) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("=== AGENT BRIEF: {} \xE2\x80\x94 {} (current records only) ===",
                              titleOf(b), formatLocal(now, "%Y-%m-%d %H:%M")));
  if (!b.Derived.empty()) lines.push_back("(" + b.Derived + ")");
  lines.emplace_back();
  lines.emplace_back("## FLOW");
  lines.push_back(b.Flow.Status);
  if (!b.Flow.Checkpoint.empty())
    lines.push_back("checkpoint " + b.Flow.Checkpoint + " " + b.Flow.At + " by " + b.Flow.By);
  // Next and open texts are shortened to 400 so that one long entry cannot crowd out the sections
  // after it; recent lines go in as they are.
  if (!b.Flow.Next.empty()) lines.push_back("next: " + compactText(b.Flow.Next, 400));
  for (const std::string& o : b.Flow.Open)
    lines.push_back("open: " + compactText(o, 400));
  for (const std::string& r : b.Flow.Recent)
    lines.push_back("\xC2\xB7 " + r);
  if (!b.Doc.empty()) {
    lines.emplace_back();
    lines.push_back("## DOC " + b.Topic +
                    " (the sections for this task; memory_get{topic} has the whole doc)");
    for (const knowledge::DocBriefSection& s : b.Doc)
      lines.push_back(fmt::format("\xE2\x80\xA2 {} (v{}, {} {}): {}", s.Name, s.Version, s.By, s.At,
                                  compactText(s.Text, 600)));
  }
  // The lines may be moved out because the returned list is a temporary that lives just for this
  // loop.
  for (std::string& l : renderNamedTopics(b.Named))
    lines.push_back(std::move(l));
  writeSection(lines, "RULES", b.Rules, "\xE2\x80\xA2 ");
  writeSection(lines, "DECISIONS", b.Decisions, "\xE2\x80\xA2 ");
  writeSection(lines, "TRAPS", b.Traps, "\xE2\x9A\xA0 ");
  writeSection(lines, "FACTS", b.Facts, "\xE2\x80\xA2 ");
  if (!b.Files.empty()) {
    lines.emplace_back();
    lines.emplace_back("## FILES");
    for (const BriefFile& f : b.Files) {
      std::string row = "\xE2\x80\xA2 " + f.Path + " (" + f.Why;
      // The symbol count appears for indexed files alone, so an unindexed file does not read as
      // one with 0 symbols.
      if (f.Indexed) row += fmt::format(", {} symbols", f.Symbols);
      if (f.Changed) row += ", CHANGED since the checkpoint";
      row += ")";
      lines.push_back(std::move(row));
    }
  }
  if (!b.Modules.empty()) {
    lines.emplace_back();
    lines.emplace_back("## MODULES");
    for (const BriefModule& m : b.Modules) {
      std::string row = fmt::format("\xE2\x80\xA2 {}: {} files", m.Dir, m.Files);
      if (!m.Langs.empty()) row += " (" + joined(m.Langs, ", ") + ")";
      lines.push_back(std::move(row));
    }
  }
  if (!b.Codemaps.empty()) {
    lines.emplace_back();
    lines.emplace_back("## CODEMAPS");
    for (const BriefCodemap& c : b.Codemaps) {
      std::string row = "\xE2\x80\xA2 " + c.Key + " (" + c.Label + "): " + joined(c.Files, ", ");
      if (!c.Summary.empty()) row += " \xE2\x80\x94 " + c.Summary;
      lines.push_back(std::move(row));
    }
  }
  if (!b.Claims.empty()) {
    lines.emplace_back();
    lines.emplace_back("## CLAIMS (other live agents)");
    lines.push_back(writes::claimWarningText(b.Claims));
  }
  if (!b.Memories.empty()) {
    lines.emplace_back();
    lines.emplace_back("## MEMORIES");
    for (const BriefMemory& m : b.Memories)
      lines.push_back("\xE2\x80\xA2 " + m.ID + " " + m.At + " [" + m.Topic + "] " + m.Summary);
  }
  // renderAgentBriefAll passes 0 when there is no overall budget, which ends up at these defaults.
  if (budget < 1) budget = b.Named.empty() ? 5000 : 8000;
  std::string out = knowledge::assembleBrief(lines, budget);
  // Emptiness is tested first because back() on an empty string is undefined.
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

RenderedBrief renderAgentBriefAll(const std::string& root, int chars, AgentBrief& b, SysTime now) {
  const std::string footer = briefFooter(root);
  // Signed 64-bit values let the subtractions below go negative instead of wrapping round as
  // size_t would, and keep C * 2 from overflowing an int.
  const long long C = chars;
  const long long F = static_cast<long long>(footer.size());
  // 2. The memory budget.
  long long memBudget = 0;
  if (C > 0) {
    long long D = b.Named.empty() ? 5000 : 8000;
    // With code items and no named topics, C = 20000 gives 5000, C = 10000 gives 4000, and C =
    // 5000 gives 2500 because two fifths would be just 2000.
    if (!b.Code.empty()) D = std::max<long long>(std::min(D, C * 2 / 5), 2500);
    memBudget = std::min(D, C - F);
  }
  // 3. The memory part and the index.
  std::string head =
      renderAgentBriefBudget(static_cast<int>(std::max<long long>(memBudget, -1)), b, now);
  head += renderBriefIndex(b);
  // 4. The code budget.
  long long codeBudget = 0;
  if (C > 0) {
    // The index is already in the head, so a long index shrinks the code, not itself. With C =
    // 10000, a head of 4200 and a footer of 700, the code gets 5099.
    codeBudget = C - static_cast<long long>(head.size()) - F - 1;
    // Zero is the value sent when there is no overall budget, so a used-up budget is sent as 1 to
    // keep the two apart.
    if (codeBudget <= 0) codeBudget = 1;
  }
  // 5. The code part.
  RenderedBrief out;
  BriefCodeRender rc = renderBriefCode(b.Code, codeBudget);
  std::string code = std::move(rc.text);
  out.shown = std::move(rc.shown);
  if (!b.Checkout.empty()) {
    // Naming the checkout lengthens the text after its budget was spent: "worktree fix-1 (/x)"
    // adds 23 bytes. The guard below therefore has to come after this step.
    if (size_t at = code.find(kCodeHeader); at != std::string::npos)
      code.replace(at, kCodeHeader.size(),
                   "## CODE (CERTIFIED = the lines on disk now in " + b.Checkout + ",");
  }
  // 6. A last guard against an overrun.
  if (C > 0 && C < static_cast<long long>(head.size() + code.size()) + F) {
    // Only the code text goes; the shown list keeps its items, so it has to be read together with
    // codeDropped.
    code.clear();
    out.codeDropped = true;
  }
  out.text = head + code + footer;
  return out;
}

}  // namespace zv::briefs
