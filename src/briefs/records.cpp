/*
 * Turns the brief records into JSON and supplies the small path, flag, provenance and token
 * helpers that go with them. The writer of the whole brief hands its rows to the list helpers,
 * which convert each element through that row type's own to_json, so a key changed in a row writer
 * changes wherever that row is nested. The list helper chosen for a key decides whether an empty
 * list is left out or written as []. No state is kept between calls.
 */
#include "briefs/records.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/pathguard.h"
#include "base/text.h"

namespace zv::briefs {

namespace {

// Sets key to the list unless it is empty.
template <typename T>
void putList(Json& j, const char* key, const std::vector<T>& v) {
  if (!v.empty()) j[key] = v;
}
void putText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
// A list written as [] when empty.
template <typename T>
Json listOf(const std::vector<T>& v) {
  // Starts from an explicit array because a default Json is null, so an empty vector would
  // otherwise be written as null and not as [].
  Json a = Json::array();
  for (const auto& x : v)
    a.push_back(Json(x));
  return a;
}

}  // namespace

void to_json(Json& j, const BriefFlow& f) {
  // Assigning an object first discards whatever j held, so keys omitted below cannot survive from
  // an earlier value. The other writers here begin the same way.
  j = Json::object();
  j["status"] = f.Status;
  putText(j, "next", f.Next);
  putList(j, "open", f.Open);
  putText(j, "checkpoint", f.Checkpoint);
  putText(j, "at", f.At);
  putText(j, "by", f.By);
  putList(j, "recent", f.Recent);
}

void to_json(Json& j, const BriefItem& it) {
  j = Json::object();
  putText(j, "id", it.ID);
  j["text"] = it.Text;
  putText(j, "source", it.Source);
  putList(j, "files", it.Files);
  if (it.Stale) j["stale"] = true;
  putText(j, "by", it.By);
  // Written without a condition, so an item with no time still carries the key, unlike the
  // optional fields around it.
  j["at"] = formatOffsetTime(it.At);
  putList(j, "flags", it.Flags);
}

void to_json(Json& j, const BriefFile& f) {
  j = Json::object();
  j["path"] = f.Path;
  j["indexed"] = f.Indexed;
  if (f.Symbols != 0) j["symbols"] = f.Symbols;
  if (f.Changed) j["changed_since_checkpoint"] = true;
  putText(j, "why", f.Why);
}

void to_json(Json& j, const BriefModule& m) {
  j = Json::object();
  j["dir"] = m.Dir;
  j["files"] = m.Files;
  j["involved"] = m.Involved;
  if (!m.Langs.empty()) {
    // The record is const, so a copy is sorted and the caller's order stays as it was. Sorting
    // makes the output independent of the order in which languages were collected; duplicates are
    // kept.
    std::vector<std::string> langs = m.Langs;
    std::sort(langs.begin(), langs.end());
    j["languages"] = langs;
  }
}

void to_json(Json& j, const BriefCodemap& c) {
  j = Json::object();
  putText(j, "id", c.ID);
  j["key"] = c.Key;
  j["label"] = c.Label;
  putList(j, "files", c.Files);
  putText(j, "summary", c.Summary);
}

void to_json(Json& j, const BriefMemory& m) {
  j = Json::object();
  j["id"] = m.ID;
  j["at"] = m.At;
  putText(j, "topic", m.Topic);
  j["summary"] = m.Summary;
}

void to_json(Json& j, const BriefNamedTopic& t) {
  j = Json::object();
  j["topic"] = t.Topic;
  putText(j, "status", t.Status);
  putText(j, "next", t.Next);
  putText(j, "at", t.At);
  putText(j, "by", t.By);
  putList(j, "decisions", t.Decisions);
  putList(j, "rules", t.Rules);
  putList(j, "traps", t.Traps);
}

void to_json(Json& j, const BriefCodeItem& c) {
  j = Json::object();
  j["symbol"] = c.Symbol;
  putText(j, "kind", c.Kind);
  j["file"] = c.File;
  j["start"] = c.Start;
  j["end"] = c.End;
  putText(j, "hash", c.Hash);
  putText(j, "state", c.State);
  // An empty reason list still appears as [], while lines, calls and notes disappear when empty.
  j["why"] = listOf(c.Why);
  j["score"] = c.Score;
  putList(j, "lines", c.Lines);
  putList(j, "calls", c.Calls);
  putList(j, "notes", c.Notes);
  j["tokens"] = c.Tokens;
  putText(j, "moved_from", c.MovedFrom);
  if (c.Ambiguous != 0) j["ambiguous"] = c.Ambiguous;
}

void to_json(Json& j, const AgentBrief& b) {
  j = Json::object();
  putText(j, "topic", b.Topic);
  putText(j, "intent", b.Intent);
  putList(j, "requested_files", b.Requested);
  putText(j, "derived", b.Derived);
  j["flow"] = b.Flow;
  j["rules"] = listOf(b.Rules);
  j["decisions"] = listOf(b.Decisions);
  j["traps"] = listOf(b.Traps);
  j["facts"] = listOf(b.Facts);
  j["files"] = listOf(b.Files);
  j["modules"] = listOf(b.Modules);
  j["codemaps"] = listOf(b.Codemaps);
  {
    // Claims and doc sections are converted by functions of their own areas, so their arrays are
    // built by hand and not by listOf.
    Json claims = Json::array();
    for (const auto& c : b.Claims)
      claims.push_back(writes::claimConflictToJson(c));
    j["claims"] = std::move(claims);
  }
  j["memories"] = listOf(b.Memories);
  j["text"] = b.Text;
  // Copied as stored, not measured here: code that changes Text after Chars was set must update
  // Chars too.
  j["chars"] = b.Chars;
  putList(j, "named_topics", b.Named);
  j["code"] = listOf(b.Code);
  if (!b.Doc.empty()) {
    Json doc = Json::array();
    for (const auto& d : b.Doc)
      doc.push_back(knowledge::docBriefSectionToJson(d));
    j["doc"] = std::move(doc);
  }
  j["code_budget_tokens"] = b.CodeBudget;
  j["code_delivered"] = b.CodeDelivered;
  putList(j, "file_index", b.Index);
  putText(j, "checkout", b.Checkout);
}

Json agentBriefToJson(const AgentBrief& b) {
  Json j;
  to_json(j, b);
  return j;
}

const std::set<std::string, std::less<>>& minorSymbolKinds() {
  return knowledge::markupSymbolKinds();
}

std::vector<std::string> briefNormFiles(const std::string& root,
                                        const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> keys;
  for (const auto& p : paths) {
    std::optional<std::string> norm = writes::claimNormPath(root, p);
    // The null test must come first, since the other two tests dereference the result.
    if (!norm || *norm == "/" || norm->empty()) continue;
    // The set only answers whether a lock key was seen; order and spelling come from out, which
    // receives the normalised path and not the key.
    if (!keys.insert(normalizeLockKey(*norm)).second) continue;
    out.push_back(std::move(*norm));
  }
  return out;
}

// Only the single path is trimmed and has its separators turned; the entries of paths reach the
// overlap test as given. An empty list gives false.
bool briefPathHit(const std::vector<std::string>& paths, std::string_view path) {
  std::string p(trimSpace(path));
  std::replace(p.begin(), p.end(), '\\', '/');
  for (const auto& q : paths) {
    if (writes::claimPathsOverlap(q, p)) return true;
  }
  return false;
}

std::vector<std::string> briefMarkFlags(const knowledge::Level1Mark& mark) {
  std::vector<std::string> flags;
  if (!mark.Conflicts.empty()) {
    std::string f = "in contrasto con ";
    // Ids beyond the third are dropped without a sign: conflicts a, b, c, d give "in contrasto con
    // a, b, c".
    size_t n = std::min<size_t>(mark.Conflicts.size(), 3);
    for (size_t i = 0; i < n; ++i) {
      if (i) f += ", ";
      f += mark.Conflicts[i];
    }
    flags.push_back(std::move(f));
  }
  if (mark.Review) flags.emplace_back("da rivedere");
  return flags;
}

std::string briefProvenance(const BriefItem& it) {
  std::vector<std::string> parts;
  std::string_view by = trimSpace(it.By);
  if (!by.empty()) parts.emplace_back(utf8CutBytes(by, 40));
  // The time is moved to the local zone before formatting, so the day shown can differ from the
  // day in the stored offset.
  if (!it.At.isZero()) parts.push_back(formatInOffset(localOffsetTime(it.At.time), "%d/%m"));
  if (parts.empty()) return "";
  // The dash is part of the result so that it can be appended straight to a text: By "ann" on 5
  // March gives " — ann, 05/03", and the date alone " — 05/03".
  std::string out = " — ";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ", ";
    out += parts[i];
  }
  return out;
}

std::string agentBriefServedQuery(std::string_view topic, const std::vector<std::string>& files) {
  std::string q = "agent-brief topic=" + std::string(topic) + " files=";
  for (size_t i = 0; i < files.size(); ++i) {
    if (i) q += ",";
    q += files[i];
  }
  return q;
}

int briefTokenEstimate(const std::vector<std::string>& lines) {
  // Adding 3 before dividing by 4 rounds up. Lines of 11 and 300 bytes count (11 + 7) + (240 + 7)
  // = 265, and 268 / 4 gives 67. An empty list gives 0, but one empty line gives 2.
  int64_t sum = 0;
  for (const auto& l : lines)
    sum += static_cast<int64_t>(std::min(l.size(), kBriefCodeLineBytes)) + 7;
  return static_cast<int>((sum + 3) / 4);
}

}  // namespace zv::briefs
