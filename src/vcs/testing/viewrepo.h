// A git repository made by a test, run with real git: HOME, the XDG folders and
// GIT_CONFIG_GLOBAL point at the test's own folder and GIT_CONFIG_NOSYSTEM is
// set for the whole test process (so that the daemon's own git runs see the
// same configuration), and every commit gets a fixed author and committer
// date, one minute after the one before.
//
// Thread-safety: test-only; use from the test's main thread.
#pragma once

#include <string>
#include <vector>

namespace zv::vcs::testing {

class ViewRepo {
 public:
  // A folder "repo" under a fresh temporary folder; `init` runs git init
  // (branch main).
  explicit ViewRepo(bool init = true);
  ~ViewRepo();
  ViewRepo(const ViewRepo&) = delete;
  ViewRepo& operator=(const ViewRepo&) = delete;

  const std::string& root() const { return root_; }
  const std::string& tmp() const { return tmp_; }
  // Runs git in the repository (or in `dir`); a failure fails the test. The
  // output with trailing line feeds removed.
  std::string git(const std::vector<std::string>& args, const std::string& dir = "");
  // Writes a file (folders made as needed).
  void write(const std::string& rel, const std::string& content);
  // Stages everything and commits; the full hash.
  std::string commit(const std::string& message);
  // The Unix time of the next commit.
  long long nextTime() const { return base_ + step_ * 60; }

 private:
  std::string tmp_, root_;
  long long base_ = 1765000000;  // 2025-12-06
  int step_ = 0;
};

// The process-wide git configuration of the tests (idempotent).
void isolateGit();

}  // namespace zv::vcs::testing
