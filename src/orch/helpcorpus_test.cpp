// The help corpus: words, terms and scores on small corpora handed to the
// decoder, the selection under a budget, and the corpus the program carries.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/json.h"
#include "orch/helpcorpus.h"

namespace zv::orch {
namespace {

using Terms = std::vector<std::string>;

HelpCorpus corpus(const Json& doc) {
  Result<HelpCorpus> c = helpCorpusDecode(encodeJSON(doc));
  EXPECT_TRUE(c.isOk()) << c.message();
  return c.isOk() ? std::move(c).value() : HelpCorpus{};
}

Json chunk(const std::string& id, const std::string& title, std::vector<std::string> parts,
           const std::string& key = "") {
  Json ps = Json::array();
  for (size_t i = 0; i < parts.size(); ++i) {
    Json p = {{"t", parts[i]}};
    if (!key.empty()) p["k"] = key + "." + std::to_string(i);
    ps.push_back(p);
  }
  Json t = {{"t", title}};
  if (!key.empty()) t["k"] = key + ".title";
  return {
      {"id", id}, {"src", id.substr(0, id.find('-'))}, {"sec", "s"}, {"title", t}, {"parts", ps}};
}

std::vector<std::string> ids(const std::vector<HelpPick>& picks) {
  std::vector<std::string> out;
  for (const HelpPick& p : picks)
    out.push_back(p.Chunk.ID);
  return out;
}

TEST(HelpWords, TermsAndStems) {
  struct Case {
    const char* text;
    Terms terms;
  };
  const Case cases[] = {
      {"How does the usage page work?", {"usage"}},
      {"configuration and configure", {"confi"}},
      {"usage Usage USAGE usage", {"usage"}},
      {"How is it? a to do it", {}},
      // Lower case beyond ASCII, words cut at signs that are not letters or
      // decimal digits: "²" cuts, "٣" (an Arabic-Indic digit) does not.
      {"ÉCRAN écran", {"écran"}},
      {"abc²def x٣yz", {"abc", "def", "x٣yz"}},
      {"perché funziona così?", {"perch", "così"}},
      {"tab\tnew\nline-word_under", {"tab", "new", "line", "word", "under"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(helpTerms(c.text), c.terms) << c.text;
  // Stop words count as words of a section (never as terms).
  std::map<std::string, int> stems = helpWordStems("the usage of the usages is in");
  EXPECT_EQ(stems, (std::map<std::string, int>{{"the", 2}, {"usage", 2}}));
}

TEST(HelpWords, ScoreRules) {
  Terms usage = {"usage"};
  // Title and three times in the text: 3 + 1 + ln 3 as a question term, half
  // of it as a page term, both when it is in question and page.
  double q = 3 + 1 + std::log(3.0);
  EXPECT_DOUBLE_EQ(helpScore(usage, {}, "Usage", "usage usage usage", "", ""), q);
  EXPECT_DOUBLE_EQ(helpScore({}, usage, "Usage", "usage usage usage", "", ""), q / 2);
  EXPECT_DOUBLE_EQ(helpScore(usage, usage, "Usage", "usage usage usage", "", ""), q * 1.5);
  EXPECT_DOUBLE_EQ(helpScore(usage, {}, "Other", "nothing here", "", ""), 0);
  // The English texts count together with the localised ones.
  EXPECT_DOUBLE_EQ(helpScore(usage, {}, "Nutzung", "Verbrauch", "Usage", "usage"), 3 + 1);
}

TEST(HelpSelect, LanguagesFallBackToEnglish) {
  Json doc = {{"chunks", Json::array({chunk("docs-s-0", "Usage", {"usage of tokens"}, "site.s.0"),
                                      chunk("app-s-0", "Usage", {"usage of tokens"}, "app.u")})},
              {"tr",
               {{"site.s.0.title", {{"it", "Consumo"}}},
                {"site.s.0.0", {{"it", "consumo di token"}}},
                {"app.u.title", {{"de", "Verbrauch"}, {"it", "Consumo"}}},
                {"app.u.0", {{"de", "Nutzung der Token"}, {"it", "consumo di token"}}}}}};
  HelpCorpus c = corpus(doc);
  struct Case {
    const char* lang;
    const char* question;
    double site;
    double app;
  };
  const Case cases[] = {
      // German: the site section has no German, so its English counts twice.
      {"de", "usage", 3 + 1 + std::log(2.0), 3 + 1},
      {"de", "nutzung", 0, 1},
      {"en", "usage", 3 + 1, 3 + 1},
      {"", "usage", 3 + 1 + std::log(2.0), 3 + 1 + std::log(2.0)},
      {"it", "consumo", 3 + 1, 3 + 1},
  };
  for (const Case& k : cases) {
    HelpSelection s = helpSelect(c, k.lang, k.question, "", 100000);
    ASSERT_EQ(ids(s.picks), (Terms{"docs-s-0", "app-s-0"})) << k.lang;
    EXPECT_DOUBLE_EQ(s.picks[0].Score, k.site) << k.lang << " " << k.question;
    EXPECT_DOUBLE_EQ(s.picks[1].Score, k.app) << k.lang << " " << k.question;
  }
  HelpSelection de = helpSelect(c, "de", "x", "", 100000);
  EXPECT_EQ(de.picks[1].Title, "Verbrauch");
  EXPECT_EQ(de.picks[1].Text, "Nutzung der Token");
  EXPECT_EQ(de.picks[0].Title, "Usage");
  // Sizes are those of the localised texts.
  EXPECT_EQ(de.corpusBytes, std::string("Usage"
                                        "usage of tokens"
                                        "Verbrauch"
                                        "Nutzung der Token")
                                .size());
}

TEST(HelpSelect, BudgetOrderAndSkipping) {
  // Sizes: a 10+10, b 10+30, c 10+10, d 10+10 (titles of ten bytes).
  Json doc = {{"chunks", Json::array({
                             chunk("docs-s-0", "aaaaaaaaaa", {"nothing is here"}),
                             chunk("docs-s-1", "bbbbbbbbbb", {"editor editor editor editor.."}),
                             chunk("docs-s-2", "cccccccccc", {"editor ...."}),
                             chunk("docs-s-3", "dddddddddd", {"editor ...."}),
                         })}};
  HelpCorpus c = corpus(doc);
  HelpSelection whole = helpSelect(c, "en", "editor", "", 1000);
  size_t total = whole.corpusBytes;
  ASSERT_EQ(total, 25u + 39u + 21u + 21u);
  struct Case {
    size_t budget;
    Terms picks;
  };
  const Case cases[] = {
      {total, {"docs-s-0", "docs-s-1", "docs-s-2", "docs-s-3"}},  // fits: corpus order
      {total - 1, {"docs-s-1", "docs-s-2", "docs-s-3"}},          // score order, "a" skipped
      {39 + 21, {"docs-s-1", "docs-s-2"}},                        // equal scores: corpus order
      {38, {"docs-s-2"}},                                         // the best is too large
      {42, {"docs-s-1"}},
      {87, {"docs-s-1", "docs-s-2", "docs-s-3"}},
  };
  for (const Case& k : cases)
    EXPECT_EQ(ids(helpSelect(c, "en", "editor", "", k.budget).picks), k.picks) << k.budget;
  // No terms: every score is 0, corpus order as far as the budget allows.
  EXPECT_EQ(ids(helpSelect(c, "en", "how is it", "", 60).picks), (Terms{"docs-s-0", "docs-s-2"}));
  EXPECT_TRUE(helpTopSections(helpSelect(c, "en", "how is it", "", 1000).picks, 3).empty());
  // The best few: above 0 only, equal scores in the order given.
  EXPECT_EQ(ids(helpTopSections(whole.picks, 3)), (Terms{"docs-s-1", "docs-s-2", "docs-s-3"}));
  EXPECT_EQ(ids(helpTopSections(whole.picks, 2)), (Terms{"docs-s-1", "docs-s-2"}));
  // A page name counts with half weights.
  HelpSelection page = helpSelect(c, "en", "how", "editor", 1000);
  EXPECT_DOUBLE_EQ(page.picks[2].Score, 0.5);
}

TEST(HelpCorpusDoc, DecodeFailuresAndMissingFields) {
  EXPECT_FALSE(helpCorpusDecode("{").isOk());
  EXPECT_FALSE(helpCorpusDecode("[]").isOk());
  Result<HelpCorpus> c = helpCorpusDecode(
      R"({"chunks":[{"id":"docs-a-0","parts":[{"t":""},{"t":"x"},{"k":"site.n","t":"y"}]}]})");
  ASSERT_TRUE(c.isOk());
  EXPECT_EQ(c->chunkText("it", c->Chunks[0].Parts), "x\ny");
}

// The corpus the program carries.
TEST(HelpCorpusDoc, TheEmbeddedCorpus) {
  Result<HelpCorpusPtr> c = helpCorpusLoad();
  ASSERT_TRUE(c.isOk()) << c.message();
  Result<HelpCorpusPtr> again = helpCorpusLoad();
  ASSERT_TRUE(again.isOk());
  EXPECT_EQ(c->get(), again->get());
  const HelpCorpus& k = **c;
  ASSERT_GT(k.Chunks.size(), 30u);
  std::regex idRule("^(docs|app)-([a-z0-9]+)-(0|[1-9][0-9]*)$");
  std::map<std::string, int> next;
  std::set<std::string> routes;
  auto checkKey = [&](const HelpPart& p, const std::string& id) {
    if (p.K.empty()) return;
    auto tr = k.Tr.find(p.K);
    ASSERT_NE(tr, k.Tr.end()) << id << " " << p.K;
    std::vector<std::string> langs = {"it"};
    if (p.K.rfind("app.", 0) == 0)
      langs = {"it", "de", "es", "fr", "pt"};
    else
      EXPECT_EQ(p.K.rfind("site.", 0), 0u) << p.K;
    for (const std::string& l : langs) {
      auto t = tr->second.find(l);
      EXPECT_TRUE(t != tr->second.end() && !t->second.empty()) << p.K << " " << l;
    }
  };
  for (const HelpChunk& ch : k.Chunks) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ch.ID, m, idRule)) << ch.ID;
    EXPECT_EQ(m[1].str(), ch.Src);
    EXPECT_EQ(m[2].str(), ch.Sec);
    EXPECT_EQ(std::stoi(m[3].str()), next[ch.Src + "-" + ch.Sec]++) << ch.ID;
    EXPECT_FALSE(ch.Title.T.empty()) << ch.ID;
    EXPECT_FALSE(ch.Parts.empty()) << ch.ID;
    if (ch.Src == "docs") EXPECT_EQ(ch.URL, "/docs#" + ch.Sec);
    checkKey(ch.Title, ch.ID);
    for (const HelpPart& p : ch.Parts)
      checkKey(p, ch.ID);
    if (!ch.Route.empty()) routes.insert(ch.Route);
  }
  // Every page of the dashboard's page table that is built has its section.
  std::ifstream f(ZV_UI_PAGES);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string table = ss.str();
  ASSERT_FALSE(table.empty());
  std::regex row(R"re(id:\s*"([a-z0-9]+)"[^}]*?module:\s*(null|"[^"]*"))re");
  int built = 0;
  for (auto it = std::sregex_iterator(table.begin(), table.end(), row);
       it != std::sregex_iterator(); ++it) {
    if ((*it)[2].str() == "null") continue;
    ++built;
    EXPECT_TRUE(routes.count((*it)[1].str())) << "no help section for the page " << (*it)[1].str();
  }
  EXPECT_GT(built, 20);
  // A person's question on a page finds that page's section among the best.
  HelpSelection s = helpSelect(k, "it", "Come cerco un simbolo nel codice?", "search", 24000);
  std::vector<HelpPick> top = helpTopSections(s.picks, 3);
  ASSERT_FALSE(top.empty());
  EXPECT_TRUE(std::any_of(top.begin(), top.end(),
                          [](const HelpPick& p) { return p.Chunk.ID == "app-search-0"; }));
}

}  // namespace
}  // namespace zv::orch
