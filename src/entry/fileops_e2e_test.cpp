// Agents' file delete, move and copy over REST on a running daemon, asked
// with curl: the refusals of the path guard and the folder walk, the confirm
// count, moves and copies, the audit rows, the identity rule for a dashboard
// session, a FIFO, and the body limit.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "entry/testing/daemonproc.h"
#include "platform/process.h"
#include "platform/testing/require.h"

namespace zv::entry {
namespace {

namespace fs = std::filesystem;
using daemontest::curlRequest;
using daemontest::Daemon;
using daemontest::Machine;

// Makes the parent folders first, because an ofstream creates the file but not the folder it lies
// in. Binary mode keeps the bytes as given, and an existing file is truncated.
void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Counts lines, not occurrences: two matches on one line add one. A file that cannot be opened
// gives 0.
size_t countLines(const std::string& path, const std::string& part) {
  std::ifstream f(path);
  size_t n = 0;
  for (std::string l; std::getline(f, l);)
    if (l.find(part) != std::string::npos) ++n;
  return n;
}

TEST(FileOpsRoute, EdgeCasesOverRest) {
  if (platform::findExecutable("curl").empty()) ZV_SKIP_MISSING("curl") << "curl not installed";
  Machine m;
  const std::string root = m.addProject();
  put(root + "/.git/config", "[core]\n");
  put(root + "/.github/workflows/ci.yml", "on: push\n");
  put(root + "/.husky/pre-commit", "npm test\n");
  // 201 files is one more than the threshold of 200 that the refusal below names.
  for (int i = 0; i < 201; ++i)
    put(root + "/big/f" + std::to_string(i) + ".txt", "x\n");
  put(root + "/linked/a.txt", "a\n");
  put(root + "/target.txt", "t\n");
  fs::create_directories(root + "/linked/sub");
  // A relative link target is resolved from the folder that holds the link: from linked/sub,
  // ../../target.txt is target.txt in the project root. The link therefore works, and the refusal
  // is about its being a link at all.
  fs::create_symlink("../../target.txt", root + "/linked/sub/link");
  put(root + "/config/app.yml", "a: 1\n");
  put(root + "/config/.env", "TOKEN=x\n");
  put(root + "/mv/src.txt", "source\n");
  put(root + "/mv/dst.txt", "destination\n");
  put(root + "/mv/other.txt", "other\n");
  // A plain open of a FIFO for reading blocks until a writer comes, and none comes here. The copy
  // case at the end of the table must still get an answer.
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0644), 0);

  Daemon d(m);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
  const std::string base = "http://127.0.0.1:" + m.port() + "/api/project/p1/";
  // A refusal by the tool is also status 200, with "ok" false, so one status check serves both
  // outcomes. A body that does not parse becomes an empty object, which the checks on "ok" and
  // "message" then fail.
  auto call = [&](const std::string& word, const std::string& body) {
    auto a = curlRequest("POST", base + word, body);
    EXPECT_EQ(a.status, 200) << word << " " << body << ": " << a.body;
    auto j = parseJSON(a.body);
    return j.isOk() ? j.value() : Json::object();
  };

  // ok is the expected flag of the answer; part needs to occur somewhere in its message and is not
  // the whole text.
  struct Case {
    const char* word;
    const char* body;
    bool ok;
    const char* part;
  };
  // The cases share one tree, so their order counts. The refused call with confirm_count 200 must
  // leave all 201 files for the next one, and the overwriting move leaves mv/dst.txt as the source
  // for the copy onto itself.
  const Case cases[] = {
      {"file-delete", R"({"path":".git","recursive":true})", false,
       "REFUSED: Zorvane will never let an agent write .git \xE2\x80\x94 it is a file inside"},
      {"file-delete", R"({"path":".github/workflows","recursive":true})", false,
       "REFUSED: Zorvane will not delete .github/workflows \xE2\x80\x94 it is a CI workflow"},
      {"file-delete", R"({"path":".husky","recursive":true})", false,
       "REFUSED: Zorvane will not delete .husky \xE2\x80\x94 it is a Husky git hook script"},
      {"file-delete", R"({"path":".github","recursive":true})", false,
       "file_delete: refusing to delete .github \xE2\x80\x94 it contains "
       ".github/workflows/ci.yml, which is protected: REFUSED: "},
      {"file-delete", R"({"path":"big","recursive":true})", false,
       "file_delete: big holds 201 files, over the 200-file threshold \xE2\x80\x94 nothing was "
       "deleted. Resend the SAME call with confirm_count:201"},
      {"file-delete", R"({"path":"big","recursive":true,"confirm_count":200})", false,
       "big holds 201 files"},
      {"file-delete", R"({"path":"big","recursive":true,"confirm_count":201})", true,
       "\xE2\x9C\x85 deleted big/ and its 201 file(s) (as 'otter')."},
      {"file-delete", R"({"path":"linked","recursive":true})", false,
       "file_delete: refusing to delete linked \xE2\x80\x94 symlink: linked/sub/link. Nothing was "
       "deleted."},
      {"file-delete", R"({"path":"config/","recursive":true})", false,
       "file_delete: refusing to delete config \xE2\x80\x94 it contains config/.env, which is "
       "protected: a .env file"},
      {"file-move", R"({"from":"mv/src.txt","to":"mv/dst.txt"})", false,
       "file_move: mv/dst.txt already exists \xE2\x80\x94 nothing was changed."},
      {"file-move", R"({"from":"mv/src.txt","to":"mv/dst.txt","overwrite":true})", true,
       "\xE2\x9C\x85 moved mv/src.txt \xE2\x86\x92 mv/dst.txt (as 'otter', both paths backed up"},
      {"file-move", R"({"from":"mv/other.txt","to":"fresh/deep/other.txt"})", true,
       "\xE2\x9C\x85 moved mv/other.txt \xE2\x86\x92 fresh/deep/other.txt"},
      {"file-copy", R"({"from":"config","to":"config2"})", false,
       "file_copy: config is a directory \xE2\x80\x94 these tools operate on ONE file per call."},
      {"file-copy", R"({"from":"mv/dst.txt","to":"./mv/dst.txt"})", false,
       "file_copy: 'from' and 'to' are the same path (mv/dst.txt) \xE2\x80\x94 nothing was "
       "changed."},
      {"file-move", R"({"from":"gone.txt","to":"g2.txt","run_id":"r-missing"})", false,
       "file_move: gone.txt does not exist \xE2\x80\x94 nothing was changed."},
      {"file-copy", R"({"from":"pipe","to":"pipe2"})", false, "file_copy: cannot read pipe: "},
  };
  for (const Case& c : cases) {
    std::string body = c.body;
    // Position 1 is just after the opening brace: {"path":"big"} becomes
    // {"agent":"otter","path":"big"}. The inserted text ends in a comma, so a body needs at least
    // one field of its own.
    body.insert(1, R"("agent":"otter",)");
    Json j = call(c.word, body);
    // The default is the opposite of what is expected, so an answer without "ok" fails for
    // refusals and successes alike.
    EXPECT_EQ(j.value("ok", !c.ok), c.ok) << c.body << ": " << j.dump();
    EXPECT_NE(j.value("message", "").find(c.part), std::string::npos) << c.body << ": " << j.dump();
    // Refusals must carry "paths" too. The assertion stops the test before the indexing below
    // reaches a missing field.
    ASSERT_TRUE(j.contains("paths")) << j.dump();
    // Matches only the accepted call; the one with confirm_count 200 has a different number after
    // the colon.
    if (std::string(c.body).find("confirm_count\":201") != std::string::npos) {
      EXPECT_EQ(j["paths"].size(), 201u);
      EXPECT_EQ(j["paths"][0], "big/f0.txt");
    }
    // Both ends of a move are reported, the source first.
    if (std::string(c.body).find("overwrite") != std::string::npos && c.ok)
      EXPECT_EQ(encodeJSON(j["paths"]), R"(["mv/src.txt","mv/dst.txt"])");
  }
  // Of the folders tried, only the confirmed one is gone. config/app.yml has no protection of its
  // own, yet it stays: one protected file inside stops the whole delete before anything is
  // removed.
  EXPECT_FALSE(fs::exists(root + "/big"));
  EXPECT_TRUE(fs::exists(root + "/.github/workflows/ci.yml"));
  EXPECT_TRUE(fs::exists(root + "/linked/a.txt"));
  EXPECT_TRUE(fs::exists(root + "/config/.env"));
  EXPECT_TRUE(fs::exists(root + "/config/app.yml"));
  EXPECT_TRUE(fs::exists(root + "/fresh/deep/other.txt"));
  std::ifstream moved(root + "/mv/dst.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), "source\n");
  const std::string audit = root + "/.zorvane/agent-audit.jsonl";
  // The quoted source path keeps the other successful move, of mv/other.txt, out of this count.
  EXPECT_EQ(countLines(audit, R"("path":"mv/src.txt","action":"move")"), 1u);
  // One row for each deleted file, not one for each call; a refused delete that logged such a row
  // would raise the number above 201.
  EXPECT_EQ(countLines(audit, R"("action":"delete")"), 201u);
  bool missingZip = false;
  // rfind with position 0 is a prefix test. The refused move of gone.txt named the run r-missing,
  // and a call that changes nothing must leave no entry for its run. The iterator throws if the
  // folder is absent, so the earlier successful calls have to run first.
  for (const auto& e : fs::directory_iterator(root + "/.zorvane/tasks"))
    if (e.path().filename().string().rfind("r-missing", 0) == 0) missingZip = true;
  EXPECT_FALSE(missingZip);

  // A dashboard session without an agent reaches the identity rule.
  const std::string cookie = daemontest::signInCookie(m.stateDir(), "http://127.0.0.1:" + m.port());
  ASSERT_FALSE(cookie.empty());
  auto dash = curlRequest("POST", base + "file-delete", R"({"path":"mv/dst.txt"})", {cookie});
  ASSERT_EQ(dash.status, 200) << dash.body;
  Json dj = parseJSON(dash.body).value();
  EXPECT_EQ(dj["ok"], false);
  EXPECT_EQ(dj["message"].get<std::string>().rfind("file_delete: agent required: pass agent=", 0),
            0u)
      << dash.body;
  EXPECT_TRUE(fs::exists(root + "/mv/dst.txt"));

  // 64 MiB and one byte: refused before it is read.
  const std::string bigBody = m.dir() + "/big.json";
  {
    std::ofstream f(bigBody, std::ios::binary);
    // The fixed text takes 27 bytes: 25 up to the opening quote of the path value and 2 for the
    // closing quote and brace. With 67108865 - 27 fill bytes the file is exactly one byte over the
    // limit. The inner scope closes the stream, so the size measured next is complete.
    f << R"({"agent":"otter","path":")" << std::string((size_t{64} << 20) + 1 - 27, 'x') << "\"}";
  }
  ASSERT_EQ(fs::file_size(bigBody), (size_t{64} << 20) + 1);
  // The leading @ is curl's notation for a body read from a file.
  auto big = curlRequest("POST", base + "file-delete", "@" + bigBody, {"X-Zorvane-Agent: otter"});
  EXPECT_EQ(big.status, 413) << big.body;
  EXPECT_NE(big.body.find("request body too large (max 67108864 bytes)"), std::string::npos)
      << big.body;
}

}  // namespace
}  // namespace zv::entry
