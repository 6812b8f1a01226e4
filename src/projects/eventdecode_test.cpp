#include "projects/eventdecode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/timefmt.h"

namespace zv::projects {
namespace {

// Every field of the event, the time as its nanoseconds, for comparing.
std::vector<std::string> fieldsOf(const Event& e) {
  return {e.ID,
          e.Author,
          e.Agent,
          e.Kind,
          e.Action,
          e.ObjectID,
          e.Summary,
          e.DiffJSON,
          e.Session,
          e.Parent,
          std::to_string(unixNano(e.TS))};
}

// The decoder must answer what decodeEvent answers, failure and its text
// included, for the texts our encoder writes and for the odd ones a store may
// hold (written by hand, by an older version, or damaged).
void expectSameAsDecodeEvent(EventDecoder& d, std::string_view text) {
  Result<Event> want = decodeEvent(text);
  Event got;
  got.Summary = "left over from the event decoded before";
  got.DiffJSON = R"({"old":true})";
  got.TS = fromUnixNano(42);
  Status st = d.decode(text, got);
  ASSERT_EQ(st.isOk(), want.isOk()) << text;
  if (!want.isOk()) {
    EXPECT_EQ(st.message(), want.message()) << text;
    return;
  }
  EXPECT_EQ(fieldsOf(got), fieldsOf(want.value())) << text;
}

TEST(EventDecoder, AnswersAsDecodeEvent) {
  const std::vector<std::string> texts = {
      // Our encoder's forms.
      R"({"id":"e1","ts":"2023-11-14T22:13:20.000000001Z","kind":"memory","action":"created","object_id":"m1","summary":"a"})",
      R"({"id":"e2","ts":"2023-11-14T22:13:20+02:00","author":"bob","agent":"otter","kind":"codemap","action":"deleted","object_id":"cm1","summary":"x \u003cb\u003e \"q\"","diff":{"id":"cm1","n":[1,2.5]},"session":"s","parent":"p"})",
      R"({"id":"e3","ts":"1969-12-31T23:59:59.5Z","kind":"k","action":"a","summary":"\u2028 and \u0001 and \u0000"})",
      R"(  {"id":"e4","ts":"2023-11-14T22:13:20Z","kind":"k","action":"a","summary":"spaces"}  )",
      R"({"id":"e5","ts":"2023-11-14T22:13:20Z","kind":"k","action":"a","summary":"pair \ud83d\ude00"})",
      R"({"id":"e6","kind":"k","action":"a","summary":"no time"})",
      R"({})",
      // Member names in other letter cases, and names given twice.
      R"({"ID":"u1","TS":"2023-11-14T22:13:21Z","Kind":"decision","ACTION":"created","Object_Id":"n2","summary":"upper"})",
      R"({"id":"d1","kind":"note","kind":"fact","action":"x","summary":"same name twice"})",
      R"({"id":"d2","kind":"a","Kind":"b","kind":"c","action":"x","summary":"case variants"})",
      R"({"id":"d3","summary":"two diffs","diff":1,"DIFF":{"a":2}})",
      R"({"id":"d4","\u212aind":"kelvin sign","action":"x","summary":"Unicode name"})",
      R"({"id":"d5","ſummary":"long s","kind":"k"})",
      // Values of other types.
      R"({"id":"v1","kind":7,"action":null,"summary":["x"],"author":{"a":1},"agent":true})",
      R"({"id":"v2","ts":null,"kind":"k","action":"a","summary":"null time"})",
      R"({"id":"v3","ts":12,"kind":"k","action":"a","summary":"number time"})",
      R"({"id":"v4","ts":"yesterday","kind":"k","action":"a","summary":"bad time"})",
      R"({"id":"v5","summary":"raw diff kept","diff" : { "a" : [ 1 , 2 ] , "b":"<" } })",
      R"({"id":"v6","summary":"string diff","diff":"not json"})",
      // Texts the decoders may read differently, and damage.
      R"({"id":"x1","summary":"lone \ud800 half"})",
      R"({"id":"x2","summary":"lone \uDC00 low half"})",
      R"({"id":"x3","summary":"huge","n":1e999})",
      R"({"id":"x4","summary":"wide","n":18446744073709551616})",
      R"({"id":"x5","summary":"deep","d":[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]})",
      "{\"id\":\"x6\",\"summary\":\"bad \xff byte\"}",
      "{\"id\":\"x7\",\"summary\":\"surrogate bytes \xed\xa0\x80\"}",
      R"({"id":"x8","summary":"trailing"} x)",
      R"(["not","an","object"])",
      R"("text")",
      R"({"id":"x9","summary":"cut)",
      R"({"id":"x10",})",
      "",
      std::string(2000, '[') + std::string(2000, ']'),
  };
  EventDecoder d;
  for (const std::string& t : texts)
    expectSameAsDecodeEvent(d, t);
}

TEST(EventDecoder, AnswersAsDecodeEventOnEncodedEvents) {
  // Random events through our own encoder, texts drawn from a small alphabet
  // of the characters the encoder escapes or passes through.
  const std::vector<std::string> pieces = {"a",  "Z",  " ",    "\"", "\\", "<",      ">",
                                           "&",  "\n", "\t",   "é",  "😀",  "\u2028", ",",
                                           "\r", "=",  "\x01", "}",  "{",  "'"};
  std::mt19937 rng(11);
  auto text = [&](size_t most) {
    std::string s;
    for (size_t n = rng() % (most + 1); n > 0; --n)
      s += pieces[rng() % pieces.size()];
    return s;
  };
  EventDecoder d;
  for (int i = 0; i < 2000; ++i) {
    Event ev;
    ev.ID = "e" + std::to_string(i);
    ev.TS = fromUnixNano(static_cast<int64_t>(rng()) * 1000003);
    ev.Author = text(3);
    ev.Agent = text(3);
    ev.Kind = text(4);
    ev.Action = text(4);
    ev.ObjectID = text(3);
    ev.Summary = text(12);
    if (i % 3 == 0) ev.DiffJSON = R"({"t":)" + std::string(i % 2 ? "1" : "[\"x\", {}]") + "}";
    ev.Session = text(2);
    ev.Parent = text(2);
    Result<std::string> enc = encodeEvent(ev);
    ASSERT_TRUE(enc.isOk());
    expectSameAsDecodeEvent(d, *enc);
  }
}

}  // namespace
}  // namespace zv::projects
