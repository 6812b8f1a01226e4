// POST /hook: the fast door through which the agent hosts' hook scripts hand
// the daemon the host's own hook input for the tool-call events (pre, post,
// post-fail; the session events are accepted the same way). The router sends
// /hook here for loopback callers only. The door reads the body once (at most
// 64 MiB), checks it is one JSON object, routes it to its registered project,
// drops repeats, marks the hooks status and hands the event to the session
// tracker's handler (sessionhook.h), whose answer line is the reply.
//
// Every reply the door makes itself has status 200 and "text/plain;
// charset=utf-8", so a script never has to tell an error status from a
// refusal; only a method other than POST differs (405, JSON error "POST the
// hook input"). The body is never written anywhere.
//
// Thread-safety: any thread; no state of its own.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "web/request.h"

namespace zv::agents {

inline constexpr size_t kHookBodyMax = size_t{64} << 20;
inline constexpr std::string_view kHookSkipTooBig = "skip: input too big";
inline constexpr std::string_view kHookSkipNotObject = "skip: input is not one JSON object";
inline constexpr std::string_view kHookSkipNoRoot = "skip: no root";

void handleHook(web::Response& w, web::Request& r);

// Registers handleHook in the router's slot.
Status installHookRoute();

}  // namespace zv::agents
