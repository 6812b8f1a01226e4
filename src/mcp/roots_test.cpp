// Root resolution: normal forms, moved and nested projects, look-alike
// parameters, the HTTP fill-in, and the checks before a folder's databases
// are opened.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/timefmt.h"
#include "mcp/pipeline.h"
#include "mcp/roots.h"
#include "mcp/testing/fixture.h"
#include "projects/movedroots.h"

namespace zv::mcp {
namespace {

using testing::McpEnv;

// Accepted spellings must give the normal form of the root and no reason, while the ambiguous and
// the unindexed folder are checked by their whole message.
TEST(ResolveRoot, FoldersAndTheirSpellings) {
  McpEnv env;
  // The second argument true gives a folder the ".zorvane" entry that makes it count as indexed.
  // "parent" and "multi" go without it, so resolving them depends on the folders inside.
  std::string proj = env.makeFolder("proj", true);
  std::string parent = env.makeFolder("parent");
  std::string one = env.makeFolder("parent/one", true);
  std::string multi = env.makeFolder("multi");
  std::string a = env.makeFolder("multi/a", true);
  std::string b = env.makeFolder("multi/b", true);
  // Has no index, so it must be missing from the sub-projects named in the message for "multi".
  env.makeFolder("multi/c");
  std::string loose = env.makeFolder("loose", true);  // not registered
  env.addProject("p", proj);

  // The rows cover a trailing slash, the "//./" that cleaning removes, a parent whose single
  // indexed child is taken, and an indexed folder that is not in the project list.
  struct Case {
    std::string in;
    std::string root;  // expected root, or empty for a reason
  } cases[] = {
      {proj, proj},          {proj + "/", proj},
      {proj + "//./", proj}, {"\\" + proj.substr(1), proj},  // backslashes read as separators
      {parent, one},         {loose, loose},
  };
  for (const Case& c : cases) {
    RootResolution r = resolveRoot(c.in);
    EXPECT_EQ(r.root, c.root) << c.in << ": " << r.reason;
    EXPECT_TRUE(r.reason.empty()) << c.in;
  }
  // Two indexed children leave no single choice, so the caller gets both paths instead of an
  // arbitrary one.
  RootResolution m = resolveRoot(multi);
  EXPECT_EQ(m.reason, "root \"" + multi + "\" matches multiple indexed sub-projects: " + a + ", " +
                          b + " \xE2\x80\x94 please pass one of these as root");
  RootResolution none = resolveRoot(env.makeFolder("empty"));
  EXPECT_EQ(none.reason, "root \"" + env.tmp().sub("empty") +
                             "\" is not indexed and no indexed sub-projects found. Registered "
                             "projects: " +
                             proj);
  // Letter case matters, and a relative root never names a folder on disk.
  std::string upper = proj;
  // Turns the final "proj" into "proJ", so the path differs from the registered one by the case of
  // one letter.
  upper.back() = 'J';
  EXPECT_FALSE(resolveRoot(upper).reason.empty());
  EXPECT_FALSE(resolveRoot("proj").reason.empty());
  EXPECT_FALSE(resolveRoot("   ").reason.empty());

  // With the project list empty, the reason must say "(none)" where the paths stood.
  env.setProjects({});
  EXPECT_NE(resolveRoot(env.tmp().sub("empty")).reason.find("Registered projects: (none)"),
            std::string::npos);
}

// Covers two ways to a root that the named folder does not show itself: a registered project
// further down, and the record of a move.
TEST(ResolveRoot, RegisteredProjectsBelowAndMovedProjects) {
  McpEnv env;
  std::string top = env.makeFolder("top");
  std::string deep = env.makeFolder("top/x/deep", true);  // two levels down: registered only
  env.addProject("d", deep, /*disabled=*/true);
  // "top" has no indexed direct child, so the answer has to come from the project list. It also
  // shows that a disabled project still resolves, although the HTTP fill-in ignores it.
  EXPECT_EQ(resolveRoot(top).root, deep);

  std::string now = env.makeFolder("now", true);
  env.addProject("m", now);
  // The folder "old" is never created in this test, so the two checks below can succeed only
  // through this record.
  projects::movedRootRecord("m", env.tmp().sub("old"), now, nowTime());
  EXPECT_EQ(resolveRoot(env.tmp().sub("old")).root, now);
  // A path below the old folder gives the root of the moved project, not "now/sub/dir".
  EXPECT_EQ(resolveRoot(env.tmp().sub("old/sub/dir")).root, now);
}

// Compares whole messages, so a change of wording in wrongRootParamRefusal has to be repeated
// here.
TEST(WrongRootParam, Refusals) {
  McpEnv env;
  std::string p1 = env.makeFolder("one", true);
  std::string p2 = env.makeFolder("two", true);
  env.addProject("alpha", p1);
  // Disabled, yet its path is expected in the lists below: the refusal names the registered
  // projects, not just the enabled ones.
  env.addProject("beta", p2, true);
  const std::string head =
      " is not a parameter of code_query. The project is named by \"root\": "
      "the ABSOLUTE PATH of its folder, never its id or its name.";
  // An empty "want" means no refusal. "ALPHA" finds the project despite its case and earns a retry
  // hint, "nope" and 5 find none and get the list, and "[1]" and the empty text carry no
  // parameters to refuse.
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {R"({"project":"ALPHA"})", "\"project\"" + head + " Retry with root=\"" + p1 + "\"."},
      {R"({"root":" ","cwd":"x"})",
       "\"cwd\"" + head + " Registered project paths: " + p1 + " \xC2\xB7 " + p2 + "."},
      {R"({"project":"nope","cwd":"x"})",
       "\"project\"" + head + " Registered project paths: " + p1 + " \xC2\xB7 " + p2 + "."},
      {R"({"cwd":5})",
       "\"cwd\"" + head + " Registered project paths: " + p1 + " \xC2\xB7 " + p2 + "."},
      {R"({"root":"/x","project":"alpha"})", ""},
      {R"({"query":"x"})", ""},
      {"{}", ""},
      {"[1]", ""},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(wrongRootParamRefusal("code_query", c.args), c.want) << c.args;
  // These two tools take no root, so a "project" argument is none of this check's business and
  // passes.
  EXPECT_EQ(wrongRootParamRefusal("code_help", R"({"project":"alpha"})"), "");
  EXPECT_EQ(wrongRootParamRefusal("session_hook", R"({"project":"alpha"})"), "");
  // "alpha" matched a project above; with the list emptied it matches nothing, and there are no
  // paths left to offer.
  env.setProjects({});
  EXPECT_EQ(wrongRootParamRefusal("code_query", R"({"project":"alpha"})"),
            "\"project\"" + head +
                " No project is registered on this daemon yet \xE2\x80\x94 add one from the "
                "dashboard, then pass its path.");
}

// Sets just the two fields that httpCallRoot reads.
McpReq callOf(const std::string& params) {
  McpReq r;
  r.method = "tools/call";
  r.params = params;
  return r;
}

// Goes through the three outcomes by the number of enabled projects: one is filled in, two and
// none are refused. Between them it checks the calls that must pass unchanged.
TEST(HttpCallRoot, FillsInTheOneEnabledProject) {
  McpEnv env;
  std::string p1 = env.makeFolder("one", true);
  std::string p2 = env.makeFolder("two", true);
  env.addProject("a", p1);
  env.addProject("b", p2, /*disabled=*/true);  // a disabled project does not count

  // Three forms of a missing root: no arguments at all, null arguments, and a blank root beside
  // another argument. The blank one must be replaced, not kept.
  for (const char* params :
       {R"({"name":"code_query"})", R"({"name":"code_query","arguments":null})",
        R"({"name":"code_query","arguments":{"root":"  ","query":"x"}})"}) {
    McpReq r = callOf(params);
    EXPECT_EQ(httpCallRoot(r), "") << params;
    // Parsed back so that this check does not hang on key order; the exact text is compared once,
    // further down.
    auto p = parseJSON(r.params);
    ASSERT_TRUE(p.isOk());
    EXPECT_EQ((*p)["arguments"]["root"], p1) << params;
  }
  // Arguments re-encoded in ascending key order, other members kept.
  McpReq r = callOf(R"({"name":"code_query","arguments":{"query":"x","agent":"o"},"z":1})");
  EXPECT_EQ(httpCallRoot(r), "");
  EXPECT_EQ(r.params, R"({"arguments":{"agent":"o","query":"x","root":")" + p1 +
                          R"("},"name":"code_query","z":1})");

  // Passed unchanged: a root given, a look-alike (refused later), a tool without root, other
  // methods.
  for (const char* params :
       {R"({"name":"code_query","arguments":{"root":"/elsewhere"}})",
        R"({"name":"code_query","arguments":{"project":"a"}})", R"({"name":"code_help"})",
        R"({"name":"code_query","arguments":"text"})", R"({"name":5})", R"("x")"}) {
    McpReq q = callOf(params);
    EXPECT_EQ(httpCallRoot(q), "") << params;
    // The empty answer alone proves nothing, since a successful fill-in returns it too; the params
    // must also be the same text.
    EXPECT_EQ(q.params, params);
  }

  // Now "a" and "c" are enabled, which makes the choice ambiguous. The expected message leaves out
  // the folder "two", whose project is disabled.
  env.addProject("c", env.makeFolder("three", true));
  McpReq two = callOf(R"({"name":"code_query"})");
  EXPECT_EQ(httpCallRoot(two),
            "\"root\" is required over HTTP when more than one project is registered \xE2\x80\x94 "
            "without it code_query would answer from a project you did not choose. Pass the "
            "ABSOLUTE PATH of the project folder, one of: " +
                p1 + " \xC2\xB7 " + env.tmp().sub("three") + ".");
  env.setProjects({});
  McpReq none = callOf(R"({"name":"code_query"})");
  EXPECT_EQ(httpCallRoot(none),
            "\"root\" is required: pass the ABSOLUTE PATH of the project folder. No project is "
            "registered on this Zorvane yet \xE2\x80\x94 add one from the dashboard, then pass its "
            "path as root.");
}

// Plants different things under the name of the index file and checks that storeFor hands out no
// store for a link, a fifo or a folder, but does open a fresh index in place of a damaged regular
// file.
TEST(StoreFor, PlantedDatabaseFilesAreNeverMapped) {
  McpEnv env;
  // Lies outside the planted project folders, so the link leads from a project's data folder to a
  // file elsewhere.
  std::string victim = env.makeFolder("victim");
  McpEnv::write(victim + "/secret.db", "not a database");
  struct Case {
    std::string name;
    std::function<void(const std::string& dataDir)> plant;
    std::string err;
  } cases[] = {
      {"link",
       [&](const std::string& d) {
         ::symlink((victim + "/secret.db").c_str(), (d + "/index.db").c_str());
       },
       "not a regular file"},
      {"fifo", [](const std::string& d) { ::mkfifo((d + "/index.db").c_str(), 0600); },
       "not a regular file"},
      {"folder", [](const std::string& d) { std::filesystem::create_directory(d + "/index.db"); },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    // Each case gets a folder of its own, so an entry planted by one cannot affect the next.
    std::string root = env.makeFolder("planted-" + c.name, true);
    c.plant(root + "/.zorvane");
    // Null stores and an empty default root are passed in, so whatever comes back stems from
    // opening the folder.
    StoreForResult r = storeFor(root, nullptr, nullptr, "");
    EXPECT_EQ(r.store, nullptr) << c.name;
    const std::string& why = r.status.message();
    // rfind with position 0 matches at the start only, which makes this a prefix test. It is an
    // ASSERT, so a wrong prefix ends the whole test, not just this case.
    ASSERT_EQ(why.rfind("index for " + root + " unavailable: ", 0), 0u) << c.name << ": " << why;
    EXPECT_NE(why.find(c.err), std::string::npos) << c.name << ": " << why;
    EXPECT_TRUE(r.status.isIOError()) << c.name;
    EXPECT_EQ(r.text, "") << c.name;
  }
  // A regular file that is no database is damage: never mapped, kept aside,
  // and the index starts afresh.
  {
    std::string root = env.makeFolder("planted-garbage", true);
    McpEnv::write(root + "/.zorvane/index.db", std::string(8192, 'x'));
    StoreForResult r = storeFor(root, nullptr, nullptr, "");
    EXPECT_NE(r.store, nullptr) << r.text;
    // Exactly one kept file shows that the damaged content was set aside rather than deleted. Only
    // the start of the name is compared, so what follows "damaged-" is left open.
    int kept = 0;
    for (const auto& e : std::filesystem::directory_iterator(root + "/.zorvane"))
      if (e.path().filename().string().rfind("index.db.damaged-", 0) == 0) ++kept;
    EXPECT_EQ(kept, 1);
  }
  // A folder with a fresh data folder opens (and is the root in use).
  std::string fresh = env.makeFolder("fresh", true);
  StoreForResult ok = storeFor(fresh, nullptr, nullptr, "");
  EXPECT_NE(ok.store, nullptr) << ok.text;
  EXPECT_EQ(ok.text, fresh);
  EXPECT_TRUE(ok.status.isOk());
  EXPECT_NE(ok.sdb, nullptr);
  // Through the pipeline a planted file is an error answer.
  std::string bad = env.makeFolder("bad", true);
  ::symlink((victim + "/secret.db").c_str(), (bad + "/.zorvane/index.db").c_str());
  // The literals join to {"root":"<bad>","query":"x"}. The path goes in unescaped, so it must not
  // hold a quote or a backslash.
  McpResp resp = callToolInner(1, "code_query", R"({"root":")" + bad + R"(","query":"x"})", nullptr,
                               nullptr, "");
  // Has to be an ASSERT: the next line dereferences the error.
  ASSERT_TRUE(resp.error);
  EXPECT_EQ(resp.error->code, -32603);
}

// Sets the empty root apart from the blank one: the first keeps the caller's default, the second
// is treated as a named root and refused.
TEST(StoreFor, EmptyRootKeepsTheCallersStores) {
  McpEnv env;
  StoreForResult r = storeFor("", nullptr, nullptr, "/default");
  EXPECT_EQ(r.text, "/default");
  EXPECT_EQ(r.store, nullptr);
  // The default root must not show up here, and the message quotes the two spaces untrimmed.
  StoreForResult blank = storeFor("  ", nullptr, nullptr, "/default");
  EXPECT_EQ(blank.status.message().rfind("root \"  \" is not indexed", 0), 0u)
      << blank.status.message();
  EXPECT_TRUE(blank.status.isInvalidArgument());
  EXPECT_EQ(blank.text, "");
}

}  // namespace
}  // namespace zv::mcp
