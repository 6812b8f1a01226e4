// A repository for the view tests, over the area's git test environment
// (gitenv.h): a folder "repo" under a fresh temporary folder, files written
// into it, and commits that each get their own time, one minute after the one
// before.
//
// Thread-safety: test-only; use from the test's main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/testing/state_env.h"

namespace zv::vcs::testing {

class ViewRepo {
 public:
  // `init`: git init (branch main).
  explicit ViewRepo(bool init = true);

  const std::string& root() const { return root_; }
  const std::string& tmp() const { return tmp_.path(); }
  // git <args> in the repository at the next commit's time; a failure fails
  // the test. The output without trailing line feeds.
  std::string git(const std::vector<std::string>& args);
  void write(const std::string& rel, const std::string& content);
  // Stages everything and commits at nextTime(); the full hash.
  std::string commit(const std::string& message);
  int64_t nextTime() const { return kBase + step_ * 60; }

 private:
  static constexpr int64_t kBase = 1765000000;
  zv::testing::TempDir tmp_;
  std::string root_;
  int step_ = 0;
};

}  // namespace zv::vcs::testing
