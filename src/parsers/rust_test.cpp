// The Rust reader: items and their kinds, impl and trait methods, parameter
// names, calls, use declarations, tags, what is not read, the manifest
// without a tree, and corpus runs (a generated fixture, and the standard
// library's sources recovered from the toolchain's rustdoc pages when they are
// installed) checking that every symbol's lines lie inside its file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/hash.h"
#include "parsers/budget.h"
#include "parsers/parse.h"
#include "parsers/rust.h"
#include "parsers/testing/readers.h"
#include "platform/testing/require.h"

namespace zv::parsers {
namespace {

namespace fs = std::filesystem;

using testing::kinds;
using testing::names;

using Strings = std::vector<std::string>;

// The number at the end of each row is the one-based source line that the span checks rely on, so
// a row inserted into the literal shifts the expected lines of the items after it.
TEST(RustReader, ItemsKindsAndSpans) {
  const std::string src =
      "use std::fmt;\n"                                           // 1
      "/// A point.\n"                                            // 2
      "pub struct Point { x: i32, y: i32 }\n"                     // 3
      "enum Shape {\n"                                            // 4
      "    Circle(f64),\n"                                        // 5
      "}\n"                                                       // 6
      "pub type Id = u64;\n"                                      // 7
      "union Bits { i: u32, f: f32 }\n"                           // 8
      "const MAX: usize = 10;\n"                                  // 9
      "static mut COUNT: u32 = 0;\n"                              // 10
      "pub(crate) async unsafe fn run(n: usize) -> u8 {\n"        // 11
      "    helper(n)\n"                                           // 12
      "}\n"                                                       // 13
      "trait Draw {\n"                                            // 14
      "    fn draw(&self, c: &mut Canvas);\n"                     // 15
      "    fn name(&self) -> String { self.id().to_string() }\n"  // 16
      "}\n";                                                      // 17
  FileManifest m = parseRust("/r/lib.rs", src);
  EXPECT_EQ(m.file, "/r/lib.rs");
  EXPECT_EQ(m.language, "rust");
  EXPECT_EQ(m.sourceHash, hashString(src));
  EXPECT_EQ(m.imports, Strings{"std::fmt"});
  // Stops the test on a mismatch, because the checks below index the list up to 7 and would read
  // past its end if a symbol were missing.
  ASSERT_EQ(names(m.symbols),
            (Strings{"Point", "Shape", "Id", "Bits", "MAX", "COUNT", "run", "Draw"}));
  // A const and a static mut both come out as "constant", so the kind alone does not tell MAX from
  // COUNT.
  EXPECT_EQ(kinds(m.symbols), (Strings{"struct", "enum", "type", "union", "constant", "constant",
                                       "function", "interface"}));
  const Symbol& shape = m.symbols[1];
  EXPECT_EQ(shape.line, 4);
  EXPECT_EQ(shape.endLine, 6);
  // The hash covers the item's text from its first keyword to the closing brace, without the
  // newline after it.
  EXPECT_EQ(shape.hash, hashString("enum Shape {\n    Circle(f64),\n}"));
  // Enum variants are not methods: Circle(f64) leaves no entry of its own.
  EXPECT_TRUE(shape.methods.empty());
  const Symbol& run = m.symbols[6];
  EXPECT_EQ(run.line, 11);
  EXPECT_EQ(run.endLine, 13);
  EXPECT_EQ(run.params, Strings{"n"});
  EXPECT_EQ(run.calls, Strings{"helper"});
  // The visibility and the async and unsafe modifiers belong to the hashed text, so changing only
  // pub(crate) changes the hash.
  EXPECT_EQ(run.hash,
            hashString("pub(crate) async unsafe fn run(n: usize) -> u8 {\n    helper(n)\n}"));
  // A trait's required and provided methods; the required one has no calls.
  const Symbol& draw = m.symbols[7];
  ASSERT_EQ(names(draw.methods), (Strings{"draw", "name"}));
  EXPECT_EQ(kinds(draw.methods), (Strings{"method", "method"}));
  EXPECT_EQ(draw.methods[0].params, Strings{"c"});
  EXPECT_TRUE(draw.methods[0].calls.empty());
  EXPECT_EQ(draw.methods[0].line, 15);
  // In self.id().to_string() the outer call node is to_string and holds the call to id inside it,
  // so to_string is met first although id runs first.
  EXPECT_EQ(draw.methods[1].calls, (Strings{"to_string", "id"}));
  for (const auto& s : m.symbols) {
    EXPECT_TRUE(s.doc.empty());  // doc comments give no Doc
    EXPECT_TRUE(s.valueHint.empty());
    EXPECT_TRUE(s.parent.empty() && s.qualified.empty() && s.depth == 0);
  }
}

TEST(RustReader, ImplBlocks) {
  const std::string src =
      "impl<T: Display> fmt::Display for Wrapper<T> {\n"
      "    const X: u8 = 1;\n"
      "    type Out = T;\n"
      "    fn fmt(&self, f: &mut Formatter) -> fmt::Result { write!(f, \"x\") }\n"
      "}\n"
      "impl Wrapper<u8> {\n"
      "    pub fn new() -> Self { Self::default() }\n"
      "    fn helper() {}\n"
      "}\n"
      "impl Wrapper<u8> {}\n";
  FileManifest m = parseRust("i.rs", src);
  // An impl takes the name of the type it is for, with the generic arguments as written, and not
  // that of its trait. Blocks for the same type are not merged: the two for Wrapper<u8> stay
  // separate symbols, even though the second is empty.
  ASSERT_EQ(names(m.symbols), (Strings{"Wrapper<T>", "Wrapper<u8>", "Wrapper<u8>"}));
  EXPECT_EQ(kinds(m.symbols), (Strings{"impl", "impl", "impl"}));
  const Symbol& display = m.symbols[0];
  EXPECT_EQ(display.line, 1);
  EXPECT_EQ(display.endLine, 5);
  ASSERT_EQ(names(display.methods), Strings{"fmt"});  // no constants or associated types
  EXPECT_EQ(display.methods[0].params, Strings{"f"});
  EXPECT_EQ(display.methods[0].calls, Strings{"write!"});
  EXPECT_TRUE(display.params.empty() && display.calls.empty());
  EXPECT_EQ(names(m.symbols[1].methods), (Strings{"new", "helper"}));
  // Self::default() is recorded by its last segment only, so the type it was called on is lost.
  EXPECT_EQ(m.symbols[1].methods[0].calls, Strings{"default"});
  EXPECT_TRUE(m.symbols[2].methods.empty());
}

TEST(RustReader, ParameterNames) {
  // The name is the text before the ':' as written, which is why "mut buf: Vec<u8>" keeps its mut
  // and an explicitly typed receiver, "self: Box<Self>", does give "self". In "m: HashMap<K, V>"
  // the text after the inner comma holds no ':', so it adds no name.
  struct Case {
    const char* params;
    Strings want;
  } cases[] = {
      {"(&self, f: &mut Formatter)", {"f"}},
      {"(x: i32, m: HashMap<K, V>)", {"x", "m"}},
      {"(&mut self)", {}},
      {"(self, other: Self)", {"other"}},
      {"()", {}},
      {"", {}},
      {"(mut buf: Vec<u8>, _: u8)", {"mut buf", "_"}},
      {"(self: Box<Self>)", {"self"}},
      {"(&'a self, s: &'a str,)", {"s"}},
      {"(f: fn(u8) -> u8)", {"f"}},
  };
  for (const auto& c : cases) {
    // Adds the input to a failure message, since the rows share one EXPECT line and could not be
    // told apart by it.
    SCOPED_TRACE(c.params);
    EXPECT_EQ(rustParamNames(c.params), c.want);
  }
}

TEST(RustReader, CallsAndMacros) {
  const std::string src =
      "fn f() {\n"
      "    Foo::new();\n"
      "    self.save();\n"
      "    save();\n"
      "    vec![1];\n"
      "    build::<T>();\n"
      "    std::println!(\"path macro\");\n"
      "    a::b::c();\n"
      "    (self.cb)();\n"
      "    let g = || inner();\n"
      "    format!(\"{}\", hidden());\n"
      "    vec![2];\n"
      "}\n";
  FileManifest m = parseRust("c.rs", src);
  // The list checked below holds each name once: self.save() and save() share "save", and the
  // second vec! adds nothing. The closure's inner() counts for f. Nothing comes from build::<T>(),
  // from the path macro std::println! or from the parenthesised (self.cb)(), since none of them is
  // called by a form that gives a name.
  ASSERT_EQ(m.symbols.size(), 1u);
  // Calls inside a macro's arguments are tokens, not calls.
  EXPECT_EQ(m.symbols[0].calls, (Strings{"new", "save", "vec!", "c", "inner", "format!"}));
}

TEST(RustReader, UseDeclarations) {
  const std::string src =
      "pub use crate::a::b;\n"
      "use std::{fs, io};\n"
      "use a::b as c;\n"
      "pub(crate) use self::x::*;\n"
      "mod m {\n"
      "    use super::y;\n"
      "}\n"
      "fn f() { use inner::z; }\n";
  FileManifest m = parseRust("u.rs", src);
  // An entry is the declaration without its semicolon. A private use also loses the keyword, while
  // a visible one keeps it, as in "pub use crate::a::b". A group stays one entry and is not split
  // into std::fs and std::io. The use inside mod m is read, but the one in the body of f is not.
  EXPECT_EQ(m.imports, (Strings{"pub use crate::a::b", "std::{fs, io}", "a::b as c",
                                "pub(crate) use self::x::*", "super::y"}));
}

TEST(RustReader, WhatIsAndIsNotASymbol) {
  const std::string src =
      "mod outer {\n"
      "    pub fn in_mod() {}\n"
      "    mod deeper {\n"
      "        struct Deep;\n"
      "    }\n"
      "}\n"
      "mod declared;\n"
      "fn host() {\n"
      "    fn local() {}\n"
      "    struct Local;\n"
      "}\n"
      "extern \"C\" { fn ext(); }\n"
      "macro_rules! m { () => { fn generated() {} } }\n"
      "#[cfg(test)]\n"
      "mod tests { fn t() {} }\n"
      "const _: () = { fn hidden() {} };\n"
      "struct Unit;\n"
      "struct Tuple(u8);\n";
  FileManifest m = parseRust("w.rs", src);
  // Modules are entered but are not symbols themselves, so in_mod and Deep appear without outer or
  // deeper. A #[cfg(test)] module is read like the others, which gives t. Function bodies, the
  // extern block, the macro definition and the block that initialises the constant add nothing,
  // while the constant itself is listed as "_".
  EXPECT_EQ(names(m.symbols), (Strings{"in_mod", "Deep", "host", "t", "_", "Unit", "Tuple"}));
  // The list is flat: even Deep, two modules down, carries no trace of where it was nested.
  for (const auto& s : m.symbols)
    EXPECT_TRUE(s.parent.empty());
}

TEST(RustReader, BrokenTreesGiveNoNamelessSymbols) {
  const std::string src =
      "fn ok() {}\n"
      "fn (x: u8) {}\n"
      "impl {}\n"
      "struct {}\n"
      "fn also_ok() { let x = ; }\n"
      "impl Good { fn m() {} fn () {} }\n";
  FileManifest m = parseRust("b.rs", src);
  // How the parser recovers decides which damaged items are still found, so the test does not fix
  // the whole list. It demands only that whatever is found, methods included, has a name.
  for (const auto& s : m.symbols) {
    EXPECT_FALSE(s.name.empty()) << s.kind << " at line " << s.line;
    for (const auto& meth : s.methods)
      EXPECT_FALSE(meth.name.empty());
  }
  const Strings got = names(m.symbols);
  // These two must survive: ok stands before the damage, and also_ok has a valid header with the
  // error confined to its body.
  EXPECT_NE(std::find(got.begin(), got.end(), "ok"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "also_ok"), got.end());
}

TEST(RustReader, TagsAndRegions) {
  const std::string src =
      "// ── Network ──\n"
      "/// Opens it. $net $io\n"
      "fn open() {}\n"
      "\n"
      "// $attr_breaks_the_block\n"
      "#[inline]\n"
      "fn fast() {}\n"
      "// $kind\n"
      "pub struct S;\n"
      "impl S {\n"
      "    // $not_on_methods\n"
      "    fn m(&self) {}\n"
      "}\n";
  FileManifest m = parseRust("t.rs", src);
  // S appears twice, first as the struct and then as its impl block, which has no generic
  // arguments to set the names apart.
  ASSERT_EQ(names(m.symbols), (Strings{"open", "fast", "S", "S"}));
  // Tags on one line keep their written order; sorted, io would come before net.
  EXPECT_EQ(m.symbols[0].tags, (Strings{"net", "io"}));
  EXPECT_EQ(m.symbols[0].region, "Network");
  // The attribute line lies between the comment and the function, so the comment is not directly
  // above it and its tag is not taken.
  EXPECT_TRUE(m.symbols[1].tags.empty());
  EXPECT_EQ(m.symbols[2].tags, Strings{"kind"});
  ASSERT_EQ(m.symbols[3].methods.size(), 1u);
  EXPECT_TRUE(m.symbols[3].methods[0].tags.empty());
}

// ---- corpus runs -----------------------------------------------------------

// Every symbol and method starts on a line of the file and ends at or after
// it, inside the file; every name is set. Returns the first violation.
std::string checkLines(const FileManifest& m, std::string_view src) {
  // Counts a last line even when it is empty: "fn a() {}\n" has one newline and so two lines,
  // which lets a node end just after the final newline.
  const int64_t lines = static_cast<int64_t>(std::count(src.begin(), src.end(), '\n')) + 1;
  std::vector<const Symbol*> all;
  for (const auto& s : m.symbols) {
    all.push_back(&s);
    for (const auto& meth : s.methods)
      all.push_back(&meth);
  }
  for (const Symbol* s : all) {
    // Checked as a chain: a start of at least 1, an end not before the start and an end within the
    // file together also keep the start within the file.
    if (s->name.empty() || s->line < 1 || s->line > s->endLine || s->endLine > lines) {
      return m.file + ": " + s->kind + " '" + s->name + "' lines " + std::to_string(s->line) +
             ".." + std::to_string(s->endLine) + " of " + std::to_string(lines);
    }
  }
  // An empty result means that nothing was violated, so callers compare it with "" and a failure
  // prints the text of the first violation.
  if (m.language != "rust") return m.file + ": language " + m.language;
  return {};
}

// A generated file of every item form, nested modules, comments, attributes,
// generics and macros; `want` gets the top-level names the reader must give.
std::string generatedFixture(size_t items, Strings* want) {
  std::string out;
  // The number of modules open at this point in the output; it sets the indentation and tells how
  // many closing braces are still owed.
  int depth = 0;
  for (size_t k = 0; k < items; k++) {
    const std::string id = std::to_string(k);
    const std::string ind(static_cast<size_t>(depth) * 4, ' ');
    // In each round of twelve, case 6 opens a module and case 10 closes it, so items 7 to 9 sit
    // one module deep and the others at top level. Names go into want in the order they are
    // written, because the test compares the lists in order.
    switch (k % 12) {
      case 0:
        out += ind + "/// Doc of f" + id + " $tag" + id + "\n" + ind + "#[inline]\n" + ind +
               "pub fn f" + id + "<'a, T: Clone>(x: &'a T, n: usize) -> Vec<T> {\n" + ind +
               "    let v = vec![x.clone(); n];\n" + ind + "    helper" + id + "(&v);\n" + ind +
               "    v\n" + ind + "}\n";
        want->push_back("f" + id);
        break;
      case 1:
        out +=
            ind + "struct S" + id + "<T> where T: Copy { a: T, b: Option<Box<S" + id + "<T>>> }\n";
        want->push_back("S" + id);
        break;
      case 2:
        out += ind + "impl<T: Copy> Trait" + id + " for S" + id + "<T> {\n" + ind +
               "    type Item = T;\n" + ind + "    fn get(&self) -> T { self.a }\n" + ind +
               "    fn put(&mut self, v: T) { self.a = v; }\n" + ind + "}\n";
        // The impl is expected under the type it is for: k = 2 writes "impl<T: Copy> Trait2 for
        // S2<T>" and wants "S2<T>".
        want->push_back("S" + id + "<T>");
        break;
      case 3:
        out += ind + "enum E" + id + " { A, B(u8), C { x: i32 } }\n";
        want->push_back("E" + id);
        break;
      case 4:
        out += ind + "pub trait T" + id + ": Sized {\n" + ind + "    fn req(&self) -> u8;\n" + ind +
               "    fn prov(&self) -> u8 { self.req() + 1 }\n" + ind + "}\n";
        want->push_back("T" + id);
        break;
      case 5:
        // The string holds a comment marker, braces and a function; a reader that took string
        // contents for code would report x or lose the static after it.
        out += ind + "const C" + id + ": &str = \"// not a comment { fn x() }\";\n" + ind +
               "static ST" + id + ": [u8; 2] = [1, 2];\n";
        want->push_back("C" + id);
        want->push_back("ST" + id);
        break;
      case 6:
        if (depth < 3) {
          out += ind + "pub mod m" + id + " {\n" + ind + "    use super::*;\n";
          depth++;
        }
        break;
      case 7:
        // Adds nothing to want: neither the function in the macro's definition nor the invocation
        // is an item the reader lists.
        out += ind + "macro_rules! mac" + id + " { ($e:expr) => { fn inside() {} }; }\n" + ind +
               "mac" + id + "!(1);\n";
        break;
      case 8:
        out += ind + "type Alias" + id + "<'a> = &'a [u8];\n" + ind + "union U" + id +
               " { a: u32, b: f32 }\n";
        want->push_back("Alias" + id);
        want->push_back("U" + id);
        break;
      case 9:
        out += ind + "fn closures" + id + "() -> impl Fn(u8) -> u8 {\n" + ind +
               "    let r = r#\"raw \" string\"#;\n" + ind +
               "    move |x| { fn nested() {} x + r.len() as u8 }\n" + ind + "}\n";
        // Only the outer function is wanted. The raw string contains a lone quote that must not
        // end it, and nested sits in a closure inside the body.
        want->push_back("closures" + id);
        break;
      case 10:
        if (depth > 0) {
          depth--;
          // The indent is computed again because ind was built before depth went down; this puts
          // the brace under the line that opened the module.
          out += std::string(static_cast<size_t>(depth) * 4, ' ') + "}\n";
        }
        break;
      case 11:
        out += ind + "extern \"C\" { fn ext" + id + "(p: *const u8); }\n" + ind + "/* block\n" +
               ind + "   comment fn no() {} */\n" + ind + "async fn a" + id +
               "() { let _ = ünïcode(); }\n";
        // Only the async function counts, not the extern declaration or the function written
        // inside the block comment. Its body also calls a name with non-ASCII letters.
        want->push_back("a" + id);
        break;
    }
  }
  // Closes a module left open when the count stops between cases 6 and 10: with 8 items depth is 1
  // and one brace is written. 600 items end on a full round and leave none.
  while (depth-- > 0)
    out += std::string(static_cast<size_t>(depth) * 4, ' ') + "}\n";
  return out;
}

TEST(RustCorpus, GeneratedFixtureAndItsBrokenPrefixes) {
  Strings want;
  const std::string src = generatedFixture(600, &want);
  FileManifest m = parseRust("gen.rs", src);
  EXPECT_EQ(checkLines(m, src), "");
  EXPECT_EQ(names(m.symbols), want);
  // The same source with "\r\n" line ends. The line count does not change, as it counts only '\n',
  // and the names must come out without a stray '\r'.
  const std::string crlf = [&] {
    std::string s;
    for (char c : src) {
      if (c == '\n') s += '\r';
      s += c;
    }
    return s;
  }();
  FileManifest mc = parseRust("gen_crlf.rs", crlf);
  EXPECT_EQ(checkLines(mc, crlf), "");
  EXPECT_EQ(names(mc.symbols), want);
  // Cut anywhere (inside strings, comments, generics): broken trees, no
  // nameless symbols, every line inside the file.
  for (size_t cut = 1; cut < src.size(); cut += 997) {
    const std::string part = src.substr(0, cut);
    // Goes through the general parse entry with the language named, so the cut text takes the
    // route of ordinary files and not a direct call to the reader.
    FileManifest p = parseFileSource("cut.rs", "rust", part);
    ASSERT_EQ(checkLines(p, part), "") << "cut at " << cut;
  }
}

// The standard library's sources as the toolchain's rustdoc pages hold them.
std::string rustdocSourceRoot() {
  // The variable takes precedence over both installed places and is returned as given.
  if (const char* r = std::getenv("ZV_RUSTDOC_SRC")) return r;
  // Debian's rust-doc (scripts/setup installs it), else a rustup toolchain's.
  const fs::path debian = "/usr/share/doc/rust-doc/html/src";
  if (fs::is_directory(debian)) return debian;
  const char* home = std::getenv("HOME");
  const std::string base = std::string(home ? home : "/root") + "/.rustup/toolchains";
  std::error_code ec;
  // With the error code passed in, a missing toolchains directory gives an empty range instead of
  // an exception. The order of entries is unspecified, so with several toolchains any one that has
  // the pages may be used.
  for (const auto& tc : fs::directory_iterator(base, ec)) {
    const fs::path p = tc.path() / "share/doc/rust/html/src";
    if (fs::is_directory(p)) return p;
  }
  // An empty path tells the caller that no pages were found, and the test is then skipped.
  return {};
}

TEST(RustCorpus, StandardLibrarySampleFromRustdocPages) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0)
    ZV_SKIP_MISSING("python3") << "python3 is not installed";
  const std::string root = rustdocSourceRoot();
  if (root.empty())
    ZV_SKIP_MISSING("the Rust documentation (rust-doc)") << "no rustdoc source pages installed";
  const std::string out = std::string(ZV_BINARY_DIR) + "/rustsrc-sample";
  // Clears what an earlier run wrote, since the loop below counts every .rs file it finds there.
  fs::remove_all(out);
  const std::string cmd = "python3 '" + std::string(ZV_SOURCE_DIR) +
                          "/tools/rustsrc/rustdoc_sources.py' '" + root + "' '" + out +
                          "' --every 20 >/dev/null";
  // Once python3 and the pages are present, a failing script is a test failure and not a reason to
  // skip.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  size_t files = 0, symbols = 0, withSymbols = 0;
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    if (!e.is_regular_file() || e.path().extension() != ".rs") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    const std::string src = ss.str();
    FileManifest m = parseFileSource(e.path().string(), "rust", src);
    EXPECT_EQ(checkLines(m, src), "");
    files++;
    symbols += m.symbols.size();
    // Despite its name this also counts files that give only imports, such as one made up of
    // re-exports.
    if (!m.symbols.empty() || !m.imports.empty()) withSymbols++;
  }
  std::printf(
      "rust reader over %zu rustdoc source files: %zu top-level symbols, %zu files with symbols or "
      "imports\n",
      files, symbols, withSymbols);
  ASSERT_GT(files, 20u);
  // Multiplying before dividing keeps the integer arithmetic useful: 25 files give 225 / 10 = 22,
  // so at least 23 must have yielded something.
  EXPECT_GT(withSymbols, files * 9 / 10);
}

}  // namespace
}  // namespace zv::parsers
