/*
 * Gives the tests a fixed git environment and small helpers that run real git in it. A static
 * initialiser registers the environment with gtest, whose SetUp writes the global configuration
 * and overrides the variables before the first test. git() and gitAt() both go through runGit, and
 * the repository helpers are built on git(), stopping at the first command that fails.
 */
#include "vcs/testing/gitenv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "base/testing/state_env.h"
#include "platform/process.h"

namespace zv::vcs::testing {

namespace {

// Empty until SetUp has run, so globalGitConfig() is of no use in static initialisers.
std::string gGlobalConfig;

// Git's raw date form, seconds and zone: 1704164645 gives "1704164645 +0000". The fixed zone keeps
// commits independent of the machine's time zone.
std::string dateText(int64_t t) {
  return std::to_string(t) + " +0000";
}

class GitTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // A death test's child (gtest runs the binary again for it) dies without
    // its tear-down: its folder goes inside the parent's, which the parent
    // removes at its own.
    const char* parentConfig = ::getenv("GIT_CONFIG_GLOBAL");
    if (!GTEST_FLAG_GET(internal_run_death_test).empty() && parentConfig && *parentConfig)
      env_.push_back(std::make_unique<zv::testing::ScopedEnv>(
          "TMPDIR", std::filesystem::path(parentConfig).parent_path().string()));
    // Comes after the TMPDIR override above, so that a death test's child creates its folder
    // inside the parent's.
    state_ = std::make_unique<zv::testing::StateEnv>();
    gGlobalConfig = state_->tmp().sub("gitconfig");
    std::ofstream(gGlobalConfig)
        << "[init]\n\tdefaultBranch = main\n"
           "[commit]\n\tgpgsign = false\n"
           "[tag]\n\tgpgsign = false\n"
           "[user]\n\tname = Test Person\n\temail = test@example.invalid\n";
    // std::nullopt clears a variable instead of setting it to an empty text.
    const std::vector<std::pair<const char*, std::optional<std::string>>> vars = {
        {"GIT_CONFIG_GLOBAL", gGlobalConfig},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_AUTHOR_NAME", "Test Person"},
        {"GIT_AUTHOR_EMAIL", "test@example.invalid"},
        {"GIT_COMMITTER_NAME", "Test Person"},
        {"GIT_COMMITTER_EMAIL", "test@example.invalid"},
        {"GIT_AUTHOR_DATE", dateText(kFixedDate)},
        {"GIT_COMMITTER_DATE", dateText(kFixedDate)},
        {"GIT_DIR", std::nullopt},
        {"GIT_WORK_TREE", std::nullopt},
        {"GIT_INDEX_FILE", std::nullopt},
        {"GIT_SSH", std::nullopt},
        {"GIT_SSH_COMMAND", std::nullopt},
        {"GIT_TERMINAL_PROMPT", std::nullopt},
        {"GIT_EDITOR", "true"},
        {"SUDO_UID", std::nullopt},
        {"LANG", "C"},
        {"LC_ALL", "C"},
    };
    for (const auto& [name, value] : vars)
      env_.push_back(std::make_unique<zv::testing::ScopedEnv>(name, value));
  }
  void TearDown() override {
    // The overrides are undone first, while the folder that GIT_CONFIG_GLOBAL points into still
    // exists.
    env_.clear();
    state_.reset();
  }

 private:
  std::unique_ptr<zv::testing::StateEnv> state_;
  std::vector<std::unique_ptr<zv::testing::ScopedEnv>> env_;
};

// gtest takes ownership of the environment, so it is not deleted here. Registration has to happen
// before RUN_ALL_TESTS, which static initialisation ensures.
[[maybe_unused]] ::testing::Environment* const kGitEnv =
    ::testing::AddGlobalTestEnvironment(new GitTestEnvironment);

GitRun runGit(const std::string& dir, const std::vector<std::string>& args,
              std::optional<int64_t> at) {
  platform::ProcessSpec spec;
  spec.argv.push_back("git");
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.workDir = dir;
  spec.mergeStderr = true;
  spec.timeout = std::chrono::seconds(30);
  // Overrides both dates for this child alone; without a time the fixed dates of SetUp apply.
  if (at) {
    spec.env.emplace_back("GIT_AUTHOR_DATE", dateText(*at));
    spec.env.emplace_back("GIT_COMMITTER_DATE", dateText(*at));
  }
  auto r = platform::runProcess(spec);
  GitRun g;
  if (!r) {
    // Git could not be run: exit keeps its -1, so ok() is false, and out carries the reason.
    g.out = r.message();
    return g;
  }
  // A run past the 30 s limit reports -1 whatever exit code the child left.
  g.exit = r->timedOut ? -1 : r->exitCode;
  g.out = std::move(r->out);
  return g;
}

}  // namespace

std::string globalGitConfig() {
  return gGlobalConfig;
}

GitRun git(const std::string& dir, const std::vector<std::string>& args) {
  return runGit(dir, args, std::nullopt);
}

GitRun gitAt(const std::string& dir, int64_t unixTime, const std::vector<std::string>& args) {
  return runGit(dir, args, unixTime);
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // An existing file is replaced, not appended to.
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool initRepo(const std::string& dir, const std::string& commit) {
  std::filesystem::create_directories(dir);
  if (!git(dir, {"init", "-q"}).ok()) return false;
  // Without a file name the repository has no commit yet, so HEAD names a branch that does not
  // exist.
  if (commit.empty()) return true;
  writeFile(dir + "/" + commit, "hello\n");
  return commitAll(dir, "first");
}

// False also when nothing has changed, because git commit then exits with an error.
bool commitAll(const std::string& dir, const std::string& msg) {
  return git(dir, {"add", "-A"}).ok() && git(dir, {"commit", "-q", "-m", msg}).ok();
}

// The repository needs at least one commit, or the push of HEAD fails. Pass bare as an absolute
// path: it is used from the test's own folder and again from inside repo.
bool addBareOrigin(const std::string& repo, const std::string& bare) {
  std::filesystem::create_directories(bare);
  return git(bare, {"init", "-q", "--bare"}).ok() &&
         git(repo, {"remote", "add", "origin", bare}).ok() &&
         git(repo, {"push", "-q", "-u", "origin", "HEAD"}).ok();
}

}  // namespace zv::vcs::testing
