/*
 * Ranks candidate tasks against a prompt's words and a session's files, and returns one only when
 * it stands out. candOf turns each task into word sets and normalized paths; one pass counts how
 * many candidates hold each prompt word, and a second turns the counts into weights and scores.
 * The counts must be complete before scoring starts. Qualified candidates are sorted, and the top
 * two decide between an answer and none.
 */
#include "planner/match.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_set>

#include "base/text.h"
#include "briefs/promptmem.h"
#include "platform/paths.h"

namespace zv::planner {

namespace {

using WordSet = std::unordered_set<std::string>;

WordSet wordsOf(std::string_view text) {
  std::vector<std::string> w = briefs::promptWords(text);
  return WordSet(w.begin(), w.end());
}

// The word, or a word of 5 bytes or more that the other begins with.
bool hits(const std::string& word, const WordSet& set) {
  if (set.count(word)) return true;
  if (word.size() < 5) return false;
  for (const std::string& s : set) {
    if (s.size() < 5) continue;
    // The shorter word must begin the longer one, whichever side it is on: config meets
    // configuration both ways, while the four-byte apis and apig would have to be equal.
    if (s.size() >= word.size() ? hasPrefix(s, word) : hasPrefix(word, s)) return true;
  }
  return false;
}

struct plLiveCand {
  const tasks::Task* t = nullptr;
  WordSet title, labels, body;
  size_t titleN = 0;
  std::vector<std::string> files;
  double score = 0;
  int titleHits = 0;
  int fileHits = 0;
  bool wholeTitle = false;
};

const tasks::UserPlanEntry* newestPlan(const tasks::Task& t) {
  const tasks::UserPlanEntry* best = nullptr;
  // With equal TS the later entry wins; an empty log gives null.
  for (const tasks::UserPlanEntry& e : t.UserPlanLog)
    if (!best || e.TS >= best->TS) best = &e;
  return best;
}

plLiveCand candOf(const tasks::Task& t) {
  plLiveCand c;
  c.t = &t;
  const tasks::UserPlanEntry* plan = newestPlan(t);
  std::string title = t.Title;
  if (plan) title += " " + plan->Title;
  c.title = wordsOf(title);
  std::string labels;
  for (const std::string& l : t.Labels)
    labels += l + " ";
  c.labels = wordsOf(labels);
  std::string body = t.Description;
  for (const tasks::CheckItem& i : t.Checklist)
    body += " " + i.Text;
  if (plan) body += " " + plan->Todo;
  c.body = wordsOf(body);
  c.titleN = briefs::promptTokens(t.Title).size();
  for (const std::string& f : t.ProgressFiles)
    c.files.push_back(plLiveNormFile(f));
  return c;
}

}  // namespace

std::string plLiveNormFile(std::string_view path) {
  // The separators of the one path form; a trailing "/" stays (a claimed
  // folder covers the files under it).
  std::string p = platform::toSlash(trimSpace(path));
  if (hasPrefix(p, "./")) p.erase(0, 2);
  return p;
}

bool plLiveFileHit(std::string_view f, std::string_view g) {
  if (f.empty() || g.empty()) return false;
  if (f == g) return true;
  if (g.size() > f.size() && hasSuffix(g, f) && g[g.size() - f.size() - 1] == '/') return true;
  if (f.size() > g.size() && hasSuffix(f, g) && f[f.size() - g.size() - 1] == '/') return true;
  return f.back() == '/' && hasPrefix(g, f);
}

PlMatch plannerLiveMatch(const std::vector<tasks::Task>& candidates, std::string_view prompt,
                         const std::vector<std::string>& sessionFiles) {
  const std::vector<std::string> words = briefs::promptTokens(prompt);
  if (candidates.empty() || (words.empty() && sessionFiles.empty())) return {};
  std::vector<plLiveCand> cands;
  cands.reserve(candidates.size());
  for (const tasks::Task& t : candidates)
    cands.push_back(candOf(t));

  std::vector<int> df(words.size(), 0);
  for (size_t w = 0; w < words.size(); ++w)
    for (const plLiveCand& c : cands)
      if (hits(words[w], c.title) || hits(words[w], c.labels) || hits(words[w], c.body)) ++df[w];

  std::vector<std::string> files;
  std::set<std::string> seenFiles;
  for (const std::string& f : sessionFiles) {
    std::string n = plLiveNormFile(f);
    if (seenFiles.insert(n).second) files.push_back(std::move(n));
  }

  const double n = static_cast<double>(cands.size());
  for (plLiveCand& c : cands) {
    for (size_t w = 0; w < words.size(); ++w) {
      // With 3 candidates, a word held by one weighs ln(4/2 + 1) = ln 3, about 1.10, and a word
      // held by all three ln 2, about 0.69. The last + 1 keeps a word that everyone holds from
      // weighing nothing.
      const double weight = std::log((n + 1) / (df[w] + 1) + 1);
      // A prompt word scores once per candidate, at the best place that holds it.
      if (hits(words[w], c.title)) {
        c.score += 3 * weight;
        ++c.titleHits;
      } else if (hits(words[w], c.labels)) {
        c.score += 2 * weight;
      } else if (hits(words[w], c.body)) {
        c.score += weight;
      }
    }
    for (const std::string& f : files)
      if (std::any_of(c.files.begin(), c.files.end(),
                      [&](const std::string& g) { return plLiveFileHit(f, g); })) {
        c.score += 2.5;
        ++c.fileHits;
      }
    // A title without tokens has titleN 0 and cannot pass this way.
    c.wholeTitle = (c.titleN == 1 || c.titleN == 2) && static_cast<size_t>(c.titleHits) >= c.titleN;
  }

  std::vector<const plLiveCand*> q;
  for (const plLiveCand& c : cands)
    if (c.titleHits >= 2 || (c.titleHits >= 1 && c.fileHits >= 1) || c.fileHits >= 2 ||
        c.wholeTitle)
      q.push_back(&c);
  if (q.empty()) return {};
  std::stable_sort(q.begin(), q.end(), [](const plLiveCand* a, const plLiveCand* b) {
    if (a->score != b->score) return a->score > b->score;
    const bool ai = a->t->Status == "in_progress", bi = b->t->Status == "in_progress";
    if (ai != bi) return ai;
    return a->t->UpdatedAt > b->t->UpdatedAt;
  });
  // With a best score of 10, a runner-up of the same status at 9 gives no answer, and one at 8.9
  // lets the best win. When the statuses differ, the sort order stands even for equal scores.
  if (q.size() >= 2 && q[1]->score >= 0.9 * q[0]->score && q[0]->t->Status == q[1]->t->Status)
    return {};
  return PlMatch{*q[0]->t, q[0]->score};
}

}  // namespace zv::planner
