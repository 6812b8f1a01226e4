// The fast decoder of stored model turns (simdjson's document model) for the
// texts the encoder writes: members in lower case, each once, values of their
// own types. Any other text (a member in another case, a repeated member, a
// value of another type or null, invalid UTF-8, not an object) goes to the
// tree decoder, decodeAgentTurn, which gives the full rules; both give the
// same turn for every text the fast one takes.
#include <simdjson.h>

#include <array>
#include <optional>
#include <string_view>

#include "agents/turns.h"
#include "base/text.h"

namespace zv::agents {

namespace {

namespace dom = simdjson::dom;

dom::parser& threadParser() {
  thread_local dom::parser p;
  return p;
}

enum Field { kK, kTh, kTs, kM, kIn, kOut, kCW5, kCW1h, kCR, kRs, kInv, kCause, kGap, kFields };
constexpr std::array<std::string_view, kFields> kNames = {
    "k", "th", "ts", "m", "in", "out", "cw5", "cw1h", "cr", "rs", "inv", "cause", "gap"};

int fieldOf(std::string_view key) {
  for (int i = 0; i < kFields; ++i)
    if (kNames[i] == key) return i;
  return -1;
}

// The turn when the fast rules cover the text; nullopt otherwise.
std::optional<AgentTurn> fast(std::string_view text) {
  dom::element root;
  if (threadParser().parse(text.data(), text.size()).get(root) != simdjson::SUCCESS)
    return std::nullopt;
  dom::object obj;
  if (root.get_object().get(obj) != simdjson::SUCCESS) return std::nullopt;
  AgentTurn t;
  bool seen[kFields] = {};
  for (dom::key_value_pair kv : obj) {
    const int f = fieldOf(kv.key);
    if (f < 0) {
      // A known member in another case is the tree decoder's.
      if (kv.key.size() <= 5 && fieldOf(asciiLower(kv.key)) >= 0) return std::nullopt;
      continue;
    }
    if (seen[f]) return std::nullopt;
    seen[f] = true;
    const dom::element v = kv.value;
    switch (f) {
      case kK:
      case kTh:
      case kTs:
      case kM:
      case kCause: {
        std::string_view s;
        if (v.get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
        if (f == kK) t.Key = std::string(s);
        if (f == kTh) t.Thread = std::string(s);
        if (f == kM) t.Model = std::string(s);
        if (f == kCause) t.Cause = std::string(s);
        if (f == kTs) {
          if (auto x = parseStoreTime(s)) t.TS = *x;
        }
        break;
      }
      case kIn:
      case kOut:
      case kCW5:
      case kCW1h:
      case kCR: {
        int64_t n = 0;
        if (v.get_int64().get(n) != simdjson::SUCCESS) return std::nullopt;
        int64_t* out[] = {&t.In, &t.Out, &t.CW5, &t.CW1h, &t.CR};
        *out[f - kIn] = n;
        break;
      }
      case kRs:
      case kInv: {
        bool b = false;
        if (v.get_bool().get(b) != simdjson::SUCCESS) return std::nullopt;
        (f == kRs ? t.Restart : t.Inval) = b;
        break;
      }
      case kGap: {
        double d = 0;
        int64_t n = 0;
        if (v.get_int64().get(n) == simdjson::SUCCESS) {
          d = static_cast<double>(n);
        } else if (v.get_double().get(d) != simdjson::SUCCESS) {
          return std::nullopt;
        }
        t.GapMin = d;
        break;
      }
    }
  }
  return t;
}

}  // namespace

Result<AgentTurn> decodeAgentTurnFast(std::string_view text) {
  if (std::optional<AgentTurn> t = fast(text)) return std::move(*t);
  return decodeAgentTurn(text);
}

}  // namespace zv::agents
