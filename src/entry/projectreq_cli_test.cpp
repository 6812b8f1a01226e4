// The `project` client command over a recording transport.
#include "entry/projectreq_cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace zv::entry {
namespace {

// One recorded call of the transport. A null body and an empty one both end up as an empty string.
struct Sent {
  std::string method, path, body;
};

struct CLIRun {
  // The command returns 0 or 1, so -1 can't be mistaken for a real exit code.
  int rc = -1;
  std::string out, err;
  std::vector<Sent> sent;
};

// Runs the command with a transport that records each call and gives the same canned answer every
// time. What is printed therefore depends on that answer, not on what was sent.
CLIRun run(const CommandArgs& args, CLIAnswer answer = {"{}", 200}) {
  CLIRun r;
  r.rc = projectReqCLIWith(
      args,
      [&](const std::string& m, const std::string& p, const std::string* b) {
        r.sent.push_back({m, p, b ? *b : ""});
        return answer;
      },
      &r.out, &r.err);
  return r;
}

const char* kPending =
    R"({"ok":true,"request":{"id":"pr_1","op":"add","name":"Web","path":"/w","agent":"otter","reason":"clients","status":"pending"},"message":"m"})";

// Covers no words at all, a capitalised operation (matching is case-sensitive), missing positional
// words and an unknown operation. None of them may reach the transport.
TEST(ProjectReqCLI, UsageForWrongWords) {
  for (const CommandArgs& a : std::vector<CommandArgs>{
           {}, {"Add", "x"}, {"rename", "P"}, {"move", "P"}, {"add"}, {"request"}, {"nuke"}}) {
    CLIRun r = run(a);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out.rfind("usage: zorvane project add <path>", 0), 0u);
    EXPECT_TRUE(r.sent.empty());
  }
}

TEST(ProjectReqCLI, FilingsSendTheBodyAndPrintTheRequest) {
  // Uses both ways to give a value, as a separate word and after an equals sign.
  CLIRun add = run({"add", "web", "--name", "Web", "--reason=clients"}, {kPending, 200});
  ASSERT_EQ(add.sent.size(), 1u);
  EXPECT_EQ(add.sent[0].method, "POST");
  EXPECT_EQ(add.sent[0].path, "/api/project-requests");
  Json b = parseJSON(add.sent[0].body).value();
  EXPECT_EQ(b["op"], "add");
  EXPECT_EQ(b["name"], "Web");
  EXPECT_EQ(b["reason"], "clients");
  // The client makes "web" absolute, so the expected path is built from the test's own working
  // folder.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(b["path"], std::string(cwd) + "/web");
  EXPECT_EQ(add.rc, 0);
  EXPECT_EQ(add.out,
            "pr_1  pending  otter asks to add the project \"Web\" (/w)\n  reason: clients\n"
            "  waiting for the person (the bell of the app); outcome: zorvane project request "
            "pr_1\n");
  // The canned answer still describes an add; only the body that was sent matters here.
  CLIRun ren = run({"rename", "P", "New", "Name"}, {kPending, 200});
  Json rb = parseJSON(ren.sent[0].body).value();
  EXPECT_EQ(rb["project"], "P");
  EXPECT_EQ(rb["name"], "New Name");
  // The refusal text goes to err, with the error code from the body in place of the status 403.
  CLIRun rem = run({"remove", "P"},
                   {R"({"ok":false,"error":"owner_only","message":"only the person"})", 403});
  EXPECT_EQ(rem.rc, 1);
  EXPECT_EQ(rem.err, "[zorvane] refused (owner_only): only the person\n");
}

TEST(ProjectReqCLI, ListsAndOneRequest) {
  CLIRun none = run({"requests"}, {R"({"ok":true,"count":0,"requests":[]})", 200});
  EXPECT_EQ(none.sent[0].path, "/api/project-requests?status=pending");
  EXPECT_EQ(none.out, "no project requests (pending)\n");
  // A decided request shows its result after the dash, which a pending one would not.
  CLIRun all = run({"requests", "--all"},
                   {R"({"requests":[{"id":"pr_2","op":"move","project_name":"A","path":"/b",)"
                    R"("agent":"o","status":"rejected","result":"rejected by the person"}]})",
                    200});
  EXPECT_EQ(all.sent[0].path, "/api/project-requests?status=all");
  EXPECT_EQ(all.out, "pr_2  rejected  o asks to move \"A\" to /b — rejected by the person\n");
  // The slash in the id must be escaped, and with --json the body comes out unchanged even though
  // it holds no request.
  CLIRun one = run({"request", "pr/1", "--json"}, {"{\"ok\":true}", 200});
  EXPECT_EQ(one.sent[0].path, "/api/project-requests/pr%2F1");
  EXPECT_EQ(one.out, "{\"ok\":true}\n");
}

}  // namespace
}  // namespace zv::entry
