// The command-line client as a program: each row runs the real binary with
// its words against a recording HTTP stub (tests/cli/recstub.py) and checks
// the request the stub saw (or that none arrived), standard output, the
// console stream and the exit code.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/version.h"
#include "entry/apiclient.h"
#include "entry/doccli.h"
#include "entry/testing/daemonproc.h"
#include "platform/process.h"
#include "platform/testing/require.h"
#include "projects/freshstart.h"

namespace zv::entry {
namespace {

namespace fs = std::filesystem;
using daemontest::Machine;
using nlohmann::json;
using Words = std::vector<std::string>;
using Env = std::vector<std::pair<std::string, std::string>>;

// The recording stub: started on a free loopback port in its own folder.
class RecStub {
 public:
  // Starts the script in a fresh temporary folder and waits until it has published its details in
  // stub.json. The constructor does not throw when the script fails to start: info_ then holds no
  // object, running() answers false and the fixture skips the test.
  RecStub() {
    std::string tmpl = (fs::temp_directory_path() / "zvrec-XXXXXX").string();
    // mkdtemp replaces the six X characters inside tmpl itself, which is why the path is kept in a
    // writable string and passed through data(). The name it returns is copied into dir_.
    dir_ = ::mkdtemp(tmpl.data());
    // The closing "&" puts the script in the background, so std::system returns at once with the
    // shell's status. That status does not tell whether python3 really runs the script; only the
    // poll below does. Both output streams go to stub.out to keep them out of the test's own
    // output.
    std::string cmd = "python3 " + std::string(ZV_SOURCE_DIR) + "/tests/cli/recstub.py " + dir_ +
                      " >" + dir_ + "/stub.out 2>&1 &";
    if (std::system(cmd.c_str()) != 0) return;
    daemontest::pollUntil(
        [&] {
          // The file may not exist yet or may be only half written. Parsing with exceptions turned
          // off yields a discarded value for incomplete text, is_object() is then false, and the
          // poll simply tries again.
          std::ifstream in(dir_ + "/stub.json");
          if (!in) return false;
          std::stringstream ss;
          ss << in.rdbuf();
          info_ = json::parse(ss.str(), nullptr, false);
          return info_.is_object();
        },
        std::chrono::seconds(40));
  }
  ~RecStub() {
    // The pid comes from stub.json because a background process of std::system gives its own pid
    // back to nobody. Without a started stub there is no such entry to read, hence the test of
    // running() first.
    if (running()) ::kill(info_["pid"].get<int>(), SIGTERM);
    // The error_code overload keeps a folder that cannot be removed from throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // True once stub.json has been read and names a port. port() reads that entry without a check of
  // its own, so it may be called only after this answered true.
  bool running() const { return info_.is_object() && info_.contains("port"); }
  std::string port() const { return std::to_string(info_["port"].get<int>()); }
  // Sets what the stub replies from now on. The text goes to a second name and is then renamed
  // over answer.json, so a reader finds either the old answer or the new one, never a part. The
  // stream is a temporary that closes at the end of its statement, so the data is written out
  // before the rename.
  void answer(int status, const std::string& body, double delay = 0) {
    json a = {{"status", status}, {"body", body}, {"delay", delay}};
    std::ofstream(dir_ + "/answer.json.tmp") << a.dump();
    fs::rename(dir_ + "/answer.json.tmp", dir_ + "/answer.json");
  }
  // Forgets the requests recorded so far. Before the first request there is no log, and the
  // error_code overload lets that case pass quietly.
  void clear() {
    std::error_code ec;
    fs::remove(dir_ + "/log.jsonl", ec);
  }
  // Reads one JSON value per line of the log, in the order of the lines. A missing log gives an
  // empty vector, which is how the tests see that no request was sent. A line that does not parse
  // still adds an element, so it still counts in the size.
  std::vector<json> received() const {
    std::vector<json> out;
    std::ifstream in(dir_ + "/log.jsonl");
    for (std::string line; std::getline(in, line);)
      out.push_back(json::parse(line, nullptr, false));
    return out;
  }

 private:
  std::string dir_;
  // The parsed stub.json with the pid and the port; null until the first read, and possibly a
  // discarded value after a failed one.
  json info_;
};

// One command with everything expected of it. The defaults describe a command that sends no
// request, prints nothing and exits 0, so a row names only what differs; since the stub answers
// "ok" by default, a plain success still has to name "ok\n" as its output. Designated initializers
// must follow the order of the declarations, so moving a field here breaks the rows that use it.
struct Row {
  Words args = {};
  // The request expected: method and raw path with its query; none when the
  // method is empty.
  std::string method = "", path = "";
  // A braced list whose elements are all pairs starting with a string becomes a JSON object, and
  // other lists become arrays: {{"label", "Auth"}, {"files", {"a.go", "b.go"}}} is an object whose
  // "files" is an array of two strings. An empty object must be written json::object(), because
  // null here means that no body may be sent.
  json body = nullptr;  // the JSON body expected (null: no body)
  std::string out = "", err = "";
  int exit = 0;
  int status = 200;  // the stub's answer
  std::string answer = "ok";
  Env env = {};
  std::string port = "";          // the configured port ("": the stub's)
  bool errPrefix = false;         // err is only the beginning of the console text
  json headers = json::object();  // headers expected (null: must be absent)
  double delay = 0;
};

// The exact text for a daemon that does not answer on the fallback port. The rows using it
// configure the ports "99999" and "80a", both of which are replaced by 8766, so they need a
// machine where nothing listens on that port.
const std::string kUnreachable8766 =
    "[zorvane] cannot reach the local server on :8766 \u2014 start it first ('zorvane start' or "
    "install the service).\n";

// Runs rows against one stub and one state folder per test, as the fixture is built anew for each
// TEST_F. run() prepares the configuration and the answer and starts the client; check() calls
// run() and compares the result. Tests that need another kind of comparison call run() themselves
// and read stub_.received().
class ClientTable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!stub_.running()) ZV_SKIP_MISSING("python3") << "python3 stub did not start";
    // These two files are what the words @e.json and @body.txt refer to. The first is a valid
    // array of edits. The second is plain text, so it serves both as the content of a symbol edit
    // and as an edits file that must be refused.
    std::ofstream(m_.dir() + "/e.json") << R"([{"old":"a","new":"b","expect":1}])";
    std::ofstream(m_.dir() + "/body.txt") << "func Run() {}\n";
  }
  // Everything the client depends on is set before it starts: the configured port, the stub's
  // answer and an empty log. The order matters, because a log cleared after the start could lose
  // the request that the caller wants to see.
  platform::ProcessResult run(const Row& r) {
    // Written anew for each run, so an odd port of one row does not reach the next. The port is a
    // JSON string, which lets a row configure something that is no number, such as "80a".
    std::ofstream(m_.stateDir() + "/zorvane.cfg")
        << "{\"port\": \"" << (r.port.empty() ? stub_.port() : r.port) << "\"}";
    stub_.answer(r.status, r.answer, r.delay);
    stub_.clear();
    platform::ProcessSpec s = m_.spec(r.args);
    // Identity and proxy variables of the shell that runs the tests would otherwise add headers or
    // divert requests, and rows would pass or fail depending on the machine.
    s.unsetEnv.insert(s.unsetEnv.end(), {"ZORVANE_AGENT", "ZORVANE_SESSION", "ZORVANE_SUBAGENT",
                                         "ZORVANE_PROVIDER", "http_proxy", "HTTP_PROXY",
                                         "ALL_PROXY", "all_proxy", "no_proxy", "NO_PROXY"});
    // Some rows set a variable that is also in the unset list, such as ZORVANE_AGENT. The row that
    // expects the agent "envy" holds only if a value set here wins over the unset entry of the
    // same name.
    s.env.insert(s.env.end(), r.env.begin(), r.env.end());
    auto res = platform::runProcess(s);
    EXPECT_TRUE(res.isOk()) << res.message();
    // When the process could not be run, an empty result is returned after the failed expectation,
    // so the caller's comparisons and the remaining rows still go on.
    return res.isOk() ? res.value() : platform::ProcessResult{};
  }
  // Compares the client's exit code and both streams first, then the request the stub recorded.
  // Failed EXPECT lines let the rest of the row be compared, so one run shows all the differences
  // of a row together.
  void check(const Row& r) {
    std::string what;
    for (const auto& a : r.args)
      what += a + " ";
    // Adds the words of the command to each failure below. The tables call this method from a
    // loop, so the line number of a failure alone would not tell which row it belongs to.
    SCOPED_TRACE(what);
    platform::ProcessResult p = run(r);
    EXPECT_EQ(p.exitCode, r.exit);
    EXPECT_EQ(p.out, r.out);
    // Some console texts end with details a row cannot name in advance, such as the path of the
    // temporary folder or the parser's own message, so those rows give only the beginning. rfind
    // with position 0 matches nowhere but at the start.
    if (r.errPrefix) {
      EXPECT_EQ(p.err.rfind(r.err, 0), 0u) << p.err;
    } else {
      EXPECT_EQ(p.err, r.err);
    }
    std::vector<json> got = stub_.received();
    // A row without a method expects the command to be settled locally. The message reads
    // got.front() only when the expectation fails, and then the list has at least one element.
    if (r.method.empty()) {
      EXPECT_TRUE(got.empty()) << got.front().dump();
      return;
    }
    // Exactly one request: a repeated or an additional one fails the row. The ASSERT leaves only
    // this method, so the loop in the test goes on with the next row. It also guards the access to
    // got[0] below.
    ASSERT_EQ(got.size(), 1u);
    const json& q = got[0];
    EXPECT_EQ(q["method"], r.method);
    EXPECT_EQ(q["path"], r.path);
    if (r.body.is_null()) {
      // A request without a body must not announce a content type either; that covers GET as well
      // as the POST and DELETE rows whose arguments all travel in the query.
      EXPECT_EQ(q["body"], "");
      EXPECT_FALSE(q["headers"].contains("content-type")) << q["headers"].dump();
    } else {
      // Both sides are compared as JSON values, so the order of the keys and the spacing of the
      // sent text do not matter, while types do: the number 3 is not the string "3".
      EXPECT_EQ(json::parse(q["body"].get<std::string>(), nullptr, false), r.body);
      EXPECT_EQ(q["headers"].value("content-type", ""), "application/json");
    }
    // The expected version comes from the same appVersion() the program is built with, so a new
    // version needs no change here.
    EXPECT_EQ(q["headers"].value("user-agent", ""), "zorvane-cli/" + appVersion());
    // A row that does not mention the agent header gets the demand that it be absent. So an agent
    // that slips in from the environment or from a wrongly read flag fails even the rows that are
    // about something else. Rows write header names in lower case because that is how they are
    // looked up in the stub's log.
    json expectHeaders = r.headers;
    if (!expectHeaders.contains("x-zorvane-agent")) expectHeaders["x-zorvane-agent"] = nullptr;
    for (auto& [name, value] : expectHeaders.items()) {
      if (value.is_null()) {
        EXPECT_FALSE(q["headers"].contains(name)) << name;
      } else {
        EXPECT_EQ(q["headers"].value(name, ""), value) << name;
      }
    }
  }

  RecStub stub_;
  // The state folder lasts for the whole test, not for one row. A memory write that ends up in the
  // outbox would be sent ahead of the next row's request and break that row's count of one, so a
  // row that causes queuing belongs in a test of its own.
  Machine m_;
};

// Covers what the commands share: how the agent and the host flags reach the headers, which port
// is used, and how an answer becomes output and exit code.
TEST_F(ClientTable, IdentityTransportAndAnswers) {
  // The client adds one newline to a successful text: "ok" prints as "ok\n", and an answer that
  // already ends in a newline prints with two. Error texts are trimmed first, so "404 page not
  // found\n" gives a single line behind the prefix. In the error order an empty "message" counts
  // as missing, which is why {"message":"","error":"boom"} prints boom.
  const Row rows[] = {
      // --agent as the last word is an ordinary word; no agent, no header.
      {.args = {"get", "P", "t", "--agent"},
       .method = "GET",
       .path = "/api/project/P/get?topic=--agent",
       .out = "ok\n"},
      // A later agent flag wins, before or after the id.
      {.args = {"get", "--agent=a", "P", "t", "--agent", "b"},
       .method = "GET",
       .path = "/api/project/P/get?topic=t",
       .out = "ok\n",
       .headers = {{"x-zorvane-agent", "b"}}},
      // An empty flag falls back to ZORVANE_AGENT.
      {.args = {"get", "P", "--agent="},
       .method = "GET",
       .path = "/api/project/P/get",
       .out = "ok\n",
       .env = {{"ZORVANE_AGENT", "envy"}},
       .headers = {{"x-zorvane-agent", "envy"}}},
      // The host flags become the host headers.
      {.args = {"stats", "P", "--session=s-1", "--provider", "claude-code", "--subagent=sa"},
       .method = "GET",
       .path = "/api/project/P/stats",
       .out = "ok\n",
       .headers = {{"x-zorvane-session", "s-1"},
                   {"x-zorvane-provider", "claude-code"},
                   {"x-zorvane-subagent", "sa"}}},
      // A port validPort refuses is replaced by 8766.
      {.args = {"stats", "P"}, .err = kUnreachable8766, .exit = 1, .port = "99999"},
      // Proxies of the environment are never used for the daemon.
      {.args = {"stats", "P"},
       .method = "GET",
       .path = "/api/project/P/stats",
       .out = "ok\n",
       .env = {{"http_proxy", "http://127.0.0.1:9"},
               {"HTTP_PROXY", "http://127.0.0.1:9"},
               {"ALL_PROXY", "socks5://127.0.0.1:9"}}},
      // A blank 200 prints nothing; an answer is printed as received.
      {.args = {"stats", "P"}, .method = "GET", .path = "/api/project/P/stats", .answer = " \n "},
      {.args = {"map", "P"},
       .method = "GET",
       .path = "/api/project/P/map",
       .out = "  two\nlines\n\n",
       .answer = "  two\nlines\n"},
      // Error answers: the message, else the error, else the trimmed text.
      {.args = {"files", "P"},
       .method = "GET",
       .path = "/api/project/P/files",
       .err = "[zorvane] boom\n",
       .exit = 1,
       .status = 400,
       .answer = R"({"message":"","error":"boom"})"},
      {.args = {"files", "P"},
       .method = "GET",
       .path = "/api/project/P/files",
       .err = "[zorvane] nope\n",
       .exit = 1,
       .status = 409,
       .answer = R"({"message":"nope","error":"boom"})"},
      {.args = {"restructure", "P", "more"},
       .method = "GET",
       .path = "/api/project/P/restructure",
       .err = "[zorvane] 404 page not found\n",
       .exit = 1,
       .status = 404,
       .answer = "404 page not found\n"},
      // A slow daemon is waited for.
      {.args = {"stats", "P"},
       .method = "GET",
       .path = "/api/project/P/stats",
       .out = "late\n",
       .answer = "late",
       .delay = 3},
      // The general texts print their answer; an error answer is an error
      // like any other (its text on standard error, exit 1).
      {.args = {"projects"},
       .method = "GET",
       .path = "/api/projects",
       .err = "[zorvane] not yet\n",
       .exit = 1,
       .status = 501,
       .answer = R"({"error":"not yet"})"},
      {.args = {"help", "memory_set", "more"},
       .method = "GET",
       .path = "/help?tool=memory_set",
       .out = "guide\n",
       .answer = "guide"},
      {.args = {"first-installation"},
       .method = "GET",
       .path = "/first-installation",
       .err = "[zorvane] no such\n",
       .exit = 1,
       .status = 404,
       .answer = "no such"},
      {.args = {"projects"}, .err = kUnreachable8766, .exit = 1, .port = "80a"},
  };
  for (const Row& r : rows)
    check(r);
}

// The expected paths show the form of the queries: keys in alphabetical order, a blank written as
// "+", and a repeated key kept in the order of the words, as in topic=api&topic=ui. A new row has
// to follow that form because the path is compared as raw text.
TEST_F(ClientTable, MemoryNotesAndJournal) {
  // Printed when set has fewer than three words after its name. Usage texts go to standard output
  // although the command exits 1, so such rows fill .out and leave .err empty.
  const std::string setUsage =
      "usage: zorvane set <projectid> <topic> <type> <payload...>\n"
      "  type:    checkpoint | decision | fact | todo\n"
      "  payload: plain text, or JSON for a checkpoint\n"
      "           {\"status\":\"...\",\"done\":[\"...\"],\"open\":[\"...\"],\"traps\":[\"...\"],"
      "\"next\":\"...\"}\n";
  // The payload words are joined with one blank before they are judged: {"status": and "x"} become
  // {"status": "x"}, which parses and is sent as an object. "[oops" begins like JSON and does not
  // parse, so it is refused without a request. A missing payload is sent as an empty string,
  // whereas a note field without a value is sent as null. Note operations ignore case, as LIST
  // shows; the word Event after journal delete does not.
  const Row rows[] = {
      {.args = {"note", "P", "LIST"},
       .method = "GET",
       .path = "/api/project/P/note",
       .out = "ok\n"},
      {.args = {"note", "P"}, .method = "GET", .path = "/api/project/P/note", .out = "ok\n"},
      {.args = {"note", "P", "done", "N", "false"},
       .method = "POST",
       .path = "/api/project/P/note?done=false&id=N&op=done",
       .out = "ok\n"},
      {.args = {"note", "P", "check", "N", "item 2"},
       .method = "POST",
       .path = "/api/project/P/note?id=N&item=item+2&op=check",
       .out = "ok\n"},
      {.args = {"note", "P", "field", "N", "color"},
       .method = "POST",
       .path = "/api/project/P/note?id=N&op=field",
       .body = {{"id", "N"}, {"name", "color"}, {"value", nullptr}},
       .out = "ok\n"},
      {.args = {"note", "P", "field", "N", "color", "dark", "red"},
       .method = "POST",
       .path = "/api/project/P/note?id=N&op=field",
       .body = {{"id", "N"}, {"name", "color"}, {"value", "dark red"}},
       .out = "ok\n"},
      {.args = {"note", "P", "add", "Title", "todo", "a", "b"},
       .method = "POST",
       .path = "/api/project/P/note",
       .body = {{"title", "Title"}, {"kind", "todo"}, {"desc", "a b"}},
       .out = "ok\n"},
      {.args = {"note", "P", "delete", "N"},
       .method = "DELETE",
       .path = "/api/project/P/note?id=N",
       .out = "ok\n"},
      {.args = {"note", "P", "get"},
       .out = "usage: zorvane note <projectid> get <id>\n",
       .exit = 1},
      {.args = {"note", "P", "zap"},
       .out = "unknown note op: zap (list|get|history|add|update|field|done|check|submit|delete)\n",
       .exit = 1},
      // set: a text payload, a JSON payload, one that only looks like JSON.
      {.args = {"set", "P", "a.b", "fact"},
       .method = "POST",
       .path = "/api/project/P/set",
       .body = {{"topic", "a.b"}, {"type", "fact"}, {"payload", ""}},
       .out = "ok\n"},
      {.args = {"set", "P", "a.b", "checkpoint", "{\"status\":", "\"x\"}", "--agent=ann"},
       .method = "POST",
       .path = "/api/project/P/set",
       .body = {{"topic", "a.b"}, {"type", "checkpoint"}, {"payload", {{"status", "x"}}}},
       .out = "ok\n",
       .headers = {{"x-zorvane-agent", "ann"}}},
      {.args = {"set", "P", "a.b", "fact", "[oops"},
       .err = "[zorvane] payload looks like JSON but does not parse: ",
       .exit = 1,
       .errPrefix = true},
      {.args = {"set", "P", "a.b"}, .out = setUsage, .exit = 1},
      // get: the later topic wins.
      {.args = {"get", "P", "--limit=5", "--text", "a.b", "c.d"},
       .method = "GET",
       .path = "/api/project/P/get?format=text&limit=5&topic=c.d",
       .out = "ok\n"},
      {.args = {"memory", "P", "today", "auth", "flow", "--topic=api", "--topic", "ui"},
       .method = "GET",
       .path = "/api/project/P/memory?query=auth+flow&since=today&topic=api&topic=ui",
       .out = "ok\n"},
      {.args = {"memory", "migrate", "P", "--dry-run"},
       .method = "POST",
       .path = "/api/project/P/memory-migrate?format=text",
       .body = {{"dry_run", true}},
       .out = "ok\n"},
      {.args = {"memory"},
       .out = "usage: zorvane memory <projectid> [since] [query] [--topic=<dotted prefix>]   "
              "(since: 1h|2h|today)\n",
       .exit = 1},
      {.args = {"journal", "P", "delete", "topic", "a.b", "extra"},
       .method = "DELETE",
       .path = "/api/project/P/journal?topic=a.b",
       .out = "ok\n"},
      {.args = {"journal", "P", "delete", "Event", "7"},
       .out = "usage: zorvane journal <projectid> delete event <id>\n"
              "       zorvane journal <projectid> delete topic <prefix>\n",
       .exit = 1},
  };
  for (const Row& r : rows)
    check(r);
}

TEST_F(ClientTable, CodeViewsAndFiles) {
  // Only the beginning of a long text. The loop after the table looks for it at the start of the
  // output and for one later line further down, which shows that more than the first line is
  // printed.
  const std::string fileUsageHead = "usage: zorvane file <projectid> edit <file> @edits.json";
  // The first edit row names a file that can be read, so the missing agent is the only reason for
  // this refusal. The row after it repeats the same words with ZORVANE_AGENT set and is sent.
  const std::string written =
      "[zorvane] agent required: pass agent=<codename> (query/body) or header X-Zorvane-Agent "
      "(MCP: argument agent; CLI: --agent=<codename> or env ZORVANE_AGENT) \u2014 it names your "
      "pre-write backup zip and the audit trail. Nothing was written.\n";
  // A flag without "=" takes the next word unless that is a flag or there is none; then its value
  // is 1, so "--limit --offset=2 f.go" gives limit=1, offset=2 and the file f.go. A flag grep does
  // not know is an ordinary word: --foo=1 becomes the pattern and x the glob. In compare the two
  // numbers are taken from the right end, so the colon in "C:\src\a.go:10:020" stays in the path
  // and 020 is sent as 20; "x:y:z" has no numbers there and is a symbol. Move drops --recursive
  // from its body.
  const Row rows[] = {
      {.args = {"query"},
       .out = "usage: zorvane query <projectid> ...   (run 'zorvane projects' for ids)\n",
       .exit = 1},
      {.args = {"query", "P"}, .out = "usage: zorvane query <projectid> <term>\n", .exit = 1},
      {.args = {"query", "P", "open", "--file"},
       .method = "GET",
       .path = "/api/project/P/query?q=open+--file",
       .out = "ok\n"},
      // Query flags: --x=v, --x v, a bare flag before another flag or last, unknown ones.
      {.args = {"outline", "P", "f.go", "--limit=5"},
       .method = "GET",
       .path = "/api/project/P/outline?file=f.go&limit=5",
       .out = "ok\n"},
      {.args = {"outline", "P", "f.go", "--limit", "5"},
       .method = "GET",
       .path = "/api/project/P/outline?file=f.go&limit=5",
       .out = "ok\n"},
      {.args = {"outline", "P", "--limit", "--offset=2", "f.go"},
       .method = "GET",
       .path = "/api/project/P/outline?file=f.go&limit=1&offset=2",
       .out = "ok\n"},
      {.args = {"outline", "P", "f.go", "--limit"},
       .method = "GET",
       .path = "/api/project/P/outline?file=f.go&limit=1",
       .out = "ok\n"},
      {.args = {"grep", "P", "--foo=1", "x"},
       .method = "GET",
       .path = "/api/project/P/grep?glob=x&q=--foo%3D1",
       .out = "ok\n"},
      {.args = {"grep", "P", "Parse", "src/**/*.go", "--kind", "code", "--limit=5"},
       .method = "GET",
       .path = "/api/project/P/grep?glob=src%2F%2A%2A%2F%2A.go&kind=code&limit=5&q=Parse",
       .out = "ok\n"},
      {.args = {"tree", "P", "Run", "2"},
       .method = "GET",
       .path = "/api/project/P/tree?name=Run&up=2",
       .out = "ok\n"},
      {.args = {"context", "P", "Run", "--file=a.go:3"},
       .method = "GET",
       .path = "/api/project/P/context?file=a.go%3A3&name=Run",
       .out = "ok\n"},
      {.args = {"compare", "P", "C:\\src\\a.go:10:020", "Parse"},
       .method = "GET",
       .path = "/api/project/P/compare?a_file=C%3A%5Csrc%5Ca.go&a_from=10&a_to=20&b_symbol=Parse",
       .out = "ok\n"},
      {.args = {"compare", "P", "x:y:z", "w", "\"(.*)\""},
       .method = "GET",
       .path = "/api/project/P/compare?a_symbol=x%3Ay%3Az&b_symbol=w&pattern=%22%28.%2A%29%22",
       .out = "ok\n"},
      {.args = {"compare", "P", "a"},
       .out = "usage: zorvane compare <projectid> <a> <b> [pattern]\n"
              "  side: a symbol name, or file:FROM:TO (e.g. web.go:609:629)\n",
       .exit = 1},
      {.args = {"notes", "P", "auth", "login", "--query=x"},
       .method = "GET",
       .path = "/api/project/P/notes?query=auth+login&query=x",
       .out = "ok\n"},
      {.args = {"topics", "P", "api", "--limit=3"},
       .method = "GET",
       .path = "/api/project/P/topics?limit=3&prefix=api",
       .out = "ok\n"},
      {.args = {"reports", "P", "7", "--format=md"},
       .method = "GET",
       .path = "/api/project/P/reports?days=7&format=md",
       .out = "ok\n"},
      {.args = {"reindex", "P"},
       .method = "POST",
       .path = "/api/project/P/bootstrap",
       .out = "ok\n"},
      {.args = {"stats", "P", "extra", "words"},
       .method = "GET",
       .path = "/api/project/P/stats",
       .out = "ok\n"},
      // file edit: the agent first, then the modes.
      {.args = {"file", "P", "edit", "a.go", "@e.json"}, .err = written, .exit = 1},
      {.args = {"file", "P", "edit", "a.go", "@e.json"},
       .method = "POST",
       .path = "/api/project/P/file-edit",
       .body = {{"agent", "ann"},
                {"file", "a.go"},
                {"edits", json::parse(R"([{"old":"a","new":"b","expect":1}])")}},
       .out = "ok\n",
       .env = {{"ZORVANE_AGENT", "ann"}},
       .headers = {{"x-zorvane-agent", "ann"}}},
      {.args = {"file", "P", "edit", "--symbol=Run", "@body.txt", "--file=a.go", "--base-hash=h1",
                "--agent=ann"},
       .method = "POST",
       .path = "/api/project/P/file-edit",
       .body = {{"agent", "ann"},
                {"base_hash", "h1"},
                {"symbol", "Run"},
                {"content", "func Run() {}\n"},
                {"file", "a.go"}},
       .out = "ok\n",
       .headers = {{"x-zorvane-agent", "ann"}}},
      {.args = {"file", "P", "edit", "a.go", "--full", "new", "text", "--agent=ann"},
       .method = "POST",
       .path = "/api/project/P/file-edit",
       .body = {{"agent", "ann"}, {"file", "a.go"}, {"content", "new text"}},
       .out = "ok\n",
       .headers = {{"x-zorvane-agent", "ann"}}},
      {.args = {"file", "P", "edit", "a.go", "@missing.json", "--agent=ann"},
       .err = "[zorvane] cannot read edits file: ",
       .exit = 1,
       .errPrefix = true},
      {.args = {"file", "P", "edit", "a.go", "@body.txt", "--agent=ann"},
       .err = "[zorvane] edits file must be a JSON array of {old,new,expect?}: ",
       .exit = 1,
       .errPrefix = true},
      // file delete: the count.
      {.args = {"file", "P", "delete", "a", "--confirm-count=-1", "--agent=ann"},
       .err = "[zorvane] --confirm-count must be a non-negative integer\n",
       .exit = 1},
      {.args = {"file", "P", "delete", "a", "--confirm-count=3", "--recursive", "--agent=ann"},
       .method = "POST",
       .path = "/api/project/P/file-delete",
       .body = {{"agent", "ann"}, {"path", "a"}, {"recursive", true}, {"confirm_count", 3}},
       .out = "ok\n",
       .headers = {{"x-zorvane-agent", "ann"}}},
      {.args = {"file", "P", "move", "a", "b", "--overwrite", "--recursive", "--agent=ann"},
       .method = "POST",
       .path = "/api/project/P/file-move",
       .body = {{"agent", "ann"}, {"from", "a"}, {"to", "b"}, {"overwrite", true}},
       .out = "ok\n",
       .headers = {{"x-zorvane-agent", "ann"}}},
      {.args = {"file", "P", "copy", "a"},
       .err = "[zorvane] agent required: pass agent=<codename> (query/body) or header "
              "X-Zorvane-Agent (MCP: argument agent; CLI: --agent=<codename> or env "
              "ZORVANE_AGENT) \u2014 it names your pre-write backup zip and the audit trail. "
              "Nothing was changed.\n",
       .exit = 1},
      // file read.
      {.args = {"file", "P", "read", "a.go", "--from=10", "--to=20"},
       .method = "GET",
       .path = "/api/project/P/readcomp?file=a.go&from_line=10&to_line=20",
       .out = "ok\n"},
      {.args = {"file", "P", "READ", "--files=a,b"},
       .method = "GET",
       .path = "/api/project/P/readcomp?files=a%2Cb",
       .out = "ok\n"},
  };
  for (const Row& r : rows)
    check(r);
  // The full file usage on standard output: a second word without "@", two
  // files to read, an unknown flag (its line on the console stream).
  for (const Words& args :
       {Words{"file", "P", "edit", "a.go", "hello", "--agent=ann"},
        Words{"file", "P", "read", "a.go", "b.go"}, Words{"file", "P"},
        Words{"file", "P", "rename", "a", "b"}, Words{"file", "P", "read", "a.go", "--bogus"}}) {
    // These cases use run() instead of check() because only parts of the usage text are compared.
    // The row keeps its default answer, which should never be asked for.
    Row r{.args = args};
    platform::ProcessResult p = run(r);
    EXPECT_EQ(p.exitCode, 1) << args[2];
    EXPECT_EQ(p.out.rfind(fileUsageHead, 0), 0u) << p.out;
    EXPECT_NE(p.out.find("       zorvane file <projectid> copy <from> <to> --agent=name "
                         "[--overwrite]\n"),
              std::string::npos);
    // Only the unknown flag explains itself on the console stream in addition to the usage. For
    // the other cases the usage on standard output is all there is.
    EXPECT_EQ(p.err, args.back() == "--bogus" ? "[zorvane] unknown flag: --bogus\n" : "");
    // The log was cleared at the start of this run, so an empty list means that the mistake was
    // found before anything was sent.
    EXPECT_TRUE(stub_.received().empty());
  }
}

TEST_F(ClientTable, GitMessagesCodeMapsProjectsArchive) {
  // Expected for "project Add": unlike the note operations, these words are matched with their
  // case, so the capital letter makes the operation unknown.
  const std::string projectUsage =
      "usage: zorvane project add <path> [--name N] [--reason R]\n"
      "       zorvane project rename <project> <new name> [--reason R]\n"
      "       zorvane project move <project> <new path> [--reason R]\n"
      "       zorvane project requests [--all] [--json]\n"
      "       zorvane project request <id> [--json]\n"
      "  add, rename and move are REQUESTS: the person approves or rejects them from the bell of "
      "the app.\n"
      "  Removing a project is the person's only (the app's Projects page).\n";
  // Lists separated by commas differ by command: --paths=a.go,,b.go drops the empty part and sends
  // two paths, while --retract=a,,b keeps it and sends three entries. A doc import is a dry run
  // unless --apply is given, and its prefix is "Flow." unless one is named; the order of the flags
  // does not matter. With --json the archive answer is printed without an added newline. For msg
  // and git the agent travels in the query or body as well as in the header.
  const Row rows[] = {
      {.args = {"git", "P", "commit", "fix", "parser", "--paths=a.go,,b.go", "--agent=ann"},
       .method = "POST",
       .path = "/api/project/P/git-commit",
       .body = {{"message", "fix parser"}, {"agent", "ann"}, {"paths", {"a.go", "b.go"}}},
       .out = "ok\n",
       .headers = {{"x-zorvane-agent", "ann"}}},
      {.args = {"git", "P", "branch", "main", "--agent=ann"},
       .err = "[zorvane] git branch is read-only: it only lists branches, it cannot switch or "
              "create one. Do that in your own git client.\n",
       .exit = 1},
      {.args = {"git", "P", "status", "--cap=20"},
       .method = "GET",
       .path = "/api/project/P/git-status?cap=20",
       .out = "ok\n"},
      {.args = {"git", "P", "branch", "--agent=ann"},
       .method = "GET",
       .path = "/api/project/P/git-branch?agent=ann",
       .out = "ok\n",
       .headers = {{"x-zorvane-agent", "ann"}}},
      // msg: the op wins over the text; unknown ops and flags; flag-only texts.
      {.args = {"msg", "P", "--op=list", "hello", "--agent=ann"},
       .method = "GET",
       .path = "/api/project/P/msg?agent=ann",
       .out = "ok\n",
       .headers = {{"x-zorvane-agent", "ann"}}},
      {.args = {"msg", "P", "--op=send", "hello", "--to=bob", "--agent=ann"},
       .method = "POST",
       .path = "/api/project/P/msg",
       .body = {{"text", "hello"}, {"agent", "ann"}, {"to", "bob"}},
       .out = "ok\n",
       .headers = {{"x-zorvane-agent", "ann"}}},
      {.args = {"msg", "P", "--op=send", "--agent=ann"},
       .err = "[zorvane] unknown --op=send (only 'list'); to post, pass the message as plain "
              "text.\n",
       .exit = 1},
      {.args = {"msg", "P", "hi", "--urgent", "--agent=ann"},
       .err = "[zorvane] unknown flag(s) --urgent \u2014 nothing was deposited. Known flags: "
              "--agent= --to= --op=list. To read your pending messages: zorvane msg P "
              "--agent=ann\n",
       .exit = 1},
      {.args = {"msg", "P", " --force", "--agent=ann"},
       .err = "[zorvane] agents_msg: \"--force\" is a command-line flag",
       .exit = 1,
       .errPrefix = true},
      {.args = {"msg", "P", "hi"},
       .err = "[zorvane] agent required: pass agent=<codename> (query/body) or header "
              "X-Zorvane-Agent (MCP: argument agent; CLI: --agent=<codename> or env "
              "ZORVANE_AGENT) \u2014 messages are addressed per identity.\n",
       .exit = 1},
      // codemap.
      {.args = {"codemap", "P"}, .method = "GET", .path = "/api/project/P/codemap", .out = "ok\n"},
      {.args = {"codemap", "P", "create", "Auth", "a.go", "b.go"},
       .method = "POST",
       .path = "/api/project/P/codemap",
       .body = {{"label", "Auth"}, {"files", {"a.go", "b.go"}}},
       .out = "ok\n"},
      {.args = {"codemap", "P", "delete", "$auth"},
       .method = "DELETE",
       .path = "/api/project/P/codemap",
       .body = {{"key", "$auth"}},
       .out = "ok\n"},
      {.args = {"codemap", "P", "zap"},
       .out = "unknown codemap op: zap (list|create|delete)\n",
       .exit = 1},
      // doc and docs.
      {.args = {"doc", "P", "--import"},
       .method = "POST",
       .path = "/api/project/P/doc/import",
       .body = {{"prefix", "Flow."}, {"dry_run", true}},
       .out = "ok\n"},
      {.args = {"doc", "P", "--apply", "--prefix=Arch", "--import"},
       .method = "POST",
       .path = "/api/project/P/doc/import",
       .body = {{"prefix", "Arch"}, {"dry_run", false}},
       .out = "ok\n"},
      {.args = {"doc", "P", "Flow.Login", "--retract=a,,b", "--reason=old"},
       .method = "POST",
       .path = "/api/project/P/doc",
       .body = {{"topic", "Flow.Login"}, {"reason", "old"}, {"retract", {"a", "", "b"}}},
       .out = "ok\n"},
      {.args = {"doc", "P", "T", "--sections={\"rules\":[1]}"},
       .method = "POST",
       .path = "/api/project/P/doc",
       .body = {{"topic", "T"}, {"sections", {{"rules", {1}}}}},
       .out = "ok\n"},
      {.args = {"doc", "P", "Flow.Login", "--history"},
       .method = "GET",
       .path = "/api/project/P/doc?format=text&history=1&topic=Flow.Login",
       .out = "ok\n"},
      {.args = {"doc", "P", "T", "--json"},
       .method = "GET",
       .path = "/api/project/P/doc?topic=T",
       .out = "ok\n"},
      {.args = {"doc", "P", "--apply"}, .out = std::string(kDocUsage), .exit = 1},
      {.args = {"docs", "P", "--json", "Flow"},
       .method = "GET",
       .path = "/api/project/P/docs?prefix=Flow",
       .out = "ok\n"},
      {.args = {"docs", "P"},
       .method = "GET",
       .path = "/api/project/P/docs?format=text",
       .out = "ok\n"},
      // project and archive print their own forms.
      {.args = {"project", "Add", "x"}, .out = projectUsage, .exit = 1},
      {.args = {"project", "requests"},
       .method = "GET",
       .path = "/api/project-requests?status=pending",
       .out = "boom\n",
       .exit = 1,
       .status = 500,
       .answer = "boom"},
      {.args = {"project", "rename", "P", "New", "Name", "--reason=r"},
       .method = "POST",
       .path = "/api/project-requests",
       .body = {{"op", "rename"},
                {"reason", "r"},
                {"agent", ""},
                {"project", "P"},
                {"name", "New Name"}},
       .err = "[zorvane] refused (not_found): no such project\n",
       .exit = 1,
       .status = 404,
       .answer = R"({"ok":false,"error":"not_found","message":"no such project"})"},
      {.args = {"archive", "--list"},
       .out = "usage: zorvane archive <projectid> [--history] [--work] [--usage] [--all] "
              "[--dry-run] [--list] [--json]\n"
              "  --history  trace, call log, sessions, reports, Timeline tool rows     --work   "
              "plan tasks (M/U/R), claims\n"
              "  --all      history + work     --usage  also the per-session token counters     "
              "--dry-run  counts only, nothing touched\n",
       .exit = 1},
      {.args = {"archive", "P", "--dry-run"},
       .out = "[zorvane] archive: choose what to archive: --history, --work or --all (add "
              "--dry-run to only count)\n",
       .exit = 1},
      {.args = {"archive", "P", "--bogus"},
       .out = "[zorvane] archive: unknown option --bogus\n",
       .exit = 1},
      {.args = {"archive", "P", "--usage", "--dry_run", "--json"},
       .method = "POST",
       .path = "/api/project/P/archive",
       .body = {{"usage", true}, {"dry_run", true}},
       .out = "{}",
       .answer = "{}"},
  };
  for (const Row& r : rows)
    check(r);
}

// Ids and values come back whole, the id as exactly one path segment.
TEST_F(ClientTable, IdsAndValuesAreEscaped) {
  // The value mixes characters that separate parts of a URL, a blank, a tab, multi-byte UTF-8 and
  // a "%" that is not followed by two hex digits, and ends in characters that need no escaping.
  // Sent raw, the slash would split the segment, "?" and "#" would end the path, and "%j" would be
  // a broken escape.
  const std::string odd = "a/b?c#d;e,f&g=h+i%j k\tl\xC3\xA9\xE2\x82\xAC~._-";
  // ".." is the second id because it contains no character that separates parts, yet as a bare
  // path segment it means the parent folder, and a client that tidies paths would drop it together
  // with the segment before it.
  for (const std::string& id : {odd, std::string("..")}) {
    for (const std::string& value : {odd, std::string("plain")}) {
      // Run directly, since the point is what the receiver gets back after decoding and not one
      // fixed spelling of the path.
      Row r{.args = {"query", id, value}};
      platform::ProcessResult p = run(r);
      EXPECT_EQ(p.exitCode, 0) << p.err;
      std::vector<json> got = stub_.received();
      ASSERT_EQ(got.size(), 1u) << p.err;
      json segs = got[0]["segments"];
      // Splitting /api/project/ID/query at the slashes gives an empty piece, "api", "project", the
      // id and "query": five pieces with the id at index 3. An unescaped slash in the id would
      // raise the count, and a resolved ".." would lower it.
      ASSERT_EQ(segs.size(), 5u) << got[0]["path"];
      EXPECT_EQ(segs[3], id);
      EXPECT_EQ(segs[4], "query");
      // Comparing the whole list of pairs also proves that "&" and "=" inside the value did not
      // create a second parameter.
      EXPECT_EQ(got[0]["query"], json::array({json::array({"q", value})}));
      // Nothing outside the unreserved set travels raw.
      std::string raw = got[0]["path"];
      // Only the part before "?" is examined, because the query writes a blank as "+". "%" and "/"
      // are allowed as the start of an escape and as the separator. The loop variable is unsigned
      // because std::isalnum is undefined for negative values, which the bytes of multi-byte
      // characters could be as plain char.
      for (unsigned char c : raw.substr(0, raw.find('?')))
        EXPECT_TRUE(std::isalnum(c) ||
                    std::string_view("-._~%/").find(static_cast<char>(c)) != std::string_view::npos)
            << raw;
    }
  }
}

// The tool command: the body it sends, the id and the name as one path
// segment each, and an error answer behind the prefix.
TEST_F(ClientTable, ToolCommandRequests) {
  // Without further words the body is an empty object, not an absent one. Several words are joined
  // with a blank, so {"query": and "x"} arrive as one object, and @e.json sends the content of
  // that file. In the path a blank becomes %20, unlike the "+" of a query, so the id "a/b c" is
  // written a%2Fb%20c. A file that cannot be read ends the command before a request is made.
  const Row rows[] = {
      {.args = {"tool", "P", "code_help"},
       .method = "POST",
       .path = "/api/project/P/tool/code_help",
       .body = json::object(),
       .out = "ok\n"},
      {.args = {"tool", "P", "code_query", R"({"query":)", R"("x"})", "--agent=otter"},
       .method = "POST",
       .path = "/api/project/P/tool/code_query",
       .body = {{"query", "x"}},
       .out = "ok\n",
       .headers = {{"x-zorvane-agent", "otter"}}},
      {.args = {"tool", "P", "code_edit", "@e.json"},
       .method = "POST",
       .path = "/api/project/P/tool/code_edit",
       .body = json::parse(R"([{"old":"a","new":"b","expect":1}])"),
       .out = "ok\n"},
      {.args = {"tool", "a/b c", "x/y.."},
       .method = "POST",
       .path = "/api/project/a%2Fb%20c/tool/x%2Fy..",
       .body = json::object(),
       .out = "ok\n"},
      {.args = {"tool", "P", "code_query", "{}"},
       .method = "POST",
       .path = "/api/project/P/tool/code_query",
       .body = json::object(),
       .err = "[zorvane] query is required. Run code_help for usage examples.\n",
       .exit = 1,
       .status = 400,
       .answer =
           R"({"error":"query is required. Run code_help for usage examples.","code":-32602})"},
      {.args = {"tool", "P", "code_query", "@nosuch.json"},
       .err = "[zorvane] cannot read file: ",
       .exit = 1,
       .errPrefix = true},
  };
  for (const Row& r : rows)
    check(r);
  // Words that are no JSON travel unchanged: the daemon judges them.
  Row raw{.args = {"tool", "P", "code_query", "not", " json"}};
  // check() would parse the body as JSON, and this body is none, so the recorded text is compared
  // as it stands.
  platform::ProcessResult p = run(raw);
  EXPECT_EQ(p.exitCode, 0) << p.err;
  std::vector<json> got = stub_.received();
  ASSERT_EQ(got.size(), 1u);
  // One blank comes from joining the two words and one from the start of " json".
  EXPECT_EQ(got[0]["body"], "not  json");
}

// A memory write that the daemon answers with a passing fault waits in the
// outbox and goes out before the next client command.
TEST_F(ClientTable, MemoryWriteOnAPassingFaultIsQueued) {
  // The 503 is met by a memory write, so the command reports success: exit code 0 and a JSON
  // notice on standard output in place of an error on the console stream.
  Row r{.args = {"set", "P", "a.b", "fact", "kept"}, .status = 503, .answer = "busy"};
  platform::ProcessResult p = run(r);
  EXPECT_EQ(p.exitCode, 0) << p.err;
  json notice = json::parse(p.out, nullptr, false);
  EXPECT_EQ(notice.value("queued", false), true) << p.out;
  // The reason is put together from the stub's status and its answer, so it changes with the two
  // values in the row above.
  EXPECT_EQ(notice.value("reason", ""), "daemon answered HTTP 503: busy");
  // The next command sends it first, then its own request.
  Row next{.args = {"stats", "P"}};
  // This run sets the answer back to 200 and empties the log, while the state folder stays as the
  // first command left it. The queued write can therefore only come from there, and the log holds
  // just what this second command sent.
  platform::ProcessResult q = run(next);
  EXPECT_EQ(q.exitCode, 0);
  std::vector<json> got = stub_.received();
  // The position in the log is the order of arrival, so the queued write has to be the first of
  // the two. Sent the other way round, a read could still return the state from before the write.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["method"], "POST");
  EXPECT_EQ(got[0]["path"], "/api/project/P/set");
  EXPECT_EQ(json::parse(got[0]["body"].get<std::string>(), nullptr, false)["payload"], "kept");
  EXPECT_EQ(got[1]["path"], "/api/project/P/stats");
}

// An archive run whose result is not ok prints its text and exits 1.
TEST_F(ClientTable, ArchiveRunThatFailedExitsOne) {
  // The same result object gives both the stub's answer and the expected output, so the test does
  // not repeat the wording of freshTextOf. It checks that the client turns the JSON back into a
  // result and renders it the same way.
  projects::FreshResult f;
  f.ok = false;
  f.project = "P";
  f.scope = {"history"};
  f.error = "the sessions database is busy";
  const std::string text = projects::freshTextOf(f);
  // The HTTP status stays at 200, so the exit code 1 can come only from the "ok" field in the
  // body. The text is expected on standard output with nothing on the console stream, unlike an
  // error answer of the daemon.
  Row r{.args = {"archive", "P", "--history"},
        .method = "POST",
        .path = "/api/project/P/archive",
        .body = {{"history", true}},
        .out = text,
        .exit = 1,
        .answer = encodeJSON(projects::freshResultToJson(f))};
  check(r);
}

// Local paths: "\\" is a separator, relative paths join the current folder.
TEST(ClientPaths, AbsPathAcceptsBothSeparators) {
  // The current folder is a parameter, so the cases need no real folders. "..\web" from /a/b is
  // joined to /a/b/../web and reduced to /a/web; "." steps, doubled separators and a closing slash
  // disappear. An absolute path ignores the current folder, and with an empty one a relative path
  // stays relative.
  struct Case {
    const char *in, *cwd, *want;
  } cases[] = {
      {"..\\web", "/a/b", "/a/web"},
      {"web/./x/", "/a/b", "/a/b/web/x"},
      {"/srv//p\\q", "/a", "/srv/p/q"},
      {"rel", "", "rel"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cliAbsPathFrom(c.in, c.cwd), c.want) << c.in;
}

}  // namespace
}  // namespace zv::entry
