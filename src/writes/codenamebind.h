// Codenames bound to sessions: a caller that has a session identity (an MCP
// session, a hook session, the command-line client's --session) and uses a
// codename in a project first binds that codename there to its session. While
// the binding lives, a caller of another session naming the same codename is
// not that agent: it does not read the messages addressed to it and does not
// release or renew its claims and leases. A caller without a session binds
// nothing and is never refused here (the codename is taken as declared).
//
// A binding lives while its session uses it: it lapses after 30 minutes
// without a use by its own session, or at once when the session registry says
// the session has ended, or when the session itself ends (an MCP client
// closing its session); the next session to use the codename then binds it.
// Codenames compare ignoring letter case; sessions compare exactly.
//
// Thread-safety: the table lives in the run's services object behind a mutex;
// safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/timefmt.h"

namespace zv::writes {

inline constexpr std::chrono::minutes kCodenameBindIdle{30};

struct CodenameUse {
  bool ok = true;      // the caller may act as the codename
  std::string holder;  // the session the codename is bound to, when refused
};

// Binds on first use, refreshes the binding on a use by its own session and
// refuses a use by another session while the binding lives.
// conn names the connection the call came over (an MCP session, "sid:…"),
// when the session is another identity: closing that connection ends the
// binding too.
CodenameUse useCodename(const std::string& root, std::string_view codename,
                        std::string_view session, SysTime now, std::string_view conn = {});
CodenameUse useCodename(const std::string& root, std::string_view codename,
                        std::string_view session, std::string_view conn = {});

// Ends every binding of the session, or made over the connection, in every
// project (the session or the connection is over).
void releaseCodenameSession(std::string_view session);

// "refused: the codename '<name>' is in use by another session in this
// project — <op> acts only for the session that uses it. …"
std::string codenameRefusal(std::string_view op, std::string_view codename);

}  // namespace zv::writes
