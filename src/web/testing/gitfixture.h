// Small helpers of the web tests that build project fixtures on disk: a file
// written with its folders, and git run in a folder with a fixed identity.
//
// Thread-safety: plain functions; each test uses its own folders.
#pragma once

#include <string>

namespace zv::web::testing {

void writeFile(const std::string& path, const std::string& bytes);
// The text quoted for the shell (single quotes).
std::string shellQuote(const std::string& s);
// git -C dir <args> with a test identity, no signing, branch "main"; true on exit 0.
bool git(const std::string& dir, const std::string& args);

}  // namespace zv::web::testing
