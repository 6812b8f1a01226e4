/*
 * Runs the archive command over a table of argument lists and canned replies, with no daemon
 * involved. A lambda takes the place of the transport, notes the request it was given and returns
 * the reply of the row; exit code, request and output are then compared.
 */
#include "entry/archivecmd.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zv::entry {
namespace {

TEST(ArchiveCommand, WordsRequestsAndOutput) {
  struct Case {
    std::vector<std::string> args;
    ArchiveReply reply;
    int code;
    std::string sent;    // method path body, "" when nothing is sent
    std::string prints;  // a part of the output
  };
  // A successful dry run with nothing to count; its row expects exit code 0 and the words DRY RUN
  // in the output.
  const std::string run =
      R"({"ok":true,"dry_run":true,"project":"P","scope":["usage"],"buckets":[],"counts":{},)"
      R"("steps":0,"sessions":0,"tasks":0,"total":0,"status":"nothing"})";
  // The first four rows must fail before any request, so their expected request is empty. The
  // listing row ends in a space because method, path and an empty body are joined by spaces.
  const std::vector<Case> cases = {
      {{}, {}, 1, "", "usage: zorvane archive <projectid>"},
      {{"--list"}, {}, 1, "", "usage: zorvane archive"},
      {{"P", "--dry-run"}, {}, 1, "", "choose what to archive: --history, --work or --all"},
      {{"P", "--bogus"}, {}, 1, "", "[zorvane] archive: unknown option --bogus"},
      {{"P", "--list"},
       {200, R"({"archives":[]})"},
       0,
       "GET /api/project/P/archive ",
       "no archives"},
      {{"P", "--usage", "--dry_run"},
       {200, run},
       0,
       R"(POST /api/project/P/archive {"usage":true,"dry_run":true})",
       "DRY RUN"},
      {{"P", "--all"},
       {200, R"({"ok":false,"status":"partial","error":"disk full"})"},
       1,
       R"(POST /api/project/P/archive {"all":true})",
       "ERROR: disk full"},
      {{"P", "--all"},
       {400, "{\"error\":\"x\"}"},
       1,
       R"(POST /api/project/P/archive {"all":true})",
       "{\"error\":\"x\"}"},
      {{"P", "--all"}, {0, ""}, 1, R"(POST /api/project/P/archive {"all":true})", ""},
      {{"P", "--all"},
       {202, R"j({"ok":false,"code":"confirm_on_dashboard","message":"waits in Reviews (rv_1)"})j"},
       0,
       R"(POST /api/project/P/archive {"all":true})",
       "waits in Reviews (rv_1)\n"},
  };
  for (const Case& c : cases) {
    std::string sent;
    std::ostringstream out;
    int code = cmdArchiveWith(
        c.args,
        [&](const std::string& m, const std::string& p, const std::string& b) {
          // Runs only if the command sends something; otherwise the string stays empty, which is
          // how the rows for bad words prove that no request went out.
          sent = m + " " + p + " " + b;
          return c.reply;
        },
        out);
    // The empty case needs its own label, since back() on an empty vector is undefined.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(sent, c.sent);
    EXPECT_NE(out.str().find(c.prints), std::string::npos) << out.str();
  }
}

}  // namespace
}  // namespace zv::entry
