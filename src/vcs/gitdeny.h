// The read rule on the git views. What /read refuses (credential and key
// names, private keys by their text, protected_paths and data exclusion, the
// data folder, the state folder) no git view shows either: secretDeniedReason
// of base/pathguard.h judges each path, privateKeyTextReason the text git
// prints. A denied file keeps its place in a list, marked with its reason,
// and its bytes are never part of an answer.
//
// Thread-safety: no state; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vcs/gitview.h"

namespace zv::vcs {

// The reason a project-relative path may not be shown; "" when it may.
std::string gitFileDenied(const std::string& root, const std::string& projectRel);

// Fills `denied` of every entry of the list.
void markDeniedFiles(const std::string& root, std::vector<GitFile>& files);

// The refusal text of a denied file: "<path> is not shown: it is <reason>".
std::string gitDeniedText(std::string_view path, std::string_view reason);

// A patch of one or more files (git diff, git show) with the section of each
// denied file replaced by its "diff --git" line and one line
// "denied: <path> is not shown: it is <reason>". A section is denied when a
// path it names (its header, "---"/"+++", rename and copy lines, read with
// and without git's one-element prefix, so a repository's own prefix settings
// cannot hide one) is denied, or when its text holds a PEM private key.
// Anything before the first section stays.
std::string screenPatch(const std::string& root, std::string_view patch);

}  // namespace zv::vcs
