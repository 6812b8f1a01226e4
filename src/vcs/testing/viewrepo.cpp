/*
 * Runs each git command in the temporary repository at the time nextTime() gives, and marks the
 * running test as failed when git reports an error.
 */
#include "vcs/testing/viewrepo.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "vcs/testing/gitenv.h"

namespace zv::vcs::testing {

ViewRepo::ViewRepo(bool init) : root_(tmp_.sub("repo")) {
  std::filesystem::create_directories(root_);
  if (init) git({"init", "-q", "-b", "main"});
}

std::string ViewRepo::git(const std::vector<std::string>& args) {
  GitRun r = gitAt(root_, nextTime(), args);
  EXPECT_TRUE(r.ok()) << "git " << (args.empty() ? "" : args[0]) << ": " << r.out;
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
    out.pop_back();
  return out;
}

void ViewRepo::write(const std::string& rel, const std::string& content) {
  writeFile(root_ + "/" + rel, content);
}

std::string ViewRepo::commit(const std::string& message) {
  git({"add", "-A"});
  git({"commit", "-q", "-m", message});
  // Moves on after the commit, so the first is made at kBase and the second at kBase + 60.
  ++step_;
  return git({"rev-parse", "HEAD"});
}

}  // namespace zv::vcs::testing
