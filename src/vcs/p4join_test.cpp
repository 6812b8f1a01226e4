/*
 * Exercises the way from a project description to a joined Perforce workspace: the client name,
 * the text of the client form, and the join that runs p4. The first two tests compare the results
 * of plain string calls. The fixture tests call p4CloneJoin against a FakeP4, which records the
 * arguments, standard input, folder and environment of a call and can be told to fail one. A join
 * that goes through leaves two recorded calls, `client -i` and then `sync -q`, and a .p4config in
 * the folder. The number of calls therefore shows how far a refused join got.
 */
#include "vcs/p4join.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/hash.h"
#include "base/testing/state_env.h"
#include "vcs/p4run.h"
#include "vcs/testing/fakep4.h"

namespace zv::vcs {
namespace {

using testing::FakeP4;
using testing::FakeP4Call;
using zv::testing::ScopedEnv;
using zv::testing::slurp;
using zv::testing::TempDir;

// Works out the expected suffix apart from the code under test: the host name in lower case,
// hashed, cut to the first six hex digits.
std::string hostDigest() {
  // The buffer is zeroed and gethostname gets one byte less than its size, so the name is
  // terminated even when it fills the space.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string h(host);
  for (char& c : h)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return sha256Hex(h).substr(0, 6);
}

TEST(P4Join, ClientNameCleansTheIdAndEndsWithTheHostDigest) {
  // The blank and the slash of the id each become a dash: "Game Art/2" gives "Game-Art-2".
  EXPECT_EQ(p4ClientName("Game Art/2"), "zorvane-Game-Art-2-" + hostDigest());
  // The name must come out the same on each call, because the opened-files route computes it again
  // to recognise this machine's own client.
  EXPECT_EQ(p4ClientName("Game Art/2"), p4ClientName("Game Art/2"));
  // The digits depend on the host name alone, in any letter case.
  EXPECT_EQ(p4ClientNameFor("a..b__c--d", "Build-Host.Example"), "zorvane-a-b__c--d-52a933");
  // The host is the one above in lower case, so the same six digits must follow. In the case above
  // the run of two dots shrinks to one dash, while the doubled underscore and the doubled dash
  // stay.
  EXPECT_EQ(p4ClientNameFor("x", "build-host.example"), "zorvane-x-52a933");
}

TEST(P4Join, ClientFormByteForByte) {
  // With no stream the form gets a View that maps the depot path to the same tree under the
  // client. The whole text is compared, so a changed option, line order or tab fails here.
  EXPECT_EQ(p4ClientSpec("zorvane-g-abc123", "ann", "/work/game", "", "//depot/game/..."),
            "Client: zorvane-g-abc123\n"
            "Owner: ann\n"
            "Root: /work/game\n"
            "Options: noallwrite noclobber nocompress unlocked nomodtime normdir\n"
            "LineEnd: local\n"
            "View:\n"
            "\t//depot/game/... //zorvane-g-abc123/...\n");
  // An empty user drops the Owner line. A stream takes the place of the whole View, and the depot
  // path passed beside it leaves no trace in the form.
  EXPECT_EQ(p4ClientSpec("zorvane-g-abc123", "", "/work/game", "//game/main", "//ignored/..."),
            "Client: zorvane-g-abc123\n"
            "Root: /work/game\n"
            "Options: noallwrite noclobber nocompress unlocked nomodtime normdir\n"
            "LineEnd: local\n"
            "Stream: //game/main\n");
  // A depot path with a blank is quoted, or p4 would read two mapping sides.
  EXPECT_EQ(p4ClientSpec("c", "", "/w", "", "//depot/my game/..."),
            "Client: c\nRoot: /w\n"
            "Options: noallwrite noclobber nocompress unlocked nomodtime normdir\n"
            "LineEnd: local\nView:\n\t\"//depot/my game/...\" //c/...\n");
}

// Gives a test an empty folder to join and a fake p4, with the Perforce variables of the machine
// running the test taken out of the environment.
class P4JoinFake : public ::testing::Test {
 protected:
  void SetUp() override {
    // canonical() resolves links in the temporary path, so that folder_ has the same spelling as
    // the working folder recorded for a call.
    folder_ = std::filesystem::canonical(tmp_.path()).string() + "/game";
    std::filesystem::create_directories(folder_);
  }
  // The defaults describe a valid project with a depot path and no stream. A test passes just the
  // fields up to the one it is about. The id is the one hostDigest's first test uses, so the
  // client name can be computed with p4ClientName.
  P4Project project(std::string url = "ssl:perforce.example:1666",
                    std::string path = "//depot/game/...", std::string stream = "") {
    return P4Project{"Game Art/2", std::move(url), std::move(path), std::move(stream)};
  }
  FakeP4 p4_;
  TempDir tmp_;
  // Without this a P4USER set on the machine would become the user of joins that give none, and
  // the test without a user would fail.
  ScopedEnv noUser_{"P4USER", std::nullopt};
  ScopedEnv noPort_{"P4PORT", std::nullopt};
  ScopedEnv noClient_{"P4CLIENT", std::nullopt};
  std::string folder_;
};

TEST_F(P4JoinFake, JoinCreatesTheClientWritesTheConfigAndSyncs) {
  const std::string client = p4ClientName("Game Art/2");
  P4JoinResult r = p4CloneJoin(folder_, "  ann  ", project());
  ASSERT_TRUE(r.ok()) << r.status << " " << r.code << " " << r.message;

  std::vector<FakeP4Call> calls = p4_.calls();
  // A fatal check, because the lines below index calls[0] and calls[1].
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].line(), "client -i");
  EXPECT_EQ(calls[0].stdinText, p4ClientSpec(client, "ann", folder_, "", "//depot/game/..."));
  EXPECT_EQ(calls[0].cwd, folder_);
  EXPECT_EQ(calls[0].p4config, ".p4config");
  EXPECT_EQ(calls[0].pwd, folder_);
  // The client call gets port, client and user through its environment, so it does not depend on a
  // .p4config that an earlier join may have left in the folder.
  EXPECT_EQ(calls[0].p4port, "ssl:perforce.example:1666");
  EXPECT_EQ(calls[0].p4client, client);
  EXPECT_EQ(calls[0].p4user, "ann");

  EXPECT_EQ(calls[1].line(), "sync -q");
  EXPECT_EQ(calls[1].cwd, folder_);
  EXPECT_EQ(calls[1].p4config, ".p4config");
  EXPECT_EQ(calls[1].stdinText, "");
  EXPECT_FALSE(calls[1].p4port);  // the sync reads the workspace's .p4config
  EXPECT_FALSE(calls[1].p4client);

  const std::string cfg = folder_ + "/.p4config";
  // The user was passed as "  ann  ", so the bare "ann" here, in the form and in the environment
  // shows that the blanks around it are cut once for all three uses.
  EXPECT_EQ(slurp(cfg), "P4PORT=ssl:perforce.example:1666\nP4CLIENT=" + client + "\nP4USER=ann\n");
  struct stat st {};
  ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission and special bits, so the mode must
  // be 0644 exactly.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(p4IsWorkspace(folder_));

  // An assigned team project joins through its repository.
  projects::AppProject43 ap;
  // The same id gives the same client name, so `client` still holds the expected value. The folder
  // already has a .p4config from the first join, so this also covers joining a second time.
  ap.project_id = "Game Art/2";
  ap.repository = {"perforce", "tcp:p4.example:1666", "", "//game/main", ""};
  // Empties the record, so that at(0) below is the client call of the second join.
  p4_.clearCalls();
  ASSERT_TRUE(p4CloneJoin(folder_, "ann", ap).ok());
  EXPECT_EQ(p4_.calls().at(0).stdinText, p4ClientSpec(client, "ann", folder_, "//game/main", ""));
  EXPECT_EQ(p4_.calls().at(0).p4port, "tcp:p4.example:1666");
}

TEST_F(P4JoinFake, WithoutAnyUserNoOwnerLineAndNoUserEntry) {
  // Neither the argument nor the environment names a user here, so the form, the call's
  // environment and the config file must all do without one.
  P4JoinResult r = p4CloneJoin(folder_, "", project("tcp:p4:1666", "", "//game/main"));
  ASSERT_TRUE(r.ok()) << r.message;
  std::vector<FakeP4Call> calls = p4_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].stdinText.find("Owner:"), std::string::npos);
  EXPECT_NE(calls[0].stdinText.find("\nStream: //game/main\n"), std::string::npos);
  EXPECT_FALSE(calls[0].p4user);
  EXPECT_EQ(slurp(folder_ + "/.p4config").find("P4USER"), std::string::npos);

  // The environment's P4USER is the user when none is given.
  ScopedEnv user("P4USER", "bob");
  p4_.clearCalls();
  ASSERT_TRUE(p4CloneJoin(folder_, "", project()).ok());
  // The name from the environment must reach the client call and the Owner line alike, just as a
  // given name does.
  EXPECT_EQ(p4_.calls().at(0).p4user, "bob");
  EXPECT_NE(p4_.calls().at(0).stdinText.find("\nOwner: bob\n"), std::string::npos);
}

// Runs the join over good addresses, bad input and p4 failures. A row fixes the answer and also
// the number of p4 calls made before the join ended.
TEST_F(P4JoinFake, JoinTable) {
  struct Case {
    const char* name;
    P4Project project;
    std::string user;
    std::vector<std::string> failArgs;  // the call that fails, empty for none
    std::string failErr;
    // 0 stands for a join that succeeds, otherwise the HTTP status of the refusal.
    int status;
    std::string code;
    std::string message;  // expected start of the message
    // 0 means the input was refused before p4 ran, 1 that the join ended at the client form, 2
    // that it reached the sync.
    size_t calls;
  };
  const std::string login = "Perforce password (P4PASSWD) invalid or unset.";
  // The sync rows show that a failing exit is not enough to fail the join: "no such file(s)" and
  // "up-to-date" count as success, since there is nothing to fetch. Login errors become 409 with
  // the command to run. At the client step the advice is to join again, while at the sync step,
  // where the client exists already, that part is left out.
  const std::vector<Case> cases = {
      {"ssl address accepted", project("ssl:host:1666"), "ann", {}, "", 0, "", "", 2},
      {"plain address accepted", project("host.example:1"), "ann", {}, "", 0, "", "", 2},
      {"no port",
       project("host"),
       "ann",
       {},
       "",
       400,
       "bad_request",
       "the project's Perforce server address is not valid: host",
       0},
      {"six-digit port",
       project("ssl:host:166666"),
       "ann",
       {},
       "",
       400,
       "bad_request",
       "the project's Perforce server address is not valid: ssl:host:166666",
       0},
      {"unknown protocol",
       project("http:host:1666"),
       "ann",
       {},
       "",
       400,
       "bad_request",
       "the project's Perforce server address is not valid",
       0},
      {"bad user",
       project(),
       "ann smith",
       {},
       "",
       400,
       "bad_request",
       "invalid Perforce user name",
       0},
      {"user too long",
       project(),
       std::string(65, 'u'),
       {},
       "",
       400,
       "bad_request",
       "invalid Perforce user name",
       0},
      {"depot path without /...",
       project("ssl:host:1666", "//depot/game"),
       "",
       {},
       "",
       400,
       "bad_request",
       "the project's depot path must look like //depot/project/...",
       0},
      {"depot path not from //",
       project("ssl:host:1666", "/depot/game/..."),
       "",
       {},
       "",
       400,
       "bad_request",
       "the project's depot path must look like //depot/project/...",
       0},
      {"depot path of two lines",
       project("ssl:host:1666", "//depot/a/...\n//depot/b/..."),
       "",
       {},
       "",
       400,
       "bad_request",
       "the project's depot path must look like",
       0},
      {"stream of two lines",
       project("ssl:host:1666", "", "//s/main\nView:"),
       "",
       {},
       "",
       400,
       "bad_request",
       "the project's depot path must look like",
       0},
      {"with a stream the depot path is not looked at",
       project("ssl:host:1666", "//depot/game", "//s/m"),
       "",
       {},
       "",
       0,
       "",
       "",
       2},
      {"login needed at client",
       project("ssl:host:1666"),
       "ann",
       {"client", "-i"},
       login,
       409,
       "p4_login_required",
       "sign in to Perforce first (p4 -p ssl:host:1666 login), then Clone & join again: " + login,
       1},
      {"login needed at sync",
       project("ssl:host:1666"),
       "ann",
       {"sync", "-q"},
       "Your session has expired, please login again.",
       409,
       "p4_login_required",
       "sign in to Perforce first (p4 -p ssl:host:1666 login): Your session has expired",
       2},
      {"empty depot on first sync",
       project(),
       "ann",
       {"sync", "-q"},
       "//depot/game/... - no such file(s).",
       0,
       "",
       "",
       2},
      {"up-to-date on first sync",
       project(),
       "ann",
       {"sync", "-q"},
       "File(s) up-to-date.",
       0,
       "",
       "",
       2},
      {"client refused",
       project(),
       "ann",
       {"client", "-i"},
       "Error in client form.",
       502,
       "clone_failed",
       "Error in client form.",
       1},
      {"sync failed",
       project(),
       "ann",
       {"sync", "-q"},
       "Connect to server failed; check $P4PORT.",
       502,
       "clone_failed",
       "Connect to server failed; check $P4PORT.",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake for the row, so that neither answers nor recorded calls carry over. The folder
    // is shared, so later rows join one that already holds a .p4config.
    FakeP4 p4;
    // The chosen call prints failErr on standard error and exits with 1.
    if (!c.failArgs.empty()) p4.answer(c.failArgs, "", c.failErr, 1);
    P4JoinResult r = p4CloneJoin(folder_, c.user, c.project);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.code, c.code);
    // Compares just as many characters as the row gives, so an empty expected message accepts any
    // text. The full message is printed on a mismatch.
    EXPECT_EQ(r.message.substr(0, c.message.size()), c.message) << r.message;
    EXPECT_EQ(p4.calls().size(), c.calls);
  }
}

TEST_F(P4JoinFake, MissingP4AndUnwritableFolder) {
  p4_.hide();
  P4JoinResult r = p4CloneJoin(folder_, "ann", project());
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.code, "p4_missing");
  EXPECT_EQ(r.message, "p4 (the Perforce command line client) is not installed on this machine");
  // p4 has to be found again, or the next join could not get as far as the config file.
  p4_.show();

  // A folder whose .p4config is a folder cannot take the configuration.
  std::filesystem::create_directories(folder_ + "/.p4config/x");
  r = p4CloneJoin(folder_, "ann", project());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.code, "folder_invalid");
  // A folder named .p4config does not make a workspace, so the name existing is not enough.
  EXPECT_FALSE(p4IsWorkspace(folder_));

  // A line break in the folder would add lines to the client form.
  r = p4CloneJoin(folder_ + "\nOptions: allwrite", "ann", project());
  // The text after the line break reads like a form line of its own, "Options: allwrite", which is
  // why the folder is refused as bad input.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.code, "bad_request");
}

}  // namespace
}  // namespace zv::vcs
