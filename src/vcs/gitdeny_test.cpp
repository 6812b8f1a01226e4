// The read rule on the git views, over a repository made with real git: a
// table of secret files against every view, the sections of a patch, the
// marks of the lists.
#include "vcs/gitdeny.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/pathguard.h"
#include "vcs/gitfilediff.h"
#include "vcs/gitview.h"
#include "vcs/testing/viewrepo.h"

namespace zv::vcs {
namespace {

using testing::ViewRepo;

const std::string kKey =
    "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAAsecret-key-bytes\n-----END OPENSSH PRIVATE "
    "KEY-----\n";

TEST(GitDeny, SecretsOnEveryGitView) {
  ViewRepo repo;
  repo.write(".zorvane/settings.json", R"({"protected_paths": ["secret/"]})");
  repo.write("plain.txt", "before\n");
  repo.write(".env", "T=0\n");
  repo.write("deploy_key", "none yet\n");
  repo.write("secret/plan.txt", "p0\n");
  repo.commit("first");
  repo.write("plain.txt", "plain-visible\n");
  repo.write(".env", "T=env-secret\n");
  repo.write("deploy_key", kKey);
  repo.write("secret/plan.txt", "protected-plan\n");
  const std::string second = repo.commit("second");
  repo.write(".env.staging", "T=staging-secret\n");  // untracked
  repo.write("id_ed25519", kKey);                    // untracked
  repo.write("plain.txt", "plain-working\n");
  repo.write(".env", "T=env-working-secret\n");
  const std::string root = repo.root();
  // The project's protected paths (the policy the daemon installs at start).
  setPolicyDeniedReason([](const std::string&, const std::string& rel) {
    return rel.rfind("secret/", 0) == 0 ? std::string("[protected_path] a protected path")
                                        : std::string();
  });
  struct Reset {
    ~Reset() { setPolicyDeniedReason({}); }
  } reset;
  const char* secrets[] = {"env-secret", "secret-key-bytes", "protected-plan", "staging-secret",
                           "env-working-secret"};
  auto leaks = [&](const std::string& text) {
    for (const char* s : secrets)
      if (text.find(s) != std::string::npos) return std::string(s);
    return std::string();
  };
  for (const char* f : {".env", ".env.staging", "id_ed25519", "deploy_key", "secret/plan.txt"}) {
    GitFileDiffResult d = gitFileDiff(root, f, std::nullopt);
    ASSERT_TRUE(d.error) << f << ": " << d.answer.diff;
    EXPECT_EQ(d.error->reason, "denied") << f;
    EXPECT_NE(d.error->msg.find(std::string(f) + " is not shown: it is "), std::string::npos);
    for (const std::string ref : {std::string("working"), second}) {
      Result<std::string> g = gitDiff(root, ref, f);
      EXPECT_EQ(g.code(), StatusCode::permissionDenied) << f << " " << ref;
    }
  }
  // The whole change keeps the plain file and screens every secret section.
  for (const std::string ref : {std::string("working"), second}) {
    Result<std::string> all = gitDiff(root, ref, "");
    ASSERT_TRUE(all.isOk()) << all.message();
    EXPECT_EQ(leaks(*all), "") << ref << ":\n" << *all;
    EXPECT_NE(all->find("plain-"), std::string::npos) << *all;
    EXPECT_NE(all->find("\ndenied: .env is not shown: it is a .env file"), std::string::npos)
        << *all;
  }
  // A plain file keeps its answer.
  GitFileDiffResult plain = gitFileDiff(root, "plain.txt", std::nullopt);
  ASSERT_FALSE(plain.error);
  EXPECT_NE(plain.answer.diff.find("+plain-working"), std::string::npos);
  // Lists keep denied files, marked.
  Result<GitStatus> st = gitStatus(root);
  ASSERT_TRUE(st.isOk());
  markDeniedFiles(root, st->untracked);
  markDeniedFiles(root, st->unstaged);
  for (const GitFile& f : st->untracked)
    EXPECT_EQ(f.denied.empty(), f.path != ".env.staging" && f.path != "id_ed25519") << f.path;
  for (const GitFile& f : st->unstaged)
    EXPECT_EQ(f.denied.empty(), f.path == "plain.txt") << f.path;
  EXPECT_EQ(toJSON(st->untracked.front()).contains("denied"),
            !st->untracked.front().denied.empty());
}

TEST(GitDeny, PatchSections) {
  ViewRepo repo(false);
  const std::string root = repo.root();
  const std::string head = "commit 1\n\n";
  const std::string plain =
      "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n+x\n";
  struct Case {
    std::string patch, want;
  } cases[] = {
      {head + plain, head + plain},
      {"diff --git a/.env b/.env\n--- a/.env\n+++ b/.env\n@@ -1 +1 @@\n+T=1\n" + plain,
       "diff --git a/.env b/.env\ndenied: .env is not shown: it is a .env file (it holds "
       "secrets)\n" +
           plain},
      // Another prefix (diff.noprefix, mnemonic prefixes) hides nothing.
      {"diff --git .env .env\n--- .env\n+++ .env\n@@ -1 +1 @@\n+T=1\n",
       "diff --git .env .env\ndenied: .env is not shown: it is a .env file (it holds secrets)\n"},
      {"diff --git c/x/id_rsa w/x/id_rsa\n--- c/x/id_rsa\n+++ w/x/id_rsa\n@@ -1 +1 @@\n+k\n",
       "diff --git c/x/id_rsa w/x/id_rsa\ndenied: x/id_rsa is not shown: it is an SSH private "
       "key\n"},
      // A rename into a secret name, and a key by its text alone.
      {"diff --git a/k.txt b/.env.prod\nsimilarity index 100%\nrename from k.txt\nrename to "
       ".env.prod\n",
       "diff --git a/k.txt b/.env.prod\ndenied: .env.prod is not shown: it is a .env file (it "
       "holds secrets)\n"},
      {"diff --git a/notes.txt b/notes.txt\n--- a/notes.txt\n+++ b/notes.txt\n@@ -0,0 +1 @@\n+" +
           kKey,
       "diff --git a/notes.txt b/notes.txt\ndenied: notes.txt is not shown: it is " +
           std::string(kPrivateKeyTextReason) + "\n"},
      {"", ""},
      {"fatal: bad revision\n", "fatal: bad revision\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(screenPatch(root, c.patch), c.want) << c.patch;
}

}  // namespace
}  // namespace zv::vcs
