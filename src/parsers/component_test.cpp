// The Vue and Svelte reader: the component symbol, the first script block
// read by the JavaScript reader with its lines moved to the file's, the
// TypeScript choice, what it does not read, the combined reader version, and
// a check that wraps the JavaScript corpus in components at random offsets
// and finds the script reader's own symbols, moved.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "base/hash.h"
#include "parsers/component.h"
#include "parsers/javascript.h"
#include "parsers/parse.h"
#include "parsers/testing/oracle.h"
#include "parsers/testing/readers.h"
#include "platform/testing/require.h"

namespace zv::parsers {
namespace {

using testing::briefs;
using Strings = std::vector<std::string>;

TEST(ComponentReader, ComponentSymbolAndMovedScriptSymbols) {
  const std::string src =
      "<template>\n"                  // 1
      "  <div>{{ n }}</div>\n"        // 2
      "</template>\n"                 // 3
      "<script setup lang=\"ts\">\n"  // 4
      "import { ref } from 'vue'\n"   // 5 (body line 2)
      "function inc() {\n"            // 6
      "  save()\n"                    // 7
      "}\n"                           // 8
      "class Box {\n"                 // 9
      "  open() {}\n"                 // 10
      "}\n"                           // 11
      "</script>\n"
      "<style>.a { }</style>\n";
  FileManifest m = parseVueSvelte("src/App.vue", src, "vue");
  EXPECT_EQ(briefs(m.symbols),
            (Strings{"component App 1-0", "function inc 6-8", "class Box 9-11"}));
  // Stops the test on a wrong count, since the checks below index into the symbols.
  ASSERT_EQ(m.symbols.size(), 3u);
  // The component symbol carries the hash of the whole file, template and style included.
  EXPECT_EQ(m.symbols[0].hash, hashString(src));
  EXPECT_EQ(briefs(m.symbols[2].methods), (Strings{"method open 10-10"}));
  EXPECT_EQ(m.symbols[1].calls, (Strings{"save"}));
  EXPECT_EQ(m.imports, (Strings{"import { ref } from 'vue'"}));
  EXPECT_EQ(m.language, "vue");
  EXPECT_EQ(m.sourceHash, hashString(src));
}

// Each case expects the component symbol first, then what the script reader finds. In the
// two-block case function b must not appear, because only the first block is read. The file named
// ".vue" has an empty component name, which leaves two blanks in its brief.
TEST(ComponentReader, BlocksAndLanguages) {
  struct Case {
    const char* what;
    std::string path, src;
    Strings want;
  } cases[] = {
      {"no script block", "c/Card.svelte", "<h1>Hi</h1>\n", {"component Card 1-0"}},
      {"the first block only",
       "Mod.svelte",
       "<script context=\"module\">\nexport function a() {}\n</script>\n"
       "<script>\nfunction b() {}\n</script>\n",
       {"component Mod 1-0", "function a 2-2"}},
      {"upper-case tag",
       "U.vue",
       "<SCRIPT>\nfunction up() {}\n</SCRIPT>",
       {"component U 1-0", "function up 2-2"}},
      {"an object literal opens no named scope",
       "O.vue",
       "<script>\nimport x from 'x'\nexport default { methods: { save() {} } }\n</script>",
       {"component O 1-0"}},
      {"a file named .vue", ".vue", "", {"component  1-0"}},
      {"a dot in a folder", "my.dir/file", "", {"component file 1-0"}},
      {"an empty block", "E.vue", "<script></script>", {"component E 1-0"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(briefs(parseVueSvelte(c.path, c.src, "vue").symbols), c.want) << c.what;

  // The script's language is passed on to the script reader only; the
  // manifest keeps the component's.
  EXPECT_EQ(
      parseVueSvelte("X.svelte", "<script lang=\"ts\">\nlet a = 1\n</script>", "svelte").language,
      "svelte");
}

// The log callback captures nothing, so it reaches its list through this function. The list lives
// as long as the program, and the test therefore clears it before use.
std::vector<std::string>& loggedPaths() {
  static std::vector<std::string> p;
  return p;
}

TEST(ComponentReader, ScriptFallbackLogsTheComponentPath) {
  loggedPaths().clear();
  // The previous log function is kept and put back before the expectations run, so a failed check
  // cannot leave this callback installed for later tests.
  JsIndexLogFn prev = setJsIndexLog([](std::string_view path, std::string_view message) {
    // rfind with position 0 can match only at the start, which makes this a prefix test. The path
    // is copied into a string, as the view may not outlive the call.
    if (message.rfind("FALLBACK js regex", 0) == 0) loggedPaths().emplace_back(path);
  });
  testing::NoTree nt;
  const std::string src = "<p>x</p>\n<script>\nfunction late() {}\n</script>\n";
  FileManifest m = parseVueSvelte("web/Late.vue", src, "vue", nt.limits);
  setJsIndexLog(prev);
  EXPECT_EQ(loggedPaths(), (Strings{"web/Late.vue"}));
  // The line reader's symbol, moved like the tree reader's.
  EXPECT_EQ(briefs(m.symbols), (Strings{"component Late 1-0", "function late 3-3"}));
}

// The two templates differ by one letter and take up the same lines. That must change the file
// hash and the component's hash but leave the hash of the function alone, so an edit to the
// template does not make the script's symbols look changed.
TEST(ComponentReader, SameScriptDifferentTemplates) {
  const std::string script = "<script>\nfunction f() {}\n</script>\n";
  FileManifest a = parseVueSvelte("A.vue", "<p>a</p>\n" + script, "vue");
  FileManifest b = parseVueSvelte("A.vue", "<p>b</p>\n" + script, "vue");
  EXPECT_NE(a.sourceHash, b.sourceHash);
  EXPECT_NE(a.symbols[0].hash, b.symbols[0].hash);
  ASSERT_EQ(a.symbols.size(), 2u);
  EXPECT_EQ(a.symbols[1].hash, b.symbols[1].hash);
}

// Both languages go through the same component reader and so must report the same version. The
// factor 1000 keeps the component part apart from the JavaScript part as long as the latter stays
// below 1000.
TEST(ComponentReader, VersionFollowsTheScriptReader) {
  EXPECT_EQ(readerVersion("vue"), 1000 * kComponentReaderVersion + kJavaScriptReaderVersion);
  EXPECT_EQ(readerVersion("svelte"), readerVersion("vue"));
}

// Every file of the JavaScript corpus, wrapped in a component at a random
// line and column, gives the script reader's symbols moved by that offset.
TEST(ComponentOracle, WrappedJavaScriptCorpusKeepsItsSymbols) {
  std::vector<std::string> files;
  for (const char* root : {"/usr/lib/node_modules", "/usr/share/nodejs"}) {
    for (const char* lang : {"javascript"}) {
      auto part = testing::sampleFiles({root}, lang, 9, 250);
      files.insert(files.end(), part.begin(), part.end());
    }
  }
  // With too few sample files the comparison would say little, so the test is skipped instead of
  // failing on machines without them.
  if (files.size() < 20)
    ZV_SKIP_MISSING("the JavaScript files under /usr") << "no JavaScript corpus under /usr";
  // The seed is fixed, so the same list of files gets the same offsets and languages on every run
  // and a failure can be repeated.
  std::mt19937 rng(20);
  size_t compared = 0, agree = 0;
  std::vector<std::string> diffs;
  for (const auto& f : files) {
    const std::string body = testing::readAll(f);
    if (body.find("</script") != std::string::npos || body.find("</SCRIPT") != std::string::npos)
      continue;  // would end the block early
    // From 0 to 39 filler lines, plus the two template tags, put the body 2 to 41 lines down.
    const int lines = static_cast<int>(rng() % 40);
    std::string head = "<template>\n";
    for (int i = 0; i < lines; i++)
      head += "  <p>" + std::to_string(i) + "</p>\n";
    head += "</template>\n";
    const bool ts = rng() % 3 == 0;
    // No newline follows the opening tag, so the body's first line shares the tag's line and
    // starts at a column other than 0.
    head += ts ? "<script lang=\"ts\">" : "<script>";
    const std::string src = head + body + "</script>\n<style></style>\n";
    const int64_t offset = std::count(head.begin(), head.end(), '\n');
    // The bare body is read with the same path and language that the component reader passes on,
    // so only line numbers may differ between the two results.
    FileManifest inner = parseJavaScript(f, body, ts ? "typescript" : "javascript");
    FileManifest outer = parseVueSvelte(f, src, "vue");
    // The shift is written out here instead of calling the reader's own helper, so a mistake in
    // that helper shows up as a difference.
    std::vector<Symbol> want = inner.symbols;
    for (auto& s : want) {
      s.line += offset;
      if (s.endLine) s.endLine += offset;
      for (auto& mm : s.methods) {
        mm.line += offset;
        if (mm.endLine) mm.endLine += offset;
      }
    }
    // The first symbol is the component itself, which the bare script does not have. It is present
    // for every input, so begin() + 1 is valid.
    std::vector<Symbol> got(outer.symbols.begin() + 1, outer.symbols.end());
    compared++;
    // Whole symbols are compared, not just names and lines. At most five differing files are kept
    // for the failure message.
    if (got == want && outer.imports == inner.imports) {
      agree++;
    } else if (diffs.size() < 5) {
      diffs.push_back(f);
    }
  }
  std::printf("[ oracle  ] components: %zu of %zu wrapped files agree with the script reader\n",
              agree, compared);
  // Without this floor, a run in which every file was passed over would compare 0 with 0 and
  // succeed.
  ASSERT_GT(compared, 20u);
  EXPECT_EQ(agree, compared) << ::testing::PrintToString(diffs);
}

}  // namespace
}  // namespace zv::parsers
