// The project's file routes on a running daemon, asked with curl with and
// without the dashboard session of the sign-in link: the indexed files, the
// folder tree and its scopes, the editor's raw read and its save, git's
// ignored paths and the safe-folder entry, and one case of each agent door
// served beside them (file-edit, file-move, git-status, git-commit).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/files.h"
#include "entry/testing/daemonproc.h"
#include "platform/process.h"
#include "platform/testing/require.h"

namespace zv::entry {
namespace {

namespace fs = std::filesystem;
using daemontest::curlRequest;
using daemontest::Daemon;
using daemontest::Machine;
using nlohmann::json;
using namespace std::chrono_literals;

// An ofstream does not create missing folders, so they are made first. Binary mode matters to the
// tests that compare bytes and hashes.
void put(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

using zv::testing::slurp;

// An answer in two forms: body for the checks and text, the bytes as received, for failure
// messages.
struct Reply {
  int status = 0;
  json body;
  std::string text;
};

// Parsing runs with exceptions off. An answer that is not JSON gives a discarded value in body,
// while status and text stay usable.
Reply reply(const daemontest::CurlAnswer& a) {
  return {a.status, json::parse(a.body, nullptr, false), a.body};
}

// The paths of a tree answer's rows.
std::vector<std::string> paths(const json& tree) {
  // The order of the rows is kept, so comparing the result with a list also checks the sorting.
  // The answer must have "files", since a const json may not be indexed with a missing key.
  std::vector<std::string> out;
  for (const json& r : tree["files"])
    out.push_back(r["path"].get<std::string>());
  return out;
}

// Names below the folder that look like a temporary file of a save.
std::vector<std::string> temporaries(const std::string& root) {
  // The recursive iterator does not follow links to folders by default, so a link that leads back
  // up cannot trap it.
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.path().filename().string().find(".tmp-") != std::string::npos)
      out.push_back(e.path().string());
  return out;
}

// The first 16 hex digits of SHA-256 of the file's bytes, as python3 computes them.
std::string pythonHash(const std::string& path) {
  // A second implementation computes the expected value, so the test does not check the daemon's
  // hash with the daemon's own code. If the process cannot be run the result is empty, which no
  // 16-digit hash equals.
  platform::ProcessSpec s;
  s.argv = {"python3", "-c",
            "import hashlib,sys;print(hashlib.sha256(open(sys.argv[1],'rb').read())"
            ".hexdigest()[:16])",
            path};
  auto r = platform::runProcess(s);
  if (!r.isOk()) return "";
  std::string out = r.value().out;
  // print ends its output with a newline, which is not part of the hash.
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

// Each test first builds its folders, then calls start, and only then uses get and post, which
// need the running daemon and the cookie that start stores. Git runs from the tests and the daemon
// share the environment kept in m_.
class FilesRest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::findExecutable("curl").empty() || platform::findExecutable("git").empty())
      ZV_SKIP_MISSING("curl and git") << "curl or git not installed";
    // The configuration lies in the machine's own folder, so the settings of the account running
    // the tests have no influence and a test can read what was added to it. The variables must be
    // set before start hands m_ to the daemon.
    std::ofstream(m_.dir() + "/gitconfig")
        << "[user]\n\tname = Test Person\n\temail = test@example.com\n"
           "[init]\n\tdefaultBranch = main\n";
    m_.addEnv("GIT_CONFIG_GLOBAL", m_.dir() + "/gitconfig");
    m_.addEnv("GIT_CONFIG_NOSYSTEM", "1");
    base_ = "http://127.0.0.1:" + m_.port() + "/api/project/";
  }

  // Lists the folders as the projects p1, p2, ... and starts the daemon.
  // A disabled project is listed but not indexed.
  void start(const std::vector<std::string>& roots, const std::vector<bool>& disabled = {}) {
    std::ostringstream list;
    list << "{\"projects\":[";
    // With two roots and disabled {false, true} this lists p1 without the flag and p2 with
    // "disabled":true. A disabled list shorter than roots leaves the rest enabled. Paths are
    // written without JSON escaping, so they must hold no quotes or backslashes.
    for (size_t i = 0; i < roots.size(); ++i)
      list << (i ? "," : "") << "{\"id\":\"p" << i + 1 << "\",\"name\":\"n" << i + 1
           << "\",\"path\":\"" << roots[i] << "\""
           << (i < disabled.size() && disabled[i] ? ",\"disabled\":true}" : "}");
    list << "]}";
    // The list must be complete before the daemon is started in the next statement; the temporary
    // stream is closed at the semicolon.
    std::ofstream(m_.stateDir() + "/zorvane.projects.json") << list.str();
    d_ = std::make_unique<Daemon>(m_);
    ASSERT_TRUE(d_->waitReady()) << d_->out() << d_->err();
    // Signing in talks to the daemon, so it comes after waitReady. The result is a whole header
    // line, which get and post pass on unchanged.
    cookie_ = daemontest::signInCookie(m_.stateDir(), "http://127.0.0.1:" + m_.port());
    ASSERT_FALSE(cookie_.empty());
  }

  // With session false no cookie is sent, which is how the tests ask as a caller without a
  // sign-in.
  Reply get(const std::string& sub, bool session = true) {
    return reply(
        curlRequest("GET", base_ + sub, "",
                    session ? std::vector<std::string>{cookie_} : std::vector<std::string>{}));
  }
  // The body goes through dump and is therefore well-formed JSON; a test of malformed input has to
  // call curlRequest itself.
  Reply post(const std::string& sub, const json& body, bool session = true) {
    return reply(
        curlRequest("POST", base_ + sub, body.dump(),
                    session ? std::vector<std::string>{cookie_} : std::vector<std::string>{}));
  }

  // Runs in the machine's environment, so git reads the same configuration as the daemon does.
  // Standard error is merged into the output to show git's own reason when the check fails.
  std::string git(const std::string& dir, const std::vector<std::string>& args) {
    platform::ProcessSpec s;
    s.argv = {"git"};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.workDir = dir;
    s.env = m_.env();
    s.mergeStderr = true;
    s.timeout = 60s;
    auto r = platform::runProcess(s);
    EXPECT_TRUE(r.isOk() && r.value().ok()) << (r.isOk() ? r.value().out : r.message());
    return r.isOk() ? r.value().out : "";
  }

  // The values of one bucket of the project's sessions database.
  std::vector<std::string> bucket(const std::string& root, const std::string& name) {
    std::vector<std::string> out;
    for (auto& [k, v] : daemontest::mdbBucket(root + "/.zorvane/sessions.db", name))
      out.push_back(v);
    return out;
  }

  // Members are destroyed in reverse order, so the daemon goes before the machine it was started
  // on.
  Machine m_;
  std::unique_ptr<Daemon> d_;
  std::string base_, cookie_;
};

TEST_F(FilesRest, RawReadTreeAndFiles) {
  const std::string root = m_.dir() + "/proj";
  put(root + "/src/main.go", "package main\n\nfunc main() { helper() }\n\nfunc helper() {}\n");
  put(root + "/src/util.py", "def util(x):\n    return x + 1\n");
  // 3,000,000 bytes is over the editor's 2 MB limit, while the tree must still list the file.
  put(root + "/big.bin", std::string(3 * 1000 * 1000, 'b'));
  // None of the bytes E9, FF and FE forms valid UTF-8 here, so JSON cannot carry this content
  // unchanged.
  put(root + "/bad.txt", "caf\xE9 \xFF\xFE ok\n");
  put(root + "/config/.env", "TOKEN=x\n");
  put(root + "/node_modules/pkg/index.js", "x\n");
  put(root + "/loop/x.txt", "x\n");
  // The target is relative to loop, so the link leads to the project root itself. A walk that
  // followed it would come back to loop again and again.
  fs::create_symlink("..", root + "/loop/self");
  fs::create_symlink("src", root + "/dirlink");
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0644), 0);
  // A second project with one file more than a tree answer holds (disabled,
  // so that the daemon does not index it).
  const std::string many = m_.dir() + "/many";
  fs::create_directories(many + "/d");
  // 12001 files, one more than the 12000 rows at which the answer is cut.
  for (int i = 0; i < 12001; ++i)
    std::ofstream(many + "/d/f" + std::to_string(i));
  start({root, many}, {false, true});

  // file-raw: errors, then the bytes.
  struct {
    // The cases cover a path out of the root, a missing and a blank name (%20%20 is two spaces),
    // an unknown project, size, and kinds of file. The FIFO is answered as not found; opening it
    // for reading could wait for a writer that never comes.
    const char* query;
    int status;
    const char* error;
  } raws[] = {
      {"p1/file-raw?file=../outside.txt", 400, "file outside project root"},
      {"p1/file-raw", 400, "file parameter required"},
      {"p1/file-raw?file=%20%20", 400, "file parameter required"},
      {"p9/file-raw?file=src/main.go", 400, "project not found"},
      {"p1/file-raw?file=big.bin", 413, "file too large for the editor (max 2 MB)"},
      {"p1/file-raw?file=src", 400, "path is a directory"},
      {"p1/file-raw?file=pipe", 404, "file not found"},
      {"p1/file-raw?file=gone.txt", 404, "file not found"},
      {"p1/file-raw?file=config/.env", 403,
       "refused: config/.env is a .env file (it holds secrets)"},
  };
  for (const auto& c : raws) {
    // No cookie is sent: these errors, and the reads below, are answered without a session.
    Reply r = get(c.query, false);
    EXPECT_EQ(r.status, c.status) << c.query << ": " << r.text;
    // The default is empty, so an answer without an error text fails against every row.
    EXPECT_EQ(r.body.value("error", ""), c.error) << c.query;
  }
  for (const char* f : {"src/main.go", "bad.txt"}) {
    Reply r = get(std::string("p1/file-raw?file=") + f, false);
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body["file"], f);
    // The hash covers the bytes on disk, so it must match for bad.txt too, although the content
    // sent for that file is altered.
    EXPECT_EQ(r.body["hash"], pythonHash(root + "/" + f)) << f;
    EXPECT_EQ(r.body["size"], fs::file_size(root + "/" + f));
    EXPECT_EQ(r.body["mtime"].get<std::string>().size() >= 20, true) << r.text;
  }
  EXPECT_EQ(get("p1/file-raw?file=src/main.go").body["content"], slurp(root + "/src/main.go"));
  // Invalid UTF-8 comes back replaced: the content's hash differs from "hash".
  EXPECT_EQ(get("p1/file-raw?file=bad.txt").body["content"],
            "caf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD ok\n");

  // filetree: no scope lists files only, no excluded, denied or linked-into entries.
  Reply tree = get("p1/filetree", false);
  ASSERT_EQ(tree.status, 200) << tree.text;
  // Folders have no rows of their own here, and config is absent altogether because its one file
  // is denied. Links to folders appear as single entries and nothing below them is listed.
  EXPECT_EQ(paths(tree.body),
            (std::vector<std::string>{"bad.txt", "big.bin", "dirlink", "loop/self", "loop/x.txt",
                                      "pipe", "src/main.go", "src/util.py"}));
  EXPECT_EQ(tree.body["count"], 8);
  EXPECT_EQ(tree.body["capped"], false);
  EXPECT_FALSE(tree.body.contains("scope"));
  // A plain file's row has the path alone; "dir" and "ex" are left out, not sent as false.
  EXPECT_EQ(tree.body["files"][0], json({{"path", "bad.txt"}}));
  // An excluded folder is one row, and the file inside it is not listed. "git" is false because
  // the project is no repository.
  Reply ex = get("p1/filetree?scope=excluded");
  EXPECT_EQ(ex.body, json::parse(R"({"count":1,"files":[{"path":"node_modules","dir":true,
      "ex":true}],"capped":false,"scope":"excluded","git":false})"));
  Reply ig = get("p1/filetree?scope=ignored");
  EXPECT_EQ(ig.body, json::parse(R"({"count":0,"files":[],"capped":false,"scope":"ignored",
      "git":false})"));
  Reply all = get("p1/filetree?scope=all");
  // The 8 files plus the row for node_modules. In path order it follows bad.txt, big.bin, dirlink,
  // loop/self and loop/x.txt, which puts it at index 5.
  EXPECT_EQ(all.body["count"], 9);
  EXPECT_EQ(all.body["files"][5], json::parse(R"({"path":"node_modules","dir":true,"ex":true})"));
  // An unknown scope is treated like none: the answer is the same and has no "scope" field.
  EXPECT_EQ(get("p1/filetree?scope=other").body, tree.body);
  EXPECT_EQ(get("p9/filetree").status, 404);
  // "count" is the number of rows sent, not of files found: 12001 on disk give 12000 with "capped"
  // true.
  Reply capped = get("p2/filetree");
  EXPECT_EQ(capped.body["count"], 12000);
  EXPECT_EQ(capped.body["files"].size(), 12000u);
  EXPECT_EQ(capped.body["capped"], true);

  // files: the indexed files in path order, and one savings record.
  ASSERT_TRUE(daemontest::pollUntil(
      [&] {
        // Indexing goes on after the daemon reports ready, so the test waits until a symbol can be
        // seen. It polls outline and not files, because each served files answer would add to the
        // savings records counted below.
        auto a = get("p1/outline?file=src/util.py&agent=tester", false);
        return a.status == 200 && a.text.find("util") != std::string::npos;
      },
      30s));
  Reply files = get("p1/files");
  ASSERT_EQ(files.status, 200) << files.text;
  // big.bin, the links and the FIFO are in the tree but not in the index. src/main.go has 2
  // symbols, main and helper.
  EXPECT_EQ(files.body, json::parse(R"({"count":4,"files":[
      {"path":"bad.txt","language":"text","symbols":0},
      {"path":"loop/x.txt","language":"text","symbols":0},
      {"path":"src/main.go","language":"go","symbols":2},
      {"path":"src/util.py","language":"python","symbols":1}]})"));
  EXPECT_EQ(get("p9/files").status, 404);
  // Counts the stored records that name code_files, so that records of other kinds, such as one
  // from the outline polling, do not disturb the number.
  auto served = [&] {
    size_t n = 0;
    for (const std::string& v : bucket(root, "savings"))
      if (v.find("\"code_files\"") != std::string::npos) ++n;
    return n;
  };
  // The record may appear after the answer, hence the wait for the first one. The exact comparison
  // then shows that neither the one served request nor the unknown project added a second.
  EXPECT_TRUE(daemontest::pollUntil([&] { return served() >= 1; }, 10s));
  EXPECT_EQ(served(), 1u);
  // The command line's word over the same route.
  platform::ProcessResult cli = m_.runSync({"files", "p1", "--agent=tester"});
  EXPECT_EQ(cli.exitCode, 0) << cli.out << cli.err;
  EXPECT_NE(cli.out.find("src/util.py"), std::string::npos) << cli.out << cli.err;
}

TEST_F(FilesRest, EditorSave) {
  const std::string root = m_.dir() + "/proj";
  put(root + "/a.txt", "old\n");
  put(root + "/run.sh", "#!/bin/sh\n");
  ::chmod((root + "/run.sh").c_str(), 0755);
  put(root + "/owned.txt", "mine\n");
  // Only root can give a file to another account. Without root the save of owned.txt still runs,
  // but the owner is not compared.
  const bool asRoot = ::geteuid() == 0;
  if (asRoot) ASSERT_EQ(::chown((root + "/owned.txt").c_str(), 1234, 1234), 0);
  put(root + "/src/target.txt", "target\n");
  // Two links with opposite outcomes: link.txt stays inside the project and can be saved through,
  // while out.txt lies inside by name but leads outside and is refused.
  fs::create_symlink("src/target.txt", root + "/link.txt");
  put(m_.dir() + "/outside.txt", "outside\n");
  fs::create_symlink(m_.dir() + "/outside.txt", root + "/out.txt");
  put(root + "/.github/workflows/ci.yml", "on: push\n");
  put(root + "/hard.txt", "shared\n");
  fs::create_hard_link(root + "/hard.txt", root + "/hard2.txt");
  start({root});

  auto save = [&](const std::string& file, const std::string& content) {
    return post("p1/file-save", json{{"file", file}, {"content", content}});
  };
  // Reading needs no session, but saving does: without the cookie the answer is 401 and the file
  // keeps its content.
  EXPECT_EQ(post("p1/file-save", json{{"file", "a.txt"}, {"content", "x"}}, false).status, 401);
  EXPECT_EQ(slurp(root + "/a.txt"), "old\n");

  struct {
    const char* file;
    int status;
    const char* error;  // a part of the error text
  } refused[] = {
      {"gone.txt", 404, "file not found \xE2\x80\x94 the editor can only save existing files"},
      {"src", 404, "the editor can only save existing files"},
      {".github/workflows/ci.yml", 403, "CI workflow"},
      {"out.txt", 400, "file outside project root"},
      {"../outside.txt", 400, "file outside project root"},
      {"", 400, "file parameter required"},
  };
  for (const auto& c : refused) {
    // The content differs from what the files hold, so a refused save that still wrote would show
    // in the comparisons after the loop.
    Reply r = save(c.file, "new\n");
    EXPECT_EQ(r.status, c.status) << c.file << ": " << r.text;
    EXPECT_NE(r.body.value("error", "").find(c.error), std::string::npos) << c.file << r.text;
  }
  EXPECT_FALSE(fs::exists(root + "/gone.txt"));
  EXPECT_EQ(slurp(root + "/.github/workflows/ci.yml"), "on: push\n");
  EXPECT_EQ(slurp(m_.dir() + "/outside.txt"), "outside\n");
  EXPECT_EQ(post("p9/file-save", json{{"file", "a.txt"}, {"content", "x"}}).body["error"],
            "project not found");
  // A missing "content" is an error and not a save of an empty file.
  EXPECT_EQ(post("p1/file-save", json{{"file", "a.txt"}}).body["error"], "invalid JSON body");
  EXPECT_EQ(reply(curlRequest("POST", base_ + "p1/file-save", "{nope", {cookie_})).status, 400);

  // Saves: the bytes exactly, the mode, the owner, the link, the hard link.
  const std::string bytes = "line 1\r\n\xC3\xBC\xE2\x82\xAC\n\tend";
  Reply ok = save("a.txt", bytes);
  EXPECT_EQ(ok.status, 200) << ok.text;
  EXPECT_EQ(ok.body, json({{"ok", true}, {"bytes", bytes.size()}}));
  EXPECT_EQ(slurp(root + "/a.txt"), bytes);
  EXPECT_EQ(get("p1/file-raw?file=a.txt").body["content"], bytes);
  ASSERT_EQ(save("run.sh", "#!/bin/sh\necho hi\n").status, 200);
  struct stat st {};
  ASSERT_EQ(::stat((root + "/run.sh").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission, set-id and sticky bits, so a lost
  // execute bit would be seen.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(save("owned.txt", "still mine\n").status, 200);
  ASSERT_EQ(::stat((root + "/owned.txt").c_str(), &st), 0);
  if (asRoot) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 1234u);
  }
  ASSERT_EQ(save("link.txt", "through the link\n").status, 200);
  // The link itself must survive and its target take the new content; replacing link.txt by a
  // regular file would fail here.
  EXPECT_TRUE(fs::is_symlink(root + "/link.txt"));
  EXPECT_EQ(slurp(root + "/src/target.txt"), "through the link\n");
  // Both names share one file until this save. Writing in place would change hard2.txt as well, so
  // its old content shows that the save puts a new file under the name hard.txt.
  ASSERT_EQ(save("hard.txt", "changed\n").status, 200);
  EXPECT_EQ(slurp(root + "/hard.txt"), "changed\n");
  EXPECT_EQ(slurp(root + "/hard2.txt"), "shared\n");  // now a file of its own
  EXPECT_TRUE(temporaries(root).empty());

  // A body one byte over 64 MiB.
  const std::string bodyFile = m_.dir() + "/body.json";
  {
    std::string head = R"({"file":"a.txt","content":")";
    // The 2 is the closing quote and brace added after the fill. Whatever the length of head, the
    // sum is 64 MiB + 1 = 67108865 bytes.
    std::string body = head + std::string((size_t{64} << 20) + 1 - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(body.size(), (size_t{64} << 20) + 1);
    put(bodyFile, body);
  }
  platform::ProcessSpec s;
  // curl prints the body and then, through -w, a newline and the status code. One output thus
  // carries both, and the text after its last newline is the status.
  s.argv = {"curl",
            "-s",
            "-o",
            "-",
            "-w",
            "\n%{http_code}",
            "-X",
            "POST",
            "-H",
            cookie_,
            "-H",
            "Content-Type: application/json",
            "--data-binary",
            "@" + bodyFile,
            base_ + "p1/file-save"};
  s.timeout = 60s;
  auto big = platform::runProcess(s);
  ASSERT_TRUE(big.isOk());
  EXPECT_NE(big.value().out.find("request body too large (max 67108864 bytes)"), std::string::npos)
      << big.value().out.substr(0, 300);
  EXPECT_EQ(big.value().out.substr(big.value().out.rfind('\n') + 1), "413");
  // The refused body named a.txt, which must still hold the earlier save, with no temporary file
  // left behind.
  EXPECT_EQ(slurp(root + "/a.txt"), bytes);
  EXPECT_TRUE(temporaries(root).empty());
}

TEST_F(FilesRest, GitIgnoredAndSafeFolder) {
  const std::string repo = m_.dir() + "/repo";
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  put(repo + "/.gitignore", "*.log\nout/\n");
  put(repo + "/keep.txt", "k\n");
  put(repo + "/debug.log", "d\n");
  // Git by default quotes names with non-ASCII characters in its line output, and some commands
  // quote blanks too. The tree must show these names as they are on disk.
  put(repo + "/with blank.log", "b\n");
  put(repo + "/\xC3\xBCn\xC3\xAF.log", "u\n");
  put(repo + "/out/a.o", "o\n");
  put(repo + "/src/x.go", "package x\n");
  for (int i = 0; i < 5; ++i)
    put(repo + "/s" + std::to_string(i) + ".txt", "s\n");
  // Only the five s files are staged; the other files that are not ignored stay untracked.
  git(repo, {"add", "s0.txt", "s1.txt", "s2.txt", "s3.txt", "s4.txt"});
  // A repository owned by another account (needs root to make).
  const bool asRoot = ::geteuid() == 0;
  const std::string other = m_.dir() + "/other";
  fs::create_directories(other);
  git(other, {"init", "-q", "-b", "main"});
  put(other + "/f.txt", "f\n");
  if (asRoot) {
    // lchown acts on a link itself and not on its target. The iterator yields what is below the
    // folder but not the folder, which therefore changes hands separately.
    for (const auto& e : fs::recursive_directory_iterator(other))
      ASSERT_EQ(::lchown(e.path().c_str(), 1234, 1234), 0);
    ASSERT_EQ(::chown(other.c_str(), 1234, 1234), 0);
  }
  start({repo, other});

  Reply ig = get("p1/filetree?scope=ignored", false);
  ASSERT_EQ(ig.status, 200) << ig.text;
  // The ignored folder out is one row without its content. Rows are in byte order, so the name
  // starting with byte C3 comes after "with blank.log".
  EXPECT_EQ(ig.body, json::parse("{\"count\":4,\"files\":[{\"path\":\"debug.log\",\"ig\":true},"
                                 "{\"path\":\"out\",\"dir\":true,\"ig\":true},"
                                 "{\"path\":\"with blank.log\",\"ig\":true},"
                                 "{\"path\":\"\xC3\xBCn\xC3\xAF.log\",\"ig\":true}],"
                                 "\"capped\":false,\"scope\":\"ignored\",\"git\":true}"));
  Reply all = get("p1/filetree?scope=all");
  EXPECT_EQ(all.body["git"], true);
  EXPECT_EQ(paths(all.body),
            (std::vector<std::string>{".gitignore", "debug.log", "keep.txt", "out", "s0.txt",
                                      "s1.txt", "s2.txt", "s3.txt", "s4.txt", "src/x.go",
                                      "with blank.log", "\xC3\xBCn\xC3\xAF.log"}));
  for (const json& r : get("p1/filetree").body["files"]) {
    const std::string p = r["path"];
    EXPECT_NE(p.rfind(".git/", 0), 0u) << p;
    EXPECT_NE(p.rfind(".zorvane", 0), 0u) << p;
  }

  // The git doors served beside the files.
  Reply full = get("p1/git-status");
  ASSERT_EQ(full.body["staged"].size(), 5u) << full.text;
  // The expected "truncated" is worked out from the full answer: five staged entries with a cap of
  // 2 leave 3. The size is unsigned, so a list of two or fewer is given 0 and not subtracted from.
  size_t left = 0;
  for (const char* list : {"staged", "unstaged", "untracked"})
    left += full.body[list].size() > 2 ? full.body[list].size() - 2 : 0;
  Reply capped = get("p1/git-status?cap=2");
  EXPECT_EQ(capped.body["staged"].size(), 2u) << capped.text;
  EXPECT_EQ(capped.body["truncated"], left);
  EXPECT_EQ(capped.body["cap"], 2);
  EXPECT_EQ(get("p1/git-commit").status, 404);

  // git-safe-dir: the dashboard only; then git works in the other account's repository.
  Reply anon = post("p2/git-safe-dir", json::object(), false);
  EXPECT_EQ(anon.status, 401) << anon.text;
  EXPECT_EQ(slurp(m_.dir() + "/gitconfig").find("safe"), std::string::npos);
  // Placed this late so that a run without root still makes all the checks above.
  if (!asRoot) ZV_SKIP_MISSING("root") << "the other-account repository needs root";
  // Git refuses a repository owned by another account unless it is listed in safe.directory. The
  // daemon reports this as no git, with an error that holds the command to run.
  Reply before = get("p2/git-status");
  EXPECT_EQ(before.body["has_git"], false) << before.text;
  EXPECT_NE(
      before.body.value("error", "").find("git config --global --add safe.directory " + other),
      std::string::npos)
      << before.text;
  Reply added = post("p2/git-safe-dir", json::object());
  EXPECT_EQ(added.status, 200);
  // git config prints nothing when it succeeds, so both texts are empty.
  EXPECT_EQ(added.body, json({{"output", ""}, {"error", ""}})) << added.text;
  EXPECT_NE(slurp(m_.dir() + "/gitconfig").find("directory = " + other), std::string::npos)
      << slurp(m_.dir() + "/gitconfig");
  // The same daemon now gets an answer from git without a restart.
  Reply after = get("p2/git-status");
  EXPECT_EQ(after.body["has_git"], true) << after.text;
  EXPECT_FALSE(after.body.contains("error")) << after.text;
  EXPECT_EQ(after.body["untracked"][0]["path"], "f.txt") << after.text;
}

TEST_F(FilesRest, AgentDoors) {
  const std::string root = m_.dir() + "/proj";
  put(root + "/src/main.go", "package main\n\nfunc main() { helper() }\n\nfunc helper() {}\n");
  put(root + "/notes.txt", "n\n");
  start({root});
  // The edit must find helper already in the index; otherwise its change of signature could not be
  // noticed.
  ASSERT_TRUE(daemontest::pollUntil(
      [&] {
        auto a = get("p1/outline?file=src/main.go&agent=tester", false);
        return a.status == 200 && a.text.find("helper") != std::string::npos;
      },
      30s));

  // A dashboard session names no agent: the identity rule refuses, status 200.
  Reply anon = post("p1/file-edit", json{{"file", "notes.txt"}, {"content", "x"}});
  EXPECT_EQ(anon.status, 200);
  EXPECT_EQ(anon.body["ok"], false);
  EXPECT_NE(anon.body.value("message", "").find("file_edit"), std::string::npos) << anon.text;

  // otter changes a signature with a caller: a message for the other agents,
  // which comes first in badger's next answer.
  Reply edit = post("p1/file-edit", json::parse(R"({"file":"src/main.go","agent":"otter","edits":[
                        {"old":"func helper() {}","new":"func helper(n int) {}","expect":1}]})"),
                    false);
  ASSERT_EQ(edit.body["ok"], true) << edit.text;
  Reply move =
      post("p1/file-move",
           json{{"from", "notes.txt"}, {"to", "docs/notes.txt"}, {"agent", "badger"}}, false);
  ASSERT_EQ(move.body["ok"], true) << move.text;
  EXPECT_EQ(move.body["paths"], json({"notes.txt", "docs/notes.txt"}));
  const std::string msg = move.body["message"];
  // The waiting message opens badger's answer, and the result of the move follows it. If the
  // notice were missing, find would give npos, which is less than nothing, and the next check
  // would fail.
  EXPECT_EQ(msg.rfind("\xF0\x9F\x93\xAC 1 message(s) from other agents", 0), 0u) << msg;
  EXPECT_LT(msg.find("signature of helper changed by otter"), msg.find("moved notes.txt")) << msg;
  EXPECT_TRUE(fs::exists(root + "/docs/notes.txt"));
}

}  // namespace
}  // namespace zv::entry
