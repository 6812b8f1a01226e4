/*
 * Turns the raw JSON arguments of an edit call into a request, decides which of three edit modes
 * it asks for, and applies anchored edits to a text in memory. Parsing checks only the types of
 * members; contradictory or missing members are judged afterwards by resolveEditMode, which uses
 * the raw text again to tell the caller which fields arrived. The last functions choose the run id
 * and owner for backups. Nothing here touches a file: failures come back as a Status or a refusal
 * text.
 */
#include "writes/editrequest.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace zv::writes {

namespace {

bool blank(std::string_view s) {
  return trimSpace(s).empty();
}

Status badField(std::string_view key, std::string_view kind) {
  return Status::invalidArgument("invalid arguments: '" + std::string(key) + "' must be " +
                                 std::string(kind));
}

// A text member; absent and null leave out untouched.
Status readText(const Json& obj, std::string_view key, std::string& out, bool* present = nullptr) {
  const Json* v = findKeyCI(obj, key);
  if (v == nullptr || v->is_null()) return Status::ok();
  if (!v->is_string()) return badField(key, "a text");
  out = v->get<std::string>();
  if (present) *present = true;
  return Status::ok();
}

// A missing old or new stays an empty text here. An empty old is refused later by
// applyAnchoredEdits, while an empty new deletes the matched text.
Status readEdits(const Json& obj, std::vector<AnchoredEdit>& out) {
  const Json* v = findKeyCI(obj, "edits");
  if (v == nullptr || v->is_null()) return Status::ok();
  if (!v->is_array()) return badField("edits", "a list of {old, new, expect}");
  out.reserve(v->size());
  for (const Json& e : *v) {
    if (!e.is_object()) return badField("edits", "a list of {old, new, expect}");
    AnchoredEdit ed;
    if (Status st = readText(e, "old", ed.Old); !st.isOk()) return st;
    if (Status st = readText(e, "new", ed.New); !st.isOk()) return st;
    if (const Json* x = findKeyCI(e, "expect"); x != nullptr && !x->is_null()) {
      // The JSON library keeps negative and non-negative integers as different kinds. Negative
      // ones fit as they are; unsigned ones are compared with INT64_MAX before the cast, which
      // would otherwise change the value. A fraction such as 1.5 fits neither branch and is
      // refused.
      if (x->is_number_integer() && !x->is_number_unsigned()) {
        ed.Expect = x->get<int64_t>();
      } else if (x->is_number_unsigned() && x->get<uint64_t>() <= uint64_t{INT64_MAX}) {
        ed.Expect = static_cast<int64_t>(x->get<uint64_t>());
      } else {
        return badField("expect", "an integer");
      }
    }
    out.push_back(std::move(ed));
  }
  return Status::ok();
}

struct WrongKey {
  std::string_view sent;
  std::string_view correct;
};

// Names callers send by mistake, each with the field that was meant. The spelling must match
// exactly, including letter case.
constexpr WrongKey kWrongKeys[] = {
    {"contents", "content"},    {"text", "content"},
    {"body", "content"},        {"code", "content"},
    {"source", "content"},      {"data", "content"},
    {"html", "content"},        {"file_content", "content"},
    {"new_content", "content"}, {"value", "content"},
    {"path", "file"},           {"filename", "file"},
    {"filepath", "file"},       {"file_path", "file"},
    {"changes", "edits"},       {"replacements", "edits"},
    {"patches", "edits"},       {"function", "symbol"},
    {"name", "symbol"},
};

std::string modeRefusal(std::string_view reason) {
  std::string s = "code_edit: ";
  s += reason;
  s += " \xE2\x80\x94 pick exactly ONE mode per call: ";
  s += "(1) ANCHORED: file + edits:[{old,new,expect?}] for surgical changes; ";
  s += "(2) SYMBOL: symbol (+file to disambiguate) + content = the full new symbol source; ";
  s += "(3) WHOLE FILE: file + content \xE2\x80\x94 creation only, or pass base_hash (the hash of "
       "the file's current content; a missing or stale one is refused and the refusal states the "
       "current hash) to consciously replace an existing file. ";
  s += "Nothing was written.";
  return s;
}

// Counts matches that do not overlap, so "aa" occurs once in "aaa". The pattern must not be empty,
// or the search would never advance; applyAnchoredEdits refuses an empty old text before calling
// this.
size_t countOccurrences(std::string_view text, std::string_view pat) {
  size_t n = 0;
  for (size_t at = text.find(pat); at != std::string_view::npos;
       at = text.find(pat, at + pat.size()))
    ++n;
  return n;
}

}  // namespace

Result<EditRequest> parseEditRequest(std::string_view raw) {
  return parseEditRequest(raw, true);
}

Result<EditRequest> parseEditRequest(std::string_view raw, bool withRunID) {
  EditRequest req;
  // Kept word for word because resolveEditMode lists the sent fields from it when no mode fits.
  req.Raw = std::string(raw);
  Json obj = Json::object();
  // Blank input counts as an empty object, so the caller later gets the explanation of the modes
  // and not a JSON error.
  if (!blank(raw)) {
    auto parsed = parseJSON(raw);
    if (!parsed.isOk() || !parsed->is_object())
      return Status::invalidArgument("invalid arguments: not a JSON object");
    obj = std::move(parsed.value());
  }
  std::string content;
  bool hasContent = false;
  // All readers run while the list is built; the loop then returns the first error in this order.
  // When withRunID is false, run_id is not even checked for its type.
  for (Status st :
       {readText(obj, "file", req.File), readText(obj, "symbol", req.Symbol),
        readText(obj, "content", content, &hasContent), readText(obj, "base_hash", req.BaseHash),
        readText(obj, "agent", req.Agent),
        withRunID ? readText(obj, "run_id", req.RunID) : Status::ok(), readEdits(obj, req.Edits)}) {
    if (!st.isOk()) return st;
  }
  // Content stays unset unless a text was sent, which keeps "no content" apart from an empty text
  // that asks for an empty file.
  if (hasContent) req.Content = std::move(content);
  req.BaseHash = std::string(trimSpace(req.BaseHash));
  return req;
}

// Serves only to word a refusal, so input that cannot be read gives an empty result, not an error.
FieldsSeen editFieldsSeen(std::string_view raw) {
  FieldsSeen out;
  if (blank(raw)) return out;
  auto members = parseObjectRaw(raw);
  if (!members.isOk()) return out;
  // The set sorts the names and drops duplicates, so the hint does not depend on the order in
  // which they were sent.
  std::set<std::string> keys;
  for (auto& [k, v] : members.value())
    keys.insert(k);
  out.keys.assign(keys.begin(), keys.end());
  for (const std::string& k : out.keys) {
    auto it = std::find_if(std::begin(kWrongKeys), std::end(kWrongKeys),
                           [&](const WrongKey& w) { return w.sent == k; });
    // Gives no hint when the right name was sent as well. Only the first remaining wrong name is
    // reported: with body and path sent, the hint is about body.
    if (it == std::end(kWrongKeys) || keys.count(std::string(it->correct))) continue;
    out.hint = " You sent '" + k + "': the field is called '" + std::string(it->correct) +
               "' \xE2\x80\x94 resend the same call with that name.";
    break;
  }
  return out;
}

// The size limits come first, then edits, symbol and content in that order, and each later branch
// relies on the earlier ones having returned. So symbol with file and content is a symbol edit,
// and file with content alone is a whole-file write.
EditMode resolveEditMode(std::string_view file, std::string_view symbol,
                         const std::optional<std::string>& content,
                         const std::vector<AnchoredEdit>& edits, std::string_view raw) {
  EditMode out;
  if (edits.size() > kMaxEditsPerCall) {
    out.refusal = "code_edit: " + std::to_string(edits.size()) +
                  " edits in one call exceeds the limit of " + std::to_string(kMaxEditsPerCall) +
                  " \xE2\x80\x94 nothing was written. Split the change into several calls.";
    return out;
  }
  if (content && content->size() > kMaxEditBytes) {
    out.refusal = "code_edit: 'content' is " + std::to_string(content->size()) +
                  " bytes, over the " + std::to_string(kMaxEditBytes) +
                  "-byte limit \xE2\x80\x94 nothing was written.";
    return out;
  }
  for (size_t i = 0; i < edits.size(); ++i) {
    // Old and new text count together against the limit for one edit.
    if (edits[i].Old.size() + edits[i].New.size() > kMaxEditBytes) {
      out.refusal = "code_edit: edit " + std::to_string(i) + " is over the " +
                    std::to_string(kMaxEditBytes) + "-byte limit \xE2\x80\x94 nothing was written.";
      return out;
    }
  }
  if (!edits.empty()) {
    if (!blank(symbol)) {
      out.refusal = modeRefusal("both 'edits' and 'symbol' were passed");
    } else if (content) {
      out.refusal = modeRefusal("both 'edits' and 'content' were passed");
    } else if (!blank(file)) {
      out.mode = "anchored";
    } else {
      out.refusal = modeRefusal("'edits' needs 'file'");
    }
    return out;
  }
  if (!blank(symbol)) {
    // Blank content is refused here, although whole-file mode accepts it.
    if (content && !blank(*content)) {
      out.mode = "symbol";
    } else {
      out.refusal = modeRefusal("'symbol' needs 'content' (the full new source of the symbol)");
    }
    return out;
  }
  if (content) {
    if (!blank(file)) {
      out.mode = "whole";
    } else {
      out.refusal = modeRefusal("'content' needs 'file'");
    }
    return out;
  }
  FieldsSeen seen = editFieldsSeen(raw);
  std::string reason = "none of edits/symbol/content was passed";
  if (!seen.keys.empty()) {
    reason += " (your call carried: ";
    for (size_t i = 0; i < seen.keys.size(); ++i) {
      if (i > 0) reason += ", ";
      reason += seen.keys[i];
    }
    reason += ")";
  }
  out.refusal = modeRefusal(reason) + seen.hint;
  return out;
}

EditMode resolveEditMode(const EditRequest& req) {
  return resolveEditMode(req.File, req.Symbol, req.Content, req.Edits, req.Raw);
}

// Edits apply one after the other, so each is matched against the result of those before it. Any
// failure returns only the error and discards the earlier steps, as the work is done on a copy.
Result<std::string> applyAnchoredEdits(std::string_view text,
                                       const std::vector<AnchoredEdit>& edits) {
  std::string cur(text);
  for (size_t i = 0; i < edits.size(); ++i) {
    const AnchoredEdit& e = edits[i];
    if (e.Old.empty())
      return Status::invalidArgument(
          "edit " + std::to_string(i) +
          ": 'old' is empty \xE2\x80\x94 every edit needs the exact current "
          "text to find");
    // Zero or a negative expect means exactly one occurrence.
    int64_t want = e.Expect <= 0 ? 1 : e.Expect;
    size_t found = countOccurrences(cur, e.Old);
    if (static_cast<int64_t>(found) != want)
      return Status::invalidArgument(
          "edit " + std::to_string(i) + ": expected " + std::to_string(want) +
          " occurrence(s) of the given 'old' text, found " + std::to_string(found) +
          " \xE2\x80\x94 nothing was written. Re-read the file (the text may have changed, or "
          "your snippet may be under- or over-specific) and retry with an exact, unique anchor "
          "or the right 'expect'");
    // The result is capped like a whole-file write; the size is known before
    // anything is built, so a small edit cannot grow into a huge file.
    const size_t grown = cur.size() - found * e.Old.size() + found * e.New.size();
    // The second condition lets a file that is already over the limit be edited as long as it does
    // not grow.
    if (grown > kMaxEditBytes && grown > cur.size())
      return Status::invalidArgument(
          "edit " + std::to_string(i) + ": the edited file would exceed " +
          std::to_string(kMaxEditBytes) +
          " bytes (the limit of a whole-file write) \xE2\x80\x94 nothing was written");
    std::string next;
    next.reserve(grown);
    size_t from = 0;
    // Searches the old text and builds a separate one, so a replacement that contains the old text
    // is not matched again. The steps are the same as in countOccurrences, so the number replaced
    // equals the number counted.
    for (size_t at = cur.find(e.Old); at != std::string::npos; at = cur.find(e.Old, from)) {
      next.append(cur, from, at - from);
      next += e.New;
      from = at + e.Old.size();
    }
    next.append(cur, from, std::string::npos);
    cur = std::move(next);
  }
  return cur;
}

// Each character outside a-z, 0-9 and the hyphen becomes one hyphen, counted per code point and
// not per byte. "Ann B" on 20250102 gives agent-ann-b-20250102, and a blank agent gives
// agent--20250102.
std::string syntheticRunID(std::string_view agent, std::string_view yyyymmdd) {
  std::string name = toLower(trimSpace(agent));
  std::string out = "agent-";
  for (size_t i = 0; i < name.size();) {
    DecodedRune d = decodeRune(name, i);
    // A decode that consumes nothing would otherwise repeat forever.
    if (d.size == 0) break;
    i += d.size;
    char32_t r = d.rune;
    bool keep = r == '-' || (r >= '0' && r <= '9') || (r >= 'a' && r <= 'z');
    out += keep ? static_cast<char>(r) : '-';
  }
  out += '-';
  out += yyyymmdd;
  return out;
}

std::string syntheticRunID(std::string_view agent) {
  // Uses the local calendar day, so one agent's calls without a run id share an id until local
  // midnight.
  return syntheticRunID(agent, formatLocal(nowTime(), "%Y%m%d"));
}

// A blank run id falls back to the agent's id for the day. The owner is the agent name as passed,
// neither trimmed nor lower-cased.
BackupRun resolveBackupRun(std::string_view runID, std::string_view agent) {
  BackupRun out;
  std::string_view id = trimSpace(runID);
  out.runID = id.empty() ? syntheticRunID(agent) : std::string(id);
  out.owner = std::string(agent);
  return out;
}

}  // namespace zv::writes
