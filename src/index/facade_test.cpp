/*
 * Runs the re-export scanner, the specifier resolver and the name follower against real files in
 * temporary project roots. The tests on single files build a small tree and pass a null store; the
 * tests on following names write into an indexed project and pass its store as well. All of them
 * share the process-wide caches, which the base fixture empties around each test, and the
 * installed services, whose clock decides when a file status is asked again. Files therefore have
 * to be written before the first question about them, or the clock moved past the 2 s for which a
 * status is kept. The last test puts many reader threads in a race with a writer that swaps one
 * file.
 */
#include "index/facade.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "base/clock.h"
#include "index/testing/env.h"
#include "index/testing/views_fixture.h"
#include "projects/services.h"

namespace zv::index {
namespace {

using testing::IndexEnv;
using testing::ViewsProject;
using testing::writeFile;
using Files = std::map<std::string, std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using Map = std::map<std::string, std::string>;

// A map with a transparent comparator is another type than the plain one and has no common
// equality with it, so the pairs are copied before they are compared.
Map plain(const std::map<std::string, std::string, std::less<>>& m) {
  return Map(m.begin(), m.end());
}

// A clock one second further on at every reading.
class TickingClock : public Clock {
 public:
  // The old count is returned and raised in one atomic step, so readings give 0 s, 1 s, 2 s and so
  // on, and two threads never get the same time.
  Time now() const override { return Time() + std::chrono::seconds(ticks_.fetch_add(1)); }
  Duration realWait(Time) const override { return Duration::zero(); }
  void sleepFor(Duration) const override {}

 private:
  // Mutable because reading the time is a const call that still moves the clock on.
  mutable std::atomic<int64_t> ticks_{0};
};

// Every test starts from empty caches and services of its own (the system
// clock unless the test sets one).
class Facade : public ::testing::Test {
 protected:
  // The caches outlive a test, so a status or scan left by an earlier one must not answer here.
  void SetUp() override { clearFacadeCaches(); }
  void TearDown() override { clearFacadeCaches(); }

  // Declared before the installation that refers to it, so it is built first and destroyed last.
  projects::Services services;
  projects::Services::Install installed{services};
};

// A fresh project root holding the files.
struct Tree {
  // Holds the root folder, so paths and the reference from root() are good only while the Tree
  // lives.
  IndexEnv env;
  explicit Tree(const Files& files) {
    for (const auto& [rel, text] : files)
      writeFile(env.root() + "/" + rel, text);
  }
  const std::string& root() const { return env.root(); }
};

// The count must not be negative: the cast would turn it into a huge length.
std::string newlines(int n) {
  return std::string(static_cast<size_t>(n), '\n');
}

TEST_F(Facade, LanguagesAndSpecifiers) {
  // The extension has to match as a whole and come after the last slash: "x.pyi" is not "py", and
  // the dot in "a.d/README" belongs to the folder.
  for (auto [path, want] :
       std::vector<std::pair<std::string, std::string>>{{"a/index.ts", "js"},
                                                        {"x.MJS", "js"},
                                                        {"x.cts", "js"},
                                                        {"c.jsx", "js"},
                                                        {"pkg/__init__.py", "py"},
                                                        {"x.pyi", ""},
                                                        {"a.d/README", ""},
                                                        {"Makefile", ""}})
    EXPECT_EQ(facadeLang(path), want) << path;

  // "type D" loses its keyword and gives D for both halves. "* as ns" and "1x" are dropped because
  // they are not identifiers, comments are removed before a part is read, and the empty parts
  // after the last comma vanish.
  EXPECT_EQ(
      splitSpecifiers(" a, b as c ,type D, default as Button, * as ns, 1x, /* c */ e, "
                      "f /* g */ as h,,"),
      (Pairs{{"a", "a"}, {"b", "c"}, {"D", "D"}, {"default", "Button"}, {"e", "e"}, {"f", "h"}}));
  EXPECT_EQ(splitSpecifiers(" as x"), Pairs{}) << "' as ' at the first character is no alias";
}

// The scan and the verdict over small trees.
TEST_F(Facade, ScansAndVerdicts) {
  const std::string three =
      "export { a } from './a'\nexport { b as c } from './b'\nexport * from './lib'\n";
  // The targets must exist on disk, since a specifier resolves only to a regular file that is
  // there; './lib' ends at lib/index.ts.
  const Files targets = {{"a.ts", "export function a() {}\n"},
                         {"b.ts", "export function b() {}\n"},
                         {"lib/index.ts", "export const x = 1;\n"}};
  // Works on a copy of the targets, so no case sees the index.ts of another.
  auto with = [&](std::string index) {
    Files f = targets;
    f["index.ts"] = std::move(index);
    return f;
  };
  struct Case {
    std::string name;
    Files files;
    std::string path;
    // `source` has an entry only where the name in the target differs. For `import { x as y }`
    // followed by `export { y as z }`, names holds z -> m.ts and source holds z -> x; y appears in
    // neither.
    std::map<std::string, std::string> names, source;
    std::vector<std::string> stars;
    int64_t reexports, own;
    bool facade;
  };
  // The cases sit on both sides of each limit. With 5 re-exports, two own symbols pass (5 >= 4)
  // and three fail (5 < 6); 3 re-exports with two own fail (3 < 4). The newline cases have one
  // newline between their two lines, so 399 more make 400, which passes, and 400 more make 401,
  // which fails. The Python case reaches 5 as a star (3) plus go and run; the absolute import from
  // os adds nothing.
  const std::vector<Case> cases = {
      {"three lines",
       with(three),
       "index.ts",
       {{"a", "a.ts"}, {"c", "b.ts"}},
       {{"c", "b"}},
       {"lib/index.ts"},
       5,
       0,
       true},
      {"two own symbols",
       with(three + "export function f() {}\nexport function g() {}\n"),
       "./index.ts",
       {{"a", "a.ts"}, {"c", "b.ts"}},
       {{"c", "b"}},
       {"lib/index.ts"},
       5,
       2,
       true},
      {"three own symbols",
       with(three + "export function f() {}\nexport function g() {}\nexport function h() {}\n"),
       "index.ts",
       {{"a", "a.ts"}, {"c", "b.ts"}},
       {{"c", "b"}},
       {"lib/index.ts"},
       5,
       3,
       false},
      {"one re-export",
       with("export { a } from './a'\n"),
       "index.ts",
       {{"a", "a.ts"}},
       {},
       {},
       1,
       0,
       false},
      {"three names, two own",
       {{"m.ts", "export function p() {}\nexport function q() {}\nexport function r() {}\n"},
        {"index.ts",
         "export { p, q, r } from './m'\nexport function f() {}\nexport function g() {}\n"}},
       "index.ts",
       {{"p", "m.ts"}, {"q", "m.ts"}, {"r", "m.ts"}},
       {},
       {},
       3,
       2,
       false},
      {"400 newlines",
       with("export { a } from './a'\nexport { b } from './b'" + newlines(399)),
       "index.ts",
       {{"a", "a.ts"}, {"b", "b.ts"}},
       {},
       {},
       2,
       0,
       true},
      {"401 newlines",
       with("export { a } from './a'\nexport { b } from './b'" + newlines(400)),
       "index.ts",
       {{"a", "a.ts"}, {"b", "b.ts"}},
       {},
       {},
       2,
       0,
       false},
      {"namespace re-export",
       {{"utils.ts", "export const u = 1;\n"}, {"index.ts", "export * as utils from './utils'\n"}},
       "index.ts",
       {{"utils", "utils.ts"}},
       {{"utils", "*"}},
       {},
       1,
       0,
       false},
      {"import then export",
       {{"m.ts", "export const x = 1;\n"},
        {"index.ts", "import { x as y } from './m'\nexport { y as z };\n"}},
       "index.ts",
       {{"z", "m.ts"}},
       {{"z", "x"}},
       {},
       1,
       0,
       false},
      {"local export of a name not imported",
       {{"m.ts", "export const x = 1;\n"},
        {"index.ts", "import { x } from './m'\nconst w = 2;\nexport { w, x as v };\n"}},
       "index.ts",
       {{"v", "m.ts"}},
       {{"v", "x"}},
       {},
       1,
       1,
       false},
      {"./util.js finds util.ts",
       {{"util.ts", "export const u = 1;\n"},
        {"index.ts", "export { u } from './util.js'\nexport type { T } from \"./util\";\n"}},
       "index.ts",
       {{"T", "util.ts"}, {"u", "util.ts"}},
       {},
       {},
       2,
       0,
       true},
      {"climbing above the root",
       {{"index.ts", "export { a } from '../a'\nexport * from '../../lib'\n"}},
       "index.ts",
       {},
       {},
       {},
       0,
       0,
       false},
      {"package names are not followed",
       {{"index.ts", "export { a } from 'react'\nexport * from '@scope/pkg'\n"}},
       "index.ts",
       {},
       {},
       {},
       0,
       0,
       false},
      {"comments",
       with("// export { a } from './a'\n/* export { b } from './b'\n*/\n"
            "export { c } from './a' // export * from './lib'\n"),
       "index.ts",
       {{"c", "a.ts"}},
       {},
       {},
       1,
       0,
       false},
      {"python star and names",
       {{"pkg/core.py", "def run():\n    pass\n"},
        {"pkg/__init__.py",
         "from .core import *\nfrom .core import (run as go,\n    run)\nfrom os import path\n"}},
       "pkg/__init__.py",
       {{"go", "pkg/core.py"}, {"run", "pkg/core.py"}},
       {{"go", "run"}},
       {"pkg/core.py"},
       5,
       0,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The caches are not emptied between cases. Their keys begin with the root, so a root per case
    // keeps the previous index.ts from answering.
    Tree t(c.files);
    // Puts a real file where '../a' points, so the empty result shows that the climb is refused,
    // not that the file is absent.
    if (c.name == "climbing above the root")
      writeFile(t.env.tmp().path() + "/a.ts", "export const a = 1;\n");
    // Without a store there is no index record, so the own symbols are counted from a parse.
    FacadeInfoPtr fi = facadeOf(t.root(), nullptr, c.path);
    ASSERT_NE(fi, nullptr);
    // The stored path is the cleaned one: a leading "./" is gone.
    EXPECT_EQ(fi->Path, c.path == "./index.ts" ? "index.ts" : c.path);
    EXPECT_EQ(plain(fi->Names), c.names);
    EXPECT_EQ(plain(fi->Source), c.source);
    EXPECT_EQ(fi->Stars, c.stars);
    EXPECT_EQ(fi->Reexports, c.reexports);
    EXPECT_EQ(fi->Own, c.own);
    EXPECT_EQ(fi->IsFacade, c.facade);
  }
}

TEST_F(Facade, TargetsInOrderOfFirstAppearance) {
  Tree t(Files{{"a.ts", ""},
               {"b.ts", ""},
               {"lib/index.ts", ""},
               {"index.ts",
                "export * from './b'\nexport { x } from './a'\nexport { y } from './b'\n"
                "export * from './lib'\nexport * from './b'\n"}});
  FacadeInfoPtr fi = facadeOf(t.root(), nullptr, "index.ts");
  ASSERT_NE(fi, nullptr);
  // The named scan runs before the star scan.
  EXPECT_EQ(fi->Targets, (std::vector<std::string>{"a.ts", "b.ts", "lib/index.ts"}));
  // A repeated star line stays in Stars, while Targets lists b.ts once.
  EXPECT_EQ(fi->Stars, (std::vector<std::string>{"b.ts", "lib/index.ts", "b.ts"}));
  EXPECT_EQ(fi->Reexports, 2 + 9);
}

TEST_F(Facade, PythonRelativeImportFallbacks) {
  // Seen from pkg/sub/__init__.py, one dot means the folder pkg/sub and two dots mean pkg.
  const std::string init = "from . import utils\nfrom .. import x\n";
  struct Case {
    std::string name;
    Files files;
    std::string utils, x;
  };
  // For each name the module file is tried first, then the package folder's __init__.py. If
  // neither exists, the name is taken to live in the package itself, where pkg.py again goes
  // before pkg/__init__.py. Files with other extensions, such as x.pyc and utils.txt, never match.
  const std::vector<Case> cases = {
      {"modules", {{"pkg/sub/utils.py", ""}, {"pkg/x.py", ""}}, "pkg/sub/utils.py", "pkg/x.py"},
      {"packages",
       {{"pkg/sub/utils/__init__.py", ""}, {"pkg/x/__init__.py", ""}, {"pkg/x.pyc", ""}},
       "pkg/sub/utils/__init__.py",
       "pkg/x/__init__.py"},
      {"module before package",
       {{"pkg/x.py", ""}, {"pkg/x/__init__.py", ""}},
       "pkg/sub/__init__.py",
       "pkg/x.py"},
      {"no submodule: the package itself",
       {{"pkg/__init__.py", ""}, {"pkg/sub/utils.txt", ""}},
       "pkg/sub/__init__.py",
       "pkg/__init__.py"},
      {"no submodule: pkg.py first",
       {{"pkg/__init__.py", ""}, {"pkg.py", ""}},
       "pkg/sub/__init__.py",
       "pkg.py"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files f = c.files;
    f["pkg/sub/__init__.py"] = init;
    Tree t(f);
    FacadeInfoPtr fi = facadeOf(t.root(), nullptr, "pkg/sub/__init__.py");
    ASSERT_NE(fi, nullptr);
    EXPECT_EQ(fi->Names.at("utils"), c.utils);
    EXPECT_EQ(fi->Names.at("x"), c.x);
  }
  // This file sits at the root, so two dots already lead above it.
  Tree top(Files{{"__init__.py", "from .. import up\nfrom ...a import b\n"}});
  FacadeInfoPtr fi = facadeOf(top.root(), nullptr, "__init__.py");
  // The file itself is readable, so a description comes back, though it has no names.
  ASSERT_NE(fi, nullptr);
  EXPECT_TRUE(fi->Names.empty()) << "a relative import above the root has no target";
}

TEST_F(Facade, RefusedFiles) {
  // big.ts has 262,145 spaces after its export line, so it is over the 262,144 byte limit although
  // its re-export stands at the start.
  Tree t(Files{{"lib.ts", "export const l = 1;\n"},
               {"big.ts", "export { a } from './a'\n" + std::string(262145, ' ')},
               {"index.ts", "export { l } from './lib'\nexport { m } from './lib.js'\n"},
               {"notes.txt", "export { a } from './a'\n"}});
  // lib.js stands beside lib.ts as a FIFO. A plain blocking open for reading would wait for a
  // writer that never comes, and the test would hang.
  ASSERT_EQ(::mkfifo((t.root() + "/lib.js").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((t.root() + "/pipe.ts").c_str(), 0600), 0);
  ::mkdir((t.root() + "/dir.ts").c_str(), 0755);
  // A FIFO answers at once as missing: no facade, no record, the next suffix.
  EXPECT_EQ(facadeOf(t.root(), nullptr, "lib.js"), nullptr);
  EXPECT_EQ(facadeOf(t.root(), nullptr, "pipe.ts"), nullptr);
  EXPECT_EQ(parsedRecord(t.root(), "pipe.ts"), nullptr);
  EXPECT_FALSE(fileDefines(t.root(), nullptr, "pipe.ts", "x"));
  // Whichever suffix is tried first, lib.js must be passed over because it is not a regular file.
  EXPECT_EQ(resolveModuleSpec(t.root(), ".", "./lib", "js"), "lib.ts");
  EXPECT_EQ(resolveModuleSpec(t.root(), ".", "./dir", "js"), "") << "a folder is no module";
  // Neither a nor a/b exists on disk: the ".." parts are taken off the text of the path, not
  // looked up.
  EXPECT_EQ(resolveModuleSpec(t.root(), "a/b", "../../lib", "js"), "lib.ts");
  // The same specifier from one folder higher climbs above the root.
  EXPECT_EQ(resolveModuleSpec(t.root(), "a", "../../lib", "js"), "");
  // Without a leading dot this is a package name, even though lib.ts exists.
  EXPECT_EQ(resolveModuleSpec(t.root(), ".", "lib", "js"), "");
  EXPECT_EQ(resolveModuleSpec(t.root(), ".", "./lib", "go"), "");
  FacadeInfoPtr fi = facadeOf(t.root(), nullptr, "index.ts");
  ASSERT_NE(fi, nullptr);
  // './lib.js' names the FIFO, so the search goes on to the TypeScript file of the same stem.
  EXPECT_EQ(fi->Names.at("m"), "lib.ts");

  EXPECT_EQ(facadeOf(t.root(), nullptr, "big.ts"), nullptr) << "above 256 KiB";
  EXPECT_EQ(facadeOf(t.root(), nullptr, "dir.ts"), nullptr);
  EXPECT_EQ(facadeOf(t.root(), nullptr, "notes.txt"), nullptr);
  EXPECT_EQ(facadeOf(t.root(), nullptr, "missing.ts"), nullptr);
  // A path that starts by leaving the root is refused, even if it would lead back in.
  EXPECT_EQ(facadeOf(t.root(), nullptr, "../proj/index.ts"), nullptr);
  // Backslashes count as separators and "sub/.." cancels out, though no folder sub exists.
  EXPECT_NE(facadeOf(t.root(), nullptr, "sub\\..\\index.ts"), nullptr);

  // A link that leads out of the root is refused even though its name is inside.
  writeFile(t.env.tmp().path() + "/outside.ts", "export { a } from './a'\n");
  ASSERT_EQ(::symlink((t.env.tmp().path() + "/outside.ts").c_str(), (t.root() + "/out.ts").c_str()),
            0);
  EXPECT_EQ(facadeOf(t.root(), nullptr, "out.ts"), nullptr);
  EXPECT_EQ(parsedRecord(t.root(), "out.ts"), nullptr);

  // Parsed records: above 2 MiB, or of no known language, give none.
  writeFile(t.root() + "/huge.ts", std::string(2097153, ' '));
  writeFile(t.root() + "/data.unknownext", "x");
  // One byte above the 2 MiB limit.
  EXPECT_EQ(parsedRecord(t.root(), "huge.ts"), nullptr);
  EXPECT_EQ(parsedRecord(t.root(), "data.unknownext"), nullptr);
  auto rec = parsedRecord(t.root(), "lib.ts");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Path, "lib.ts");
  EXPECT_EQ(rec->Language, "typescript");
  EXPECT_EQ(rec->Hash.size(), 16u);
  // Fatal on failure, because the next checks read the first element.
  ASSERT_FALSE(rec->Symbols.empty());
  EXPECT_EQ(rec->Symbols[0].name, "l");
  EXPECT_EQ(rec->Symbols[0].file, "lib.ts");
}

// The real project with its index.
class FacadeHome : public Facade {
 protected:
  // Built after the base fixture's services and destroyed before them, so the services this
  // project installs are the ones in force during the test.
  ViewsProject p;
  std::string root() { return p.root(); }
  FacadeHomeResult home(const std::string& path, const std::string& name) {
    return facadeHome(p.root(), &p.store(), path, name);
  }
};

TEST_F(FacadeHome, FollowsChainsToTheDefiningFile) {
  // c goes through mid/index.ts and low.ts, where it is an alias, and ends as b in impl.ts. d
  // takes the same way, but low.ts passes it on only through its star line to more.ts. Both need
  // three hops.
  p.write("src/index.ts", "export { c } from './mid'\nexport { d } from './mid'\n");
  p.write("src/mid/index.ts", "export { c, d } from '../low'\n");
  p.write("src/low.ts", "export { b as c } from './impl'\nexport * from './more'\n");
  p.write("src/impl.ts", "export function b() {}\n");
  p.write("src/more.ts", "export function d() {}\n");
  p.write("cyc/a.ts", "export { x } from './b'\n");
  p.write("cyc/b.ts", "export { x } from './a'\n");
  // A star line does not say which names it brings, so q is found only after one.ts turns out not
  // to define it.
  p.write("star/index.ts", "export * from './one'\nexport * from './two'\n");
  p.write("star/one.ts", "export function p() {}\n");
  p.write("star/two.ts", "export function q() {}\n");
  p.write("pkg/__init__.py", "from .core import run as start\n");
  p.write("pkg/core.py", "def run():\n    pass\n");
  p.index();

  struct Case {
    std::string path, name, home, homeName;
  };
  // An empty home comes back with the name unchanged, both when the starting file defines the name
  // itself (impl.ts and b) and when no definition is found.
  for (const Case& c : std::vector<Case>{
           {"src/index.ts", "c", "src/impl.ts", "b"},
           {"src/index.ts", "d", "src/more.ts", "d"},
           {"src/mid/index.ts", "c", "src/impl.ts", "b"},
           {"src/impl.ts", "b", "", "b"},
           {"src/index.ts", "nothing", "", "nothing"},
           {"star/index.ts", "q", "star/two.ts", "q"},
           {"star/index.ts", "p", "star/one.ts", "p"},
           {"star/index.ts", "r", "", "r"},
           {"pkg/__init__.py", "start", "pkg/core.py", "run"},
           {"src/missing.ts", "c", "", "c"},
       }) {
    SCOPED_TRACE(c.path + " " + c.name);
    FacadeHomeResult r = home(c.path, c.name);
    EXPECT_EQ(r.home, c.home);
    EXPECT_EQ(r.name, c.homeName);
  }

  // A cycle stops after four hops: a -> b -> a -> b -> a.
  int64_t before = indexSettings().facadeReads.load();
  // Empties the caches so that the count below includes the first scan of both files.
  clearFacadeCaches();
  FacadeHomeResult r = home("cyc/a.ts", "x");
  // When the hops run out, the file reached last is the answer, although neither file defines x.
  EXPECT_EQ(r.home, "cyc/a.ts");
  EXPECT_EQ(r.name, "x");
  EXPECT_LE(indexSettings().facadeReads.load() - before, 2 + 4) << "each barrel scanned once";
}

TEST_F(FacadeHome, FollowsLongFilesThatAreNoFacade) {
  p.write("index.ts", "export { a } from './a'\nexport { b } from './b'" + newlines(400));
  p.write("a.ts", "export function a() {}\n");
  p.write("b.ts", "export function b() {}\n");
  p.index();
  FacadeInfoPtr fi = facadeOf(root(), &p.store(), "index.ts");
  ASSERT_NE(fi, nullptr);
  // One newline between the lines plus 400 makes 401, one too many for a facade. Following a name
  // does not depend on that verdict.
  EXPECT_FALSE(fi->IsFacade);
  EXPECT_EQ(home("index.ts", "b").home, "b.ts");
}

TEST_F(FacadeHome, ScansAgainOnlyWhenTheFileChanged) {
  // Moves only when told to, so a slow run cannot let a status expire by itself.
  auto clock = std::make_shared<ManualClock>();
  projects::services().clock = clock;  // the project environment's own services
  p.write("index.ts", "export { a } from './a'\n");
  p.write("a.ts", "export function a() {}\n");
  p.write("b.ts", "export function b() {}\n");
  p.index();

  ASSERT_EQ(home("index.ts", "a").home, "a.ts");
  // Taken after the first answer, when the scans are already cached.
  int64_t reads = indexSettings().facadeReads.load();
  clock->advance(std::chrono::seconds(10));  // statuses are asked again; the file is unchanged
  EXPECT_EQ(home("index.ts", "a").home, "a.ts");
  EXPECT_EQ(indexSettings().facadeReads.load(), reads) << "an unchanged file is not read again";

  // The added line changes the size, so the cached scan becomes invalid even if the modification
  // time stays equal.
  p.write("index.ts", "export { a } from './a'\nexport { b } from './b'\n");
  EXPECT_EQ(home("index.ts", "b").home, "") << "statuses are kept for 2 s";
  // 3 s is past the 2 s limit, so the next call sees the new size.
  clock->advance(std::chrono::seconds(3));
  EXPECT_EQ(home("index.ts", "b").home, "b.ts") << "new size: scanned again";
  EXPECT_GT(indexSettings().facadeReads.load(), reads);
}

// 16 threads over one tree while its files change: every answer is one a
// single thread gives for the old or the new content.
TEST_F(FacadeHome, ConcurrentCallsWhileFilesChange) {
  const std::string oldLow = "export { b as c } from './impl'\n";
  // Differs from the old text in length as well, so each swap invalidates the cached scan whatever
  // the resolution of the modification time.
  const std::string newLow = "export { c } from './impl2'\nexport { z } from './impl'\n";
  p.write("index.ts", "export { c } from './mid'\n");
  p.write("mid.ts", "export { c } from './low'\n");
  p.write("low.ts", oldLow);
  p.write("impl.ts", "export function b() {}\n");
  p.write("impl2.ts", "export function c() {}\n");
  p.index();
  // Every call asks the statuses again, so scans race with the writes.
  projects::services().clock = std::make_shared<TickingClock>();

  // Home and name must belong together: impl.ts with c would be a mix of both contents.
  const std::set<std::pair<std::string, std::string>> allowed = {{"impl.ts", "b"},
                                                                 {"impl2.ts", "c"}};
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int64_t> calls{0};
  Store* st = &p.store();
  const std::string r = root();
  std::vector<std::thread> readers;
  for (int i = 0; i < 16; ++i) {
    readers.emplace_back([&, i] {
      // Each reader makes at least 300 calls and then goes on until the writer has finished.
      for (int n = 0; n < 300 || !stop.load(); ++n) {
        // Odd threads use the index and even ones have no store, so both ways of finding symbols
        // run at once on the same caches.
        FacadeHomeResult got = facadeHome(r, i % 2 ? st : nullptr, "index.ts", "c");
        if (!allowed.count({got.home, got.name})) bad.fetch_add(1);
        calls.fetch_add(1);
      }
    });
  }
  // Files are replaced whole (written aside, then renamed), as editors do.
  const std::string low = r + "/low.ts";
  // At least 200 swaps, and more until the readers have made 2,000 calls; 200,000 is the ceiling
  // that ends the loop if they are slow.
  for (int i = 0; i < 200 || (calls.load() < 2000 && i < 200000); ++i) {
    const std::string tmp = low + ".tmp";
    // low.ts starts with the old text, so the first round writes the new one and every swap is a
    // real change.
    writeFile(tmp, i % 2 ? oldLow : newLow);
    // The temporary file lies in the same folder, so the rename replaces low.ts in one step and a
    // reader opens either the whole old or the whole new file.
    if (std::rename(tmp.c_str(), low.c_str()) != 0) {
      ADD_FAILURE() << "rename failed";
      // Leaves only the loop: the readers must still be stopped and joined, since destroying a
      // joinable thread ends the process.
      break;
    }
  }
  // Has to come before the joins, or the readers would never leave their loops.
  stop = true;
  for (auto& t : readers)
    t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GE(calls.load(), 16 * 300);
}

}  // namespace
}  // namespace zv::index
