// The connect command as a person runs it: the built program in a machine of
// its own (temporary home, state and XDG folders), with fake `claude` and
// `codex` programs on the search path so that detection finds them; then the
// installed hook commands, run through bash as the hosts run them, against
// the real daemon.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "connect/assets.h"
#include "entry/testing/daemonproc.h"

namespace zv::entry {
namespace {

using daemontest::Daemon;
using daemontest::Machine;
namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(ZV_SOURCE_DIR) / "tests/fixtures/hooks";

// A file that can't be opened reads as "", so comparisons with expected content fail instead of
// throwing.
std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// A machine with fake claude and codex programs first on the search path.
struct ToolMachine {
  // Must stay above home, whose initialiser calls m.dir(); members are initialised in declaration
  // order.
  Machine m;
  std::string home = m.dir() + "/home";
  // With tools false the bin folder is still created and put on the path, but it stays empty.
  explicit ToolMachine(bool tools = true) {
    std::string bin = m.dir() + "/bin";
    fs::create_directories(bin);
    if (tools) {
      for (const char* name : {"claude", "codex"}) {
        // The temporary stream closes at the end of this statement, so the script is complete on
        // disk before it is made executable.
        std::ofstream(bin + "/" + name) << "#!/bin/sh\nexit 0\n";
        ::chmod((bin + "/" + name).c_str(), 0755);
      }
    }
    const char* path = std::getenv("PATH");
    // The previous path is kept behind the fakes because the tests also need real programs such as
    // bash and python3.
    m.addEnv("PATH", bin + ":" + (path ? path : "/usr/bin:/bin"));
  }
  // Runs the built program and waits for it; callers pass only what follows the word `connect`.
  platform::ProcessResult connect(std::vector<std::string> args) {
    args.insert(args.begin(), "connect");
    return m.runSync(args);
  }
  // Another program in the machine's environment.
  platform::ProcessSpec other(std::vector<std::string> argv) const {
    // Starts from the machine's own spec for its environment and swaps only the argument list.
    platform::ProcessSpec s = m.spec({});
    s.argv = std::move(argv);
    return s;
  }
};

// Spelled out in full rather than taken from connectUsage, so an accidental change to the help
// text fails the test.
std::string usage() {
  return "usage: zorvane connect [status|claude|codex|gemini|cursor|all] [options]\n"
         "\n"
         "Writes the Zorvane MCP server, hooks and skills straight into each AI tool's own\n"
         "config (a merge, with a dated backup in ~/.zorvane/backups), keeps them at the\n"
         "app's version at every start, and takes them out with --remove.\n"
         "\n"
         "  status             (default) what is installed, used here, connected\n"
         "  all                every provider installed on this computer or used in the project\n"
         "  auto [on|off]      automatic connect: show it, allow it or decline it\n"
         "  --project <root>   the project (detection; the target of --scope=project). Default: "
         "the current folder\n"
         "  --scope=project    write into the project's files instead of the home (.mcp.json, "
         ".claude/settings.local.json, ...)\n"
         "  --dry-run          print what would change, change nothing\n"
         "  --remove           take out exactly what Zorvane wrote (restores the backup when the "
         "file is untouched)\n"
         "  --json             machine-readable output\n";
}

// Builds the whole expected report around the given rows, which come without their newline. The
// port, home and asset hash are computed because they vary by machine and build; the rest is
// literal, so a changed column width or heading shows up.
std::string statusTable(const ToolMachine& t, const std::string& root,
                        const std::vector<std::string>& rows) {
  std::string s = "Zorvane connect \xE2\x80\x94 port " + t.m.port() + ", scripts " + t.home +
                  "/.zorvane/hooks (" + connect::connectAssetsHash() + ")\n" +
                  "bash for the hooks: bash (system)\n" + "project: " + root + "\n\n" +
                  "PROVIDER     INSTALLED  USED HERE                          STATUS\n";
  for (const auto& r : rows)
    s += r + "\n";
  return s + "\nConnect: zorvane connect all   (preview: --dry-run; undo: --remove)\n";
}

TEST(ConnectCommand, WordsOptionsAndExitCodes) {
  ToolMachine t;
  const std::string unknown = "no (usage unknown: daemon off or older)";
  // The usage text is 39 characters in a column of 34, so a single blank separates it from the
  // status. The project line shows the machine's folder because no --project is given.
  const std::string fresh = statusTable(t, t.m.dir(),
                                        {"Claude Code  yes        " + unknown + " to connect",
                                         "Codex        yes        " + unknown + " to connect",
                                         "Gemini CLI   no         " + unknown + " not installed",
                                         "Cursor       no         " + unknown + " not installed"});
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // exact
    std::string err;  // exact
  };
  // All cases share one machine, so each must leave it untouched for `fresh` to hold in the next.
  // The pairs show the edges: "--project=" with an empty value means the default, while a bare
  // "--project" is an unknown option; a bad scope is reported before the tool word is looked at.
  const Case cases[] = {
      {{}, 0, fresh, ""},
      {{"status", "--remove", "--dry-run"}, 0, fresh, ""},
      {{"--project="}, 0, fresh, ""},
      {{"--scope="}, 0, fresh, ""},
      {{"--project"}, 2, usage(), "unknown option: --project\n"},
      {{"-x"}, 2, usage(), "unknown option: -x\n"},
      {{"help"}, 0, usage(), ""},
      {{"-h", "status"}, 0, usage(), ""},
      {{"--scope", "team", "claude"}, 2, "", "--scope is user or project\n"},
      {{"vim"}, 2, "", "unknown provider \"vim\" (claude, codex, gemini, cursor, all)\n"},
  };
  for (const auto& c : cases) {
    auto r = t.connect(c.args);
    std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exitCode, c.code) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
  // Has to precede the writing run further down, which would create this folder.
  EXPECT_FALSE(fs::exists(t.home + "/.zorvane")) << "nothing above wrote anything";

  // The last tool word wins; a dry run says so and gives no restart advice.
  auto dry = t.connect({"claude", "codex", "--dry-run"});
  EXPECT_EQ(dry.exitCode, 0);
  // rfind with position 0 tests for a prefix only. "Codex" right after the banner also proves that
  // Claude Code, named first, was not run.
  EXPECT_EQ(dry.out.rfind("DRY RUN \xE2\x80\x94 nothing is written.\nCodex: connect\n", 0), 0u)
      << dry.out;
  EXPECT_EQ(dry.out.find("Restart the AI tool"), std::string::npos);
  EXPECT_FALSE(fs::exists(t.home + "/.codex"));

  // Status as JSON.
  auto js = t.connect({"--json"});
  EXPECT_EQ(js.exitCode, 0);
  Json st = Json::parse(js.out);
  // All four tools are listed, installed or not, with Claude Code at index 0.
  EXPECT_EQ(st["providers"].size(), 4u);
  EXPECT_EQ(st["providers"][0]["status"], "to_connect");

  // Nothing installed or used: "null", or the one line.
  ToolMachine bare(false);
  auto none = bare.connect({"all", "--dry-run", "--json"});
  EXPECT_EQ(none.exitCode, 0);
  // An empty result list is encoded as null, not as an empty array, so a reader of the JSON must
  // accept both kinds.
  EXPECT_EQ(none.out, "null\n");
  none = bare.connect({"all", "--dry-run"});
  EXPECT_EQ(none.out,
            "nothing to do: no provider installed or used here (`zorvane connect "
            "status`).\n");

  // A failed write: exit 1 and the ERROR line naming the file.
  std::ofstream(t.home + "/.codex") << "a file where the folder should be";
  // A regular file in place of the folder makes any path below it impossible to create, which
  // works even for a root user, whom permission bits wouldn't stop. The earlier check that .codex
  // doesn't exist must come before this.
  auto failed = t.connect({"codex"});
  EXPECT_EQ(failed.exitCode, 1);
  // Only the start of the line is matched, since the text after the file name comes from the
  // failure itself.
  EXPECT_NE(failed.out.find("  ERROR: " + t.home + "/.codex/config.toml: "), std::string::npos)
      << failed.out;
}

// Follows one home through connect, repeat and remove. Each stage relies on the files left by the
// one before, so the order can't change.
TEST(ConnectCommand, ConnectAgainRemoveRoundTrip) {
  ToolMachine t;
  // Existing user content, with its own key and layout: the merge must keep "theme", and the
  // removal must bring back these exact bytes.
  const std::string original = "{\n  \"theme\": \"dark\"\n}\n";
  std::ofstream(t.home + "/.claude.json") << original;
  auto r = t.connect({"all"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Claude Code: connect\n  create    " + t.home + "/.zorvane/hooks/scripts"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nCodex: connect\n"), std::string::npos);
  // "all" takes only the tools that are installed or used, and there is no fake gemini program.
  EXPECT_EQ(r.out.find("Gemini CLI"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("Restart the AI tool (new session) so it reads its config again.\n"));

  // Every file is read by independent readers.
  auto pyRun = platform::runProcess(t.other(
      {"python3", "-c",
       "import json,sys,tomllib\nh=sys.argv[1]\n"
       "c=json.load(open(h+'/.claude.json'))\n"
       "assert c['theme']=='dark' and c['mcpServers']['zorvane']['type']=='http'\n"
       "assert 'PreToolUse' in json.load(open(h+'/.claude/settings.json'))['hooks']\n"
       "t=tomllib.load(open(h+'/.codex/config.toml','rb'))\n"
       "assert t['mcp_servers']['zorvane']['url'].endswith('/mcp')\n"
       "assert 'PreToolUse' in json.load(open(h+'/.codex/hooks.json'))['hooks']\n"
       "json.load(open(h+'/.zorvane/connect.json'))\n"
       "assert json.load(open(h+'/.zorvane/connect-history.json'))[0]['action']=='connected'\n"
       "print('ok')\n",
       t.home}));
  // This says only that python3 could be run. A failed assertion inside the script shows as
  // missing "ok" below, because that is printed last, with the traceback in err.
  ASSERT_TRUE(pyRun.isOk());
  EXPECT_EQ(pyRun->out, "ok\n") << pyRun->err;

  // Again: only "unchanged", and no new history record.
  std::string history = readAll(t.home + "/.zorvane/connect-history.json");
  auto again = t.connect({"all", "--json"});
  EXPECT_EQ(again.exitCode, 0);
  Json results = Json::parse(again.out);
  // Fatal on purpose: with a different count, the loop below could pass without having checked
  // both tools.
  ASSERT_EQ(results.size(), 2u);
  for (const auto& res : results) {
    EXPECT_FALSE(res["changed"].get<bool>());
    for (const auto& s : res["steps"])
      EXPECT_EQ(s["action"], "unchanged");
  }
  EXPECT_EQ(readAll(t.home + "/.zorvane/connect-history.json"), history);
  auto status = t.connect({});
  EXPECT_NE(status.out.find(" connected\n"), std::string::npos) << status.out;

  auto rm = t.connect({"all", "--remove"});
  EXPECT_EQ(rm.exitCode, 0) << rm.out;
  // Nothing touched the file after the connect, so the result must equal the original text, not
  // merely equivalent JSON.
  EXPECT_EQ(readAll(t.home + "/.claude.json"), original);
  // With both tools removed, the shared scripts and the installation record must go as well; the
  // history stays.
  EXPECT_FALSE(fs::exists(t.home + "/.zorvane/hooks"));
  EXPECT_FALSE(fs::exists(t.home + "/.zorvane/connect.json"));
  Json h = Json::parse(readAll(t.home + "/.zorvane/connect-history.json"));
  // Two connects and two removals make 4 records; the unchanged run added none. New records are
  // appended, so index 3 is the latest.
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[3]["action"], "disconnected");
}

// The installed command of a host's configuration for an event, whose
// command text contains the script name.
std::string installedCommand(const std::string& file, const std::string& event,
                             const std::string& script) {
  // Walks hooks, then the event's groups, then each group's own hooks. A missing event yields
  // null, which iterates as empty and leads to the failure below; an unreadable file makes the
  // parse throw.
  Json doc = Json::parse(readAll(file));
  for (const auto& g : doc["hooks"][event])
    for (const auto& h : g["hooks"]) {
      std::string cmd = h["command"];
      if (cmd.find(script) != std::string::npos) return cmd;
    }
  // Recording the failure here matters: bash given an empty command exits with 0, so a missing
  // hook could otherwise look like a successful one.
  ADD_FAILURE() << "no " << script << " for " << event << " in " << file;
  return "";
}

std::string fixture(const std::string& rel, const std::string& root) {
  std::string s = readAll(kFixtures / rel);
  // Replaces every occurrence of the 14-character sample root. The search restarts at the
  // beginning each time, so the new root must not contain "/home/dev/proj", or the loop would
  // never end.
  for (size_t at; (at = s.find("/home/dev/proj")) != std::string::npos;)
    s.replace(at, 14, root);
  return s;
}

// Covers the whole chain: installed configuration, bash command, script, daemon. The connects run
// before the daemon starts, so they also show that installing doesn't need it.
TEST(ConnectCommand, InstalledHooksReachTheRunningDaemon) {
  ToolMachine t;
  std::string root = t.m.addProject();
  // Gemini has no fake program here, but naming a tool connects it without the installed check
  // that "all" makes.
  for (const char* tool : {"claude", "codex", "gemini"})
    ASSERT_EQ(t.connect({tool}).exitCode, 0) << tool;
  Daemon d(t.m);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();

  // What differs between the hosts: where the configuration lives, which variable carries the
  // project folder, how the events are called and which recorded inputs to replay.
  struct Host {
    std::string name, config, dirVar, startEvent, preEvent, lockEvent;
    std::string startFixture, preFixture, editFixture;
  };
  const Host hosts[] = {
      {"claude-code", t.home + "/.claude/settings.json", "CLAUDE_PROJECT_DIR", "SessionStart",
       "PreToolUse", "PreToolUse", "claude-code/session-start-startup.json",
       "claude-code/pre-read.json", "claude-code/pre-edit.json"},
      {"codex", t.home + "/.codex/hooks.json", "CODEX_PROJECT_DIR", "SessionStart", "PreToolUse",
       "PreToolUse", "codex/session-start.json", "codex/pre-shell.json",
       "codex/pre-apply-patch.json"},
      {"gemini", t.home + "/.gemini/settings.json", "GEMINI_PROJECT_DIR", "SessionStart",
       "BeforeTool", "BeforeTool", "gemini/session-start.json", "gemini/before-tool-read-file.json",
       "gemini/before-tool-shell.json"},
  };
  // Imitates a host calling its hook: the command text goes through `bash -c`, the event JSON
  // arrives on standard input, and the project is given both as working folder and in the host's
  // variable.
  auto runHook = [&](const Host& h, const std::string& cmd, const std::string& input) {
    platform::ProcessSpec s = t.other({"bash", "-c", cmd});
    s.workDir = root;
    s.env.emplace_back(h.dirVar, root);
    // Keeps temporary files that follow TMPDIR inside the machine's own folder.
    s.env.emplace_back("TMPDIR", t.m.dir());
    s.stdinBytes = input;
    auto r = platform::runProcess(s);
    EXPECT_TRUE(r.isOk());
    // A process that couldn't be run has already been recorded as a failure; the default result
    // lets the remaining checks go on without dereferencing an error.
    return r.isOk() ? *r : platform::ProcessResult{};
  };
  for (const auto& h : hosts) {
    // The command is taken from the file that connect wrote, not built here, so a wrong path or
    // bad quoting in the installed text fails the test.
    auto start = runHook(h, installedCommand(h.config, h.startEvent, "session-start.sh"),
                         fixture(h.startFixture, root));
    EXPECT_EQ(start.exitCode, 0) << h.name << start.err;
    EXPECT_NE(start.out.find("Zorvane"), std::string::npos) << h.name << ": " << start.out;

    auto pre = runHook(h, installedCommand(h.config, h.preEvent, "session-track.sh"),
                       fixture(h.preFixture, root));
    EXPECT_EQ(pre.exitCode, 0) << h.name << pre.err;
  }
  // Each host's session appears over the daemon's REST routes.
  std::string url = "http://127.0.0.1:" + t.m.port() + "/api/agents/sessions?root=" + root;
  // Polls because a session may become visible only after its hook has returned. All three types
  // must be in the same answer; the quotes around each make it match a whole JSON string.
  bool all = daemontest::pollUntil(
      [&] {
        auto a = daemontest::curlGet(url);
        for (const char* type : {"claude-code", "codex", "gemini"})
          if (a.body.find("\"" + std::string(type) + "\"") == std::string::npos) return false;
        return true;
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(all) << daemontest::curlGet(url).body;

  // The edit lock: Claude Code's acquire takes it, so another session is refused.
  const Host& cc = hosts[0];
  std::string lockCmd = installedCommand(cc.config, "PreToolUse", "edit-lock.sh");
  std::string edit = fixture(cc.editFixture, root);
  auto first = runHook(cc, lockCmd, edit);
  // If this first call doesn't succeed, the lock isn't held and the refusal below proves nothing.
  EXPECT_EQ(first.exitCode, 0) << first.err;
  // The same edit with only the session id changed, so a refusal can come only from the other
  // session's lock.
  Json other = Json::parse(edit);
  other["session_id"] = "bbbbbbbb-1111-2222-3333-444444444444";
  auto second = runHook(cc, lockCmd, other.dump());
  // Claude Code takes exit code 2 from a PreToolUse hook as a block and reads the reason from
  // standard error, hence the check on that stream next.
  EXPECT_EQ(second.exitCode, 2) << second.out << second.err;
  EXPECT_EQ(second.err.rfind("Zorvane lock: ", 0), 0u) << second.err;

  // With the daemon running the status still lists the three connected.
  auto st = t.connect({"--json"});
  Json j = Json::parse(st.out);
  // Indexes 0 to 2 are the three tools connected above; Cursor, the fourth, was never connected.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(j["providers"][i]["status"], "connected") << j["providers"][i].dump();
  auto table = t.connect({});
  EXPECT_EQ(table.exitCode, 0);
  int connected = 0;
  // The final ++at steps past the start of the last match; without it find would return the same
  // place forever.
  for (size_t at = 0; (at = table.out.find(" connected\n", at)) != std::string::npos; ++at)
    ++connected;
  EXPECT_EQ(connected, 3) << table.out;
}

}  // namespace
}  // namespace zv::entry
