#include "projects/eventdecode.h"

#include <simdjson.h>

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace zv::projects {

struct EventDecoder::Impl {
  simdjson::dom::parser parser;
};

EventDecoder::EventDecoder() : impl_(std::make_unique<Impl>()) {}
EventDecoder::~EventDecoder() = default;

namespace {

// The fields decodeEvent reads, by their member names.
enum Field {
  kID,
  kAuthor,
  kAgent,
  kKind,
  kAction,
  kObjectID,
  kSummary,
  kSession,
  kParent,
  kTS,
  kDiff,
  kFields
};
constexpr std::string_view kNames[kFields] = {"id",     "author",    "agent",   "kind",
                                              "action", "object_id", "summary", "session",
                                              "parent", "ts",        "diff"};

bool asciiFold(std::string_view a, std::string_view lowerB) {
  if (a.size() != lowerB.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lowerB[i]) return false;
  }
  return true;
}

int fieldOf(std::string_view key) {
  for (int f = 0; f < kFields; ++f)
    if (asciiFold(key, kNames[f])) return f;
  return -1;
}

bool asciiOnly(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// True when an escape "\u" followed by "d" or "D" (a surrogate half) occurs:
// parsers differ in what they make of a lone half (some replace it where
// decodeEvent fails), so such texts take the slow road.
bool escapedSurrogate(std::string_view s) {
  for (size_t i = s.find('\\'); i != std::string_view::npos; i = s.find('\\', i + 2)) {
    if (i + 2 < s.size() && s[i + 1] == 'u' && (s[i + 2] == 'd' || s[i + 2] == 'D')) return true;
  }
  return false;
}

// The plain road; false when the text must go to decodeEvent instead (which
// then decides, failure included).
bool decodePlain(simdjson::dom::parser& parser, std::string_view json, Event& ev) {
  if (escapedSurrogate(json)) return false;
  simdjson::dom::element doc;
  if (parser.parse(json.data(), json.size(), true).get(doc) != simdjson::SUCCESS) return false;
  simdjson::dom::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) return false;
  simdjson::dom::element at[kFields];
  bool seen[kFields] = {};
  for (auto member : obj) {
    if (!asciiOnly(member.key)) return false;  // Unicode folding decides: slow road
    const int f = fieldOf(member.key);
    if (f < 0) continue;
    if (seen[f]) return false;  // a field named twice: the slow road's rules decide
    seen[f] = true;
    at[f] = member.value;
  }
  std::string* texts[] = {&ev.ID,       &ev.Author,  &ev.Agent,   &ev.Kind,  &ev.Action,
                          &ev.ObjectID, &ev.Summary, &ev.Session, &ev.Parent};
  for (int f = kID; f <= kParent; ++f) {
    std::string_view v;
    if (seen[f] && at[f].get_string().get(v) == simdjson::SUCCESS)
      texts[f]->assign(v);
    else
      texts[f]->clear();
  }
  ev.TS = SysTime{};
  if (seen[kTS] && !at[kTS].is_null()) {
    std::string_view v;
    if (at[kTS].get_string().get(v) != simdjson::SUCCESS) return false;
    Result<SysTime> t = parseRFC3339(v);
    if (!t) return false;
    ev.TS = *t;
  }
  ev.DiffJSON.clear();
  if (seen[kDiff]) {
    // The diff is kept as the raw text the stored value holds.
    Result<std::vector<std::pair<std::string, std::string>>> members = parseObjectRaw(json);
    if (members) {
      for (auto& [k, v] : *members)
        if (equalFold(k, "diff")) ev.DiffJSON = std::move(v);
    }
  }
  return true;
}

}  // namespace

Status EventDecoder::decode(std::string_view json, Event& out) {
  if (decodePlain(impl_->parser, json, out)) return Status::ok();
  Result<Event> ev = decodeEvent(json);
  if (!ev) return ev.status();
  out = std::move(ev.value());
  return Status::ok();
}

}  // namespace zv::projects
