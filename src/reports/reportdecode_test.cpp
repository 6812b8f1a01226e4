/*
 * Holds the fast and the tree decoder of stored reports to the same answers. The first test runs
 * hand-written odd texts through both and compares the outcomes, whatever they are. The second
 * builds random records, encodes them and expects the written text back. Both compare records by
 * encoding them again through shown, so two records count as equal when their JSON text is equal.
 */
#include "reports/reportdecode.h"

#include <gtest/gtest.h>

#include <random>

namespace zv::reports {
namespace {

// The record as one text, every field written (a present but empty work
// summary differs from none).
std::string shown(const std::optional<AgentReport>& r) {
  // The marker is not valid JSON, so it can never equal the text of a real record.
  return r ? encodeJSON(agentReportToJson(*r)) : std::string("<none>");
}

// The tree decoder's answer is the reference, so a new case needs no expected value of its own.
// Presence is compared apart from content, and the text is printed because the calling loop sets
// no trace.
void expectSame(const std::string& text) {
  const std::optional<AgentReport> fast = decodeAgentReport(text);
  const std::optional<AgentReport> tree = decodeAgentReportTree(text);
  EXPECT_EQ(fast.has_value(), tree.has_value()) << text;
  EXPECT_EQ(shown(fast), shown(tree)) << text;
}

// Texts the encoder never writes decode the same on both roads: other types,
// nulls, duplicate members, other letter case, unknown members, broken UTF-8,
// escaped surrogates, numbers out of range, bytes after the object.
TEST(ReportDecode, OddTextsDecodeAsTheTreeDecoderDecodesThem) {
  // A well-formed summary with its nested lists and maps filled, used below in a complete report
  // and on either side of a null work. Its end time has a fraction and an offset, so the time
  // reader meets more than the plain Z form.
  const std::string work =
      R"("work":{"kind":"session","session":"cc-1","who":"Rex","start":"2025-03-04T09:00:00Z","end":"2025-03-04T09:30:00.5+01:00","ended":true,"duration_min":30.25,"steps":40,"zorvane":20,"direct":20,"tools":{"read":3,"grep":1},"reads":12,"shell_reads":1,"files_read":8,"rereads":2,"reread_lines":40,"reread_files":[{"file":"a.go","reads":3,"rereads":2,"lines":40}],"commands":5,"searches":2,"edits":4,"files_edited":3,"errors":1,"hook_rows":20,"tokens":[{"provider":"anthropic","models":["claude-sonnet-4"],"turns":3,"input":100,"cache_write":5,"cache_read":900,"output":20,"total":1025,"cost_usd":1.234567,"cost_known":true}],"tasks":["T-1"],"claims":1,"conflicts":0,"children":["cc-2"]})";
  // r_4 to r_9 vary the vote: a fraction, an exponent, 2^63 (one past the largest int64), 2^64 -
  // 1, a negative number and a boolean. r_10 to r_12 repeat members, and r_14 and r_15 put a null
  // work after and before a full one. r_52 to r_57 misspell a literal or number; an on-demand
  // parser checks a value when it is read, so these show whether the readers notice.
  const std::string cases[] = {
      R"({"id":"r_cc-1","ts":"2025-03-04T09:00:00Z","day":"2025-03-04","agent":"Rex","session":"cc-1","vote":8,"notes":"good","calls":{"read":3},"calls_total":3,"source":"zorvane","updated":"2025-03-04T09:30:00Z",)" +
          work + "}",
      R"({"id":"r_1","ts":null,"day":null,"agent":null,"vote":null,"notes":null,"useful":null,"bugs":null,"calls":null,"calls_total":null,"updated":null,"work":null})",
      R"({"id":"r_2","work":{"kind":null,"start":null,"ended":null,"duration_min":null,"steps":null,"tools":null,"reread_files":null,"tokens":null,"tasks":null,"children":null}})",
      R"({"id":"r_3","vote":"8"})",
      R"({"id":"r_4","vote":7.5})",
      R"({"id":"r_5","vote":1e2})",
      R"({"id":"r_6","vote":9223372036854775808})",
      R"({"id":"r_7","vote":18446744073709551615})",
      R"({"id":"r_8","vote":-3,"calls_total":-9223372036854775808})",
      R"({"id":"r_9","vote":true})",
      R"({"id":"r_10","id":"r_10b","vote":3,"vote":4})",
      R"({"id":"r_11","calls":{"read":1,"grep":2},"calls":{"edit":5}})",
      R"({"id":"r_12","calls":{"read":1,"read":7}})",
      R"({"id":"r_13","calls":{"read":1.5,"grep":"x","edit":null,"brief":2}})",
      R"({"id":"r_14",)" + work + R"(,"work":null})",
      R"({"id":"r_15","work":null,)" + work + "}",
      R"({"ID":"r_16","Vote":3})",
      R"({"id":"r_17","extra":{"deep":[1,2,{"x":null}]},"agent":"Rex"})",
      R"({"id":"r_18","work":{"kind":"session","Steps":3}})",
      R"({"id":"r_19","work":{"kind":"session","extra":1}})",
      "{\"id\":\"r_20\",\"notes\":\"bad \xff utf8\"}",
      "{\"id\":\"r_21\",\"work\":{\"who\":\"bad \xc3\"}}",
      R"({"id":"r_22","notes":"caf\u00e9 \ud83d\ude00 \"q\" \\ \n\t\u0000end"})",
      R"({"id":"r_23","notes":"lone \ud800 half"})",
      R"({"id":"r_24","notes":"lone \uDC00 half"})",
      R"({"id":"r_25"} trailing)",
      R"({"id":"r_26"}   )",
      R"({"id":"r_27"}{"id":"r_28"})",
      R"([{"id":"r_29"}])",
      "",
      "null",
      "\"r_30\"",
      R"({"id":"r_31")",
      R"({"id":"r_32","notes":"x",})",
      R"({"id":"r_33","work":"session"})",
      R"({"id":"r_34","work":[]})",
      R"({"id":"r_35","work":{"reread_files":[{"file":"a.go"},null,7,{"file":"b.go","lines":2.5}]}})",
      R"({"id":"r_36","work":{"tokens":[{"provider":"x","cost_usd":"1.5"},{"provider":"y","extra":1}]}})",
      R"({"id":"r_37","work":{"tools":{"read":2.0},"duration_min":25}})",
      R"({"id":"r_38","work":{"duration_min":1e400}})",
      R"({"id":"r_39","work":{"duration_min":123456789012345678901234567890}})",
      R"({"id":"r_40","work":{"duration_min":-0.0,"tokens":[{"cost_usd":0.1e-3}]}})",
      R"({"id":"r_41","work":{"ended":"true","tokens":[{"cost_known":1}]}})",
      R"({"id":"r_42","ts":"not a time","updated":"0001-01-01T00:00:00Z"})",
      R"({"id":"r_43","ts":"2025-03-04T09:00:00.123456789-05:30","day":7})",
      R"({"id":"r_44","useful":["a",null,"b"],"bugs":["x",3]})",
      R"({"id":"r_45","work":{"tasks":["T-1","T-2"],"tasks":[],"models":["m"]}})",
      R"({"id":"r_46","work":{"tokens":[{"models":["m1",null]}]}})",
      R"({"i\u0064":"r_47","vote":2})",
      R"( { "id" : "r_48" , "vote" : 2 , "work" : { "steps" : 3 } } )",
      R"({"id":"r_49","vote":01})",
      R"({"id":"r_50","steps":3,"notes":"")" + std::string(5000, 'n') + R"("})",
      R"({})",
      R"({"id":"r_51","work":{}})",
      R"({"id":"r_52","notes":nul})",
      R"({"id":"r_53","notes":nulll,"vote":1})",
      R"({"id":"r_54","work":nul})",
      R"({"id":"r_55","vote":tru})",
      R"({"id":"r_56","work":{"ended":tru}})",
      R"({"id":"r_57","vote":12x})",
  };
  // expectSame uses EXPECT checks, so one failing text does not keep the later ones from running.
  for (const std::string& text : cases)
    expectSame(text);
}

// What the store writes, over many records of every shape, reads back the same
// on both roads and is the record that was written.
TEST(ReportDecode, StoredRecordsDecodeToWhatWasWritten) {
  // The fixed seed gives the same sequence on each run, so a failing record comes up again.
  std::mt19937 rnd(87);
  // Returns 0 to n - 1. Used as a condition, pick(4) holds about three times in four and !pick(5)
  // about once in five.
  auto pick = [&](int n) { return static_cast<int>(rnd() % static_cast<unsigned>(n)); };
  // Strings that test escaping and byte handling: an empty one, quotes, a line break, a tab, a
  // backslash, and UTF-8 characters of two and four bytes.
  const std::string words[] = {"",
                               "Rex",
                               "caf\xc3\xa9",
                               "a \"quoted\" | cell",
                               "line\nbreak",
                               "\xf0\x9f\x98\x80",
                               "tab\there",
                               "back\\slash"};
  // The 8 is the number of entries in words; an entry added without raising it would never be
  // picked.
  auto word = [&] { return words[pick(8)]; };
  const SysTime base = fromUnixSeconds(1733000000);
  for (int i = 0; i < 2000; ++i) {
    AgentReport r;
    r.ID = "r_cc-" + std::to_string(i);
    // Spreads the times over about 50 days after base, with digits down to the nanosecond. The
    // cast makes the product a 64-bit one: the largest is near 4.3e15, well within range.
    r.TS = base + std::chrono::nanoseconds(static_cast<int64_t>(rnd()) * 1000003);
    // About a quarter of the records carry the default SysTime, which has to survive the round
    // trip just as a real time does.
    r.Updated = pick(4) ? r.TS : SysTime{};
    r.Day = formatLocal(r.TS, "%Y-%m-%d");
    r.Agent = word();
    r.Session = word();
    r.Topic = word();
    r.Memory = pick(3) ? "" : "mem_" + std::to_string(i);
    r.Vote = pick(11);
    r.Notes = word();
    if (!pick(5)) r.Useful = {word(), word()};
    if (!pick(5)) r.Bugs = {word()};
    r.Saved = pick(4) ? "" : word();
    r.Note = pick(4) ? "" : word();
    // The added letter keeps a key from being empty. Equal words share one key, so there may be
    // fewer entries than rounds. About one count in ten has 2^40 taken off, which makes it
    // negative and too large for 32 bits.
    for (int k = pick(4); k > 0; --k)
      r.Calls[word() + "x"] = pick(1000) - (pick(10) == 0 ? 1LL << 40 : 0);
    // A 32-bit value shifted by at most 30 stays below 2^62, so it fits int64 while still reaching
    // far past 32 bits.
    r.CallsTotal = static_cast<int64_t>(rnd()) << pick(31);
    r.Source = pick(2) ? "zorvane" : "agent";
    // About one record in four has no work at all, so its absence is tested too.
    if (pick(4)) {
      SessionWork w;
      w.Kind = pick(2) ? "session" : "subagent";
      w.Session = word();
      w.Who = word();
      w.Parent = word();
      w.SubType = word();
      w.AgentType = word();
      w.Task = word();
      w.Start = r.TS;
      w.End = pick(2) ? r.TS + std::chrono::minutes(pick(600)) : SysTime{};
      w.Ended = pick(2);
      // Sevenths mostly have no exact binary form, so they show whether the written digits lead
      // back to the same double. The other branch gives whole numbers, which must still come back
      // as a double.
      w.DurationMin = pick(3) ? pick(100000) / 7.0 : static_cast<double>(pick(50));
      w.Steps = pick(100000);
      w.Zorvane = pick(100);
      w.Direct = pick(100);
      for (int k = pick(5); k > 0; --k)
        w.Tools[word() + "t"] = pick(50);
      w.Reads = pick(50);
      w.Shell = pick(50);
      w.Files = pick(50);
      w.Rereads = pick(50);
      w.RereadLn = pick(5000);
      // Leaves the list empty in about one case of three, so records both with and without re-read
      // files occur.
      for (int k = pick(3); k > 0; --k)
        w.Reread.push_back(WorkFile{word() + ".go", pick(9), pick(9), pick(900)});
      w.Commands = pick(9);
      w.Searches = pick(9);
      w.Edits = pick(9);
      w.Edited = pick(9);
      w.Errors = pick(9);
      w.HookRows = pick(9);
      if (pick(2)) {
        WorkTokens t;
        t.Provider = word();
        if (pick(2)) t.Models = {word(), "claude-sonnet-4"};
        t.Turns = pick(40);
        t.Input = static_cast<int64_t>(rnd()) * 3;
        t.CacheWrite = pick(9000);
        t.CacheRead = pick(900000);
        t.Output = pick(9000);
        t.Total = t.Input + t.CacheWrite + t.CacheRead + t.Output;
        // Millionths are short decimals such as 0.123456, while 1/3 or 1/7 need many digits to
        // read back exactly.
        t.CostUSD = pick(3) ? pick(1000000) / 1e6 : 1.0 / (1 + pick(9));
        t.CostKnown = pick(2);
        w.Tokens.push_back(std::move(t));
      }
      for (int k = pick(4); k > 0; --k)
        w.Tasks.push_back("T-" + std::to_string(pick(40)));
      w.Claims = pick(3);
      w.Conflicts = pick(3);
      for (int k = pick(3); k > 0; --k)
        w.Children.push_back(word());
      r.Work = std::move(w);
    }
    const std::string text = encodeJSON(agentReportToJson(r));
    const std::optional<AgentReport> fast = decodeAgentReport(text);
    // An ASSERT, because fast is dereferenced below and must hold a record.
    ASSERT_TRUE(fast.has_value()) << text;
    // Compared with the written text and not just with the other decoder, so a mistake that both
    // decoders share is caught too.
    EXPECT_EQ(shown(fast), text);
    // The time is also compared as a value, since digits lost while encoding would be missing from
    // both texts and go unnoticed there.
    EXPECT_EQ(fast->TS, r.TS) << text;
    EXPECT_EQ(shown(fast), shown(decodeAgentReportTree(text)));
  }
}

}  // namespace
}  // namespace zv::reports
