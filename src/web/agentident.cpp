/*
 * Finds the codename of a REST caller and refuses the calls that need one and have none.
 * withAgentIdent runs resolveAgent, writes the found name into a JSON body that lacks it, then
 * stores the result in the request's context, where later calls of resolveAgent and
 * resolveAgentName find it before looking anywhere else. requireAgentIdent takes the route word,
 * consults the table of requiredRoutes and either lets the call continue or writes the 400 answer
 * itself. The functions share state only through the request, apart from the replaceable binding
 * function held in the run's services object.
 */
#include "web/agentident.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

#include "base/http_iface.h"
#include "base/seam.h"
#include "base/text.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "web/guards.h"
#include "web/projectrouter.h"

namespace zv::web {

namespace {

// A seam of the run's services object (projects/services.h).
struct RestBindSeamSlot {
  Seam<AgentRESTBindFn> value;
};
Seam<AgentRESTBindFn>& restBindSeam() {
  return projects::services().state<RestBindSeamSlot>().value;
}

// Methods of the routes that need a named agent for some methods only.
enum MethodSet : unsigned {
  // Not a bit but the mark for every method, so it must be compared for equality: masking with 0
  // would never match.
  kAny = 0,
  kPost = 1,
  kPut = 2,
  kDelete = 4,
  kPatch = 8,
};

// Built once on first use and only read afterwards. The transparent comparison lets a string_view
// be looked up without making a string. A word assigned twice keeps the later value.
const std::map<std::string, unsigned, std::less<>>& requiredRoutes() {
  static const std::map<std::string, unsigned, std::less<>> m = [] {
    std::map<std::string, unsigned, std::less<>> t;
    for (const CodeSearchWord& w : kCodeSearchWords)
      t[std::string(w.word)] = kAny;
    for (const char* w :
         {"files", "compare", "readcomp", "read", "set", "msg", "file-edit", "file-delete",
          "file-move", "file-copy", "git-commit", "git-branch", "git-push", "review-plan"})
      t[w] = kAny;
    for (const char* w : {"memory", "map", "note", "fact", "facts", "brief", "get", "journal"})
      t[w] = kPost | kPut | kDelete | kPatch;
    // PATCH is left out here, unlike in the group above, so a PATCH of "codemap" passes without a
    // name.
    t["codemap"] = kPost | kPut | kDelete;
    t["claim"] = kPost | kDelete;
    t["archive"] = kPost;
    return t;
  }();
  return m;
}

// Exact, upper-case match. 0 stands for any other method, GET included, and bodyInspectable uses
// that as its test for a method that does not write.
unsigned methodBit(std::string_view m) {
  if (m == "POST") return kPost;
  if (m == "PUT") return kPut;
  if (m == "DELETE") return kDelete;
  if (m == "PATCH") return kPatch;
  return 0;
}

// A body the identity layer may read: a write method and a JSON (or unnamed)
// content type.
bool bodyInspectable(const Request& r) {
  if (methodBit(r.method) == 0) return false;
  if (!r.hasBody()) return false;
  std::string ct = asciiLower(r.header("Content-Type"));
  return ct.empty() || ct.find("json") != std::string::npos;
}

// Stored even when the name is empty: the presence of the first key is what marks the request as
// resolved and stops a second resolution.
void keep(Request& r, const AgentResolved& a) {
  r.setCtx(kCtxAgentResolved, a);
  r.setCtx(projects::kCtxAgent, a.Name);
}

}  // namespace

bool requestIsDashboard(const Request& r) {
  return isBrowserRequest(r) || isWebAuthed(r);
}

BodyAgent peekBodyAgent(Request& r) {
  BodyAgent out;
  if (!bodyInspectable(r)) return out;
  BodyRead b = r.readBody(kAgentBodyLimit);
  if (b.tooLarge) {
    out.tooLarge = true;
    return out;
  }
  if (b.failed) return out;
  AgentFromJSON a = agentFromJSON(std::string_view(b.bytes));
  out.name = cleanAgentName(a.agent);
  // A suspicious field is reported only when the body gives no usable name.
  if (out.name.empty()) out.wrongField = a.wrongField;
  return out;
}

AgentResolved resolveAgent(Request& r) {
  if (const AgentResolved* kept = r.ctxAs<AgentResolved>(kCtxAgentResolved)) return *kept;
  AgentResolved out;
  out.Name = cleanAgentName(r.queryValue("agent"));
  if (!out.Name.empty()) return out;
  if (!requestIsDashboard(r)) {
    BodyAgent b = peekBodyAgent(r);
    if (!b.name.empty()) {
      out.Name = b.name;
      return out;
    }
    // Both are kept even if the header then supplies a name, so a result may hold Name and
    // WrongField together; requireAgentIdent looks at Name first.
    out.WrongField = b.wrongField;
    out.Partial = b.tooLarge;
  }
  out.Name = cleanAgentName(r.header("X-Zorvane-Agent"));
  return out;
}

std::string resolveAgentName(const Request& r) {
  if (const AgentResolved* kept = r.ctxAs<AgentResolved>(kCtxAgentResolved)) return kept->Name;
  return projects::resolveAgentFromRequest(r);
}

void injectAgentIntoBody(Request& r, const std::string& name) {
  if (name.empty() || !bodyInspectable(r)) return;
  BodyRead b = r.readBody(kAgentBodyLimit);
  if (!b.ok()) return;
  // The members as received: only "agent" is added or replaced, every other
  // value keeps its bytes (numbers beyond 64 bits, 1.0) and its place.
  auto members = parseObjectRaw(b.bytes);
  if (!members.isOk()) return;
  const std::string* current = nullptr;
  // The key is matched exactly here, while the identity reader ignores case: {"Agent":"kim"}
  // therefore gains a second member "agent".
  for (const auto& [k, v] : members.value())
    if (k == "agent") current = &v;
  if (current != nullptr) {
    // Only a string with something besides blanks counts as present; null, 5 or "  " is replaced.
    auto v = parseJSON(*current);
    if (v.isOk() && v.value().is_string() &&
        !trimSpace(v.value().get_ref<const std::string&>()).empty())
      return;
  }
  setMemberRaw(members.value(), "agent", encodeJSON(Json(name)));
  std::string out = encodeObjectRaw(members.value());
  r.setBody(std::move(out));
  // The new body usually has another length, so the received header would no longer describe it.
  r.delHeader("Content-Length");
}

Request& withAgentIdent(Request& r) {
  if (r.ctxAs<AgentResolved>(kCtxAgentResolved) != nullptr) return r;
  AgentResolved a = resolveAgent(r);
  if (!a.Name.empty() && !requestIsDashboard(r)) injectAgentIntoBody(r, a.Name);
  keep(r, a);
  return r;
}

// For example "claim" holds 1 | 4 = 5: DELETE (4) needs an agent, PATCH (8) gives 5 & 8 = 0 and
// does not.
bool agentRequiredRoute(std::string_view word, std::string_view method) {
  const auto& t = requiredRoutes();
  auto it = t.find(word);
  if (it == t.end()) return false;
  return it->second == kAny || (it->second & methodBit(method)) != 0;
}

bool requireAgentIdent(Response& w, Request& r, std::string_view word) {
  if (!agentIdentRequired() || !agentRequiredRoute(word, r.method)) return true;
  if (requestIsDashboard(r)) return true;
  AgentResolved a = resolveAgent(r);
  // A body too large to inspect may well name an agent, so its caller is not refused.
  if (!a.Name.empty() || a.Partial) return true;
  // A body that is not JSON at all is the route's to refuse ("invalid JSON
  // body"), not a missing codename.
  if (bodyInspectable(r)) {
    BodyRead b = r.readBody(kAgentBodyLimit);
    // An empty or blank body is not excused here and goes on to the refusal.
    if (b.ok() && !trimSpace(b.bytes).empty() && !validJSON(b.bytes)) return true;
  }
  Json obj = Json::object();
  obj["error"] = a.WrongField.empty() ? std::string(kAgentRequiredText)
                                      : agentWrongFieldText(word, a.WrongField);
  obj["code"] = "agent_required";
  writeJSON5(w, 400, obj);
  return false;
}

void setAgentRESTBind(AgentRESTBindFn fn) {
  restBindSeam().set(std::move(fn));
}

std::string agentRESTBind(Request& r, const std::string& root) {
  AgentRESTBindFn fn = restBindSeam().get();
  // With no function set the answer is "", which callers read as no session.
  return fn ? fn(r, root) : std::string();
}

std::string agentSessionOfRequest(const Request& r) {
  const std::string* s = r.ctxAs<std::string>(kCtxAgentSession);
  return s ? *s : std::string();
}

}  // namespace zv::web
