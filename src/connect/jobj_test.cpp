/*
 * Checks the JSON document code by reading text, editing the tree and comparing what is written
 * back. Most cases compare exact output strings, so any change to the layout, the escapes or an
 * error message shows up here. The last test needs python3 on the path and files from the source
 * tree, and it compares trees read by an independent parser.
 */
#include "connect/jobj.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zv::connect {
namespace {

// Folds success and failure into one string, so a table row can expect either a document or an
// error message.
std::string roundTrip(std::string_view in) {
  auto d = jParse(in);
  if (!d.isOk()) return "error: " + d.status().message();
  return jMarshal(*d);
}

TEST(JObj, ReadAndWriteBack) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"empty", "", "{}\n"},
      {"blank", " \n\t\r\n", "{}\n"},
      {"bom", "\xEF\xBB\xBF{\"a\":1}", "{\n  \"a\": 1\n}\n"},
      {"duplicate keeps first place, last value", R"({"a":1,"b":2,"a":3})",
       "{\n  \"a\": 3,\n  \"b\": 2\n}\n"},
      {"numbers as written", R"({"a":1.50,"b":1e3,"c":-0,"d":12500})",
       "{\n  \"a\": 1.50,\n  \"b\": 1e3,\n  \"c\": -0,\n  \"d\": 12500\n}\n"},
      {"unicode escape to raw", R"({"s":"caf\u00e9"})", "{\n  \"s\": \"caf\xC3\xA9\"\n}\n"},
      {"escaped slash", R"({"s":"a\/b"})", "{\n  \"s\": \"a/b\"\n}\n"},
      {"html characters", R"({"s":"<a>&"})", "{\n  \"s\": \"<a>&\"\n}\n"},
      {"line separator escaped",
       "{\"s\":\"a\xE2\x80\xA8"
       "b\"}",
       "{\n  \"s\": \"a\\u2028b\"\n}\n"},
      {"invalid byte becomes U+FFFD",
       "{\"s\":\"a\xFF"
       "b\"}",
       "{\n  \"s\": \"a\xEF\xBF\xBD"
       "b\"\n}\n"},
      {"short escapes", R"({"s":"\n\r\t\b\f\u0001\u001F"})",
       "{\n  \"s\": \"\\n\\r\\t\\b\\f\\u0001\\u001f\"\n}\n"},
      {"empty containers at depth", R"({"a":{},"b":[],"c":{"d":[{}],"e":{"f":[]}}})",
       "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": {\n    \"d\": [\n      {}\n    ],\n    \"e\": {\n  "
       "    \"f\": []\n    }\n  }\n}\n"},
      {"scalars", R"({"t":true,"f":false,"n":null})",
       "{\n  \"t\": true,\n  \"f\": false,\n  \"n\": null\n}\n"},
      {"two objects", "{} {}", "error: extra data after the JSON document"},
      {"a list", "[1,2]", "error: the file is not a JSON object"},
      {"a list and text", "[1] x", "error: extra data after the JSON document"},
      {"a stray closer", "{\"a\":]}", "error: unexpected ]"},
      {"cut short", "{\"a\":[1,", "error: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    std::string got = roundTrip(c.in);
    EXPECT_EQ(got, c.out) << c.name;
    // Written output must be a fixed point: reading and writing it again may change nothing. Error
    // strings are no documents and are left out.
    if (got.rfind("error: ", 0) != 0) {
      EXPECT_EQ(roundTrip(got), got) << c.name << " (second marshal)";
    }
  }
}

TEST(JObj, StringsSetFromCode) {
  std::string out;
  jWriteString(out, "a\xFF\xE2\x80\xA9\"\\");
  EXPECT_EQ(out, "\"a\\ufffd\\u2029\\\"\\\\\"");
}

TEST(JObj, EditingKeepsOrder) {
  auto d = *jParse(R"({"a":1,"b":2,"c":3,"l":[1]})");
  d->Set("b", "x");                 // present: keeps its place
  d->Set("z", jValue(int64_t{7}));  // new: at the end
  d->Delete("a");
  d->Delete("missing");
  // From a, b, c, l the edits leave b, c, l, z. The replaced b stays in front, and deleting an
  // absent key changes nothing.
  EXPECT_EQ(jMarshal(d),
            "{\n  \"b\": \"x\",\n  \"c\": 3,\n  \"l\": [\n    1\n  ],\n  \"z\": 7\n}\n");

  auto child = d->Obj("new");
  ASSERT_TRUE(child.isOk());
  (*child)->Set("k", "v");  // changed in place: seen in the tree
  EXPECT_EQ(d->keys.back(), "new");
  EXPECT_NE(jMarshal(d).find("\"new\": {\n    \"k\": \"v\"\n  }"), std::string::npos);

  // The key l holds a list, so Obj must refuse it and not replace it with a new object.
  auto bad = d->Obj("l");
  ASSERT_FALSE(bad.isOk());
  EXPECT_EQ(bad.status().message(), "\"l\" is not a JSON object");

  // A null reference must read and write like an empty object, without being dereferenced.
  jObjRef none;
  EXPECT_EQ(jLen(none), 0u);
  EXPECT_EQ(jGet(none, "a"), nullptr);
  EXPECT_EQ(jMarshal(none), "{}\n");
}

TEST(JObj, RawValueOfAnyKind) {
  // jFromRaw stops after the first value, so the text behind it is no error.
  auto v = jFromRaw(R"({"type":"http","url":"x"} trailing)");
  ASSERT_TRUE(v.isOk());
  ASSERT_TRUE(v->obj());
  EXPECT_EQ(v->obj()->keys, (std::vector<std::string>{"type", "url"}));
  auto n = jFromRaw("1.0");
  ASSERT_TRUE(n.isOk());
  EXPECT_EQ(std::get<jNumber>(n->v).text, "1.0");
}

// python3's json reads every written document and finds the input's tree,
// numbers compared as their text.
TEST(JObj, PythonReadsTheSameTree) {
  namespace fs = std::filesystem;
  std::vector<fs::path> corpus;
  for (const char* dir : {"tests/npm", "ui", "connect_assets/hooks"}) {
    // With an error code the iterator does not throw: a directory that cannot be opened ends its
    // own loop, and the next one starts with a fresh code.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(fs::path(ZV_SOURCE_DIR) / dir, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->path().string().find("node_modules") != std::string::npos) continue;
      if (it->is_regular_file() && it->path().extension() == ".json") corpus.push_back(it->path());
    }
  }
  // Guards against a pass with nothing compared, should the directories be absent or moved.
  ASSERT_GE(corpus.size(), 3u);
  // The process id keeps test runs at the same time out of each other's files.
  auto tmp = fs::temp_directory_path() / ("jobj_py_" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  std::ofstream list(tmp / "pairs.txt");
  int i = 0;
  for (const auto& p : corpus) {
    std::ifstream f(p, std::ios::binary);
    std::string in((std::istreambuf_iterator<char>(f)), {});
    auto d = jParse(in);
    ASSERT_TRUE(d.isOk()) << p << ": " << d.status().message();
    auto out = tmp / ("out" + std::to_string(i++) + ".json");
    // The temporary stream closes at the end of the statement, so the file is complete before
    // python3 opens it.
    std::ofstream(out, std::ios::binary) << jMarshal(*d);
    list << p.string() << "\t" << out.string() << "\n";
  }
  // Flushes the list of pairs, which the script reads while this object is still alive.
  list.close();
  std::string script = (tmp / "check.py").string();
  // Numbers are loaded as their text, so 1.50 and 1.5 would differ. Objects become lists of pairs,
  // which makes key order count, and the inner dict folds repeated keys to first place and last
  // value, as Set does. The utf-8-sig encoding accepts a byte-order mark in the input.
  std::ofstream(script) << R"(import json, sys
bad = 0
for line in open(sys.argv[1]):
    a, b = line.rstrip("\n").split("\t")
    load = lambda p: json.load(open(p, encoding="utf-8-sig"), parse_float=str, parse_int=str,
                               parse_constant=str, object_pairs_hook=lambda kv: list(dict(kv).items()))
    if load(a) != load(b):
        print("differs:", a); bad += 1
sys.exit(1 if bad else 0)
)";
  std::string cmd = "python3 " + script + " " + (tmp / "pairs.txt").string();
  // Zero means that python3 ran and found no difference; EXPECT lets the clean-up below run after
  // a mismatch too.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace zv::connect
