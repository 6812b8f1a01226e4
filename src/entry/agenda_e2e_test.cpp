// The agenda end to end: the real program with a temporary state folder on a
// free port, its REST resource asked with curl, and the `agenda` command run
// as a process. Dates are taken from the machine's local clock.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "base/civildate.h"
#include "base/timefmt.h"
#include "entry/agendacli.h"
#include "entry/testing/daemonproc.h"
#include "platform/process.h"
#include "platform/testing/require.h"

namespace zv::entry {
namespace {

using daemontest::Daemon;
using daemontest::Machine;
using nlohmann::json;

// Goes through a day count, so month ends need no special case: on 2024-02-28, day(2) is
// 2024-03-01. The clock is read on each call, so strings built in one test agree only while the
// local date stays the same.
std::string day(int64_t plus) {
  return formatCivilDate(civilFromDays(daysFromCivil(localCivil(nowTime()).date) + plus));
}

// body is the parsed answer, or nlohmann's discarded value when the answer is not JSON, as with
// format=text. text keeps the raw answer for those cases and for failure messages.
struct Reply {
  int status = 0;
  json body;
  std::string text;
};

// Only the machine and its project are set up here. Each test starts its own daemon, so that it
// can put state files in place first.
class AgendaE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::findExecutable("curl").empty()) ZV_SKIP_MISSING("curl") << "curl not installed";
    root_ = m_.addProject();
    base_ = "http://127.0.0.1:" + m_.port() + "/api/agenda";
  }
  // A null body is sent as an empty string, not as the text null. Parsing runs with exceptions
  // off, so an answer that is not JSON still comes back with its status and text.
  Reply call(const std::string& method, const std::string& rest, const json& body = nullptr) {
    daemontest::CurlAnswer c =
        daemontest::curlRequest(method, base_ + rest, body.is_null() ? "" : body.dump());
    return Reply{c.status, json::parse(c.body, nullptr, false), c.body};
  }
  // EXPECT is used because a fatal assertion cannot stand in a function that returns a value. If
  // the item is refused there is no id, and get then throws, which ends the test.
  std::string add(json item) {
    Reply r = call("POST", "", item);
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body["item"]["id"].get<std::string>();
  }
  std::vector<std::string> lines(const std::string& query) {
    Reply r = call("GET", "?format=text&" + query);
    EXPECT_EQ(r.status, 200) << r.text;
    std::vector<std::string> out;
    // Each turn takes the text up to the next line break and goes on behind it: "a\nb\n" gives a
    // and b. A tail without a line break is not collected.
    for (size_t at = 0, nl; (nl = r.text.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(r.text.substr(at, nl - at));
    return out;
  }

  Machine m_;
  std::string root_, base_;
};

// The steps share one daemon and one agenda, so their order matters: the empty listing must come
// before the first add, and later steps rely on what earlier ones marked done.
TEST_F(AgendaE2E, TheRestResource) {
  Daemon d(m_);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();

  Reply empty = call("GET", "");
  ASSERT_EQ(empty.status, 200) << empty.text;
  EXPECT_EQ(empty.body["ok"], true);
  EXPECT_EQ(empty.body["items"], json::array());
  EXPECT_TRUE(empty.body.contains("now"));
  // Occurrences are worked out for a range, and this call gives none; the calls with from below do
  // get them.
  EXPECT_FALSE(empty.body.contains("occurrences"));
  EXPECT_EQ(call("GET", "/").text, empty.text);

  // A daily item two days old with yesterday done; an all-day item; one a
  // week ahead and one just beyond.
  const std::string daily = add(
      {{"title", "Standup"}, {"when", day(-2) + " 00:00"}, {"repeat", "daily"}, {"project", "p1"}});
  // done_upto is a bound, not a single mark: naming yesterday's occurrence also finishes the one
  // of day(-2), which is why both are listed with [x] below.
  Reply done = call("POST", "/" + daily + "/done", {{"occ", day(-1) + "T00:00"}});
  ASSERT_EQ(done.status, 200) << done.text;
  EXPECT_EQ(done.body["item"]["done_upto"], day(-1) + "T00:00");
  const std::string allDay = add({{"title", "Holiday"}, {"when", day(0)}});
  const std::string week = add({{"title", "Week"}, {"when", day(7)}});
  add({{"title", "Beyond"}, {"when", day(8)}});

  std::vector<std::string> got = lines("from=" + day(-2) + "&to=" + day(0));
  // Fatal, because got[0] to got[2] are read below without a further check.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], "[x] " + day(-2) + " 00:00  Standup  (" + daily + ") daily @p1");
  EXPECT_EQ(got[1], "[x] " + day(-1) + " 00:00  Standup  (" + daily + ") daily @p1");
  bool sawAllDay = false, sawDue = false;
  // Today's entries are searched for rather than indexed, so the test does not fix the order of
  // the all-day item and the one at 00:00.
  for (const std::string& l : got) {
    // substr(3) drops the mark, so any state of the item passes. The eight blanks fill the width
    // of " 00:00  " in the timed lines.
    sawAllDay |= l.substr(3) == " " + day(0) + "        Holiday  (" + allDay + ")";
    // Done reaches only to yesterday and today's 00:00 has come, so this occurrence must carry the
    // due mark.
    sawDue |= l == "[!] " + day(0) + " 00:00  Standup  (" + daily + ") daily @p1";
  }
  EXPECT_TRUE(sawAllDay) << got[2];
  EXPECT_TRUE(sawDue);

  // from=today alone: today only; the text form without from: seven days
  // ahead whatever `to` says.
  Reply today = call("GET", "?from=today");
  ASSERT_EQ(today.status, 200) << today.text;
  for (const json& o : today.body["occurrences"])
    EXPECT_EQ(o["occ"].get<std::string>().substr(0, 10), day(0));
  std::string seven;
  for (const std::string& l : lines("to=" + day(0)))
    seven += l + "\n";
  // The last day of the window counts: the item at day(7) is in, the one at day(8) is out.
  EXPECT_NE(seven.find("(" + week + ")"), std::string::npos) << seven;
  EXPECT_EQ(seven.find("Beyond"), std::string::npos) << seven;

  // Ranges.
  EXPECT_EQ(call("GET", "?from=today&to=" + day(399)).status, 200);
  // Both ends of a range count. Today to day(399) is exactly 400 days, so day(400) makes 401 and
  // is the first end refused.
  Reply long400 = call("GET", "?from=today&to=" + day(400));
  EXPECT_EQ(long400.status, 400);
  EXPECT_EQ(long400.body["error"], "the range is at most 400 days");
  EXPECT_EQ(call("GET", "?from=" + day(0) + "&to=" + day(-1)).body["error"], "to is before from");
  EXPECT_EQ(call("GET", "?from=soon").body["error"],
            "when: \"soon\" is not a date (YYYY-MM-DD, YYYY-MM-DD HH:MM, today, tomorrow)");

  // open=1, and open=true is not the flag.
  ASSERT_EQ(call("POST", "/" + allDay + "/done").status, 200);
  // The reply is const, and operator[] on a const json needs the key to exist, so this suits only
  // answers that carry items.
  auto ids = [&](const std::string& q) {
    std::vector<std::string> out;
    const Reply r = call("GET", q);
    for (const json& it : r.body["items"])
      out.push_back(it["id"]);
    return out;
  };
  std::vector<std::string> open = ids("?open=1");
  EXPECT_EQ(std::count(open.begin(), open.end(), allDay), 0);
  std::vector<std::string> all = ids("?open=true");
  EXPECT_EQ(std::count(all.begin(), all.end(), allDay), 1);
  // The range takes in the two finished days of the daily item, so the loop would meet done
  // entries if the filter worked on items alone.
  const Reply openRange = call("GET", "?open=1&from=" + day(-2) + "&to=today");
  ASSERT_TRUE(openRange.body["occurrences"].is_array()) << openRange.text;
  for (const json& o : openRange.body["occurrences"])
    EXPECT_FALSE(o["done"].get<bool>()) << o;

  // Snooze: until Tomorrow, or minutes 1..10080.
  const std::string late = add({{"title", "Late"}, {"when", day(-1) + "T08:00"}});
  // The two values just outside the range; 10080 minutes are seven days of 1440.
  for (int minutes : {0, 10081}) {
    Reply r = call("POST", "/" + late + "/snooze", {{"minutes", minutes}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body["error"], "snooze: minutes 1..10080, or until:\"tomorrow\"");
  }
  Reply snoozed = call("POST", "/" + late + "/snooze", {{"until", "Tomorrow"}});
  ASSERT_EQ(snoozed.status, 200) << snoozed.text;
  // Sixteen characters reach to the minutes, so whatever follows them is not compared. The hour is
  // 09:00 although the item itself stands at 08:00.
  EXPECT_EQ(snoozed.body["item"]["snooze_until"].get<std::string>().substr(0, 16),
            day(1) + "T09:00");
  EXPECT_EQ(snoozed.body["item"]["snoozed"], true);
  // The item's time passed yesterday, so it is the snooze that keeps it from being due.
  EXPECT_EQ(snoozed.body["item"]["due"], false);

  // Done with an empty body marks the triggered occurrence.
  Reply plain = call("POST", "/" + daily + "/done");
  ASSERT_EQ(plain.status, 200) << plain.text;
  // Today's 00:00 is the latest occurrence whose time has come, so the bound moves on by one day
  // from yesterday.
  EXPECT_EQ(plain.body["item"]["done_upto"], day(0) + "T00:00");

  // Refusals.
  EXPECT_EQ(
      call("POST", "", {{"title", "x"}, {"when", "today"}, {"project", "nope"}}).body["error"],
      "project: no such project (nope)");
  // The body is well-formed JSON, but a string where a number belongs gets the same refusal as a
  // body that cannot be read.
  EXPECT_EQ(
      call("POST", "", {{"title", "x"}, {"when", "today"}, {"remind_before", "5"}}).body["error"],
      "invalid JSON body");
  // %7C and %40 decode to | and @. An id with such a character matches no route, which is a
  // different answer from a well-formed id that is not found. PUT without an id is unknown too,
  // while PUT on an item gives 405 below.
  for (const auto& [method, rest] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/a%7Cb"}, {"PUT", ""}, {"GET", "/a%40b"}}) {
    Reply r = call(method, rest);
    EXPECT_EQ(r.status, 404) << method << rest;
    EXPECT_EQ(r.body["error"], "agenda: unknown route");
  }
  Reply missing = call("GET", "/a_1");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["error"], "agenda item not found");
  Reply wrong = call("PUT", "/" + daily);
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body["error"],
            "agenda: GET/POST/DELETE /api/agenda/{id}, POST \xE2\x80\xA6/done|undo|snooze");
  // The word diary is not taken for an item id: the refusal is the diary's own.
  EXPECT_EQ(call("DELETE", "/diary").body["error"],
            "diary: GET ?date= | ?from=&to=, POST {date, text}");

  // Edit, delete.
  Reply edited = call("POST", "/" + week, {{"title", "Week two"}, {"notes", nullptr}});
  EXPECT_EQ(edited.body["item"]["title"], "Week two");
  EXPECT_EQ(call("DELETE", "/" + week).body, json({{"ok", true}}));
  EXPECT_EQ(call("POST", "/" + week + "/delete").status, 404);
  EXPECT_EQ(call("GET", "/due").body["ok"], true);
}

// The state file has to be written before the daemon starts. The daemon is held by pointer so that
// the test can end it early and try the command without one.
TEST_F(AgendaE2E, TheCommandAndTheTicker) {
  // An item already due at the start, linked to the project: the ticker's
  // first round writes its reminder into the project's timeline.
  const std::string now = formatLocal(nowTime() - std::chrono::minutes(1), "%Y-%m-%dT%H:%M");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the daemon can read it.
  std::ofstream(m_.stateDir() + "/zorvane.agenda.json")
      << R"({"version":1,"items":[{"id":"a_1","title":"Review","when":")" << now
      << R"(","repeat":"none","remind_before":0,"project":"p1","created":"2024-01-01T00:00:00Z"}]})";
  auto d = std::make_unique<Daemon>(m_);
  ASSERT_TRUE(d->waitReady()) << d->out() << d->err();
  const std::string events =
      "http://127.0.0.1:" + m_.port() + "/api/project/p1/events?kind=reminder";
  // The ticker writes on its own time, so the timeline is polled for up to 15 seconds. The search
  // is on raw text and therefore depends on the member order and on JSON without blanks; what
  // stands between "Reminder: " and the title is left open.
  EXPECT_TRUE(daemontest::pollUntil(
      [&] {
        const std::string body = daemontest::curlGet(events).body;
        return body.find("\"action\":\"due\",\"object_id\":\"a_1\",\"summary\":\"Reminder: ") !=
                   std::string::npos &&
               body.find(" Review\"") != std::string::npos;
      },
      std::chrono::seconds(15)))
      << daemontest::curlGet(events).body;

  auto run = [&](std::vector<std::string> words) {
    words.insert(words.begin(), "agenda");
    return m_.runSync(words);
  };
  platform::ProcessResult added =
      run({"add", "Standup", "--when=tomorrow 9:30", "--repeat=daily", "--remind=15"});
  ASSERT_EQ(added.exitCode, 0) << added.out << added.err;
  const std::string id = json::parse(added.out)["item"]["id"];
  platform::ProcessResult listed = run({"list"});
  EXPECT_EQ(listed.exitCode, 0);
  // The hour was given as 9:30 and is listed as 09:30. No --days is needed, as the text form looks
  // seven days ahead by itself.
  EXPECT_NE(listed.out.find("[ ] " + day(1) + " 09:30  Standup  (" + id + ") daily\n"),
            std::string::npos)
      << listed.out;

  platform::ProcessResult days = run({"list", "--days=400"});
  EXPECT_EQ(days.exitCode, 1);
  EXPECT_EQ(days.out, "--days takes a number of days (0..366)\n");
  // Item a_1 exists, so the refusal comes from the word soon alone.
  platform::ProcessResult soon = run({"snooze", "a_1", "soon"});
  EXPECT_EQ(soon.exitCode, 1);
  EXPECT_EQ(soon.out, kAgendaUsage);
  platform::ProcessResult remind = run({"add", "x", "--when=today", "--remind=soon"});
  EXPECT_EQ(remind.exitCode, 1);
  EXPECT_EQ(remind.out, "--remind takes minutes\n");

  // The diary's three forms.
  EXPECT_EQ(run({"diary", "2024-05-01", "hello", "world"}).exitCode, 0);
  platform::ProcessResult shown = run({"diary", "2024-05-01"});
  EXPECT_EQ(shown.exitCode, 0);
  EXPECT_EQ(json::parse(shown.out)["text"], "hello world");
  // "hello" is not a date, so it becomes the text for today, and the bare form after it reads
  // today's entry back.
  EXPECT_EQ(run({"diary", "hello"}).exitCode, 0);
  EXPECT_EQ(json::parse(run({"diary"}).out)["text"], "hello");
  platform::ProcessResult refused = run({"done", "a_404"});
  EXPECT_EQ(refused.exitCode, 1);
  // A refusal by the daemon appears on standard error, whereas the client's own refusals above are
  // on standard output.
  EXPECT_NE(refused.err.find("agenda item not found"), std::string::npos) << refused.err;

  d.reset();
  // With the daemon gone the command has to fail, not show an empty agenda.
  platform::ProcessResult down = run({"list"});
  EXPECT_EQ(down.exitCode, 1);
}

// The plans of the command's words, without a daemon.
TEST(AgendaCLIPlan, WordsBecomeRequests) {
  const SysTime now = nowTime();
  // body and query are compared as text, so the member order of the JSON counts, and the query
  // keys are written in alphabetical order.
  struct Case {
    std::vector<std::string> words;
    std::string method, path, body, query;
  };
  const std::string today = day(0);
  const std::vector<Case> cases = {
      {{"add", "Pay", "rent", "--date", "2024-05-01", "--time=9:00", "--notes=bank"},
       "POST",
       "/api/agenda",
       R"({"title":"Pay rent","when":"2024-05-01 9:00","repeat":"","notes":"bank","project":""})",
       ""},
      {{"list", "--days=3", "--open", "--project=p1"},
       "GET",
       "/api/agenda",
       "",
       "format=text&from=today&open=1&project=p1&to=" + day(3)},
      {{"list", "--from=2024-05-01", "--to", "2024-05-02"},
       "GET",
       "/api/agenda",
       "",
       "format=text&from=2024-05-01&to=2024-05-02"},
      {{"done", "a/b", "--occ=2024-05-01"},
       "POST",
       "/api/agenda/a%2Fb/done",
       R"({"occ":"2024-05-01"})",
       ""},
      {{"undo", "a_1"}, "POST", "/api/agenda/a_1/undo", R"({"occ":""})", ""},
      {{"delete", "a_1"}, "DELETE", "/api/agenda/a_1", "", ""},
      {{"snooze", "a_1", "TOMORROW"},
       "POST",
       "/api/agenda/a_1/snooze",
       R"({"until":"tomorrow"})",
       ""},
      {{"snooze", "a_1", "30"}, "POST", "/api/agenda/a_1/snooze", R"({"minutes":30})", ""},
      {{"diary", "note", "of", "today"},
       "POST",
       "/api/agenda/diary",
       R"({"date":")" + today + R"(","text":"note of today"})",
       ""},
      {{"diary"}, "GET", "/api/agenda/diary", "", "date=" + today},
  };
  for (const Case& c : cases) {
    CLIPlan p = agendaCLIPlan(c.words, now);
    ASSERT_FALSE(p.refused) << c.words[0] << ": " << p.out;
    EXPECT_EQ(p.method, c.method) << c.words[0];
    EXPECT_EQ(p.path, c.path) << c.words[0];
    // A plan without a body and one with an empty body compare equal here.
    EXPECT_EQ(p.body.value_or(""), c.body) << c.words[0];
    EXPECT_EQ(encodeQueryValues(p.query), c.query) << c.words[0];
  }
  for (const std::vector<std::string>& usage :
       std::vector<std::vector<std::string>>{{},
                                             {"agendas"},
                                             {"add", "--when=today"},
                                             {"add", "title"},
                                             {"done"},
                                             {"delete", "a", "b"},
                                             {"snooze", "a_1"},
                                             {"snooze", "a_1", "soon"}}) {
    CLIPlan p = agendaCLIPlan(usage, now);
    EXPECT_TRUE(p.refused);
    EXPECT_EQ(p.out, kAgendaUsage);
  }
  // -1 is a valid integer, so this reaches the range check and not the number check.
  EXPECT_EQ(agendaCLIPlan({"list", "--days=-1"}, now).out,
            "--days takes a number of days (0..366)\n");
}

}  // namespace
}  // namespace zv::entry
