// The command-line client against the real daemon: a temporary state folder,
// one small registered project, the person's approvals by curl with the
// session of the one-time sign-in link.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "entry/testing/daemonproc.h"
#include "platform/process.h"
#include "platform/testing/require.h"

namespace zv::entry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using daemontest::Daemon;
using daemontest::Machine;
using Words = std::vector<std::string>;

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(s.substr(start, nl - start));
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class ClientDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::findExecutable("curl").empty()) ZV_SKIP_MISSING("curl") << "curl not installed";
    root_ = m_.addProject();
  }
  platform::ProcessResult cli(const Words& args) {
    platform::ProcessSpec s = m_.spec(args);
    s.unsetEnv.insert(s.unsetEnv.end(), {"ZORVANE_AGENT", "http_proxy", "ALL_PROXY"});
    auto r = platform::runProcess(s);
    EXPECT_TRUE(r.isOk()) << r.message();
    return r.isOk() ? r.value() : platform::ProcessResult{};
  }
  void stop(std::unique_ptr<Daemon>& d) {
    ::kill(d->pid(), SIGTERM);
    EXPECT_TRUE(d->waitExit(daemontest::Clock::now(), 20s).has_value());
    d.reset();
  }
  Machine m_;
  std::string root_;
};

TEST_F(ClientDaemon, TextsProjectRequestsAndArchive) {
  auto d = std::make_unique<Daemon>(m_);
  ASSERT_TRUE(d->waitReady()) << d->out() << d->err();

  auto help = cli({"help"});
  EXPECT_EQ(help.exitCode, 0) << help.err;
  EXPECT_TRUE(has(help.out, "code_help")) << help.out;

  EXPECT_EQ(cli({"project", "requests"}).out, "no project requests (pending)\n");
  EXPECT_EQ(cli({"project", "requests", "--all"}).out, "no project requests (all)\n");

  // Filing a request, again, and the person's approval.
  fs::create_directories(m_.dir() + "/web");
  std::ofstream(m_.dir() + "/web/lib.go") << "package lib\n\nfunc Widget() {}\n";
  auto add = cli({"project", "add", "web", "--name", "Web", "--reason=clients", "--agent=otter"});
  ASSERT_EQ(add.exitCode, 0) << add.out << add.err;
  std::vector<std::string> l = lines(add.out);
  ASSERT_EQ(l.size(), 3u) << add.out;
  const std::string id = l[0].substr(0, l[0].find(' '));
  EXPECT_EQ(id.rfind("pr_", 0), 0u) << l[0];
  EXPECT_EQ(l[0], id + "  pending  otter asks to add the project \"Web\" (" + m_.dir() + "/web)");
  EXPECT_EQ(l[1], "  reason: clients");
  EXPECT_EQ(l[2],
            "  waiting for the person (the bell of the app); outcome: zorvane project "
            "request " +
                id);
  auto again = cli({"project", "add", "web", "--name", "Web", "--agent=otter"});
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_TRUE(has(again.out, "  the same request was already waiting: nothing new was created\n"))
      << again.out;

  const std::string base = "http://127.0.0.1:" + m_.port();
  std::string cookie = daemontest::signInCookie(m_.stateDir(), base);
  ASSERT_FALSE(cookie.empty());
  auto ok = daemontest::curlRequest("POST", base + "/api/project-requests/" + id + "/approve", "",
                                    {cookie});
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto one = cli({"project", "request", id});
  EXPECT_EQ(one.exitCode, 0);
  std::vector<std::string> decided = lines(one.out);
  ASSERT_EQ(decided.size(), 2u) << one.out;
  EXPECT_EQ(decided[0].rfind(id + "  approved  otter asks to add the project \"Web\" (", 0), 0u)
      << one.out;
  EXPECT_TRUE(has(decided[0], ") \u2014 ")) << one.out;
  EXPECT_EQ(decided[1], "  reason: clients");
  EXPECT_EQ(cli({"project", "requests"}).out, "no project requests (pending)\n");

  auto remove = cli({"project", "remove", "p1", "--agent=otter"});
  EXPECT_EQ(remove.exitCode, 1);
  EXPECT_EQ(remove.err.rfind("[zorvane] refused (owner_only): ", 0), 0u) << remove.err;

  auto dry = cli({"archive", "p1", "--all", "--dry-run", "--agent=otter"});
  EXPECT_EQ(dry.exitCode, 0) << dry.out << dry.err;
  EXPECT_FALSE(dry.out.empty());
  auto list = cli({"archive", "p1", "--list", "--agent=otter"});
  EXPECT_EQ(list.exitCode, 0);
  EXPECT_EQ(list.out, "no archives\n");
  stop(d);
}

TEST_F(ClientDaemon, ViewsMemoryAndTheOutbox) {
  auto d = std::make_unique<Daemon>(m_);
  ASSERT_TRUE(d->waitReady()) << d->out() << d->err();
  // The index run of the start may still be going: poll the first view
  // until it names the symbol's file (an answer that finds nothing still
  // repeats the word asked for).
  platform::ProcessResult q;
  daemontest::pollUntil(
      [&] {
        q = cli({"query", "p1", "helper", "--agent=otter"});
        return q.exitCode == 0 && has(q.out, "main.go");
      },
      15s);
  EXPECT_EQ(q.exitCode, 0) << q.err;
  EXPECT_TRUE(has(q.out, "main.go")) << q.out;
  auto grep = cli({"grep", "p1", "helper", "--agent=otter"});
  EXPECT_EQ(grep.exitCode, 0) << grep.err;
  EXPECT_TRUE(has(grep.out, "main.go")) << grep.out;
  auto ctx = cli({"context", "p1", "helper", "--agent=otter"});
  EXPECT_EQ(ctx.exitCode, 0) << ctx.err;
  EXPECT_TRUE(has(ctx.out, "func helper")) << ctx.out;
  auto unknown = cli({"query", "nosuch", "helper", "--agent=otter"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_EQ(unknown.err.rfind("[zorvane] ", 0), 0u) << unknown.err;

  auto set = cli({"set", "p1", "auth.login", "fact", "tokens", "expire", "--agent=otter"});
  EXPECT_EQ(set.exitCode, 0) << set.err;
  auto get = cli({"get", "p1", "auth.login", "--agent=otter"});
  EXPECT_EQ(get.exitCode, 0) << get.err;
  EXPECT_TRUE(has(get.out, "tokens expire")) << get.out;

  // The daemon stopped: reads fail, memory writes wait in the outbox.
  stop(d);
  auto down = cli({"query", "p1", "helper"});
  EXPECT_EQ(down.exitCode, 1);
  EXPECT_EQ(down.err, "[zorvane] cannot reach the local server on :" + m_.port() +
                          " \u2014 start it first ('zorvane start' or install the service).\n");
  auto queued = cli({"set", "p1", "auth.queue", "fact", "written", "offline", "--agent=otter"});
  EXPECT_EQ(queued.exitCode, 0) << queued.err;
  EXPECT_TRUE(has(queued.out, "\"queued\":true")) << queued.out;

  // After the next start the next client command delivers it first.
  d = std::make_unique<Daemon>(m_);
  ASSERT_TRUE(d->waitReady()) << d->out() << d->err();
  auto later = cli({"get", "p1", "auth.queue", "--agent=otter"});
  EXPECT_EQ(later.exitCode, 0) << later.err;
  EXPECT_TRUE(has(later.out, "written offline")) << later.out;
  stop(d);
}

// Every word says what happened: an error answer (a route this build lacks,
// an unknown name, a refusal, a failure the answer reports in its body) is
// printed on standard error and exits 1; the index words ask the running
// daemon or say in one line that it holds the index, never the file lock's
// timeout.
TEST_F(ClientDaemon, WordsExitNonZeroAndSayWhyWhenTheDaemonAnswersAnError) {
  auto d = std::make_unique<Daemon>(m_);
  ASSERT_TRUE(d->waitReady()) << d->out() << d->err();
  const std::string pid = std::to_string(d->pid());
  // The start's index run has ended once a query finds the symbol.
  daemontest::pollUntil(
      [&] {
        return has(cli({"query", "p1", "helper", "--agent=otter"}).out, "main.go");
      },
      15s);

  struct Case {
    Words words;
    int exit;
    std::string first;  // the start of the first line
    bool onStderr;
  };
  const std::string held =
      "[zorvane] the running daemon (pid " + pid + ") holds the index of " + root_ + ": ";
  const Case cases[] = {
      // The agents' reports of the last days, as markdown.
      {{"reports", "p1", "7", "--format=md"},
       0,
       "# Zorvane agent reports \xE2\x80\x94 last 7 days",
       false},
      // Unknown names (404).
      {{"help", "nosuchtool"}, 1, "[zorvane] unknown tool \"nosuchtool\"", true},
      {{"outline", "nosuch", "a.go", "--agent=otter"}, 1, "[zorvane] ", true},
      // Refusals (400) and a failure reported in the body of a 200.
      {{"query", "p1", "helper"}, 1, "[zorvane] agent required: pass agent=<codename>", true},
      {{"flow", "helper"}, 1, "[zorvane] agent required: pass agent=<codename>", true},
      {{"git", "p1", "status"}, 1, "[zorvane] not a git repository", true},
      // The index words while the daemon holds the index: status asks its
      // statistics route; bootstrap points at the daemon.
      {{"status"}, 0, "{\"files\":", false},
      {{"bootstrap"},
       1,
       held + "rebuild it with 'zorvane reindex p1' or the dashboard's Index page",
       true},
      // Successes.
      {{"help", "code_query"}, 0, "", false},
      {{"first-installation"}, 0, "", false},
      {{"projects"}, 0, "[{\"id\":\"p1\"", false},
      {{"stats", "p1"}, 0, "{", false},
      {{"query", "p1", "helper", "--agent=otter"}, 0, "{", false},
      {{"flow", "helper", "--agent=otter"}, 0, "=== flow: helper ===", false},
  };
  for (const Case& c : cases) {
    std::string words;
    for (const std::string& w : c.words)
      words += w + " ";
    SCOPED_TRACE(words);
    auto r = cli(c.words);
    EXPECT_EQ(r.exitCode, c.exit) << r.out << r.err;
    const std::string& text = c.onStderr ? r.err : r.out;
    EXPECT_FALSE(text.empty()) << r.out << r.err;
    EXPECT_EQ(lines(text).front().rfind(c.first, 0), 0u) << text;
    if (c.exit != 0) EXPECT_EQ(r.out, "") << "an error goes to standard error only";
    EXPECT_FALSE(has(r.err + r.out, "timeout after")) << r.err;
  }
  stop(d);
}

}  // namespace
}  // namespace zv::entry
