#include "index/grep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "base/clock.h"
#include "base/settings.h"
#include "base/text.h"
#include "index/grep_parts.h"
#include "index/indexer.h"
#include "index/testing/env.h"
#include "platform/testing/require.h"
#include "projects/registry.h"

namespace zv::index {
namespace {

using testing::IndexEnv;
using testing::writeFile;

std::vector<std::string> fileLines(const std::vector<GrepResult>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs)
    out.push_back(r.File + ":" + std::to_string(r.Line));
  return out;
}

// Indexes the root with the real full run.
StorePtr indexRoot(const std::string& root) {
  auto st = projects::registryGet(root);
  EXPECT_TRUE(st.isOk()) << st.message();
  if (!st) return nullptr;
  EXPECT_TRUE(enrichAndSave(root, *st).isOk());
  return *st;
}

// ---- Answer text ---------------------------------------------------------------

TEST(GrepResultsText, WrittenAsTheEncoderWritesTheirJson) {
  const std::string longLine(70000, 'x');
  std::string everyByte;
  for (int c = 0; c < 256; ++c)
    everyByte += static_cast<char>(c);
  auto hit = [](std::string file, int64_t line, std::string text) {
    GrepResult r;
    r.File = std::move(file);
    r.Line = line;
    r.Text = std::move(text);
    return r;
  };
  std::vector<std::vector<GrepResult>> pages = {{}, {hit("a.go", 1, "")}};
  // Texts with every byte, escapes, HTML characters, line and paragraph
  // separators, invalid and cut UTF-8, non-ASCII, NUL, and a long line.
  std::vector<GrepResult> odd = {
      hit("a.go", 1, everyByte),
      hit("b <&> \"q\"\\.go", 0, "tab\there\r\n\x01\x1f\x7f"),
      hit("c.go", -3, "\xe2\x80\xa8 \xe2\x80\xa9 \xf0\x9f\x98\x80 \xc3\xa9 \xed\xa0\x80 \xc3"),
      hit("d.go", INT64_MAX, std::string("nul\0inside", 11)),
      hit("e.go", 42, longLine),
  };
  odd[0].ProjectFile = "wt/a.go";
  odd[0].InSymbol = "T.m<1>";
  odd[0].InKind = "method";
  odd[1].Before = {"", "before \xff", longLine};
  odd[1].After = {"after & </script>"};
  odd[2].Captures = {"", "cap\"1", "\xc0\xaf"};
  odd[3].InKind = "function";  // a kind without a symbol
  odd[4].InSymbol = "only";
  odd[4].Before = {"b"};
  odd[4].After = {"a1", "a2"};
  odd[4].Captures = {"c"};
  pages.push_back(odd);
  // A full page of ordinary hits.
  std::vector<GrepResult> many;
  for (int i = 0; i < 1000; ++i) {
    GrepResult r =
        hit("pkg/f" + std::to_string(i % 37) + ".go", i + 1, "\treturn n, io.ErrUnexpectedEOF");
    if (i % 3 == 0) {
      r.InSymbol = "reader.Read";
      r.InKind = "method";
    }
    many.push_back(std::move(r));
  }
  pages.push_back(many);
  for (size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE("page " + std::to_string(i));
    EXPECT_EQ(grepResultsJSON(pages[i]), encodeJSON(grepResultsToJson(pages[i])));
  }
}

// ---- Pattern reading and line matching -------------------------------------

TEST(GrepPattern, ReadingAndMatching) {
  struct Case {
    std::string pattern, mode;
    bool regex;
    std::string line;
    bool match;
    std::vector<std::string> caps;
  };
  const std::vector<Case> cases = {
      {"foo.bar", "", false, "x FOO.BAR y", true, {}},
      {"foo.bar", "", false, "fooXbar", false, {}},  // a dot alone is no expression
      {"a|b", "", true, "only b here", true, {}},
      {"x+", "", true, "xxx", true, {}},
      {"a|b", "literal", false, "A|B", true, {}},
      {"a|b", "literal", false, "a", false, {}},
      {"foo", "regex", true, "FOO", true, {}},
      {"(\\d+)px", "", true, "width: 12px", true, {"12"}},
      {"(a)|(b)", "", true, "b", true, {"", "b"}},
      {"(\\d+)px", "", true, "width: auto", false, {}},
      {"hello world", "", false, "say Hello World!", true, {}},
      {"ÄÖÜ", "", false, "umlaut äöü", true, {}},
      {"äöü", "regex", true, "UMLAUT ÄÖÜ", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " / " + c.mode + " / " + c.line);
    EXPECT_EQ(grepReadsAsRegex(c.pattern, c.mode), c.regex);
    auto m = grepCompile(c.pattern, c.mode);
    ASSERT_TRUE(m.isOk());
    std::vector<std::string> caps;
    EXPECT_EQ(grepMatchLine(c.line, *m, &caps), c.match);
    EXPECT_EQ(caps, c.caps);
  }
  auto bad = grepCompile("foo(", "");
  ASSERT_FALSE(bad.isOk());
  EXPECT_EQ(bad.message(), "invalid regex pattern — e.g.: grep login  or  grep login|register");
  EXPECT_TRUE(isGrepInvalidPattern(bad.status()));
}

// ---- Filter ------------------------------------------------------------------

TEST(GrepFilterRules, SpecListGlobsPathSpecsAndKinds) {
  EXPECT_EQ(grepSpecList({" ./src/ ,docs\\api,."}), (std::vector<std::string>{"src", "docs/api"}));
  EXPECT_EQ(grepSpecList({"a", "b,c"}), (std::vector<std::string>{"a", "b", "c"}));

  struct Case {
    GrepFilter f;
    std::string path;
    bool accept;
  };
  const std::vector<Case> cases = {
      {{"*.go", {}, {}, ""}, "src/a.go", true},
      {{"src/*.go", {}, {}, ""}, "src/sub/a.go", true},  // "*" crosses "/"
      {{"*.go", {}, {}, ""}, "src/a.js", false},
      {{"a?.go", {}, {}, ""}, "x/ab.go", true},
      {{"[a-c]*.go", {}, {}, ""}, "x/b1.go", true},
      {{"[^a-c]*.go", {}, {}, ""}, "b1.go", false},
      {{"[^a-c]*.go", {}, {}, ""}, "x/b1.go", true},  // the whole path: "x" starts it
      {{"[a-", {}, {}, ""}, "[a-", false},            // a malformed glob matches nothing
      {{"[]", {}, {}, ""}, "x", false},
      {{"*.GO", {}, {}, ""}, "a.go", false},  // globs keep letter case
      {{"", {"src"}, {}, ""}, "src/a.go", true},
      {{"", {"src"}, {}, ""}, "srcx/b.go", true},
      {{"", {"SRC"}, {}, ""}, "src/a.go", true},
      {{"", {"src"}, {}, ""}, "lib/a.go", false},
      {{"", {"*.md"}, {}, ""}, "docs/a.md", true},
      {{"", {"src/**/*.go"}, {}, ""}, "src/x/y/a.go", true},
      {{"", {}, {"vendor"}, ""}, "a/vendor/b.go", false},
      {{"", {}, {"src/gen"}, ""}, "src/gen/a.go", false},
      {{"", {}, {"src/gen"}, ""}, "src/a.go", true},
      {{"", {}, {}, "code"}, "README", false},
      {{"", {}, {}, "code"}, "docs/x.go", false},
      {{"", {}, {}, "code"}, "a.md", false},
      {{"", {}, {}, "code"}, "src/a.go", true},
      {{"", {}, {}, "docs"}, "LICENSE", true},
      {{"", {}, {}, "docs"}, "notes/Changelog.txt", true},
      {{"", {}, {}, "docs"}, "src/a.go", false},
      {{"", {}, {}, "all"}, "README", true},
      {{"*.go", {}, {}, ""}, "src\\a.go", true},  // backslashes read as "/"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.f.glob + " | " + (c.f.paths.empty() ? "" : c.f.paths[0]) + " | " +
                 (c.f.excludes.empty() ? "" : c.f.excludes[0]) + " | " + c.f.kind + " : " + c.path);
    EXPECT_EQ(c.f.accept(c.path), c.accept);
  }
  EXPECT_TRUE(grepGlobMatch("*", "a/b/c.txt"));
  EXPECT_FALSE(grepGlobMatch("*", "a\\b"));  // "*" never takes a backslash
}

// ---- Disk walk -----------------------------------------------------------------

class GrepDisk : public ::testing::Test {
 protected:
  IndexEnv env;
  std::string root = env.root();

  std::vector<GrepResult> grep(std::string_view pattern, GrepOptions o = {}) {
    auto r = grepFilesOpts(root, pattern, o);
    EXPECT_TRUE(r.isOk()) << r.message();
    return r ? *r : std::vector<GrepResult>{};
  }
  // The paths the store's content cache holds, sorted.
  static std::vector<std::string> cachedPaths(Store& st) {
    auto& gc = st.grepCache();
    std::lock_guard lk(gc.mu);
    std::vector<std::string> out;
    if (gc.files)
      for (const auto& [path, e] : *gc.files)
        out.push_back(path);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(GrepDisk, WalkRulesAndOrder) {
  writeFile(root + "/b.go", "needle b\n");
  writeFile(root + "/a/z.go", "x\nneedle az\n");
  writeFile(root + "/a.go", "needle a\n");
  writeFile(root + "/.hidden/h.go", "needle hidden\n");
  writeFile(root + "/a/.dot.go", "needle dot\n");
  writeFile(root + "/node_modules/m.js", "needle module\n");
  writeFile(root + "/a/pkg.min.js", "needle minified\n");
  writeFile(root + "/id_rsa", "needle key\n");  // the index floor: never read
  writeFile(env.tmp().sub("outside/o.go"), "needle outside\n");
  ASSERT_EQ(::symlink(env.tmp().sub("outside/o.go").c_str(), (root + "/out.go").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/a.go").c_str(), (root + "/in.go").c_str()), 0);
  ASSERT_EQ(::symlink(env.tmp().sub("outside").c_str(), (root + "/outdir").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/pipe.go").c_str(), 0644), 0);  // never blocks the walk

  auto rs = grep("NEEDLE");
  EXPECT_EQ(fileLines(rs), (std::vector<std::string>{"a/z.go:2", "a.go:1", "b.go:1", "in.go:1"}));
  for (const auto& r : rs) {
    EXPECT_TRUE(r.Before.empty());
    EXPECT_TRUE(r.After.empty());
  }
  EXPECT_EQ(rs[0].Text, "needle az");

  // The limit ends the walk.
  GrepOptions o;
  o.limit = 2;
  EXPECT_EQ(fileLines(grep("needle", o)), (std::vector<std::string>{"a/z.go:2", "a.go:1"}));
  // The filter.
  o = {};
  o.paths = {"a"};
  EXPECT_EQ(fileLines(grep("needle", o)), (std::vector<std::string>{"a/z.go:2", "a.go:1"}));
}

// A link to a protected file is never read by grep, on disk or through an
// indexed record of that path.
TEST_F(GrepDisk, LinksToProtectedFilesAreNotRead) {
  writeFile(root + "/.env", "SECRET_TOKEN=needle\n");
  writeFile(root + "/ok.py", "needle = 1\n");
  ASSERT_EQ(::symlink(".env", (root + "/conf.py").c_str()), 0);
  ASSERT_EQ(::symlink(".env", (root + "/envlink.txt").c_str()), 0);
  EXPECT_EQ(fileLines(grep("needle")), (std::vector<std::string>{"ok.py:1"}));

  auto s = openStore(root);
  ASSERT_TRUE(s.isOk()) << s.message();
  FileRecord planted;  // as an older index may hold it
  planted.Path = "conf.py";
  planted.Language = "python";
  ASSERT_TRUE((*s)->replaceFiles({planted}).isOk());
  auto rec = (*s)->cachedFile("conf.py");
  ASSERT_TRUE(rec);
  EXPECT_EQ(grepData(**s, root, *rec), nullptr);
  (void)(*s)->close();
}

TEST_F(GrepDisk, DotNamesCountOnlyBelowTheWalkRoot) {
  // The project root and an include entry may themselves begin with ".".
  std::string dotRoot = env.makeDir(".dotproj");
  writeFile(dotRoot + "/.cfg/c.txt", "needle cfg\n");
  writeFile(dotRoot + "/.cfg/.inner/i.txt", "needle inner\n");
  writeFile(dotRoot + "/src/s.txt", "needle src\n");
  writeFile(dotRoot + "/other/o.txt", "needle other\n");
  Settings s = defaultSettings();
  s.Include = {".cfg", "src"};
  ASSERT_TRUE(saveConfig(dotRoot, s).isOk());
  auto r = grepFilesOpts(dotRoot, "needle", {});
  ASSERT_TRUE(r.isOk());
  EXPECT_EQ(fileLines(*r), (std::vector<std::string>{".cfg/c.txt:1", "src/s.txt:1"}));
}

TEST_F(GrepDisk, ContentLimitsAndText) {
  std::string exact(kGrepMaxFileBytes - 7, 'a');
  writeFile(root + "/exact.txt", "\n" + exact.substr(1) + "\nneedle");
  ASSERT_EQ(std::filesystem::file_size(root + "/exact.txt"), kGrepMaxFileBytes);
  writeFile(root + "/over.txt", std::string(kGrepMaxFileBytes - 6, 'a') + "\nneedle");
  ASSERT_EQ(std::filesystem::file_size(root + "/over.txt"), kGrepMaxFileBytes + 1);
  std::string nul1025(1024, 'x');
  writeFile(root + "/late.txt", nul1025 + std::string(1, '\0') + "\nneedle late\n");
  std::string nul1024(1023, 'x');
  writeFile(root + "/bin.txt", nul1024 + std::string(1, '\0') + "\nneedle bin\n");
  // Latin-1: every invalid byte reads as U+FFFD.
  writeFile(root + "/latin1.txt", "caf\xe9 cr\xe8me needle\n");
  // Walk rules: the line is matched as read, a final line feed gives an empty line.
  writeFile(root + "/crlf.txt", "end needle\r\nnext\r\n");

  std::set<std::string> files;
  for (const auto& r : grep("needle"))
    files.insert(r.File);
  EXPECT_EQ(files, (std::set<std::string>{"crlf.txt", "exact.txt", "late.txt", "latin1.txt"}));

  auto latin = grep("caf\xe9");
  ASSERT_EQ(latin.size(), 1u);
  EXPECT_EQ(latin[0].Text, "caf\xef\xbf\xbd cr\xef\xbf\xbdme needle");
  EXPECT_EQ(grep("caf. cr.me").size(), 0u);  // literal: the dots are dots
  GrepOptions re;
  re.mode = "regex";
  EXPECT_EQ(fileLines(grep("caf. cr.me", re)), (std::vector<std::string>{"latin1.txt:1"}));

  GrepOptions onlyCrlf;
  onlyCrlf.paths = {"crlf.txt"};
  EXPECT_EQ(grep("needle$", onlyCrlf).size(), 0u) << "the carriage return is part of the line";
  auto crlf = grep("needle\\r$", onlyCrlf);
  ASSERT_EQ(crlf.size(), 1u);
  EXPECT_EQ(crlf[0].Text, "end needle");
  GrepOptions lit;
  lit.paths = {"crlf.txt"};
  lit.mode = "literal";
  EXPECT_EQ(fileLines(grep("", lit)),
            (std::vector<std::string>{"crlf.txt:1", "crlf.txt:2", "crlf.txt:3"}));
}

TEST_F(GrepDisk, LimitZeroGives200AndInvalidPatternFails) {
  std::string text;
  for (int i = 0; i < 250; ++i)
    text += "hit\n";
  writeFile(root + "/many.txt", text);
  EXPECT_EQ(grep("hit").size(), 200u);
  auto bad = grepFilesOpts(root, "(", {});
  EXPECT_TRUE(isGrepInvalidPattern(bad.status()));
  auto in = grepFilesIn(root, "hit", "", " ./many.txt ", 3, 0);
  ASSERT_TRUE(in.isOk());
  EXPECT_EQ(in->size(), 3u);
}

// ---- Indexed search ---------------------------------------------------------------

TEST_F(GrepDisk, IndexedSearchContextCacheAndStamps) {
  writeFile(root + "/src/a.go", "package a\n\nfunc One() {}\n\nfunc Two() {}\n// tail func\n");
  writeFile(root + "/src/b.go", "package b\nfunc Three() {}\n");
  writeFile(root + "/src/x.go", "package x\n");
  StorePtr st = indexRoot(root);
  ASSERT_TRUE(st);
  ASSERT_GT(st->cachedFiles()->size(), 0u);

  GrepOptions o;
  o.context = 9;  // kept at 5
  auto rs = grep("func", o);
  ASSERT_EQ(fileLines(rs),
            (std::vector<std::string>{"src/a.go:3", "src/a.go:5", "src/a.go:6", "src/b.go:2"}));
  EXPECT_EQ(rs[1].Before, (std::vector<std::string>{"package a", "", "func One() {}", ""}));
  EXPECT_EQ(rs[1].After, (std::vector<std::string>{"// tail func", ""}));
  EXPECT_EQ(rs[2].After, (std::vector<std::string>{""}))
      << "a match on the last line of a file ending in a line feed";
  o.context = -1;
  EXPECT_TRUE(grep("func", o)[0].Before.empty());

  // Anchored expressions are matched line by line (not only at the file start).
  GrepOptions re;
  EXPECT_EQ(fileLines(grep("^func t", re)), (std::vector<std::string>{"src/a.go:5", "src/b.go:2"}));
  EXPECT_EQ(fileLines(grep("\\(\\) \\{\\}$", re)),
            (std::vector<std::string>{"src/a.go:3", "src/a.go:5", "src/b.go:2"}));

  // The content was cached under its stamps.
  {
    std::lock_guard lk(st->grepCache().mu);
    ASSERT_TRUE(st->grepCache().files.has_value());
    EXPECT_EQ(st->grepCache().files->count("src/a.go"), 1u);
  }
  // Edited behind the index's back (same size, new modification time): the
  // new text is served although the index record still has the old stamps.
  writeFile(root + "/src/b.go", "package b\nfunc Thref() {}\n");
  struct timeval tv[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(::utimes((root + "/src/b.go").c_str(), tv), 0);
  auto fresh = grep("thref");
  ASSERT_EQ(fileLines(fresh), (std::vector<std::string>{"src/b.go:2"}));

  // A record whose file became a FIFO is passed over without blocking.
  std::filesystem::remove(root + "/src/x.go");
  ASSERT_EQ(::mkfifo((root + "/src/x.go").c_str(), 0644), 0);
  EXPECT_EQ(grep("package").size(), 2u);
}

TEST_F(GrepDisk, ContentCacheIsLetGoAfterAnIdleTimeAndRefilled) {
  writeFile(root + "/src/a.go", "package a\nfunc One() {}\n");
  writeFile(root + "/src/b.go", "package b\nfunc Two() {}\n");
  StorePtr st = indexRoot(root);
  ASSERT_TRUE(st);
  ManualClock clk;
  st->grepCache().clock = &clk;
  struct Unset {  // the registry keeps the store after the test
    Store& s;
    ~Unset() { s.grepCache().clock = nullptr; }
  } unset{*st};
  auto cached = [&] {
    std::lock_guard lk(st->grepCache().mu);
    return st->grepCache().files.has_value() && !st->grepCache().files->empty();
  };
  const std::vector<std::string> want{"src/a.go:2", "src/b.go:2"};
  ASSERT_EQ(fileLines(grep("func")), want);
  ASSERT_TRUE(cached());

  // Not before the idle time, and a grep in between starts it again.
  clk.advance(kGrepCacheIdle - std::chrono::seconds(1));
  EXPECT_FALSE(grepCacheCutIfIdle(*st));
  EXPECT_TRUE(cached());
  ASSERT_EQ(fileLines(grep("one")), (std::vector<std::string>{"src/a.go:2"}));
  clk.advance(kGrepCacheIdle / 2);
  EXPECT_FALSE(grepCacheCutIfIdle(*st)) << "the idle time counts from the last grep";
  EXPECT_TRUE(cached());

  // Cut once the idle time has passed since the last grep; nothing to cut after.
  clk.advance(kGrepCacheIdle - kGrepCacheIdle / 2);
  EXPECT_TRUE(grepCacheCutIfIdle(*st));
  EXPECT_FALSE(cached());
  EXPECT_EQ(st->grepCache().bytes, 0);
  EXPECT_FALSE(grepCacheCutIfIdle(*st));

  // The next grep answers the same and fills the cache again; the daemon's
  // sweep over the open stores reaches this one.
  EXPECT_EQ(fileLines(grep("func")), want);
  EXPECT_TRUE(cached());
  EXPECT_GT(st->grepCache().bytes, 0);
  EXPECT_FALSE(grepCacheCutIdleStores());
  clk.advance(kGrepCacheIdle);
  EXPECT_TRUE(grepCacheCutIdleStores());
  EXPECT_FALSE(cached());
}

TEST_F(GrepDisk, SearchesOfAnUnchangedCacheShareOneLookup) {
  writeFile(root + "/src/a.go", "package a\nfunc One() {}\n");
  writeFile(root + "/src/b.go", "package b\nfunc Two() {}\n");
  writeFile(root + "/src/c.go", "package c\nfunc Three() {}\n");
  StorePtr st = indexRoot(root);
  ASSERT_TRUE(st);
  auto& gc = st->grepCache();
  auto lookup = [&] {
    std::lock_guard lk(gc.mu);
    return gc.lookup;
  };
  auto entry = [&](const std::string& path) {
    std::lock_guard lk(gc.mu);
    std::weak_ptr<const Store::GrepEntry> e;
    if (gc.files && gc.files->count(path)) e = gc.files->at(path);
    return e;
  };
  const std::vector<std::string> all{"src/a.go:2", "src/b.go:2", "src/c.go:2"};
  // The search that fills the cache leaves no lookup (its stores changed
  // the map); the next makes one and the one after shares it.
  ASSERT_EQ(fileLines(grep("func")), all);
  EXPECT_FALSE(lookup());
  ASSERT_EQ(fileLines(grep("func")), all);
  auto first = lookup();
  ASSERT_TRUE(first);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(fileLines(grep("func t")), (std::vector<std::string>{"src/b.go:2", "src/c.go:2"}));
    EXPECT_EQ(lookup(), first);
  }

  // A file changed on disk: its new content is read and stored, which lets
  // the lookup go; the next search looks the new entry up.
  writeFile(root + "/src/b.go", "package b\nfunc Twofold() {}\n");
  ASSERT_EQ(fileLines(grep("twofold")), (std::vector<std::string>{"src/b.go:2"}));
  EXPECT_FALSE(lookup());
  ASSERT_EQ(fileLines(grep("twofold")), (std::vector<std::string>{"src/b.go:2"}));
  ASSERT_TRUE(lookup());
  EXPECT_NE(lookup(), first);

  // A new file list (a file added and indexed) gets a lookup of its own: the
  // places of the old list are not read for the new one.
  writeFile(root + "/src/a1.go", "package a\nfunc Between() {}\n");
  ASSERT_TRUE(indexRoot(root));
  auto before = lookup();
  ASSERT_EQ(fileLines(grep("func")),
            (std::vector<std::string>{"src/a.go:2", "src/a1.go:2", "src/b.go:2", "src/c.go:2"}));
  ASSERT_EQ(fileLines(grep("func")),
            (std::vector<std::string>{"src/a.go:2", "src/a1.go:2", "src/b.go:2", "src/c.go:2"}));
  EXPECT_TRUE(lookup());
  EXPECT_NE(lookup(), before);

  // Letting the cache go lets the lookup go with it: no content stays held.
  first.reset();
  before.reset();
  std::weak_ptr<const Store::GrepEntry> held = entry("src/a.go");
  ASSERT_FALSE(held.expired());
  EXPECT_TRUE(grepCacheCutIfIdle(*st, Clock::Duration::zero()));
  EXPECT_FALSE(lookup());
  EXPECT_TRUE(held.expired());
  ASSERT_EQ(fileLines(grep("func")).size(), 4u);
  ASSERT_EQ(fileLines(grep("func")).size(), 4u);
  EXPECT_TRUE(lookup());
}

TEST_F(GrepDisk, IndexedOrderIsTheSameForOneAndEightWorkers) {
  // More than one chunk of 256 files, with several hits per file.
  for (int i = 0; i < 600; ++i) {
    std::string name = root + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".go";
    std::string text = "package p\n";
    for (int k = 0; k < (i % 4); ++k)
      text += "// mark " + std::to_string(k) + "\n";
    writeFile(name, text);
  }
  StorePtr st = indexRoot(root);
  ASSERT_TRUE(st);
  auto m = grepCompile("mark", "");
  ASSERT_TRUE(m.isOk());
  GrepFilter f;
  auto one = grepIndexed(*st, root, *m, f, 100000, 0, 1);
  auto eight = grepIndexed(*st, root, *m, f, 100000, 0, 8);
  ASSERT_EQ(one.size(), 900u);
  EXPECT_EQ(one, eight);
  // Path order, then line order.
  for (size_t i = 1; i < one.size(); ++i) {
    bool ordered = one[i - 1].File < one[i].File ||
                   (one[i - 1].File == one[i].File && one[i - 1].Line < one[i].Line);
    EXPECT_TRUE(ordered) << one[i - 1].File << " " << one[i].File;
  }
  auto cut = grepIndexed(*st, root, *m, f, 301, 0, 8);
  ASSERT_EQ(cut.size(), 301u);
  EXPECT_EQ(std::vector<GrepResult>(one.begin(), one.begin() + 301), cut);
}

TEST_F(GrepDisk, IndexedLatin1AndSizeLimits) {
  writeFile(root + "/latin1.txt", "caf\xe9 needle\n");
  std::string exact(kGrepMaxFileBytes - 7, 'a');
  writeFile(root + "/exact.txt", exact + "\nneedle");
  StorePtr st = indexRoot(root);
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->cachedFile("exact.txt"));
  auto rs = grep("needle");
  ASSERT_EQ(fileLines(rs), (std::vector<std::string>{"exact.txt:2", "latin1.txt:1"}));
  EXPECT_EQ(rs[1].Text, "caf\xef\xbf\xbd needle");
  // One byte over the limit: not searched.
  writeFile(root + "/exact.txt", exact + "\nneedle!");
  EXPECT_EQ(fileLines(grep("needle")), (std::vector<std::string>{"latin1.txt:1"}));
}

// ---- One scan per file against line-by-line matching ----------------------------------

// The reference: every line matched alone with grepMatchLine. Indexed rules
// when `walk` is false (a final line feed starts no line; lines matched
// without trailing carriage returns), walk rules otherwise.
std::vector<GrepResult> lineByLine(const std::string& file, const std::string& data,
                                   const GrepMatcher& m, bool walk) {
  std::vector<GrepResult> out;
  if (data.empty() && !walk) return out;
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t e = data.find('\n', start);
    if (e == std::string::npos) {
      if (start < data.size() || walk) lines.push_back(data.substr(start));
      break;
    }
    lines.push_back(data.substr(start, e - start));
    start = e + 1;
  }
  auto trim = [](std::string s) {
    while (!s.empty() && s.back() == '\r')
      s.pop_back();
    return s;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string> caps;
    const std::string line = walk ? lines[i] : trim(lines[i]);
    if (!grepMatchLine(line, m, &caps)) continue;
    GrepResult r;
    r.File = file;
    r.Line = static_cast<int64_t>(i + 1);
    r.Text = trim(lines[i]);
    r.Captures = std::move(caps);
    out.push_back(std::move(r));
  }
  return out;
}

TEST_F(GrepDisk, OneScanPerFileEqualsLineByLine) {
  std::string longLines = std::string(5000, 'a') + "zz\n";
  std::string shortLines;
  for (int i = 0; i < 3000; ++i)
    shortLines += (i % 97 == 0 ? "l" + std::to_string(i) + " zz" : "l" + std::to_string(i)) + "\n";
  const std::vector<std::string> contents = {
      "a\nbzz\nazz\n",
      "zz",
      "x\r\nfoo zz\r\n\r\nreturn x\r",
      "",
      "\n\n\n",
      "func Foo() {}\n  return x\n\xc3\x84\xc3\x96\xc3\x9c zz \xc3\xa4\xc3\xb6\xc3\xbc\n",
      longLines + shortLines,
      "ab\nb\na\n\nzz zz\n",
      "AZZ Zz\r\nXzZ\nL1 Z",
      "\xe2\x84\xaa elvin\nkelvin K\n",  // the Kelvin sign lower-cases to an ASCII k
  };
  for (size_t i = 0; i < contents.size(); ++i)
    writeFile(root + "/f" + std::to_string(i) + ".txt", contents[i]);
  const std::vector<std::pair<std::string, std::string>> patterns = {
      {"[\\s\\S]*zz", "regex"}, {"zz", "regex"},          {"z*", "regex"},
      {"^$", "regex"},          {"^", "regex"},           {"$", "regex"},
      {"zz$", "regex"},         {"^\\s*return", "regex"}, {"\\Aa", "regex"},
      {"b\\z", "regex"},        {"(?-m)^a", "regex"},     {"(?s)a.*z", "regex"},
      {"a\\nb", "regex"},       {"\\bzz\\b", "regex"},    {"(z)(z)?", "regex"},
      {"x\\r?$", "regex"},      {"\\s$", "regex"},        {"äöü", "regex"},
      {"[^a]zz", "regex"},      {"foo|^l1", "regex"},     {"^(l9|a)", "regex"},
      {"zz", "literal"},        {"", "literal"},          {"Ö", "literal"},
      {"\r", "literal"},        {"a\nb", "literal"},      {"Zz", "literal"},
      {"l1 z", "literal"},      {"k elvin", "literal"},   {"z\r", "literal"},
      {"k", "regex"},
  };
  auto reference = [&](const GrepMatcher& m, bool walk, const std::vector<std::string>& files) {
    std::vector<GrepResult> out;
    for (const auto& f : files) {
      size_t k = std::stoul(f.substr(1));
      auto part = lineByLine(f, contents[k], m, walk);
      out.insert(out.end(), part.begin(), part.end());
    }
    return out;
  };
  std::vector<std::string> names;
  for (size_t i = 0; i < contents.size(); ++i)
    names.push_back("f" + std::to_string(i) + ".txt");
  std::sort(names.begin(), names.end());

  GrepOptions o;
  o.limit = 1000000;
  for (const auto& [p, mode] : patterns) {
    SCOPED_TRACE(p + " (" + mode + ")");
    auto m = grepCompile(p, mode);
    ASSERT_TRUE(m.isOk());
    o.mode = mode;
    EXPECT_EQ(grep(p, o), reference(*m, true, names)) << "disk";
  }
  StorePtr st = indexRoot(root);
  ASSERT_TRUE(st);
  std::vector<std::string> indexed;
  for (const auto& r : *st->cachedFiles())
    indexed.emplace_back(r->Path);
  ASSERT_GE(indexed.size(), contents.size() - 1);
  for (const auto& [p, mode] : patterns) {
    SCOPED_TRACE(p + " (" + mode + ")");
    auto m = grepCompile(p, mode);
    ASSERT_TRUE(m.isOk());
    o.mode = mode;
    EXPECT_EQ(grep(p, o), reference(*m, false, indexed)) << "indexed";
  }
}

// ---- The expression's required words ------------------------------------------------

TEST(GrepPrefilter, RequiredWordsOfAnExpression) {
  struct Case {
    std::string pattern;
    bool filtered;                                    // the expression requires a word
    std::vector<std::pair<std::string, bool>> texts;  // ASCII content -> may match
  };
  const std::vector<Case> cases = {
      {"func \\([a-z]+ \\*?[A-Z][A-Za-z]*Reader\\) Read",
       true,
       {{"func (r *limitReader) Read(p []byte)", true},
        {"FUNC (R *LIMITREADER) READ", true},  // the words are found in either case
        {"func (r *limitReader) Write(p []byte)", false},
        {"type Reader interface { Read() }", false}}},
      {"Foo|Bar", true, {{"xbarx", true}, {"xfoox", true}, {"fo ba", false}}},
      {"foo|\\d+", false, {}},  // a branch with no word: every content is scanned
      {"ab", false, {}},        // shorter than the least word
      {".*", false, {}},
      {"^$", false, {}},
      {"(?-i)Needle", true, {{"NEEDLE", true}, {"needl", false}}},
      {"str\\x{e4}ng|STR\\x{e4}NG", true, {{"strang str ang", false}}},  // a non-ASCII word
      {"foo.*bar", true, {{"foo\nbar", true}, {"foo baz", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto m = grepCompile(c.pattern, "regex");
    ASSERT_TRUE(m.isOk());
    ASSERT_EQ(m->prefilter != nullptr, c.filtered);
    for (const auto& [text, may] : c.texts) {
      ASSERT_TRUE(grep_detail::isAscii(text));
      EXPECT_EQ(grep_detail::prefilterPasses(text, *m->prefilter), may) << text;
    }
  }
  EXPECT_EQ(grepCompile("needle", "literal")->prefilter, nullptr);
}

// The answers with the required words searched first are those of every
// line matched alone: case folding, words split across a line end, contents
// that are not ASCII (whose folding is RE2's own), carriage returns.
TEST_F(GrepDisk, RequiredWordsKeepTheAnswers) {
  const std::vector<std::string> contents = {
      "func (r *LimitReader) Read(p []byte)\nfunc (r *limitreader) Read\n",
      "foo\nbar\nfoo bar\n",  // a word on each side of a line end
      "FOO\r\nxx BAR\r\n",    // upper case, carriage returns
      "\xe2\x84\xaa"
      "elvin said hello\n",           // the Kelvin sign folds to k
      "\xc5\xbftruct x\nstruct y\n",  // a long s folds to s
      "needle at the end",
      "nothing to see\n",
      "sTrUcT\n",
  };
  for (size_t i = 0; i < contents.size(); ++i)
    writeFile(root + "/p" + std::to_string(i) + ".txt", contents[i]);
  const std::vector<std::string> patterns = {
      "func \\([a-z]+ \\*?[A-Z][A-Za-z]*Reader\\) Read",
      "foo.*bar",
      "foo\\s*bar",
      "o\\nb",
      "kelvin",
      "struct",
      "^struct",
      "needle$",
      "foo|bar",
      "foo|\\d+",
      "(?-i)Struct",
      "\\bbar\\b",
  };
  std::vector<std::string> names;
  for (size_t i = 0; i < contents.size(); ++i)
    names.push_back("p" + std::to_string(i) + ".txt");
  std::sort(names.begin(), names.end());
  auto reference = [&](const GrepMatcher& m, bool walk, const std::vector<std::string>& files) {
    std::vector<GrepResult> out;
    for (const auto& f : files) {
      auto part = lineByLine(f, contents[std::stoul(f.substr(1))], m, walk);
      out.insert(out.end(), part.begin(), part.end());
    }
    return out;
  };
  GrepOptions o;
  o.limit = 1000000;
  o.mode = "regex";
  for (const auto& p : patterns) {
    SCOPED_TRACE(p);
    auto m = grepCompile(p, "regex");
    ASSERT_TRUE(m.isOk());
    EXPECT_EQ(grep(p, o), reference(*m, true, names)) << "disk";
  }
  // Known answers, so that the reference is not wrong in the same way.
  EXPECT_EQ(fileLines(grep("foo.*bar", o)), (std::vector<std::string>{"p1.txt:3"}));
  EXPECT_EQ(fileLines(grep("kelvin", o)), (std::vector<std::string>{"p3.txt:1"}));
  EXPECT_EQ(fileLines(grep("^struct", o)),
            (std::vector<std::string>{"p4.txt:1", "p4.txt:2", "p7.txt:1"}));
  StorePtr st = indexRoot(root);
  ASSERT_TRUE(st);
  std::vector<std::string> indexed;
  for (const auto& r : *st->cachedFiles())
    indexed.emplace_back(r->Path);
  ASSERT_EQ(indexed.size(), contents.size());
  for (int pass = 0; pass < 2; ++pass) {  // read from disk, then served from the cache
    for (const auto& p : patterns) {
      SCOPED_TRACE(p + " pass " + std::to_string(pass));
      auto m = grepCompile(p, "regex");
      ASSERT_TRUE(m.isOk());
      EXPECT_EQ(grep(p, o), reference(*m, false, indexed)) << "indexed";
    }
  }
}

// An indexed file replaced by a link after the index listed it is judged as
// the link: one to outside the project is never read (neither its bytes nor
// the content kept for the plain file), one inside reads its target.
TEST_F(GrepDisk, IndexedFileReplacedByALinkIsJudgedAsTheLink) {
  const std::string outside = env.makeDir("outside");
  writeFile(outside + "/o.go", "package o // needle outside\n");
  writeFile(root + "/in.go", "package in // needle inside\n");
  writeFile(root + "/a.go", "package a // needle a\n");
  writeFile(root + "/b.go", "package b // needle b\n");
  StorePtr st = indexRoot(root);
  ASSERT_TRUE(st);
  GrepOptions o;
  o.limit = 100;
  for (int cached = 0; cached < 2; ++cached) {
    SCOPED_TRACE(cached ? "kept in the cache first" : "read from disk");
    std::filesystem::remove(root + "/a.go");  // the links of the pass before
    std::filesystem::remove(root + "/b.go");
    writeFile(root + "/a.go", "package a // needle a\n");
    writeFile(root + "/b.go", "package b // needle b\n");
    if (cached)
      EXPECT_EQ(fileLines(grep("needle", o)),
                (std::vector<std::string>{"a.go:1", "b.go:1", "in.go:1"}));
    else
      grepCacheCutIfIdle(*st, Clock::Duration::zero());
    std::filesystem::remove(root + "/a.go");
    std::filesystem::remove(root + "/b.go");
    ASSERT_EQ(::symlink((outside + "/o.go").c_str(), (root + "/a.go").c_str()), 0);
    ASSERT_EQ(::symlink("in.go", (root + "/b.go").c_str()), 0);
    for (const char* p : {"needle", "needle (a|b|outside|inside)"}) {
      SCOPED_TRACE(p);
      auto hits = grep(p, o);
      EXPECT_EQ(fileLines(hits), (std::vector<std::string>{"b.go:1", "in.go:1"}));
      for (const auto& r : hits)
        EXPECT_EQ(r.Text, "package in // needle inside");
    }
  }
}

// ---- Budget and cancellation ---------------------------------------------------------

// A clock that moves on by `step` at every reading.
struct SteppingClock {
  explicit SteppingClock(std::chrono::nanoseconds s) : step(s) {}
  std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(0);
  std::chrono::nanoseconds step;
  std::function<GrepControl::Clock::time_point()> fn() const {
    auto n = ns;
    auto s = step.count();
    return [n, s] {
      return GrepControl::Clock::time_point(std::chrono::nanoseconds(n->fetch_add(s)));
    };
  }
};

TEST_F(GrepDisk, BudgetAndCancellationAnswerAPrefix) {
  for (int i = 0; i < 600; ++i) {
    std::string text;
    for (int k = 0; k < 3; ++k)
      text += "mark " + std::to_string(k) + "\n";
    writeFile(root + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".go", text);
  }
  auto isStrictPrefix = [](const std::vector<GrepResult>& part,
                           const std::vector<GrepResult>& all) {
    return part.size() < all.size() && std::equal(part.begin(), part.end(), all.begin());
  };
  auto run = [&](int workers, std::shared_ptr<GrepControl> c) {
    GrepOptions o;
    o.limit = 100000;
    o.workers = workers;
    o.control = std::move(c);
    return grep("mark", o);
  };
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexed" : "disk");
    if (indexed) ASSERT_TRUE(indexRoot(root));
    const auto all = run(1, nullptr);
    ASSERT_EQ(all.size(), 1800u);
    for (int workers : {1, 8}) {
      SCOPED_TRACE(workers);
      // The budget: 1 ms per clock reading, 40 ms allowed.
      SteppingClock clock(std::chrono::milliseconds(1));
      auto budget = std::make_shared<GrepControl>(std::chrono::milliseconds(40),
                                                  std::function<bool()>{}, clock.fn());
      auto part = run(workers, budget);
      EXPECT_TRUE(budget->timedOut());
      EXPECT_FALSE(budget->cancelled());
      EXPECT_FALSE(part.empty());
      EXPECT_TRUE(isStrictPrefix(part, all)) << part.size();
      if (workers == 1) EXPECT_EQ(part.size() % 3, 0u) << "files are answered whole";

      // The caller goes away at the fifth probe (the clock makes every call a probe).
      SteppingClock fast(std::chrono::milliseconds(100));
      auto probes = std::make_shared<std::atomic<int>>(0);
      auto gone = std::make_shared<GrepControl>(
          std::chrono::nanoseconds(0), [probes] { return ++*probes >= 5; }, fast.fn());
      auto cut = run(workers, gone);
      EXPECT_TRUE(gone->cancelled());
      EXPECT_FALSE(gone->timedOut());
      EXPECT_TRUE(isStrictPrefix(cut, all)) << cut.size();
      if (indexed && workers == 1)
        EXPECT_EQ(cut.size(), 12u) << "four files searched before the fifth probe";
    }
    // Without a stop the control changes nothing.
    auto idle = std::make_shared<GrepControl>(std::chrono::hours(1), [] { return false; });
    EXPECT_EQ(run(8, idle), all);
    EXPECT_FALSE(idle->stopped());
  }
  GrepControl c(std::chrono::milliseconds(10500));
  EXPECT_EQ(grepStoppedNote(c).rfind("search stopped after 10 s: ", 0), 0u) << grepStoppedNote(c);
}

// ---- Agreement with ripgrep ------------------------------------------------------------

bool haveRg() {
  return ::access("/usr/bin/rg", X_OK) == 0;
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// "file:line" of every line ripgrep finds (case-insensitive, every file).
std::set<std::string> rgLines(const std::string& root, const std::string& pattern, bool literal) {
  std::string cmd =
      "cd " + shellQuote(root) +
      " && rg -i --hidden --no-ignore -n --no-heading --with-filename --color never " +
      (literal ? "-F " : "") + "-e " + shellQuote(pattern) + " 2>/dev/null";
  std::set<std::string> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  while (std::fgets(buf, sizeof buf, p)) {
    std::string line(buf);
    size_t a = line.find(':');
    size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    out.insert(line.substr(0, b));
  }
  ::pclose(p);
  return out;
}

std::set<std::string> asSet(const std::vector<GrepResult>& rs) {
  std::set<std::string> out;
  for (const auto& r : rs)
    out.insert(r.File + ":" + std::to_string(r.Line));
  return out;
}

TEST_F(GrepDisk, AgreesWithRipgrep) {
  if (!haveRg()) ZV_SKIP_MISSING("ripgrep") << "ripgrep is not installed";
  // A fixture without files the grep skips: no dot names, no excluded
  // folders, no binary or oversized files, indexable extensions only.
  const char* words[] = {"foo",    "Foo.bar", "fooXbar",  "return", "int",  "Hello World",
                         "ÄÖÜ",    "äöü",     "x42",      "BAR7",   "tail", "intx",
                         "foobar", "FOOOBAR", "\treturn", "abc12",  "end x"};
  const char* exts[] = {".go", ".py", ".js", ".md", ".txt"};
  uint32_t seed = 12345;
  auto rnd = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  for (int f = 0; f < 40; ++f) {
    std::string text;
    int lines = 5 + static_cast<int>(rnd() % 30);
    for (int l = 0; l < lines; ++l) {
      int n = static_cast<int>(rnd() % 4);
      for (int k = 0; k < n; ++k) {
        if (k) text += ' ';
        text += words[rnd() % (sizeof words / sizeof *words)];
      }
      text += '\n';
    }
    writeFile(root + "/d" + std::to_string(f % 5) + "/s" + std::to_string(f % 3) + "/f" +
                  std::to_string(f) + exts[f % 5],
              text);
  }
  struct P {
    std::string pattern;
    bool literal;
  };
  const std::vector<P> patterns = {
      {"foo", true},
      {"foo.bar", true},
      {"hello world", true},
      {"RETURN", true},
      {"äöü", true},
      {"x42 tail", true},
      {"fo+bar", false},
      {"(foo|bar)\\d+", false},
      {"^\\s*return", false},
      {"\\bint\\b", false},
      {"[a-z]{3}[0-9]{2}", false},
      {"x$", false},
      {"^foo", false},
      {"ÄÖÜ|tail", false},
  };
  // ripgrep first: the grep writes the project's settings and index afterwards.
  std::vector<std::set<std::string>> want;
  for (const auto& p : patterns)
    want.push_back(rgLines(root, p.pattern, p.literal));
  int withHits = 0;
  for (const auto& w : want)
    withHits += w.empty() ? 0 : 1;
  ASSERT_GE(withHits, 12) << "the fixture must exercise the patterns";

  GrepOptions o;
  o.limit = 100000;
  for (size_t i = 0; i < patterns.size(); ++i) {
    SCOPED_TRACE(patterns[i].pattern);
    o.mode = patterns[i].literal ? "literal" : "regex";
    EXPECT_EQ(asSet(grep(patterns[i].pattern, o)), want[i]) << "disk";
  }
  StorePtr st = indexRoot(root);
  ASSERT_TRUE(st);
  ASSERT_EQ(st->cachedFiles()->size(), 40u);
  for (size_t i = 0; i < patterns.size(); ++i) {
    SCOPED_TRACE(patterns[i].pattern);
    o.mode = patterns[i].literal ? "literal" : "regex";
    EXPECT_EQ(asSet(grep(patterns[i].pattern, o)), want[i]) << "indexed";
  }
}

// A cache whose budget is spent keeps what it holds and takes nothing more;
// the contents it turns away (an ASCII one and one made valid) are searched
// from the worker's own buffer with the same answers. A full cache that
// served a search nothing is let go, and the next search fills it again.
TEST_F(GrepDisk, FullContentCacheKeepsItsEntriesAndAnswersTheSame) {
  writeFile(root + "/src/a.go", "package a\nfunc One() {}\n");
  writeFile(root + "/src/b.go", "package b\nfunc Two() {}\n");
  writeFile(root + "/src/c.go", "package c\n// \xff \xc3\x9c Func\n");
  StorePtr st = indexRoot(root);
  ASSERT_TRUE(st);
  auto& gc = st->grepCache();
  auto entries = [&] { return cachedPaths(*st); };
  auto texts = [](const std::vector<GrepResult>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs)
      out.push_back(r.File + ":" + std::to_string(r.Line) + ":" + r.Text);
    return out;
  };
  const std::vector<std::string> want{"src/a.go:2:func One() {}", "src/b.go:2:func Two() {}",
                                      "src/c.go:2:// \xef\xbf\xbd \xc3\x9c Func"};
  ASSERT_EQ(texts(grep("func")), want);
  ASSERT_EQ(entries(), (std::vector<std::string>{"src/a.go", "src/b.go", "src/c.go"}));

  // Spent: the budget is taken (as by contents of other files) before each
  // search.
  writeFile(root + "/src/b.go", "package b\nfunc Twice() {}\n");
  writeFile(root + "/src/c.go", "package c\n// \xff \xc3\x9c Funk\n");
  struct timeval tv[2] = {{2000000, 0}, {2000000, 0}};
  ASSERT_EQ(::utimes((root + "/src/b.go").c_str(), tv), 0);
  ASSERT_EQ(::utimes((root + "/src/c.go").c_str(), tv), 0);
  GrepOptions one;
  one.workers = 1;
  auto spend = [&] {
    std::lock_guard lk(gc.mu);
    gc.bytes = kGrepCacheBudget;
  };
  for (const GrepOptions& o : {GrepOptions{}, one}) {
    spend();
    EXPECT_EQ(texts(grep("fun", o)),
              (std::vector<std::string>{"src/a.go:2:func One() {}", "src/b.go:2:func Twice() {}",
                                        "src/c.go:2:// \xef\xbf\xbd \xc3\x9c Funk"}));
    spend();
    EXPECT_EQ(texts(grep("F[u]nk|tw[i]ce", o)),
              (std::vector<std::string>{"src/b.go:2:func Twice() {}",
                                        "src/c.go:2:// \xef\xbf\xbd \xc3\x9c Funk"}));
    // A full cache keeps what it holds, but for the entries of files that
    // changed (the room they give back may take a changed file's new
    // content, as the workers' order has it).
    std::lock_guard lk(gc.mu);
    ASSERT_TRUE(gc.files);
    EXPECT_EQ(gc.files->count("src/a.go"), 1u);
    for (const auto& [path, e] : *gc.files)
      if (path != "src/a.go") EXPECT_EQ(e->mod, 2000000LL * 1000000000LL) << path;
  }

  // A search the full cache served nothing lets it go; the next one fills it.
  // (b.go changes again: the workers' order above may have kept its content.)
  struct timeval later[2] = {{3000000, 0}, {3000000, 0}};
  ASSERT_EQ(::utimes((root + "/src/b.go").c_str(), later), 0);
  spend();
  GrepOptions onlyB;
  onlyB.paths = {"src/b.go"};
  EXPECT_EQ(texts(grep("twice", onlyB)), (std::vector<std::string>{"src/b.go:2:func Twice() {}"}));
  EXPECT_TRUE(entries().empty());
  {
    std::lock_guard lk(gc.mu);
    EXPECT_EQ(gc.bytes, 0);
  }
  EXPECT_EQ(texts(grep("twice", onlyB)), (std::vector<std::string>{"src/b.go:2:func Twice() {}"}));
  EXPECT_EQ(entries(), (std::vector<std::string>{"src/b.go"}));
}

// Every character outside ASCII whose lower case is ASCII is one of
// kLowersToAscii (what lets a content without them be searched for an ASCII
// literal by the folding of its bytes).
TEST(GrepContent, OnlyTheListedCharactersLowerToAscii) {
  std::vector<std::string> listed(std::begin(grep_detail::kLowersToAscii),
                                  std::end(grep_detail::kLowersToAscii));
  for (char32_t r = 0x80; r <= 0x10FFFF; ++r) {
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    if (runeToLower(r) >= 0x80) continue;
    std::string enc;
    appendRune(enc, r);
    EXPECT_NE(std::find(listed.begin(), listed.end(), enc), listed.end())
        << std::hex << static_cast<uint32_t>(r);
  }
  EXPECT_EQ(static_cast<uint32_t>(runeToLower(0xFFFD)), 0xFFFDu);
}

// A tree larger than the budget: the search that found the cache empty
// fills it to its budget and keeps what it stored, so the next search is
// served from it (letting it go would make every search fill it anew).
TEST_F(GrepDisk, SearchThatFillsTheCacheKeepsWhatItStored) {
  const std::string a = "package a\nfunc One() {}\n";
  writeFile(root + "/src/a.go", a);
  writeFile(root + "/src/b.go", "package b\nfunc Two() {}\n");
  writeFile(root + "/src/c.go", "package c\nfunc Three() {}\n");
  StorePtr st = indexRoot(root);
  ASSERT_TRUE(st);
  auto& gc = st->grepCache();
  auto entries = [&] { return cachedPaths(*st); };
  GrepOptions one;
  one.workers = 1;
  {
    std::lock_guard lk(gc.mu);
    gc.files.reset();
    gc.bytes = kGrepCacheBudget - static_cast<int64_t>(a.size());  // room for a.go alone
  }
  const std::vector<std::string> want{"src/a.go:2", "src/b.go:2", "src/c.go:2"};
  EXPECT_EQ(fileLines(grep("func", one)), want);
  EXPECT_EQ(entries(), (std::vector<std::string>{"src/a.go"}));
  EXPECT_EQ(fileLines(grep("func", one)), want);
  EXPECT_EQ(entries(), (std::vector<std::string>{"src/a.go"}));
}

// Contents the cache has no room for are read for each search; one that is
// not ASCII is passed over by the folding of its bytes when it cannot hold
// an ASCII literal. The answers are those of the kept contents, also for the
// two characters whose lower case is ASCII and for invalid bytes.
TEST_F(GrepDisk, ContentsNotKeptAnswerAsKeptOnes) {
  writeFile(root + "/a.go",
            "// 4 \xe2\x84\xaa"
            "elvin\nx := \"K\"\n");
  writeFile(root + "/b.go", "// \xc4\xb0stanbul \xc3\xbc\n// istanbul\n");
  writeFile(root + "/c.go", "// \xff caf\xc3\xa9 KELVIN\xe2\x84\n");
  writeFile(root + "/d.go", "// \xe6\x97\xa5\xe6\x9c\xac na\xc3\xafve\n");
  writeFile(root + "/e.go", "package e // kelvin\n");
  StorePtr st = indexRoot(root);
  ASSERT_TRUE(st);
  auto& gc = st->grepCache();
  for (const char* pattern : {"kelvin", "KELVIN", "istanbul", "stanbul", "caf\xc3\xa9", "CAF",
                              "\xe6\x97\xa5", "na\xc3\xafve", "\xef\xbf\xbd", "xyz", "k\""}) {
    SCOPED_TRACE(pattern);
    for (int workers : {1, 4}) {
      GrepOptions o;
      o.workers = workers;
      {
        std::lock_guard lk(gc.mu);
        gc.files.reset();
        gc.bytes = 0;
      }
      const std::vector<GrepResult> kept = grep(pattern, o);
      {
        std::lock_guard lk(gc.mu);
        gc.files.reset();
        gc.bytes = kGrepCacheBudget;  // no room: every content is read and let go
      }
      EXPECT_EQ(grep(pattern, o), kept);
      {
        std::lock_guard lk(gc.mu);
        EXPECT_FALSE(gc.files && !gc.files->empty());
      }
    }
  }
  // The contents outside ASCII answer where their ASCII parts hold the text.
  EXPECT_EQ(fileLines(grep("stanbul")), (std::vector<std::string>{"b.go:1", "b.go:2"}));
  EXPECT_EQ(fileLines(grep("caf")), (std::vector<std::string>{"c.go:1"}));
}

}  // namespace
}  // namespace zv::index
