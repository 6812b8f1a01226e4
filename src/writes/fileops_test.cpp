/*
 * Drives file delete, move and copy end to end through fileOpViaPipeline, and once through the
 * HTTP handler apiFileOp, against a small indexed project holding a.py and b.py. After an
 * operation the tests compare the exact answer text or its prefix, and then the traces it left:
 * files on disk, index records, audit rows, the run's backup archive. Refusals are checked for
 * what they must not touch as much as for their wording. The rename step, the team locks and the
 * Perforce client are replaced by fakes, so failures and call order can be produced at will.
 */
#include "writes/fileops.h"

#include <errno.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/httprecorder.h"
#include "base/json.h"
#include "base/settings.h"
#include "index/indexer.h"
#include "index/install.h"
#include "index/testing/env.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "vcs/testing/fakep4.h"
#include "writes/agentmsg.h"
#include "writes/audit.h"
#include "writes/backup.h"
#include "writes/oproute.h"
#include "writes/testing/fileops.h"

namespace zv::writes {
namespace {

namespace fs = std::filesystem;
using index::testing::readFile;
using index::testing::writeFile;

// GoogleTest builds a new fixture for each test, so files, index, audit rows and installed fakes
// begin afresh. Tests may therefore delete or move a.py and b.py without restoring them.
class FileOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    index::installIndexServices();
    // Registers the root under the id "p1", which the route test passes to apiFileOp; an id not in
    // this list, such as "nope", gets 404.
    projectsUpdate([&](const std::vector<AppProject>&) {
      return std::vector<AppProject>{{"p1", "proj", root(), false}};
    });
    writeFile(root() + "/a.py", "def a():\n    return 1\n");
    writeFile(root() + "/b.py", "def b():\n    return 2\n");
    auto st = projects::registryGet(root());
    ASSERT_TRUE(st.isOk()) << st.status().message();
    st_ = *st;
    // The index has to hold a.py before a test starts, otherwise the move test's check that its
    // record disappeared would pass without proving anything.
    ASSERT_TRUE(index::enrichAndSave(root(), st_).isOk());
  }
  const std::string& root() const { return env_.root(); }
  // Deletes use path, moves and copies use from and to; the unused ones are passed empty. The flag
  // sets both recursive and overwrite, so true means "delete the folder" or "replace the
  // destination" depending on op. The run id is fixed so that zip() can look up the same run.
  FileOpResult run(const std::string& op, const std::string& path, const std::string& from,
                   const std::string& to, bool flag = false) {
    FileOpRequest req;
    req.op = op;
    req.path = path;
    req.from = from;
    req.to = to;
    req.agent = "otter";
    req.runID = "run1";
    req.recursive = flag;
    req.overwrite = flag;
    return fileOpViaPipeline(root(), st_, req);
  }
  std::string zip() const { return findRunZip(root(), "run1"); }

  // The test's own run: the tables it keeps start empty.
  projects::Services run_;
  // Declared after run_ because it takes a reference to it, and before env_ and st_ because
  // members are destroyed in reverse order: the store and the environment go while the services
  // are still installed.
  projects::Services::Install installed_{run_};
  index::testing::IndexEnv env_;
  index::StorePtr st_;
};

TEST_F(FileOpsTest, CrossDeviceMoveKeepsTheDestination) {
  // Fails the way rename(2) does, -1 with errno set, because the answer's "Invalid cross-device
  // link" is the system's text for EXDEV.
  setFileOpRename([](const char*, const char*) {
    errno = EXDEV;
    return -1;
  });
  // b.py already exists, so overwrite must be true for the move to get as far as the rename.
  FileOpResult r = run("file_move", "", "a.py", "b.py", true);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.answer,
            "file_move: move of a.py to b.py failed: Invalid cross-device link. Nothing "
            "moved.");
  EXPECT_EQ(readFile(root() + "/b.py"), "def b():\n    return 2\n");
  EXPECT_EQ(readFile(root() + "/a.py"), "def a():\n    return 1\n");
  EXPECT_TRUE(r.paths.empty());
  EXPECT_TRUE(readAgentChanges(root(), "").empty());
}

// The source is given as " a.py " and comes back as "a.py" in the answer, the paths and the audit
// row, so surrounding blanks are trimmed. The folder pkg/new does not exist beforehand; the move
// creates it.
TEST_F(FileOpsTest, MoveUpdatesTheIndexAndAuditsOneRow) {
  FileOpResult r = run("file_move", "", " a.py ", "pkg/new/a2.py");
  ASSERT_TRUE(r.ok) << r.answer;
  // rfind(text, 0) can match only at position 0, so comparing it with 0 is a prefix test; whatever
  // follows the sentence is left open.
  EXPECT_EQ(r.answer.rfind("\xE2\x9C\x85 moved a.py \xE2\x86\x92 pkg/new/a2.py (as 'otter', both "
                           "paths backed up, index updated).",
                           0),
            0u);
  EXPECT_EQ(r.paths, (std::vector<std::string>{"a.py", "pkg/new/a2.py"}));
  EXPECT_FALSE(st_->cachedFile("a.py"));
  EXPECT_TRUE(st_->cachedFile("pkg/new/a2.py"));
  auto rows = readAgentChanges(root(), "");
  ASSERT_EQ(rows.size(), 1u);
  // A move is recorded under its source with the destination in Detail; a copy is the other way
  // round, recorded under its destination.
  EXPECT_EQ(rows[0].Path, "a.py");
  EXPECT_EQ(rows[0].Action, "move");
  EXPECT_EQ(rows[0].Detail, "to pkg/new/a2.py");
}

TEST_F(FileOpsTest, CopyKeepsTheSourcesPermissionBits) {
  writeFile(root() + "/run.sh", "#!/bin/sh\necho hi\n");
  writeFile(root() + "/secret.txt", "s\n");
  ::chmod((root() + "/run.sh").c_str(), 0755);
  ::chmod((root() + "/secret.txt").c_str(), 0600);
  // With the common umask 022 a newly created file would get 0644. Neither 0755 nor 0600 equals
  // that, so a copy that ignored its source's mode would fail in both rounds.
  for (auto [src, dst, mode] :
       {std::tuple{"run.sh", "bin2/run.sh", 0755}, std::tuple{"secret.txt", "secret2.txt", 0600}}) {
    FileOpResult r = run("file_copy", "", src, dst);
    ASSERT_TRUE(r.ok) << r.answer;
    EXPECT_EQ(r.paths, std::vector<std::string>{dst});
    struct stat st {};
    ASSERT_EQ(::stat((root() + "/" + dst).c_str(), &st), 0);
    // st_mode also carries the file type: a regular file with 0755 reads as 0100755, and the mask
    // leaves 0755.
    EXPECT_EQ(st.st_mode & 0777, static_cast<mode_t>(mode)) << dst;
    EXPECT_EQ(readFile(root() + "/" + dst), readFile(root() + "/" + src));
  }
  auto rows = readAgentChanges(root(), "");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Action, "copy");
  EXPECT_EQ(rows[0].Path, "bin2/run.sh");
  EXPECT_EQ(rows[0].Detail, "from run.sh");
}

// Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
// regression would show as a hanging test rather than a failed expectation.
TEST_F(FileOpsTest, FifosAnswerAtOnce) {
  fs::create_directories(root() + "/d");
  writeFile(root() + "/d/x.txt", "x");
  ASSERT_EQ(::mkfifo((root() + "/p.fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((root() + "/d/q.fifo").c_str(), 0644), 0);
  FileOpResult copy = run("file_copy", "", "p.fifo", "p2.txt");
  EXPECT_EQ(copy.answer,
            "file_copy: cannot read p.fifo: read file " + root() + "/p.fifo: not a regular file")
      << copy.answer;
  // Deleting a single file needs its backup first. The FIFO cannot be backed up, so the delete
  // stops there and the entry stays.
  FileOpResult del = run("file_delete", "p.fifo", "", "");
  EXPECT_FALSE(del.ok);
  EXPECT_NE(del.answer.find("could not back up p.fifo before deleting"), std::string::npos)
      << del.answer;
  // One irregular entry refuses the whole folder, and d/x.txt must survive: the contents are
  // examined before anything is removed.
  FileOpResult folder = run("file_delete", "d", "", "", true);
  EXPECT_EQ(folder.answer,
            "file_delete: refusing to delete d \xE2\x80\x94 not a regular file: d/q.fifo. Nothing "
            "was deleted.");
  EXPECT_TRUE(fs::exists(root() + "/p.fifo"));
  EXPECT_TRUE(fs::exists(root() + "/d/x.txt"));
}

TEST_F(FileOpsTest, FolderDeleteStopsAtReadDeniedFiles) {
  writeFile(root() + "/config/app.yml", "a: 1\n");
  writeFile(root() + "/config/.env", "TOKEN=x\n");
  FileOpResult r = run("file_delete", "config/", "", "", true);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.answer.rfind("file_delete: refusing to delete config \xE2\x80\x94 it contains "
                           "config/.env, which is protected: a .env file",
                           0),
            0u)
      << r.answer;
  EXPECT_TRUE(fs::exists(root() + "/config/.env"));
  EXPECT_TRUE(fs::exists(root() + "/config/app.yml"));
  // No archive for run1 shows that the refusal came before the backup, so the content of .env was
  // not copied into one.
  EXPECT_EQ(zip(), "");
}

TEST_F(FileOpsTest, GateAndIdentityComeFirst) {
  FileOpRequest req;
  req.op = "file_delete";
  req.path = "a.py";
  // An agent name made only of blanks counts as missing.
  req.agent = "  ";
  FileOpResult r = fileOpViaPipeline(root(), st_, req);
  EXPECT_EQ(r.answer.rfind("file_delete: agent required:", 0), 0u) << r.answer;
  req.agent = "otter";
  req.op = "file_rename";
  EXPECT_EQ(fileOpViaPipeline(root(), st_, req).answer, "unknown file operation: file_rename");
  EXPECT_TRUE(fs::exists(root() + "/a.py"));
}

TEST_F(FileOpsTest, TheRouteAnswersWaitingMessagesFirstAndThePaths) {
  // Leaves a message waiting before the request; the route puts it in front of the operation's own
  // answer, separated by a blank line.
  agentMsgPostOpt(root(), "zorvane", "", "verify is red", std::chrono::seconds(0), "", {}, false);
  web::TestResponse w;
  web::Request r = web::Request::make("POST", "/api/project/p1/file-copy");
  r.setBody(R"({"from":"a.py","to":"c.py","agent":"otter"})");
  apiFileOp(w, r, "p1", "file-copy");
  ASSERT_EQ(w.status(), 200) << w.body;
  Json j = parseJSON(w.body).value();
  EXPECT_EQ(j["ok"], true);
  const std::string msg = j["message"].get<std::string>();
  EXPECT_EQ(msg.rfind("\xF0\x9F\x93\xAC 1 message(s) from other agents", 0), 0u) << msg;
  EXPECT_NE(msg.find("[zorvane] verify is red\n\n\xE2\x9C\x85 copied a.py \xE2\x86\x92 c.py"),
            std::string::npos)
      << msg;
  EXPECT_EQ(encodeJSON(j["paths"]), R"(["c.py"])");

  struct Case {
    const char* body;
    int status;
    const char* part;
  };
  // A body that is not an object, or has a field of the wrong type, is a 400. A well-formed
  // request that the operation refuses is still a 200 with the refusal as text, and a wrong key
  // such as "owner" is named in it.
  for (const Case& c :
       {Case{"[1]", 400, "invalid JSON body"},
        Case{R"({"path":3,"agent":"otter"})", 400, "invalid JSON body"},
        Case{R"({"path":"a.py","owner":"otter"})", 200, "file_delete: you passed 'owner'"},
        Case{R"({"path":"a.py"})", 200, "file_delete: agent required"}}) {
    web::TestResponse w2;
    web::Request r2 = web::Request::make("POST", "/api/project/p1/file-delete");
    r2.setBody(c.body);
    apiFileOp(w2, r2, "p1", "file-delete");
    EXPECT_EQ(w2.status(), c.status) << c.body;
    EXPECT_NE(w2.body.find(c.part), std::string::npos) << w2.body;
  }
  web::TestResponse w3;
  web::Request r3 = web::Request::make("POST", "/api/project/nope/file-delete");
  r3.setBody("{}");
  apiFileOp(w3, r3, "nope", "file-delete");
  EXPECT_EQ(w3.status(), 404);
  EXPECT_TRUE(fs::exists(root() + "/a.py"));
}

TEST_F(FileOpsTest, TheCooperativeTeamLockCoversEveryChangedPath) {
  // Shared ownership, because the callbacks copied into the installed team services each keep a
  // reference to the log.
  auto log = std::make_shared<std::vector<std::string>>();
  auto install = [&](std::string holderOf, std::string error = "") {
    projects::TeamServices ts;
    ts.teamLockingActive = [](const std::string&) { return true; };
    ts.teamTryLock = [log, holderOf, error](const std::string&, const std::string& p) {
      log->push_back("try " + p);
      projects::TeamLockTry t;
      // Each path is granted except holderOf: with "c.py", a.py is held and c.py belongs to Ann;
      // with "" every path is granted. In the failing-service case held is therefore true while
      // error is set, so the expected refusal shows that error is looked at first.
      t.held = p != holderOf;
      t.holder = t.held ? "me@x.org" : "Ann";
      t.error = error;
      return t;
    };
    ts.teamReleaseMyLock = [log](const std::string&, const std::string& p) {
      log->push_back("release " + p);
      return Status::ok();
    };
    ts.teamReleaseAfterWrite = [log](const std::string&, const std::string& p) {
      log->push_back("after " + p);
    };
    projects::setTeamServices(ts);
    log->clear();
  };
  using V = std::vector<std::string>;
  // A colleague edits the destination: the source's lock goes back, nothing moves.
  install("c.py");
  FileOpResult r = run("file_move", "", "a.py", "c.py");
  EXPECT_EQ(r.answer,
            "\xE2\x9B\x94 Ann is editing c.py right now \xE2\x80\x94 wait until they release the "
            "lock (cooperative team lock).");
  // Only a.py is released, since c.py was never obtained.
  EXPECT_EQ(*log, (V{"try a.py", "try c.py", "release a.py"}));
  EXPECT_TRUE(fs::exists(root() + "/a.py"));
  EXPECT_FALSE(fs::exists(root() + "/c.py"));
  // The lock service fails.
  install("", "lock service down");
  EXPECT_EQ(run("file_delete", "b.py", "", "").answer,
            "file_delete: lock service down \xE2\x80\x94 nothing was changed.");
  EXPECT_TRUE(fs::exists(root() + "/b.py"));
  // A move that lands hands both locks to the after-write release.
  install("");
  ASSERT_TRUE(run("file_move", "", "a.py", "c.py").ok);
  EXPECT_EQ(*log, (V{"try a.py", "try c.py", "after a.py", "after c.py"}));
  // An operation that fails after the locks were taken releases them at once.
  install("");
  // A copy changes only its destination, so b.py is not locked. c.py is there from the move just
  // above.
  FileOpResult taken = run("file_copy", "", "b.py", "c.py");  // c.py exists, no overwrite
  EXPECT_FALSE(taken.ok);
  EXPECT_EQ(*log, (V{"try c.py", "release c.py"}));
  // No team: no lock is asked for.
  projects::setTeamServices({});
  log->clear();
  EXPECT_TRUE(run("file_delete", "b.py", "", "").ok);
  EXPECT_TRUE(log->empty());
}

TEST_F(FileOpsTest, PerforceChecksEveryChangedPathAndOpensTheDestination) {
  writeFile(root() + "/.p4config", "P4PORT=ssl:p4:1666\nP4CLIENT=ws\n");
  vcs::testing::FakeP4 p4;
  const std::string known =
      "... depotFile //depot/x\n... headRev 3\n... headAction edit\n... headType text\n";
  auto fstat = [&](const std::string& rel) {
    // The fake matches on the complete argument list, so the flags and the absolute path must be
    // exactly what the code under test passes.
    return std::vector<std::string>{"-ztag", "fstat", "-Ol", root() + "/" + rel};
  };
  auto calls = [&] {
    std::vector<std::string> v;
    for (const auto& c : p4.calls())
      v.push_back(c.line());
    return v;
  };
  p4.answer(fstat("a.py"), known + "... otherLock\n... ... otherLock0 bob@bobws\n");
  p4.answer(fstat("b.py"), known);
  // Locked by someone else: refused whatever the operation.
  for (auto [op, path, from, to] :
       {std::tuple{"file_delete", "a.py", "", ""}, std::tuple{"file_move", "", "a.py", "z.py"},
        std::tuple{"file_copy", "", "b.py", "a.py"}}) {
    // a.py is a changed path in all three cases: deleted, moved away, overwritten. The flag is
    // true so that its existence is not the reason for the refusal.
    FileOpResult r = run(op, path, from, to, true);
    EXPECT_EQ(r.answer.rfind("\xE2\x9B\x94 [p4_locked] a.py is locked in Perforce by bob", 0), 0u)
        << op << ": " << r.answer;
  }
  EXPECT_TRUE(fs::exists(root() + "/a.py"));
  EXPECT_FALSE(fs::exists(root() + "/z.py"));
  // A copy over a known file opens it for edit first; a new one is added after.
  p4.clearCalls();
  ASSERT_TRUE(run("file_copy", "", "a.py", "b.py", true).ok);
  const std::string b = root() + "/b.py";
  // a.py is still locked by bob, yet the copy succeeds and Perforce is not asked about it, because
  // a source is only read.
  EXPECT_EQ(calls(), (std::vector<std::string>{"-ztag fstat -Ol " + b, "edit " + b}));
  p4.clearCalls();
  ASSERT_TRUE(run("file_copy", "", "a.py", "n.py").ok);
  const std::string n = root() + "/n.py";
  // No answer was prepared for n.py, so it is not known to the depot: no edit precedes the copy,
  // and an add follows it.
  EXPECT_EQ(calls(), (std::vector<std::string>{"-ztag fstat -Ol " + n, "add " + n}));
}

}  // namespace
}  // namespace zv::writes
