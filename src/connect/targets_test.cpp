#include "connect/targets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zv::connect {
namespace {

namespace fs = std::filesystem;

const fs::path kTargetGolden = fs::path(ZV_SOURCE_DIR) / "src/connect/testing/golden";

std::string readTargetFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

connectEnv testEnv(const std::string& port = "8766") {
  connectEnv e;
  e.home = "/home/me";
  e.os = "linux";
  e.port = port;
  return e;
}

connectTarget targetOf(const std::string& provider, const std::string& kind, const connectEnv& env,
                       const connectBash& bash = {"bash", "system", ""}) {
  auto ts = connectTargets(provider, "user", "", env, bash);
  EXPECT_TRUE(ts.isOk());
  for (auto& t : *ts)
    if (t.Kind == kind) return t;
  ADD_FAILURE() << provider << " has no " << kind;
  return {};
}

// One edit of a file kept under testing/golden: <input>, and the expected
// bytes in <case>.want (ZV_UPDATE_GOLDEN=1 rewrites them; review the diff).
struct Golden {
  const char* name;
  const char* input;  // "" for a file that does not exist
  const char* provider;
  const char* kind;
  bool remove;
  std::string port = "8766";
  std::string bashPath = "bash";
  const char* note = "";  // expected note
};

TEST(ConnectTargets, GoldenEdits) {
  const Golden cases[] = {
      {"claude-others", "claude-others.json", "claude-code", "mcp-json", false},
      {"claude-crlf", "claude-crlf.json", "claude-code", "mcp-json", false},
      {"claude-last-removed", "claude-last.json", "claude-code", "mcp-json", true},
      {"hooks-mixed-removed", "hooks-mixed.json", "claude-code", "hooks-json", true},
      {"hooks-port-change", "hooks-mixed.json", "claude-code", "hooks-json", false},
      {"hooks-new-file-quoted-bash", "", "claude-code", "hooks-json", false, "8766",
       "C:/Program Files/Git/bin/bash.exe"},
      {"hooks-codex-quoted-bash", "", "codex", "hooks-json", false, "8777", "/usr/bin/bash"},
      {"gemini-new-file", "", "gemini", "hooks-json", false},
      {"cursor-new-file", "", "cursor", "mcp-json", false},
      {"toml-own-table", "toml-own-table.toml", "codex", "mcp-toml", false, "8766", "bash",
       "an MCP server zorvane written by hand is already in /home/me/.codex/config.toml: left as "
       "it is"},
      {"toml-own-inline", "toml-own-inline.toml", "codex", "mcp-toml", false, "8766", "bash",
       "an MCP server zorvane written by hand is already in /home/me/.codex/config.toml: left as "
       "it is"},
      {"toml-commented", "toml-commented.toml", "codex", "mcp-toml", false},
      {"toml-crlf", "toml-crlf.toml", "codex", "mcp-toml", false},
      {"toml-no-end", "toml-no-end.toml", "codex", "mcp-toml", false, "8766", "bash",
       "an MCP server zorvane written by hand is already in /home/me/.codex/config.toml: left as "
       "it is"},
  };
  bool update = std::getenv("ZV_UPDATE_GOLDEN") != nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = testEnv(c.port);
    auto t = targetOf(c.provider, c.kind, env, {c.bashPath, "system", ""});
    std::string in = *c.input ? readTargetFile(kTargetGolden / c.input) : std::string();
    std::string prev;
    auto r = transform(t, in, c.remove, prev, true);
    ASSERT_TRUE(r.isOk()) << r.status().message();
    EXPECT_EQ(r->note, c.note);
    auto want = kTargetGolden / (std::string(c.name) + ".want");
    if (update) std::ofstream(want, std::ios::binary) << r->bytes;
    EXPECT_EQ(r->bytes, readTargetFile(want));
    // What was applied is present, and applying again changes nothing. (Not
    // for the file whose own empty "Stop" list received the daemon's groups:
    // the next strip takes the emptied event out and the apply adds it last.)
    if (!c.remove && !*c.note && std::string(c.name) != "hooks-port-change") {
      std::string prev2;
      auto again = transform(t, r->bytes, false, prev2, false);
      ASSERT_TRUE(again.isOk());
      EXPECT_EQ(again->bytes, r->bytes) << "second connect";
      auto tmp = fs::temp_directory_path() / ("golden_" + std::to_string(::getpid()));
      std::ofstream(tmp, std::ios::binary) << r->bytes;
      t.Path = tmp.string();
      EXPECT_TRUE(present(t));
      fs::remove(tmp);
    }
  }
}

// Connect, then remove: the user's own file comes back byte for byte.
TEST(ConnectTargets, RemovalGivesTheFileBack) {
  struct Case {
    const char* input;
    const char* provider;
    const char* kind;
  } cases[] = {
      {"claude-others.json", "claude-code", "mcp-json"},
      {"claude-crlf.json", "claude-code", "mcp-json"},
      {"claude-own.json", "claude-code", "mcp-json"},  // the user's own "zorvane" comes back in
                                                       // place
      {"toml-crlf.toml", "codex", "mcp-toml"},
      {"toml-commented.toml", "codex", "mcp-toml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto t = targetOf(c.provider, c.kind, testEnv());
    std::string in = readTargetFile(kTargetGolden / c.input);
    std::string prev;
    auto applied = transform(t, in, false, prev, true);
    ASSERT_TRUE(applied.isOk());
    EXPECT_NE(applied->bytes, in);
    auto removed = transform(t, applied->bytes, true, prev, false);
    ASSERT_TRUE(removed.isOk());
    std::string want = in;
    // A text without a final line end gets one before the block; it stays.
    if (c.kind == std::string("mcp-toml") && !in.empty() && in.back() != '\n') want += "\n";
    EXPECT_EQ(removed->bytes, want);
  }
  // The remembered entry: only at the first connect, and only when it differs.
  auto t = targetOf("claude-code", "mcp-json", testEnv());
  std::string prev;
  ASSERT_TRUE(
      transform(t, readTargetFile(kTargetGolden / "claude-own.json"), false, prev, true).isOk());
  EXPECT_EQ(prev, "{\n  \"url\": \"https://zorvane.example.org/mcp\"\n}");
  std::string later;
  ASSERT_TRUE(
      transform(t, readTargetFile(kTargetGolden / "claude-own.json"), false, later, false).isOk());
  EXPECT_EQ(later, "");
}

TEST(ConnectTargets, TomlBlockTwiceAndStrip) {
  auto t = targetOf("codex", "mcp-toml", testEnv());
  for (std::string eol : {"\n", "\r\n"}) {
    std::string in = "model = \"o3\"" + eol + "[profiles.x]" + eol + "a = 1" + eol;
    auto once = tomlApply(t, in);
    auto twice = tomlApply(t, once.text);
    EXPECT_EQ(once.text, twice.text);
    EXPECT_EQ(connectTomlStrip(once.text), in);
    EXPECT_TRUE(tomlPresent(t, once.text));
    EXPECT_FALSE(tomlPresent(t, in));
  }
  EXPECT_EQ(tomlApply(t, "").text, connectTomlBlock(testEnv()));
}

// python3's tomllib and json read what the edits wrote.
TEST(ConnectTargets, PythonReadsTheEdits) {
  auto dir = fs::temp_directory_path() / ("targets_py_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto env = testEnv("8799");
  auto toml = targetOf("codex", "mcp-toml", env);
  int i = 0;
  for (const char* in : {"toml-crlf.toml", "toml-commented.toml"}) {
    std::string text = readTargetFile(kTargetGolden / in);
    auto once = tomlApply(toml, text).text;
    std::ofstream(dir / ("c" + std::to_string(i) + ".toml"), std::ios::binary) << once;
    std::ofstream(dir / ("c" + std::to_string(i) + ".orig.toml"), std::ios::binary) << text;
    std::ofstream(dir / ("c" + std::to_string(i) + ".again.toml"), std::ios::binary)
        << tomlApply(toml, connectTomlStrip(once)).text;
    ++i;
  }
  std::string prev;
  auto cl = transform(targetOf("claude-code", "mcp-json", env),
                      readTargetFile(kTargetGolden / "claude-others.json"), false, prev, true);
  auto gm = transform(targetOf("gemini", "mcp-json", env), "", false, prev, true);
  auto cu = transform(targetOf("cursor", "mcp-json", env), "", false, prev, true);
  ASSERT_TRUE(cl.isOk() && gm.isOk() && cu.isOk());
  std::ofstream(dir / "claude.json") << cl->bytes;
  std::ofstream(dir / "gemini.json") << gm->bytes;
  std::ofstream(dir / "cursor.json") << cu->bytes;
  std::ofstream(dir / "check.py") << R"(import json, sys, tomllib, os
d = sys.argv[1]; url = "http://127.0.0.1:8799/mcp"
for i in range(2):
    a = tomllib.load(open(os.path.join(d, f"c{i}.toml"), "rb"))
    assert a["mcp_servers"]["zorvane"]["url"] == url, a
    o = tomllib.load(open(os.path.join(d, f"c{i}.orig.toml"), "rb"))
    b = tomllib.load(open(os.path.join(d, f"c{i}.again.toml"), "rb"))
    zb = b["mcp_servers"].pop("zorvane")
    if not b["mcp_servers"]: b.pop("mcp_servers")
    assert b == o and zb["url"] == url, (b, o)
c = json.load(open(os.path.join(d, "claude.json")))
assert list(c["mcpServers"]["zorvane"].items()) == [("type", "http"), ("url", url)], c
assert list(c["mcpServers"]) == ["github", "zorvane"], c
assert json.load(open(os.path.join(d, "gemini.json"))) == {"mcpServers": {"zorvane": {"httpUrl": url}}}
assert json.load(open(os.path.join(d, "cursor.json"))) == {"mcpServers": {"zorvane": {"url": url}}}
)";
  std::string cmd = "python3 " + (dir / "check.py").string() + " " + dir.string();
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  fs::remove_all(dir);
}

TEST(ConnectTargets, TargetsAndFailures) {
  auto env = testEnv();
  connectBash bash{"bash", "system", ""};
  auto cc = *connectTargets("claude-code", "project", "/p", env, bash);
  ASSERT_EQ(cc.size(), 2u);
  EXPECT_EQ(cc[0].Path, "/p/.mcp.json");
  EXPECT_EQ(cc[1].Path, "/p/.claude/settings.local.json");
  EXPECT_EQ(cc[0].What, "MCP server zorvane (http://127.0.0.1:8766/mcp)");
  EXPECT_EQ(cc[1].What, "hooks (session start, prompt memory, edit lock, trace)");
  auto cur = *connectTargets("cursor", "user", "/p", env, bash);
  ASSERT_EQ(cur.size(), 1u);
  EXPECT_EQ(cur[0].Path, "/home/me/.cursor/mcp.json");
  auto gem = *connectTargets("gemini", "project", "/p", env, bash);
  EXPECT_EQ(gem[0].Path, gem[1].Path);
  auto bad = connectTargets("vscode", "user", "", env, bash);
  ASSERT_FALSE(bad.isOk());
  EXPECT_EQ(bad.status().message(), "unknown provider \"vscode\"");
  EXPECT_EQ(connectSkillsDir("project", "/p", env), "/p/.claude/skills");
  EXPECT_EQ(connectSkillsDir("user", "/p", env), "/home/me/.claude/skills");

  std::string prev;
  struct Fail {
    const char* in;
    const char* kind;
    const char* want;
  } fails[] = {
      {"{", "mcp-json", "/home/me/.claude.json: unexpected end of JSON input — left untouched"},
      {R"({"mcpServers":[]})", "mcp-json",
       "/home/me/.claude.json: \"mcpServers\" is not a JSON object — left untouched"},
      {R"({"hooks":{"Stop":{}}})", "hooks-json",
       "/home/me/.claude/settings.json: hooks.Stop is not a list — left untouched"},
      {R"({"hooks":"x"})", "hooks-json",
       "/home/me/.claude/settings.json: \"hooks\" is not a JSON object — left untouched"},
  };
  for (const auto& f : fails) {
    auto r = transform(targetOf("claude-code", f.kind, env), f.in, false, prev, true);
    ASSERT_FALSE(r.isOk()) << f.in;
    EXPECT_EQ(r.status().message(), f.want);
  }
  auto t = cc[0];
  t.Kind = "yaml";
  EXPECT_EQ(transform(t, "", false, prev, true).status().message(), "unknown target kind \"yaml\"");
  // Removal from a file that does not exist writes nothing.
  auto gone = transform(cc[0], "", true, prev, false);
  ASSERT_TRUE(gone.isOk());
  EXPECT_EQ(gone->bytes, "");

  EXPECT_TRUE(connectIsOurMCP(jValue(*jParse(R"({"url":"http://localhost:1/mcp"})"))));
  EXPECT_TRUE(connectIsOurMCP(jValue(*jParse(R"({"url":"","httpUrl":"http://127.0.0.1:2/mcp"})"))));
  EXPECT_FALSE(connectIsOurMCP(jValue(*jParse(R"({"url":"https://127.0.0.1:2/mcp"})"))));
  EXPECT_FALSE(connectIsOurMCP(jValue(*jParse(R"({"command":"zorvane"})"))));
}

// A FIFO in place of a tool's file never blocks: not present, and the edit
// fails at once.
TEST(ConnectTargets, FifoInPlaceOfTheFile) {
  auto home = fs::temp_directory_path() / ("fifo_home_" + std::to_string(::getpid()));
  fs::create_directories(home);
  ASSERT_EQ(::mkfifo((home / ".claude.json").c_str(), 0600), 0);
  auto env = testEnv();
  env.home = home.string();
  auto t = targetOf("claude-code", "mcp-json", env);
  EXPECT_FALSE(present(t));
  std::string prev;
  auto r = transformFile(t, false, prev, true);
  ASSERT_FALSE(r.isOk());
  EXPECT_NE(r.status().message().find(" — left untouched"), std::string::npos);
  fs::remove_all(home);
}

}  // namespace
}  // namespace zv::connect
