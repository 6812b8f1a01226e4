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
#include "parsers/parse.h"

namespace zv::parsers {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zv-parse-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string write(const std::string& name, const std::string& bytes) const {
    fs::path p = path / name;
    fs::create_directories(p.parent_path());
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
  s.append(n - s.size() - 1, 'x');
  s += "\n";
  return s;
}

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

TEST(HashString, EmptyTextIsTheDigestOfZeroBytes) {
  EXPECT_EQ(hashString(""), "e3b0c44298fc1c14");
  EXPECT_EQ(hashString("abc"), "ba7816bf8f01cfea");
}

TEST(ParseFileSource, LanguageCases) {
  FileManifest m = parseFileSource("a/b", "", "x");
  EXPECT_EQ(m.Language, "unknown");
  EXPECT_EQ(m.File, "a/b");
  EXPECT_EQ(m.SourceHash, "");

  m = parseFileSource("notes.txt", "text", "hello");
  EXPECT_EQ(m.Language, "text");
  EXPECT_EQ(m.SourceHash, hashString("hello"));
  EXPECT_TRUE(m.Symbols.empty());

  m = parseFileSource("x.q", "klingon", "qapla");
  EXPECT_EQ(m.Language, "klingon");
  EXPECT_EQ(m.SourceHash, hashString("qapla"));
  EXPECT_TRUE(m.Symbols.empty() && m.Imports.empty());

  m = parseFileSource("/p/x.go", "go", "package p\nimport \"os\"\nfunc F() {}\n");
  EXPECT_EQ(m.Language, "go");
  EXPECT_EQ(m.File, "/p/x.go");
  EXPECT_EQ(m.Imports, (std::vector<std::string>{"os"}));
  ASSERT_EQ(m.Symbols.size(), 1u);
}

TEST(ParseFileSource, TwoMebibytesAreParsedOneByteMoreIsHashOnly) {
  const std::string atCap = goSourceOfSize(kMaxParseBytes);
  ASSERT_EQ(atCap.size(), 2097152u);
  FileManifest m = parseFileSource("x.go", "go", atCap);
  EXPECT_EQ(m.Language, "go");
  ASSERT_EQ(m.Symbols.size(), 1u);
  EXPECT_EQ(m.Symbols[0].Symbol, "F");

  const std::string over = goSourceOfSize(kMaxParseBytes + 1);
  m = parseFileSource("x.go", "go", over);
  EXPECT_EQ(m.Language, "go");
  EXPECT_TRUE(m.Symbols.empty());
  EXPECT_EQ(m.SourceHash, hashString(over));
}

TEST(ParseFile, ReadsDetectsAndCaps) {
  TempDir d;
  const std::string readme = d.write("README.MD", "# Title\n");
  FileManifest m = parseFile(readme);
  EXPECT_EQ(m.Language, "markdown");
  EXPECT_EQ(m.File, readme);
  EXPECT_EQ(m.SourceHash, hashString("# Title\n"));

  EXPECT_EQ(parseFile(d.write("Main.PY", "x = 1\n")).Language, "python");
  for (const char* name : {"Makefile", "my.dir/file", "app.jsx"}) {
    m = parseFile(d.write(name, "x"));
    EXPECT_EQ(m.Language, "unknown") << name;
    EXPECT_EQ(m.SourceHash, "") << name;
  }

  const std::string atCap = goSourceOfSize(kMaxParseBytes);
  m = parseFile(d.write("big.go", atCap));
  ASSERT_EQ(m.Symbols.size(), 1u);
  EXPECT_EQ(m.SourceHash, hashString(atCap));

  // Above the cap the hash is computed by streaming, the same hash.
  const std::string over = goSourceOfSize(3 * kMaxParseBytes + 12345);
  m = parseFile(d.write("huge.go", over));
  EXPECT_EQ(m.Language, "go");
  EXPECT_TRUE(m.Symbols.empty());
  EXPECT_EQ(m.SourceHash, hashString(over));
}

TEST(ParseFile, WhatCannotBeReadKeepsTheLanguageWithoutAHash) {
  TempDir d;
  // Gone between listing and reading.
  FileManifest m = parseFile((d.path / "gone.go").string());
  EXPECT_EQ(m.Language, "go");
  EXPECT_EQ(m.SourceHash, "");
  EXPECT_TRUE(m.Symbols.empty());
  // A folder with an indexable name.
  fs::create_directories(d.path / "pkg.go");
  m = parseFile((d.path / "pkg.go").string());
  EXPECT_EQ(m.Language, "go");
  EXPECT_EQ(m.SourceHash, "");
  // A file we may not read (root reads everything, so only when not root).
  if (::geteuid() != 0) {
    const std::string p = d.write("secret.go", "package p\n");
    ::chmod(p.c_str(), 0);
    m = parseFile(p);
    EXPECT_EQ(m.Language, "go");
    EXPECT_EQ(m.SourceHash, "");
  }
}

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
  ASSERT_LT(sock.size(), sizeof(addr.sun_path));
  std::copy(sock.begin(), sock.end(), addr.sun_path);
  ASSERT_EQ(::bind(sfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  // A device with an indexable name.
  const std::string dev = (d.path / "zero.go").string();
  fs::create_symlink("/dev/zero", dev);

  for (const std::string& p : {fifo, sock, dev}) {
    SCOPED_TRACE(p);
    auto fut = std::async(std::launch::async, [p] { return parseFile(p); });
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    FileManifest m = fut.get();
    EXPECT_EQ(m.SourceHash, "");
    EXPECT_TRUE(m.Symbols.empty());
  }
  EXPECT_EQ(parseFile(fifo).Language, "go");
  EXPECT_EQ(parseFile(sock).Language, "python");
  EXPECT_EQ(parseFile(dev).Language, "go");
  ::close(sfd);
}

TEST(ParseFile, AFileLargerThanItsStatSizeIsReadToItsEnd) {
  // Files of /proc report size 0 and still have content: what a file that
  // grew after the stat looks like.
  TempDir d;
  const std::string link = (d.path / "maps.txt").string();
  fs::create_symlink("/proc/self/status", link);
  FileManifest m = parseFile(link);
  EXPECT_EQ(m.Language, "text");
  EXPECT_EQ(m.SourceHash.size(), 16u);
  EXPECT_NE(m.SourceHash, hashString(""));
}

FileManifest faultingReader(std::string_view, std::string_view, std::string_view) {
  throw std::out_of_range("index 9 out of range");
}

FileManifest oddFaultReader(std::string_view, std::string_view, std::string_view) {
  throw 42;
}

TEST(ParseEntry, AReaderFaultGivesUnknownAndOneErrorLine) {
  TempDir d;
  const std::string src = "package p\n";
  const std::string path = d.write("x.go", src);
  ScopedReaderOverride fault("go", faultingReader);
  {
    LogCapture log;
    FileManifest m = parseFileSource(path, "go", src);
    EXPECT_EQ(m.Language, "unknown");
    EXPECT_EQ(m.File, path);
    EXPECT_EQ(m.SourceHash, hashString(src));
    EXPECT_TRUE(m.Symbols.empty());
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0],
              "[zorvane] parser recovered from panic on " + path + ": index 9 out of range\n");
  }
  {
    LogCapture log;
    FileManifest m = parseFile(path);
    EXPECT_EQ(m.Language, "unknown");
    EXPECT_EQ(m.SourceHash, "");
    EXPECT_EQ(log.lines.size(), 1u);
  }
  ScopedReaderOverride odd("python", oddFaultReader);
  {
    LogCapture log;
    FileManifest m = parseFileSource("y.py", "python", "x");
    EXPECT_EQ(m.Language, "unknown");
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "[zorvane] parser recovered from panic on y.py: unknown fault\n");
  }
}

TEST(ParseEntry, LanguagesWithoutAReaderAreHashOnly) {
  EXPECT_NE(readerFor("go"), nullptr);
  EXPECT_EQ(readerFor("text"), nullptr);
  EXPECT_EQ(readerFor("klingon"), nullptr);
  EXPECT_EQ(readerFor(""), nullptr);
  TempDir d;
  FileManifest m = parseFile(d.write("notes.txt", "func F() {}\n"));
  EXPECT_EQ(m.Language, "text");
  EXPECT_EQ(m.SourceHash, hashString("func F() {}\n"));
  EXPECT_TRUE(m.Symbols.empty());
}

TEST(ParseEntry, EveryReaderHasAVersionAndOnlyReadersHaveOne) {
  // A reader added without a version would leave the files it can now read
  // hash-only in existing indexes.
  const std::vector<std::string>& langs = knownLanguages();
  EXPECT_EQ(langs.size(), 21u);
  EXPECT_TRUE(std::is_sorted(langs.begin(), langs.end()));
  for (const std::string& lang : langs) {
    if (readerFor(lang) != nullptr)
      EXPECT_GE(readerVersion(lang), 1) << lang;
    else
      EXPECT_EQ(readerVersion(lang), 0) << lang;
  }
  EXPECT_EQ(readerVersion("klingon"), 0);
  EXPECT_EQ(readerVersion(""), 0);
  EXPECT_EQ(readerVersion("typescript"), readerVersion("javascript"));
  EXPECT_EQ(readerVersion("cpp"), readerVersion("c"));
}

TEST(Manifest, JsonLeavesOutEmptySymbolFields) {
  Symbol s;
  s.Symbol = "F";
  s.Kind = "function";
  EXPECT_EQ(symbolToJson(s).dump(), R"({"symbol":"F","kind":"function","line":0})");

  Symbol full;
  full.Symbol = "Get";
  full.Kind = "function";
  full.Line = 3;
  full.Params = {"k"};
  full.Doc = "d";
  full.Calls = {"a"};
  full.Assigns = {"b"};
  full.ValueHint = "v";
  full.Hash = "h";
  full.Methods = {s};
  full.Domain = "auth";
  full.SecurityRelated = true;
  full.Intent = "i";
  full.File = "f";
  full.Tags = {"t"};
  full.Region = "r";
  full.Qualified = "S.Get";
  full.Parent = "S";
  full.Depth = 1;
  full.EndLine = 9;
  Json j = symbolToJson(full);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"symbol",    "kind",    "line",    "params",
                                            "doc",       "calls",   "assigns", "value_hint",
                                            "hash",      "methods", "domain",  "security_related",
                                            "intent",    "file",    "tags",    "region",
                                            "qualified", "parent",  "depth",   "end_line"}));
  EXPECT_EQ(symbolFromJson(j), full);

  FileManifest m;
  m.File = "x.go";
  m.Language = "go";
  EXPECT_EQ(manifestToJson(m).dump(),
            R"({"file":"x.go","language":"go","imports":[],"symbols":[],"source_hash":""})");
  m.Symbols = {full, s};
  m.Imports = {"os"};
  EXPECT_EQ(manifestFromJson(manifestToJson(m)), m);
  // Wrong types read as empty, never throw.
  Json bad = Json::parse(R"({"symbol":5,"line":"x","methods":{},"tags":[1,"a"]})");
  Symbol b = symbolFromJson(bad);
  EXPECT_EQ(b.Symbol, "");
  EXPECT_EQ(b.Line, 0);
  EXPECT_EQ(b.Tags, (std::vector<std::string>{"a"}));
  EXPECT_EQ(manifestFromJson(Json::array()), FileManifest{});
}

}  // namespace
}  // namespace zv::parsers
