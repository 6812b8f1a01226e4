/*
 * Checks the line-range reads, the read route and the size annotation of JSON answers, along with
 * the small helpers that find ranges and count lines. Most tests walk a table of inputs and
 * expected results. Those that touch files share a fixture that registers a temporary folder as
 * project "p1" and calls the route handler directly, without a router. The annotation has three
 * ways to read a body, so its tests first fix the results in a table and then hold the two quick
 * ways against the checked one.
 */
#include "web/reads.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/settings.h"
#include "base/testing/state_env.h"
#include "web/recorder.h"
#include "web/testing/projectfixture.h"

namespace zv::web {
namespace {

using testing::writeFile;

// Both ends are included and each line ends in a line feed, so numbered(1, 1000) is a file of
// exactly 1000 lines.
std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i)
    s += "line" + std::to_string(i) + "\n";
  return s;
}

// One final line ending is dropped before the split, which is why "\n" has no lines while "a\n\n"
// has two. Only the CR right before a line feed belongs to the ending: "a\r\r\nb" keeps its first
// CR.
TEST(SplitReadLines, LineRules) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {}},
      {"\r\n", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\n\n", {"a", ""}},
      {"a\r\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb", {"a\rb"}},
      {"a\r\r\nb", {"a\r", "b"}},
      {"x", {"x"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (auto l : splitReadLines(c.text))
      got.emplace_back(l);
    EXPECT_EQ(got, c.lines) << ::testing::PrintToString(c.text);
  }
}

// The project list lives outside the fixture, so SetUp replaces it with the one project and
// TearDown empties it again; otherwise a later test would find "p1" pointing at this test's
// folder.
class ReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.sub("proj");
    std::filesystem::create_directories(root);
    // The callback ignores the list it is given: what it returns is the whole new list.
    projectsUpdate([&](const std::vector<AppProject>&) {
      return std::vector<AppProject>{{"p1", "Proj", root, false}};
    });
  }
  void TearDown() override {
    projectsUpdate([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
  }
  // The handler is always given "p1", whatever id stands in the target; only the query of the
  // target counts here. A test for another project has to call apiRead itself.
  TestResponse get(const std::string& target, const std::string& method = "GET") {
    Request r = Request::make(method, target);
    TestResponse w;
    apiRead(w, r, "p1");
    return w;
  }
  zv::testing::TempDir tmp;
  std::string root;
};

TEST_F(ReadsTest, WindowsOfAFile) {
  writeFile(root + "/big.txt", numbered(1, 1000));
  struct Case {
    int64_t from, to;
    int64_t wantFrom, wantTo, wantNext;
    bool truncated;
  };
  const Case cases[] =
      {
          {1, 400, 1, 400, 401, false},     {1, 401, 1, 400, 401, true},
          {0, 0, 1, 400, 401, false},       {-5, 3, 1, 3, 4, false},
          {10, 5, 10, 409, 410, false},      // a last line below the first: a window
          {990, 5000, 990, 1000, 0, true},   // asked for more than 400 lines
          {990, 1005, 990, 1000, 0, false},  // past the end only: lowered, not truncated {1000,
                                             // 1000, 1000, 1000, 0, false},
      };
  for (const auto& c : cases) {
    // The blanks around the name are deliberate: File must come back trimmed.
    auto rr = readLineRange(root, " big.txt ", c.from, c.to, true);
    // An assertion that ends the test, because the lines below take the value of the result.
    ASSERT_TRUE(rr.isOk()) << rr.message();
    EXPECT_EQ(rr.value().File, "big.txt");
    EXPECT_EQ(rr.value().From, c.wantFrom) << c.from << "-" << c.to;
    EXPECT_EQ(rr.value().To, c.wantTo) << c.from << "-" << c.to;
    EXPECT_EQ(rr.value().Lines, c.wantTo - c.wantFrom + 1);
    EXPECT_EQ(rr.value().TotalLines, 1000);
    EXPECT_EQ(rr.value().Next, c.wantNext);
    EXPECT_EQ(rr.value().Truncated, c.truncated);
    // Tokens are a quarter of the bytes, rounded up: 7 bytes make (7 + 3) / 4 = 2. The line
    // numbers in the text are counted too.
    EXPECT_EQ(rr.value().Tokens, static_cast<int64_t>((rr.value().Text.size() + 3) / 4));
  }
  auto rr = readLineRange(root, "big.txt", 1, 401, true);
  EXPECT_EQ(rr.value().header(),
            "big.txt lines 1-400 of 1000 (~" + std::to_string(rr.value().Tokens) +
                " tokens) \u00b7 next: from=401 \u00b7 cut at 400 lines a call");
  EXPECT_EQ(readLineRange(root, "big.txt", 2, 3, true).value().Text, "2: line2\n3: line3\n");
  EXPECT_EQ(readLineRange(root, "big.txt", 2, 3, false).value().Text, "line2\nline3\n");
  // A start past the end is an error and not an empty window.
  auto past = readLineRange(root, "big.txt", 1001, 0, true);
  EXPECT_EQ(past.message(), "big.txt has 1000 lines (asked to start at line 1001)");
}

TEST_F(ReadsTest, LineEndingsAndEmptyFiles) {
  writeFile(root + "/crlf.txt", "a\r\nb\r\n");
  auto rr = readLineRange(root, "crlf.txt", 1, 0, false);
  EXPECT_EQ(rr.value().TotalLines, 2);
  EXPECT_EQ(rr.value().Text, "a\nb\n");
  writeFile(root + "/lf.txt", "a\n\n");
  EXPECT_EQ(readLineRange(root, "lf.txt", 1, 0, true).value().Text, "1: a\n2: \n");
  // A lone line feed is dropped as the final one, which leaves no lines; from and to are then both
  // 0 instead of 1 and 0.
  writeFile(root + "/empty.txt", "\n");
  TestResponse w = get("/api/project/p1/read?file=empty.txt");
  EXPECT_EQ(w.status(), 200);
  // The whole body is compared, so the order of the members is fixed as well, and so is the
  // absence of "next" when nothing follows.
  EXPECT_EQ(w.body,
            "{\"file\":\"empty.txt\",\"from\":0,\"to\":0,\"lines\":0,\"total_lines\":0,"
            "\"tokens\":0,\"truncated\":false,\"text\":\"\"}\n");
  // The value of format is matched without regard to case. With no lines, the answer is the header
  // and its line feed alone.
  w = get("/api/project/p1/read?file=empty.txt&format=TEXT");
  EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.body, "empty.txt lines 0-0 of 0 (~0 tokens)\n");
}

TEST_F(ReadsTest, BinaryProbeLooksAtTheFirst8000Bytes) {
  // The NUL is the 8000th byte here (offset 7999), the last one the probe looks at. In at8001 it
  // stands one byte further, and the file reads as text.
  std::string at8000(7999, 'a');
  at8000 += '\0';
  at8000 += "tail\n";
  writeFile(root + "/b1.bin", at8000);
  std::string at8001(8000, 'a');
  at8001 += '\0';
  writeFile(root + "/b2.dat", at8001);
  EXPECT_EQ(readLineRange(root, "b1.bin", 1, 0, true).message(), "b1.bin is a binary file");
  EXPECT_TRUE(readLineRange(root, "b2.dat", 1, 0, true).isOk());
}

// An empty from falls through to from_line, but "x" is a value: it is taken as 0 and from_line is
// not asked. Only the exact text "0" turns the numbers off, so "00" and "false" leave them on. A
// missing file answers 400, since the route keeps 403 for refusals and uses 400 for other failed
// reads.
TEST_F(ReadsTest, RouteParametersAndRefusals) {
  writeFile(root + "/a.txt", "one\ntwo\nthree\n");
  struct Case {
    std::string query;
    int status;
    std::string text;  // "text" of the JSON answer, or the error
  };
  const Case cases[] = {
      {"file=a.txt&from=2&to=2", 200, "2: two\n"},
      {"file=a.txt&from=&from_line=3", 200, "3: three\n"},
      {"file=a.txt&from=x&to=1", 200, "1: one\n"},  // a from that is no number reads from 1
      {"file=a.txt&to=1&numbers=0", 200, "one\n"},
      {"file=a.txt&to=1&numbers=00", 200, "1: one\n"},
      {"file=a.txt&to=1&numbers=false", 200, "1: one\n"},
      {"file=", 400, "file is required"},
      {"file=../x.txt", 400, "file outside project root"},
      {"file=missing.txt", 400, "file not found: missing.txt"},
      {"file=.git/config", 403, ""},
  };
  // The file has to exist, so that the 403 comes from the refusal and not from a missing file.
  writeFile(root + "/.git/config", "[core]\n");
  for (const auto& c : cases) {
    TestResponse w = get("/api/project/p1/read?" + c.query);
    EXPECT_EQ(w.status(), c.status) << c.query << " " << w.body;
    auto j = nlohmann::json::parse(w.body);
    if (c.status == 200) {
      EXPECT_EQ(j["text"], c.text) << c.query;
    } else if (!c.text.empty()) {
      EXPECT_EQ(j["error"], c.text) << c.query;
    } else {
      // rfind with position 0 can match only at the start, so this tests the prefix; the reason
      // after it is left open.
      EXPECT_EQ(j["error"].get<std::string>().rfind("refused: .git/config is ", 0), 0u);
    }
  }
  TestResponse w = get("/api/project/p1/read?file=a.txt", "POST");
  EXPECT_EQ(w.status(), 405);
  EXPECT_EQ(w.body, "{\"error\":\"GET /read?file=\\u0026from=\\u0026to=\"}\n");
  Request r = Request::make("GET", "/api/project/p2/read?file=a.txt");
  TestResponse w2;
  apiRead(w2, r, "p2");
  EXPECT_EQ(w2.status(), 404);
  EXPECT_EQ(w2.body, "{\"error\":\"project not found\"}\n");
}

// "tokens" comes from the size of the body without its surrounding white space: the second body
// has 18 bytes between its braces inclusive, so 5, where all 21 would give 6. A "tokens" already
// there stays, but "lines" of a context answer is replaced (99 becomes 2). For grep, "next" is
// offset + count while that is below total: 2 + 5 = 7 of 10 is written, 0 + 10 of 10 is not. For
// outline it is offset plus the number of symbols, if truncated.
TEST(RestAnnotateSize, Table) {
  struct Case {
    std::string route, body, want;
  };
  const Case cases[] = {
      {"query", "{\"a\":1}", "{\"a\":1,\"tokens\":2}"},
      {"query", "  {\"b\":1,\"a\":[1, 2]}\n", "{\"a\":[1,2],\"b\":1,\"tokens\":5}"},
      {"query", "[1,2]", "[1,2]"},
      {"query", "plain text", "plain text"},
      {"query", "", ""},
      {"query", "{bad", "{bad"},
      {"query", "{\"tokens\":9}", "{\"tokens\":9}"},
      {"query", "{\"t\":\"<&>\"}", "{\"t\":\"\\u003c\\u0026\\u003e\",\"tokens\":3}"},
      // Values written as they are, or compacted and escaped as the encoder does.
      {"query", "{\"s\":\"a b\\\" \\\\\",\"n\":[{\"k\":null}]}",
       "{\"n\":[{\"k\":null}],\"s\":\"a b\\\" \\\\\",\"tokens\":9}"},
      {"query", "{\"o\": {\"k\" : \"x y\"}}", "{\"o\":{\"k\":\"x y\"},\"tokens\":5}"},
      {"query", "{\"t\":\"a\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9\"}",
       "{\"t\":\"a\\u2028\\u2029\xC3\xA9\",\"tokens\":5}"},
      {"query", "{\"t\":\"\xC3\xA9\\u003c\"}", "{\"t\":\"\xC3\xA9\\u003c\",\"tokens\":4}"},
      {"grep", "{\"total\":10,\"offset\":0,\"count\":10}",
       "{\"count\":10,\"offset\":0,\"tokens\":9,\"total\":10}"},
      {"grep", "{\"total\":10,\"offset\":2,\"count\":5}",
       "{\"count\":5,\"next\":7,\"offset\":2,\"tokens\":9,\"total\":10}"},
      {"grep", "{\"total\":10,\"count\":5}", "{\"count\":5,\"next\":5,\"tokens\":6,\"total\":10}"},
      {"query", "{\"total\":10,\"count\":5}", "{\"count\":5,\"tokens\":6,\"total\":10}"},
      {"outline", "{\"truncated\":true,\"offset\":3,\"symbols\":[1,2]}",
       "{\"next\":5,\"offset\":3,\"symbols\":[1,2],\"tokens\":12,\"truncated\":true}"},
      {"outline", "{\"truncated\":false,\"symbols\":[1]}",
       "{\"symbols\":[1],\"tokens\":9,\"truncated\":false}"},
      {"context", "{\"source\":\"a\\nb\",\"lines\":99}",
       "{\"lines\":2,\"source\":\"a\\nb\",\"tokens\":7}"},
  };
  // Read as the encoder's text or checked, every body gives the same answer
  // (a body of another shape is read checked either way).
  for (const auto& c : cases)
    for (bool encoded : {false, true})
      EXPECT_EQ(restAnnotateSize(c.route, c.body, encoded), c.want) << c.body << " " << encoded;
}

// The encoder's own texts, read without the check, against the checked
// reading: texts with escapes, nested values, keys out of order, a body with
// its line feed.
TEST(RestAnnotateSize, EncodedTextsReadAsTheCheckedReadingDoes) {
  // The rows are built to mislead a scan for quotes and brackets. In the encoded name three
  // backslashes stand before the inner quote (odd, so it is escaped) and two before the closing
  // one (even, so it ends the text). The brackets, commas and colons in "intent" must be passed
  // over as text.
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (int i = 0; i < 50; ++i)
    rows.push_back({{"name", "N" + std::to_string(i) + "\\\"q\\"},
                    {"line", i},
                    {"intent", i % 3 ? "a \"b\" {c} [d], e:f" : ""},
                    {"members", nlohmann::ordered_json::array({{{"k", "<&>"}}, "x\u2028y"})}});
  // The ordered type keeps the keys as listed, so "z" stands before "a" in the text and the
  // annotation has to sort them. The empty object takes the shortcut for a body of two bytes and
  // gains only its "tokens".
  const nlohmann::ordered_json bodies[] = {
      {{"symbols", rows}, {"count", 50}, {"answer", "line one\nline \"two\"\\"}},
      {{"z", nlohmann::ordered_json::object()},
       {"a", nlohmann::ordered_json::array()},
       {"m", nullptr}},
      {{"total", 120}, {"offset", 20}, {"count", 50}, {"hits", rows}},
      {{"truncated", true}, {"symbols", rows}},
      nlohmann::ordered_json::object(),
  };
  for (const auto& b : bodies)
    for (const char* route : {"query", "grep", "outline"}) {
      const std::string text = encodeJSON(b) + "\n";
      // Only the agreement of the two readings is tested; that the checked one is right rests on
      // the table above.
      EXPECT_EQ(restAnnotateSize(route, text, true), restAnnotateSize(route, text, false))
          << route << " " << text.substr(0, 200);
    }
}

// A body whose members' places its writer gives is answered as the same
// body read (the places are not checked against the text, so the writer's
// own texts are what is compared); places that cannot be a body's members
// leave the body to be read.
TEST(RestAnnotateSize, MembersPlacedByTheWriterAnswerAsTheReading) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (int i = 0; i < 40; ++i)
    rows.push_back({{"name", "R" + std::to_string(i) + "<&>\\"},
                    {"line", i},
                    {"doc", i % 2 ? "one \"two\", {three}: [four]\u2028" : ""}});
  // The bodies reach the route rules as well: grep goes on at 10 + 40 = 50 of 90, outline at 2 +
  // 40 = 42, and the last body brings its own "tokens" and a source of two lines for context.
  const nlohmann::ordered_json bodies[] = {
      {{"symbols", rows}, {"count", 40}, {"text", "a\n\"b\"\\ <c>"}},
      {{"symbols", nlohmann::ordered_json::array()},
       {"count", 0},
       {"text", ""},
       {"outline", {{"a/b.go", rows}}},
       {"files", {{{"path", "a/b.go"}, {"symbols", 3}}}},
       {"codemap_hits", {{{"key", "$k"}, {"files", {"x"}}}}}},
      {{"total", 90}, {"offset", 10}, {"count", 40}, {"hits", rows}},
      {{"truncated", true}, {"offset", 2}, {"symbols", rows}},
      {{"tokens", 7}, {"source", "x\ny"}},
  };
  for (const auto& b : bodies) {
    // Writes the body by hand as a route would, noting where the values fall. The places are
    // offsets and not pointers because text may move as it grows; the keys are views into b, which
    // outlives them.
    std::string text = "{";
    std::vector<BodyMember> members;
    for (auto it = b.begin(); it != b.end(); ++it) {
      if (text.size() > 1) text += ',';
      text += "\"" + it.key() + "\":";
      const size_t from = text.size();
      text += encodeJSON(it.value());
      members.push_back({it.key(), from, text.size()});
    }
    text += "}\n";
    // The members are trusted to lie in text the encoder could have written, so the comparisons
    // below mean something only if this holds.
    ASSERT_EQ(text, encodeJSON(b) + "\n");
    for (const char* route : {"query", "grep", "outline", "context"}) {
      const std::string want = restAnnotateSize(route, text, false);
      EXPECT_EQ(restAnnotateSize(route, text, members), want) << route << " " << text.substr(0, 80);
      // A name twice, a place past the body, an empty value, a place in
      // the opening brace: the body is read.
      std::vector<BodyMember> twice = members, past = members, empty = members, brace = members;
      twice.push_back(members.front());
      past.back().to = text.size() + 1;
      empty.back().to = empty.back().from;
      brace.front().from = 0;
      for (const auto* bad : {&twice, &past, &empty, &brace})
        EXPECT_EQ(restAnnotateSize(route, text, *bad), want) << route;
      // The type is spelled out so that the overload taking members is the one called. An empty
      // list also leaves the body to be read.
      EXPECT_EQ(restAnnotateSize(route, text, std::vector<BodyMember>{}), want) << route;
    }
  }
}

// An open end gives to = 0, which the reading takes as a whole window. A start of 0 is no range,
// and nothing of the name is then kept. The colon of "c:/" stays in the path.
TEST(ContextRangeSpec, FindsRanges) {
  struct Case {
    std::string name, file;
    RangeSpec want;
  };
  const Case cases[] = {
      {"a.go:3-9", "", {"a.go", 3, 9, true}},
      {"a.go:3-", "", {"a.go", 3, 0, true}},
      {"x", " b.go:1-2 ", {"b.go", 1, 2, true}},
      {"a.go:5-6", "b.go:1-2", {"b.go", 1, 2, true}},  // the file argument wins
      {"a.go:0-6", "", {"", 0, 0, false}},
      {"c:/x/a.go:7-8", "", {"c:/x/a.go", 7, 8, true}},
      {"Main", "", {"", 0, 0, false}},
  };
  for (const auto& c : cases) {
    RangeSpec s = contextRangeSpec(c.name, c.file);
    EXPECT_EQ(s.found, c.want.found) << c.name;
    EXPECT_EQ(s.file, c.want.file) << c.name;
    EXPECT_EQ(s.from, c.want.from) << c.name;
    EXPECT_EQ(s.to, c.want.to) << c.name;
  }
}

// A refusal still counts as handled, its error text being the answer. Only a name that is no
// range, such as "Main", is left for the caller to resolve.
TEST_F(ReadsTest, ContextRangeText) {
  writeFile(root + "/a.txt", "one\ntwo\n");
  ContextAnswer a = contextRangeText(root, "a.txt:2-", "", "otter", nullptr);
  EXPECT_TRUE(a.handled);
  EXPECT_EQ(a.text, "a.txt lines 2-2 of 2 (~2 tokens)\n2: two\n");
  writeFile(root + "/.git/HEAD", "ref\n");
  a = contextRangeText(root, ".git/HEAD:1-1", "", "otter", nullptr);
  EXPECT_TRUE(a.handled);
  EXPECT_EQ(a.text.rfind("error: refused: .git/HEAD is ", 0), 0u);
  EXPECT_FALSE(contextRangeText(root, "Main", "", "otter", nullptr).handled);
}

// A final line feed ends the last line and does not begin another: "a\n" is one line, "\n\n" two
// empty ones.
TEST(CountLines, Table) {
  EXPECT_EQ(countLines(""), 0);
  EXPECT_EQ(countLines("a"), 1);
  EXPECT_EQ(countLines("a\n"), 1);
  EXPECT_EQ(countLines("a\nb"), 2);
  EXPECT_EQ(countLines("\n\n"), 2);
}

}  // namespace
}  // namespace zv::web
