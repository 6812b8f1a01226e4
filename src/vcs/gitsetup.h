// The Setup panel's endpoint under /api/project/{id}/: git-setup.
//   GET   the state: is_repo, branch, the local identity (user_name,
//         user_email), the account signed in on this machine (account_email,
//         account_name), has_upstream, upstream_error ("").
//   POST  {"remote", "url", "user_name", "user_email", "set_upstream"}: a row
//         of git commands, each reported as a step {"step", "ok", "error"}:
//         the remote's URL (set-url or add), user.name and user.email in the
//         repository's own configuration, and the upstream of the current
//         branch on <remote>/<branch> after a fetch. Answers {"steps",
//         "remote", "url", "branch", "upstream_set", "has_upstream"}.
//
// Every field is checked just before its own step, so a value refused late
// answers 400 after the earlier steps already changed the repository. A
// failing git command is reported in its step (with the run's error text,
// not git's output) and the request still answers 200. Every git argument is
// one argument of the child (gitRun); a URL of git's "<transport>::<address>"
// form, which runs a helper program of the caller's choice, is refused.
//
// POST needs a dashboard session (401); its body is read up to 64 KiB (413
// "request body too large"). The GET answers whoever the API guard lets in.
//
// Thread-safety: the remote-name pattern is compiled once; no other state.
// Safe from any request thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "web/projectrouter.h"

namespace zv::vcs {

inline constexpr size_t kGitSetupBodyLimit = size_t{64} << 10;
inline constexpr size_t kGitSetupURLMax = 2048;
inline constexpr size_t kGitSetupNameMax = 200;
inline constexpr size_t kGitSetupEmailMax = 320;

// Surrounding white space removed; accepted when not empty, at most `limit`
// bytes, not beginning with '-' and free of CR, LF and NUL.
std::pair<std::string, bool> gitSetupCleanValue(std::string_view value, size_t limit);
// True for a URL that is refused: empty, beginning with '-', holding CR, LF or
// NUL, or holding "::" with no '[' before its first "::".
bool gitSetupBadURL(std::string_view url);
// ^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$
bool gitSetupRemoteNameOK(std::string_view name);
// The current branch; empty when git fails, prints nothing or prints "HEAD".
std::string gitSetupCurrentBranch(const std::string& root);

void apiGitSetupGet(web::Response& w, web::Request& r, const web::ProjectRouteArgs& a);
void apiGitSetupPost(web::Response& w, web::Request& r, const web::ProjectRouteArgs& a);

}  // namespace zv::vcs
