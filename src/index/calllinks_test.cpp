// Calls resolved to code: the call dependencies of one symbol, the call flow
// and the callee tree reach code only (never a heading or a key of the same
// name), prefer the definition the caller's file imports over others, and
// the one in the caller's folder (its package) over another package's; a
// call that only markup bears is skipped; every resolved node names its file.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "index/callsite.h"
#include "index/flow.h"
#include "index/query.h"
#include "index/resolve.h"
#include "index/symboltree.h"
#include "index/testing/views_fixture.h"

namespace zv::index {
namespace {

using testing::ViewsProject;

Symbol found(Store& store, const std::string& name) {
  std::vector<Symbol> syms = searchSymbols(store, name);
  EXPECT_FALSE(syms.empty()) << name;
  return syms.empty() ? Symbol{} : syms.front();
}

std::vector<std::string> places(const std::vector<Symbol>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs)
    out.push_back(d.file + "#" + (d.qualified.empty() ? d.name : d.qualified));
  return out;
}

class CallLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    // A key and a heading named like the calls, a module nobody imports
    // whose path sorts first, the imported module, and the caller.
    p.write(".readthedocs.yaml", "version: 2\nbuild:\n  os: ubuntu-22.04\nsetup_docs: true\n");
    p.write("docs/guide.md", "# setup_docs\n\nRead me.\n");
    p.write("aaa/legacy.py", "def build():\n    return 0\n");
    p.write("web/routing.py", "def build():\n    return 1\n");
    p.write("app/views.py",
            "from web.routing import build\n\n\n"
            "class View:\n"
            "    def url_for(self):\n        return build()\n\n"
            "    def render(self):\n        return self.url_for() + helper()\n\n"
            "    def docs(self):\n        return setup_docs()\n\n\n"
            "def helper():\n    return 2\n");
    // One method name in two packages; the caller is in a file of its own
    // in one of them.
    p.write("crypto/tls/conn.go",
            "package tls\n\ntype Conn struct{}\n\nfunc (c *Conn) readRecord() error {\n\treturn "
            "nil\n}\n");
    p.write("encoding/csv/reader.go",
            "package csv\n\ntype Reader struct{}\n\nfunc (r *Reader) readRecord() ([]string, "
            "error) {\n\treturn nil, nil\n}\n");
    p.write("encoding/csv/readall.go",
            "package csv\n\nfunc (r *Reader) ReadAll() ([][]string, error) {\n\trec, err := "
            "r.readRecord()\n\t_ = rec\n\treturn nil, err\n}\n");
    p.index();
  }
  ViewsProject p;
};

TEST_F(CallLinks, CallDependenciesReachCodeTheCallerCanSee) {
  struct Case {
    const char* caller;
    const char* file;
    std::vector<std::string> defs;
    std::vector<std::string> skipped;
  };
  const Case cases[] = {
      // The imported module's build, not the key, nor the module nobody imports.
      {"View.url_for", "app/views.py", {"web/routing.py#build"}, {}},
      // A sibling member and a function of the same file.
      {"View.render", "app/views.py", {"app/views.py#View.url_for", "app/views.py#helper"}, {}},
      // Only a key and a heading bear the name.
      {"View.docs", "app/views.py", {}, {"setup_docs"}},
      // The package's own readRecord (both are methods, so without the
      // folder the name would be skipped as ambiguous).
      {"Reader.ReadAll",
       "encoding/csv/readall.go",
       {"encoding/csv/reader.go#Reader.readRecord"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caller);
    Symbol caller = found(p.store(), c.caller);
    ASSERT_EQ(caller.file, c.file);
    CallDeps deps = resolveCallDeps(p.store(), caller, caller.file, "");
    EXPECT_EQ(places(deps.defs), c.defs);
    EXPECT_EQ(deps.skipped, c.skipped);
  }
}

// Every node of a tree that is not a cycle or a call outside the index.
void eachResolved(const FlowNode& n, const std::function<void(const FlowNode&)>& fn) {
  if (!n.Cycle && !n.Extern) fn(n);
  for (const auto& c : n.Children)
    eachResolved(c, fn);
}

TEST_F(CallLinks, FlowsAndTreesLinkCodeAndNameEveryFile) {
  struct Case {
    const char* root;
    // call -> the file it reaches ("" for a call outside the index)
    std::vector<std::pair<std::string, std::string>> reach;
  };
  const Case cases[] = {
      {"View.url_for", {{"build", "web/routing.py"}}},
      {"View.render", {{"url_for", "app/views.py"}, {"helper", "app/views.py"}}},
      {"View.docs", {{"setup_docs", ""}}},
      {"Reader.ReadAll", {{"readRecord", "encoding/csv/reader.go"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    Result<FlowNode> flow = buildFlow(p.store(), c.root, 3);
    ASSERT_TRUE(flow.isOk()) << flow.message();
    eachResolved(*flow, [&](const FlowNode& n) { EXPECT_FALSE(n.File.empty()) << n.Symbol; });
    EXPECT_FALSE(flow->File.empty());
    for (const auto& [call, file] : c.reach) {
      const FlowNode* child = nullptr;
      for (const auto& k : flow->Children)
        if (k.Symbol == call) child = &k;
      ASSERT_NE(child, nullptr) << call << "\n" << renderFlow(*flow);
      EXPECT_EQ(child->Extern, file.empty()) << call;
      EXPECT_EQ(child->File, file) << call;
    }

    Result<TreeView> tree = buildSymbolTree(p.store(), c.root, 2, 2);
    ASSERT_TRUE(tree.isOk()) << tree.message();
    EXPECT_FALSE(tree->Symbol.File.empty());
    std::function<void(const std::vector<TreeNode>&)> files = [&](const std::vector<TreeNode>& ns) {
      for (const auto& n : ns) {
        EXPECT_FALSE(n.File.empty()) << n.Name;
        files(n.Children);
      }
    };
    files(tree->Callers);
    files(tree->Callees);
    for (const auto& [call, file] : c.reach) {
      const TreeNode* callee = nullptr;
      for (const auto& k : tree->Callees)
        if (k.Name == call || k.Name.ends_with("." + call)) callee = &k;
      if (file.empty()) {
        EXPECT_EQ(callee, nullptr) << call;
      } else {
        ASSERT_NE(callee, nullptr) << call;
        EXPECT_EQ(callee->File, file) << call;
      }
    }
  }
  // The callers of the csv method are found by its bare name (both
  // packages' callers would be listed; here there is one).
  Result<TreeView> up = buildSymbolTree(p.store(), "Reader.readRecord", 1, 0);
  ASSERT_TRUE(up.isOk());
  ASSERT_EQ(up->Callers.size(), 1u);
  EXPECT_EQ(up->Callers[0].File, "encoding/csv/readall.go");
}

TEST(CallSite, ImportsNamePathsADefinitionMayLieAt) {
  struct Case {
    const char* import;
    const char* folder;  // of the caller, lower case
    std::vector<std::string> tails, exact;
  };
  const Case cases[] = {
      {"encoding/csv", "cmd", {"encoding/csv"}, {}},
      {"\"encoding/csv\"", "cmd", {"encoding/csv"}, {}},
      {"from werkzeug.routing import Map, Rule as R",
       "app",
       {"werkzeug/routing", "werkzeug/routing/map", "werkzeug/routing/rule"},
       {}},
      {"from . import views", "app", {}, {"app", "app/views"}},
      {"from ..core.util import helper", "pkg/app", {}, {"pkg/core/util", "pkg/core/util/helper"}},
      {"import os.path as p", "", {"os/path", "os"}, {}},
      {"import { a } from './util.js'", "web/src", {}, {"web/src/util.js", "web/src/util"}},
      {"import x from '../lib/x'", "web/src", {}, {"web/lib/x"}},
      {"import java.util.List;", "", {"java/util", "java/util/list"}, {}},
      {"import static org.junit.Assert.assertEquals;",
       "",
       {"org/junit/assert", "org/junit/assert/assertequals"},
       {}},
      {"use crate::fmt::Display;", "src", {"fmt", "fmt/display"}, {}},
      {"use super::parse;", "src/fmt", {}, {"src/parse", "src"}},
      {"using System.Text;", "", {"system", "system/text"}, {}},
      {"App\\Models\\User", "", {"app/models", "app/models/user"}, {}},
      {"stdio.h", "", {"stdio.h", "stdio"}, {}},
      {"\"net/util.h\"", "src", {"net/util.h", "net/util"}, {}},
  };
  for (const Case& c : cases) {
    ImportPaths got = importPaths(c.import, c.folder);
    std::sort(got.tails.begin(), got.tails.end());
    std::sort(got.exact.begin(), got.exact.end());
    std::vector<std::string> tails = c.tails, exact = c.exact;
    std::sort(tails.begin(), tails.end());
    std::sort(exact.begin(), exact.end());
    EXPECT_EQ(got.tails, tails) << c.import;
    EXPECT_EQ(got.exact, exact) << c.import;
  }
  // The order of the places.
  CallSite s = callSiteOf("app/views.py", "python", {"from web.routing import build"});
  EXPECT_EQ(s.placeOf("app/views.py", "python"), CallPlace::SameFile);
  EXPECT_EQ(s.placeOf("web/routing.py", "python"), CallPlace::Imported);
  EXPECT_EQ(s.placeOf("web/routing/__init__.py", "python"), CallPlace::Imported);
  EXPECT_EQ(s.placeOf("app/models.py", "python"), CallPlace::SameFolder);
  EXPECT_EQ(s.placeOf("lib/other.py", "python"), CallPlace::SameLanguage);
  EXPECT_EQ(s.placeOf("lib/other.go", "go"), CallPlace::OtherCode);
  EXPECT_EQ(s.placeOf("app/views.md", "markdown"), CallPlace::Markup);
  CallSite ts = callSiteOf("web/a.ts", "typescript", {});
  EXPECT_EQ(ts.placeOf("lib/b.js", "javascript"), CallPlace::SameLanguage);
}

}  // namespace
}  // namespace zv::index
