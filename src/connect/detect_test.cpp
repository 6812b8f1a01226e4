/*
 * Runs the probes against throwaway folder trees, hand-built connectEnv values, a session store
 * from the agents test fixture and a small Python HTTP stub. Windows behaviour is exercised by
 * setting os to "windows" and replacing lookPath and getenv. Within a test the tree and the
 * environment are changed step by step, so later checks depend on what earlier lines created or
 * removed.
 */
#include "connect/detect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agents/hookstatus.h"
#include "agents/testing/env.h"
#include "base/settings.h"

namespace zv::connect {
namespace {

namespace fs = std::filesystem;

// The process id keeps parallel test processes apart, but two live trees with one name in the same
// process would delete each other. Leftovers are cleared on entry and the tree is removed on exit,
// so returned paths are valid only while the object lives.
struct TempTree {
  fs::path dir;
  explicit TempTree(const std::string& name)
      : dir(fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()))) {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~TempTree() { fs::remove_all(dir); }
  std::string file(const std::string& rel, const std::string& text = "") const {
    auto p = dir / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the path is returned. An existing file is replaced.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  std::string folder(const std::string& rel) const {
    fs::create_directories(dir / rel);
    return (dir / rel).string();
  }
};

// Checks name normalisation, then markers of the wrong kind, then the settings overrides, all in
// one tree. Outer spaces and case are forgiven in a name, but "claude code" with an inner space is
// not.
TEST(ConnectDetect, NamesMarkersAndOverrides) {
  struct Alias {
    const char* in;
    const char* want;
  } aliases[] = {{" Claude-Code ", "claude-code"}, {"OpenAI", "codex"}, {"google", "gemini"},
                 {"cursor-agent", "cursor"},       {"claude code", ""}, {"other", ""}};
  for (const auto& a : aliases)
    EXPECT_EQ(agents::connectProviderNorm(a.in), a.want) << a.in;

  TempTree t("detect_markers");
  t.folder("CLAUDE.md");  // a folder: no marker
  t.file(".cursor");      // a file: no folder marker
  t.file(".mcp.json", "{}");
  t.folder(".claude");
  t.file("AGENTS.md", "x");
  std::string root = t.dir.string();
  // The result follows the order of the provider table, not of creation: .mcp.json was made first
  // yet comes second. CLAUDE.md is absent because it is a folder here.
  EXPECT_EQ(connectDetectMarkers(root, "claude-code"),
            (std::vector<std::string>{".claude/", ".mcp.json"}));
  EXPECT_TRUE(connectDetectMarkers(root, "cursor").empty());
  EXPECT_EQ(connectDetectMarkers(root, "codex"), (std::vector<std::string>{"AGENTS.md"}));
  EXPECT_TRUE(connectDetectMarkers("", "codex").empty());

  // In the second row "add" is a string, not a list, so it gives nothing while "remove" is still
  // read. Unknown names such as "copilot" and "x" vanish.
  struct Override {
    const char* settings;
    std::vector<std::string> add, remove;
  } overrides[] = {
      {R"({"providers":{"add":["cc","copilot"]}})", {"claude-code"}, {}},
      {R"({"providers":{"add":"cc","remove":["OpenAI","x","gemini-cli"]}})",
       {},
       {"codex", "gemini"}},
      {R"({"providers":[1]})", {}, {}},
      {"not json", {}, {}},
  };
  for (const auto& o : overrides) {
    t.file(".zorvane/settings.json", o.settings);
    auto got = connectReadOverride(root);
    EXPECT_EQ(got.Add, o.add) << o.settings;
    EXPECT_EQ(got.Remove, o.remove) << o.settings;
  }
}

// Covers both signs of an installed tool, then both sources of the Claude plugin answer, and last
// the desktop app's folders.
TEST(ConnectDetect, MachineAndPlugins) {
  TempTree t("detect_machine");
  connectEnv env;
  env.home = t.dir.string();
  env.os = "linux";
  t.folder(".codex");
  t.file(".gemini");  // a file is no configuration folder
  // Only the second program name of cursor resolves, so the check on its CLI fails if the search
  // stops at the first miss.
  env.lookPath = [](const std::string& p) -> Result<std::string> {
    if (p == "cursor-agent") return std::string("/opt/bin/cursor-agent");
    return Status::notFound(p);
  };
  auto codex = connectDetectMachine("codex", env);
  EXPECT_EQ(codex.ConfigDir, env.home + "/.codex");
  EXPECT_TRUE(codex.Installed);
  EXPECT_FALSE(connectDetectMachine("gemini", env).Installed);
  EXPECT_EQ(connectDetectMachine("cursor", env).CLI, "/opt/bin/cursor-agent");
  // Without lookPath no program can be found, and the tree has no .cursor folder, so neither sign
  // is left.
  env.lookPath = nullptr;
  EXPECT_FALSE(connectDetectMachine("cursor", env).Installed);

  // The first row shows that another plugin and a non-boolean value are ignored. The second
  // expects the installed list to answer although the settings say false; the third has the same
  // settings without that list and expects nothing.
  struct Case {
    const char* settings;
    const char* installed;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"enabledPlugins":{"x@y":true,"zorvane@zorvane":true,"zorvane@old":"yes"}})",
       nullptr,
       {"zorvane@zorvane (enabled in ~/.claude/settings.json)"}},
      {R"({"enabledPlugins":{"zorvane@zorvane":false}})",
       R"({"plugins":{"zorvane@zorvane":[]}})",
       {"zorvane@zorvane (installed_plugins.json)"}},
      {R"({"enabledPlugins":{"zorvane@zorvane":false}})", nullptr, {}},
      {"{broken", nullptr, {}},
  };
  for (const auto& c : cases) {
    // Clears installed_plugins.json from the previous row; otherwise the third and fourth rows
    // would find the second row's entry.
    fs::remove_all(t.dir / ".claude");
    t.file(".claude/settings.json", c.settings);
    if (c.installed) t.file(".claude/plugins/installed_plugins.json", c.installed);
    EXPECT_EQ(connectClaudePlugin(env), c.want) << c.settings;
  }
  // The desktop app's plugin files: one folder per star.
  fs::remove_all(t.dir / ".claude");
  // With .claude gone the home folder adds nothing, so the results below come from APPDATA alone.
  env.os = "windows";
  std::string appdata = t.folder("AppData");
  env.getenv = [&](const std::string& k) { return k == "APPDATA" ? appdata : std::string(); };
  t.file("AppData/Claude/local-agent-mode-sessions/a/b/c/rpm/plugin_1/.claude-plugin/plugin.json",
         R"({"name":"zorvane"})");  // one level too deep
  // The probe looks for rpm exactly two folders down, at a/b/rpm; the file under a/b/c/rpm must
  // not be found.
  EXPECT_TRUE(connectClaudePlugin(env).empty());
  t.file("AppData/Claude/local-agent-mode-sessions/a/b/rpm/plugin_2/.claude-plugin/plugin.json",
         R"({"name":"zorvane"})");
  EXPECT_EQ(connectClaudePlugin(env),
            (std::vector<std::string>{
                "the Claude desktop app's account plugin \"Zorvane\" (Directory)"}));
}

// Goes from the system bash to the Windows candidate order, then to a found Git Bash with a WSL
// warning, and finally to both forms of the "missing" text.
TEST(ConnectDetect, Bash) {
  connectEnv linux;
  linux.os = "linux";
  auto sys = connectFindBash(linux);
  EXPECT_EQ(sys.Path, "bash");
  EXPECT_EQ(sys.Kind, "system");
  EXPECT_EQ(sys.Warning, "");

  connectEnv win;
  win.os = "windows";
  win.lookPath = [](const std::string& p) -> Result<std::string> {
    if (p == "git") return std::string("C:/Git/cmd/git.exe");
    return Status::notFound(p);
  };
  auto cands = connectBashCandidates(win);
  // An assertion rather than an expectation, because the loop below indexes the first six entries.
  ASSERT_GE(cands.size(), 6u);
  std::vector<std::string> six;
  for (size_t i = 0; i < 6; ++i) {
    auto c = cands[i];
    // The injected git path uses "/" while the joins add "\", so the separators are levelled
    // before comparing.
    std::replace(c.begin(), c.end(), '\\', '/');
    six.push_back(c);
  }
  // Three levels above git.exe give C:/Git/cmd, C:/Git and C:/, each with bin before usr/bin. They
  // lead the list because getenv is not set yet.
  EXPECT_EQ(six, (std::vector<std::string>{"C:/Git/cmd/bin/bash.exe", "C:/Git/cmd/usr/bin/bash.exe",
                                           "C:/Git/bin/bash.exe", "C:/Git/usr/bin/bash.exe",
                                           "C:/bin/bash.exe", "C:/usr/bin/bash.exe"}));
  EXPECT_EQ(cands.back(), "C:\\Program Files\\Git\\bin\\bash.exe");

  // A folder named by CLAUDE_CODE_GIT_BASH_PATH is skipped; the Program Files one is found.
  TempTree t("detect_bash");
  std::string folder = t.folder("notbash");
  std::string pf = t.folder("PF");
  t.file("PF/Git/bin/bash.exe", "");
  win.getenv = [&](const std::string& k) {
    if (k == "CLAUDE_CODE_GIT_BASH_PATH") return folder;
    if (k == "ProgramFiles") return pf;
    return std::string();
  };
  // git no longer resolves, so the candidates come from the variables and the fixed path, while
  // bash resolves to the WSL launcher.
  win.lookPath = [](const std::string& p) -> Result<std::string> {
    if (p == "bash") return std::string("C:\\Windows\\System32\\bash.exe");
    return Status::notFound(p);
  };
  auto found = connectFindBash(win);
  EXPECT_EQ(found.Path, pf + "/Git/bin/bash.exe");
  EXPECT_EQ(found.Kind, "git-bash");
  EXPECT_EQ(found.Warning,
            "the bash first on PATH is WSL's (C:\\Windows\\System32\\bash.exe): the hooks are "
            "written with "
            "the full Git Bash path");
  // Without getenv and git only the fixed Program Files path remains, which does not exist on the
  // Linux test machine, so the search ends as "missing".
  win.getenv = nullptr;
  auto missing = connectFindBash(win);
  EXPECT_EQ(missing.Kind, "missing");
  EXPECT_EQ(missing.Warning.rfind("the only bash on PATH is WSL's; Git Bash not found: ", 0), 0u);
  // With no lookPath the WSL bash is not seen either, and the warning loses its first clause.
  win.lookPath = nullptr;
  EXPECT_EQ(
      connectFindBash(win).Warning.rfind("Git Bash not found: the hooks need bash and curl", 0),
      0u);

  EXPECT_TRUE(connectIsWSLBash("C:\\Windows\\System32\\bash.exe"));
  EXPECT_TRUE(connectIsWSLBash("C:\\Users\\x\\AppData\\Local\\Microsoft\\WindowsApps\\bash.exe"));
  EXPECT_FALSE(connectIsWSLBash("C:\\Program Files\\Git\\bin\\bash.exe"));
}

// The fixture supplies the session store, the project root and the fixed time now_ used below.
class ConnectSeen : public agents::testing::AgentsTest {};

TEST_F(ConnectSeen, DaemonThirtyDays) {
  // The project has to be registered first, since connectSeenDaemon returns an empty map for a
  // root that belongs to no project.
  projectsUpdate([&](const std::vector<AppProject>& cur) {
    auto out = cur;
    out.push_back({"p1", "p1", root_, false});
    return out;
  });
  using std::chrono::seconds;
  // codex sits exactly on the 30-day limit and is kept; gemini is one second older and is dropped.
  // mystery-tool is recent but maps to no known tool.
  auto day30 = now_ - seconds(2592000);
  ASSERT_TRUE(agents::agentSessionEnsure(root_, sdb_, "codex", "s-codex", "hook", day30));
  ASSERT_TRUE(
      agents::agentSessionEnsure(root_, sdb_, "gemini", "s-gemini", "hook", day30 - seconds(1)));
  ASSERT_TRUE(agents::agentSessionEnsure(root_, sdb_, "mystery-tool", "s-other", "hook", now_));
  ASSERT_TRUE(
      agents::agentSessionEnsure(root_, sdb_, "claude-code", "s-cc1", "hook", now_ - seconds(60)));
  ASSERT_TRUE(
      agents::agentSessionEnsure(root_, sdb_, "claude-code", "s-cc2", "hook", now_ - seconds(5)));
  // The two claude-code sessions, 60 and 5 seconds old, must merge into one entry with the later
  // time.
  auto seen = connectSeenDaemon(root_, now_);
  EXPECT_EQ(seen, (connectSeenMap{{"codex", day30}, {"claude-code", now_ - seconds(5)}}));
  EXPECT_TRUE(connectSeenDaemon(env_.makeRoot("unregistered"), now_).empty());
  EXPECT_TRUE(connectSeenDaemon("", now_).empty());
}

// The command line asks a loopback stub standing in for the daemon.
TEST(ConnectDetect, SeenFromTheCommandLine) {
  TempTree t("seen_cli");
  // Binding to port 0 lets the system pick a free port, which the stub prints and flushes at once.
  // It serves a single request and gives up after 30 seconds, so it does not linger if the test
  // fails early.
  std::string script = t.file("stub.py", R"(import http.server, sys, json
mode = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        code, body = {"empty": (200, '{"root":"/r","seen":{}}'),
                      "one": (200, '{"root":"/r","seen":{"codex":"2026-01-02T03:04:05Z"}}'),
                      "404": (404, "{}"), "501": (501, '{"error":"not built"}'),
                      "bad": (200, "[1")}[mode]
        self.send_response(code); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body.encode())
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
s.timeout = 30
print(s.server_address[1], flush=True)
s.handle_request()
)");
  // A port nobody listens on: none.
  EXPECT_FALSE(connectSeenCLI("/r", "1").has_value());
  // An empty root returns before any request is made, so it does not matter whether something
  // listens on this port.
  EXPECT_FALSE(connectSeenCLI("", "8766").has_value());
  // A count of 0 expects an answer with no tools, nullopt expects no answer at all; "empty" and
  // "404" differ in just that.
  struct Case {
    const char* mode;
    std::optional<size_t> count;
  } cases[] = {{"empty", 0},
               {"one", 1},
               {"404", std::nullopt},
               {"501", std::nullopt},
               {"bad", std::nullopt}};
  // Each mode starts its own stub, because one stub ends after its first request.
  for (const auto& c : cases) {
    std::string portFile = t.file(std::string("port_") + c.mode);
    // The "&" makes the shell return at once, so the 0 checked below says only that the command
    // was launched, not that the stub is ready.
    auto cmd = "python3 " + script + " " + c.mode + " > " + portFile + " &";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string port;
    // Polls for the port for up to 500 times 20 ms, about 10 seconds. The port file starts empty,
    // so an empty line means the stub has not printed yet.
    for (int i = 0; i < 500 && port.empty(); ++i) {
      std::ifstream f(portFile);
      std::getline(f, port);
      if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(port.empty()) << c.mode;
    auto got = connectSeenCLI("/r", port);
    EXPECT_EQ(got.has_value(), c.count.has_value()) << c.mode;
    if (got && c.count) EXPECT_EQ(got->size(), *c.count) << c.mode;
  }
}

}  // namespace
}  // namespace zv::connect
