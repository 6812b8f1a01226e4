#include "agents/tracesum.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zv::agents {
namespace {

TEST(TraceKind, SortsToolNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"Read", "read"},
      {"read_many_files", "read"},
      {"read", "other"},
      {"Grep", "search"},
      {"glob", "search"},
      {"LS", "search"},
      {"Edit", "edit"},
      {"apply_patch", "edit"},
      {"replace", "edit"},
      {"Bash", "shell"},
      {"shell", "shell"},
      {"local_shell", "shell"},
      {"Task", "agent"},
      {"Agent", "agent"},
      {"WebFetch", "web"},
      {"google_web_search", "web"},
      {"mcp__zorvane__code_context", "zorvane"},
      {"mcp__Zorvane-Dev__x", "zorvane"},
      {"mcp__github__get_issue", "mcp"},
      {"mcp_zorvane", "other"},
      {"", "other"},
      {"TodoWrite", "other"},
  };
  for (const auto& [tool, kind] : cases)
    EXPECT_EQ(traceKind(tool), kind) << tool;
}

struct SumCase {
  const char* name;
  const char* tool;
  const char* input;
  // Expected fields.
  std::string file, pat, path, glob, cmd, desc;
  int64_t from = 0, to = 0, inBytes = 0;
};

TEST(TraceSummarize, ReadsEveryKind) {
  const std::string root = "/home/dev/proj";
  const SumCase cases[] = {
      {"read offset 0 limit 50", "Read",
       R"({"file_path":"/home/dev/proj/src/a.go","offset":0,"limit":50})", "src/a.go", "", "", "",
       "", "", 1, 50},
      {"read offset only", "Read", R"({"file_path":"/home/dev/proj/src/a.go","offset":120})",
       "src/a.go", "", "", "", "", "", 120, 0},
      {"read neither", "Read", R"({"file_path":"/home/dev/proj/src/a.go"})", "src/a.go", "", "", "",
       "", "", 0, 0},
      {"read numbers as text", "read_file",
       R"({"absolute_path":"/x/b.py","offset":" 5 ","limit":"3"})", "/x/b.py", "", "", "", "", "",
       5, 7},
      {"read outside root, other case", "Read", R"({"file_path":"/home/dev/Proj/a.go"})",
       "/home/dev/Proj/a.go", "", "", "", "", ""},
      {"gemini read_many_files", "read_many_files", R"({"paths":["src/a.go","docs/*.md"]})", "", "",
       "", "", "", "src/a.go, docs/*.md"},
      {"grep", "Grep",
       R"({"pattern":"password=hunter22","path":"/home/dev/proj/src","glob":"*.go","type":"go"})",
       "", "password=[redacted]", "src", "*.go"},
      {"gemini search", "search_file_content", R"({"query":"x","dir_path":"lib","include":"*.ts"})",
       "", "x", "lib", "*.ts"},
      {"edit", "Edit",
       R"({"file_path":"/home/dev/proj/a.go","old_string":"xx","new_string":"héllo"})", "a.go", "",
       "", "", "", "", 0, 0, 6},
      {"multi edit", "MultiEdit",
       R"({"file_path":"a.go","edits":[{"old_string":"a","new_string":"bb"},{"new_string":"ccc"}]})",
       "a.go", "", "", "", "", "", 0, 0, 5},
      {"write", "Write", R"({"file_path":"/home/dev/proj/n.txt","content":"12345"})", "n.txt", "",
       "", "", "", "", 0, 0, 5},
      {"apply_patch", "apply_patch",
       R"({"input":"*** Begin Patch\n*** Update File: /home/dev/proj/src/m.rs\n@@\n-a\n+b\n*** End Patch"})",
       "src/m.rs", "", "", "", "", "", 0, 0, 79},
      {"bash with bearer", "Bash",
       R"({"command":"curl -H 'X: Bearer abcdefghijkl' https://h","description":"Fetch with token=abc"})",
       "", "", "", "", "curl -H 'X: Bearer [redacted]' https://h", "Fetch with token=[redacted]"},
      {"codex shell array", "shell", R"({"command":["bash","-lc","ls -la"]})", "", "", "", "",
       "bash -lc ls -la"},
      {"shell bare string", "Bash", R"("echo  hi")", "", "", "", "", "echo hi"},
      {"task both", "Task", R"({"subagent_type":"explorer","description":"Find callers"})", "", "",
       "", "", "", "explorer · Find callers"},
      {"task type only", "Task", R"({"subagent_type":"explorer"})", "", "", "", "", "", "explorer"},
      {"task description only", "Task", R"({"description":"Find callers"})", "", "", "", "", "",
       "Find callers"},
      {"web query cut", "WebFetch", R"({"url":"https://x.dev/a?key=secret&b=2","prompt":"p"})", "",
       "", "", "", "", "https://x.dev/a?…"},
      {"web search", "WebSearch", R"({"query":"lmdb cursor"})", "", "", "", "", "", "lmdb cursor"},
      {"own mcp tool file cut", "mcp__zorvane__code_context",
       R"({"name":"Open","file":"a.go:10-20","limit":3.9,"files":["x","y"],"other":"z"})", "a.go",
       "", "", "", "", "name=Open file=a.go:10-20 files=x,y limit=3"},
      {"other mcp tool file kept", "mcp__other__get", R"({"file":"a.go:10-20","token":"abc"})",
       "a.go:10-20", "", "", "", "", "file=a.go:10-20"},
      {"own mcp drive path kept", "mcp__zorvane__code_context", R"({"file":"C:"})", "C:", "", "",
       "", "", "file=C:"},
      {"mcp masked argument", "mcp__x__q", R"({"query":"password=abc"})", "", "", "", "", "",
       "query=password=[redacted]"},
      {"other tool", "TodoWrite", R"({"file_path":"a.go"})", ""},
      {"not an object", "Read", R"([1,2])", ""},
  };
  for (const SumCase& c : cases) {
    TraceRec r;
    r.Tool = c.tool;
    r.Kind = traceKind(c.tool);
    agentTraceSummarizeRaw(r, root, c.input);
    EXPECT_EQ(r.File, c.file) << c.name;
    EXPECT_EQ(r.Pattern, c.pat) << c.name;
    EXPECT_EQ(r.Path, c.path) << c.name;
    EXPECT_EQ(r.Glob, c.glob) << c.name;
    EXPECT_EQ(r.Cmd, c.cmd) << c.name;
    EXPECT_EQ(r.Desc, c.desc) << c.name;
    EXPECT_EQ(r.From, c.from) << c.name;
    EXPECT_EQ(r.To, c.to) << c.name;
    EXPECT_EQ(r.InBytes, c.inBytes) << c.name;
  }
}

TEST(TraceSummarize, CutsLongTexts) {
  TraceRec r;
  r.Tool = "Bash";
  r.Kind = "shell";
  std::string cmd(300, 'x');
  agentTraceSummarize(r, "/r", Json{{"command", cmd}, {"description", std::string(130, 'd')}});
  EXPECT_EQ(r.Cmd, std::string(200, 'x') + "…");
  EXPECT_EQ(r.Desc, std::string(120, 'd') + "…");
  TraceRec g;
  g.Tool = "Grep";
  g.Kind = "search";
  agentTraceSummarize(g, "/r",
                      Json{{"pattern", std::string(121, 'p')}, {"glob", std::string(61, 'g')}});
  EXPECT_EQ(g.Pattern, std::string(120, 'p') + "…");
  EXPECT_EQ(g.Glob, std::string(60, 'g') + "…");
}

TEST(TraceMeasure, CountsResponses) {
  struct Case {
    const char* name;
    std::string raw;
    TraceMeasures want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"not JSON", "plain output\nline 2", {19}},
      {"string", R"("a\nb\n")", {4, 2}},
      {"claude read",
       R"({"type":"text","file":{"filePath":"/p/a.go","content":"l1\nl2\nl3","numLines":3,"startLine":40,"totalLines":120}})",
       {8, 3, 3, 120, 40}},
      {"edit hunks",
       R"({"filePath":"/p/a.go","oldString":"xxxx","newString":"yy","originalFile":"zzzzzz","structuredPatch":[{"oldStart":10,"oldLines":1,"newStart":10,"newLines":3,"lines":["-a","+b"]},{"newStart":40,"newLines":2}]})",
       {2, 1, 0, 0, 0, 10, 41}},
      {"patch under its own key ignored", R"({"structuredPatch":{"lines":["abc"]}})", {}},
      {"bash", R"({"stdout":"ok\n","stderr":"","interrupted":false})", {3, 1}},
      {"gemini llmContent", R"({"llmContent":"abc\ndef","returnDisplay":"Read 2 files"})", {7, 2}},
      {"deep values ignored", R"([[[[[[[["d8"]]]]]]],[[[[[[[["d9"]]]]]]]]])", {2, 1}},
      {"error text", R"({"is_error":true,"error":"boom"})", {4, 1}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(traceMeasureRaw(c.raw), c.want) << c.name;
}

TEST(TraceRelPath, MakesPathsRelative) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"/home/dev/proj", "/home/dev/proj/src/x.go", "src/x.go"},
      {"/home/dev/proj/", " /home/dev/proj/src/x.go ", "src/x.go"},
      {"/home/dev/proj", "/home/dev/Proj/src/x.go", "/home/dev/Proj/src/x.go"},
      {"/home/dev/proj", "/home/dev/project/x.go", "/home/dev/project/x.go"},
      {"/home/dev/proj", "/home/dev/proj", "/home/dev/proj"},
      {"C:\\proj", "C:\\proj\\src\\x.go", "src/x.go"},
      {"C:\\proj", "/c/proj/src/x.go", "/c/proj/src/x.go"},
      {"/home/dev/proj", "src\\y.go", "src/y.go"},
      {"", "/a/b", "/a/b"},
      {"/r", "   ", ""},
  };
  for (const auto& [root, path, want] : cases)
    EXPECT_EQ(traceRelPath(root, path), want) << path;
}

TEST(TraceRec, JsonRoundTripOmitsEmptyFields) {
  TraceRec r;
  r.TS = fromUnixNano(1767000000123456789);
  r.Session = "cc-1";
  r.Provider = "claude-code";
  r.Tool = "Read";
  r.Kind = "read";
  r.File = "a.go";
  r.From = 10;
  r.Outcome = "ok";
  Json j = traceRecToJson(r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "session", "provider", "tool", "kind", "file",
                                            "from", "outcome"}));
  Result<TraceRec> back = traceRecFromJson(j.dump());
  ASSERT_TRUE(back.isOk());
  EXPECT_EQ(back.value(), r);
  EXPECT_FALSE(traceRecFromJson("[1]").isOk());
}

}  // namespace
}  // namespace zv::agents
