// Private folders: folders no route may read from, wherever they lie. The
// state folder is one (set at start; none by default). A project that holds
// one (a hand-edited project list, a state folder moved into a project) still
// never serves its files: the path guard's read refusal (readDeniedReason and
// readDeniedReasonSpelling of base/pathguard.h) refuses every path in it with
// kPrivateFolderReason, as spelled and where links land, and the link rule
// follows. Each folder is compared as given and with its links resolved.
//
// Thread-safety: setPrivateFolders swaps an immutable list under a lock;
// privateFolderReason is safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zv {

inline constexpr const char* kPrivateFolderReason = "inside the program's state folder";

void setPrivateFolders(const std::vector<std::string>& dirs);

// kPrivateFolderReason when root joined with rel (cleaned, not resolved) lies
// in a private folder that lies in the root (as spelled or resolved); ""
// otherwise.
std::string privateFolderReason(std::string_view root, std::string_view rel);

}  // namespace zv
