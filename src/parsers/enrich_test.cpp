#include "parsers/enrich.h"

#include <gtest/gtest.h>

namespace zv::parsers {
namespace {

struct EnrichCase {
  const char* name;
  std::string symbol;
  std::string kind;
  std::string doc;
  std::vector<std::string> calls;
  std::string domain;
  bool security;
  std::string intent;
};

TEST(SymbolEnrichment, Cases) {
  const EnrichCase cases[] = {
      {"a keyword counts inside a longer word",
       "copyPayload",
       "function",
       "",
       {},
       "payment",
       false,
       "function copyPayload"},
      // Keywords are matched as contiguous substrings: "display" holds p-l-a-y,
      // not "pay".
      {"display does not hold pay",
       "displayItems",
       "function",
       "",
       {},
       "general",
       false,
       "function displayItems"},
      {"two auth keywords beat one infra keyword",
       "loginWithToken",
       "function",
       "",
       {"redis.Get"},
       "auth",
       true,
       "function loginWithToken"},
      {"no keyword", "frobnicate", "method", "", {}, "general", false, "method frobnicate"},
      {"intent stops at the first dot",
       "load",
       "function",
       "Reads config.json first",
       {},
       "infra",
       false,
       "Reads config"},
      {"doc beginning with a dot", "load", "function", ".hidden helper", {}, "general", false, ""},
      {"doc without a dot is trimmed",
       "trim",
       "function",
       "  Trims the input  ",
       {},
       "general",
       false,
       "Trims the input"},
      {"hash once lower-cased",
       "checkHash",
       "function",
       "",
       {},
       "general",
       true,
       "function checkHash"},
      {"calls count for the domain only",
       "handle",
       "function",
       "",
       {"token", "encrypt"},
       "auth",
       false,
       "function handle"},
      {"tie goes to the domain listed first",
       "pageCache",
       "class",
       "",
       {},
       "iot",
       false,
       "class pageCache"},
      {"a keyword counts once",
       "dbRedisTokenTokenToken",
       "function",
       "",
       {},
       "infra",
       true,
       "function dbRedisTokenTokenToken"},
      {"upper case", "JWTVerify", "function", "", {}, "auth", true, "function JWTVerify"},
      {"security word in the doc",
       "x",
       "function",
       "Checks ADMIN rights.",
       {},
       "general",
       true,
       "Checks ADMIN rights"},
      {"no keyword across the blank after the name",
       "mq",
       "function",
       "tt broker",
       {},
       "general",
       false,
       "tt broker"},
      {"no keyword across the blank between calls",
       "run",
       "function",
       "",
       {"ch", "at"},
       "general",
       false,
       "function run"},
      // U+212A KELVIN SIGN lower-cases to "k".
      {"Unicode lower-casing",
       "To\u212Aen",
       "function",
       "",
       {},
       "auth",
       true,
       "function To\u212Aen"},
  };
  for (const EnrichCase& c : cases) {
    SCOPED_TRACE(c.name);
    zv::Symbol s;
    s.Symbol = c.symbol;
    s.Kind = c.kind;
    s.Doc = c.doc;
    s.Calls = c.calls;
    zv::Symbol got = enrichSymbol(s);
    EXPECT_EQ(got.Domain, c.domain);
    EXPECT_EQ(got.SecurityRelated, c.security);
    EXPECT_EQ(got.Intent, c.intent);
    EXPECT_EQ(guessDomain(c.symbol, c.doc, c.calls), c.domain);
    EXPECT_EQ(isSecuritySensitive(c.symbol, c.doc), c.security);
  }
}

TEST(SymbolEnrichment, CopiesEverythingElseAndLeavesMembersAlone) {
  zv::Symbol member;
  member.Symbol = "login";
  member.Kind = "method";
  member.Line = 3;
  zv::Symbol s;
  s.Symbol = "AuthService";
  s.Kind = "class";
  s.Line = 2;
  s.Params = {"a"};
  s.Doc = "Handles sessions. More.";
  s.Calls = {"c"};
  s.Assigns = {"v"};
  s.ValueHint = "1";
  s.Hash = "0123456789abcdef";
  s.Methods = {member};
  s.File = "a.go";
  s.Tags = {"t"};
  s.Region = "R";
  s.Qualified = "pkg.AuthService";
  s.Parent = "pkg";
  s.Depth = 1;
  s.EndLine = 9;

  zv::Symbol got = enrichSymbol(s);
  EXPECT_EQ(got.Domain, "auth");
  EXPECT_TRUE(got.SecurityRelated);
  EXPECT_EQ(got.Intent, "Handles sessions");
  EXPECT_TRUE(got.Methods.at(0).Domain.empty());
  EXPECT_FALSE(got.Methods.at(0).SecurityRelated);
  EXPECT_TRUE(got.Methods.at(0).Intent.empty());
  got.Domain.clear();
  got.SecurityRelated = false;
  got.Intent.clear();
  EXPECT_EQ(got, s);

  // Made from the symbol itself, it is the same as made from a copy, also
  // when enriched once already (the derived fields are set anew).
  zv::Symbol plain;
  plain.Symbol = "run";
  plain.Kind = "function";
  zv::Symbol noDoc = s;
  noDoc.Doc.clear();
  zv::Symbol enriched = enrichSymbol(s);
  enriched.Doc = "Pays the invoice";
  for (const zv::Symbol& in : {s, plain, noDoc, enriched}) {
    zv::Symbol byCopy = enrichSymbol(in);
    zv::Symbol moved = in;
    EXPECT_EQ(enrichSymbol(std::move(moved)), byCopy) << in.Symbol;
  }
}

}  // namespace
}  // namespace zv::parsers
