/*
 * Checks word splitting and test-path recognition with tables of inputs and expected results. Each
 * table is walked by one loop that prints the failing input, and EXPECT_EQ lets the rows after a
 * failure still run. ASCII and Unicode identifiers have separate tables; the path table lists
 * accepted paths first and near misses after them.
 */
#include "parsers/identwords.h"

#include <gtest/gtest.h>

namespace zv::parsers {
namespace {

using Words = std::vector<std::string>;

TEST(TokenizeIdent, Cases) {
  const std::pair<std::string, Words> cases[] = {
      {"", {}},
      {"parseXMLFile", {"parse", "xml", "file"}},
      {"utf8Decode", {"utf8", "decode"}},
      {"ABCdef", {"ab", "cdef"}},
      {"abc123", {"abc123"}},
      {"my_var.name", {"my", "var", "name"}},
      {"HTTPServer", {"http", "server"}},
      {"getHTTPResponse", {"get", "http", "response"}},
      {"XMLHttpRequest", {"xml", "http", "request"}},
      {"v2Api", {"v2", "api"}},
      {"ID", {"id"}},
      {"aB", {"a", "b"}},
      {"ABc", {"a", "bc"}},
      {"snake_case_name", {"snake", "case", "name"}},
      {"SCREAMING_CASE", {"screaming", "case"}},
      {"Foo::Bar#baz", {"foo", "bar", "baz"}},
      {"src/app/main.go", {"src", "app", "main", "go"}},
      {"kebab-case name", {"kebab", "case", "name"}},
      {"__init__", {"init"}},
      {"_-./:# ", {}},
      {"a$b", {"a$b"}},
      {"tab\tsep", {"tab\tsep"}},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(tokenizeIdent(in), want) << in;
  }
}

// The run in ÀÉÎou gives its last capital to the next word, as ABCdef does in ASCII. A rune that
// is neither letter nor digit joins the word but leaves the previous class at Other, so the Y
// after U+00B2 starts no new word.
TEST(TokenizeIdent, UnicodeCaseAndDigits) {
  const std::pair<std::string, Words> cases[] = {
      {"ÉtatCivil", {"état", "civil"}},
      {"straßeName", {"straße", "name"}},
      {"fooÄrger", {"foo", "ärger"}},
      {"ΑβΓδ", {"αβ", "γδ"}},
      {"ÀÉÎou", {"àé", "îou"}},
      // U+0663 is a decimal digit; U+00B2 (superscript two) is not.
      {"x٣Y", {"x٣", "y"}},
      {"x²Y", {"x²y"}},
      // U+01C5 is title case, neither upper nor lower.
      {"aǅb", {"aǆb"}},
      // An invalid byte becomes U+FFFD and is neither letter nor digit.
      {std::string("a\xff") + "B", {std::string("a\xEF\xBF\xBD") + "b"}},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(tokenizeIdent(in), want) << in;
  }
}

// The false rows mark the limits. Folder names must match whole, so contest, specs and testing do
// not count; a last segment is a file name, so src/test fails; and the test_ prefix counts
// together with a .py ending, which test_a.pyc lacks.
TEST(TestSourcePath, Cases) {
  const std::pair<std::string, bool> cases[] = {
      {"src/Tests/a.go", true},
      {"a_test.go", true},
      {"test_a.py", true},
      {"a.spec.ts", true},
      {"x/__tests__/y.js", true},
      {"spec/models/user.rb", true},
      {"pkg/testdata/input.txt", true},
      {"/abs/test/x.c", true},
      {"C:\\proj\\TESTDATA\\x.txt", true},
      {"pkg\\foo_TEST.GO", true},
      {"lib/tools/helper_test.py", true},
      {"app/models/user_spec.rb", true},
      {"web/a.test.js", true},
      {"Button.Spec.TSX", true},
      {"contest/a.go", false},
      {"tests.py", false},
      {"latest.go", false},
      {"src/test", false},
      {"test", false},
      {"specs/a.go", false},
      {"src/testing/a.go", false},
      {"test_a.pyc", false},
      {"mytest_a.py", false},
      {"a_test.js", false},
      {"a.tests.js", false},
      {"", false},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(isTestSourcePath(path), want) << path;
  }
}

}  // namespace
}  // namespace zv::parsers
