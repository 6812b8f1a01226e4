// Test support of the version-control area: every test of the binary runs
// against real git with no configuration of the machine leaking in. A global
// test environment points HOME, the XDG folders, "ProgramData" and
// GIT_CONFIG_GLOBAL at a temporary folder, sets GIT_CONFIG_NOSYSTEM=1, a fixed
// identity and fixed author and committer dates, and clears the variables
// that would redirect git (GIT_DIR, GIT_WORK_TREE, GIT_SSH*, SUDO_UID, ...).
// The global configuration file names the branch "main" and turns signing
// off.
//
// Helpers run git directly (an argument vector, never a shell) in a folder.
//
// Thread-safety: test-only; use from the test's main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zv::vcs::testing {

// The fixed date of every commit made without gitAt: 2024-01-02 03:04:05 UTC.
inline constexpr int64_t kFixedDate = 1704164645;

// The global configuration file the tests' git reads.
std::string globalGitConfig();

struct GitRun {
  int exit = -1;
  std::string out;  // standard output and error together
  bool ok() const { return exit == 0; }
};

// git <args> in dir.
GitRun git(const std::string& dir, const std::vector<std::string>& args);
// git <args> in dir with author and committer date set to the Unix time.
GitRun gitAt(const std::string& dir, int64_t unixTime, const std::vector<std::string>& args);

// Writes a file, creating its folders.
void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);

// `git init` in dir (created when missing) and, when `commit` holds a file
// name, that file written and committed with the message "first".
bool initRepo(const std::string& dir, const std::string& commit = "");
// git add -A and git commit -m msg in dir.
bool commitAll(const std::string& dir, const std::string& msg);
// A bare repository at bare (git init --bare), added as "origin" of repo by its
// path, and the current branch pushed to it with its upstream set.
bool addBareOrigin(const std::string& repo, const std::string& bare);

}  // namespace zv::vcs::testing
