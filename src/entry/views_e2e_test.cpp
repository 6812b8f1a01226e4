// The read and procedure commands as processes against a running daemon, and
// the requests the procedure words build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "entry/readcmds.h"
#include "entry/testing/daemonproc.h"

namespace zv::entry {
namespace {

using daemontest::Daemon;
using daemontest::Machine;

// Shows how procedure words become a query. A format other than json, or none, is sent as md,
// while json sends no format at all. A flag without a value, such as --verbose, is dropped. Of two
// plain words the later one wins: a, then b gives from=b.
TEST(ClientWords, ProcedureRequests) {
  struct Case {
    CommandArgs words;
    QueryValues query;
  } cases[] = {
      {{"p1"}, {{"format", {"md"}}}},
      {{"p1", "2026-12-01", "--to=2026-12-05", "--format=json"},
       {{"from", {"2026-12-01"}}, {"to", {"2026-12-05"}}}},
      {{"p1", "--format=html", "--verbose", "--who=ann", "--big=3"},
       {{"format", {"md"}}, {"who", {"ann"}}, {"big", {"3"}}}},
      {{"p1", "a", "b"}, {{"format", {"md"}}, {"from", {"b"}}}},
  };
  for (const Case& c : cases) {
    auto req = procedureRequest(c.words);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->path, "/api/project/p1/procedure");
    // The word counts 1, 4, 5 and 3 differ, so the count tells which row failed.
    EXPECT_EQ(req->query, c.query) << c.words.size();
  }
  EXPECT_FALSE(procedureRequest({}));
  // The plain 7 comes after --from=5 and replaces it.
  auto read = readRequest({"a/b c", "src/a.go", "--from=5", "7"});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->path, "/api/project/a%2Fb%20c/read");
  EXPECT_EQ(read->query,
            (QueryValues{{"format", {"text"}}, {"file", {"src/a.go"}}, {"from", {"7"}}}));
  // Keys come out sorted, and repeated values keep their order. A blank becomes + here, but %20 in
  // the path above.
  EXPECT_EQ(encodeQueryValues({{"q", {"a b&c"}}, {"a", {"1", "2"}}}), "a=1&a=2&q=a+b%26c");
}

TEST(ClientWords, ReadAndProcedureAgainstTheDaemon) {
  Machine m;
  std::string root = m.addProject();
  std::string body;
  // Line n holds the text ln, so a shown line can be checked against its number.
  for (int i = 1; i <= 30; ++i)
    body += "l" + std::to_string(i) + "\n";
  std::ofstream(root + "/src/a.go") << body;
  {
    // The daemon lives in this inner block, so the last read of the test finds none running.
    Daemon d(m);
    ASSERT_TRUE(d.waitReady());
    auto pos = m.runSync({"read", "p1", "src/a.go", "10", "20", "--agent=otter"});
    auto flags = m.runSync({"read", "p1", "src/a.go", "--from=10", "--to=20", "--agent=otter"});
    EXPECT_EQ(pos.exitCode, 0) << pos.err;
    EXPECT_EQ(pos.out.rfind("src/a.go lines 10-20 of 30", 0), 0u) << pos.out;
    EXPECT_NE(pos.out.find("\n20: l20\n"), std::string::npos);
    // Plain numbers and flags have to give the same answer, byte for byte.
    EXPECT_EQ(pos.out, flags.out);
    auto seven = m.runSync({"read", "p1", "src/a.go", "--from=5", "7", "--agent=otter"});
    EXPECT_EQ(seven.out.rfind("src/a.go lines 7-", 0), 0u) << seven.out;
    // Without a file nothing can be read, so the usage text comes on standard output with exit
    // code 1.
    auto usage = m.runSync({"read", "p1", "--numbers=0"});
    EXPECT_EQ(usage.exitCode, 1);
    EXPECT_EQ(usage.out, readUsage() + "\n");
    auto proc = m.runSync({"procedure", "p1", "2026-12-01", "--format=json", "--agent=otter"});
    EXPECT_EQ(proc.exitCode, 0) << proc.err;
    // A single day serves as both ends of the range.
    EXPECT_NE(proc.out.find("\"from\":\"2026-12-01\",\"to\":\"2026-12-01\""), std::string::npos)
        << proc.out;
  }
  // Unlike the usage refusal, an unreachable daemon is reported on the error stream, naming the
  // port that was tried.
  auto down = m.runSync({"read", "p1", "src/a.go", "--agent=otter"});
  EXPECT_EQ(down.exitCode, 1);
  EXPECT_EQ(down.err, "[zorvane] cannot reach the local server on :" + m.port() +
                          " \u2014 start it first ('zorvane start' or install the service).\n");
}

}  // namespace
}  // namespace zv::entry
