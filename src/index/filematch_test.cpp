#include "index/filematch.h"

#include <gtest/gtest.h>

#include "index/record.h"
#include "index/testing/views_fixture.h"

namespace zv::index {
namespace {

using testing::record;
using testing::sym;

RecordListPtr listOf(const std::vector<std::string>& paths) {
  auto out = std::make_shared<RecordList>();
  auto pool = std::make_shared<InternPool>();
  int n = 0;
  for (const std::string& p : paths) {
    std::vector<Symbol> syms;
    for (int i = 0; i <= n % 3; ++i)
      syms.push_back(sym("S" + std::to_string(i), "function", i + 1));
    out->push_back(makeCachedRecord(record(p, syms), pool));
    ++n;
  }
  return out;
}

std::string answer(const std::vector<QueryFileHit>& hits) {
  std::string out;
  for (const auto& h : hits)
    out += h.Path + "#" + std::to_string(h.Symbols) + "\n";
  return out;
}

const std::vector<std::string> kQueries = {"main",
                                           "Main.go",
                                           "server",
                                           "net/http",
                                           "HTTP server",
                                           "ün",
                                           "ÜBER",
                                           "\"util*\"",
                                           "!main x",
                                           "a",
                                           "",
                                           "read & write | x",
                                           "deep/er/path",
                                           "Readme.MD/",
                                           "go",
                                           "client,util",
                                           "pkg/über",
                                           "ÜBER/über",
                                           "x/ÜN",
                                           "\xfe/y.go",
                                           "/"};

// The cached lower-cased paths answer exactly as the lower-casing per call,
// for a table of paths (upper case, non-ASCII, invalid UTF-8, trailing "/",
// deep folders, no folder) and of queries (names and paths), and a list seen again after other
// lists.
TEST(QueryFileMatches, CachedNamesAnswerAsThePlainScan) {
  std::vector<std::vector<std::string>> corpora = {
      {"main.go", "cmd/Main.go", "net/http/server.go", "net/http/Server_test.go",
       "pkg/ÜBER/Über.go", "docs/README.md/", "a/b/c/d/e/deep/er/path/util.go", "client/util.py",
       "x/ün.txt", "noext", "bad\xff\xfe/Y.go", "İ/ǅ/Straße.go"},
      {},
      {"only/one/HTTPServer.java"},
  };
  for (int i = 0; i < 300; ++i)
    corpora[1].push_back("gen/d" + std::to_string(i % 7) + "/File" + std::to_string(i) +
                         (i % 2 ? ".go" : ".Rs"));
  // In path order, as a store lists its files (the best are then taken by
  // their places), and in path order but for paths named twice.
  std::vector<std::string> sorted = corpora[1];
  std::sort(sorted.begin(), sorted.end());
  corpora.push_back(sorted);
  std::vector<std::string> twice = sorted;
  for (size_t i = 0; i < twice.size(); i += 9)
    twice.insert(twice.begin() + static_cast<ptrdiff_t>(i), twice[i]);
  corpora.push_back(twice);
  std::vector<RecordListPtr> lists;
  for (const auto& c : corpora)
    lists.push_back(listOf(c));
  for (int round = 0; round < 2; ++round) {
    for (size_t li = 0; li < lists.size(); ++li) {
      std::vector<std::string> queries = kQueries;
      queries.push_back(std::string("ma\0in go", 9));  // a term holding a NUL
      queries.push_back("ge");  // in most of the generated names, several times in some
      for (const std::string& q : queries) {
        SCOPED_TRACE("corpus " + std::to_string(li) + " query \"" + q + "\"");
        EXPECT_EQ(answer(queryFileMatches(lists[li], q)), answer(queryFileMatches(*lists[li], q)));
      }
    }
  }
  EXPECT_EQ(answer(queryFileMatches(lists[0], "server")),
            "net/http/server.go#3\nnet/http/Server_test.go#1\n");
  EXPECT_TRUE(queryFileMatches(RecordListPtr(), "main").empty());
}

// A new list (the cache replaced, perhaps at the same address) never answers
// with the names of one let go, even past the lists kept.
TEST(QueryFileMatches, ANewListIsNeverAnsweredFromAnOldOne) {
  for (int i = 0; i < 12; ++i) {
    std::string name = "file" + std::to_string(i) + ".go";
    RecordListPtr l = listOf({"dir/" + name, "other/zzz.go"});
    EXPECT_EQ(answer(queryFileMatches(l, "file")), "dir/" + name + "#1\n") << i;
    EXPECT_EQ(answer(queryFileMatches(l, "zzz")), "other/zzz.go#2\n") << i;
  }
}

}  // namespace
}  // namespace zv::index
