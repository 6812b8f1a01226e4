#include "base/pathguard.h"

#include "base/privatefolders.h"
#include "base/protectedfiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing/state_env.h"
#include "base/text.h"
#include "platform/paths.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using zv::testing::TempDir;

void touch(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "x";
}

std::string chain(int n) {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += (i ? "/d" : "d");
  return s;
}

struct GuardFixture : ::testing::Test {
  TempDir tmp;
  std::string root;  // real path of <tmp>/proj
  std::string outside;
  void SetUp() override {
    fs::create_directories(tmp.sub("proj/src"));
    fs::create_directories(tmp.sub("outside"));
    root = evalRealPath(tmp.sub("proj")).value();
    outside = evalRealPath(tmp.sub("outside")).value();
  }
};

TEST_F(GuardFixture, EvalRealPathResolvesLinksAndMissingTails) {
  fs::create_directory_symlink(outside, root + "/out");
  EXPECT_EQ(evalRealPath(root + "/out/new/file.txt").value(), outside + "/new/file.txt");
  EXPECT_EQ(evalRealPath(root + "\\src\\.\\x").value(), root + "/src/x");

  // 63 missing elements take 64 rounds: resolved; 64 missing: too deep.
  auto ok = evalRealPath(root + "/" + chain(63));
  ASSERT_TRUE(ok.isOk()) << ok.message();
  EXPECT_EQ(ok.value(), root + "/" + chain(63));
  auto deep = evalRealPath(root + "/" + chain(64));
  ASSERT_FALSE(deep.isOk());
  EXPECT_EQ(deep.message(), "path too deep: " + root + "/" + chain(64));
}

TEST_F(GuardFixture, EvalRealPathFollowsDanglingLinksAndStopsLoops) {
  fs::create_symlink(outside + "/not-yet", root + "/dangling");
  EXPECT_EQ(evalRealPath(root + "/dangling").value(), outside + "/not-yet");
  EXPECT_EQ(evalRealPath(root + "/dangling/x").value(), outside + "/not-yet/x");
  fs::create_symlink(root + "/loop-b", root + "/loop-a");
  fs::create_symlink(root + "/loop-a", root + "/loop-b");
  auto loop = evalRealPath(root + "/loop-a/x");
  ASSERT_FALSE(loop.isOk());
  EXPECT_EQ(loop.message().rfind("path too deep: ", 0), 0u);
}

TEST_F(GuardFixture, ContainedPathTable) {
  fs::create_directory_symlink(outside, root + "/out");
  fs::create_directory_symlink(root + "/src", root + "/srclink");
  fs::create_symlink(outside + "/later.txt", root + "/dangling");
  struct Case {
    std::string rel;
    bool ok;
    std::string want;  // relative to root when ok
  };
  const std::vector<Case> cases = {
      {"a/b.txt", true, "a/b.txt"},  // a does not exist yet
      {"a\\b.txt", true, "a/b.txt"},
      {"  src/x.go ", true, "src/x.go"},
      {"src/../src/y", true, "src/y"},
      {"srclink/z", true, "srclink/z"},  // a link to a folder inside the project
      {chain(63), true, chain(63)},
      {chain(64), false, ""},  // "path too deep"
      {"..\\x", false, ""},
      {"../x", false, ""},
      {"a/../../x", false, ""},
      {"C:\\x", false, ""},
      {"/etc/passwd", false, ""},
      {"\\\\server\\share", false, ""},
      {".", false, ""},
      {"", false, ""},
      {"   ", false, ""},
      {"a/nul.txt", false, ""},
      {"CON ", false, ""},
      {"x/aux./y", false, ""},
      {"LPT3", false, ""},
      {"out/file", false, ""},  // a link out of the project
      {"dangling", false, ""},  // a dangling link out of the project
      {std::string("a\0b", 3), false, ""},
  };
  for (const auto& c : cases) {
    auto got = containedPath(root, c.rel);
    EXPECT_EQ(got.has_value(), c.ok) << "rel=" << c.rel;
    if (c.ok && got) {
      EXPECT_EQ(*got, root + "/" + c.want) << "rel=" << c.rel;
    }
  }
  EXPECT_FALSE(containedPath("", "a").has_value());
  // The root may be given with either separator and a trailing one.
  EXPECT_EQ(containedPath(root + "/", "a/b").value_or(""), root + "/a/b");
}

TEST_F(GuardFixture, ContainedPathIsCaseSensitive) {
  // A sibling that differs from the project folder only in letter case is
  // another folder.
  fs::create_directories(tmp.sub("Proj2"));
  fs::create_directories(tmp.sub("proj2"));
  std::string r = evalRealPath(tmp.sub("Proj2")).value();
  fs::create_directory_symlink(tmp.sub("proj2"), r + "/sib");
  EXPECT_FALSE(containedPath(r, "sib/x").has_value());
  EXPECT_TRUE(containedPath(r, "x").has_value());
}

TEST(PathGuard, PathWithinAndRelWithin) {
  EXPECT_TRUE(pathWithin("/a/b", "/a/b"));
  EXPECT_TRUE(pathWithin("/a/b/", "/a/b/c"));
  EXPECT_TRUE(pathWithin("\\a\\b", "/a/b/c"));
  EXPECT_FALSE(pathWithin("/a/b", "/a/bc"));
  EXPECT_FALSE(pathWithin("/a/b", "/A/b/c"));
  EXPECT_TRUE(pathWithin("/", "/x"));

  EXPECT_EQ(relWithin("/a/b", "/a/b/c/d").value_or("?"), "c/d");
  EXPECT_EQ(relWithin("/a/b", "/a/b").value_or("?"), ".");
  EXPECT_FALSE(relWithin("/a/b", "/a/c").has_value());
  EXPECT_FALSE(relWithin("/a/b", "/A/b/c").has_value());
}

TEST(PathGuard, ReservedNameComponents) {
  for (const char* p : {"nul", "NUL.txt", "a/com1.txt", "CON ", "aux.", "x\\prn\\y", "Lpt9.log"}) {
    EXPECT_TRUE(hasReservedNameComponent(p)) << p;
  }
  for (const char* p : {"console", "com0", "nullable/x", "a/b", "", "com10"}) {
    EXPECT_FALSE(hasReservedNameComponent(p)) << p;
  }
}

TEST(PathGuard, NormalizeProtectedPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {".", ""},
      {"  .\\Src\\Main.GO ", "src/main.go"},
      {"a//b/./c/", "a/b/c"},
      {"a/../.git/config", ".git/config"},
      {".env. ", ".env"},
      {"dir. /file.", "dir/file"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(normalizeProtectedPath(in), want) << in;
}

// normalizeProtectedPath as it was before paths already in normal shape were
// only lowered: every step for every path.
std::string referenceNormalize(std::string_view path) {
  std::string slashed(path);
  for (char& c : slashed)
    if (c == '\\') c = '/';
  std::string p = toLower(trimSpace(slashed));
  if (p.empty()) return std::string();
  p = platform::cleanPath(p);
  if (p.size() > 1 && p.rfind("./", 0) == 0) p.erase(0, 2);
  std::string out;
  bool first = true;
  size_t i = 0;
  while (true) {
    size_t j = p.find('/', i);
    std::string_view seg =
        std::string_view(p).substr(i, j == std::string::npos ? std::string::npos : j - i);
    while (!seg.empty() && (seg.back() == ' ' || seg.back() == '.'))
      seg.remove_suffix(1);
    if (!first) out += '/';
    out.append(seg);
    first = false;
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

TEST(PathGuard, NormalizeProtectedPathAnswersAsTheReference) {
  for (const char* in : {"",
                         ".",
                         "..",
                         "a",
                         "A",
                         "src/Main.GO",
                         "a/b/c",
                         "/a/b",
                         "a/b/",
                         "a//b",
                         "./a",
                         "a/./b",
                         "a/../b",
                         "../a",
                         "a/..",
                         "a.",
                         "a./b",
                         "a /b",
                         "a/b ",
                         " a/b",
                         "\ta",
                         "a\t",
                         "a\tb/c",
                         "a\\b",
                         ".git/config",
                         ".env",
                         "..env",
                         "a/.hidden",
                         "a/...",
                         "x/.../y",
                         "a b/c d",
                         "\xC3\x84/x",
                         "a/\xC3\xA9",
                         "\xC2\xA0"
                         "a",
                         "a\xC2\xA0",
                         "bad\xFF/x",
                         "a\nb",
                         "a\rb\x01",
                         "-/_",
                         "A/B/C/D/E/F.TXT",
                         "a/b./c",
                         "a/b /c"}) {
    EXPECT_EQ(normalizeProtectedPath(in), referenceNormalize(in)) << in;
  }
}

TEST(PathGuard, ReadDenyRules) {
  const std::string git =
      "inside (or is) .git (it holds credentials, hooks and remote configuration)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".git/config", git},
      {"sub/.git", git},
      {".zorvane/settings.json",
       "inside .zorvane (Zorvane's own state and the verification command)"},
      {".env.local", "a .env file (it holds secrets)"},
      {".environment", "a .env file (it holds secrets)"},
      {"app/.env", "a .env file (it holds secrets)"},
      {"keys/server.PEM", "a private key or keystore"},
      {"home/id_ed25519", "an SSH private key"},
      {".npmrc", "a credentials file"},
      {"ios/App.mobileprovision", "[protected_path] a signing key or provisioning profile"},
      {"config/key.properties",
       "[protected_path] an Android signing configuration (keystore passwords)"},
      {"gcp/service-account-prod.json", "[protected_path] a service-account credential"},
      {"zorvane.usr", "a Zorvane credential file"},
      {".envs/dev.txt", ""},
      {".gitignore", ""},
      {"src/main.go", ""},
      {"id_rsa.pub", ""},
      {"", ""},
  };
  for (const auto& [p, reason] : cases) {
    EXPECT_EQ(protectedReadReason(p), reason) << p;
    EXPECT_EQ(indexingDenied(p), !reason.empty()) << p;
  }
}

TEST_F(GuardFixture, ReadDeniedReasonUsesExcludesAndLinks) {
  // No settings file: the default excludes apply, and nothing is written.
  EXPECT_EQ(readDeniedReason(root, "web/node_modules/x.js"),
            "excluded by this project's settings.json");
  EXPECT_FALSE(fs::exists(root + "/.zorvane"));
  EXPECT_EQ(readDeniedReason(root, "src/main.go"), "");

  // A file reached through a link is refused for its real place.
  touch(root + "/.git/config");
  fs::create_symlink(root + "/.git/config", root + "/innocent.txt");
  EXPECT_EQ(readDeniedReason(root, "innocent.txt"),
            "inside (or is) .git (it holds credentials, hooks and remote configuration)");

  // The project's own exclude list replaces the defaults.
  touch(root + "/.zorvane/settings.json");
  std::ofstream(root + "/.zorvane/settings.json") << R"({"include":["*"],"exclude":["gen/**"]})";
  EXPECT_EQ(projectReadExcludes(root), std::vector<std::string>{"gen/**"});
  EXPECT_EQ(readDeniedReason(root, "node_modules/x.js"), "");
  EXPECT_EQ(readDeniedReason(root, "gen/a.go"), "excluded by this project's settings.json");
}

// A private key is known by its text as well as by its name.
TEST(PathGuard, PrivateKeyText) {
  struct Case {
    std::string text;
    bool key;
  } cases[] = {
      {"-----BEGIN PRIVATE KEY-----\nMIIE\n", true},
      {"-----BEGIN RSA PRIVATE KEY-----\n", true},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\n", true},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----\n", true},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----\n", true},
      {"config = 1\nkey: |\n  -----BEGIN EC PRIVATE KEY-----\n", true},  // inside a file
      {"-----BEGIN CERTIFICATE-----\n", false},
      {"-----BEGIN PUBLIC KEY-----\n", false},
      {"-----BEGIN RSA\nPRIVATE KEY-----\n", false},  // not one line
      {"// the PEM header is -----BEGIN ", false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(privateKeyTextReason(c.text).empty(), !c.key) << c.text;
}

// The read rule of the views that show files whatever the index holds: the
// same as readDeniedReason without the excludes, the text rule included.
TEST_F(GuardFixture, SecretDeniedReasonAndTheTextRule) {
  touch(root + "/build/out.txt");
  touch(root + "/.env.staging");
  fs::create_directories(root + "/ops");
  std::ofstream(root + "/ops/deploy_key") << "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n";
  std::ofstream(root + "/src/plain.txt") << "-----BEGIN CERTIFICATE-----\n";
  fs::create_symlink(root + "/ops/deploy_key", root + "/src/link.txt");
  EXPECT_EQ(readDeniedReason(root, "build/out.txt"), "excluded by this project's settings.json");
  EXPECT_EQ(secretDeniedReason(root, "build/out.txt"), "");
  EXPECT_EQ(secretDeniedReason(root, ".env.staging"), "a .env file (it holds secrets)");
  EXPECT_EQ(secretDeniedReason(root, "gone/.env"), "a .env file (it holds secrets)");
  EXPECT_EQ(readDeniedReason(root, "ops/deploy_key"), kPrivateKeyTextReason);
  EXPECT_EQ(secretDeniedReason(root, "ops/deploy_key"), kPrivateKeyTextReason);
  EXPECT_EQ(secretDeniedReason(root, "src/link.txt"), kPrivateKeyTextReason);
  EXPECT_EQ(secretDeniedReason(root, "src/plain.txt"), "");
  EXPECT_EQ(secretDeniedReason(root, "src/missing.txt"), "");
  // A file that may not be read may not be changed either.
  EXPECT_NE(writeDeniedAsUnreadable("file_edit", root, "ops/deploy_key", true), "");
}

// The link rule and the one project reader: a path reached through a link
// (of the file or of a folder on the way) is refused when its real place
// lies outside or may not be read; the spelling is the caller's to check.
// A state folder that lies in a project is never read from it: as spelled,
// through a link inside the project, or by the project reader.
TEST_F(GuardFixture, StateFolderInsideAProjectIsRefused) {
  touch(root + "/state/zorvane.signin");
  touch(root + "/src/a.go");
  fs::create_directory_symlink(root + "/state", root + "/st");
  fs::create_directory_symlink(root, tmp.sub("projlink"));
  setPrivateFolders({tmp.sub("projlink") + "/state"});  // spelled through a link
  struct Row {
    const char* rel;
    bool refused;
  };
  for (const Row& r : std::vector<Row>{{"state/zorvane.signin", true},
                                       {"./state/../state/zorvane.signin", true},
                                       {"state", true},
                                       {"st/zorvane.signin", true},
                                       {"src/a.go", false},
                                       {"statefile", false}}) {
    EXPECT_EQ(readDeniedReason(root, r.rel) == kPrivateFolderReason, r.refused) << r.rel;
  }
  // The project reader follows the same rule for a link's real place.
  auto read = readProjectFile(root, "st/zorvane.signin", 1024);
  EXPECT_FALSE(read.isOk());
  EXPECT_TRUE(readProjectFile(root, "src/a.go", 1024).isOk());
  // A project beside the state folder is not touched by the rule.
  EXPECT_EQ(readDeniedReason(outside, "state/zorvane.signin"), "");
  setPrivateFolders({});
  EXPECT_EQ(readDeniedReason(root, "state/zorvane.signin"), "");
}

TEST_F(GuardFixture, LinkRuleAndProjectReader) {
  std::ofstream(root + "/.env") << "SECRET_TOKEN=abc";
  std::ofstream(root + "/src/ok.go") << "package ok";
  std::ofstream(outside + "/o.go") << "package o";
  fs::create_directories(root + "/.git");
  std::ofstream(root + "/.git/config") << "[core]";
  fs::create_symlink(root + "/.env", root + "/conf.py");
  fs::create_symlink(".env", root + "/envlink.txt");
  fs::create_symlink(root + "/.git", root + "/gitdir");
  fs::create_symlink(outside + "/o.go", root + "/out.go");
  fs::create_symlink("src/ok.go", root + "/alias.go");
  struct Case {
    const char* rel;
    bool refused;
    const char* reason;  // part of the refusal
  } cases[] = {
      {"src/ok.go", false, ""},
      {"alias.go", false, ""},
      {".env", false, ""},  // the spelling itself is not the link rule's
      {"conf.py", true, ".env file"},
      {"envlink.txt", true, ".env file"},
      {"gitdir/config", true, ".git"},
      {"out.go", true, kLinkOutsideReason},
      {"../outside/o.go", true, kLinkOutsideReason},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    std::string why = linkedPlaceDeniedReason(root, c.rel);
    EXPECT_EQ(!why.empty(), c.refused) << why;
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    EXPECT_EQ(readablePath(root, c.rel).has_value(), !c.refused);
    auto read = readProjectFile(root, c.rel, 1024);
    EXPECT_EQ(read.isOk(), !c.refused) << read.message();
  }
  EXPECT_EQ(readProjectFile(root, "alias.go", 1024).value(), "package ok");
  EXPECT_FALSE(readProjectFile(root, "alias.go", 4).isOk());
  EXPECT_EQ(readProjectFile(root, "alias.go", 4, true).value(), "pack");
}

// The per-search resolver answers as readablePath followed by stat, for
// plain files, links to files and folders inside and outside, links into
// refused places, dangling links, missing files, folders and refused
// spellings; the root itself is reached through a link as well.
TEST_F(GuardFixture, ReadableFilesAnswersAsReadablePathAndStat) {
  std::ofstream(root + "/.env") << "SECRET_TOKEN=abc";
  std::ofstream(root + "/src/ok.go") << "package ok";
  std::ofstream(outside + "/o.go") << "package o";
  fs::create_directories(root + "/.git");
  fs::create_directories(root + "/deep/er/st");
  std::ofstream(root + "/deep/er/st/f.go") << "package f";
  std::ofstream(root + "/.git/config") << "[core]";
  fs::create_symlink(root + "/.env", root + "/conf.py");
  fs::create_symlink(".env", root + "/envlink.txt");
  fs::create_symlink(root + "/.git", root + "/gitdir");
  fs::create_symlink(outside + "/o.go", root + "/out.go");
  fs::create_symlink("src/ok.go", root + "/alias.go");
  fs::create_directory_symlink(outside, root + "/outdir");
  fs::create_directory_symlink(root + "/deep/er", root + "/er");
  fs::create_directory_symlink(root + "/.git", root + "/src/g");
  fs::create_symlink(outside + "/later.go", root + "/dangling.go");
  fs::create_directory_symlink(root, tmp.sub("rootlink"));
  std::ofstream(root + "/src/b.go") << "package b";
  std::ofstream(root + "/src/aux.go") << "package aux";
  std::ofstream(root + "/src/console.go") << "package console";
  fs::create_directories(root + "/Nul.d");
  std::ofstream(root + "/Nul.d/n.go") << "package n";
  std::ofstream(root + "/top.go") << "package top";
  const char* rels[] = {"src/ok.go",
                        "src/b.go",
                        "src/aux.go",
                        "src/console.go",
                        "Nul.d/n.go",
                        "top.go",
                        "src/ok.go ",
                        "src/ok.go.",
                        "src\\ok.go",
                        "C:/src/ok.go",
                        "alias.go",
                        ".env",
                        "conf.py",
                        "envlink.txt",
                        "gitdir/config",
                        "out.go",
                        "../outside/o.go",
                        "outdir/o.go",
                        "er/st/f.go",
                        "deep/er/st/f.go",
                        "src/g/config",
                        "dangling.go",
                        "missing.go",
                        "src",
                        "src/",
                        "./src//ok.go",
                        " src/ok.go ",
                        "",
                        ".",
                        "src/../alias.go",
                        "/etc/passwd",
                        "src/CON.go",
                        "deep/er/../er/st/f.go",
                        ".git/config",
                        "er/st/../../alias.go"};
  for (const std::string& r : {root, tmp.sub("rootlink"), " " + root + "/ "}) {
    ReadableFiles files(r);
    ReadableFiles prepared(r);
    // Files of one folder one after the other, a refused one first.
    prepared.prepare({"src/aux.go", "src/b.go", "src/ok.go", "deep/er/st/f.go", "er/st/f.go",
                      "outdir/o.go", "src/g/x", "top.go", "Nul.d/n.go"});
    // Then from the folder table; then prepared; then both through a
    // cursor that follows the list from folder to folder.
    for (int pass = 0; pass < 5; ++pass) {
      ReadableFiles& asked = pass == 2 || pass == 4 ? prepared : files;
      FolderCursor cursor;
      FolderCursor* at = pass >= 3 ? &cursor : nullptr;
      for (const char* rel : rels) {
        SCOPED_TRACE(r + " | " + rel + " | pass " + std::to_string(pass));
        std::optional<std::string> want = readablePath(r, rel);
        struct stat sb {};
        const bool statOk = want && ::stat(want->c_str(), &sb) == 0;
        std::optional<ReadableFileStat> got = asked.stat(rel, at);
        ASSERT_EQ(got.has_value(), statOk);
        if (!got) continue;
        EXPECT_EQ(got->path, *want);
        EXPECT_EQ(got->regular, S_ISREG(sb.st_mode));
        EXPECT_EQ(got->size, static_cast<int64_t>(sb.st_size));
        EXPECT_EQ(got->modNs,
                  static_cast<int64_t>(sb.st_mtim.tv_sec) * 1000000000LL + sb.st_mtim.tv_nsec);
        // The opening road answers the same, with the file open.
        std::optional<ReadableFileStat> opened = asked.open(rel, at);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(opened->path, got->path);
        EXPECT_EQ(opened->regular, got->regular);
        EXPECT_EQ(opened->size, got->size);
        EXPECT_EQ(opened->modNs, got->modNs);
        EXPECT_TRUE(opened->file.open());
        EXPECT_FALSE(got->file.open());
      }
    }
  }
}

// What one road refuses the other refuses: a file the listing saw as a
// plain file and that became a link before it is opened is judged as the
// link it now is, and the descriptor read is the file judged.
TEST_F(GuardFixture, ReadableFilesOpenJudgesTheFileItOpens) {
  fs::create_directories(root + "/src");
  std::ofstream(root + "/src/inside.go") << "package inside";
  std::ofstream(outside + "/o.go") << "package outside";
  std::ofstream(root + "/.env") << "SECRET_TOKEN=abc";
  auto bytes = [](const ReadableFileStat& st) {
    std::string out(static_cast<size_t>(st.size), '\0');
    EXPECT_EQ(::pread(st.file.fd(), out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  };
  struct Case {
    const char* name;
    std::string target;                  // the link the file becomes
    std::optional<std::string> content;  // what is read, none when refused
  } cases[] = {
      {"to_outside.go", outside + "/o.go", std::nullopt},
      {"to_inside.go", root + "/src/inside.go", "package inside"},
      {"to_inside_rel.go", "inside.go", "package inside"},
      {"to_secret.go", root + "/.env", std::nullopt},
      {"to_nothing.go", root + "/src/gone.go", std::nullopt},
  };
  for (const auto& c : cases)
    std::ofstream(root + "/src/" + c.name) << "package plain";
  ReadableFiles files(root);
  std::vector<std::string> rels;
  for (const auto& c : cases)
    rels.push_back(std::string("src/") + c.name);
  files.prepare(std::vector<std::string_view>(rels.begin(), rels.end()));
  // With a cursor the files are opened by name in the folder held open:
  // judged the same way.
  FolderCursor cursor;
  for (const auto& c : cases) {
    for (FolderCursor* at : {static_cast<FolderCursor*>(nullptr), &cursor}) {
      SCOPED_TRACE(std::string(c.name) + (at ? " (cursor)" : ""));
      const std::string rel = std::string("src/") + c.name;
      fs::remove(root + "/" + rel);
      std::ofstream(root + "/" + rel) << "package plain";
      std::optional<ReadableFileStat> listed = files.open(rel, at);
      ASSERT_TRUE(listed && listed->regular);
      EXPECT_EQ(bytes(*listed), "package plain");
      fs::remove(root + "/" + rel);
      fs::create_symlink(c.target, root + "/" + rel);
      std::optional<ReadableFileStat> now = files.open(rel, at);
      std::optional<ReadableFileStat> stat = files.stat(rel, at);
      EXPECT_EQ(now.has_value(), c.content.has_value());
      EXPECT_EQ(stat.has_value(), c.content.has_value());
      EXPECT_EQ(readablePath(root, rel).has_value() && stat.has_value(), c.content.has_value());
      if (!now || !c.content) continue;
      EXPECT_EQ(now->path, *readablePath(root, rel));
      EXPECT_EQ(bytes(*now), *c.content);
      // A descriptor opened before the swap still reads the file it judged.
      EXPECT_EQ(bytes(*listed), "package plain");
    }
  }

  // The folder a cursor holds is the folder it judged: one moved away and
  // replaced by a link leading outside is not followed by the files asked
  // after it.
  fs::create_directories(root + "/held");
  std::ofstream(root + "/held/a.go") << "package held";
  std::ofstream(root + "/held/o.go") << "package held";
  FolderCursor held;
  std::optional<ReadableFileStat> first = files.open("held/a.go", &held);
  ASSERT_TRUE(first);
  EXPECT_EQ(bytes(*first), "package held");
  fs::rename(root + "/held", root + "/moved");
  fs::create_directory_symlink(outside, root + "/held");
  std::optional<ReadableFileStat> next = files.open("held/o.go", &held);
  ASSERT_TRUE(next);
  EXPECT_EQ(bytes(*next), "package held");
  // A new cursor (a later search) judges the folder as it is now.
  FolderCursor fresh;
  EXPECT_FALSE(files.open("held/o.go", &fresh));
  EXPECT_FALSE(ReadableFiles(root).open("held/o.go"));
}

TEST_F(GuardFixture, WriteDeniedAsUnreadable) {
  // A new file under a credential or key name is refused at creation.
  struct Created {
    const char* rel;
    bool refused;
  } created[] = {
      {".env", true},        {".env.local", true}, {"id_rsa", true}, {"keys/server.pem", true},
      {"src/new.go", false}, {"env.md", false},
  };
  for (const Created& c : created)
    EXPECT_EQ(!writeDeniedAsUnreadable("file_save", root, c.rel, false).empty(), c.refused)
        << c.rel;
  EXPECT_EQ(writeDeniedAsUnreadable("code_edit", root, ".env.local", false),
            "code_edit: .env.local cannot be created through Zorvane — its name makes it a .env "
            "file (it holds secrets), and a file Zorvane will not show you is a file it will not "
            "let you write. Nothing was written. Keep secrets and keys out of the files agents "
            "write; the project's owner creates such a file in their own editor.");
  fs::create_directories(root + "/keys");
  fs::create_symlink(root + "/keys/deploy.pem", root + "/notes.txt");
  EXPECT_NE(writeDeniedAsUnreadable("code_edit", root, "notes.txt", false), "");
  EXPECT_EQ(writeDeniedAsUnreadable("file_save", root, "src/a.go", true), "");
  EXPECT_EQ(writeDeniedAsUnreadable("code_edit", root, ".env", true),
            "code_edit: .env cannot be modified or removed through Zorvane — it is a .env file (it "
            "holds secrets), and a file Zorvane will not show you is a file it will not let you "
            "change. Nothing was read and nothing was written. If this file really has to change, "
            "the project's owner changes it in their own editor.");

  // The policy: a protected path refuses writes, data exclusion only reads.
  // It is handed the path as spelled, cleaned, and matches its normal form.
  std::vector<std::string> asked;
  setPolicyDeniedReason([&asked](const std::string&, const std::string& rel) -> PolicyDenial {
    asked.push_back(rel);
    std::string norm = normalizeProtectedPath(rel);
    // The kind is a field: a reads-only reason spelled like a protected path
    // still lets the write through, and the other way round.
    if (norm == "data/big.csv") return {"[data_excluded] data excluded from agents", true};
    if (norm == "data/small.csv") return {"[protected_path] spelled like a protection", true};
    if (norm == "data/other.csv") return {"[data_excluded] spelled like data", false};
    if (norm == "deploy.sh")
      return {"[protected_path] a path protected by this project's policy (deploy.sh)"};
    return {};
  });
  EXPECT_EQ(readDeniedReason(root, "data/big.csv"), "[data_excluded] data excluded from agents");
  EXPECT_EQ(writeDeniedAsUnreadable("file_save", root, "data/big.csv", true), "");
  EXPECT_EQ(writeDeniedAsUnreadable("file_save", root, "data/small.csv", true), "");
  EXPECT_NE(writeDeniedAsUnreadable("file_save", root, "data/other.csv", true), "");
  EXPECT_NE(
      writeDeniedAsUnreadable("file_save", root, "Deploy.sh", true).find("file_save: deploy.sh "),
      std::string::npos);
  EXPECT_EQ(asked.back(), "Deploy.sh");
  asked.clear();
  readDeniedReason(root, "./Data\\Big.CSV");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), "Data/Big.CSV");
  setPolicyDeniedReason(nullptr);
  EXPECT_EQ(readDeniedReason(root, "deploy.sh"), "");
}

TEST_F(GuardFixture, PhysicalProjectRel) {
  fs::create_directory_symlink(root + "/src", root + "/alias");
  EXPECT_EQ(physicalProjectRel(root, "alias/x.go").value_or("?"), "src/x.go");
  EXPECT_FALSE(physicalProjectRel(root, "src/x.go").has_value());  // same spelling
  fs::create_directory_symlink(outside, root + "/out");
  EXPECT_FALSE(physicalProjectRel(root, "out/x").has_value());  // lands outside
}

TEST(PathGuard, ProtectedFileTable) {
  const std::string gitReason =
      "a file inside (or the) .git \xE2\x80\x94 hooks and its own config run on git commands";
  struct Case {
    const char* path;
    std::string reason;
  } cases[] = {
      {".git/config", gitReason},
      {"sub/.git", gitReason},
      {".GIT/HOOKS/pre-commit", gitReason},
      {".git.", gitReason},
      {".gitignore", ""},
      {".github/dependabot.yml", ""},
      {"Jenkinsfile", "a Jenkins pipeline definition (Jenkins executes it directly)"},
      {"ci/sub/JENKINSFILE", "a Jenkins pipeline definition (Jenkins executes it directly)"},
      {"Jenkinsfile.bak", ""},
      {".github/workflows/ci.yml", "a CI workflow (it runs on the build servers)"},
      {".github/actions/x/action.yml",
       "a composite/reusable GitHub Action (it runs on the build servers, same as a workflow)"},
      {"a/.gitlab-ci.yml", "a CI pipeline definition"},
      {".circleci/config.yml", "a CircleCI pipeline config (it runs on CircleCI's build servers)"},
      {"azure-pipelines.yaml",
       "an Azure Pipelines CI definition (it runs on Azure's build servers)"},
      {"bitbucket-pipelines.yml",
       "a Bitbucket Pipelines CI definition (it runs on Bitbucket's build servers)"},
      {".travis.yml", "a Travis CI definition (it runs on Travis' build servers)"},
      {".husky/pre-commit",
       "a Husky git hook script (husky installs it as a git hook that runs on your next git "
       "command)"},
      {"src\\.vscode\\tasks.json", "an editor task definition (it runs commands)"},
      {"src/.vscode/tasks.json", "an editor task definition (it runs commands)"},
      {".vscode/launch.json", ""},
      {"deep/.p4config", "the Perforce workspace config (which server and workspace p4 uses)"},
      {"zorvane.cfg", "a Zorvane configuration file"},
      {"x/Zorvane.PRV", "a Zorvane configuration file"},
      {"zorvane.tok", ""},
      {".zorvane/settings.json", "Zorvane's own state directory"},
      {".zorvane", ""},
      {".zorvane-old/x", ""},
      {"./src/../.git/HEAD", gitReason},
      {"", ""},
      {"src/main.go", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(protectedFileReason(c.path), c.reason) << c.path;
    // These rows bind the person's own editor too.
    EXPECT_EQ(protectedFileReasonFor(c.path, Writer::person), c.reason) << c.path;
  }
}

TEST(PathGuard, HostConfigFilesBindAgentsOnly) {
  struct Case {
    const char* path;
    bool refused;
  } cases[] = {
      {".claude/settings.json", true},
      {".claude/settings.local.json", true},
      {"sub/.CLAUDE/Settings.Json", true},
      {".claude/agents/reviewer.md", false},
      {".mcp.json", true},
      {"pkg/.mcp.json", true},
      {"mcp.json", false},
      {".cursor/mcp.json", true},
      {".cursor/rules/x.mdc", true},
      {".gemini/settings.json", true},
      {".codex/config.toml", true},
      {".vscode/settings.json", true},
      {".vscode/launch.json", false},
      {".devcontainer/devcontainer.json", true},
      {".pre-commit-config.yaml", true},
      {"lefthook.yml", true},
      {".lefthook.yaml", true},
      {"lefthook-local.yml", true},
      {".githooks/pre-push", true},
      {".npmrc", true},
      {".yarnrc.yml", true},
      {".yarnrc", true},
      {".envrc", true},
      {".envrc.example", false},
      {".lfsconfig", true},
      {"docs/lfsconfig.md", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!protectedFileReason(c.path).empty(), c.refused) << c.path;
    EXPECT_EQ(protectedFileReasonFor(c.path, Writer::person), "") << c.path;
  }
  EXPECT_EQ(protectedFileReason(".mcp.json"),
            "an MCP server list (the host starts the commands it names)");
}

TEST_F(GuardFixture, ProtectedWriteRefusalAlsoThroughLinks) {
  const std::string tail =
      ". It would grant execution outside the project or let an agent authorise itself, so no "
      "answer from anyone unlocks it. Do the work in the source files instead, and if this file "
      "genuinely has to change, tell the human exactly what to edit and why.";
  EXPECT_EQ(protectedWriteRefusal(root, ".git/config"),
            "REFUSED: Zorvane will never let an agent write .git/config \xE2\x80\x94 it is a "
            "file inside (or the) .git \xE2\x80\x94 hooks and its own config run on git "
            "commands" +
                tail);
  EXPECT_EQ(protectedWriteRefusal(root, "src/main.go"), "");

  fs::create_directories(root + "/.git");
  fs::create_directory_symlink(root + "/.git", root + "/docs");
  EXPECT_EQ(protectedWriteRefusal(root, "docs/config"),
            "REFUSED: Zorvane will never let an agent write docs/config \xE2\x80\x94 it is a "
            "file inside (or the) .git \xE2\x80\x94 hooks and its own config run on git "
            "commands (the path physically lands at .git/config once links inside the project "
            "are resolved)" +
                tail);
  // A link that lands on an ordinary file is no reason.
  fs::create_directory_symlink(root + "/src", root + "/alias");
  EXPECT_EQ(protectedWriteRefusal(root, "alias/x.go"), "");
}

}  // namespace
}  // namespace zv
