/*
 * Checks the call tree as rendered text and as JSON, its cut at a node cap, and what the flow
 * command prints and returns. The fixture and the cap test save hand-built symbols, so calls and
 * lines are known exactly, while the command test indexes a real source file and reads standard
 * output back from a capture file. Rendered trees are compared as whole strings, so a change in
 * spacing or child order fails them.
 */
#include "index/flow.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/settings.h"
#include "index/flowcmd.h"
#include "index/indexer.h"
#include "index/testing/views_fixture.h"
#include "projects/registry.h"

namespace zv::index {
namespace {

using testing::record;
using testing::sym;
using testing::ViewsProject;

Symbol calling(std::string name, std::vector<std::string> calls, int line = 1) {
  auto s = sym(std::move(name), "function", line);
  s.calls = std::move(calls);
  return s;
}

// One saved file covers the ways a call resolves: "Shop.sell" through its owner, "buy" by a
// member's bare name, "print" to nothing, and "main" back to its caller.
class Flow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto shop = sym("Shop", "class", 1);
    auto sell = calling("sell", {"tax"}, 2);
    // Must come before shop.methods is filled, since the list takes copies.
    sell.kind = "method";
    auto buy = sym("buy", "method", 5);
    shop.methods = {sell, buy};
    auto mainFn = calling("main", {"Shop.sell", "buy", "print", "main"}, 20);
    mainFn.intent = "runs the shop";
    mainFn.domain = "billing";
    p.save({record("a.py", {shop, calling("tax", {}, 10), mainFn}, "python")});
  }
  ViewsProject p;
};

// The cycle check stops short of the root, whose own call text is empty, so main appears once more
// as its own child and only the call below that is a cycle. The inner sell stands at depth 2, the
// limit, so its tax is not shown.
TEST_F(Flow, MethodsExternAndSelfCall) {
  auto f = buildFlow(p.store(), "main", 2);
  ASSERT_TRUE(f.isOk());
  EXPECT_EQ(renderFlow(*f),
            "=== flow: main ===\n"
            "intent: runs the shop\n"
            "\n"
            "◆ main  [billing]  a.py:20  — runs the shop\n"
            "   ├─ sell  a.py:2\n"
            "   │  └─ tax  a.py:10\n"
            "   ├─ buy  a.py:5\n"
            "   ├─ ⊙ print  [extern]\n"
            "   └─ main  [billing]  a.py:20  — runs the shop\n"
            "      ├─ sell  a.py:2\n"
            "      ├─ buy  a.py:5\n"
            "      ├─ ⊙ print  [extern]\n"
            "      └─ ↺ main  (cycle)\n");
}

TEST_F(Flow, DepthAndRootSearch) {
  auto f = buildFlow(p.store(), "main", 0);
  ASSERT_TRUE(f.isOk());
  EXPECT_TRUE(f->Children.empty());
  EXPECT_TRUE(buildFlow(p.store(), "main", -3)->Children.empty());
  // The beginning of a key (case ignored), else a key that contains it.
  EXPECT_EQ(buildFlow(p.store(), "SHO", 1)->Symbol, "Shop");
  // No key begins with "ell", so the first in byte order that contains it wins: "Shop.sell" sorts
  // before "sell" because capitals come first, and both lead to the same method.
  auto sell = buildFlow(p.store(), "ell", 1);
  EXPECT_EQ(sell->Symbol, "sell");
  EXPECT_EQ(sell->Kind, "method");
  EXPECT_EQ(buildFlow(p.store(), "Shop.buy", 1)->Symbol, "buy");
  auto miss = buildFlow(p.store(), "zzz", 1);
  ASSERT_FALSE(miss.isOk());
  EXPECT_EQ(miss.message(), "symbol not found: zzz");
}

// The dump is compared whole, so key order counts, as do the null of a childless node and the
// absence of "truncated" on an uncut tree.
TEST_F(Flow, Json) {
  auto f = buildFlow(p.store(), "sell", 1);
  ASSERT_TRUE(f.isOk());
  EXPECT_EQ(flowToJson(*f).dump(),
            R"({"Symbol":"sell","Kind":"method","Domain":"","File":"a.py","Line":2,"Intent":"",)"
            R"("Extern":false,"Cycle":false,"Children":[{"Symbol":"tax","Kind":"function",)"
            R"("Domain":"","File":"a.py","Line":10,"Intent":"","Extern":false,"Cycle":false,)"
            R"("Children":null}]})");
}

TEST(FlowCap, CutsLevelByLevel) {
  ViewsProject p;
  // Ten functions that all call each other: 10^depth nodes without a cap.
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i)
    names.push_back("f" + std::to_string(i));
  std::vector<Symbol> syms;
  for (int i = 0; i < 10; ++i)
    syms.push_back(calling(names[static_cast<size_t>(i)], names, i + 1));
  p.save({record("x.go", syms)});

  auto small = buildFlow(p.store(), "f0", 3, 15);
  ASSERT_TRUE(small.isOk());
  EXPECT_TRUE(small->Truncated);
  ASSERT_EQ(small->Children.size(), 10u);  // the whole first level
  size_t second = 0;
  for (const auto& c : small->Children)
    second += c.Children.size();
  // The cap of 15 counts the root and its ten children, which leaves 4.
  EXPECT_EQ(second, 4u);
  // The root's own name is not on the path, so its child f0 is expanded and
  // gets f0 (a cycle), f1, f2, f3 before the cap; left out are f0's other six
  // calls, the ten calls of each of f1 to f9 and of each of the three
  // expanded grandchildren.
  EXPECT_EQ(small->Omitted, 6 + 9 * 10 + 3 * 10);
  // The text ends in a line break, so the backward search starts just before it to find where the
  // last line begins.
  std::string text = renderFlow(*small);
  EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1),
            "… +126 more calls left out: the flow stops at 15 nodes\n");
  Json j = flowToJson(*small);
  EXPECT_EQ(j["truncated"], true);
  EXPECT_FALSE(j["Children"][0].contains("truncated"));

  auto big = buildFlow(p.store(), "f0", 5);
  ASSERT_TRUE(big.isOk());
  std::function<int64_t(const FlowNode&)> count = [&](const FlowNode& n) {
    int64_t c = 1;
    for (const auto& k : n.Children)
      c += count(k);
    return c;
  };
  // Levels 0 to 3 hold 1 + 10 + 100 + 900 = 1011 nodes and the fourth would add 7200, so the
  // default cap cuts inside it.
  EXPECT_EQ(count(*big), kFlowMaxNodes);
  EXPECT_TRUE(big->Truncated);
  EXPECT_FALSE(flowToJson(*buildFlow(p.store(), "f0", 2)).contains("truncated"));
}

// Runs fn with standard output sent to a file; returns what it printed.
std::string captureStdout(const std::function<void()>& fn, const std::string& file) {
  // Empties the buffer first, or text printed earlier would land in the file.
  std::fflush(stdout);
  int saved = ::dup(1);
  FILE* f = std::fopen(file.c_str(), "w");
  ::dup2(::fileno(f), 1);
  fn();
  // Needed before descriptor 1 is restored, or buffered output would miss the file.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::fclose(f);
  return testing::readFile(file);
}

TEST(FlowCommand, Outputs) {
  testing::IndexEnv env;
  testing::writeFile(env.root() + "/a.go",
                     "package a\n\nfunc A() { B() }\n\nfunc B() { fmt.Println() }\n");
  {
    auto st = projects::registryGet(env.root());
    ASSERT_TRUE(st.isOk()) << st.message();
    ASSERT_TRUE(enrichAndSave(env.root(), *st).isOk());
  }
  projectsUpdate([&](const std::vector<AppProject>&) {
    return std::vector<AppProject>{{"p1", "proj", env.root(), false}};
  });
  int code = -1;
  std::string out = captureStdout([&] { code = cmdFlow("flow", {}); }, env.tmp().sub("o1"));
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "usage: zorvane flow <symbol> [max_depth]\n");

  // "1x" reads as depth 1, so B is listed without its own call.
  out = captureStdout([&] { code = cmdFlow("flow", {"A", "1x"}); }, env.tmp().sub("o2"));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out,
            "=== flow: A ===\n"
            "intent: function A\n"
            "\n"
            "◆ A  [general]  a.go:3  — function A\n"
            "   └─ B  [general]  a.go:5  — function B\n"
            "\n");

  out = captureStdout([&] { code = cmdFlow("flow", {"nope"}); }, env.tmp().sub("o3"));
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "[zorvane] flow: symbol not found: nope\n");
  projectsUpdate([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
}

// Leading digits count and trailing text is ignored; text without a number, or one too big for an
// int, gives the fallback. A negative depth passes through, and buildFlow then returns the root
// alone.
TEST(FlowCommand, DepthArgument) {
  EXPECT_EQ(flowDepthArg("3", 5), 3);
  EXPECT_EQ(flowDepthArg("12levels", 5), 12);
  EXPECT_EQ(flowDepthArg("-1", 5), -1);
  EXPECT_EQ(flowDepthArg("deep", 5), 5);
  EXPECT_EQ(flowDepthArg("", 5), 5);
  EXPECT_EQ(flowDepthArg("99999999999", 5), 5);
}

}  // namespace
}  // namespace zv::index
