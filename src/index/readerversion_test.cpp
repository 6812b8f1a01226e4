// Reader versions in the index's meta: records read before their language's
// reader existed (or by an older one) are parsed again by the next full run,
// whatever their stamps and hashes say; unchanged versions keep the stat-only
// re-run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/json.h"
#include "index/indexer.h"
#include "index/progress.h"
#include "index/testing/env.h"
#include "parsers/component.h"
#include "parsers/javascript.h"
#include "parsers/parse.h"
#include "parsers/python.h"

namespace zv::index {
namespace {

using testing::IndexEnv;
using testing::indexLogMessages;
using testing::writeFile;

const std::string kPy = "def greet(name):\n    return name\n";
const std::string kPy2 = "class Cart:\n    def add(self):\n        pass\n";
const std::string kGo = "package p\n\nfunc F() int { return 1 }\n";

// The messages of the last run in the index log.
std::vector<std::string> lastRun(const std::string& root) {
  std::vector<std::string> all = indexLogMessages(root);
  std::vector<std::string> out;
  for (const auto& l : all) {
    if (l.find("BOOTSTRAP START") != std::string::npos) out.clear();
    out.push_back(l);
  }
  return out;
}

int countWith(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  for (const auto& l : lines)
    n += l.find(part) != std::string::npos;
  return n;
}

// Lines that show that a file was read (parsed, hash-skipped or failed).
int filesRead(const std::vector<std::string>& lines) {
  return countWith(lines, "PARSE  ") + countWith(lines, "SKIP   unchanged") +
         countWith(lines, "ERROR read");
}

// A record as an older build left it: no symbols, stamps and hash that match
// the file on disk, so both skip tests would pass it over.
FileRecord hashOnly(const std::string& root, const std::string& rel, const std::string& lang,
                    const std::string& content) {
  struct stat st {};
  EXPECT_EQ(::stat((root + "/" + rel).c_str(), &st), 0);
  FileRecord r;
  r.Path = rel;
  r.Language = lang;
  r.Hash = hashString(content);
  r.IndexedAt = nowTime();
  r.ModTime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  r.Size = static_cast<int64_t>(st.st_size);
  return r;
}

// The current versions without the python reader: what a build before it wrote.
Json versionsWithoutPython() {
  Json v = currentReaderVersions();
  v.erase("python");
  return v;
}

class ReaderVersions : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(env.root() + "/a.py", kPy);
    writeFile(env.root() + "/b.py", kPy2);
    writeFile(env.root() + "/m.go", kGo);
    auto s = openStore(env.root());
    ASSERT_TRUE(s.isOk()) << s.message();
    store = *s;
  }
  void TearDown() override {
    if (store) (void)store->close();
  }
  // The store as an older build left it: the .py files hash-only (one of them
  // with the "unknown" language of a failed parse), the Go file parsed.
  void seedOldIndex() {
    Stats s;
    ASSERT_TRUE(enrichAndSave(env.root(), store, &s).isOk());
    ASSERT_TRUE(store
                    ->replaceFiles({hashOnly(env.root(), "a.py", "python", kPy),
                                    hashOnly(env.root(), "b.py", "unknown", kPy2)})
                    .isOk());
    ASSERT_TRUE(store->setMeta(kMetaReaderVersions, versionsWithoutPython()).isOk());
  }
  int64_t symbolsOf(const std::string& rel) {
    auto r = store->getFile(rel);
    return r ? static_cast<int64_t>(r->Symbols.size()) : -1;
  }
  Stats run() {
    Stats s;
    Status st = enrichAndSave(env.root(), store, &s);
    EXPECT_TRUE(st.isOk()) << st.message();
    return s;
  }
  IndexEnv env;
  StorePtr store;
};

TEST_F(ReaderVersions, CurrentVersionsNameEveryReader) {
  Json v = currentReaderVersions();
  EXPECT_EQ(v["python"], parsers::kPythonReaderVersion);
  EXPECT_EQ(v["go"], 1);
  for (const char* lang :
       {"c", "cpp", "javascript", "typescript", "rust", "csharp", "razor", "java", "php", "pascal"})
    EXPECT_TRUE(v.contains(lang)) << lang;
  for (const char* lang : {"sql", "html", "css", "vue", "svelte", "json", "yaml", "markdown"})
    EXPECT_TRUE(v.contains(lang)) << lang;
  EXPECT_FALSE(v.contains("text"));
}

TEST_F(ReaderVersions, HashOnlyRecordsAreParsedOnceTheirReaderArrives) {
  seedOldIndex();
  ASSERT_EQ(symbolsOf("a.py"), 0);

  Stats s = run();
  auto log = lastRun(env.root());
  EXPECT_EQ(countWith(log, "READER python version 0 -> 1: 2 files to parse again"), 1);
  EXPECT_EQ(countWith(log, "PARSE  a.py"), 1);
  EXPECT_EQ(countWith(log, "PARSE  b.py"), 1);  // said "unknown": found by its extension
  EXPECT_EQ(countWith(log, "SKIP   unchanged"), 0);
  EXPECT_EQ(countWith(log, "m.go"), 0);  // its reader did not change: skipped by stamp
  EXPECT_EQ(symbolsOf("a.py"), 1);
  EXPECT_EQ(symbolsOf("b.py"), 1);
  auto b = store->getFile("b.py");
  ASSERT_TRUE(b.isOk());
  EXPECT_EQ(b->Language, "python");
  EXPECT_EQ(b->Hash, hashString(kPy2));
  EXPECT_NE(b->ModTime, 0);
  EXPECT_EQ(s.Languages, (std::map<std::string, int64_t>{{"go", 1}, {"python", 2}}));
  EXPECT_EQ(store->getMeta(kMetaReaderVersions), encodeJSON(currentReaderVersions()));

  // Unchanged versions: the re-run is stat-only.
  run();
  log = lastRun(env.root());
  EXPECT_EQ(filesRead(log), 0);
  EXPECT_EQ(countWith(log, "READER "), 0);
  EXPECT_EQ(countWith(log, "updated=0 skipped=3 removed=0"), 1);
}

// An index written before the records kept the imports: every file is
// parsed again once, whatever its reader's version, and gains its imports.
TEST_F(ReaderVersions, ANewRecordFormParsesEveryFileOnce) {
  writeFile(env.root() + "/c.py", "import os.path\nfrom . import b\n\ndef c():\n    pass\n");
  run();
  std::vector<FileRecord> old;
  for (const char* rel : {"a.py", "b.py", "c.py", "m.go"}) {
    auto r = store->getFile(rel);
    ASSERT_TRUE(r.isOk()) << rel;
    r->Imports.clear();
    old.push_back(*r);
  }
  ASSERT_TRUE(store->replaceFiles(old).isOk());
  Json versions = currentReaderVersions();
  versions.erase(kRecordFormKey);
  ASSERT_TRUE(store->setMeta(kMetaReaderVersions, versions).isOk());

  run();
  auto log = lastRun(env.root());
  EXPECT_EQ(countWith(log, "RECORDS form 0 -> " + std::to_string(kRecordForm) +
                               ": 4 files to parse again"),
            1);
  EXPECT_EQ(countWith(log, "READER "), 0);
  for (const char* rel : {"a.py", "b.py", "c.py", "m.go"})
    EXPECT_EQ(countWith(log, std::string("PARSE  ") + rel), 1) << rel;
  auto c = store->getFile("c.py");
  ASSERT_TRUE(c.isOk());
  EXPECT_EQ(c->Imports, (std::vector<std::string>{"import os.path", "from . import b"}));
  EXPECT_EQ(store->getMeta(kMetaReaderVersions), encodeJSON(currentReaderVersions()));

  run();
  EXPECT_EQ(filesRead(lastRun(env.root())), 0);
}

TEST_F(ReaderVersions, ARunStoppedHalfwayLeavesTheRestToTheNext) {
  // The stop comes from inside a parse, which only the one-worker loop ties
  // to the file the loop is at.
  env.settings().workers = 1;
  seedOldIndex();
  // Stop once a.py is parsed: b.py is left with its stamps cleared while the
  // meta already holds the new versions.
  struct StopAfterA {
    static FileManifest read(std::string_view path, std::string_view lang,
                             std::string_view content) {
      if (path.find("a.py") != std::string_view::npos) idxControl(root(), "stop");
      return parsers::readPython(path, lang, content);
    }
    static std::string& root() {
      static std::string r;
      return r;
    }
  };
  StopAfterA::root() = env.root();
  {
    parsers::ScopedReaderOverride hook("python", StopAfterA::read);
    run();
  }
  EXPECT_EQ(idxSnapshot(env.root()).first.Phase, "stopped");
  EXPECT_EQ(symbolsOf("a.py"), 1);
  EXPECT_EQ(symbolsOf("b.py"), 0);
  auto b = store->getFile("b.py");
  ASSERT_TRUE(b.isOk());
  EXPECT_EQ(b->ModTime, 0);
  EXPECT_EQ(b->Size, 0);
  EXPECT_EQ(b->Hash, "");  // cannot be skipped by hash either
  EXPECT_EQ(store->getMeta(kMetaReaderVersions), encodeJSON(currentReaderVersions()));

  run();
  auto log = lastRun(env.root());
  EXPECT_EQ(countWith(log, "READER "), 0);
  EXPECT_EQ(countWith(log, "PARSE  b.py"), 1);
  EXPECT_EQ(filesRead(log), 1);  // a.py keeps what the stopped run saved
  EXPECT_EQ(symbolsOf("b.py"), 1);
}

TEST_F(ReaderVersions, UnchangedVersionsKeepTheSkipByHash) {
  run();
  // Same content, no stamp: skipped by hash, as ever, when no reader changed.
  FileRecord r = hashOnly(env.root(), "a.py", "python", kPy);
  auto cur = store->getFile("a.py");
  ASSERT_TRUE(cur.isOk());
  r.Symbols = cur->Symbols;
  r.ModTime = 0;
  ASSERT_TRUE(store->replaceFiles({r}).isOk());
  run();
  auto log = lastRun(env.root());
  EXPECT_EQ(countWith(log, "SKIP   unchanged   a.py"), 1);
  EXPECT_EQ(filesRead(log), 1);
}

// The files of the languages whose readers came last, as a build before
// them indexed them: hash-only.
struct NewReaderFile {
  const char* rel;
  const char* lang;
  const char* content;
};
const NewReaderFile kNewReaderFiles[] = {
    {"db/t.sql", "sql", "CREATE TABLE t (a int);\n"},
    {"web/p.html", "html", "<div id=\"main\"></div>\n"},
    {"web/s.css", "css", ".btn { }\n"},
    {"web/App.vue", "vue", "<script>\nfunction f() {}\n</script>\n"},
    {"web/C.svelte", "svelte", "<p>x</p>\n"},
    {"conf/c.json", "json", "{\"name\": \"x\"}\n"},
    {"conf/c.yaml", "yaml", "name: x\n"},
    {"docs/r.md", "markdown", "# Title\n"},
};

TEST_F(ReaderVersions, FilesOfNewReadersAreParsedOnce) {
  for (const auto& f : kNewReaderFiles)
    writeFile(env.root() + "/" + f.rel, f.content);
  run();
  std::vector<FileRecord> old;
  Json versions = currentReaderVersions();
  for (const auto& f : kNewReaderFiles) {
    old.push_back(hashOnly(env.root(), f.rel, f.lang, f.content));
    versions.erase(f.lang);
  }
  ASSERT_TRUE(store->replaceFiles(old).isOk());
  ASSERT_TRUE(store->setMeta(kMetaReaderVersions, versions).isOk());

  run();
  auto log = lastRun(env.root());
  for (const auto& f : kNewReaderFiles) {
    EXPECT_EQ(countWith(log, std::string("PARSE  ") + f.rel), 1) << f.rel;
    EXPECT_GE(symbolsOf(f.rel), 1) << f.rel;
  }
  EXPECT_EQ(filesRead(log), static_cast<int>(std::size(kNewReaderFiles)));  // not a.py, m.go

  run();
  EXPECT_EQ(filesRead(lastRun(env.root())), 0);
}

TEST_F(ReaderVersions, ARaisedJavaScriptVersionReparsesComponents) {
  writeFile(env.root() + "/App.vue", "<script>\nfunction f() {}\n</script>\n");
  writeFile(env.root() + "/C.svelte", "<p>x</p>\n");
  writeFile(env.root() + "/x.js", "function g() {}\n");
  run();
  // What a build with the JavaScript reader one version older wrote.
  const int js = parsers::kJavaScriptReaderVersion - 1;
  Json versions = currentReaderVersions();
  versions["javascript"] = js;
  versions["typescript"] = js;
  versions["vue"] = 1000 * parsers::kComponentReaderVersion + js;
  versions["svelte"] = 1000 * parsers::kComponentReaderVersion + js;
  ASSERT_TRUE(store->setMeta(kMetaReaderVersions, versions).isOk());
  run();
  auto log = lastRun(env.root());
  EXPECT_EQ(countWith(log, "PARSE  App.vue"), 1);
  EXPECT_EQ(countWith(log, "PARSE  C.svelte"), 1);
  EXPECT_EQ(countWith(log, "PARSE  x.js"), 1);
  EXPECT_EQ(filesRead(log), 3);
}

}  // namespace
}  // namespace zv::index
