/*
 * Checks and normalises links from tasks to branches, commits and pull requests, and merges them
 * into a task's list. plannerLinkApply runs the whole path: normTaskLink checks the input,
 * taskSetLink decides whether anything changes, and mergeTaskLinks combines the lists. Two links
 * are the same when taskLinkKey gives the same text for them. A removed link stays in the list as
 * a marked entry.
 */
#include "tasks/links.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>

#include "base/text.h"
#include "tasks/eventdiff.h"

namespace zv::tasks {

namespace {

const RE2& commitRe() {
  static const RE2 re("^[0-9a-fA-F]{4,40}$");
  return re;
}

const RE2& prRe() {
  // Accepts an http or https link without spaces, or a number of up to nine digits such as "12" or
  // "#12".
  static const RE2 re(R"(^(https?://\S+|#?\d{1,9})$)");
  return re;
}

Status bad(std::string msg) {
  return Status::invalidArgument(std::move(msg));
}

}  // namespace

Result<NormLink> normTaskLink(std::string_view kindIn, std::string_view valueIn) {
  // The kind is lower-cased but the value keeps its case, which matters for branch names and
  // links. Commit hashes are lowered further down.
  NormLink l{toLower(trimSpace(kindIn)), std::string(trimSpace(valueIn))};
  if (l.value.empty() || l.value.size() > 300 ||
      l.value.find_first_of("\r\n\t") != std::string::npos)
    return bad("value: a branch name, a commit hash or a PR link (one line, up to 300 characters)");
  if (l.kind == "pr") {
    if (!RE2::FullMatch(l.value, prRe()))
      return bad("pr " + quoteQ(l.value) + ": a link (https://\xE2\x80\xA6) or a number");
    return l;
  }
  if (l.kind == "branch") {
    if (l.value.find_first_of(" ~^:?*[\\") != std::string::npos)
      return bad("branch " + quoteQ(l.value) + ": not a git branch name");
    return l;
  }
  if (l.kind == "commit") {
    if (!RE2::FullMatch(l.value, commitRe()))
      return bad("commit " + quoteQ(l.value) + ": a hash, 4-40 hex characters");
    l.value = asciiLower(l.value);
    return l;
  }
  return bad("kind " + quoteQ(l.kind) + ": branch, commit or pr");
}

std::string taskLinkKey(std::string_view kind, std::string_view value) {
  std::string v = toLower(value);
  // Seven characters let a short and a full hash of the same commit meet: "3f2a9c1" and
  // "3f2a9c1d20" both give "commit|3f2a9c1".
  if (kind == "commit" && v.size() > 7) v.resize(7);
  return std::string(kind) + "|" + v;
}

std::vector<TaskLink> mergeTaskLinks(const std::vector<TaskLink>& a,
                                     const std::vector<TaskLink>& b) {
  // With nothing to merge the list comes back as it is, neither sorted nor cut to the limit.
  if (b.empty()) return a;
  std::vector<TaskLink> kept;
  // Maps a key to a position in kept; a pointer would become invalid when the vector grows.
  std::map<std::string, size_t> at;
  for (const auto* list : {&a, &b})
    for (const TaskLink& l : *list) {
      std::string key = taskLinkKey(l.Kind, l.Value);
      auto it = at.find(key);
      if (it == at.end()) {
        at.emplace(std::move(key), kept.size());
        kept.push_back(l);
        continue;
      }
      TaskLink& k = kept[it->second];
      // The later entry wins. At the same time the longer value does, so a full hash replaces its
      // short form.
      if (l.At > k.At || (l.At == k.At && l.Value.size() > k.Value.size())) k = l;
    }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const TaskLink& x, const TaskLink& y) { return x.At < y.At; });
  // The list is sorted oldest first, so the cut drops the oldest entries. Removed links count
  // towards the limit.
  if (kept.size() > kMaxTaskLinks) kept.erase(kept.begin(), kept.end() - kMaxTaskLinks);
  return kept;
}

bool taskSetLink(Task& t, bool remove, std::string_view kind, std::string_view value,
                 std::string_view title, const OffsetTime& at, std::string_view by,
                 std::string_view autoMark) {
  const std::string key = taskLinkKey(kind, value);
  const TaskLink* existing = nullptr;
  for (const TaskLink& l : t.Links)
    if (taskLinkKey(l.Kind, l.Value) == key) existing = &l;
  // A link already in the wanted state is left alone, even if the title differs.
  if (existing != nullptr && existing->Removed == remove) return false;
  if (existing == nullptr && remove) return false;
  TaskLink n{std::string(kind),
             std::string(value),
             std::string(title),
             at,
             std::string(by),
             std::string(autoMark),
             remove};
  // A removal is merged in as a newer entry instead of erasing the old one, so a later merge with
  // an older copy of the list does not bring the link back.
  t.Links = mergeTaskLinks(t.Links, {n});
  return true;
}

std::string linksLine(const std::vector<TaskLink>& links) {
  std::string out;
  for (const TaskLink& l : links) {
    if (l.Removed) continue;
    if (!out.empty()) out += ", ";
    out += l.Kind + ":" + l.Value;
  }
  return out;
}

Result<NormLink> parseLinkSpec(std::string_view spec) {
  const size_t colon = spec.find(':');
  if (colon == std::string_view::npos || colon == 0 || trimSpace(spec.substr(0, colon)).empty())
    return bad("link " + quoteQ(spec) +
               ": write kind:value, e.g. branch:feature/T-12, commit:3f2a9c1, "
               "pr:https://\xE2\x80\xA6");
  return normTaskLink(spec.substr(0, colon), spec.substr(colon + 1));
}

// Works on its own copy of the task, so the caller's stays untouched when the input is refused.
// UpdatedAt moves only when the link list was changed.
Result<LinkApplied> plannerLinkApply(std::string_view kind, std::string_view value,
                                     std::string_view title, std::string_view by, bool remove,
                                     Task task, const OffsetTime& now) {
  Result<NormLink> n = normTaskLink(kind, value);
  if (!n.isOk()) return n.status();
  const std::string shortTitle = compactText(trimSpace(title), 200);
  LinkApplied out;
  out.changed = taskSetLink(task, remove, n->kind, n->value, shortTitle, now, by, "");
  if (out.changed) task.UpdatedAt = now;
  out.task = std::move(task);
  return out;
}

projects::Event linkEvent(std::string_view agent, std::string_view who, std::string_view kind,
                          std::string_view value, bool removed, const Task& t) {
  projects::Event ev;
  ev.Agent = std::string(agent);
  ev.Kind = "task";
  ev.Action = "linked";
  ev.ObjectID = t.ID;
  ev.Summary = std::string(who) + (removed ? " unlinked " : " linked ") + std::string(kind) + " " +
               std::string(value) + " to " + t.Key + " " + t.Title;
  // The link's kind and value travel in the Kind and Note members; Reason is set for a removal
  // only, so its absence means the link was added.
  PlannerEventDiff d;
  d.Task = t.Key;
  d.Title = t.Title;
  d.Kind = std::string(kind);
  d.Note = std::string(value);
  if (removed) d.Reason = "removed";
  ev.DiffJSON = plannerEventDiff(d);
  return ev;
}

}  // namespace zv::tasks
