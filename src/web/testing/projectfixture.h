// Small helpers of the web tests that build project fixtures: a file written
// with its folders, git run in a folder with a fixed identity, and a folder
// listed as the one project "p1" and indexed.
//
// Thread-safety: plain functions; each test uses its own folders.
#pragma once

#include <string>

#include "base/result.h"

namespace zv::web::testing {

void writeFile(const std::string& path, const std::string& bytes);
// The text quoted for the shell (single quotes).
std::string shellQuote(const std::string& s);
// git -C dir <args> with a test identity, no signing, branch "main"; true on exit 0.
bool git(const std::string& dir, const std::string& args);

// Lists root as the only project ("p1", "Proj") and runs a full index of it.
Status listAndIndexP1(const std::string& root);
// Closes root's stores and empties the project list.
void forgetProject(const std::string& root);

}  // namespace zv::web::testing
