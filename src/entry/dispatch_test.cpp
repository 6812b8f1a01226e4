#include "entry/dispatch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/localuser.h"
#include "base/machineid.h"
#include "base/machinestate.h"
#include "base/statedir.h"
#include "base/testing/state_env.h"
#include "entry/commands.h"
#include "entry/handoff.h"
#include "entry/process_state.h"
#include "entry/usage.h"
#include "platform/process.h"
#include "web/agentident.h"

namespace zv::entry {
namespace {

using Words = std::vector<std::string>;

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Every test of this binary, and every program it runs, keeps its state in a
// scratch home: the state folder is decided once per process, so the variables
// are set before the first test.
class ScratchHome : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/zv-entry-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    for (const auto& [k, v] : vars())
      ::setenv(k.c_str(), v.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  static std::vector<std::pair<std::string, std::string>> vars() {
    return {{"HOME", dir},
            {"ProgramData", dir + "/programdata"},
            {"XDG_STATE_HOME", dir + "/state"},
            {"XDG_CONFIG_HOME", dir + "/config"}};
  }
  static std::string dir;
};
std::string ScratchHome::dir;
const auto* const kScratchHome = ::testing::AddGlobalTestEnvironment(new ScratchHome);

// Runs the real program.
class ProgramRun : public ::testing::Test {
 protected:
  platform::ProcessResult run(const Words& args,
                              std::vector<std::pair<std::string, std::string>> extraEnv = {}) {
    platform::ProcessSpec spec;
    spec.argv = {ZV_PROGRAM};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.workDir = ScratchHome::dir;
    spec.env = ScratchHome::vars();
    spec.env.insert(spec.env.end(), extraEnv.begin(), extraEnv.end());
    spec.unsetEnv = {"INVOCATION_ID",    "NOTIFY_SOCKET",    "ZORVANE_AGENT",  "ZORVANE_SESSION",
                     "ZORVANE_SUBAGENT", "ZORVANE_PROVIDER", "ZVX_HANDOFF_PID"};
    spec.timeout = std::chrono::seconds(20);
    auto r = platform::runProcess(spec);
    EXPECT_TRUE(r.isOk()) << r.message();
    if (!r.isOk()) return {};
    EXPECT_FALSE(r->timedOut);
    // Standard error points at the null device in every run.
    EXPECT_EQ(r->err, "") << "args: " << ::testing::PrintToString(args);
    return *r;
  }
};

TEST_F(ProgramRun, NoWordPrintsTheUsage) {
  auto r = run({});
  EXPECT_EQ(r.exitCode, 0);
  auto lines = splitLines(r.out);
  ASSERT_EQ(lines.size(), 67u);
  EXPECT_EQ(lines[0], "Usage: zorvane <command> [args]");
  EXPECT_EQ(r.out, usageText());
}

TEST_F(ProgramRun, UnknownWordsPrintTheLineAndTheUsage) {
  for (const std::string word : {"STATUS", "Start", "", "where ", "--help", "self-Check"}) {
    auto r = run({word, "x"});
    EXPECT_EQ(r.exitCode, 1) << word;
    EXPECT_EQ(r.out, "[zorvane] unknown command: " + word + "\n" + usageText()) << word;
  }
}

TEST_F(ProgramRun, WherePrintsOnlyTheStateFolder) {
  for (const char* word : {"where", "statedir", "state-dir"}) {
    auto r = run({word});
    EXPECT_EQ(r.exitCode, 0) << word;
    auto lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(lines[0].rfind(ScratchHome::dir + "/", 0), 0u) << lines[0];
  }
}

TEST_F(ProgramRun, VersionPrintsTwoLines) {
  for (const char* word : {"version", "-version", "--version"}) {
    auto r = run({word});
    EXPECT_EQ(r.exitCode, 0) << word;
    auto lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0].rfind("Zorvane ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("  program ", 0), 0u) << lines[1];
  }
}

TEST_F(ProgramRun, SelfCheckAnswersOneJsonLine) {
  auto r = run({"self-check"}, {{"ZVX_HANDOFF_PID", "1"}});
  EXPECT_EQ(r.exitCode, 0);
  auto lines = splitLines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(lines[0].rfind("{\"build\":", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("\"version\":"), std::string::npos);
  EXPECT_NE(lines[0].find("\"os\":\"linux\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"arch\":"), std::string::npos);
}

// Every command whose area is not in this build yet answers with one line.
TEST_F(ProgramRun, PendingCommandsSayTheyAreNotAvailable) {
  const Words pending = {};
  const Words answered = {"where", "statedir", "state-dir", "version", "-version", "--version"};
  // Answered by the daemon itself (its own process tests) and by the index
  // commands (IndexCommandsWorkOnTheFirstProject).
  const Words daemon = {"start", "status", "bootstrap", "flow"};
  // Answered by the full program (connectcmd_e2e_test, the platform link's pair tests).
  const Words full = {"connect", "pair"};
  for (const std::string& w : full)
    ASSERT_NE(programCommands().find(w), nullptr) << w;
  // Client words that have landed (tested with their own code: projectreq_cli_test,
  // views_e2e_test, facts_e2e_test, cli_e2e_test, plannercli_test, usagecli_test).
  const Words client = {
      "project",     "archive", "read",    "procedure", "git",      "fact",
      "facts",       "claim",   "claims",  "outbox",    "set",      "get",
      "note",        "memory",  "journal", "help",      "projects", "first-installation",
      "msg",         "file",    "codemap", "map",       "tree",     "grep",
      "notes",       "query",   "stats",   "files",     "topics",   "domain",
      "reindex",     "reports", "outline", "compare",   "context",  "codemaps",
      "restructure", "brief",   "tool",    "verify",    "doc",      "docs",
      "mytasks",     "plan",    "manager", "agenda",    "level1",   "ask",
      "helpai",      "cloud",   "agents",  "orch",      "session",  "session-tree",
      "usage",       "overview",  "alerts"};
  for (const std::string& w : client)
    ASSERT_NE(programCommands().find(w), nullptr) << w;
  // The service commands (ServiceCommands, ServiceElevation): never run here,
  // they would change the machine's real service manager.
  const Words service = {"stop", "install-service", "installservice", "uninstall-service",
                         "uninstallservice"};
  for (const std::string& w : service)
    ASSERT_NE(programCommands().find(w), nullptr) << w;
  // The program knows exactly these words.
  EXPECT_EQ(programCommands().commands().size(), pending.size() + answered.size() + daemon.size() +
                                                     full.size() + service.size() + client.size());
  for (const std::string& w : pending) {
    ASSERT_NE(programCommands().find(w), nullptr) << w;
    auto r = run({w, "p1", "--agent=ann", "--session", "s1"});
    EXPECT_EQ(r.exitCode, 1) << w;
    EXPECT_EQ(r.out, "[zorvane] " + w + ": not available in this build yet\n");
  }
}

// The index commands work on the first registered project without a daemon.
TEST_F(ProgramRun, IndexCommandsWorkOnTheFirstProject) {
  const std::string proj = ScratchHome::dir + "/proj";
  std::filesystem::create_directories(proj);
  {
    std::ofstream f(proj + "/main.go");
    f << "package main\n\nfunc Hello() { World() }\n\nfunc World() {}\n";
  }
  // The project list the daemon keeps in its state folder.
  auto where = run({"where"});
  std::string stateDir = splitLines(where.out).at(0);
  std::filesystem::create_directories(stateDir);
  {
    std::ofstream f(stateDir + "/zorvane.projects.json");
    f << R"({"projects":[{"id":"proj","name":"proj","path":")" << proj << R"("}]})";
  }
  auto b = run({"bootstrap"});
  EXPECT_EQ(b.exitCode, 0) << b.out;
  EXPECT_EQ(b.out, "[zorvane] bootstrap in " + proj + "\n" +
                       "[zorvane] files: 1 | symbols: 2 | languages: map[go:1]\n");

  auto st = run({"status"});
  EXPECT_EQ(st.exitCode, 0) << st.out;
  EXPECT_NE(st.out.find("\n  \"file_count\": 1,"), std::string::npos) << st.out;

  auto fl = run({"flow", "Hello"});
  EXPECT_EQ(fl.exitCode, 0) << fl.out;
  EXPECT_EQ(fl.out.rfind("=== flow: Hello ===", 0), 0u) << fl.out;
  EXPECT_NE(fl.out.find("World"), std::string::npos) << fl.out;

  auto usage = run({"flow"});
  EXPECT_EQ(usage.exitCode, 1);
  EXPECT_EQ(usage.out, "usage: zorvane flow <symbol> [max_depth]\n");
}

// In-process: the dispatch over a table of recording handlers.
struct Recorder {
  std::map<std::string, Words> calls;
  CommandFn handler() {
    return [this](std::string_view word, const CommandArgs& args) {
      calls[std::string(word)] = args;
      return 7;
    };
  }
};

CommandTable recordingTable(Recorder& rec) {
  return CommandTable({{"set", Route::Client, rec.handler()},
                       {"outbox", Route::ClientNoFlush, rec.handler()},
                       {"pair", Route::ConfigFirst, rec.handler()},
                       {"start", Route::Plain, rec.handler()}});
}

TEST(Dispatch, RoutesDecideWhetherIdentityFlagsAreTaken) {
  Recorder rec;
  CommandTable table = recordingTable(rec);
  const Words withFlags = {"p1", "--agent", "ann", "--session=s1", "topic", "--subagent"};
  for (const char* word : {"set", "outbox", "pair", "start"}) {
    Words args = {"zorvane", word};
    args.insert(args.end(), withFlags.begin(), withFlags.end());
    EXPECT_EQ(dispatchCommand(args, table), 7) << word;
  }
  // Client words see the words without the identity flags (a bare flag last stays).
  EXPECT_EQ(rec.calls["set"], (Words{"p1", "topic", "--subagent"}));
  EXPECT_EQ(rec.calls["outbox"], (Words{"p1", "topic", "--subagent"}));
  // pair and the plain words get them unchanged.
  EXPECT_EQ(rec.calls["pair"], withFlags);
  EXPECT_EQ(rec.calls["start"], withFlags);
}

TEST(Dispatch, ProgramTableRoutes) {
  const std::map<std::string, Route> special = {{"pair", Route::ConfigFirst},
                                                {"connect", Route::ConfigFirst},
                                                {"outbox", Route::ClientNoFlush},
                                                {"help", Route::ClientNoFlush},
                                                {"first-installation", Route::ClientNoFlush}};
  const Words plain = {"stop",
                       "where",
                       "statedir",
                       "state-dir",
                       "version",
                       "-version",
                       "--version",
                       "install-service",
                       "installservice",
                       "uninstall-service",
                       "uninstallservice",
                       "start",
                       "status",
                       "bootstrap",
                       "flow"};
  for (const Command& c : programCommands().commands()) {
    Route want = Route::Client;
    if (auto it = special.find(c.word); it != special.end()) want = it->second;
    if (std::find(plain.begin(), plain.end(), c.word) != plain.end()) want = Route::Plain;
    EXPECT_EQ(static_cast<int>(c.route), static_cast<int>(want)) << c.word;
  }
}

TEST(Preamble, ServiceManagerStartWithoutWordsRunsStartWithService) {
  Recorder rec;
  CommandTable table = recordingTable(rec);
  EXPECT_FALSE(serviceMode());
  EXPECT_EQ(runCommandLine({"zorvane"}, table, [] { return true; }), 7);
  EXPECT_EQ(rec.calls["start"], (Words{"--service"}));
  EXPECT_TRUE(serviceMode());
  EXPECT_EQ(programArgs(), (Words{"zorvane", "start", "--service"}));
}

TEST(Preamble, NoWordOutsideTheServiceManagerPrintsUsage) {
  Recorder rec;
  CommandTable table = recordingTable(rec);
  ::testing::internal::CaptureStdout();
  int code = runCommandLine({"zorvane"}, table, [] { return false; });
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, usageText());
  EXPECT_TRUE(rec.calls.empty());
}

TEST(Preamble, SelfCheckIsAnsweredBeforeTheHandoffVariableIsTaken) {
  Recorder rec;
  CommandTable table = recordingTable(rec);
  const std::string other = std::to_string(::getpid() + 1);
  ::setenv(kHandoffEnv, other.c_str(), 1);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(runCommandLine({"zorvane", "self-check"}, table, [] { return false; }), 0);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, selfCheckReport() + "\n");
  ASSERT_NE(std::getenv(kHandoffEnv), nullptr);
  EXPECT_EQ(handoffPID(), 0);

  // Any other word takes it over: removed from the environment, id kept.
  EXPECT_EQ(runCommandLine({"zorvane", "start"}, table, [] { return false; }), 7);
  EXPECT_EQ(std::getenv(kHandoffEnv), nullptr);
  EXPECT_EQ(handoffPID(), ::getpid() + 1);
}

// The sealed user is the daemon's and the index commands': a client word runs
// without it (and so never derives the machine key), every other word with it.
TEST(Preamble, OnlyNonClientWordsReadTheSealedUser) {
  zv::testing::StateEnv env;  // its own machine state: no key, nobody signed in
  ASSERT_TRUE(stateDirSecured());
  saveActiveUser("ann@example.com", "Ann", "", "owner", 1);
  std::map<std::string, std::string> seen;
  CommandFn seeing = [&seen](std::string_view word, const CommandArgs&) {
    seen[std::string(word)] = loginIdentity().email;
    return 0;
  };
  CommandTable table({{"set", Route::Client, seeing},
                      {"outbox", Route::ClientNoFlush, seeing},
                      {"pair", Route::ConfigFirst, seeing},
                      {"start", Route::Plain, seeing}});
  for (const char* word : {"set", "outbox", "pair", "start"}) {
    // Each word in a fresh process: nobody in memory until its preamble.
    MachineState run;
    MachineState::Install installed(run);
    EXPECT_EQ(runCommandLine({"zorvane", word}, table, [] { return false; }), 0) << word;
  }
  EXPECT_EQ(
      seen,
      (std::map<std::string, std::string>{
          {"set", ""}, {"outbox", ""}, {"pair", "ann@example.com"}, {"start", "ann@example.com"}}));
}

TEST(Handoff, OnlyAPositiveForeignDecimalIdIsKept) {
  // Runs after any test that set an id; each refused value leaves it as it is.
  int before = handoffPID();
  const Words refused = {
      "abc", "0", "-5", "12x", "", std::to_string(::getpid()), "99999999999999999999"};
  for (const std::string& bad : refused) {
    ::setenv(kHandoffEnv, bad.c_str(), 1);
    takeHandoffEnv();
    EXPECT_EQ(std::getenv(kHandoffEnv), nullptr) << bad;
    EXPECT_EQ(handoffPID(), before) << bad;
  }
  ::setenv(kHandoffEnv, " 4242 ", 1);
  takeHandoffEnv();
  EXPECT_EQ(handoffPID(), 4242);
}

TEST(Usage, FixedLinesAndBrandValues) {
  auto lines = usageLines();
  ASSERT_EQ(lines.size(), 67u);
  for (size_t blank : {2, 8, 25, 55, 59, 63, 65})
    EXPECT_EQ(lines[blank - 1], "") << blank;
  EXPECT_EQ(lines[18].substr(lines[18].size() - 6), " (377)");
  EXPECT_EQ(lines[28].substr(lines[28].size() - 6), " (377)");
  EXPECT_NE(lines[27].find("reports on Zorvane (local to this machine)"), std::string::npos);
  EXPECT_NE(lines[46].find("(see zorvane file <id> edit)"), std::string::npos);
  EXPECT_EQ(lines[59].rfind("  pair <code> [--base <https://", 0), 0u) << lines[59];
  EXPECT_EQ(lines[60].rfind("  pair --browser [--base <https://", 0), 0u) << lines[60];
  EXPECT_EQ(lines[61].rfind("  cloud [signin] ", 0), 0u) << lines[61];
  EXPECT_EQ(lines[63],
            "  where                                  print the folder holding zorvane.cfg");
  EXPECT_EQ(lines[66],
            "  bootstrap                              scan & index the current directory");
}

// The usage names exactly the read words the daemon answers only with a
// codename: each word it lists is refused without one, and every read route
// that refuses has its word listed (flow and symbol have no client word).
TEST(Usage, TheReadsThatNeedAnAgentAreTheRoutesThatRefuseWithoutOne) {
  const std::string line = usageLines()[9];
  const size_t open = line.find("code reads (");
  ASSERT_NE(open, std::string::npos) << line;
  const std::string list = line.substr(open + 12, line.find(')', open) - open - 12);
  std::vector<std::string> words;
  for (size_t at = 0; at <= list.size();) {
    size_t comma = list.find(", ", at);
    words.push_back(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 2;
  }
  std::set<std::string> routes;
  for (std::string w : words) {
    if (w == "file read") w = "readcomp";  // the compact read's route
    EXPECT_TRUE(web::agentRequiredRoute(w, "GET")) << w;
    routes.insert(w);
  }
  for (const char* r : {"query", "grep", "outline", "context", "domain", "tree", "files", "compare",
                        "readcomp", "read"})
    EXPECT_TRUE(routes.count(r)) << r << " refuses without an agent but the usage omits it";
  for (const char* r : {"stats", "get", "facts", "brief", "claims", "git-status", "procedure"})
    EXPECT_FALSE(web::agentRequiredRoute(r, "GET")) << r;
}

}  // namespace
}  // namespace zv::entry
