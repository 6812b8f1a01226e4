// The code view routes over the wire: an indexed fixture project behind the
// real web server, asked with curl, every call naming an agent.
#include "web/codeviews.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/settings.h"
#include "base/testing/state_env.h"
#include "index/indexer.h"
#include "index/install.h"
#include "projects/registry.h"
#include "projects/testing/ownservices.h"
#include "web/compareroute.h"
#include "web/projectrouter.h"
#include "web/routes.h"
#include "web/server.h"
#include "web/testing/projectfixture.h"

namespace zv::web {
namespace {

using nlohmann::json;

using testing::git;
using testing::writeFile;
std::string sq(const std::string& s) {
  return testing::shellQuote(s);
}

struct Answer {
  int status = 0;
  std::string body;
  json j;
};

class CodeViews : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    run = new projects::testing::OwnServices();
    env = new zv::testing::StateEnv();
    root = env->tmp().sub("proj");
    writeFile(root + "/cmd/main.go", "package main\n\nfunc main() { run() }\n\nfunc run() {}\n");
    writeFile(root + "/tools/main.go", "package main\n\nfunc main() {}\n");
    writeFile(root + "/x/Main.go", "package x\n\nfunc Up() {}\n");
    writeFile(root + "/x/main.go", "package x\n\nfunc Low() {}\n");
    std::string big = "package big\n\n";
    for (int i = 0; i < 120; ++i)
      big += "func F" + std::to_string(i) + "() { F" + std::to_string(i + 1) + "() }\n";
    writeFile(root + "/big/big.go", big);
    std::string lines;
    for (int i = 1; i <= 300; ++i)
      lines += "line " + std::to_string(i) + "\r\n";
    writeFile(root + "/data/lines.txt", lines);
    std::string ten;
    for (int i = 1; i <= 10; ++i)
      ten += "t" + std::to_string(i) + "\n";
    writeFile(root + "/data/ten.txt", ten);
    for (int i = 0; i < 15; ++i)
      writeFile(root + "/many/f" + std::to_string(i) + ".py", "def f():\n    return 1\n");
    writeFile(root + "/keys/server.pem", "-----BEGIN PRIVATE KEY-----\n");
    ASSERT_TRUE(git(root, "init -q"));
    ASSERT_TRUE(git(root, "add -A"));
    ASSERT_TRUE(git(root, "commit -q -m init"));
    ASSERT_TRUE(git(root, "worktree add -q -b w .claude/worktrees/w"));
    const std::string wt = root + "/.claude/worktrees/w";
    writeFile(wt + "/only/wt.go", "package only\n\nfunc OnlyHere() {}\nfunc Two() {}\n");
    writeFile(wt + "/cmd/main.go", "package main\n\nfunc main() {}\n");
    writeFile(wt + "/keys/server.pem", "-----BEGIN PRIVATE KEY-----\n");
    ASSERT_EQ(::mkfifo((wt + "/fifo.go").c_str(), 0600), 0);
    Settings s = defaultSettings();
    s.Exclude.push_back(".claude");
    ASSERT_TRUE(saveConfig(root, s).isOk());
    Status indexed = testing::listAndIndexP1(root);
    ASSERT_TRUE(indexed.isOk()) << indexed.message();
    // An indexed file replaced by a FIFO, and a sparse 3 GiB tail.
    std::filesystem::remove(root + "/tools/main.go");
    ASSERT_EQ(::mkfifo((root + "/tools/main.go").c_str(), 0600), 0);
    std::string head;
    for (int i = 1; i <= 200; ++i)
      head += "s" + std::to_string(i) + "\n";
    writeFile(root + "/data/huge.log", head);
    std::filesystem::resize_file(root + "/data/huge.log", (uint64_t{3} << 30));

    ASSERT_TRUE(installProjectRouter().isOk());
    ASSERT_TRUE(installCodeViewRoutes().isOk());
    ASSERT_TRUE(installCompareRoute().isOk());
    WebConfig cfg;
    cfg.port = "0";
    cfg.asService = true;
    cfg.signinFile = "";
    server = new WebServer(cfg);
    WebStart st = server->start();
    ASSERT_EQ(st.outcome, WebStartOutcome::Bound) << st.error;
    port = st.port;
  }
  static void TearDownTestSuite() {
    if (server) server->stop();
    delete server;
    server = nullptr;
    testing::forgetProject(root);
    delete run;
    run = nullptr;
    delete env;
    env = nullptr;
  }

  // GET /api/project/p1/<route>?<query>&agent=<agent> with curl.
  static Answer get(const std::string& route, const std::string& query,
                    const std::string& agent = "otter") {
    std::string url =
        "http://127.0.0.1:" + port + "/api/project/p1/" + route + "?" + query + "&agent=" + agent;
    std::string cmd = "curl -s --max-time 20 -o - -w '\\n%{http_code}' " + sq(url);
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[65536];
    size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0)
      out.append(buf, n);
    if (p) ::pclose(p);
    Answer a;
    size_t nl = out.rfind('\n');
    if (nl == std::string::npos) return a;
    a.body = out.substr(0, nl);
    a.status = std::atoi(out.c_str() + nl + 1);
    a.j = json::parse(a.body, nullptr, false);
    return a;
  }

  // The suite's own services: its routes, registries and data-folder state.
  static projects::testing::OwnServices* run;
  static zv::testing::StateEnv* env;
  static std::string root;
  static WebServer* server;
  static std::string port;
};
projects::testing::OwnServices* CodeViews::run = nullptr;
zv::testing::StateEnv* CodeViews::env = nullptr;
std::string CodeViews::root;
WebServer* CodeViews::server = nullptr;
std::string CodeViews::port;

TEST_F(CodeViews, OutlineMatchAndPaging) {
  Answer a = get("outline", "file=main.go");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.j["file"], "cmd/main.go");
  EXPECT_EQ(a.j["ambiguous"], true);
  EXPECT_EQ(a.j["other_files"][0], "tools/main.go");
  EXPECT_GT(a.j["tokens"].get<int>(), 0);
  EXPECT_EQ(get("outline", "file=CMD/MAIN.GO").j["file"], "cmd/main.go");
  EXPECT_EQ(get("outline", "file=ain.go").j["file"], "cmd/main.go");
  Answer both = get("outline", "file=x/main.go");
  EXPECT_EQ(both.j["ambiguous"], true) << both.body;

  Answer p = get("outline", "file=big.go&limit=50");
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_EQ(p.j["count"], 120);
  EXPECT_EQ(p.j["symbols"].size(), 50u);
  EXPECT_EQ(p.j["more"], 70);
  EXPECT_EQ(p.j["next_offset"], 50);
  EXPECT_EQ(p.j["next"], 50);
  EXPECT_EQ(p.j["hint"], "truncated: 70 more symbols \u2014 call again with offset=50");
  Answer last = get("outline", "file=big.go&limit=50&offset=100");
  EXPECT_EQ(last.j["symbols"].size(), 20u);
  EXPECT_EQ(last.j["truncated"], false);
  EXPECT_FALSE(last.j.contains("more") || last.j.contains("next_offset") ||
               last.j.contains("next"));
  Answer past = get("outline", "file=big.go&offset=500");
  EXPECT_EQ(past.j["offset"], 120);
  EXPECT_TRUE(past.j["symbols"].empty());
  EXPECT_EQ(get("outline", "file=big.go&offset=5&limit=9223372036854775807").j["symbols"].size(),
            115u);
  Answer all = get("outline", "file=big.go&limit=0");
  EXPECT_EQ(all.j["symbols"].size(), 120u);
  EXPECT_FALSE(all.j.contains("limit"));

  struct Bad {
    const char* q;
    const char* error;
  } bad[] = {{"file=big.go&offset=-1", "offset must be a non-negative integer, got '-1'"},
             {"file=big.go&limit=abc", "limit must be a non-negative integer, got 'abc'"},
             {"file=", "file is required"},
             {"file=nothere.go", "file not found in index: nothere.go"}};
  for (const Bad& b : bad) {
    Answer e = get("outline", b.q);
    EXPECT_GE(e.status, 400) << b.q;
    EXPECT_EQ(e.j["error"], b.error) << b.q;
  }
  for (const char* d : {"TRUE", "1"})
    EXPECT_TRUE(get("outline", std::string("file=big.go&decls=") + d).j.contains("decls")) << d;
  EXPECT_FALSE(get("outline", "file=big.go&decls=yes").j.contains("decls"));
  Answer fifo = get("outline", "file=tools/main.go&decls=1");
  ASSERT_EQ(fifo.status, 200) << fifo.body;
  EXPECT_NE(fifo.j.value("decls_error", "").find("not a regular file"), std::string::npos)
      << fifo.body;
  EXPECT_FALSE(fifo.j["symbols"].empty());
}

TEST_F(CodeViews, OutlineWorktrees) {
  Answer only = get("outline", "file=only/wt.go&worktree=w");
  ASSERT_EQ(only.status, 200) << only.body;
  EXPECT_EQ(only.j["file"], "only/wt.go");
  EXPECT_EQ(only.j["worktree"], "w");
  EXPECT_EQ(only.j["source"], "worktree");
  EXPECT_EQ(only.j["count"], 2);
  Answer fifo = get("outline", "file=fifo.go&worktree=w");
  EXPECT_EQ(fifo.status, 404);
  EXPECT_EQ(fifo.j["error"], "file not found in worktree 'w': fifo.go");
  Answer pem = get("outline", "file=keys/server.pem&worktree=w");
  EXPECT_EQ(pem.status, 403) << pem.body;
  EXPECT_EQ(pem.j["error"].get<std::string>().rfind("refused: keys/server.pem is ", 0), 0u);
  // Agent w has a changed copy of cmd/main.go and the same x/Main.go.
  EXPECT_TRUE(get("outline", "file=cmd/main.go", "w").j.contains("worktree_warning"));
  EXPECT_FALSE(get("outline", "file=cmd/main.go", "kite").j.contains("worktree_warning"));
  EXPECT_FALSE(get("outline", "file=x/Main.go", "w").j.contains("worktree_warning"));
}

TEST_F(CodeViews, DomainFlowTree) {
  Answer d = get("domain", "d=IoT");
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(d.j["count"], 0);
  EXPECT_TRUE(d.j["symbols"].empty());
  EXPECT_EQ(get("domain", "d=").j["error"], "d is required (e.g. ?d=iot)");
  struct Depth {
    const char* v;
    size_t levels;
  } depths[] = {{"2", 2}, {"abc", 5}, {"0", 0}};
  for (const Depth& c : depths) {
    Answer f = get("flow", std::string("name=F0&depth=") + c.v);
    ASSERT_EQ(f.status, 200) << f.body;
    size_t levels = 0;
    for (const json* n = &f.j["root"]; n->contains("Children") && !(*n)["Children"].is_null();
         n = &(*n)["Children"][0])
      ++levels;
    EXPECT_EQ(levels, c.levels) << c.v;
  }
  struct Lv {
    const char* q;
    int up;
  } lv[] = {{"up=9", 5}, {"up=-1", 0}, {"up=abc", 0}, {"", 1}, {"up=%202x", 2}};
  for (const Lv& c : lv) {
    Answer t = get("tree", std::string("name=F3&") + c.q);
    ASSERT_EQ(t.status, 200) << t.body;
    EXPECT_EQ(t.j["up"], c.up) << c.q;
    EXPECT_EQ(t.j["down"], 1) << c.q;
  }
  Answer none = get("tree", "name=F3&up=0&down=0");
  EXPECT_TRUE(none.j["callers"].is_null() && none.j["callees"].is_null()) << none.body;
  EXPECT_EQ(none.j["symbol"]["name"], "F3");
  EXPECT_FALSE(none.j.contains("truncated"));
  Answer two = get("tree", "name=F3&up=2&down=1");
  EXPECT_EQ(two.j["callers"][0]["name"], "F2");
  EXPECT_EQ(two.j["callers"][0]["children"][0]["name"], "F1");
  EXPECT_EQ(two.j["callees"][0]["name"], "F4");
  EXPECT_EQ(get("tree", "name=Nope").status, 404);
}

TEST_F(CodeViews, Compare) {
  struct Row {
    const char* q;
    int status;
  } rows[] = {{"a_symbol=run&b_file=cmd/main.go&b_from=1&b_to=3", 200},
              {"a_file=cmd/main.go&a_from=1&a_to=2", 400},
              {"a_file=cmd/main.go&b_symbol=run", 200},
              {"a_file=keys/server.pem&a_from=1&a_to=1&b_file=tools/main.go&b_from=1&b_to=1", 403},
              {"a_symbol=run&b_symbol=main&pattern=(", 200}};
  for (const Row& r : rows)
    EXPECT_EQ(get("compare", r.q).status, r.status) << r.q;
  EXPECT_EQ(get("compare", "a_symbol=run&b_symbol=main&pattern=(")
                .j["result"]
                .get<std::string>()
                .rfind("ERROR: invalid pattern: ", 0),
            0u);
}

TEST_F(CodeViews, Readcomp) {
  std::string list;
  for (int i = 0; i < 15; ++i)
    list += (i ? "," : "") + std::string("many/f") + std::to_string(i) + ".py";
  Answer many = get("readcomp", "files=" + list);
  ASSERT_EQ(many.status, 200);
  EXPECT_NE(many.body.find("[3 more file(s) not read \u2014 one call reads at most 12;"),
            std::string::npos);
  EXPECT_EQ(many.body.find("many/f12.py"), std::string::npos);
  Answer gaps = get("readcomp", "files=%2C+%2C");
  EXPECT_EQ(gaps.status, 200);
  EXPECT_EQ(gaps.body, "");
  Answer errs = get("readcomp", "files=../x.go,keys/server.pem,nope.go,tools/main.go,many/f1.py");
  EXPECT_NE(errs.body.find("../x.go: ERROR: file outside project root\n"), std::string::npos);
  EXPECT_NE(errs.body.find("keys/server.pem: ERROR: refused - "), std::string::npos);
  EXPECT_NE(errs.body.find("nope.go: ERROR: not found\n"), std::string::npos);
  EXPECT_NE(errs.body.find("tools/main.go: ERROR: not found\n"), std::string::npos);
  EXPECT_NE(errs.body.find("many/f1.py ("), std::string::npos) << errs.body;

  auto head = [](const Answer& a) { return a.body.substr(0, a.body.find('\n')); };
  EXPECT_EQ(head(get("readcomp", "file=data/lines.txt&from_line=5")),
            "data/lines.txt lines 5-204 (raw, verbatim)");
  EXPECT_EQ(head(get("readcomp", "file=data/lines.txt&from_line=5&to_line=3")),
            "data/lines.txt lines 5-204 (raw, verbatim)");
  Answer w200 = get("readcomp", "file=data/lines.txt&from_line=1&to_line=500");
  EXPECT_EQ(head(w200), "data/lines.txt lines 1-200 (raw, verbatim)");
  EXPECT_NE(w200.body.find("\n200: line 200\n"), std::string::npos);
  EXPECT_EQ(w200.body.find('\r'), std::string::npos);
  Answer eleven = get("readcomp", "file=data/ten.txt&from_line=11");
  EXPECT_EQ(eleven.body, "data/ten.txt lines 11-11 (raw, verbatim)\n11: \n");
  Answer twelve = get("readcomp", "file=data/ten.txt&from_line=12");
  EXPECT_EQ(twelve.status, 400);
  EXPECT_EQ(twelve.j["error"], "data/ten.txt has only 11 lines (asked to start at line 12)");
  for (const char* f : {"0", "abc"})
    EXPECT_TRUE(get("readcomp", std::string("file=data/ten.txt&from_line=") + f).j.contains("text"))
        << f;
  EXPECT_EQ(get("readcomp", "file=keys/server.pem").status, 403);
  EXPECT_EQ(get("readcomp", "file=tools/main.go").status, 404);
  Answer huge = get("readcomp", "file=data/huge.log&from_line=1");
  EXPECT_EQ(head(huge), "data/huge.log lines 1-200 (raw, verbatim)");
  Answer hugeView = get("readcomp", "file=data/huge.log");
  EXPECT_NE(hugeView.j.value("text", "").find("larger than 32 MiB"), std::string::npos)
      << hugeView.body;
  EXPECT_EQ(get("readcomp", "files=&file=data/ten.txt&from_line=1").status, 200);
}

TEST_F(CodeViews, SavingsRecords) {
  projects::SessionsDBPtr sdb = projectHandles().sdb("p1");
  ASSERT_TRUE(sdb);
  auto count = [&] { return projects::SavingsStore(sdb).List().size(); };
  const size_t before = count();
  ASSERT_EQ(get("outline", "file=big.go", "saver").status, 200);
  ASSERT_EQ(get("domain", "d=none", "saver").status, 200);
  ASSERT_EQ(get("flow", "name=F1", "saver").status, 200);
  ASSERT_EQ(get("tree", "name=F1", "saver").status, 200);
  ASSERT_EQ(get("compare", "a_symbol=F1&b_symbol=F2", "saver").status, 200);
  ASSERT_EQ(get("readcomp", "file=data/ten.txt", "saver").status, 200);
  ASSERT_EQ(get("readcomp", "file=data/ten.txt&from_line=1", "saver").status, 200);
  ASSERT_EQ(get("readcomp", "files=data/ten.txt", "saver").status, 200);
  std::map<std::string, projects::SavedRecord> byTool;
  for (const auto& rec : projects::SavingsStore(sdb).List())
    if (rec.Sender == "saver") byTool[rec.Tool] = rec;
  EXPECT_EQ(count() - before, 4u);
  ASSERT_EQ(byTool.count("code_outline"), 1u);
  EXPECT_FALSE(byTool["code_outline"].RawRequest.empty());
  EXPECT_EQ(byTool["code_outline"].Query, "big.go");
  EXPECT_FALSE(byTool["code_domain"].RawRequest.empty());
  EXPECT_TRUE(byTool["code_readcomp"].RawRequest.empty());
  EXPECT_EQ(byTool["file_read"].Query, "1 files");
}

}  // namespace
}  // namespace zv::web

// The loose match read in parts gives the list of one pass: every test's
// hits in list order, case variants, suffixes at a "/" and plain suffixes,
// with hits at the parts' edges and parts that hold one file or none.
TEST(OutlineCandidates, PartsGiveTheListOfOnePass) {
  const std::vector<std::string> paths = {
      "a/Main.go",   "a/main.go",     "b/main.go", "b/xmain.go", "c/MAIN.GO",
      "c/d/main.go", "main.go",       "mainx.go",  "x/ain.go",   "y/émain.go",
      "y/ÉMAIN.go",  "z\\w\\main.go", "zz/main.g", "zz/Main.Go", "zz/q/main.go"};
  zv::index::RecordList files;
  for (const std::string& p : paths) {
    zv::index::FileRecord r;
    r.Path = p;
    files.push_back(zv::index::makeCachedRecord(r));
  }
  auto listed = [](const std::vector<zv::index::CachedRecordPtr>& v) {
    std::vector<std::string> out;
    for (const auto& r : v)
      out.emplace_back(r->Path);
    return out;
  };
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"main.go", {"main.go"}},
      {"MAIN.go", {"main.go"}},
      {"b/main.go", {"b/main.go"}},
      {"d/main.go", {"c/d/main.go"}},
      {"q/MAIN.GO", {"zz/q/main.go"}},
      {"ain.go", {"x/ain.go"}},
      {"w/main.go", {"z\\w\\main.go"}},
      {"émain.go", {"y/émain.go", "y/ÉMAIN.go"}},
      {"nope.go", {}},
  };
  for (const auto& [asked, want] : cases) {
    const std::vector<std::string> one = listed(zv::web::outlineCandidates(files, asked, 1));
    EXPECT_EQ(one, want) << asked;
    for (size_t parts : {2, 3, 7, 15, 40})
      EXPECT_EQ(listed(zv::web::outlineCandidates(files, asked, parts)), one)
          << asked << " " << parts;
  }
  // A bare name matches every path ending in "/" and it, in list order.
  EXPECT_EQ(listed(zv::web::outlineCandidates(files, "main.go", 1)),
            std::vector<std::string>{"main.go"});
  EXPECT_EQ(listed(zv::web::outlineCandidates(files, "xmain.go", 4)),
            std::vector<std::string>{"b/xmain.go"});
  EXPECT_EQ(listed(zv::web::outlineCandidates(files, "main.g", 6)),
            std::vector<std::string>{"zz/main.g"});
}

// Over a cached list long enough for the path table, the answer is the one
// of the plain scan for every kind of ask, including a list asked again
// (its table kept) and a second list of other paths.
TEST(OutlineCandidates, PathTableGivesTheAnswersOfTheScan) {
  auto listOf = [](const std::vector<std::string>& paths) {
    auto list = std::make_shared<zv::index::RecordList>();
    for (const std::string& p : paths) {
      zv::index::FileRecord r;
      r.Path = p;
      list->push_back(zv::index::makeCachedRecord(r));
    }
    return zv::index::RecordListPtr(std::move(list));
  };
  std::vector<std::string> paths = {"A/Main.go",  "a/main.go",  "b/xmain.go",    "main.go",
                                    "y/émain.go", "y/ÉMAIN.go", "z\\w\\main.go", "zz/q/main.go"};
  for (int i = 0; i < 16400; ++i)
    paths.push_back("gen/d" + std::to_string(i % 97) + "/F" + std::to_string(i) + ".go");
  paths.push_back("gen/d5/f10.GO");
  const zv::index::RecordListPtr big = listOf(paths);
  for (auto& p : paths)
    p = "other/" + p;
  const zv::index::RecordListPtr other = listOf(paths);
  const std::vector<std::string> asks = {
      "a/main.go", "main.go", "MAIN.GO",       "w/main.go",     "émain.go", "q/main.go",
      "f10.go",    "F10.go",  "d5/f10.go",     "gen/d5/F10.go", "10.go",    "ain.go",
      "nope.go",   "gen/",    "other/main.go", "f16399.go",     "d1/f1.go", "/main.go"};
  for (const zv::index::RecordListPtr& list : {big, other, big})
    for (const std::string& asked : asks) {
      std::vector<std::string> scan, table;
      for (const auto& r : zv::web::outlineCandidates(*list, asked, 1))
        scan.emplace_back(r->Path);
      for (const auto& r : zv::web::outlineCandidates(list, asked))
        table.emplace_back(r->Path);
      EXPECT_EQ(table, scan) << asked;
    }
  std::vector<std::string> hit;
  for (const auto& r : zv::web::outlineCandidates(big, "f10.go"))
    hit.emplace_back(r->Path);
  EXPECT_EQ(hit, (std::vector<std::string>{"gen/d10/F10.go", "gen/d5/f10.GO"}));
}
