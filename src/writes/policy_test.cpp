/*
 * Checks which paths a project's policy closes to agents and to the index, and the exact reason
 * text given for each rule. Pattern matching is tested on its own; the other tests share a fixture
 * that makes a temporary project root, writes its settings file and can put a team policy in force
 * through fake team services. Cases then ask about paths relative to that root. The last test
 * follows the same rules through the path guard, the read route and a full index run. Shared hooks
 * are set before a fixture test and put back after it.
 */
#include "writes/policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/httprecorder.h"
#include "base/pathguard.h"
#include "base/settings.h"
#include "base/testing/files.h"
#include "base/testing/state_env.h"
#include "index/indexer.h"
#include "index/install.h"
#include "index/seams.h"
#include "index/store.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "web/reads.h"

namespace zv::writes {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using zv::testing::writeFile;

// Makes a file of exactly that many bytes, with its parent folders. The size rule looks at length,
// so the filler text is of no interest; binary mode keeps the count exact.
void writeSized(const std::string& path, size_t bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

TEST(PolicyMatch, PatternTable) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"secrets/", "secrets", true},
      {"secrets/", "secrets/a.txt", true},
      {"secrets/", "a/secrets/x.txt", true},
      {"secrets/", "a/mysecrets/x.txt", false},
      {"Secrets/", "secrets/a.txt", true},  // patterns are compared in lower case
      {"/build/", "build/out.bin", true},
      {"/build/", "src/build/out.bin", false},
      {"/Build/", "build", true},
      {"src/gen/", "src/gen/a.c", true},
      {"src/gen/", "x/src/gen/a.c", false},
      {"src\\gen\\", "src/gen/a.c", true},
      {"*.PEM", "keys/a.pem", true},
      {"*.pem", "keys/a.pem.txt", false},
      {"/top.txt", "deep/top.txt", true},
      {"docs/*.md", "docs/a.md", true},
      {"docs/*.md", "docs/sub/a.md", false},
      {"a?c.txt", "abc.txt", true},
      {"  ", "anything", false},
      {"", "anything", false},
  };
  // Pattern and path are printed on failure, since a row has no other name.
  for (const Case& c : cases)
    EXPECT_EQ(policyMatch(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
}

// A project root in a temporary folder with the real policy functions wired into the path guard
// and the indexer. A test picks the rules in force by calling settings() for the local file and
// team() for a team policy; either may be called again in mid-test.
class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = env_.tmp().sub("proj");
    fs::create_directories(root_);
    setPolicyDeniedReason(projectPolicyDenial);
    // The hooks are copied before the change, so that TearDown can restore them whole. Only the
    // deny hook is replaced; the others keep what was installed.
    saved_ = index::indexHooks();
    index::IndexHooks h = saved_;
    h.indexingDeniedIn = indexingDeniedIn;
    index::setIndexHooks(h);
  }
  // These hooks outlive the fixture object, so a test that left them set would carry its policy
  // into the next one.
  void TearDown() override {
    setPolicyDeniedReason(nullptr);
    index::setIndexHooks(saved_);
    projects::setTeamServices({});
  }
  // The settings file rewritten, with a modification time of its own so the
  // cache sees the change even when the size stays.
  void settings(const json& j) {
    writeFile(settingsPath(root_), j.dump());
    // The counter is raised before use: the first file gets 1,000,000,001 seconds, the second
    // 1,000,000,002, so no two rewrites within a test share a time.
    fs::last_write_time(settingsPath(root_),
                        fs::file_time_type(std::chrono::seconds(1'000'000'000 + ++stamps_)));
  }
  // Puts root_ under a team project with this policy. Two services have to agree for that: one
  // maps the root to the ids t1 and tp1, the other lists a project with the same ids that carries
  // the policy.
  void team(const projects::Policy45& p) {
    projects::TeamServices ts;
    // A local copy, so the lambda holds the text itself and not a pointer to the fixture.
    std::string root = root_;
    ts.teamProjectForRoot =
        [root](const std::string& r) -> std::optional<projects::TeamProjectRef> {
      if (r != root) return std::nullopt;
      return projects::TeamProjectRef{"t1", "tp1"};
    };
    ts.p43List = [p] {
      projects::AppProject43 a;
      a.team_id = "t1";
      a.project_id = "tp1";
      a.policy = p;
      // Deliberately not root_: the policy has to be found through the ids, as a comparison of
      // paths would fail here.
      a.path_local = "/elsewhere";
      return std::vector<projects::AppProject43>{a};
    };
    projects::setTeamServices(ts);
  }

  // The test's own run: the policy cache starts empty.
  projects::Services run_;
  // Declared after run_ and before env_, so the services object is in place while the environment
  // is built and is still there when it is torn down.
  projects::Services::Install installed_{run_};
  zv::testing::StateEnv env_;
  std::string root_;
  index::IndexHooks saved_;
  int stamps_ = 0;  // the settings file's modification times given so far
};

// Only the start of the text: an expectation adds the pattern and the closing bracket. The pattern
// appears as it was written in the policy, not in lower case.
const std::string kProtected = "[protected_path] a path protected by this project's policy (";
std::string dataReason(const std::string& pattern) {
  return "[data_excluded] data excluded from agents by this project's policy (" + pattern +
         ") \u2014 ask a member to share a sample";
}
// Takes the limit in force, which need not be the number in the settings: a setting of 0 is
// reported as 5.
std::string sizeReason(int mb) {
  return "[data_excluded] a data file larger than " + std::to_string(mb) +
         " MB excluded from agents by this project's policy \u2014 ask a member to share a sample";
}

// Runs through one policy after another on the same root, so the order of the blocks matters:
// files written for the size rule are used again further down.
TEST_F(PolicyTest, DenialTable) {
  projects::Policy45 teamPolicy;
  teamPolicy.ProtectedPaths = {"Secrets/"};
  // A local file that turns data exclusion on is ignored on a team project.
  settings({{"protected_paths", {"/Build/"}}, {"data_exclusion", true}});
  team(teamPolicy);
  // The build/ rows are denied by the local pattern and the secrets/ rows by the team's, which
  // shows that local protected paths add to a team policy. A leading "./" changes nothing.
  struct Case {
    std::string path, reason;
  } teamCases[] = {
      {"secrets/a.txt", kProtected + "Secrets/)"},
      {"Secrets/a.txt", kProtected + "Secrets/)"},
      {"a/secrets/x.txt", kProtected + "Secrets/)"},
      {"secrets", kProtected + "Secrets/)"},
      {"build/out.bin", kProtected + "/Build/)"},
      {"./Build/out.bin", kProtected + "/Build/)"},
      {"src/build/out.bin", ""},
      {"data/x.parquet", ""},
  };
  for (const Case& c : teamCases) {
    EXPECT_EQ(policyDeniedReason(root_, c.path), c.reason) << c.path;
    // The indexer gets a plain yes or no, which must be yes exactly when there is a reason text.
    EXPECT_EQ(index::indexingDeniedIn(root_, c.path), !c.reason.empty()) << c.path;
  }
  // Without team services the root is a local project again, and the local data rules count from
  // here on.
  projects::setTeamServices({});

  // Local data exclusion with an allow pattern and the size rule.
  settings({{"protected_paths", {"secret.parquet", "/Private/"}},
            {"data_exclusion", true},
            {"data_allow", {"/data/public/", "*.parquet"}},
            {"data_max_csv_mb", 5}});
  // 6u << 20 is 6,291,456 bytes, above the limit of 5 MB; 5u << 20 is 5,242,880, which equals it
  // and so passes.
  writeSized(root_ + "/Reports/Big.CSV", 6u << 20);
  writeSized(root_ + "/Reports/Limit.tsv", 5u << 20);
  writeSized(root_ + "/Data/Big.csv", 6u << 20);
  // Just the three files written above exist. The other rows are judged by path alone, and a
  // missing CSV passes because it has no size to compare.
  struct Case2 {
    std::string path, reason;
  } localCases[] = {
      {"Reports/Big.CSV", sizeReason(5)},
      {"Reports/Limit.tsv", ""},  // exactly the limit
      {"Reports/missing.csv", ""},
      {"Data/Big.csv", dataReason("/data/")},  // the data pattern comes before the size
      {"data/public/a.npy", ""},
      {"data/private/a.npy", dataReason("/data/")},
      {"datasets/x.txt", dataReason("/datasets/")},
      {"x/model.PKL", dataReason("*.pkl")},
      {"a.sqlite3", dataReason("*.sqlite3")},
      {"notes.parquet", ""},                               // allowed
      {"secret.parquet", kProtected + "secret.parquet)"},  // an allow never lifts protection
      {"private/a.txt", kProtected + "/Private/)"},
      {"src/main.c", ""},
  };
  for (const Case2& c : localCases) {
    EXPECT_EQ(policyDeniedReason(root_, c.path), c.reason) << c.path;
    EXPECT_EQ(index::indexingDeniedIn(root_, c.path), !c.reason.empty()) << c.path;
  }

  // A limit of 0 acts as 5; a larger one lets the file through.
  settings({{"data_exclusion", true}, {"data_max_csv_mb", 0}});
  // The 6 MB file from above is still on disk: too large at the fallback limit of 5, and let
  // through at 7.
  EXPECT_EQ(policyDeniedReason(root_, "Reports/Big.CSV"), sizeReason(5));
  settings({{"data_exclusion", true}, {"data_max_csv_mb", 7}});
  EXPECT_EQ(policyDeniedReason(root_, "Reports/Big.CSV"), "");
  // Data exclusion off: only protected paths deny.
  settings({{"protected_paths", {"*.key"}}});
  EXPECT_EQ(policyDeniedReason(root_, "Reports/Big.CSV"), "");
  EXPECT_EQ(policyDeniedReason(root_, "x.parquet"), "");
  EXPECT_EQ(policyDeniedReason(root_, "a/b.KEY"), kProtected + "*.key)");
  // A malformed file is an empty policy; the built-in rules stay.
  settings(json("not an object"));
  // The same kind of path was denied by "*.key" a moment ago, so this also shows that the old
  // policy is gone.
  EXPECT_EQ(policyDeniedReason(root_, "a/b.key"), "");
  EXPECT_TRUE(index::indexingDeniedIn(root_, ".git/config"));
  // A team policy's own data rules: on, with its patterns after the built-in ones.
  projects::Policy45 dataTeam;
  dataTeam.DataExclusion.Enabled = true;
  dataTeam.DataExclusion.Patterns = {"*.xlsx"};
  team(dataTeam);
  // The match ignores case, while the reason quotes the pattern as the team wrote it.
  EXPECT_EQ(policyDeniedReason(root_, "q/Sales.XLSX"), dataReason("*.xlsx"));
  // The team policy names no size limit, and 5 MB applies.
  EXPECT_EQ(policyDeniedReason(root_, "Reports/Big.CSV"), sizeReason(5));
}

// The walk form of the indexing deny test answers as the per-path one for
// every policy shape: none, protected paths only, local data exclusion (with
// allow patterns and the size rule), a team policy.
TEST_F(PolicyTest, WalkDenyTestAnswersAsThePerPathTest) {
  // One file over the limit and one of 1,024 bytes, so that the size rule has both answers to
  // give.
  writeSized(root_ + "/Reports/Big.CSV", 6u << 20);
  writeSized(root_ + "/Reports/Small.tsv", 1u << 10);
  // Besides plain hits and misses, the list holds spellings that two implementations could treat
  // differently: "./", backslashes, mixed case, padding, "..", "." and the empty path.
  const std::vector<std::string> paths = {"src/main.go",
                                          ".git/config",
                                          ".env",
                                          "./Secrets/a.txt",
                                          "a\\secrets\\b.txt",
                                          "secrets",
                                          "Build/out.bin",
                                          "src/build/x",
                                          "data/x.parquet",
                                          "data/public/a.npy",
                                          "x/model.PKL",
                                          "Reports/Big.CSV",
                                          "Reports/Small.tsv",
                                          "Reports/missing.csv",
                                          "private/a.txt",
                                          "a/b.KEY",
                                          "q/Sales.XLSX",
                                          ".",
                                          "",
                                          " padded ",
                                          "x/../Secrets/y"};
  projects::Policy45 teamPolicy;
  teamPolicy.ProtectedPaths = {"Secrets/"};
  teamPolicy.DataExclusion.Enabled = true;
  teamPolicy.DataExclusion.Patterns = {"*.xlsx"};
  // Kept as functions so that a policy is put in force only when its turn comes in the loop below.
  const std::vector<std::function<void()>> setups = {
      [&] { settings(json("not an object")); },
      [&] {
        settings({{"protected_paths", {"*.key", "Secrets/", "/Build/"}}});
      },
      [&] {
        settings({{"protected_paths", {"/Private/"}},
                  {"data_exclusion", true},
                  {"data_allow", {"/data/public/", "*.parquet"}},
                  {"data_max_csv_mb", 5}});
      },
      [&] { team(teamPolicy); },
  };
  for (size_t i = 0; i < setups.size(); ++i) {
    setups[i]();
    // Made after the setup has run, because it has to answer for the policy now in force.
    auto test = indexingDenyTestFor(root_);
    for (const std::string& p : paths)
      EXPECT_EQ(test(p), indexingDeniedIn(root_, p)) << "setup " << i << " path " << p;
    // A team policy left in place would also govern whatever follows the loop.
    projects::setTeamServices({});
  }
  // With no root there is no project policy, so Secrets/ is open; the built-in rule for .git holds
  // all the same.
  EXPECT_FALSE(indexingDenyTestFor("")("Secrets/a.txt"));
  EXPECT_TRUE(indexingDenyTestFor("")(".git/config"));
}

TEST_F(PolicyTest, SettingsChangesAreSeen) {
  settings({{"protected_paths", {"a/"}}});
  EXPECT_NE(policyDeniedReason(root_, "a/x"), "");
  // Rewritten without a cache reset: a new size is a new file.
  writeFile(settingsPath(root_), json{{"protected_paths", {"bb/"}}}.dump());
  // "bb/" makes the file one byte longer than "a/" did. It was written without settings(), so no
  // chosen modification time helps here.
  EXPECT_EQ(policyDeniedReason(root_, "a/x"), "");
  EXPECT_NE(policyDeniedReason(root_, "bb/x"), "");
  EXPECT_EQ(readLocalPolicy(root_).protectedPaths, std::vector<std::string>{"bb/"});
  fs::remove(settingsPath(root_));
  // A removed file counts as a change too: the cached patterns must not outlive it.
  EXPECT_EQ(policyDeniedReason(root_, "bb/x"), "");
}

// The readers of the path guard, the index and the read route see the policy.
TEST_F(PolicyTest, ReadersLeaveDeniedFilesOut) {
  settings({{"protected_paths", {"Secrets/"}}, {"data_exclusion", true}, {"data_max_csv_mb", 5}});
  writeFile(root_ + "/Secrets/key.txt", "top secret\n");
  writeFile(root_ + "/src/main.go", "package main\n\nfunc main() {}\n");
  writeSized(root_ + "/Reports/Big.CSV", 6u << 20);
  writeFile(root_ + "/data/rows.json", "[1]\n");
  writeFile(root_ + "/src/rows.json", "[1]\n");
  // The target is relative to the link's own folder, src, and so leads to Secrets/key.txt under
  // the root.
  fs::create_symlink("../Secrets/key.txt", root_ + "/src/link.txt");

  EXPECT_EQ(readDeniedReason(root_, "Secrets/key.txt"), kProtected + "Secrets/)");
  EXPECT_EQ(readDeniedReason(root_, "Reports/Big.CSV"), sizeReason(5));
  // A link to a protected file is denied for the place it lands.
  EXPECT_EQ(readDeniedReason(root_, "src/link.txt"), kProtected + "Secrets/)");
  // The cap of 1 MB is far above the file's 11 bytes, so the failure cannot come from its size.
  EXPECT_FALSE(readProjectFile(root_, "src/link.txt", 1 << 20).isOk());
  EXPECT_EQ(readDeniedReason(root_, "src/main.go"), "");

  // The read route answers the reason.
  projectsUpdate([&](const std::vector<AppProject>&) {
    // Registers the root under the id p1, which the route needs to find the project.
    return std::vector<AppProject>{{"p1", "Proj", root_, false}};
  });
  for (const std::string f : {"Secrets/key.txt", "Reports/Big.CSV"}) {
    web::Request r = web::Request::make("GET", "/api/project/p1/read?file=" + f);
    web::TestResponse w;
    web::apiRead(w, r, "p1");
    EXPECT_EQ(w.status(), 403) << f << " " << w.body;
    // The status is 403 for both files, so the tag in the body tells which rule refused.
    EXPECT_NE(w.body.find(f == "Secrets/key.txt" ? "[protected_path]" : "[data_excluded]"),
              std::string::npos)
        << w.body;
  }

  // A full index run leaves the denied files out.
  index::installIndexServices();
  // Read again after the install, so the deny hook is added to the hooks now in place and not to
  // an older copy.
  index::IndexHooks h = index::indexHooks();
  h.indexingDeniedIn = indexingDeniedIn;
  index::setIndexHooks(h);
  auto store = projects::registryGet(root_);
  ASSERT_TRUE(store.isOk()) << store.message();
  ASSERT_TRUE(index::enrichAndSave(root_, store.value()).isOk());
  EXPECT_TRUE(store.value()->getFile("src/main.go").isOk());
  // The same file name is indexed under src and left out under data: the folder decides, not the
  // name.
  EXPECT_TRUE(store.value()->getFile("src/rows.json").isOk());
  EXPECT_FALSE(store.value()->getFile("data/rows.json").isOk());
  EXPECT_FALSE(store.value()->getFile("Secrets/key.txt").isOk());
  EXPECT_FALSE(store.value()->getFile("Reports/Big.CSV").isOk());
  EXPECT_FALSE(store.value()->getFile("src/link.txt").isOk());
  // The store is closed while its project folder still exists, and the project list is emptied
  // again for later tests.
  projects::closeRegisteredStores(root_);
  projectsUpdate([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
}

}  // namespace
}  // namespace zv::writes
