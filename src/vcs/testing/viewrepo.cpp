#include "vcs/testing/viewrepo.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace zv::vcs::testing {

namespace fs = std::filesystem;

void isolateGit() {
  static std::string home;
  if (!home.empty()) return;
  std::string tmpl = (fs::temp_directory_path() / "zvgithome-XXXXXX").string();
  home = ::mkdtemp(tmpl.data());
  fs::create_directories(home + "/.config");
  std::ofstream(home + "/gitconfig") << "[user]\n\tname = Test Person\n\temail = test@example.com\n"
                                        "[init]\n\tdefaultBranch = main\n"
                                        "[advice]\n\tdetachedHead = false\n";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  ::setenv("GIT_CONFIG_GLOBAL", (home + "/gitconfig").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
}

ViewRepo::ViewRepo(bool init) {
  isolateGit();
  std::string tmpl = (fs::temp_directory_path() / "zvgitview-XXXXXX").string();
  tmp_ = ::mkdtemp(tmpl.data());
  root_ = tmp_ + "/repo";
  fs::create_directories(root_);
  if (init) git({"init", "-q", "-b", "main"});
}

ViewRepo::~ViewRepo() {
  std::error_code ec;
  fs::remove_all(tmp_, ec);
}

std::string ViewRepo::git(const std::vector<std::string>& args, const std::string& dir) {
  platform::ProcessSpec s;
  s.argv = {"git"};
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.workDir = dir.empty() ? root_ : dir;
  s.mergeStderr = true;
  std::string when = "@" + std::to_string(nextTime()) + " +0000";
  s.env = {{"GIT_AUTHOR_DATE", when}, {"GIT_COMMITTER_DATE", when}};
  s.timeout = std::chrono::seconds(30);
  auto r = platform::runProcess(s);
  EXPECT_TRUE(r.isOk() && r.value().ok())
      << "git " << (args.empty() ? "" : args[0]) << ": " << (r.isOk() ? r.value().out : r.message());
  std::string out = r.isOk() ? r.value().out : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

void ViewRepo::write(const std::string& rel, const std::string& content) {
  fs::path p = fs::path(root_) / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string ViewRepo::commit(const std::string& message) {
  git({"add", "-A"});
  git({"commit", "-q", "-m", message});
  ++step_;
  return git({"rev-parse", "HEAD"});
}

}  // namespace zv::vcs::testing
