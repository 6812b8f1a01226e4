/*
 * Feeds small hand-made inputs to the checks on a grep request. Query pairs are sorted into flags
 * and strays, and path filters are held against a list of records that carry nothing but a path.
 * The error text is tested on a result filled in by hand, so it does not depend on the path
 * lookup.
 */
#include "web/grepdiag.h"

#include <gtest/gtest.h>

#include "index/record.h"

namespace zv::web {
namespace {

index::RecordList records(const std::vector<std::string>& paths) {
  index::RecordList out;
  for (const auto& p : paths) {
    index::FileRecord r;
    r.Path = p;
    out.push_back(index::makeCachedRecord(r));
  }
  return out;
}

TEST(GrepDiag, StrayParams) {
  // Known names match in any case, so "Agent" and "LIMIT" drop out, as do "_" and "profile" though
  // empty. "twice" has one non-empty value, which makes it a stray; the repeated "bar" is listed
  // once.
  std::vector<QueryPair> pairs = {{"q", "foo"}, {"Agent", "me"}, {"bar", ""},    {"LIMIT", "3"},
                                  {"zed", ""},  {"twice", ""},   {"twice", "v"}, {"Alpha", "x"},
                                  {"_", ""},    {"profile", ""}, {"baz", ""},    {"bar", ""}};
  GrepStrays s = grepStrayParams(pairs);
  EXPECT_EQ(s.flags, (std::vector<std::string>{"bar", "baz", "zed"}));
  EXPECT_EQ(s.strays, (std::vector<std::string>{"Alpha", "twice"}));
  EXPECT_EQ(grepKnownParams().size(), 14u);
}

TEST(GrepDiag, MissingPathsAndSuggestions) {
  // Suggestions ignore case but need whole path elements: "auth" finds src/Auth/ and not
  // src/auth2/. "k" has six folders, and the longest, p66/k/, falls to the limit of five.
  auto recs =
      records({"src/Auth/login.go", "src/auth2/x.go", "lib/auth/y.go", "web/util.ts", "api/util.ts",
               "deep/a/b/util.ts", "Docs/Guide.md", "x/guide.md", "p1/k/f.go", "p2/k/f.go",
               "p3/k/f.go", "p4/k/f.go", "p5/k/f.go", "p66/k/f.go"});
  GrepPathCheck c = grepPathMissing(
      recs, {"src", "sr", "auth", "util.ts", "k", "nothing", "src/*.go", "guide.md/"});
  // "src" and "sr" exist (a plain spec matches every path that begins with it);
  // glob specs are never reported.
  EXPECT_EQ(c.missing, (std::vector<std::string>{"auth", "util.ts", "k", "nothing", "guide.md/"}));
  EXPECT_EQ(c.suggestions["auth"], (std::vector<std::string>{"lib/auth/", "src/Auth/"}));
  EXPECT_EQ(c.suggestions["util.ts"],
            (std::vector<std::string>{"api/util.ts", "web/util.ts", "deep/a/b/util.ts"}));
  EXPECT_EQ(c.suggestions["k"],
            (std::vector<std::string>{"p1/k/", "p2/k/", "p3/k/", "p4/k/", "p5/k/"}))
      << "the five shortest";
  // Indexing the map adds an empty list for an absent key, so this holds whether or not the spec
  // has an entry.
  EXPECT_TRUE(c.suggestions["nothing"].empty());
  EXPECT_EQ(c.suggestions["guide.md/"], (std::vector<std::string>{"x/guide.md", "Docs/Guide.md"}));

  GrepPathCheck two;
  two.missing = {"auth", "nothing"};
  two.suggestions = {{"auth", {"lib/auth/", "src/Auth/"}}, {"nothing", {}}};
  EXPECT_EQ(grepPathMissingMessage(two),
            "path not found: 'auth' (paths are relative to the project root) — did you mean "
            "lib/auth/ or src/Auth/?; path not found: 'nothing' (paths are relative to the "
            "project root)");
}

}  // namespace
}  // namespace zv::web
