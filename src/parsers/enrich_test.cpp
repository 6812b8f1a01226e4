/*
 * Checks the derived fields of a symbol against a table of names, docs and calls, and then that
 * enrichment touches nothing else. Each table row goes through enrichSymbol and also straight
 * through guessDomain and isSecuritySensitive, so the combined and the single functions cannot
 * drift apart. The second test fills the other fields, compares whole symbols, and holds the
 * moving overload to the result of the copying one.
 */
#include "parsers/enrich.h"

#include <gtest/gtest.h>

namespace zv::parsers {
namespace {

// One row: the inputs symbol, kind, doc and calls, then the expected domain, security and intent.
struct EnrichCase {
  // Labels the row in the failure trace; the name given to the symbol is the next field.
  const char* name;
  std::string symbol;
  std::string kind;
  std::string doc;
  std::vector<std::string> calls;
  std::string domain;
  // Expected from name and doc alone, so it can differ from what the domain suggests: the row with
  // the calls "token" and "encrypt" is auth yet not security-related.
  bool security;
  std::string intent;
};

// The scores can be traced by hand: "loginWithToken" calling "redis.Get" has login and token for
// auth against redis for infra, so auth wins 2 to 1. In "dbRedisTokenTokenToken" infra wins 2 to
// 1, since the repeated token counts once.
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
    Symbol s;
    s.name = c.symbol;
    s.kind = c.kind;
    s.doc = c.doc;
    s.calls = c.calls;
    // Passing a named symbol picks the copying overload.
    Symbol got = enrichSymbol(s);
    EXPECT_EQ(got.domain, c.domain);
    EXPECT_EQ(got.securityRelated, c.security);
    EXPECT_EQ(got.intent, c.intent);
    EXPECT_EQ(guessDomain(c.symbol, c.doc, c.calls), c.domain);
    EXPECT_EQ(isSecuritySensitive(c.symbol, c.doc), c.security);
  }
}

// Fills the fields around the derived ones with distinct values, so that one lost or changed in
// the copy shows in the comparison of whole symbols.
TEST(SymbolEnrichment, CopiesEverythingElseAndLeavesMembersAlone) {
  Symbol member;
  // "login" is an auth keyword, so a member that was enriched by mistake would get a domain and
  // fail the checks below.
  member.name = "login";
  member.kind = "method";
  member.line = 3;
  Symbol s;
  s.name = "AuthService";
  s.kind = "class";
  s.line = 2;
  s.params = {"a"};
  s.doc = "Handles sessions. More.";
  s.calls = {"c"};
  s.assigns = {"v"};
  s.valueHint = "1";
  s.hash = "0123456789abcdef";
  s.methods = {member};
  s.file = "a.go";
  s.tags = {"t"};
  s.region = "R";
  s.qualified = "pkg.AuthService";
  s.parent = "pkg";
  s.depth = 1;
  s.endLine = 9;

  Symbol got = enrichSymbol(s);
  // Comes from "session" inside "sessions" in the doc; "auth" itself is no domain keyword, but in
  // the name it sets the security flag.
  EXPECT_EQ(got.domain, "auth");
  EXPECT_TRUE(got.securityRelated);
  EXPECT_EQ(got.intent, "Handles sessions");
  EXPECT_TRUE(got.methods.at(0).domain.empty());
  EXPECT_FALSE(got.methods.at(0).securityRelated);
  EXPECT_TRUE(got.methods.at(0).intent.empty());
  // With the three derived fields back at their defaults, which s still has, the result must equal
  // the input in every compared field.
  got.domain.clear();
  got.securityRelated = false;
  got.intent.clear();
  EXPECT_EQ(got, s);

  // Made from the symbol itself, it is the same as made from a copy, also
  // when enriched once already (the derived fields are set anew).
  zv::Symbol plain;
  plain.name = "run";
  plain.kind = "function";
  // Takes the "kind name" branch of the intent for a symbol whose other fields are filled.
  zv::Symbol noDoc = s;
  noDoc.doc.clear();
  zv::Symbol enriched = enrichSymbol(s);
  // The symbol still carries the domain "auth" from its first enrichment, while the new doc scores
  // 2 for payment (pay and invoice), so a stale value would show.
  enriched.doc = "Pays the invoice";
  for (const zv::Symbol& in : {s, plain, noDoc, enriched}) {
    zv::Symbol byCopy = enrichSymbol(in);
    // A separate copy is moved from, since the loop element is const and its name is still needed
    // for the failure message.
    zv::Symbol moved = in;
    EXPECT_EQ(enrichSymbol(std::move(moved)), byCopy) << in.name;
  }
}

}  // namespace
}  // namespace zv::parsers
