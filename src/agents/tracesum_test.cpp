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

TEST(TraceSummarize, MasksEveryFreeTextField) {
  const std::string key = "ghp_abcdefghijklmnopqrstuvwxyz";
  struct Case {
    const char* tool;
    Json input;
    std::string TraceRec::*field;
  };
  const Case cases[] = {
      {"Bash", {{"command", "echo ok"}, {"description", "push with " + key}}, &TraceRec::Desc},
      {"Task", {{"subagent_type", "x"}, {"description", "use password=hunter22"}}, &TraceRec::Desc},
      {"read_many_files", {{"paths", {"a.go", key}}}, &TraceRec::Desc},
      {"Grep", {{"pattern", "p"}, {"glob", "token=abc"}}, &TraceRec::Glob},
      {"WebFetch", {{"url", "https://u:pw123@host/a"}}, &TraceRec::Desc},
      {"mcp__x__y", {{"query", key}}, &TraceRec::Desc},
      {"Grep", {{"pattern", key}}, &TraceRec::Pattern},
      {"Bash", {{"command", "curl -u " + key}}, &TraceRec::Cmd},
  };
  for (const Case& c : cases) {
    TraceRec r;
    r.Tool = c.tool;
    r.Kind = traceKind(c.tool);
    agentTraceSummarize(r, "/r", c.input);
    const std::string& v = r.*c.field;
    EXPECT_NE(v.find("[redacted]"), std::string::npos) << c.tool << ": " << v;
    EXPECT_EQ(v.find(key), std::string::npos) << c.tool;
    EXPECT_EQ(v.find("hunter22"), std::string::npos) << c.tool;
    EXPECT_EQ(v.find("pw123"), std::string::npos) << c.tool;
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

// Every stored row decodes to the same record, or the same failure, on both
// roads: the rows the encoder writes and texts it never writes (other types,
// nulls, duplicates, unknown or upper-case names, broken literals and UTF-8,
// escaped surrogates, numbers out of range, bytes after the object).
TEST(TraceRec, FastRoadAgreesWithTheTreeDecoder) {
  auto same = [](const std::string& text) {
    Result<TraceRec> fast = traceRecFromJson(text);
    Result<TraceRec> tree = traceRecFromJsonTree(text);
    ASSERT_EQ(fast.isOk(), tree.isOk()) << text;
    if (fast.isOk()) {
      EXPECT_EQ(fast.value(), tree.value()) << text;
    } else {
      EXPECT_EQ(fast.message(), tree.message()) << text;
    }
  };
  const std::string cases[] = {
      R"({"ts":"2026-12-01T10:00:00.5Z","dur_ms":40,"session":"cc-1","sub":"cc-2","sub_type":"x","provider":"claude-code","tool":"Read","kind":"read","file":"a.go","from":1,"to":60,"pat":"p","path":"src","glob":"*.go","cmd":"ls","desc":"d","in_bytes":3,"out_bytes":2400,"out_lines":60,"file_lines":99,"outcome":"ok","id":"tu_1"})",
      R"({"ts":null,"session":null,"from":null,"outcome":null})",
      R"({"ts":"","session":"cc-1"})",
      R"({"ts":"yesterday","session":"cc-1"})",
      R"({"ts":7,"session":"cc-1"})",
      R"({"ts":"2026-12-01T10:00:00Z","ts":"","session":"cc-1"})",
      R"({"ts":"2026-12-01T10:00:00Z","ts":"2026-12-02T10:00:00+05:30"})",
      R"({"session":"a","session":"b","from":1,"from":null})",
      R"({"from":1.9,"to":-2.5,"in_bytes":1e3})",
      R"({"from":9223372036854775808,"to":18446744073709551615})",
      R"({"from":-9223372036854775808})",
      R"({"from":"12","session":7,"tool":true})",
      R"({"Session":"cc-1","TOOL":"Read"})",
      R"({"session":"cc-1","extra":{"deep":[1,{"x":null}]}})",
      R"({"session":nul})",
      R"({"session":"x","from":nulll})",
      R"({"from":12x})",
      "{\"session\":\"bad \xff utf8\"}",
      R"({"cmd":"caf\u00e9 \ud83d\ude00 \"q\" \\ \n\u0000"})",
      R"({"cmd":"lone \ud800"})",
      R"({"cmd":"lone \uDFFF"})",
      R"({"s\u0065ssion":"cc-9"})",
      R"({"session":"cc-1"} trailing)",
      R"({"session":"cc-1"}  )",
      R"({"session":"cc-1"}{"session":"cc-2"})",
      R"([1])",
      "",
      "null",
      R"({"session":"cc-1")",
      R"({"session":"cc-1",})",
      R"( { "session" : "cc-1" , "from" : 3 } )",
      R"({})",
  };
  for (const std::string& text : cases)
    same(text);
  // Rows of every shape as the encoder writes them.
  const std::string words[] = {"",        "Read",        "caf\xc3\xa9",
                               "a \"q\"", "line\nbreak", "\xf0\x9f\x98\x80"};
  for (int i = 0; i < 600; ++i) {
    TraceRec r;
    r.TS = fromUnixNano(1767000000000000000 + int64_t{i} * 1000003917);
    r.DurMS = i % 3 ? i * 7 : 0;
    r.Session = "cc-" + std::to_string(i % 9);
    r.Sub = words[i % 6];
    r.SubType = words[(i + 1) % 6];
    r.Provider = words[(i + 2) % 6];
    r.Tool = words[(i + 3) % 6];
    r.Kind = words[(i + 4) % 6];
    r.File = words[(i + 5) % 6];
    r.From = i % 4 ? i : 0;
    r.To = i % 5 ? -i : 0;
    r.Pattern = words[i % 5];
    r.Path = words[i % 4];
    r.Glob = words[i % 3];
    r.Cmd = words[i % 2];
    r.Desc = words[(i * 7) % 6];
    r.InBytes = int64_t{i} << (i % 40);
    r.OutBytes = i * 31;
    r.OutLines = i % 11;
    r.FileLen = i % 13;
    r.Outcome = i % 2 ? "ok" : "error";
    r.UseID = words[(i * 5) % 6];
    const std::string text = encodeJSON(traceRecToJson(r));
    Result<TraceRec> back = traceRecFromJson(text);
    ASSERT_TRUE(back.isOk()) << text;
    EXPECT_EQ(back.value(), r) << text;
    same(text);
  }
}

}  // namespace
}  // namespace zv::agents
