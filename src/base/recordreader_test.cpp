/*
 * Drives RecordReader through one sample record over a good text, over a table of bad texts and
 * over an already parsed value. readRec fills a Rec in a single chain of calls and hands back the
 * error the reader kept, so a test can check the filled fields and the reported error separately.
 * The chain does not stop at an error, which is why fields after a bad one can still be checked.
 */
#include "base/recordreader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zv {
namespace {

struct Item {
  std::string Text;
  bool Done = false;
};

struct Rec {
  std::string ID, Title, Payload;
  int64_t Count = 0;
  bool Flag = false;
  std::vector<std::string> Tags;
  std::vector<Item> Items;
  std::map<std::string, std::vector<std::string>> Children;
  OffsetTime TS;
};

// The reader is taken by value so that a temporary from fromText can be passed in. The order of
// the calls decides which error counts as the first, not the order of the keys in the text.
Status readRec(RecordReader r, Rec& m) {
  r.text("id", m.ID)
      .text("title", m.Title)
      .raw("payload", m.Payload)
      .integer("count", m.Count)
      .boolean("flag", m.Flag)
      .texts("tags", m.Tags)
      .textLists("children", m.Children)
      .time("ts", m.TS)
      .objects<Item>("items", m.Items, [](RecordReader& s, Item& it) {
        s.text("text", it.Text).boolean("done", it.Done);
      });
  return r.error();
}

TEST(RecordReader, KeysIgnoreCaseUnknownIgnoredNullEmpty) {
  Rec m;
  // Count is written as 3.0 to show that a float with an integral value is accepted as an integer.
  Status st = readRec(RecordReader::fromText(R"({"ID":"m_1","Title":null,"extra":5,
      "PAYLOAD": {"b" : 1.50, "a":"<x>"}, "Count": 3.0, "flag": true, "tags": ["a", null],
      "children": {"journal": ["ev_1"], "notes": null},
      "ts": "2025-03-04T09:15:00.5+09:00", "items": [{"TEXT": "t", "done": true}, null]})"),
                      m);
  EXPECT_TRUE(st.isOk()) << st.message();
  EXPECT_EQ(m.ID, "m_1");
  EXPECT_EQ(m.Title, "");
  // Re-encoding would drop the space before the colon and print 1.50 as 1.5, so this holds only if
  // the received text is kept.
  EXPECT_EQ(m.Payload, R"({"b" : 1.50, "a":"<x>"})");  // raw text as received
  EXPECT_EQ(m.Count, 3);
  EXPECT_TRUE(m.Flag);
  // A null in a list of strings becomes an empty element and is not dropped, so the other elements
  // keep their positions.
  EXPECT_EQ(m.Tags, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(m.Children["journal"], (std::vector<std::string>{"ev_1"}));
  EXPECT_TRUE(m.Children["notes"].empty());
  EXPECT_EQ(formatOffsetTime(m.TS), "2025-03-04T09:15:00.5+09:00");
  // The null element counts too: objects() adds a default Item for it without calling the lambda.
  ASSERT_EQ(m.Items.size(), 2u);
  EXPECT_EQ(m.Items[0].Text, "t");
  EXPECT_TRUE(m.Items[0].Done);
  EXPECT_EQ(m.Items[1].Text, "");
}

TEST(RecordReader, WrongTypesLeaveFieldsEmptyAndReportTheFirst) {
  struct Case {
    const char* json;
    const char* firstError;  // substring
  };
  // The first row has two bad fields, and id is reported because readRec reads it before count. In
  // the items row the nested reader's error is carried out under the name of the outer field.
  const Case cases[] = {
      {R"({"id": 5, "title": "t", "count": "x"})", "\"id\": want a string, got number"},
      {R"({"title": "t", "count": "x"})", "\"count\": want an integer, got string"},
      {R"({"title": "t", "tags": "a"})", "\"tags\": want a list, got string"},
      {R"({"title": "t", "tags": [1]})", "\"tags\": want a list of strings"},
      {R"({"title": "t", "ts": "yesterday"})", "\"ts\": parse time"},
      {R"({"title": "t", "items": [{"done": "yes"}]})", "field \"items\": json: field \"done\""},
      {R"([1, 2])", "want an object, got array"},
      {R"({"title": )", "json:"},
  };
  for (const auto& c : cases) {
    Rec m;
    Status st = readRec(RecordReader::fromText(c.json), m);
    ASSERT_FALSE(st.isOk()) << c.json;
    EXPECT_NE(st.message().find(c.firstError), std::string::npos)
        << c.json << " → " << st.message();
    EXPECT_TRUE(m.ID.empty());
    // Two rows carry no title value to check: the array fails the first test, and the cut-off
    // object contains "title" but not "t" in quotes.
    if (c.json[0] == '{' && std::string_view(c.json).find("\"t\"") != std::string_view::npos)
      EXPECT_EQ(m.Title, "t") << c.json;  // the other fields are still read
  }
}

TEST(RecordReader, OverAValueRawIsTheCompactEncoding) {
  Json v = Json::parse(R"({"payload": {"b": 1, "a": [true, null]}, "id": "x"})");
  // The reader refers to v and does not copy it, so v has to outlive r.
  RecordReader r(v);
  std::string raw, id;
  r.raw("Payload", raw).text("ID", id);
  EXPECT_TRUE(r.error().isOk());
  EXPECT_EQ(raw, R"({"b":1,"a":[true,null]})");
  EXPECT_EQ(id, "x");
  EXPECT_TRUE(r.has("PAYLOAD"));
  EXPECT_FALSE(r.has("nothing"));
}

}  // namespace
}  // namespace zv
