// The prompt memory: its word rules as tables, the ranking with hand-made
// candidates, and whole answers over a small indexed Go project whose
// memory is written through the stores (notes, code maps, memory records).
#include "briefs/promptmem.h"

#include <gtest/gtest.h>

#include <cmath>

#include "index/indexer.h"
#include "index/testing/env.h"
#include "knowledge/codemap.h"
#include "memory/notestore.h"
#include "memory/records.h"
#include "projects/registry.h"

namespace zv::briefs {
namespace {

using Words = std::vector<std::string>;

TEST(PromptWords, Tokens) {
  const struct {
    const char* text;
    Words want;
  } cases[] = {
      {"Fix the login, please!", {"login"}},
      {"ok ab 12 345 2024 the and fix please", {}},
      // Characters, not bytes: "àé" is two characters (four bytes).
      {"àé città già perché", {"città"}},
      {"_login_ login LOGIN Login's", {"login"}},
      {"x2y parse_json", {"x2y", "parse_json"}},
      {"\xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC\x94 numbers", {"numbers"}},  // fullwidth 2024
      {"rate-limit/lockout", {"rate", "limit", "lockout"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(promptTokens(c.text), c.want) << c.text;
}

TEST(PromptWords, IdentifierParts) {
  const struct {
    const char* ident;
    Words want;
  } cases[] = {
      {"XMLParser", {"XML", "Parser"}},
      {"parseJSONValue", {"parse", "JSON", "Value"}},
      {"abc1Def", {"abc1Def"}},
      {"snake_case__x", {"snake", "case", "x"}},
      {"ÉtatCivil", {"État", "Civil"}},
      {"HTTP", {"HTTP"}},
      {"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(splitIdent(c.ident), c.want) << c.ident;
  EXPECT_EQ(promptWords("parseJSONValue in src/auth"),
            (Words{"auth", "in", "json", "parse", "parsejsonvalue", "src", "value"}));
}

PromptCand cand(std::string kind, std::string key, Words words, int64_t ts = 0) {
  PromptCand c;
  c.kind = std::move(kind);
  c.key = std::move(key);
  std::sort(words.begin(), words.end());
  c.words = std::move(words);
  c.ts = fromUnixSeconds(ts);
  return c;
}

Words keys(const std::vector<PromptCand>& v) {
  Words out;
  for (const PromptCand& c : v)
    out.push_back(c.key);
  return out;
}

TEST(PromptRank, HitsWeightsAndTies) {
  // One word needs one hit; 5-byte stems hit longer words and the reverse.
  EXPECT_EQ(
      keys(promptRank({cand("fact", "a", {"logins"}), cand("fact", "b", {"other"})}, {"login"})),
      Words{"a"});
  EXPECT_EQ(keys(promptRank({cand("fact", "a", {"password"})}, {"passwords"})), Words{"a"});
  EXPECT_TRUE(promptRank({cand("fact", "a", {"login"})}, {"logi"}).empty());  // under 5 bytes
  EXPECT_TRUE(promptRank({cand("fact", "a", {"logi"})}, {"login"}).empty());

  // Three prompt words need two hits.
  EXPECT_EQ(
      keys(promptRank({cand("fact", "one", {"alpha"}), cand("fact", "two", {"alpha", "beta"})},
                      {"alpha", "beta", "gamma"})),
      Words{"two"});

  // Below four candidates every hit weighs 1.
  auto three = promptRank({cand("fact", "a", {"rare", "common"}), cand("fact", "b", {"common"}),
                           cand("fact", "c", {"common"})},
                          {"rare", "common"});
  ASSERT_EQ(three.size(), 3u);
  EXPECT_DOUBLE_EQ(three[0].score, 2.0);
  EXPECT_DOUBLE_EQ(three[1].score, 1.0);
  // From four on, a word weighs ln(candidates / frequency + 1): a word every
  // one of four candidates holds weighs ln 2, below the 0.8 one hit needs.
  auto four = promptRank({cand("fact", "a", {"rare", "common"}), cand("fact", "b", {"common"}),
                          cand("fact", "c", {"common"}), cand("fact", "d", {"common"})},
                         {"rare", "common"});
  ASSERT_EQ(keys(four), Words{"a"});
  EXPECT_DOUBLE_EQ(four[0].score, std::log(5.0) + std::log(2.0));
  auto five = promptRank(
      {cand("fact", "a", {"rare", "common"}), cand("fact", "b", {"common"}),
       cand("fact", "c", {"common"}), cand("fact", "d", {"other"}), cand("fact", "e", {"other"})},
      {"rare", "common"});
  ASSERT_EQ(keys(five), (Words{"a", "b", "c"}));
  EXPECT_DOUBLE_EQ(five[0].score, std::log(6.0) + std::log(5.0 / 3.0 + 1.0));
  EXPECT_DOUBLE_EQ(five[1].score, std::log(5.0 / 3.0 + 1.0));

  // Ties: code map, fact, decision, memory, then the newer.
  auto ties = promptRank({cand("memory", "m", {"login"}, 9), cand("decision", "d", {"login"}, 9),
                          cand("fact", "f-old", {"login"}, 1), cand("fact", "f-new", {"login"}, 5),
                          cand("codemap", "cm", {"login"}, 0), cand("fact", "x", {"other"}),
                          cand("fact", "y", {"other"}), cand("fact", "z", {"other"})},
                         {"login"});
  EXPECT_EQ(keys(ties), (Words{"cm", "f-new", "f-old", "d", "m"}));
}

constexpr const char* kPromptLoginGo = R"(package auth

// Login checks the password of a user.
func Login(user, pass string) error {
	return nil
}
)";

class PromptMemory : public ::testing::Test {
 protected:
  // The environment's own services object holds the registry of shown
  // records, so each case starts with none.
  void SetUp() override {
    index::testing::writeFile(root_ + "/src/auth/login.go", kPromptLoginGo);
    auto st = projects::registryGet(root_);
    ASSERT_TRUE(st.isOk()) << st.status().message();
    st_ = *st;
    ASSERT_TRUE(index::enrichAndSave(root_, st_).isOk());
    auto h = projects::sdbRegistryGet(root_);
    ASSERT_TRUE(h.isOk()) << h.message();
    sdb_ = h.value();
  }

  std::string note(const std::string& kind, const std::string& title, const std::string& content,
                   Words symbols = {}) {
    memory::Note n;
    n.ID = "n_" + std::to_string(++clock_);
    n.Kind = kind;
    n.Title = title;
    n.Content = content;
    n.Format = "md";
    n.Symbols = std::move(symbols);
    n.CreatedAt = localOffsetTime(fromUnixNano(clock_));
    EXPECT_TRUE(memory::NoteStore::of(sdb_).putRaw(n).isOk());
    return n.ID;
  }
  // Facts the prompts of the tests never name, so that a word every
  // matching record holds is still rare enough to count.
  void unrelated(int n) {
    for (int i = 0; i < n; ++i)
      note("fact", "", "Invoices are numbered per year " + std::to_string(i));
  }
  void memoryRecord(const std::string& summary, const std::string& topic) {
    memory::Memory m;
    m.ID = "m_" + std::to_string(++clock_);
    m.TS = localOffsetTime(fromUnixNano(clock_));
    m.Topic = topic;
    m.Status = "open";
    m.Summary = summary;
    ASSERT_TRUE(memory::putMemory(sdb_, m).isOk());
  }
  void codeMap(const std::string& key, const std::string& label, Words symbols,
               const std::string& status = "done", Words keywords = {}) {
    knowledge::CodeMapEntry m;
    m.ID = "cm_" + std::to_string(++clock_);
    m.Key = key;
    m.Label = label;
    m.Status = status;
    m.Symbols = std::move(symbols);
    m.Keywords = std::move(keywords);
    m.Summary = "where users sign in";
    m.CreatedAt = localOffsetTime(fromUnixNano(clock_));
    ASSERT_TRUE(knowledge::CodeMapStore::of(sdb_)->PutAs("test", m).isOk());
  }
  std::string brief(const std::string& prompt, const std::string& who = "") {
    return promptMemoryBrief(st_, sdb_, root_, prompt, who, now_);
  }

  index::testing::IndexEnv env_;
  std::string root_ = env_.root();
  index::StorePtr st_;
  projects::SessionsDBPtr sdb_;
  int64_t clock_ = unixNano(nowTime()) - 1'000'000'000'000;
  SysTime now_ = nowTime();
};

TEST_F(PromptMemory, NothingForFillerAndNothingCounted) {
  note("fact", "login uses bcrypt", "");
  EXPECT_EQ(brief("fix it please, ok? 42 the and", "ann"), "");
  EXPECT_EQ(promptShownSize(), 0u);
  EXPECT_EQ(brief("payments refund", "ann"), "");  // words, but no record has them
  EXPECT_EQ(promptShownSize(), 1u);
  EXPECT_EQ(promptMemoryBrief(st_, nullptr, root_, "login bcrypt", "ann", now_), "");
}

TEST_F(PromptMemory, AtMostTwoOfAKind) {
  // Equal scores: facts before the decision, the newer fact first.
  unrelated(3);
  note("fact", "", "Session tokens expire after an hour");
  note("fact", "", "The session cookie is httpOnly");
  note("fact", "", "Session rows live in the session table");
  note("decision", "session length", "Sessions last one hour\nbecause of audits");
  EXPECT_EQ(brief("session"),
            "fact: Session rows live in the session table\n"
            "fact: The session cookie is httpOnly\n"
            "decision: session length \xE2\x80\x94 Sessions last one hour");
  // A fact's line is its content, then its title when that differs.
  note("fact", "cookie flags", "Cookies are Secure");
  EXPECT_EQ(brief("secure"), "fact: Cookies are Secure cookie flags");
}

TEST_F(PromptMemory, CodeChecksAndSameTexts) {
  unrelated(3);
  note("fact", "", "Lockout happens in Login", {"Login"});
  note("fact", "", "Lockout was in CheckLockoutOld", {"CheckLockoutOld"});
  note("fact", "", "Lockout counters reset daily");
  memoryRecord("Lockout counters reset daily", "auth.lockout");
  const std::string got = brief("lockout");
  EXPECT_EQ(got,
            "fact: Lockout counters reset daily\n"
            "fact: Lockout happens in Login (\xE2\x9C\x93 Login src/auth/login.go:3-6)")
      << got;

  // A finished code map whose symbols are found shows its files.
  codeMap("$auth.signin", "auth signin", {"Login"});
  codeMap("$auth.gone", "auth signin gone", {"NoSuchSymbolAnywhere"}, "done", {"zzqqxx"});
  codeMap("$auth.pending", "auth signin pending", {"Login"}, "pending");
  EXPECT_EQ(
      brief("signin"),
      "codemap $auth.signin (auth signin): src/auth/login.go \xE2\x80\x94 where users sign in");
}

TEST_F(PromptMemory, HeldBackForFivePromptsPerCaller) {
  note("decision", "bcrypt for passwords", "");
  const std::string line = "decision: bcrypt for passwords";
  EXPECT_EQ(brief("bcrypt", "ann"), line);  // prompt 1
  for (int k = 2; k <= 6; ++k)
    EXPECT_EQ(brief("bcrypt", "ann"), "") << "prompt " << k;
  EXPECT_EQ(brief("bcrypt", "ann"), line);  // prompt 7: six after the showing
  // Another caller, another project key, and no identity are not held back.
  EXPECT_EQ(brief("bcrypt", "bob"), line);
  EXPECT_EQ(brief("bcrypt"), line);
  EXPECT_EQ(brief("bcrypt"), line);
  // A prompt without words does not count as one of the five.
  EXPECT_EQ(brief("bcrypt", "bob"), "");
  for (int k = 0; k < 10; ++k)
    brief("it", "bob");
  for (int k = 3; k <= 6; ++k)
    EXPECT_EQ(brief("bcrypt", "bob"), "") << "prompt " << k;
  EXPECT_EQ(brief("bcrypt", "bob"), line);
}

}  // namespace
}  // namespace zv::briefs
