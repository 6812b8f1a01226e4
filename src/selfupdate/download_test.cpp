/*
 * Checks the update download at three levels: the checks on plain strings, whole fetches against a
 * python3 server on the loopback address, and fetches that never get an answer. The server and the
 * tests talk through files in a temporary directory: a test writes the next answer, runs the
 * fetch, then reads back the requests the server logged. Setting an answer also clears that log,
 * so it has to come before the fetch whose requests are counted. Attempts that never reach the
 * server show up in the library's log lines instead, which a capture object collects while it
 * lives.
 */
#include "selfupdate/download.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/signedreply.h"
#include "base/testing/poll.h"
#include "base/text.h"
#include "base/version.h"
#include "selfupdate/files.h"
#include "selfupdate/testing/helpers.h"

namespace zv::selfupdate {
namespace {

using Json = nlohmann::json;
using testing::TempDir;

// A file that is missing or cannot be opened gives "", the same as an empty one; the JSON parse in
// UpdateStub then yields a non-object and the stub counts as not started.
std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Looks every 25 ms for up to 60 s and is false if the file never appears. It tests existence
// alone, so the writer has to have the content complete by the time the name shows.
bool waitForFile(const std::string& p) {
  // python3 starts slowly on a busy machine
  return zv::testing::pollUntil([&] { return std::filesystem::exists(p); },
                                std::chrono::seconds(60), std::chrono::milliseconds(25));
}

// Builds the signed text by hand, label included, instead of using the library's constant, so a
// change to the label or the line order there fails these tests. The mode adds a line only when it
// is not empty: without one the text ends in the nonce, with no line feed after it.
std::string signedText(const std::string& user, const std::string& exe, const std::string& zip,
                       const std::string& build, const std::string& nonce,
                       const std::string& mode = "") {
  std::string t = "zorvane-selfupd-v1\n" + user + "\nlinux/amd64\n" + exe + "\n" + zip + "\n" +
                  build + "\n" + nonce;
  if (!mode.empty()) t += "\n" + mode;
  return t;
}

TEST(SelfUpdateVerify, DownloadAndSignatureChecks) {
  const std::string body = "0123456789";
  const std::string bodySha = sha256Hex(body);
  struct DL {
    std::string contentLength, sha, want;
  };
  // The body is 10 bytes. "12" is a truncation and "10" fits, while "0" is accepted as if no
  // length had been announced. "-12" and "twelve" become -1 in parseContentLength, which means
  // unknown. The announced hash may have spaces around it.
  for (const DL& c : std::vector<DL>{
           {"12", "", "truncated download: 10 bytes received, 12 announced by the server"},
           {"10", "", ""},
           {"0", "", ""},
           {"-12", "", ""},
           {"twelve", "", ""},
           {"", " " + bodySha + " ", ""},
           {"", std::string(64, 'a'),
            "checksum mismatch: got " + bodySha + ", server announced " + std::string(64, 'a')},
       }) {
    EXPECT_EQ(verifyDownload(body, parseContentLength(c.contentLength), c.sha).message(), c.want)
        << c.contentLength << " " << c.sha;
  }
  // An empty body is an error even when neither a length nor a hash was announced to compare it
  // with.
  EXPECT_EQ(verifyDownload("", -1, "").message(), "empty response body");
  // The first value is beyond the int64_t range (about 9.2e18) and must give -1, not a wrapped
  // number. The second is 256 MiB + 1, the default okBodyMax, and must come through exactly.
  EXPECT_EQ(parseContentLength("99999999999999999999"), -1);
  EXPECT_EQ(parseContentLength("268435457"), 268435457);

  const std::string exe = std::string(64, 'c'), zip = std::string(64, 'd');
  const std::string nonce = "0123456789abcdef0123456789abcdef";
  // All three texts are signed with one key, and the table below picks the signatures by position:
  // 0 plain, 1 with the mode "beta", 2 with an empty program hash.
  testing::Signed s = testing::signTexts({
      signedText("0", exe, zip, "b1", nonce),
      signedText("0", exe, zip, "b1", nonce, "beta"),
      signedText("0", "", zip, "b1", nonce),
  });
  ASSERT_EQ(s.signatures.size(), 3u);
  const std::string& key = s.publicKeyHex;
  const std::string& sig = s.signatures[0];
  std::string upperExe = exe, upperZip = zip;
  // The signed text holds the hashes in lower case, so the upper-case row can pass only if
  // verification lowers them before it builds the text.
  for (char& ch : upperExe)
    ch = 'C';
  for (char& ch : upperZip)
    ch = 'D';
  struct Sig {
    const char* what;
    std::string key, user, exe, zip, nonce, mode, sig, want;
  };
  const std::string noVerify = "the update's signature does not verify";
  const std::string unsigned_ = "the update is not signed by the server";
  // Most rows change one input against what was signed. A signature that is not Base64 or not 64
  // bytes long counts as "not signed", while a well-formed one over other data "does not verify".
  // Dropping two hex digits leaves the key a byte short. An empty program hash passes here when
  // signed so; it is the fetch that refuses it, as the "no program hash" case further down shows.
  for (const Sig& c : std::vector<Sig>{
           {"as signed", key, "0", exe, zip, nonce, "", sig, ""},
           {"hashes in upper case", key, "0", upperExe, upperZip, nonce, "", sig, ""},
           {"a line feed after the signature", key, "0", exe, zip, nonce, "", sig + "\n", ""},
           {"server mode signed", key, "0", exe, zip, nonce, "beta", s.signatures[1], ""},
           {"server mode not passed", key, "0", exe, zip, nonce, "", s.signatures[1], noVerify},
           {"an empty program hash signed", key, "0", "", zip, nonce, "", s.signatures[2], ""},
           {"another nonce", key, "0", exe, zip, std::string(32, 'f'), "", sig, noVerify},
           {"another user", key, "7", exe, zip, nonce, "", sig, noVerify},
           {"another archive", key, "0", exe, std::string(64, 'e'), nonce, "", sig, noVerify},
           {"63 signature bytes", key, "0", exe, zip, nonce, "", base64Encode(std::string(63, 'x')),
            unsigned_},
           {"no Base64", key, "0", exe, zip, nonce, "", "not base64!", unsigned_},
           {"a short key", key.substr(2), "0", exe, zip, nonce, "", sig,
            "invalid embedded public key"},
           {"another key", std::string(64, '1'), "0", exe, zip, nonce, "", sig, noVerify},
       }) {
    Status st = verifySelfUpdateSig(c.key, c.user, "linux", "amd64", c.exe, c.zip, "b1", c.nonce,
                                    c.mode, c.sig);
    EXPECT_EQ(st.message(), c.want) << c.what;
  }
  // No key built in: nothing verifies.
  Status none = verifySelfUpdateSig("", "0", "linux", "amd64", exe, zip, "b1", nonce, "", sig);
  EXPECT_FALSE(none.isOk());
  EXPECT_NE(none.message().find("no key"), std::string::npos) << none.message();
}

TEST(SelfUpdateVerify, ErrorTexts) {
  std::string longErr;
  for (int i = 0; i < 30; ++i)
    longErr += "line " + std::to_string(i) + " \r\n  ";
  while (longErr.size() < 300)
    longErr += "x";
  std::string reason = selfUpdateErrReason(errorStatus(longErr));
  EXPECT_EQ(reason.size(), 160 + std::string("…").size());
  EXPECT_EQ(reason.substr(0, 14), "line 0 line 1 ");
  EXPECT_EQ(reason.find('\n'), std::string::npos);
  EXPECT_EQ(reason.substr(160), "…");
  // A time-out is recognised by its status code, and its own text is replaced by a fixed sentence.
  EXPECT_EQ(selfUpdateErrReason(Status::timeout("operation timed out")),
            "the server did not answer in time");
  EXPECT_EQ(selfUpdateUnreachable("https://u.example", errorStatus("  refused\n")).message(),
            "cannot reach https://u.example (refused)");
  // Wrapping an error in the "cannot reach" text must keep the timeout code, since callers ask
  // isTimeoutErr about the wrapped status.
  EXPECT_TRUE(isTimeoutErr(selfUpdateUnreachable("x", Status::timeout("t"))));
  EXPECT_FALSE(isTimeoutErr(errorStatus("refused")));

  struct Case {
    long status;
    std::string body, want;
  };
  std::string long300(300, 'y');
  for (const Case& c : std::vector<Case>{
           {409, R"({"error":"machine\u0001 not\u007f known\n"})", "machine not known"},
           {409, Json{{"error", long300}}.dump(), std::string(240, 'y')},
           {409, Json{{"error", std::string(119, 'y') + "\u00e9\u00e9"}}.dump(),
            std::string(119, 'y') + "\u00e9\u00e9"},
           {403, "", "the server answered HTTP 403"},
           {403, "<html>no</html>", "the server answered HTTP 403"},
           {500, R"({"error":5})", "the server answered HTTP 500"},
           {500, R"({"error":"\u0002\u0003"})", "the server answered HTTP 500"},
       }) {
    EXPECT_EQ(cleanServerError(c.status, c.body), c.want) << c.body;
  }
  // Cut at 240 bytes or just past it, never inside a character.
  std::string wide;
  for (int i = 0; i < 150; ++i)
    wide += "\u00e9";
  // The single "y" shifts the two-byte characters to odd offsets: one of them takes up bytes 239
  // and 240, so a cut at 240 would split it. Finishing that character gives 241 bytes.
  wide = "y" + wide;
  std::string cut = cleanServerError(409, Json{{"error", wide}}.dump());
  EXPECT_EQ(cut.size(), 241u);
}

// Captures the library's log lines for one test.
class LogCapture {
 public:
  // The sink holds a pointer to this object, so the destructor must take it out before the members
  // go. Use one capture at a time: the destructor clears the sink whoever set it.
  explicit LogCapture(std::function<void(std::string_view)> also = {}) {
    setLogSink([this, also](std::string_view m) {
      {
        std::lock_guard lock(mu_);
        lines_.emplace_back(m);
      }
      // Called after the lock is released, so the callback may wait for a long time or call
      // lines() and count(), which take the same non-recursive mutex.
      if (also) also(m);
    });
  }
  ~LogCapture() { setLogSink({}); }
  // Returns a copy taken under the lock, so the caller can walk it while more lines arrive.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t count(std::string_view prefix) {
    size_t n = 0;
    // rfind with position 0 matches at the start of the line only, so this is a prefix test.
    for (const std::string& l : lines())
      n += l.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The python3 update service stand-in (tests/selfupdate/stub.py).
class UpdateStub {
 public:
  // The trailing "&" makes the shell return at once, so a zero result does not show that python3
  // runs; the appearance of stub.json does. On a failure pid_ stays 0, and a test must check ok()
  // before it uses the stub.
  explicit UpdateStub(bool late = false) {
    std::string cmd = "python3 " + std::string(ZV_SOURCE_DIR) + "/tests/selfupdate/stub.py " +
                      dir_.path() + " " + testing::testSeedHex() + (late ? " late" : "") +
                      " >/dev/null 2>&1 &";
    if (std::system(cmd.c_str()) != 0 || !waitForFile(dir_.path() + "/stub.json")) return;
    // With exceptions turned off, malformed text gives a discarded value, which the object check
    // below rejects.
    Json s = Json::parse(readFile(dir_.path() + "/stub.json"), nullptr, false);
    if (!s.is_object()) return;
    pid_ = s["pid"];
    pub_ = s["pub"];
    base_ = "http://127.0.0.1:" + std::to_string(s["port"].get<int>());
  }
  ~UpdateStub() {
    // The check matters: kill with pid 0 would signal the test's own process group. The directory
    // is a member, so it outlives this call.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  bool ok() const { return pid_ > 0; }
  const std::string& dir() const { return dir_.path(); }
  // Sets what the server sends from now on. The file is written under another name and renamed, so
  // the server never reads half an answer. Removing the log makes requests() count from this call.
  // The platform is always overwritten with the build's own.
  void answer(Json a) {
    a["platform"] = buildOSName() + "/" + buildArchName();
    std::ofstream(dir_.path() + "/answer.json.tmp") << a.dump();
    std::filesystem::rename(dir_.path() + "/answer.json.tmp", dir_.path() + "/answer.json");
    std::filesystem::remove(dir_.path() + "/log.jsonl");
  }
  // Gives one entry per logged line; with no log file yet, which means no request since answer(),
  // the list is empty.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::ifstream in(dir_.path() + "/log.jsonl");
    for (std::string line; std::getline(in, line);)
      out.push_back(Json::parse(line, nullptr, false));
    return out;
  }
  FetchConfig config() const {
    FetchConfig cfg;
    cfg.baseURL = base_;
    cfg.publicKeyHex = pub_;
    cfg.exeHash = std::string(64, 'a');
    cfg.hardwareID = "hw-fingerprint";
    cfg.os = buildOSName();
    cfg.arch = buildArchName();
    cfg.programName = "zorvane";
    // Short, so that the unanswered request ends quickly; the other limits keep their defaults,
    // among them 720 s for the whole request.
    cfg.limits.headerWait = std::chrono::milliseconds(300);
    return cfg;
  }

 private:
  TempDir dir_;
  pid_t pid_ = 0;
  std::string pub_, base_;
};

std::string headerOf(const Json& req, const std::string& name) {
  // HTTP header names ignore letter case, so both sides are lowered. An absent header gives "".
  for (auto& [k, v] : req["headers"].items())
    if (asciiLower(k) == asciiLower(name)) return v;
  return {};
}

TEST(SelfUpdateDownload, AgainstTheUpdateService) {
  UpdateStub stub;
  ASSERT_TRUE(stub.ok()) << "the python3 stub did not start";
  FetchConfig cfg = stub.config();
  int verifying = 0;
  cfg.onVerifying = [&] { ++verifying; };

  // No Content-Length and no archive hash: the signature still binds the archive.
  stub.answer({{"no_length", true}, {"zip_sha", ""}, {"build", " b-next "}});
  // The build is announced with spaces around it and must come back without them.
  Result<FetchedUpdate> r = fetchSelfUpdateWith(cfg);
  ASSERT_TRUE(r.isOk()) << r.message();
  EXPECT_EQ(r->program, "new program");
  EXPECT_EQ(r->build, "b-next");
  EXPECT_EQ(verifying, 1);
  std::vector<Json> seen = stub.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["path"], "/device/self-update");
  // Compared as exact text, so the order of the keys and the lack of spaces count too.
  EXPECT_EQ(seen[0]["body"], R"({"arch":")" + buildArchName() + R"(","exe_hash":")" +
                                 std::string(64, 'a') +
                                 R"(","hardware_id":"hw-fingerprint","os":"linux"})");
  EXPECT_EQ(headerOf(seen[0], "Content-Type"), "application/json");
  EXPECT_EQ(headerOf(seen[0], "X-User-ID"), "0");
  const std::string firstNonce = headerOf(seen[0], "X-Nonce");
  EXPECT_EQ(firstNonce.size(), 32u);
  EXPECT_EQ(firstNonce.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Announced length, upper-case archive hash, a server mode: all signed.
  stub.answer({{"mode", "beta"}});
  r = fetchSelfUpdateWith(cfg);
  ASSERT_TRUE(r.isOk()) << r.message();
  seen = stub.requests();
  ASSERT_EQ(seen.size(), 1u);
  // Each fetch must make its own nonce; with a repeated one, an earlier signed answer would verify
  // again.
  EXPECT_NE(headerOf(seen[0], "X-Nonce"), firstNonce);

  // Without the two control characters "machine unknown" is 15 bytes, so a cut at 240 leaves 225
  // of the 300 "z".
  std::string refusal = "machine\x01\x7f unknown";
  refusal += std::string(300, 'z');
  struct Case {
    const char* what;
    Json answer;
    std::string want;     // the whole error text, or its start with a trailing "*"
    std::string logLine;  // the start of a log line it must leave ("" none)
  };
  // Every row gets an answer from the server and still has to fail. The texts also show the order
  // of the checks: a wrong archive hash is reported as an incomplete download, and "another
  // program" gets past the signature and fails at the file taken out of the archive.
  for (const Case& c : std::vector<Case>{
           {"body cut short",
            {{"short", {12, 10}}},
            "the download was interrupted",
            "the download from " + cfg.baseURL + " was interrupted after 10 bytes: "},
           {"403 with an empty body",
            {{"status", 403}, {"raw", ""}},
            "the server answered HTTP 403",
            cfg.baseURL + "/device/self-update answered HTTP 403: "},
           {"a refusal with its own text",
            {{"status", 409}, {"raw", Json{{"error", refusal}}.dump()}},
            "machine unknown" + std::string(240 - 15, 'z'),
            ""},
           {"signed with another nonce",
            {{"nonce", std::string(32, '0')}},
            "the update's signature does not verify",
            ""},
           {"another label",
            {{"label", "zorvane-selfupd-v2"}},
            "the update's signature does not verify",
            ""},
           {"another platform",
            {{"platform_override", true}},
            "the update's signature does not verify",
            ""},
           {"wrong archive hash",
            {{"zip_sha", std::string(64, 'b')}},
            "download incomplete: checksum mismatch: got *",
            ""},
           {"no program hash", {{"exe_sha", ""}}, "the server did not say which build it sent", ""},
           {"another program",
            {{"exe_sha", std::string(64, 'c')}},
            "the program inside the update does not match the signed hash",
            ""},
           {"two files",
            {{"files", Json::array({Json::array({"zorvane", "a"}), Json::array({"readme", "b"})})}},
            "the update carries more than one file",
            ""},
       }) {
    Json a = c.answer;
    stub.answer(a);
    // answer() has just put the build's own platform into the file, so the foreign one must be
    // written after it and before the fetch.
    if (a.contains("platform_override")) {
      a["platform"] = "windows/amd64";
      std::ofstream(stub.dir() + "/answer.json") << a.dump();
    }
    LogCapture log;
    Result<FetchedUpdate> got = fetchSelfUpdateWith(cfg);
    ASSERT_FALSE(got.isOk()) << c.what;
    if (!c.want.empty() && c.want.back() == '*') {
      EXPECT_EQ(got.message().rfind(c.want.substr(0, c.want.size() - 1), 0), 0u)
          << c.what << ": " << got.message();
    } else {
      EXPECT_EQ(got.message(), c.want) << c.what;
    }
    if (!c.logLine.empty()) EXPECT_EQ(log.count(c.logLine), 1u) << c.what;
    // Once response headers have arrived there is no second attempt, not even for a body that
    // broke off.
    EXPECT_EQ(stub.requests().size(), 1u) << c.what;
  }

  // Accepted but never answered: one attempt, reported as a time-out.
  stub.answer({{"hang", true}});
  LogCapture log;
  auto t0 = std::chrono::steady_clock::now();
  Result<FetchedUpdate> hung = fetchSelfUpdateWith(cfg);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(hung.message(), "cannot reach " + cfg.baseURL + " (the server did not answer in time)");
  EXPECT_TRUE(isTimeoutErr(hung.status()));
  EXPECT_EQ(stub.requests().size(), 1u);
  EXPECT_EQ(log.count("attempt 1: POST " + cfg.baseURL + "/device/self-update: "), 1u);
  EXPECT_EQ(log.count("attempt 2"), 0u);
  EXPECT_LT(took, std::chrono::seconds(10));  // the header wait ended it, not the whole limit
}

TEST(SelfUpdateDownload, ARefusedConnectionIsTriedOnceMore) {
  // A late stub reports its port before it listens there, so the first attempt is refused.
  UpdateStub stub(/*late=*/true);
  ASSERT_TRUE(stub.ok()) << "the python3 stub did not start";
  stub.answer({});
  FetchConfig cfg = stub.config();
  const std::string url = cfg.baseURL + "/device/self-update";
  // The service starts listening once the first attempt has failed.
  LogCapture log([&](std::string_view m) {
    // Other lines, such as the one about attempt 2, pass through. For the first failure, "go"
    // tells the server to start listening, and the wait makes sure the port is open before the
    // retry.
    if (m.rfind("attempt 1: ", 0) != 0) return;
    std::ofstream(stub.dir() + "/go") << "";
    waitForFile(stub.dir() + "/listening");
  });
  auto t0 = std::chrono::steady_clock::now();
  Result<FetchedUpdate> r = fetchSelfUpdateWith(cfg);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r.isOk()) << r.message();
  // The config keeps the default retryDelay, so the pause between the attempts is the full 2 s.
  EXPECT_GE(took, std::chrono::seconds(2));
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("attempt 1: POST " + url + ": ", 0), 0u) << lines[0];
  // The error's wording comes from the transport and can vary, so it is cut out of the first line
  // and must turn up unchanged in the second.
  std::string firstErr = lines[0].substr(("attempt 1: POST " + url + ": ").size());
  EXPECT_EQ(lines[1], "attempt 2 to " + url + " worked (HTTP 200) after: " + firstErr);
  // The signature holds the nonce of the attempt that got through.
  ASSERT_EQ(stub.requests().size(), 1u);
}

TEST(SelfUpdateDownload, NothingListeningAndRequestErrors) {
  // A port nothing listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The zeroed port lets the kernel pick a free one, getsockname reads it back, and closing the
  // socket leaves a port that refuses connections.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  FetchConfig cfg;
  cfg.baseURL = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  cfg.publicKeyHex = std::string(64, 'a');
  cfg.retryDelay = std::chrono::milliseconds(20);
  LogCapture log;
  Result<FetchedUpdate> r = fetchSelfUpdateWith(cfg);
  EXPECT_EQ(r.message().rfind("cannot reach " + cfg.baseURL + " (", 0), 0u) << r.message();
  // A refusal is not a time-out, which is why both attempts must appear in the log.
  EXPECT_FALSE(isTimeoutErr(r.status()));
  EXPECT_EQ(log.count("attempt 1: POST "), 1u);
  EXPECT_EQ(log.count("attempt 2: POST "), 1u);

  // A request that cannot be made ends it at once.
  int made = 0;
  Result<Response> none = doSelfUpdateRequest(
      [&]() -> Result<Request> {
        ++made;
        return errorStatus("cannot build the request");
      },
      [] { return newSelfUpdateClient(); }, std::chrono::milliseconds(0));
  EXPECT_EQ(none.message(), "cannot build the request");
  EXPECT_EQ(made, 1);

  // The shipped build knows no update service and sends nothing.
  if (serviceBaseURL().empty()) {
    EXPECT_EQ(fetchSelfUpdate().message(), "this build knows no update service");
  }
}

}  // namespace
}  // namespace zv::selfupdate
