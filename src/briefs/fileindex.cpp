/*
 * Finds the worktree an agent works in, chooses the files its task is about and turns them into
 * outline lines within a byte budget. The steps chain: claim paths feed briefIndexFiles, whose
 * result goes to briefFileIndex or briefFileIndexFast, and renderBriefIndex prints the lines once
 * they are in the brief. The two index functions share outlineLines and differ only in where a
 * file's record comes from. Nothing is kept between calls except the compiled patterns.
 */
#include "briefs/fileindex.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <functional>
#include <set>

#include "base/pathguard.h"
#include "base/text.h"
#include "index/outline.h"

namespace zv::briefs {

namespace {

// The three worktree hints, tried in this order; group 1 names the worktree.
const std::array<const RE2*, 3>& briefWorktreeHints() {
  // The optional quote lets a name in quotes or backticks through: WORKTREE=`fix-2` gives fix-2.
  static const RE2 written(R"((?i)\bworktree\s*[=:]\s*["'`]?([A-Za-z0-9._-]+))");
  static const RE2 claude(R"((?i)[\\/]?\.claude[\\/]worktrees[\\/]([A-Za-z0-9._-]+))");
  // The text before the dot must be the start, a separator, a space or a quote, so a name such as
  // x.worktrees/y is not taken for a hint.
  static const RE2 dotted(R"((?i)(?:^|[\\/\s"'`])\.worktrees[\\/]([A-Za-z0-9._-]+))");
  static const std::array<const RE2*, 3> hints = {&written, &claude, &dotted};
  return hints;
}

// The prefix of a path inside a worktree, up to and including the separator
// after the worktree's name.
const RE2& briefWorktreePathPattern() {
  // Starts at the beginning of the unbroken word, so an absolute path loses its root as well. The
  // closing separator is required: a path that ends at the worktree's name stays as it is.
  static const RE2 re(R"((?i)[^\s"'`]*?\.(?:claude[\\/])?worktrees[\\/][A-Za-z0-9._-]+[\\/])");
  return re;
}

// The first groups of at most `max` matches of the pattern in the text.
std::vector<std::string> hintNames(const RE2& re, std::string_view text, int max) {
  std::vector<std::string> out;
  re2::StringPiece in(text.data(), text.size());
  std::array<re2::StringPiece, 2> m;
  size_t pos = 0;
  while (static_cast<int>(out.size()) < max && pos <= text.size() &&
         re.Match(in, pos, text.size(), RE2::UNANCHORED, m.data(), 2)) {
    // m[0] points into text, so the pointer difference is its offset. Matching goes on in the
    // whole text from pos, not in a cut copy, so that \b and ^ still see what stands before it.
    size_t end = static_cast<size_t>(m[0].data() - text.data()) + m[0].size();
    // Stepping one byte past an empty match keeps the loop moving.
    pos = m[0].empty() ? end + 1 : end;
    out.emplace_back(m[1].data(), m[1].size());
  }
  return out;
}

std::vector<std::string> outlineLines(
    const std::vector<std::string>& paths,
    const std::function<std::optional<index::FileRecord>(const std::string&)>& recordOf) {
  std::vector<std::string> out;
  const int n = static_cast<int>(paths.size());
  // The share is taken over all paths, also those that end up giving no line: 3 paths get 1200
  // bytes each, 1 path gets 3600 cut to 1500, and 10 paths get 360 raised to 520. The test for
  // zero avoids a division by it.
  int per = n == 0 ? kBriefIndexLineMax : kBriefIndexTotalBytes / n;
  per = std::clamp(per, kBriefIndexLineMin, kBriefIndexLineMax);
  size_t total = 0;
  for (const auto& p : paths) {
    std::optional<index::FileRecord> rec = recordOf(p);
    if (!rec || rec->Symbols.empty()) continue;
    std::string line = index::renderFileOutlineIndex(p, index::fileOutlineRows(*rec), per);
    // A line that does not fit is passed over and the loop goes on, since a shorter one may still
    // fit. The 1 added below pays for the line break.
    if (line.empty() || total + line.size() > static_cast<size_t>(kBriefIndexTotalBytes)) continue;
    total += line.size() + 1;
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace

std::optional<index::WorktreeRef> briefWorktreeFor(const std::string& root, std::string_view text,
                                                   std::string_view agent,
                                                   const std::vector<std::string>& paths) {
  if (root.empty()) return std::nullopt;
  std::vector<std::string_view> texts;
  texts.push_back(text);
  for (const auto& p : paths)
    texts.emplace_back(p);
  for (std::string_view t : texts) {
    for (const RE2* hint : briefWorktreeHints()) {
      // Each name costs a lookup, so the limit of 4 keeps a text to at most 12 of them over the
      // three hints.
      for (const auto& name : hintNames(*hint, t, 4)) {
        Result<index::WorktreeRef> wt = index::resolveWorktree(root, name);
        if (wt) return *wt;
      }
    }
  }
  return index::worktreeForAgent(root, agent);
}

std::string briefCheckoutText(const std::optional<index::WorktreeRef>& wt) {
  if (!wt) return "";
  std::string dir = wt->Dir;
  std::replace(dir.begin(), dir.end(), '\\', '/');
  return "worktree " + wt->Name + " (" + dir + ")";
}

std::vector<std::string> briefClaimPathsOf(const std::vector<writes::FileClaim>& claims,
                                           std::string_view session, std::string_view parent,
                                           std::string_view agent) {
  std::vector<std::string> out;
  if (session.empty() && agent.empty()) return out;
  for (const auto& c : claims) {
    // The checks for empty values matter: without them an empty session or agent would match each
    // claim that leaves that field empty. A parent's claim that names an agent is matched only
    // through that name.
    bool mine = (!session.empty() && c.Session == session) ||
                (!session.empty() && !parent.empty() && c.Session == parent && c.Agent.empty()) ||
                (!agent.empty() && equalFold(c.Agent, agent));
    if (!mine) continue;
    for (const auto& p : c.Paths) {
      if (p != "/") out.push_back(p);
    }
  }
  return out;
}

std::vector<std::string> briefSessionClaimPaths(const std::string& root, std::string_view session,
                                                std::string_view agent, SysTime now) {
  if (session.empty() && agent.empty()) return {};
  std::string parent = session.empty() ? "" : writes::claimSessionParent(session);
  return briefClaimPathsOf(writes::claimsLocal(root, now), session, parent, agent);
}

std::vector<std::string> briefIndexFiles(const index::StorePtr& st, const std::string& root,
                                         std::string_view text,
                                         const std::vector<std::string>& requested,
                                         const std::vector<std::string>& claimPaths) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> keys;
  auto take = [&](std::string_view cand) {
    if (out.size() >= static_cast<size_t>(kBriefIndexMaxFiles)) return;
    std::string p(trimSpace(cand));
    if (p.empty() || p.back() == '/' || p.back() == '\\') return;
    // The key only detects repeats; the spelling that was met first is what goes into the result.
    std::string key = normalizeLockKey(p);
    if (keys.count(key) > 0) return;
    // Tested before the key is stored, so an unknown file uses up neither a key nor one of the
    // eight places.
    if (st && !st->cachedFile(p)) return;
    keys.insert(std::move(key));
    out.push_back(std::move(p));
  };
  for (const auto& p : requested)
    take(p);
  for (const auto& p : claimPaths)
    take(p);
  // The text comes last and is split only while places are left; the split also needs the store.
  if (!text.empty() && st && out.size() < static_cast<size_t>(kBriefIndexMaxFiles)) {
    std::string t(text);
    // Turns .claude/worktrees/fix-1/src/b.go into src/b.go, the form the index knows.
    // GlobalReplace edits in place, hence the copy.
    RE2::GlobalReplace(&t, briefWorktreePathPattern(), "");
    for (const auto& p : index::briefQuerySplit(st.get(), root, t).files)
      take(p);
  }
  return out;
}

std::vector<std::string> briefFileIndex(index::ProofSource& src,
                                        const std::vector<std::string>& paths) {
  return outlineLines(paths, [&](const std::string& p) -> std::optional<index::FileRecord> {
    // A file that cannot be read gives no line, and its symbols are not asked for.
    if (src.read(p) == nullptr) return std::nullopt;
    const index::FileRecord* rec = src.symbols(p);
    if (rec == nullptr) return std::nullopt;
    return *rec;
  });
}

std::vector<std::string> briefFileIndexFast(const index::StorePtr& st,
                                            const std::vector<std::string>& paths) {
  if (!st) return {};
  return outlineLines(paths, [&](const std::string& p) -> std::optional<index::FileRecord> {
    Result<index::FileRecord> rec = st->getFile(p);
    if (!rec) return std::nullopt;
    return std::move(*rec);
  });
}

std::string renderBriefIndex(const AgentBrief& b) {
  if (b.Index.empty()) return "";
  std::string out(kBriefIndexHeader);
  // The header leaves a bracket open; the ")" added next closes it, with or without a checkout.
  if (!b.Checkout.empty()) out += "; lines of " + b.Checkout;
  out += ")\n";
  for (size_t i = 0; i < b.Index.size(); ++i) {
    if (i) out += "\n";
    out += b.Index[i];
  }
  out += "\n";
  return out;
}

}  // namespace zv::briefs
