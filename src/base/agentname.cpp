/*
 * Finds the caller's codename in a JSON body, words the refusal when it is missing, and cleans or
 * displays such names. agentRefusal joins the first two: it parses the body, then picks the text
 * by what the reader found. The display function and the enforcement switch are process-wide, the
 * first behind a mutex and the second an atomic. Nothing here consults the switch or the tool
 * sets, so callers combine them with the refusal themselves.
 */
#include "base/agentname.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>

#include "base/brand.h"
#include "base/testing/agentident.h"
#include "base/text.h"

namespace zv {

AgentFromJSON agentFromJSONValue(const Json& body) {
  if (!body.is_object()) return {};
  // The order carries meaning: index 0 is the identity, the rest are searched in this order for a
  // misused field. The size of vals and both loop bounds must follow the table's length.
  static constexpr std::string_view kFields[] = {"agent",      "owner",  "agent_id",
                                                 "agent_name", "author", "who"};
  std::string vals[6];
  for (size_t i = 0; i < 6; ++i) {
    const Json* v = findKeyCI(body, kFields[i]);
    if (v == nullptr || v->is_null()) continue;
    // One value of the wrong type voids the whole answer: {"agent":"otter","who":5} yields no
    // agent and no misused field, so agentRefusal gives the general text.
    if (!v->is_string()) return {};
    vals[i] = v->get<std::string>();
  }
  AgentFromJSON r;
  r.agent = std::string(trimSpace(vals[0]));
  if (!r.agent.empty()) return r;
  // The table's order decides, not the body's: {"who":"b","owner":"a"} reports owner. The name
  // comes from the table, whatever letter case the body used.
  for (size_t i = 1; i < 6; ++i) {
    if (!trimSpace(vals[i]).empty()) {
      r.wrongField = std::string(kFields[i]);
      break;
    }
  }
  return r;
}

// Broken JSON gives the same empty result as a body without identity fields; callers get no parse
// error.
AgentFromJSON agentFromJSON(std::string_view rawBody) {
  if (trimSpace(rawBody).empty()) return {};
  auto v = parseJSON(rawBody);
  if (!v.isOk()) return {};
  return agentFromJSONValue(v.value());
}

// The text says nothing was written, so a caller has to refuse before its first write.
std::string agentMisusedFieldText(std::string_view op, std::string_view field) {
  std::string s(op);
  s += ": you passed '";
  s += field;
  s += "' \xE2\x80\x94 ";
  s += brand::kName;
  s += " reads the caller identity from 'agent' ONLY, ";
  s += "and every other field is ignored. Nothing was written. Resend the same call with ";
  s += "\"agent\": \"<your stable codename>\".";
  return s;
}

std::string agentWrongFieldText(std::string_view op, std::string_view field) {
  std::string s = agentMisusedFieldText(op, field);
  s += ' ';
  s += kAgentRequiredText;
  return s;
}

std::string agentRequiredText(std::string_view op) {
  std::string s(op);
  s += ": ";
  s += kAgentRequiredText;
  s += " \xE2\x80\x94 'agent' is required, nothing was written. Pass a short, stable codename ";
  s += "identifying THIS agent (e.g. \"otter_6475\") in EVERY call and reuse it for the whole "
       "session. ";
  s += "The field is spelled 'agent' (not 'owner', 'id' or 'name'). It names your pre-write "
       "backup zip ";
  s += "(how a bad edit gets restored), the team lock, and the audit trail \xE2\x80\x94 an "
       "unnamed write would be unattributable and unrecoverable per-agent.";
  return s;
}

// A codename wins even when misused fields are present too. It is only tested for presence, not
// passed through cleanAgentName.
AgentRefusal agentRefusal(std::string_view op, std::string_view rawBody) {
  AgentFromJSON id = agentFromJSON(rawBody);
  if (!id.agent.empty()) return {};
  if (!id.wrongField.empty()) return {agentMisusedFieldText(op, id.wrongField), true};
  return {agentRequiredText(op), true};
}

std::string cleanAgentName(std::string_view s) {
  std::string_view t = trimSpace(s);
  std::string out;
  size_t kept = 0;
  // The limit counts decoded characters, not bytes, so 64 four-byte characters keep 256 bytes.
  // Dropped control characters do not count towards it.
  for (size_t i = 0; i < t.size() && kept < 64;) {
    DecodedRune d = decodeRune(t, i);
    // A zero size would leave i unchanged and loop forever.
    if (d.size == 0) break;
    i += d.size;
    if (d.rune <= 0x1F || (d.rune >= 0x7F && d.rune <= 0x9F)) continue;
    appendRune(out, d.rune);
    ++kept;
  }
  // Trims again because dropping a control character or cutting at the limit can leave a blank at
  // an end.
  return std::string(trimSpace(out));
}

namespace {

// Process-wide below the services object: the installed naming is the same
// function in every run (agents/binding.cpp).
std::mutex gDisplayMu;
std::shared_ptr<const AgentDisplayNameFn> gDisplay;

}  // namespace

// The copied pointer keeps the function alive if another is installed during the call, and calling
// it unlocked lets it use this module itself.
std::string agentDisplayName(std::string_view text) {
  std::shared_ptr<const AgentDisplayNameFn> fn;
  {
    std::lock_guard<std::mutex> lk(gDisplayMu);
    fn = gDisplay;
  }
  if (!fn || !*fn) return std::string(text);
  return (*fn)(text);
}

void setAgentDisplayName(AgentDisplayNameFn fn) {
  // An empty function becomes a null pointer, which makes agentDisplayName return its input
  // unchanged.
  auto next = fn ? std::make_shared<const AgentDisplayNameFn>(std::move(fn)) : nullptr;
  std::lock_guard<std::mutex> lk(gDisplayMu);
  gDisplay = std::move(next);
}

bool isAgentSessionCode(std::string_view s) {
  // The length test comes first and makes s[2] and both substr calls valid: 2 + 1 + 8 = 11, as in
  // "cc-0123abcd".
  if (s.size() != 11 || s[2] != '-') return false;
  std::string_view p = s.substr(0, 2);
  if (p != "cc" && p != "cx" && p != "gm" && p != "cu" && p != "ag") return false;
  for (char c : s.substr(3))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

namespace {
// Process-wide: on in every run of the daemon; only a test turns it off.
std::atomic<bool> gIdentRequired{true};
}  // namespace

bool agentIdentRequired() {
  return gIdentRequired.load();
}
void setAgentIdentRequired(bool on) {
  gIdentRequired.store(on);
}

// Built on the first call and kept until exit, so the reference may be held; std::less<> allows
// lookup by string_view without making a string.
const std::set<std::string, std::less<>>& agentIdentFreeTools() {
  static const std::set<std::string, std::less<>> s = {"code_help", "code_lock", "session_hook",
                                                       "tasks_get"};
  return s;
}

// A tool listed here has to refuse nameless calls on its own.
const std::set<std::string, std::less<>>& agentIdentOwnCheckTools() {
  static const std::set<std::string, std::less<>> s = {"code_edit", "agents_msg"};
  return s;
}

}  // namespace zv
