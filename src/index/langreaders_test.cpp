// The C#, Razor, Java, PHP and Pascal readers in the index: a full run over a
// mixed project makes their symbols searchable, and files that an older
// build stored hash-only (before their readers existed) are parsed once by
// the next full run, and not again by the one after.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/hash.h"
#include "base/json.h"
#include "index/indexer.h"
#include "index/progress.h"
#include "index/query.h"
#include "index/testing/env.h"
#include "parsers/parse.h"

namespace zv::index {
namespace {

using testing::IndexEnv;
using testing::indexLogMessages;
using testing::writeFile;

// Counts lines, not occurrences: a line that holds part twice still adds one. The tests rely on
// this to check that a file was parsed exactly once.
int countWith(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  for (const auto& l : lines)
    n += l.find(part) != std::string::npos;
  return n;
}

// Keeps the messages of the latest run: each start marker clears what was gathered before it, so a
// log of three runs yields the third, marker included. A log without a marker comes back whole.
std::vector<std::string> lastRun(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& l : indexLogMessages(root)) {
    if (l.find("BOOTSTRAP START") != std::string::npos) out.clear();
    out.push_back(l);
  }
  return out;
}

// Runs the indexer three times on one project. The first run fills the store, then the records and
// reader versions of five languages are set back by hand; the second run must parse those five
// files once and the third none.
TEST(ReaderVersionsOfNewLanguages, HashOnlyFilesAreParsedExactlyOnce) {
  IndexEnv env;
  struct File {
    std::string rel, lang, content;
  };
  const std::vector<File> files = {
      {"src/Cart.cs", "csharp", "public class Cart { public void Add() {} }\n"},
      {"Pages/Counter.razor", "razor", "@code { void Inc() {} }\n"},
      {"src/Main.java", "java", "class Main { void run() {} }\n"},
      {"lib/repo.php", "php", "<?php\nfunction save() {}\n"},
      {"units/shapes.pas", "pascal", "program P;\nprocedure Draw;\nbegin\nend;\nbegin\nend.\n"},
  };
  for (const auto& f : files)
    writeFile(env.root() + "/" + f.rel, f.content);
  // The control file: its record and its language's reader version are left alone, so the second
  // run must not mention it.
  writeFile(env.root() + "/m.go", "package p\n\nfunc F() int { return 1 }\n");
  auto opened = openStore(env.root());
  ASSERT_TRUE(opened.isOk()) << opened.message();
  StorePtr store = *opened;
  Stats s;
  ASSERT_TRUE(enrichAndSave(env.root(), store, &s).isOk());

  // What a build before these readers left: hash-only records with matching
  // stamps, and reader versions without these languages.
  std::vector<FileRecord> old;
  // Starting from the current versions leaves only the five erased languages different, so nothing
  // else gives the next run a reason to parse.
  Json versions = currentReaderVersions();
  for (const auto& f : files) {
    struct stat st {};
    ASSERT_EQ(::stat((env.root() + "/" + f.rel).c_str(), &st), 0);
    FileRecord r;
    r.Path = f.rel;
    r.Language = f.lang;
    // Hash, modification time and size are taken from the file as it stands, so a later parse
    // cannot be put down to changed content.
    r.Hash = hashString(f.content);
    r.IndexedAt = nowTime();
    // Nanoseconds since the epoch: 2 s and 5 ns give 2000000005.
    r.ModTime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    r.Size = static_cast<int64_t>(st.st_size);
    old.push_back(r);
    // Erasing an absent key does nothing, so without this check a language missing from the
    // versions would go unnoticed here.
    ASSERT_TRUE(versions.contains(f.lang)) << f.lang;
    versions.erase(f.lang);
  }
  // These records carry no Symbols, so the symbols found after the next run must come from a new
  // parse.
  ASSERT_TRUE(store->replaceFiles(old).isOk());
  ASSERT_TRUE(store->setMeta(kMetaReaderVersions, versions).isOk());

  ASSERT_TRUE(enrichAndSave(env.root(), store, &s).isOk());
  auto log = lastRun(env.root());
  for (const auto& f : files) {
    EXPECT_EQ(countWith(log, "PARSE  " + f.rel), 1) << f.rel;
    auto r = store->getFile(f.rel);
    ASSERT_TRUE(r.isOk());
    EXPECT_FALSE(r->Symbols.empty()) << f.rel;
    EXPECT_EQ(r->Language, f.lang);
  }
  EXPECT_EQ(countWith(log, "m.go"), 0);

  ASSERT_TRUE(enrichAndSave(env.root(), store, &s).isOk());
  log = lastRun(env.root());
  // The second run must have stored both the symbols and the reader versions, or this run would
  // parse or report a reader again.
  EXPECT_EQ(countWith(log, "PARSE  "), 0);
  EXPECT_EQ(countWith(log, "READER "), 0);
  (void)store->close();
}

// Each wanted name is declared in one file only, so a hit with the right file and kind shows that
// this language's reader fed the search.
TEST(LanguageReadersInTheIndex, MixedProjectIsSearchable) {
  IndexEnv env;
  writeFile(env.root() + "/src/Cart.cs",
            "namespace Shop;\npublic class Cart { public void AddItem(int n) {} }\n");
  writeFile(env.root() + "/Pages/Counter.razor",
            "<button @onclick=\"Increment\">+</button>\n@code { void Increment() {} }\n");
  writeFile(env.root() + "/src/Billing.java", "class Billing { void chargeCard() {} }\n");
  writeFile(env.root() + "/lib/repo.php", "<?php\nclass Repository { function persist() {} }\n");
  writeFile(env.root() + "/units/shapes.pas",
            "unit Shapes;\ninterface\ntype TShape = class procedure Draw; end;\n"
            "implementation\nprocedure TShape.Draw;\nbegin\nend;\nend.\n");
  auto opened = openStore(env.root());
  ASSERT_TRUE(opened.isOk()) << opened.message();
  StorePtr store = *opened;
  Stats s;
  ASSERT_TRUE(enrichAndSave(env.root(), store, &s).isOk());
  struct Want {
    const char* query;
    const char* file;
    const char* kind;
  };
  for (const Want& w :
       {Want{"Cart", "src/Cart.cs", "class"}, Want{"Increment", "Pages/Counter.razor", "handler"},
        Want{"Billing", "src/Billing.java", "class"}, Want{"Repository", "lib/repo.php", "class"},
        Want{"TShape", "units/shapes.pas", "class"}}) {
    bool found = false;
    // The search may return other symbols too; one hit that matches both file and kind is enough.
    for (const auto& sym : searchSymbols(*store, w.query))
      found = found || (sym.file == w.file && sym.kind == w.kind);
    EXPECT_TRUE(found) << w.query;
  }
  auto java = store->getFile("src/Billing.java");
  ASSERT_TRUE(java.isOk());
  // The method must be nested under its class, not listed beside it, hence one symbol at the top
  // level.
  ASSERT_EQ(java->Symbols.size(), 1u);
  ASSERT_EQ(java->Symbols[0].methods.size(), 1u);
  EXPECT_EQ(java->Symbols[0].methods[0].name, "chargeCard");
  (void)store->close();
}

}  // namespace
}  // namespace zv::index
