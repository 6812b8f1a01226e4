// The caller codename of a REST request: the short, stable name an agent
// passes with every call (query "agent", the "agent" field of a JSON body, or
// the header X-Zorvane-Agent). It is resolved once per request, kept in the
// request's context, written into JSON bodies that lack it, and required on
// the per-project routes that need a named agent.
//
// Context keys: kCtxAgentResolved holds the AgentResolved of the request;
// projects::kCtxAgent ("agent") holds its codename as a std::string, so the
// readers of the lower areas (determineSender) find it; kCtxAgentSession holds
// the agent session code bound to the call (std::string, absent when none).
//
// This is the REST side only. Binding a call to an agent session
// (agentRESTBind) belongs to the session registry, which is reached through
// a replaceable function value (least form: no session).
//
// Thread-safety: the tables are immutable; the enforcement switch (of
// base/agentname.h) and the binding function are set at start (or by tests)
// and read from any thread.
// A request is handled by its own worker only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/agentname.h"
#include "base/json.h"
#include "web/request.h"

namespace zv::web {

inline constexpr const char* kCtxAgentResolved = "ctxAgent";
inline constexpr const char* kCtxAgentSession = "ctxAgentSession";

// The largest body inspected for the identity (2 MiB); one byte more is read
// to tell a body that is longer.
inline constexpr size_t kAgentBodyLimit = 2u << 20;

// The base refusal text (see base/agentname.h).
using ::zv::kAgentRequiredText;

// The result of resolving the caller's identity.
struct AgentResolved {
  std::string Name;        // the codename, empty when none
  std::string WrongField;  // a body field that looked like an identity
  bool Partial = false;    // the body was too large to inspect
};

// The shared codename cleaning (see base/agentname.h).
using ::zv::cleanAgentName;

// The program's identity-field reader (base/agentname.h).
using ::zv::AgentFromJSON;
using ::zv::agentFromJSON;

// A browser request (fetch-metadata headers) or one with a dashboard session.
bool requestIsDashboard(const Request& r);

// Reads the codename of a JSON body (PUT, POST, PATCH, DELETE; content type
// empty or naming json) without consuming it. tooLarge for a body over 2 MiB.
struct BodyAgent {
  std::string name;
  std::string wrongField;
  bool tooLarge = false;
};
BodyAgent peekBodyAgent(Request& r);

// The identity kept in the context, else query "agent", else (not for the
// dashboard) the body, else the header X-Zorvane-Agent.
AgentResolved resolveAgent(Request& r);
// The codename only, for readers that cannot read the body (a const request):
// the kept identity, the query, the header.
std::string resolveAgentName(const Request& r);

// Resolves the identity, completes the JSON body with it (not for the
// dashboard) and keeps it in the request's context. Returns the same request.
Request& withAgentIdent(Request& r);
// Sets "agent" in a JSON object body whose "agent" is missing or blank.
void injectAgentIntoBody(Request& r, const std::string& name);

// The enforcement switch and the exempt MCP tools are the program's one copy,
// shared with the MCP pipeline (base/agentname.h).
using ::zv::agentIdentFreeTools;
using ::zv::agentIdentOwnCheckTools;
using ::zv::agentIdentRequired;

// Whether the route word needs a named agent for this method.
bool agentRequiredRoute(std::string_view word, std::string_view method);

// True to continue; false after writing 400 {"error": text, "code":
// "agent_required"}.
bool requireAgentIdent(Response& w, Request& r, std::string_view word);

// The agent session of a calling agent in the project at `root`, or "".
using AgentRESTBindFn = std::function<std::string(Request& r, const std::string& root)>;
void setAgentRESTBind(AgentRESTBindFn fn);
std::string agentRESTBind(Request& r, const std::string& root);
// The session code kept by the router, or "".
std::string agentSessionOfRequest(const Request& r);

}  // namespace zv::web
