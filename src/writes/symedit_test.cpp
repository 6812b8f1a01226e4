/*
 * Checks the comment-line helpers on plain strings, then runs spliceSymbolBody against real files
 * in a temporary project with its own index. The fixture writes a file and reindexes it, so the
 * recorded ranges and hashes describe what is on disk; a test that needs a stale index rewrites
 * the file without that second step. The splice returns the new text and leaves the file alone, so
 * several splices in one test start from the same content.
 */
#include "writes/symedit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/testing/files.h"
#include "base/testing/state_env.h"
#include "index/store.h"
#include "index/watcher.h"
#include "projects/datadir.h"
#include "projects/registry.h"
#include "projects/services.h"

namespace zv::writes {
namespace {

// The near misses matter most: "*x = 1" is code because no space follows the star, and "#IfDef X"
// shows that preprocessor words match in any letter case.
TEST(SymEdit, CommentLines) {
  struct Case {
    const char* line;
    bool comment;
  } cases[] = {
      {"// x", true},
      {"  /* x", true},
      {"*/", true},
      {" * item", true},
      {"*", true},
      {"<!-- x", true},
      {"-->", true},
      {"# note", true},
      {"#note", true},
      {"#", true},
      {"#include <stdio.h>", false},
      {"#region Api", false},
      {"#pragma once", false},
      {"#!/bin/sh", false},
      {"#IfDef X", false},
      {"", false},
      {"   ", false},
      {"int x; // y", false},
      {"*x = 1", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(isCommentLine(c.line), c.comment) << c.line;
}

TEST(SymEdit, CommentBlocksAndDeclarationLines) {
  std::vector<std::string> lines = {"// old", "", "// doc 1", "// doc 2", "def f():", "  pass"};
  EXPECT_EQ(commentBlockStart(lines, 5), 3);  // the blank line ends the block
  EXPECT_EQ(commentBlockStart(lines, 1), 1);
  EXPECT_EQ(firstDeclLine(lines, 0, 99), "def f():");
  EXPECT_EQ(firstDeclLine(lines, 6, 6), "  pass");
  EXPECT_EQ(firstDeclLine(lines, 1, 4), "");
  EXPECT_TRUE(startsWithComment("\r\n\n  // lead\r\ncode"));
  EXPECT_FALSE(startsWithComment("\n\ncode // x"));
  EXPECT_FALSE(startsWithComment("\n \n"));
  // The newline at the end yields a third, empty element, which also affects the splice results
  // and line counts below.
  EXPECT_EQ(splitLinesLF("a\r\nb\n"), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(symbolShortName("Pkg.Type#m"), "m");
  EXPECT_EQ(symbolShortName("plain"), "plain");
}

using zv::testing::slurp;

class Splice : public ::testing::Test {
 protected:
  void SetUp() override {
    root = env.tmp().sub("proj");
    ::mkdir(root.c_str(), 0755);
    ::mkdir((root + "/src").c_str(), 0755);
    auto st = index::openStore(root);
    ASSERT_TRUE(st.isOk()) << st.message();
    store = st.value();
  }
  void TearDown() override { store.reset(); }
  // Binary mode keeps "\r\n" as given. The temporary stream closes at the end of its statement, so
  // the reindex reads the complete file. With index=false the store keeps the old record.
  void put(const std::string& rel, const std::string& text, bool index = true) {
    std::ofstream(root + "/" + rel, std::ios::binary) << text;
    if (index) index::reindexOneFile(root, rel, store);
  }
  std::string spliced(const std::string& name, const std::string& file, const std::string& src) {
    auto r = spliceSymbolBody(store, root, name, file, src);
    EXPECT_TRUE(r.isOk()) << r.message();
    return r.isOk() ? r->text : "";
  }
  std::string refusal(const std::string& name, const std::string& file, const std::string& src) {
    auto r = spliceSymbolBody(store, root, name, file, src);
    EXPECT_FALSE(r.isOk());
    return r.isOk() ? "" : r.message();
  }

  // The registries and data-folder state of each test are its own.
  projects::Services services_;
  // Declaration order matters: the services are installed before env is built, and destruction
  // runs the other way, so env goes while they are still installed.
  projects::Services::Install installed_{services_};
  zv::testing::StateEnv env;
  std::string root;
  index::StorePtr store;
};

TEST_F(Splice, LineEndingsAndComments) {
  put("src/c.py", "# lead\r\ndef f():\r\n    return 1\r\n");
  EXPECT_EQ(spliced("f", "", "def f():\n    return 2\n"),
            "# lead\r\ndef f():\r\n    return 2\r\n\r\n");  // a final newline adds one line
  put("src/l.py", "x = 0\n\n# about g\n# more\ndef g():\n    pass\n");
  // An LF file stays LF (the CR of the new source's line break is dropped).
  EXPECT_EQ(spliced("g", "src/l.py", "def g():\r\n    return 3"),
            "x = 0\n\n# about g\n# more\ndef g():\n    return 3\n");
  // A new source opening with a comment replaces the old comment block.
  EXPECT_EQ(spliced("g", "src/l.py", "# new doc\ndef g():\n    return 4"),
            "x = 0\n\n# new doc\ndef g():\n    return 4\n");
}

TEST_F(Splice, RegionErrors) {
  put("src/a.py", "def dup():\n    pass\n");
  // The name dup now exists in two files, so the file argument decides which one is spliced.
  put("src/b.py", "def dup():\n    return 1\n\ndef other():\n    pass\n");
  EXPECT_EQ(spliced("dup", "src/b.py", "def dup():\n    return 9"),
            "def dup():\n    return 9\n\ndef other():\n    pass\n");
  // "\" spellings find the indexed file.
  EXPECT_TRUE(spliceSymbolBody(store, root, "dup", "src\\b.py", "def dup(): pass").isOk());
  EXPECT_EQ(refusal("dup", "src/none.py", "x"), "file not in the index: src/none.py");
  // The hint about passing 'file' appears only when none was given; the next check names a file
  // and gets the short text.
  EXPECT_EQ(refusal("nothing", "", "x"),
            "symbol not found in the index: \"nothing\" \xE2\x80\x94 if the name exists in "
            "several files, pass 'file' to say which one");
  EXPECT_EQ(refusal("nothing", "src/a.py", "x"), "symbol not found in the index: \"nothing\"");
  EXPECT_EQ(spliceSymbolBody(nullptr, root, "dup", "", "x").message(),
            "no index available \xE2\x80\x94 cannot resolve a symbol by name; use code_edit's "
            "anchored or whole-file mode instead");
  // The file changed under the index: the symbol's hash no longer matches.
  put("src/a.py", "def dup():\n    return 'changed'\n", false);
  EXPECT_EQ(refusal("dup", "src/a.py", "x"),
            "index stale for \"dup\": reindex or use anchored edits");
  // Shorter than the recorded range.
  put("src/b.py", "x = 1\n", false);
  EXPECT_NE(refusal("other", "src/b.py", "x").find("is past the end of src/b.py (2 lines)"),
            std::string::npos);
}

}  // namespace
}  // namespace zv::writes
