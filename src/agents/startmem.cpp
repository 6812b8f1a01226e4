/*
 * Composes the text an agent session receives when it starts. memoryStartText gets the cache
 * prediction, records it on the session, collects pending messages and then branches on the
 * predicted form. The delta form is built by sessionStartDelta; short and compact go through
 * memoryShortResume, which turns payload values into lines with startPayloadLines; any other form
 * gets the plan line, the brief's code and the full resume text. Nothing is kept here between
 * calls: the state lives in the session registry and the stores passed in.
 */
#include "agents/startmem.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "agents/cachepredict.h"
#include "agents/plannerhooks.h"
#include "agents/sessions.h"
#include "base/brand.h"
#include "base/json.h"
#include "base/text.h"
#include "briefs/deliveries.h"
#include "index/proof.h"
#include "knowledge/memoryget.h"
#include "memory/records.h"
#include "memory/supersede.h"
#include "platform/paths.h"
#include "writes/agentmsg.h"

namespace zv::agents {

namespace {

// Removes only line ends, so callers can add their own single newline without leaving blank lines.
std::string trimRightLF(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
    s.pop_back();
  return s;
}

// The first non-empty trimmed string among the keys of an object.
std::string firstText(const Json& obj, std::initializer_list<const char*> keys) {
  // The order of the keys is their priority; a key whose value is blank or not a string falls
  // through to the next.
  for (const char* k : keys) {
    auto it = obj.find(k);
    if (it == obj.end() || !it->is_string()) continue;
    std::string v(trimSpace(it->get_ref<const std::string&>()));
    if (!v.empty()) return v;
  }
  return "";
}

// The placeholders are filled in order, so root and the name are each passed twice. The doubled
// braces are fmt escapes and print as {vote 1-10, notes}.
std::string introLine(const std::string& root) {
  return fmt::format(
      "{} memory for {} (newest memory; MCP server {}, tools take root=\"{}\"). Resume from "
      "next; where the code is comes from the index when you ask (code_query, code_context: "
      "never from a saved path). In your last memory_set add report: {{vote 1-10, notes}}; {} "
      "measures the rest of your session report.",
      brand::kName, root, brand::kSlug, root, brand::kName);
}

// A path as shown to the agent, with its modification time in Unix nanoseconds.
struct Changed {
  std::string rel;
  int64_t mod = 0;
};

}  // namespace

// Invalid JSON and a top-level number, object or null give no lines. For example [{"what":"use
// WAL","why":"speed"}] gives "use WAL (why: speed)". A lone string is trimmed, while strings
// inside an array are kept as they are.
std::vector<std::string> startPayloadLines(std::string_view rawJson) {
  std::vector<std::string> out;
  Result<Json> j = parseJSON(rawJson);
  if (!j) return out;
  const Json& v = j.value();
  if (v.is_string()) {
    std::string s(trimSpace(v.get_ref<const std::string&>()));
    if (!s.empty()) out.push_back(std::move(s));
    return out;
  }
  if (!v.is_array()) return out;
  for (const Json& item : v) {
    if (item.is_string()) {
      // A non-empty string gives itself.
      if (!item.get_ref<const std::string&>().empty())
        out.push_back(item.get_ref<const std::string&>());
      continue;
    }
    if (!item.is_object()) continue;
    std::string line = firstText(item, {"text", "what", "title", "decision", "content"});
    if (line.empty()) continue;
    if (auto w = item.find("why");
        w != item.end() && w->is_string() && !w->get_ref<const std::string&>().empty())
      line += " (why: " + w->get<std::string>() + ")";
    out.push_back(std::move(line));
  }
  return out;
}

std::string memoryShortResume(const projects::SessionsDBPtr& sdb, bool afterCompaction) {
  memory::MemoryQuery q;
  q.limit = 1;
  q.currentOnly = true;
  std::vector<memory::Memory> newest = memory::listMemories(sdb, q);
  if (newest.empty()) return "(no memory saved on this project yet)";
  const memory::Memory& m = newest.front();
  std::string out = memory::renderMemoryCard(m) + "\n";
  Result<Json> payload = parseJSON(m.Payload);
  // A payload that is missing or not an object still leaves the card as a usable answer.
  if (!payload || !payload.value().is_object()) return out;
  const Json& obj = payload.value();
  for (const char* key : {"next", "open", "traps", "decisions"}) {
    // Leaving the loop works only because "next" is first in the list; placed later, it would be
    // dropped after a compaction.
    if (afterCompaction && std::string_view(key) != "next") break;
    auto it = obj.find(key);
    if (it == obj.end()) continue;
    // The value is encoded again because startPayloadLines takes JSON text. An array of three
    // gives three lines, each with the key in front.
    for (const std::string& line : startPayloadLines(encodeJSON(*it)))
      out += std::string(key) + ": " + compactText(line, 400) + "\n";
  }
  return out;
}

// Parts are gathered in the order files, messages, memories and joined without a trailing newline,
// so an empty result means there is nothing to tell.
std::string sessionStartDelta(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                              const std::string& root, std::string_view code, SysTime since,
                              std::string_view messageBlock) {
  std::vector<std::string> lines;
  const bool haveSince = since != SysTime{};
  if (haveSince && st) {
    const int64_t from = unixNano(since);
    std::vector<Changed> changed;
    if (index::RecordListPtr files = st->cachedFiles()) {
      for (const index::CachedRecordPtr& rec : *files) {
        if (!rec) continue;
        const std::string abs = platform::isAbsPath(rec->Path)
                                    ? std::string(rec->Path)
                                    : platform::joinPath(root, rec->Path);
        struct stat sb {};
        // A file that cannot be read from disk is passed over, so deletions do not appear in the
        // list.
        if (::stat(abs.c_str(), &sb) != 0) continue;
        // Brought to nanoseconds to compare with unixNano(since); whole seconds would miss an edit
        // made later in the same second.
        const int64_t mod =
            static_cast<int64_t>(sb.st_mtim.tv_sec) * 1000000000LL + sb.st_mtim.tv_nsec;
        if (mod <= from) continue;
        changed.push_back({index::proofRel(root, abs), mod});
      }
    }
    // Newest first, so the cut below drops the oldest changes; files with equal times keep the
    // index's order.
    std::stable_sort(changed.begin(), changed.end(),
                     [](const Changed& a, const Changed& b) { return a.mod > b.mod; });
    if (!changed.empty()) {
      std::string list;
      const size_t shown = std::min(changed.size(), kStartDeltaFiles);
      for (size_t i = 0; i < shown; ++i) {
        if (i) list += ", ";
        list += changed[i].rel;
      }
      // With 15 changed files, 12 are named and the list ends in ", +3 more".
      if (changed.size() > shown) list += fmt::format(", +{} more", changed.size() - shown);
      lines.push_back("files changed since your last turn (" + formatLocal(since, "%H:%M") +
                      "): " + list);
    }
  }
  if (!messageBlock.empty()) lines.emplace_back(messageBlock);
  if (haveSince) {
    memory::MemoryQuery q;
    q.since = since;
    // More than are shown, because the caller's own memories are skipped below and must not use up
    // the places of others.
    q.limit = 20;
    q.currentOnly = true;
    size_t n = 0;
    for (const memory::Memory& m : memory::listMemories(sdb, q)) {
      if (n >= kStartDeltaMemories) break;
      if (m.Agent == code) continue;
      lines.push_back("new memory " + m.ID + " by " + (m.Agent.empty() ? m.Author : m.Agent) +
                      ": " + compactText(m.Summary, 140));
      ++n;
    }
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string memoryStartText(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                            const std::string& root, SysTime now,
                            const knowledge::MemoryGetArgs& a) {
  // 1. The prediction.
  const std::string code(trimSpace(a.Agent));
  const StartPrediction p = sessionStartPredict(root, sdb, code, now, a.Start);

  // 2. Stored on the session, measured later by the ingest.
  if (!code.empty() && agentSessionGet(code, root, sdb)) {
    const std::string startModel(trimSpace(a.Start.Model));
    // A new prediction voids the previous measurement, so the measured fields are reset together
    // with it. The model is filled in only when the session has none.
    agentSessionUpdate(sdb, code, [&](AgentSession& s) {
      s.CachePredicted = p.state;
      s.CacheReason = p.header;
      s.CacheStartSource = p.source;
      s.CacheStartAt = now;
      // Whole minutes, rounded down: a lifetime of 90 seconds is stored as 1.
      s.CacheTTLMin = std::chrono::duration_cast<std::chrono::minutes>(p.ttl).count();
      s.CacheMeasured.clear();
      s.FirstTurnCacheRead = 0;
      s.FirstTurnCacheWrite = 0;
      if (s.Model.empty()) s.Model = startModel;
    });
  }

  // 3. The pending messages of other agents.
  std::string block;
  if (!code.empty()) block = trimRightLF(writes::agentMsgDeliveryBlock(root, code));

  // 5. By form.
  if (p.form == "delta") {
    std::string delta = sessionStartDelta(st, sdb, root, code, p.last, block);
    if (!delta.empty()) return p.header + "\n" + delta;
    // The header may promise a list of changes. With none to show, that ending is cut and
    // replaced, so "… only what changed since." becomes "… nothing changed since (no file or
    // memory)."
    std::string head = p.header;
    constexpr std::string_view kTail = " only what changed since.";
    // The length is tested first, since the unsigned subtraction would wrap on a header shorter
    // than the tail.
    if (head.size() >= kTail.size() &&
        head.compare(head.size() - kTail.size(), kTail.size(), kTail) == 0)
      head.resize(head.size() - kTail.size());
    return head + " nothing changed since (no file or memory).";
  }
  std::string out = p.header + "\n" + introLine(root) + "\n";
  if (!block.empty()) out += block + "\n";
  if (p.form == "short" || p.form == "compact")
    return trimRightLF(out + memoryShortResume(sdb, p.form == "compact"));
  // The plan line of a session bound to a task the planner still holds.
  if (std::string plan = plannerSessionLine(root, sdb, code); !plan.empty()) out += plan + "\n";
  // Reached by the full form and by any form not handled above, so an unknown form gets the
  // longest text and not an empty one.
  out += briefs::briefStartCode(st, sdb, root, code, now);
  out += knowledge::memoryResumeTextAt(st, sdb, root, a, now);
  return out;
}

}  // namespace zv::agents
