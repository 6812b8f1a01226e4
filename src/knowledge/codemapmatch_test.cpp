/*
 * Runs matching, expansion and resolution of code maps against a real indexed project of three
 * small files. The fixture writes those files before it indexes them and then opens the sessions
 * database. Matching and expansion work on maps built in memory, and their results are compared as
 * flat strings. Resolution returns nothing, so its tests store the map first, run it and read the
 * map back by id; the last test also holds it at its hook while the map changes.
 */
#include "knowledge/codemapmatch.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "index/indexer.h"
#include "index/testing/env.h"
#include "knowledge/testing/codemapmatch.h"
#include "projects/registry.h"
#include "projects/services.h"

namespace zv::knowledge {
namespace {

using index::testing::writeFile;

constexpr const char* kAuthGo = R"(package src

// Login checks the password.
func Login(user string) bool {
	return user != ""
}

// Session holds a login.
type Session struct {
	User string
}
)";

// Stored as pkg/src/auth.go, so that the query src/auth.go names this file too: a path query also
// matches the tail of a longer path.
constexpr const char* kDeepGo = R"(package src

func Deep() int {
	return 1
}
)";

constexpr const char* kBillingPy = R"(def charge_card(amount):
    return amount
)";

class CodeMapMatchTest : public ::testing::Test {
 protected:
  // The files must exist before enrichAndSave reads them. Matching gets only a root, so it depends
  // on the store opened here.
  void SetUp() override {
    writeFile(env_.root() + "/src/auth.go", kAuthGo);
    writeFile(env_.root() + "/pkg/src/auth.go", kDeepGo);
    writeFile(env_.root() + "/src/billing.py", kBillingPy);
    auto st = projects::registryGet(env_.root());
    ASSERT_TRUE(st.isOk()) << st.status().message();
    st_ = *st;
    ASSERT_TRUE(index::enrichAndSave(env_.root(), st_).isOk());
    auto h = projects::sdbRegistryGet(env_.root());
    ASSERT_TRUE(h.isOk());
    sdb_ = *h;
  }

  static CodeMapEntry map(const std::string& key, const std::string& label,
                          std::vector<std::string> symbols, const std::string& status = "done") {
    CodeMapEntry m;
    m.ID = "cm_" + key;
    m.Key = key;
    m.Label = label;
    m.Status = status;
    m.Symbols = std::move(symbols);
    return m;
  }

  const std::string& root() const { return env_.root(); }

  // The test's own run: the tables it keeps start empty.
  projects::Services run_;
  // Takes run_, so it must follow it. Members are destroyed in reverse order, so the store handles
  // and the environment go before the services do.
  projects::Services::Install installed_{run_};
  index::testing::IndexEnv env_;
  index::StorePtr st_;
  projects::SessionsDBPtr sdb_;
};

std::string keysOf(const std::vector<CodeMapEntry>& maps) {
  std::string out;
  for (const auto& m : maps) {
    if (!out.empty()) out += ' ';
    out += m.Key;
    for (const auto& f : m.Files)
      out += "+" + f;
  }
  return out;
}

TEST_F(CodeMapMatchTest, MatchingByWordsAndPaths) {
  CodeMapEntry disabled = map("$auth.off", "auth login off", {"Login"});
  disabled.Disabled = true;
  // Neither its symbol nor its keywords are in the code any more.
  CodeMapEntry gone = map("$gone", "auth login gone", {"Vanished"});
  // With no keywords of its own, codemapKeywords would take the label's words, and "login" could
  // still lead to src/auth.go and keep the map.
  gone.Keywords = {"zzunknown"};
  // The disabled, failed and symbol-less maps have both words of "auth login" in their labels, so
  // only their state can keep them out.
  const std::vector<CodeMapEntry> maps = {
      map("$auth", "auth login", {"Login"}),
      map("$deep", "deep", {"Deep"}),
      map("$bill", "billing", {"charge_card"}),
      disabled,
      map("$auth.err", "auth login err", {"Login"}, "error"),
      map("$auth.none", "auth login none", {}),
      gone,
  };
  struct Case {
    const char* query;
    bool withRoot;
    const char* want;
  } cases[] = {
      // k = 0: only a path can match, and it names no file.
      {"the and to", true, ""},
      {"auth login", true, "$auth+src/auth.go"},
      // 2·w ≥ k: one of two counted words suffices, one of three does not.
      {"auth payment", true, "$auth+src/auth.go"},
      {"auth payment refund", true, ""},
      // A path scores 10 per file it names, beside the words it hits.
      {"./src/Auth.go", true, "$auth+src/auth.go $deep+pkg/src/auth.go"},
      {"auth.go", true, "$auth+src/auth.go $deep+pkg/src/auth.go"},
      {"src/billing.py", true, "$bill+src/billing.py"},
      // Without a root: words only, no files.
      {"./src/Auth.go", false, "$auth $gone"},
      {"auth login", false, "$auth $gone"},
      {"", true, ""},
  };
  // An empty root checks nothing against the code, which is why $gone appears in those cases
  // alone.
  for (const auto& c : cases)
    EXPECT_EQ(keysOf(MatchCodeMaps(maps, c.query, c.withRoot ? root() : "")), c.want) << c.query;
}

// References are case-sensitive and need a finished map: $Auth and the pending $pend stay as
// written. A dotted part that starts with a letter belongs to the reference, so $auth.flow is not
// read as $auth; in $auth.2 the digit ends the reference, so $auth expands and .2 stays behind it.
TEST_F(CodeMapMatchTest, ExpansionOfKeyReferences) {
  const std::vector<CodeMapEntry> maps = {
      map("$auth", "auth", {"Login", "Session"}),    map("$auth.2", "auth two", {"Deep"}),
      map("$2fa.logi", "2fa login", {"Login"}),      map("$gone", "gone", {"Vanished"}),
      map("$pend", "pending", {"Login"}, "pending"),
  };
  struct Case {
    const char* text;
    bool withStore;
    const char* want;
    size_t expansions;
  } cases[] = {
      {"find $auth now", true, "find $auth[files:src/auth.go symbols:Login,Session] now", 1},
      {"$auth", false, "$auth[symbols:Login,Session]", 1},
      {"$Auth", true, "$Auth", 0},
      {"$auth.flow", true, "$auth.flow", 0},
      {"$auth.2 x", true, "$auth[files:src/auth.go symbols:Login,Session].2 x", 1},
      {"$2fa.logi", true, "$2fa.logi", 0},
      {"$gone", true, "$gone[symbols:Vanished \xE2\x9A\xA0 non trovato]", 1},
      {"$pend", true, "$pend", 0},
      {"$auth $auth", false, "$auth[symbols:Login,Session] $auth[symbols:Login,Session]", 2},
  };
  for (const auto& c : cases) {
    CodeMapExpandResult r = ExpandPaths(c.withStore ? st_ : nullptr, root(), c.text, maps);
    EXPECT_EQ(r.text, c.want) << c.text;
    EXPECT_EQ(r.expansions.size(), c.expansions) << c.text;
  }
  CodeMapExpandResult r = ExpandPaths(st_, root(), "$auth", maps);
  ASSERT_EQ(r.expansions.size(), 1u);
  EXPECT_EQ(r.expansions[0].Ref, "$auth");
  EXPECT_EQ(r.expansions[0].Label, "auth");
  ASSERT_EQ(r.expansions[0].Where.size(), 2u);
  EXPECT_TRUE(r.expansions[0].Where[0].Found);
  EXPECT_EQ(r.expansions[0].Where[0].Line, 4);
}

TEST(CodeMapTopKeys, HighestFirstTiesByName) {
  // The limit applies after sorting: c has 5, a and b tie at 2 and go by name, and d with 1 is
  // cut.
  EXPECT_EQ(topKeys({{"b", 2}, {"a", 2}, {"c", 5}, {"d", 1}}, 3),
            (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_TRUE(topKeys({}, 3).empty());
}

TEST_F(CodeMapMatchTest, ResolutionWithAndWithoutAStore) {
  CodeMapStore store = *CodeMapStore::of(sdb_);
  CodeMapEntry m = map("$x", "login session", {}, "pending");
  m.ID = newCodeMapID();
  ASSERT_TRUE(store.PutAs("", m).isOk());
  resolveCodeMap(store, nullptr, m);
  auto got = store.Get(m.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, "error");
  EXPECT_EQ(got->ErrorMsg, kCodeMapNoMatch);
  EXPECT_EQ(got->Key, "$x") << "key and symbols stay";

  // The earlier error does not block another run. The new key takes four letters from each label
  // word, login and session, which gives $logi.sess in place of $x.
  resolveCodeMap(store, st_, m);
  got = store.Get(m.ID);
  EXPECT_EQ(got->Status, "done");
  EXPECT_EQ(got->ErrorMsg, "");
  EXPECT_EQ(got->Key, "$logi.sess");
  EXPECT_NE(std::find(got->Symbols.begin(), got->Symbols.end(), "Login"), got->Symbols.end());
  EXPECT_EQ(got->Keywords, (std::vector<std::string>{"login", "session"}));

  // Done with symbols: a second run writes nothing.
  const OffsetTime updated = got->UpdatedAt;
  // The copy passed in still says pending and has no symbols, so the decision to skip rests on the
  // stored map.
  resolveCodeMap(store, st_, m);
  EXPECT_EQ(store.Get(m.ID)->UpdatedAt, updated);
}

TEST_F(CodeMapMatchTest, ResolutionRunsAsABackgroundTask) {
  CodeMapStore store = *CodeMapStore::of(sdb_);
  CodeMapEntry m = map("$x", "session", {}, "pending");
  m.ID = newCodeMapID();
  ASSERT_TRUE(store.PutAs("", m).isOk());
  startCodeMapResolution(store, st_, m);
  EXPECT_TRUE(index::testing::waitFor(
      [&] {
        auto got = store.Get(m.ID);
        return got && got->Status == "done";
      },
      std::chrono::seconds(20)));
}

TEST_F(CodeMapMatchTest, ResolutionAppliesToTheMapAsStoredWhenItWrites) {
  CodeMapStore store = *CodeMapStore::of(sdb_);
  struct Case {
    const char* name;
    std::function<void(CodeMapStore&, const std::string& id)> meanwhile;
    std::function<void(const std::optional<CodeMapEntry>&)> check;
  } cases[] = {
      {"deleted meanwhile stays deleted",
       [](CodeMapStore& s, const std::string& id) { ASSERT_TRUE(s.DeleteAs(id, "ann").isOk()); },
       [](const std::optional<CodeMapEntry>& got) { EXPECT_FALSE(got); }},
      {"disabled meanwhile survives",
       [](CodeMapStore& s, const std::string& id) {
         auto cur = s.Get(id);
         ASSERT_TRUE(cur);
         // The task wrote this status before it reached the hook. Putting the entry back stores
         // "resolving" again, which the final write must replace while it keeps Disabled.
         EXPECT_EQ(cur->Status, "resolving");
         cur->Disabled = true;
         ASSERT_TRUE(s.PutAs("ann", *cur).isOk());
       },
       [](const std::optional<CodeMapEntry>& got) {
         ASSERT_TRUE(got);
         EXPECT_TRUE(got->Disabled);
         EXPECT_EQ(got->Status, "done");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CodeMapEntry m = map("$x", std::string("login ") + c.name, {}, "pending");
    m.ID = newCodeMapID();
    ASSERT_TRUE(store.PutAs("", m).isOk());
    std::promise<void> reached, release;
    // std::function needs a copyable callable, and a plain std::future cannot be copied into the
    // lambda.
    std::shared_future<void> go = release.get_future().share();
    setCodeMapResolveHooks({[&reached, go](const std::string&) {
      reached.set_value();
      go.wait();
    }});
    std::thread task([&] { resolveCodeMap(store, st_, m); });
    // Without this wait the change could land before the searches or after the final write, and
    // the case would prove nothing.
    reached.get_future().wait();
    // A failed ASSERT inside leaves only that lambda, so the task is still released and joined.
    c.meanwhile(store, m.ID);
    release.set_value();
    task.join();
    // The hook refers to reached, which ends with this pass of the loop, so it is cleared here,
    // after the join.
    setCodeMapResolveHooks({});
    c.check(store.Get(m.ID));
  }
}

}  // namespace
}  // namespace zv::knowledge
