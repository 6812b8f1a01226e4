#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/http_iface.h"

namespace zv {
namespace {

// One row of the encoder table. The C++ type of the literal given for value picks the encoder
// branch: 1 is stored as an integer, 2.0 as a double. The name is printed when the row fails.
struct EncodeCase {
  const char* name;
  Json value;
  std::string want;
};

TEST(EncodeJSON, Table) {
  const EncodeCase cases[] = {
      {"html escapes", "<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"quote backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"control bytes", std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"del kept", "\x7f", "\"\x7f\""},
      {"line separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"unicode kept", "é日本🙂", "\"é日本🙂\""},
      {"invalid utf8",
       "a\xff"
       "b",
       R"("a\ufffdb")"},
      {"truncated sequence", "\xE2\x82", R"("\ufffd\ufffd")"},
      {"surrogate bytes", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"int one", 1, "1"},
      {"float 1.5", 1.5, "1.5"},
      {"float integral", 2.0, "2"},
      {"float 0.1", 0.1, "0.1"},
      {"1e21", 1e21, "1e+21"},
      {"1e20", 1e20, "100000000000000000000"},
      {"small", 1e-7, "1e-7"},
      {"1e-6", 1e-6, "0.000001"},
      {"negative zero", -0.0, "-0"},
      {"large double", 123456789012345678.0, "123456789012345680"},
      {"big integer as double", 12345678901234567890.0, "12345678901234567000"},
      {"negative big double", -9007199254740993e3, "-9007199254740993000"},
      {"1e16", 1e16, "10000000000000000"},
      {"int64 max", std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {"int64 min", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {"uint64 max", std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {"nan", std::nan(""), "null"},
      {"infinity", std::numeric_limits<double>::infinity(), "null"},
      {"null", nullptr, "null"},
      {"bools", Json::array({true, false}), "[true,false]"},
      {"empty containers", Json{{"a", Json::array()}, {"b", Json::object()}}, R"({"a":[],"b":{}})"},
      {"key escaped", Json{{"<k>", 1}}, R"({"\u003ck\u003e":1})"},
  };
  // EXPECT_EQ and not ASSERT_EQ, so one failing row does not hide the rows after it.
  for (const auto& c : cases)
    EXPECT_EQ(encodeJSON(c.value), c.want) << c.name;
}

TEST(EncodeJSON, ObjectsKeepInsertionOrderAndMapsAreSorted) {
  Json rec = Json::object();
  rec["zeta"] = 1;
  rec["alpha"] = Json::object();
  rec["alpha"]["y"] = 2;
  rec["alpha"]["b"] = 3;
  rec["mid"] = Json::array({Json{{"q", 1}, {"p", 2}}});
  EXPECT_EQ(encodeJSON(rec), R"({"zeta":1,"alpha":{"y":2,"b":3},"mid":[{"q":1,"p":2}]})");

  // A std::map iterates in byte order, so the ordered Json made from it is sorted already: B
  // (0x42), a (0x61), b, then é, which starts with 0xC3.
  std::map<std::string, int> m{{"b", 2}, {"a", 1}, {"B", 0}, {"\xC3\xA9", 4}};
  EXPECT_EQ(encodeJSON(Json(m)), "{\"B\":0,\"a\":1,\"b\":2,\"\xC3\xA9\":4}");
  // Sorting one level moves alpha to the front but leaves its own members as y, b; the deep sort
  // below turns them too, and reaches the object inside the array.
  EXPECT_EQ(encodeJSON(sortedObject(rec)),
            R"({"alpha":{"y":2,"b":3},"mid":[{"q":1,"p":2}],"zeta":1})");
  EXPECT_EQ(encodeJSON(sortedObjectDeep(rec)),
            R"({"alpha":{"b":3,"y":2},"mid":[{"p":2,"q":1}],"zeta":1})");
}

TEST(EncodeJSON, Indent) {
  Json v = Json::object();
  // The text holds a comma, a colon and a bracket, which must not cause line breaks or blanks when
  // they stand inside quotes.
  v["a"] = Json::array({1, "x,:{"});
  v["e"] = Json::object();
  v["n"] = Json::array();
  EXPECT_EQ(encodeJSONIndent(v, 2),
            "{\n  \"a\": [\n    1,\n    \"x,:{\"\n  ],\n  \"e\": {},\n  \"n\": []\n}");
  EXPECT_EQ(encodeJSONIndent(Json::array(), 2), "[]");
  EXPECT_EQ(encodeJSONIndent(7, 2), "7");
}

TEST(EncodeJSON, RawValues) {
  Json v = Json::object();
  // 2.50 must keep its last zero in the output, which shows that a raw value is copied and not
  // decoded and written again.
  v["raw"] = rawJSON(R"( { "b" : [1, 2.50, "<x>"], "a": null } )");
  // Wrapping broken text succeeds. The fault shows up as null when encoding, while rawJSONText
  // still gives back the text as it came.
  v["bad"] = rawJSON("{nope");
  EXPECT_TRUE(isRawJSON(v["raw"]));
  EXPECT_EQ(encodeJSON(v), R"({"raw":{"b":[1,2.50,"\u003cx\u003e"],"a":null},"bad":null})");
  EXPECT_EQ(rawJSONText(v["bad"]), "{nope");
  // Other binary values are written as base64 texts.
  EXPECT_EQ(encodeJSON(Json::binary({0x01, 0x02, 0xff})), R"("AQL/")");
}

TEST(ParseJSON, ValuesAndErrorsNeverThrow) {
  // The value of "big" is the uint64_t maximum, so it comes back unchanged only if the parser and
  // encoder keep it unsigned.
  auto ok = parseJSON(R"( {"b":1,"a":[true,null,1.5,"x"],"big":18446744073709551615} )");
  ASSERT_TRUE(ok.isOk()) << ok.message();
  EXPECT_EQ(encodeJSON(*ok), R"({"b":1,"a":[true,null,1.5,"x"],"big":18446744073709551615})");

  const char* bad[] = {"", "{", "[1,]", "{\"a\":}", "nul", "1 2", "\"abc", "{'a':1}", "[1]x"};
  for (const char* b : bad) {
    // r starts out holding a value, so a failed state afterwards can come only from the parseJSON
    // call.
    Result<Json> r = Json();
    EXPECT_NO_THROW(r = parseJSON(b)) << b;
    EXPECT_FALSE(r.isOk()) << b;
    EXPECT_EQ(r.message().rfind("json: ", 0), 0u) << r.message();
  }
  // The brackets are balanced, so the text is valid JSON apart from being one level deeper than
  // the limit; nothing but the depth check can refuse it.
  std::string deep(kMaxJSONDepth + 1, '[');
  deep += std::string(kMaxJSONDepth + 1, ']');
  EXPECT_FALSE(parseJSON(deep).isOk());
  EXPECT_FALSE(validJSON("{"));
  EXPECT_TRUE(validJSON("[1]"));
}

// The library's string literals, whose bodies the build moves out of line:
// each must still give what the library's own parse and pointer give,
// including the parse error for bad text.
TEST(ParseJSON, LibraryLiteralsMatchTheLibrary) {
  using namespace nlohmann::literals;
  // This is nlohmann::json, whose objects sort their keys. That is why the dump below has k before
  // z although the text has z first.
  const nlohmann::json doc = R"({"a":[1,2.5,{"b":"c"}],"z":null,"k":"\u00e9"})"_json;
  EXPECT_EQ(doc, nlohmann::json::parse(R"({"a":[1,2.5,{"b":"c"}],"z":null,"k":"\u00e9"})"));
  EXPECT_EQ(doc.dump(), "{\"a\":[1,2.5,{\"b\":\"c\"}],\"k\":\"\xC3\xA9\",\"z\":null}");
  EXPECT_EQ("[]"_json, nlohmann::json::array());
  EXPECT_THROW((void)"{\"a\":"_json, nlohmann::json::parse_error);

  const struct {
    nlohmann::json::json_pointer ptr;
    const char* text;
    nlohmann::json want;
  } pointers[] = {
      {"/a/2/b"_json_pointer, "/a/2/b", "c"},
      {"/a/1"_json_pointer, "/a/1", 2.5},
      {""_json_pointer, "", doc},
  };
  // Compares each pointer in three ways: its text, a pointer built at run time from the same text,
  // and the value it finds in doc. The empty pointer means the whole document.
  for (const auto& p : pointers) {
    EXPECT_EQ(p.ptr.to_string(), p.text);
    EXPECT_EQ(p.ptr, nlohmann::json::json_pointer(p.text));
    EXPECT_EQ(doc.at(p.ptr), p.want) << p.text;
  }
  // A JSON pointer is either empty or starts with a slash, so "a/b" is refused.
  EXPECT_THROW((void)"a/b"_json_pointer, nlohmann::json::parse_error);
}

TEST(ParseJSON, InvalidUTF8BecomesReplacement) {
  auto r = parseJSON("[\"a\xff\"]");
  ASSERT_TRUE(r.isOk()) << r.message();
  EXPECT_EQ((*r)[0].get<std::string>(), "a\xEF\xBF\xBD");
}

TEST(ParseJSON, RoundTripNumbers) {
  // The inputs are written the way the encoder writes them, one for each road: plain fixed,
  // exponent, zero-padded, trimmed exponent and integer.
  for (const char* t : {"0.1", "1e+21", "123456789012345680", "1e-7", "9223372036854775807"}) {
    auto r = parseJSON(t);
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(encodeJSON(*r), t);
  }
}

TEST(JSONKeys, CaseInsensitiveLookup) {
  // Name and NAME differ as exact keys, so both are stored and a lookup ignoring case has two
  // candidates. The exact lookup of "name" further down matches neither.
  auto r = parseJSON(R"({"Name":"a","other":1,"NAME":"b","Count":3,"f":2.0,"flag":true})");
  ASSERT_TRUE(r.isOk());
  const Json& o = *r;
  ASSERT_NE(findKeyCI(o, "name"), nullptr);
  EXPECT_EQ(*findKeyCI(o, "name"), "b");  // last matching member wins
  EXPECT_EQ(findKeyCI(o, "missing"), nullptr);
  EXPECT_EQ(findKeyCI(Json::array(), "x"), nullptr);
  EXPECT_EQ(findKey(o, "name"), nullptr);
  EXPECT_EQ(getStringCI(o, "NaMe"), "b");
  // The member exists but is a number, so the fallback is returned and not the text "3".
  EXPECT_EQ(getStringCI(o, "count", "dflt"), "dflt");
  EXPECT_EQ(getIntCI(o, "count"), 3);
  EXPECT_EQ(getIntCI(o, "F"), 2);
  EXPECT_EQ(getIntCI(o, "name", -1), -1);
  EXPECT_TRUE(getBoolCI(o, "FLAG"));
  EXPECT_DOUBLE_EQ(getNumberCI(o, "count"), 3.0);
  EXPECT_TRUE(findKeyCI(Json::parse(R"({"STRASSE":1})"), "strasse"));
  // É and é differ outside ASCII, so this needs Unicode folding. The parsed object is a temporary,
  // so the pointer is tested for null and never followed.
  EXPECT_TRUE(findKeyCI(Json::parse(R"({"ÉTÉ":1})"), "été"));
}

TEST(JSONRaw, ObjectMembersKeptAsReceived) {
  // The values are chosen to mislead a simple bracket count: a closing brace inside a nested text,
  // and an escaped quote followed by a bracket. -1.50e3 would lose its spelling if it were
  // decoded.
  auto r = parseObjectRaw(
      R"( {"a" : {"x": [1, {"y":"}"}]} , "b":"s\"]", "c": -1.50e3,"d":[],"e":null} )");
  ASSERT_TRUE(r.isOk()) << r.message();
  ASSERT_EQ(r->size(), 5u);
  EXPECT_EQ((*r)[0], (std::pair<std::string, std::string>{"a", R"({"x": [1, {"y":"}"}]})"}));
  EXPECT_EQ((*r)[1].second, R"("s\"]")");
  EXPECT_EQ((*r)[2].second, "-1.50e3");
  EXPECT_EQ((*r)[3].second, "[]");
  EXPECT_EQ((*r)[4].second, "null");
  // Valid JSON of the wrong kind, while the next line is text that is not valid at all; the two
  // fail at different checks.
  EXPECT_FALSE(parseObjectRaw("[1]").isOk());
  EXPECT_FALSE(parseObjectRaw("{\"a\":").isOk());
}

TEST(JSONRaw, ArrayElementsKeptAsReceived) {
  auto r = parseArrayRaw(R"( [ {"x": [1, "]"]} , "s\"]",-1.50e3,[ ],null,true ] )");
  ASSERT_TRUE(r.isOk()) << r.message();
  EXPECT_EQ(*r, (std::vector<std::string>{R"({"x": [1, "]"]})", R"("s\"]")", "-1.50e3", "[ ]",
                                          "null", "true"}));
  // With and without a blank inside, the loop must meet the closing bracket before it tries to
  // read an element.
  EXPECT_TRUE(parseArrayRaw("[]")->empty());
  EXPECT_TRUE(parseArrayRaw(" [ ] ")->empty());
  for (const char* bad : {"{}", "[1,", "\"a\"", ""})
    EXPECT_FALSE(parseArrayRaw(bad).isOk()) << bad;
}

TEST(CanonicalJSON, SameValueSameText) {
  // Each group decodes to one value: spacing, member order at any depth and
  // 1 against 1.0 give one canonical text.
  const std::vector<std::vector<std::string>> same = {
      {R"({"q":"x"})", R"( { "q" : "x" } )"},
      {R"({"a":1,"b":{"d":[1,{"f":1,"e":2}],"c":null}})",
       R"({"b":{"c":null,"d":[1.0,{"e":2,"f":1}]},"a":1})"},
      {"[1,2]", " [ 1 , 2.0 ] "},
      {R"("\u00e9")", "\"\xC3\xA9\""},
  };
  for (const auto& g : same) {
    auto first = canonicalJSONText(g[0]);
    ASSERT_TRUE(first.isOk()) << g[0];
    // g[0] is compared with itself as well, which also checks that a second run gives the same
    // text.
    for (const auto& t : g)
      EXPECT_EQ(canonicalJSONText(t).value(), *first) << t;
  }
  // Fixes the actual text. The groups above would also pass if all members came out equal but
  // wrong.
  EXPECT_EQ(canonicalJSONText(R"({"b":[2,1],"a":{"y":1,"x":0}})").value(),
            R"({"a":{"x":0,"y":1},"b":[2,1]})");
  // Arrays keep their order; different values stay apart.
  EXPECT_NE(canonicalJSONText("[1,2]").value(), canonicalJSONText("[2,1]").value());
  // The quotes keep the text "1" apart from the number 1.
  EXPECT_NE(canonicalJSONText(R"({"a":"1"})").value(), canonicalJSONText(R"({"a":1})").value());
  EXPECT_FALSE(canonicalJSONText("{").isOk());
}

TEST(JSONEncode, WithoutHTMLEscapes) {
  // U+2028 stays escaped under both settings, since only <, > and & depend on the option. The raw
  // value loses the blank after its colon but keeps the blanks inside its text.
  Json v = {{"t", "a<b>&c\u2028"}, {"r", rawJSON(R"({"h": "<i> & </i>"})")}};
  JSONEncodeOptions plain;
  plain.escapeHTML = false;
  EXPECT_EQ(encodeJSON(v, plain), "{\"t\":\"a<b>&c\\u2028\",\"r\":{\"h\":\"<i> & </i>\"}}");
  EXPECT_EQ(encodeJSON(v),
            "{\"t\":\"a\\u003cb\\u003e\\u0026c\\u2028\",\"r\":{\"h\":"
            "\"\\u003ci\\u003e \\u0026 \\u003c/i\\u003e\"}}");
  EXPECT_EQ(encodeJSONIndent(Json{{"a", "<"}}, 2, plain), "{\n  \"a\": \"<\"\n}");
}

// A text is written as its chunks are: long runs are copied eight bytes at
// a time, chunks shorter than eight bytes one byte at a time, so a text cut
// at character edges into short chunks and written chunk by chunk checks
// the long road against the short one, with and without the HTML escapes:
// random texts, and each escaped or multi-byte character at every place
// modulo eight.
TEST(JSONEncode, LongRunsAsTheirShortChunks) {
  // Order matters: the first five entries are plain characters, and the loops below count on that.
  // No entry begins with a UTF-8 continuation byte, so the lone \xc3 at the end cannot join with
  // the next entry into a valid character, and cutting between entries does not change how a text
  // decodes.
  const std::vector<std::string> chars = {"a",
                                          "Z",
                                          "0",
                                          " ",
                                          "~",
                                          "\"",
                                          "\\",
                                          "<",
                                          ">",
                                          "&",
                                          "\n",
                                          "\t",
                                          std::string(1, '\0'),
                                          "\x1f",
                                          "\x7f",
                                          "\xc3\xa9",
                                          "\xe2\x80\xa8",
                                          "\xf0\x9f\x98\x80",
                                          "\xff",
                                          "\xc3"};
  // A fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(8);
  for (bool html : {true, false}) {
    JSONEncodeOptions opt;
    opt.escapeHTML = html;
    auto text = [&](const std::string& s) {
      const std::string j = encodeJSON(Json(s), opt);
      // Removes the outer quotes, so that the encoded chunks can be joined and compared with the
      // encoded whole.
      return j.substr(1, j.size() - 2);
    };
    // The text of the characters cs, and the same written chunk by chunk.
    auto check = [&](const std::vector<const std::string*>& cs) {
      std::string whole, chunks, chunk;
      for (const std::string* c : cs) {
        // Chunks stay at seven bytes or fewer, so the eight-byte step never runs on them. An entry
        // is added whole or starts the next chunk; with six bytes collected, a two-byte é opens a
        // new one.
        if (chunk.size() + c->size() > 7) {
          chunks += text(chunk);
          chunk.clear();
        }
        chunk += *c;
        whole += *c;
      }
      chunks += text(chunk);
      ASSERT_EQ(text(whole), chunks) << html << " " << Json(whole).dump();
    };
    for (int n = 0; n < 3000; ++n) {
      // Zero to 59 entries, so the empty text occurs as well as texts of several blocks.
      std::vector<const std::string*> cs(rng() % 60);
      // Mostly plain letters, so that long plain runs occur.
      for (const std::string*& c : cs)
        c = rng() % 4 ? &chars[rng() % 5] : &chars[rng() % chars.size()];
      check(cs);
    }
    // Each character that is not copied as it is, at every place of the
    // first three blocks of eight in texts of up to 33 bytes, among letters.
    for (size_t k = 5; k < chars.size(); ++k)
      for (size_t at = 0; at < 24; ++at)
        for (size_t after = 0; after + at + chars[k].size() <= 33; ++after) {
          // Puts the entry behind "at" letters a and in front of "after" letters Z. With at = 7, a
          // two-byte character lies across the edge between the first two blocks.
          std::vector<const std::string*> cs(at, &chars[0]);
          cs.push_back(&chars[k]);
          cs.insert(cs.end(), after, &chars[1]);
          check(cs);
        }
  }
}

TEST(HttpAnswers, Writers) {
  RecordingResponse e;
  writeErr(e, 404, "not found");
  EXPECT_EQ(e.status, 404);
  // The line break at the end comes from the answer writer; encodeJSON adds none.
  EXPECT_EQ(e.body, "{\"error\":\"not found\"}\n");
  EXPECT_EQ(e.header("content-type"), "application/json; charset=utf-8");

  RecordingResponse j;
  writeJSON(j, Json{{"t", "<b>"}});
  // writeJSON sets no status of its own, and the recorded answer then reads 200. writeJSON5 below
  // takes the status as an argument.
  EXPECT_FALSE(j.statusSet);
  EXPECT_EQ(j.status, 200);
  EXPECT_EQ(j.body, "{\"t\":\"\\u003cb\\u003e\"}\n");

  RecordingResponse f;
  writeJSON5(f, 201, Json::array({1}));
  EXPECT_EQ(f.status, 201);
  EXPECT_EQ(f.body, "[1]\n");
}

}  // namespace
}  // namespace zv
