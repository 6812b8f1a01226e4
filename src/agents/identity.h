// The session a REST or command-line call belongs to, and the names sessions
// declare for themselves.
//
// A call from inside an agent conversation may name its host session (query
// keys session, provider, subagent or the X-Zorvane-Session/-Provider/
// -Subagent headers, which the command-line client sets from its --session,
// --provider, --subagent flags or ZORVANE_SESSION, ZORVANE_PROVIDER,
// ZORVANE_SUBAGENT). agentRESTBind finds (or makes) that session in the
// registry, or, without a host session, the session of the project that
// declared the caller's codename, and answers its code; the per-project
// router keeps it in the request context (web::kCtxAgentSession).
//
// Declared names: the codename a session works under becomes its Declared
// name ("otter"), shown as "otter (cc-0a1b2c3d)" and written as the agent of
// its timeline events. A sub-agent that declares the name of an older sibling
// continues that sibling's session (merged into it); a top-level session's
// name is replaced by a new declaration, except by a REST call that names its
// host session.
//
// Thread-safety: every function may be called from any thread; registry
// reads and in-memory changes run under the registry lock, record changes go
// through agentSessionUpdate after it is released.
#pragma once

#include <string>
#include <string_view>

#include "agents/hostident.h"
#include "agents/sessions.h"
#include "base/timefmt.h"
#include "web/request.h"

namespace zv::projects {
struct Event;
}

namespace zv::agents {

// The session code of a REST call to the project at root, or "" (no root, a
// dashboard request, neither codename nor host session, nothing found).
std::string agentRESTBind(web::Request& r, const std::string& root);
std::string agentRESTBind(web::Request& r, const std::string& root, SysTime now);

// The session of a call with this codename and host identity (see the header
// comment); "" when there is none.
std::string agentRESTSession(const std::string& root, const SessionsDBPtr& sdb,
                             std::string_view codename, SysTime now, const HostIdent& id);

// Declares the "agent" text of the call arguments (a JSON object) on the
// session; nothing without a code or a text "agent".
void agentSessionDeclare(std::string_view code, std::string_view args);
// Declares the name on the session the code finally continues in.
void agentSessionDeclareName(std::string_view code, std::string_view name);
// The unmerged session of the root that declared exactly this name, the one
// seen last; "" when none.
std::string agentSessionByDeclared(const std::string& root, std::string_view name);

// "otter (cc-0a1b2c3d)" for a code whose session declared otter, "cc-0a1b2c3d
// (waiting for its name)" for one without a name (or without a session); any
// other text unchanged.
std::string agentSessionDisplayName(std::string_view text);

// Completes a timeline event whose agent is a session code: its session and
// parent when empty, and the declared name as agent (and at the start of the
// summary in place of the code).
void agentEventIdentity(projects::Event& ev);

}  // namespace zv::agents
