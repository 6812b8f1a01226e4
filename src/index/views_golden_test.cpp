// Whole answers of the code views over the small "shop" fixture project,
// indexed by the full run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "index/answer.h"
#include "index/flow.h"
#include "index/outline.h"
#include "index/query.h"
#include "index/resolve.h"
#include "index/testing/views_fixture.h"

namespace zv::index {
namespace {

using testing::ViewsProject;

// Shares one indexed project among the tests of the suite, so the full run happens once. The tests
// only query it; one that changed files or records would alter what the others see.
class ShopViews : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The files must be written before index(), which reads them from disk.
    project = new ViewsProject();
    testing::writeShopProject(*project);
    project->index();
  }
  static void TearDownTestSuite() {
    // Deleting the project closes its store, and a close that fails is reported as a test failure.
    delete project;
    project = nullptr;
  }
  Store& store() { return project->store(); }
  static ViewsProject* project;
};
ViewsProject* ShopViews::project = nullptr;

// Runs each query through three ways of making an answer (symbols, search hits, and the single
// queryAnswer call) and holds them all to the same golden text.
TEST_F(ShopViews, RankedAnswers) {
  struct Case {
    std::string query;
    std::string text;
  };
  // The texts fix order as well as content. For "save | run", main is listed although its name
  // holds neither word; its body calls run. Types print as "var" here, while the outline below
  // calls the same ones "struct". The last query matches nothing and gets the hint text instead of
  // an empty answer.
  const Case cases[] = {
      {"user",
       "code_query \"user\":\n"
       "var User  shop/store.go:14\n"
       "fn NewUserStore()  shop/store.go:20\n"
       "var UserStore  shop/store.go:9\n"
       "fn validateUser()  shop/check.go:6\n"
       "fn TestUserGet()  shop/store_test.go:5\n"
       "fn UserStore.Get()  shop/store.go:25\n"
       "fn checkID()  shop/check.go:13\n"
       "fn UserStore.Save()  shop/store.go:34\n"
       "...1 more symbols: refine the query or raise max_tokens\n"},
      {"store",
       "code_query \"store\":\n"
       "fn NewUserStore()  shop/store.go:20\n"
       "var UserStore  shop/store.go:9\n"
       "fn UserStore.Get()  shop/store.go:25\n"
       "fn UserStore.Save()  shop/store.go:34\n"
       "fn TestUserGet()  shop/store_test.go:5\n"
       "...1 more symbols: refine the query or raise max_tokens\n"},
      {"check id",
       "code_query \"check id\":\n"
       "fn checkID()  shop/check.go:13\n"
       "fn validateUser()  shop/check.go:6\n"
       "...1 more symbols: refine the query or raise max_tokens\n"},
      {"save | run",
       "code_query \"save | run\":\n"
       "fn UserStore.Save()  shop/store.go:34\n"
       "fn run()  cmd/main.go:16\n"
       "fn main()  cmd/main.go:10\n"},
      {"nothing_like_it",
       "(no symbols found for query: nothing_like_it) — if the data looks incorrect, run code_help "
       "for query syntax and examples.\n"},
  };
  for (const auto& c : cases) {
    CompressResult r = compress("code_query", c.query, "t", searchSymbols(store(), c.query), 0);
    EXPECT_EQ(r.Text, c.text) << c.query;
    // The reported token count must be that of the final text, with its heading and its "more
    // symbols" line.
    EXPECT_EQ(r.Stat.CompTokens, tok(r.Text));
    // The answer over search hits, ranked or not, is the same.
    for (bool ranked : {true, false}) {
      CompressResult h =
          compressHits("code_query", c.query, "t", searchSymbolHits(store(), c.query, ranked), 0);
      EXPECT_EQ(h.Text, c.text) << c.query << " ranked=" << ranked;
      EXPECT_EQ(queryAnswer(store(), "code_query", c.query, "t", 0).Text, c.text);
      // The sizes are asserted first, so the loop below cannot index past the end of r.Shown.
      ASSERT_EQ(h.Shown.size(), r.Shown.size());
      for (size_t i = 0; i < h.Shown.size(); ++i)
        EXPECT_EQ(h.Shown[i], r.Shown[i]);
    }
  }
}

// Checks the views of one file against each other: the text outline, the one-line index, the
// declaration ranges, and the outlines found from a query that names paths.
TEST_F(ShopViews, Outline) {
  auto rec = store().getFile("shop/store.go");
  ASSERT_TRUE(rec.isOk());
  std::vector<OutlineRow> rows = fileOutlineRows(*rec);
  EXPECT_EQ(
      renderFileOutlineText("shop/store.go", rows, 120),
      "symbols of shop/store.go (5) — read a range: GET /read?file=shop/store.go&from=A&to=B, "
      "or code_context{name, file}:\n"
      "  struct UserStore  L9-11\n"
      "  struct User  L14-17\n"
      "  function NewUserStore  L20-22\n"
      "  function UserStore.Get  L25-31\n"
      "  function UserStore.Save  L34-40\n"
      "\n");
  EXPECT_EQ(renderFileOutlineIndex("shop/store.go", rows, 0),
            "shop/store.go: UserStore@9-11, User@14-17, NewUserStore@20-22, UserStore.Get@25-31, "
            "UserStore.Save@34-40");
  auto decls = outlineDecls(project->root() + "/shop/store.go", *rec);
  ASSERT_TRUE(decls.isOk());
  Json j = *decls;
  EXPECT_EQ(
      j.dump(),
      R"([{"name":"errors,fmt","kind":"import","start":3,"end":6,"decl_line":3},)"
      R"({"name":"UserStore","kind":"type","start":8,"end":11,"doc_start":8,"decl_line":9},)"
      R"({"name":"User","kind":"type","start":13,"end":17,"doc_start":13,"decl_line":14},)"
      R"({"name":"NewUserStore","kind":"func","start":19,"end":22,"doc_start":19,"decl_line":20},)"
      R"({"name":"UserStore.Get","kind":"method","start":24,"end":31,"doc_start":24,"decl_line":25},)"
      R"({"name":"UserStore.Save","kind":"method","start":33,"end":40,"doc_start":33,"decl_line":34}])");

  // The bare name "check.go" must resolve to shop/check.go, and the paths keep the order of the
  // query.
  PathOutlines po = queryPathOutlines(&store(), project->root(), "shop/store.go check.go");
  EXPECT_EQ(po.paths, (std::vector<std::string>{"shop/store.go", "shop/check.go"}));
  // The combined text is the single-file outlines joined with nothing between them, so each
  // outline has to bring its own closing blank line.
  EXPECT_EQ(po.text,
            renderFileOutlineText("shop/store.go", rows, 120) +
                renderFileOutlineText("shop/check.go",
                                      fileOutlineRows(*store().getFile("shop/check.go")), 120));
  EXPECT_EQ(po.rows.at("shop/store.go"), rows);
}

// Checks whole call trees. In these cases children stand in the order of the calls in the source,
// and a callee from outside the project, such as errors.New, is an extern leaf without a place.
TEST_F(ShopViews, Flows) {
  struct Case {
    std::string name;
    std::string text;
  };
  // In the first tree, Save calls validateUser, which calls checkID, which calls validateUser
  // again; that last one is already on the path, so it prints as a cycle and is not opened. The
  // tree of main is the deepest: run, Save, validateUser, checkID and its leaves lie five levels
  // below the root.
  const Case cases[] = {
      {"Save",
       "=== flow: Save ===\n"
       "intent: function Save\n"
       "\n"
       "◆ Save  [general]  shop/store.go:34  — function Save\n"
       "   ├─ validateUser  [general]  shop/check.go:6  — function validateUser\n"
       "   │  ├─ ⊙ New  [extern]\n"
       "   │  └─ checkID  [general]  shop/check.go:13  — function checkID\n"
       "   │     ├─ ⊙ New  [extern]\n"
       "   │     └─ ↺ validateUser  (cycle)\n"
       "   └─ ⊙ Errorf  [extern]\n"},
      {"main",
       "=== flow: main ===\n"
       "intent: function main\n"
       "\n"
       "◆ main  [general]  cmd/main.go:10  — function main\n"
       "   ├─ NewUserStore  [general]  shop/store.go:20  — function NewUserStore\n"
       "   ├─ ⊙ Println  [extern]\n"
       "   └─ run  [general]  cmd/main.go:16  — function run\n"
       "      ├─ Save  [general]  shop/store.go:34  — function Save\n"
       "      │  ├─ validateUser  [general]  shop/check.go:6  — function validateUser\n"
       "      │  │  ├─ ⊙ New  [extern]\n"
       "      │  │  └─ checkID  [general]  shop/check.go:13  — function checkID\n"
       "      │  │     ├─ ⊙ New  [extern]\n"
       "      │  │     └─ ↺ validateUser  (cycle)\n"
       "      │  └─ ⊙ Errorf  [extern]\n"
       "      └─ ↺ run  (cycle)\n"},
      // Mutual recursion rooted at A: A, B, A once more, then B as a cycle.
      {"validateUser",
       "=== flow: validateUser ===\n"
       "intent: function validateUser\n"
       "\n"
       "◆ validateUser  [general]  shop/check.go:6  — function validateUser\n"
       "   ├─ ⊙ New  [extern]\n"
       "   └─ checkID  [general]  shop/check.go:13  — function checkID\n"
       "      ├─ ⊙ New  [extern]\n"
       "      └─ validateUser  [general]  shop/check.go:6  — function validateUser\n"
       "         ├─ ⊙ New  [extern]\n"
       "         └─ ↺ checkID  (cycle)\n"},
  };
  for (const auto& c : cases) {
    auto f = buildFlow(store(), c.name, 5);
    // Stops the whole test, since the lines below dereference f.
    ASSERT_TRUE(f.isOk()) << c.name;
    EXPECT_EQ(renderFlow(*f), c.text) << c.name;
    // Even the deepest of these trees must come out complete.
    EXPECT_FALSE(f->Truncated);
  }
}

TEST_F(ShopViews, CallDeps) {
  auto rec = store().getFile("cmd/main.go");
  ASSERT_TRUE(rec.isOk());
  // Index 2 because portDefault and hostDefault come first. The name check below catches a shift
  // in the fixture before the wrong symbol is resolved. The reference points into rec, which must
  // stay alive while it is used.
  const Symbol& mainSym = rec->Symbols[2];
  ASSERT_EQ(mainSym.name, "main");
  CallDeps d = resolveCallDeps(store(), mainSym, "cmd/main.go", "");
  std::vector<std::string> got;
  for (const auto& s : d.defs)
    got.push_back(s.file + ":" + s.name);
  // Only direct calls count: Save is reached through run and is absent. fmt.Println has no
  // definition in the project, and it appears neither here nor in skipped.
  EXPECT_EQ(got, (std::vector<std::string>{"shop/store.go:NewUserStore", "cmd/main.go:run"}));
  EXPECT_TRUE(d.skipped.empty());

  // The owner in "UserStore.Get" names one method, so an empty file argument still gives a single,
  // unambiguous result.
  Resolved r = resolveSymbol(*store().cachedFiles(), "UserStore.Get", "");
  ASSERT_NE(r.sym, nullptr);
  EXPECT_EQ(r.file, "shop/store.go");
  EXPECT_FALSE(r.ambiguous);
  // One candidate prints as plain file:line, with no separator.
  EXPECT_EQ(candidatesLine(r.candidates), "shop/store.go:25");
}

}  // namespace
}  // namespace zv::index
