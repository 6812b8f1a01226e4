// The parse entry: language detection, the 2 MiB cap, the dispatch, reading
// files safely, and the fault rule.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/log.h"
#include "parsers/cfamily.h"
#include "parsers/config.h"
#include "parsers/csharp.h"
#include "parsers/css.h"
#include "parsers/goast.h"
#include "parsers/golang.h"
#include "parsers/html.h"
#include "parsers/java.h"
#include "parsers/javascript.h"
#include "parsers/markdown.h"
#include "parsers/parse.h"
#include "parsers/pascal.h"
#include "parsers/php.h"
#include "parsers/python.h"
#include "parsers/razor.h"
#include "parsers/rust.h"
#include "parsers/sql.h"
#include "parsers/testing/readers.h"
#include "platform/testing/require.h"

namespace zv::parsers {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zv-parse-XXXXXX").string();
    // mkdtemp writes the name it chose over the X characters, so it needs a writable buffer, not a
    // literal.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code is used because a destructor must not throw. A file with
    // mode 0 can still be removed, since deleting needs rights on the folder and not on the file.
    fs::remove_all(path, ec);
  }
  std::string write(const std::string& name, const std::string& bytes) const {
    fs::path p = path / name;
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before its path is returned. Binary mode keeps them exactly as given, which the hash
    // comparisons need.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
};

// Collects the lines written to the log while alive.
struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  LogCapture() {
    setLogSink([this](std::string_view l) {
      std::lock_guard<std::mutex> lk(mu);
      lines.emplace_back(l);
    });
  }
  ~LogCapture() { setLogSink({}); }
};

// A Go source of exactly n bytes (n >= 40) with one function.
std::string goSourceOfSize(size_t n) {
  std::string s = "package p\n\nfunc F() {}\n\n//";
  // The text so far is 26 bytes and the closing line feed takes one, so n = 40 gets 13 filler
  // characters: 26 + 13 + 1. A smaller n than 27 would wrap the unsigned subtraction, hence the
  // lower bound on n.
  s.append(n - s.size() - 1, 'x');
  s += "\n";
  return s;
}

// The first rows go through the extension table entry by entry; the rest pin the path rules.
// "my.dir/file" has its dot in the folder and "Makefile" has none, so both give an empty name, and
// "a.py " fails because the trailing blank belongs to the extension.
TEST(DetectLanguage, ExtensionTable) {
  struct Case {
    const char* path;
    const char* lang;
  } cases[] = {
      {"a.c", "c"},
      {"a.h", "c"},
      {"a.cc", "cpp"},
      {"a.cpp", "cpp"},
      {"a.cxx", "cpp"},
      {"a.hh", "cpp"},
      {"a.hpp", "cpp"},
      {"a.hxx", "cpp"},
      {"a.cs", "csharp"},
      {"a.css", "css"},
      {"a.go", "go"},
      {"a.htm", "html"},
      {"a.html", "html"},
      {"A.java", "java"},
      {"a.js", "javascript"},
      {"a.mjs", "javascript"},
      {"a.cjs", "javascript"},
      {"a.json", "json"},
      {"a.md", "markdown"},
      {"a.markdown", "markdown"},
      {"a.pas", "pascal"},
      {"a.pp", "pascal"},
      {"a.dpr", "pascal"},
      {"a.php", "php"},
      {"a.py", "python"},
      {"a.razor", "razor"},
      {"a.rs", "rust"},
      {"a.sql", "sql"},
      {"a.svelte", "svelte"},
      {"a.ts", "typescript"},
      {"a.tsx", "typescript"},
      {"a.txt", "text"},
      {"a.vue", "vue"},
      {"a.yaml", "yaml"},
      {"a.yml", "yaml"},
      // Case, separators and odd names.
      {"README.MD", "markdown"},
      {"Main.PY", "python"},
      {"C:\\src\\Main.Go", "go"},
      {"dir/x.tar.go", "go"},
      {".md", "markdown"},
      {"Makefile", ""},
      {"my.dir/file", ""},
      {"my.dir\\file", ""},
      {"app.jsx", ""},
      {"a.", ""},
      {"", ""},
      {"a.py ", ""},
      {"a.cpp~", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detectLanguage(c.path), c.lang) << c.path;
}

// Most expectations below are computed with hashString itself and would follow any change to it.
// These literals fix the digest and its cut to 16 digits, so a change that would invalidate stored
// hashes fails here.
TEST(HashString, EmptyTextIsTheDigestOfZeroBytes) {
  EXPECT_EQ(hashString(""), "e3b0c44298fc1c14");
  EXPECT_EQ(hashString("abc"), "ba7816bf8f01cfea");
}

TEST(ParseFileSource, LanguageCases) {
  // An empty language is answered before anything is hashed, which is why even the hash is
  // missing.
  FileManifest m = parseFileSource("a/b", "", "x");
  EXPECT_EQ(m.language, "unknown");
  EXPECT_EQ(m.file, "a/b");
  EXPECT_EQ(m.sourceHash, "");

  m = parseFileSource("notes.txt", "text", "hello");
  EXPECT_EQ(m.language, "text");
  EXPECT_EQ(m.sourceHash, hashString("hello"));
  EXPECT_TRUE(m.symbols.empty());

  // A language name that no table knows is kept as the caller gave it. readerFor finds nothing for
  // it, so the result is hash-only and not "unknown", a word kept for an empty language and for
  // faults.
  m = parseFileSource("x.q", "klingon", "qapla");
  EXPECT_EQ(m.language, "klingon");
  EXPECT_EQ(m.sourceHash, hashString("qapla"));
  EXPECT_TRUE(m.symbols.empty() && m.imports.empty());

  m = parseFileSource("/p/x.go", "go", "package p\nimport \"os\"\nfunc F() {}\n");
  EXPECT_EQ(m.language, "go");
  EXPECT_EQ(m.file, "/p/x.go");
  EXPECT_EQ(m.imports, (std::vector<std::string>{"os"}));
  ASSERT_EQ(m.symbols.size(), 1u);
}

TEST(ParseFileSource, TwoMebibytesAreParsedOneByteMoreIsHashOnly) {
  const std::string atCap = goSourceOfSize(kMaxParseBytes);
  // Spelled as a number on purpose: 2 * 1024 * 1024. Raising or lowering the cap must be noticed
  // here, not just followed.
  ASSERT_EQ(atCap.size(), 2097152u);
  FileManifest m = parseFileSource("x.go", "go", atCap);
  EXPECT_EQ(m.language, "go");
  // The symbol is the proof that the reader ran, since a hash-only manifest would carry the same
  // language and hash.
  ASSERT_EQ(m.symbols.size(), 1u);
  EXPECT_EQ(m.symbols[0].name, "F");

  const std::string over = goSourceOfSize(kMaxParseBytes + 1);
  m = parseFileSource("x.go", "go", over);
  EXPECT_EQ(m.language, "go");
  EXPECT_TRUE(m.symbols.empty());
  // The hash covers all 2097153 bytes, not just the part below the cap.
  EXPECT_EQ(m.sourceHash, hashString(over));
}

TEST(ParseFile, ReadsDetectsAndCaps) {
  TempDir d;
  const std::string readme = d.write("README.MD", "# Title\n");
  FileManifest m = parseFile(readme);
  EXPECT_EQ(m.language, "markdown");
  EXPECT_EQ(m.file, readme);
  EXPECT_EQ(m.sourceHash, hashString("# Title\n"));

  EXPECT_EQ(parseFile(d.write("Main.PY", "x = 1\n")).language, "python");
  // These files exist and could be read, yet they get no hash: without a language parseFile
  // returns before it opens anything. The second name also makes write() create a folder with a
  // dot in it.
  for (const char* name : {"Makefile", "my.dir/file", "app.jsx"}) {
    m = parseFile(d.write(name, "x"));
    EXPECT_EQ(m.language, "unknown") << name;
    EXPECT_EQ(m.sourceHash, "") << name;
  }

  const std::string atCap = goSourceOfSize(kMaxParseBytes);
  // readSource asks for one byte more than the cap, meets the end of the file at 2097152 bytes and
  // so still hands the content to the reader.
  m = parseFile(d.write("big.go", atCap));
  ASSERT_EQ(m.symbols.size(), 1u);
  EXPECT_EQ(m.sourceHash, hashString(atCap));

  // Above the cap the hash is computed by streaming, the same hash.
  const std::string over = goSourceOfSize(3 * kMaxParseBytes + 12345);
  // The file has 3 * 2097152 + 12345 = 6303801 bytes. Its stat size is above the cap, so nothing
  // is read ahead and the loop hashes six pieces of 1 MiB, then one of 12345 bytes. The result
  // must equal the hash taken over the text in one go.
  m = parseFile(d.write("huge.go", over));
  EXPECT_EQ(m.language, "go");
  EXPECT_TRUE(m.symbols.empty());
  EXPECT_EQ(m.sourceHash, hashString(over));
}

TEST(ParseFile, WhatCannotBeReadKeepsTheLanguageWithoutAHash) {
  TempDir d;
  // Gone between listing and reading.
  FileManifest m = parseFile((d.path / "gone.go").string());
  // The first stat fails and leaves the read as Unreadable, so the language found from the name is
  // all the manifest has besides the path.
  EXPECT_EQ(m.language, "go");
  EXPECT_EQ(m.sourceHash, "");
  EXPECT_TRUE(m.symbols.empty());
  // A folder with an indexable name.
  fs::create_directories(d.path / "pkg.go");
  // The stat succeeds here, and it is the test for a regular file that turns the folder away.
  m = parseFile((d.path / "pkg.go").string());
  EXPECT_EQ(m.language, "go");
  EXPECT_EQ(m.sourceHash, "");
}

// A file we may not read (root reads everything: run as an ordinary account).
TEST(ParseFile, AnUnreadableFileKeepsTheLanguageWithoutAHash) {
  ZV_RUN_UNPRIVILEGED();
  TempDir d;
  const std::string p = d.write("secret.go", "package p\n");
  ::chmod(p.c_str(), 0);
  // A stat needs no right to read the file itself, so both the stat and the type test pass and it
  // is the open that fails.
  FileManifest m = parseFile(p);
  EXPECT_EQ(m.language, "go");
  EXPECT_EQ(m.sourceHash, "");
}

// Each file here has an extension with a reader, so only the type test in readSource keeps it from
// being read. A FIFO without a writer would hold up a plain open for reading, and the zero device
// never reaches an end of file.
TEST(ParseFile, SpecialFilesNeverBlock) {
  TempDir d;
  const std::string fifo = (d.path / "pipe.go").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A socket with an indexable name.
  const std::string sock = (d.path / "s.py").string();
  int sfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sfd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a small fixed array. A long temporary folder stops the test here instead of
  // overrunning the array, and the strict comparison leaves at least one zero byte from the
  // initialisation as the terminator.
  ASSERT_LT(sock.size(), sizeof(addr.sun_path));
  std::copy(sock.begin(), sock.end(), addr.sun_path);
  ASSERT_EQ(::bind(sfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  // A device with an indexable name.
  const std::string dev = (d.path / "zero.go").string();
  // stat follows the link and reports the character device behind it, so the link needs no
  // handling of its own.
  fs::create_symlink("/dev/zero", dev);

  for (const std::string& p : {fifo, sock, dev}) {
    SCOPED_TRACE(p);
    // The path is captured by value, so the task does not depend on the loop variable.
    auto fut = std::async(std::launch::async, [p] { return parseFile(p); });
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    FileManifest m = fut.get();
    EXPECT_EQ(m.sourceHash, "");
    EXPECT_TRUE(m.symbols.empty());
  }
  // Being turned away does not cost these files their language, which comes from the name alone.
  EXPECT_EQ(parseFile(fifo).language, "go");
  EXPECT_EQ(parseFile(sock).language, "python");
  EXPECT_EQ(parseFile(dev).language, "go");
  ::close(sfd);
}

TEST(ParseFile, AFileLargerThanItsStatSizeIsReadToItsEnd) {
  // Files of /proc report size 0 and still have content: what a file that
  // grew after the stat looks like.
  TempDir d;
  // The link supplies a name with a known extension, without which parseFile would not open the
  // file. Text has no reader, so the outcome is just the hash.
  const std::string link = (d.path / "maps.txt").string();
  fs::create_symlink("/proc/self/status", link);
  FileManifest m = parseFile(link);
  EXPECT_EQ(m.language, "text");
  // The content differs from read to read, so no exact hash can be expected. A full-length hash
  // that is not the one of empty text shows that reading went on past the reported size of 0.
  EXPECT_EQ(m.sourceHash.size(), 16u);
  EXPECT_NE(m.sourceHash, hashString(""));
}

// Takes the std::exception branch of describeFault, so the message given here must come back in
// the log line.
FileManifest faultingReader(std::string_view, std::string_view, std::string_view) {
  throw std::out_of_range("index 9 out of range");
}

// An int has no what(), so this one ends in the catch-all branch and its fixed text.
FileManifest oddFaultReader(std::string_view, std::string_view, std::string_view) {
  throw 42;
}

TEST(ParseEntry, AReaderFaultGivesUnknownAndOneErrorLine) {
  TempDir d;
  const std::string src = "package p\n";
  const std::string path = d.write("x.go", src);
  // The override lasts to the end of the test and so serves both entries below, each in a block
  // with its own LogCapture so that the line count starts at zero.
  ScopedReaderOverride fault("go", faultingReader);
  {
    LogCapture log;
    FileManifest m = parseFileSource(path, "go", src);
    EXPECT_EQ(m.language, "unknown");
    EXPECT_EQ(m.file, path);
    // parseFileSource still holds the caller's bytes when the reader fails and hashes them.
    // parseFile, in the next block, answers the same fault without a hash.
    EXPECT_EQ(m.sourceHash, hashString(src));
    EXPECT_TRUE(m.symbols.empty());
    ASSERT_EQ(log.lines.size(), 1u);
    // reportFault passes neither the program's prefix nor the line feed; both are expected from
    // the log itself.
    EXPECT_EQ(log.lines[0],
              "[zorvane] parser recovered from panic on " + path + ": index 9 out of range\n");
  }
  {
    LogCapture log;
    FileManifest m = parseFile(path);
    EXPECT_EQ(m.language, "unknown");
    EXPECT_EQ(m.sourceHash, "");
    EXPECT_EQ(log.lines.size(), 1u);
  }
  // A second override for another language may live beside the first, because the table is keyed
  // by language and the counter simply goes to 2.
  ScopedReaderOverride odd("python", oddFaultReader);
  {
    LogCapture log;
    FileManifest m = parseFileSource("y.py", "python", "x");
    EXPECT_EQ(m.language, "unknown");
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "[zorvane] parser recovered from panic on y.py: unknown fault\n");
  }
}

TEST(ParseEntry, LanguagesWithoutAReaderAreHashOnly) {
  EXPECT_NE(readerFor("go"), nullptr);
  EXPECT_EQ(readerFor("text"), nullptr);
  EXPECT_EQ(readerFor("klingon"), nullptr);
  // An empty name must find no reader either, since parseSourceLang can be called directly and
  // does not test for it.
  EXPECT_EQ(readerFor(""), nullptr);
  TempDir d;
  // The content is Go, but the extension decides: no symbol may be read from it.
  FileManifest m = parseFile(d.write("notes.txt", "func F() {}\n"));
  EXPECT_EQ(m.language, "text");
  EXPECT_EQ(m.sourceHash, hashString("func F() {}\n"));
  EXPECT_TRUE(m.symbols.empty());
}

TEST(ParseEntry, EveryReaderHasAVersionAndOnlyReadersHaveOne) {
  // A reader added without a version would leave the files it can now read
  // hash-only in existing indexes.
  const std::vector<std::string>& langs = knownLanguages();
  // The 35 extensions of the table fold into 21 names. A new language changes this number, which
  // leads whoever adds it to the version check below.
  EXPECT_EQ(langs.size(), 21u);
  EXPECT_TRUE(std::is_sorted(langs.begin(), langs.end()));
  for (const std::string& lang : langs) {
    // Checked in both directions: a reader needs a version of at least 1, and a language without a
    // reader must stay at 0, or its files would be read again for nothing.
    if (readerFor(lang) != nullptr)
      EXPECT_GE(readerVersion(lang), 1) << lang;
    else
      EXPECT_EQ(readerVersion(lang), 0) << lang;
  }
  EXPECT_EQ(readerVersion("klingon"), 0);
  EXPECT_EQ(readerVersion(""), 0);
  // Each pair shares one reader version constant, so raising it for one language also makes the
  // files of the other be read again.
  EXPECT_EQ(readerVersion("typescript"), readerVersion("javascript"));
  EXPECT_EQ(readerVersion("cpp"), readerVersion("c"));
}

TEST(Manifest, JsonLeavesOutEmptySymbolFields) {
  Symbol s;
  s.name = "F";
  s.kind = "function";
  // The line is written even when it is 0, while the other fields disappear when empty.
  EXPECT_EQ(symbolToJson(s).dump(), R"({"symbol":"F","kind":"function","line":0})");

  Symbol full;
  full.name = "Get";
  full.kind = "function";
  full.line = 3;
  full.params = {"k"};
  full.doc = "d";
  full.calls = {"a"};
  full.assigns = {"b"};
  full.valueHint = "v";
  full.hash = "h";
  // A nested symbol makes the round trip below go through the methods list as well.
  full.methods = {s};
  full.domain = "auth";
  full.securityRelated = true;
  full.intent = "i";
  full.file = "f";
  full.tags = {"t"};
  full.region = "r";
  full.qualified = "S.Get";
  full.parent = "S";
  full.depth = 1;
  full.endLine = 9;
  Json j = symbolToJson(full);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it)
    keys.push_back(it.key());
  // Compared as an ordered list, so a field written in another place fails as much as one that is
  // missing or renamed.
  EXPECT_EQ(keys, (std::vector<std::string>{"symbol",    "kind",    "line",    "params",
                                            "doc",       "calls",   "assigns", "value_hint",
                                            "hash",      "methods", "domain",  "security_related",
                                            "intent",    "file",    "tags",    "region",
                                            "qualified", "parent",  "depth",   "end_line"}));
  // Each field set above has a value other than its default, so one that is written but not read
  // back breaks the equality.
  EXPECT_EQ(symbolFromJson(j), full);

  FileManifest m;
  m.file = "x.go";
  m.language = "go";
  // Unlike a symbol, a manifest writes its lists and its hash even when they are empty.
  EXPECT_EQ(manifestToJson(m).dump(),
            R"({"file":"x.go","language":"go","imports":[],"symbols":[],"source_hash":""})");
  m.symbols = {full, s};
  m.imports = {"os"};
  EXPECT_EQ(manifestFromJson(manifestToJson(m)), m);
  // Wrong types read as empty, never throw.
  Json bad = Json::parse(R"({"symbol":5,"line":"x","methods":{},"tags":[1,"a"]})");
  // Fields are judged one by one: the number given as the name and the text given as the line fall
  // back to their defaults, while the tags list keeps "a" and drops the number beside it.
  Symbol b = symbolFromJson(bad);
  EXPECT_EQ(b.name, "");
  EXPECT_EQ(b.line, 0);
  EXPECT_EQ(b.tags, (std::vector<std::string>{"a"}));
  // An array where an object is expected gives a default manifest instead of an exception.
  EXPECT_EQ(manifestFromJson(Json::array()), FileManifest{});
}

// ---- every reader without a tree, and the dispatch to it -------------------

using Strings = std::vector<std::string>;

// A small unit: a class with a method, a routine declared and implemented.
const std::string kPascalUnit =
    "unit Shapes;\n"
    "interface\n"
    "uses SysUtils;\n"
    "type\n"
    "  TShape = class\n"
    "    procedure Draw;\n"
    "  end;\n"
    "function Area(W, H: Integer): Integer;\n"
    "implementation\n"
    "procedure TShape.Draw;\n"
    "begin\n"
    "end;\n"
    "function Area(W, H: Integer): Integer;\n"
    "begin\n"
    "  Result := W * H;\n"
    "end;\n"
    "end.\n";

using Reader = std::function<FileManifest(std::string_view, std::string_view, const ParseLimits&)>;
using LineReader = std::function<FileManifest(std::string_view, std::string_view)>;

// What a reader gives when no tree arrives within the budget.
enum class NoTreeGives {
  Bare,         // the hash-only manifest
  Nothing,      // its language and hash, no imports, no symbols
  LineReading,  // exactly what its line reader gives
};

// One reader and its input. `read` hides the differences between the readers' signatures, such as
// the language argument of the C family, and `gives` selects the comparison made after the call.
struct NoTreeCase {
  std::string path, lang, src;
  Reader read;
  NoTreeGives gives;
  LineReader lineReader;                          // for LineReading
  std::function<void(const FileManifest&)> more;  // the reader's own further checks
};

TEST(Readers, NoTreeWithinTheBudget) {
  const std::vector<NoTreeCase> cases = {
      {"x.c", "c", "#include <a.h>\nint x = {\nint f(void) {\n",
       [](auto p, auto s, auto& l) { return parseCFamily(p, s, "c", l); }, NoTreeGives::Nothing},
      {"p.json", "json", "{\"a\": 1}", [](auto p, auto s, auto& l) { return parseJSON(p, s, l); },
       NoTreeGives::Bare},
      {"p.yml", "yaml", "a: 1\n", [](auto p, auto s, auto& l) { return parseYAML(p, s, l); },
       NoTreeGives::Bare},
      {"s.cs", "csharp", "using A.B;\npublic class Slow {\n  public void Run() {}\n}\n",
       [](auto p, auto s, auto& l) { return parseCSharp(p, s, l); }, NoTreeGives::LineReading,
       [](auto p, auto s) { return parseCSharpFallback(p, s); },
       [](const FileManifest& m) {
         // ASSERT guards the indexing that follows. An end line of 0 marks the line reader's work,
         // as a tree would have supplied one.
         ASSERT_EQ(testing::names(m.symbols), Strings{"Slow"});
         EXPECT_EQ(m.symbols[0].endLine, 0);
         EXPECT_EQ(testing::names(m.symbols[0].methods), Strings{"Run"});
       }},
      {"s.css", "css", "@import 'a.css';\n:root {\n  --c: 1;\n}\n",
       [](auto p, auto s, auto& l) { return parseCSS(p, s, l); }, NoTreeGives::LineReading,
       [](auto p, auto s) { return parseCSSFallback(p, s); },
       [](const FileManifest& m) {
         EXPECT_EQ(m.imports, (Strings{"a.css"}));
         EXPECT_EQ(testing::briefs(m.symbols), (Strings{"selector :root 2-0", "variable --c 3-0"}));
       }},
      {"x.go", "go", "package p\nfunc F() {}\n",
       [](auto p, auto s, auto& l) { return parseGoFile(p, s, l); }, NoTreeGives::LineReading,
       nullptr,
       [](const FileManifest& m) {
         ASSERT_EQ(m.symbols.size(), 1u);
         EXPECT_EQ(m.symbols[0].endLine, 0);  // the line reader sets no end line
         // The hash covers the declaration's line without its line feed.
         EXPECT_EQ(m.symbols[0].hash, hashString("func F() {}"));
         // Below the reader, the Go syntax tree reports the budget it missed.
         testing::NoTree again;
         goast::ParseResult pr =
             goast::parseGoSource("package p\nfunc F() {}\n", "x.go", again.limits);
         EXPECT_FALSE(pr.hasTree);
         EXPECT_EQ(pr.error, kParseTimeoutError);
       }},
      {"p.html", "html", "<div data-id=\"x\" onclick=\"go()\"></div>\n",
       [](auto p, auto s, auto& l) { return parseHTML(p, s, l); }, NoTreeGives::LineReading,
       [](auto p, auto s) { return parseHTMLFallback(p, s); },
       [](const FileManifest& m) {
         EXPECT_EQ(testing::briefs(m.symbols), (Strings{"element #x 1-0", "handler go 1-0"}));
       }},
      {"S.java", "java", "import a.b;\nclass Slow { void m() {} }\n",
       [](auto p, auto s, auto& l) { return parseJava(p, s, l); }, NoTreeGives::Nothing},
      {"d.md", "markdown", "# Title\ntext\n  ##   Spaced  \n```\n# comment\n```\n",
       [](auto p, auto s, auto& l) { return parseMarkdown(p, s, l); }, NoTreeGives::LineReading,
       [](auto p, auto s) { return parseMarkdownFallback(p, s); },
       [](const FileManifest& m) {
         EXPECT_EQ(m.sourceHash,
                   hashString("# Title\ntext\n  ##   Spaced  \n```\n# comment\n```\n"));
         EXPECT_EQ(m.symbols.size(), 3u);
       }},
      {"s.pas", "pascal", kPascalUnit, [](auto p, auto s, auto& l) { return parsePascal(p, s, l); },
       NoTreeGives::Nothing},
      {"f.php", "php", "<?php\nuse A\\B;\nfunction f() {}\n",
       [](auto p, auto s, auto& l) { return parsePHP(p, s, l); }, NoTreeGives::Nothing},
      {"f.py", "python", "import os\ndef f():\n    return 1\n",
       [](auto p, auto s, auto& l) { return parsePython(p, s, l); }, NoTreeGives::LineReading,
       [](auto p, auto s) { return parsePythonFallback(p, s); },
       [](const FileManifest& m) {
         ASSERT_EQ(m.symbols.size(), 1u);
         EXPECT_EQ(m.symbols[0].endLine, 0);
         EXPECT_EQ(m.imports, (std::vector<std::string>{"os"}));
       }},
      // The C# tree of this block holds no type of the block's own, only the
      // wrapper; without a tree the line reading is flattened the same way.
      {"Pages/Go.razor", "razor", "@code {\n  public void Go() {}\n}\n",
       [](auto p, auto s, auto& l) { return parseRazor(p, s, l); }, NoTreeGives::LineReading,
       nullptr,
       [](const FileManifest& m) {
         // Both symbols are called "Go": the component takes its name from the file, the method
         // from the code block. The method's line is counted in the whole file, not from the start
         // of the block.
         ASSERT_EQ(testing::names(m.symbols), (Strings{"Go", "Go"}));
         EXPECT_EQ(testing::kinds(m.symbols), (Strings{"component", "method"}));
         EXPECT_EQ(m.symbols[1].line, 2);
         EXPECT_EQ(m.symbols[1].endLine, 0);
       }},
      {"n.rs", "rust", "use a::b;\nfn f() {}\n",
       [](auto p, auto s, auto& l) { return parseRust(p, s, l); }, NoTreeGives::Nothing, nullptr,
       [](const FileManifest& m) { EXPECT_EQ(m.file, "n.rs"); }},
      {"t.sql", "sql", "CREATE TABLE t (a int);\n",
       [](auto p, auto s, auto& l) { return parseSQL(p, s, l); }, NoTreeGives::Bare},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testing::NoTree noTree;
    FileManifest m = c.read(c.path, c.src, noTree.limits);
    switch (c.gives) {
      case NoTreeGives::Bare:
        // The whole manifest is compared here, whereas Nothing checks four fields and leaves room
        // for a reader that fills in others.
        EXPECT_EQ(m, hashOnlyManifest(c.path, c.lang, c.src));
        break;
      case NoTreeGives::Nothing:
        EXPECT_EQ(m.language, c.lang);
        EXPECT_EQ(m.sourceHash, hashString(c.src));
        EXPECT_TRUE(m.imports.empty());
        EXPECT_TRUE(m.symbols.empty());
        break;
      case NoTreeGives::LineReading:
        // Go and Razor name no line reader to compare with; for them the checks in `more` carry
        // the case.
        if (c.lineReader) EXPECT_EQ(m, c.lineReader(c.path, c.src));
        break;
    }
    // A failed ASSERT inside the callback leaves only the callback, so the remaining readers are
    // still tried.
    if (c.more) c.more(m);
  }
}

struct DispatchCase {
  std::string path, lang, src;
  std::function<void(const FileManifest&)> check;
};

TEST(Readers, TheParseEntryDispatchesToEachReader) {
  const std::string cSrc = "#include <x.h>\nint f(void) { return g(); }\n";
  const std::string jsSrc = "export function load(id) { return get(id); }\n";
  // Shared by the rows for C and C++. The call to g can only come from the body of f, so the check
  // needs a reader that looked inside the function.
  auto cFamily = [](const FileManifest& m) {
    EXPECT_EQ(m.imports, (Strings{"x.h"}));
    ASSERT_EQ(m.symbols.size(), 1u);
    EXPECT_EQ(m.symbols[0].calls, (Strings{"g"}));
  };
  auto javaScript = [](const FileManifest& m) {
    ASSERT_EQ(m.symbols.size(), 1u);
    EXPECT_EQ(m.symbols[0].name, "load");
    EXPECT_EQ(m.symbols[0].calls, std::vector<std::string>{"get"});
  };
  // "a.H" must be lowered to the C language. The rows for "/p/x" have no extension at all, which
  // shows that the language handed in decides and the path does not.
  const std::vector<DispatchCase> cases = {
      {"a.c", detectLanguage("a.c"), cSrc, cFamily},
      {"a.H", detectLanguage("a.H"), cSrc, cFamily},
      {"a.cc", detectLanguage("a.cc"), cSrc, cFamily},
      {"a.hpp", detectLanguage("a.hpp"), cSrc, cFamily},
      {"/p/x", "javascript", jsSrc, javaScript},
      {"/p/x", "typescript", jsSrc, javaScript},
      {"S.java", "java", "import a.b;\nclass Slow { void m() {} }\n",
       [](const FileManifest& m) { EXPECT_EQ(testing::names(m.symbols), Strings{"Slow"}); }},
      {"f.php", "php", "<?php\nuse A\\B;\nfunction f() {}\n",
       [](const FileManifest& m) { EXPECT_EQ(testing::names(m.symbols), Strings{"f"}); }},
      {"a/b.py", "python", "def f():\n    pass\n",
       [](const FileManifest& m) {
         // Equal to a direct call of the reader in every field, so the entry neither picks another
         // reader nor alters what it returns.
         EXPECT_EQ(m, parsePython("a/b.py", "def f():\n    pass\n"));
         EXPECT_EQ(m.symbols.size(), 1u);
       }},
      {"src/main.rs", "rust", "fn main() { run(); }\n",
       [](const FileManifest& m) {
         EXPECT_EQ(m, parseRust("src/main.rs", "fn main() { run(); }\n"));
         EXPECT_EQ(m.symbols.size(), 1u);
       }},
      {"t.sql", "sql", "CREATE TABLE t (a int);\n",
       [](const FileManifest& m) { EXPECT_EQ(m.symbols.size(), 1u); }},
      {"s.pas", "pascal", kPascalUnit,
       [](const FileManifest& m) {
         EXPECT_EQ(m, parsePascal("s.pas", kPascalUnit));
         // Area is declared and implemented but listed once, while the implementation of Draw
         // appears under its qualified name beside the class.
         EXPECT_EQ(testing::names(m.symbols), (Strings{"TShape", "Area", "TShape.Draw"}));
       }},
      {"a/package.json", "json", "{\"v\": 1}",
       [](const FileManifest& m) { EXPECT_EQ(m.symbols.size(), 1u); }},
      {"ci.yml", "yaml", "on: push\n",
       [](const FileManifest& m) { EXPECT_EQ(m.symbols.size(), 1u); }},
      {"a/App.vue", "vue", "<script>\nfunction f() {}\n</script>",
       [](const FileManifest& m) { EXPECT_EQ(m.symbols.size(), 2u); }},
      {"Pages/Counter.razor", "razor", "@code { void A() {} }\n",
       [](const FileManifest& m) {
         // "Counter" occurs nowhere in the source, so it has to come from the file name; "A" is
         // the method in the code block.
         EXPECT_EQ(testing::names(m.symbols), (Strings{"Counter", "A"}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.lang);
    FileManifest m = parseFileSource(c.path, c.lang, c.src);
    // A fault in the reader would have been swallowed and answered with "unknown", so this line is
    // what brings it to light.
    EXPECT_EQ(m.language, c.lang);
    EXPECT_GE(readerVersion(c.lang), 1);
    c.check(m);
  }
  // Neither the folders nor the last element contain a dot, so a standard C++ header named this
  // way gets no language and is left unread.
  EXPECT_EQ(detectLanguage("/usr/include/c++/12/vector"), "");
}

}  // namespace
}  // namespace zv::parsers
