/*
 * Compares the CSV cell writers with a plain reference, checks the download names and headers
 * built from awkward text, and runs whole exports over 3000 stored events. The cell, time and name
 * tests call pure helpers. The export test fills a project database, then calls writeEventsExport
 * twice with sinks of its own: one that refuses part-way and one that takes everything. Both runs
 * read the same events, so the short count of the first stands against the full count of the
 * second.
 */
#include "projects/eventexport.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/httprecorder.h"
#include "base/text.h"
#include "kv/kv.h"
#include "projects/registry.h"
#include "projects/testing/helpers.h"

namespace zv::projects {
namespace {

// The cell writer appended in place against the plain one: the guard, the
// quoting and leading white space (also Unicode's) at each place, after
// other text, in a table and in random cells.
TEST(EventExport, AppendedCellsAreThePlainOnes) {
  // The reference answer. The guard comes first, so the quoting judges the guarded cell: "=1,2"
  // becomes "'=1,2" and is then quoted for its comma.
  auto plain = [](std::string_view text) {
    std::string cell(text);
    if (!cell.empty() && std::string_view("=+-@\t\r").find(cell[0]) != std::string_view::npos)
      cell.insert(0, "'");
    bool quote = cell.find_first_of(",\"\r\n") != std::string::npos;
    if (!quote && !cell.empty()) {
      std::string_view t = trimSpace(cell);
      // Only leading white space asks for quotes. Trimming "trail " changes the size but not the
      // first byte, so it stays bare; " lead" changes both, and a cell of nothing but spaces trims
      // to empty and is quoted as well.
      quote = t.size() != cell.size() && cell.substr(0, 1) != t.substr(0, 1);
    }
    if (!quote) return cell;
    std::string out = "\"";
    for (char c : cell) {
      if (c == '"') out += '"';
      out += c;
    }
    return out + "\"";
  };
  // Multi-byte characters are whole entries, so a random cell never holds half of one.
  const std::vector<std::string> parts = {
      "a", "Z", " ", ",", "\"", "\r",       "\n",           "\t",
      "=", "+", "-", "@", "'",  "\xc2\xa0", "\xe3\x80\x80", "\xc3\xa9"};
  std::vector<std::string> cells = {"",           "plain", " lead",     "trail ",   "a,b",
                                    "say \"hi\"", "\"",    "\"\"",      "=1+2",     "-",
                                    "\t",         "\r\n",  "\xc2\xa0x", "x\xc2\xa0"};
  // The fixed seed gives the same cells on each run, so a failure can be repeated. A cell takes 0
  // to 11 parts, which brings up empty ones too.
  std::mt19937 rng(5);
  for (int i = 0; i < 4000; ++i) {
    std::string c;
    for (size_t n = rng() % 12; n > 0; --n)
      c += parts[rng() % parts.size()];
    cells.push_back(c);
  }
  for (const std::string& c : cells) {
    // The text already in the buffer shows that appending leaves it alone and that quoting starts
    // at the cell, not at the buffer's start.
    std::string out = "x,";
    appendCsvCell(out, c);
    ASSERT_EQ(out, "x," + plain(c)) << c;
    ASSERT_EQ(csvQuote(csvCell(c)), plain(c)) << c;
  }
}

TEST(EventExport, CellsNamesAndTimes) {
  // Only the first character matters to the guard, so "a=b" passes unchanged.
  struct {
    std::string in, out;
  } cells[] = {{"=1+2", "'=1+2"}, {"+x", "'+x"},  {"-x", "'-x"}, {"@x", "'@x"},
               {"\tx", "'\tx"},   {"a=b", "a=b"}, {"", ""}};
  for (const auto& c : cells)
    EXPECT_EQ(csvCell(c.in), c.out) << c.in;
  EXPECT_EQ(csvQuote("a,b"), "\"a,b\"");
  EXPECT_EQ(csvQuote("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(csvQuote(" lead"), "\" lead\"");
  EXPECT_EQ(csvQuote("plain"), "plain");
  EXPECT_EQ(csvTime(fromUnixNano(1741941005120000000)), "2025-03-14T08:30:05.120Z");
  // The space and the run " (" each become one "-", and the "-" left by ")" is trimmed. The time
  // stamp follows the clock, so only the start and the extension are compared.
  std::string name = exportFileName("timeline", "Shop API (beta)", "view", "csv");
  EXPECT_EQ(name.rfind("zorvane-timeline-Shop-API-beta-view-", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 4), ".csv");
}

// Names built from outside text (an e-mail's local part) and names passed in
// raw: the answer keeps one well-formed Content-Disposition line.
TEST(EventExport, DownloadNamesStayOneHeaderLine) {
  SysTime at = fromUnixSeconds(1741941005);
  // Formatted in local time like the name itself, so the expected names hold in any time zone.
  const std::string stamp = formatLocal(at, "%Y%m%d-%H%M%S");
  struct {
    std::string label, extra, name;
  } names[] = {
      {"Shop", "a\"b\r\nX", "zorvane-member-Shop-a-b-X-" + stamp + ".zip"},
      {"Shop", "..\\..", "zorvane-member-Shop-" + stamp + ".zip"},
      {"", "j.doe+tag", "zorvane-member-j.doe-tag-" + stamp + ".zip"},
      {"Shop", std::string(70, 'x'),
       "zorvane-member-Shop-" + std::string(60, 'x') + "-" + stamp + ".zip"},
  };
  for (const auto& n : names)
    EXPECT_EQ(exportFileNameAt("member", n.label, n.extra, "zip", at), n.name) << n.extra;

  // Here each bad character gives its own "_", so CR LF leaves two, whereas the file name cleaning
  // above turns the whole run into one "-".
  struct {
    std::string given, quoted;
  } raw[] = {
      {"a\"b\r\nX.zip", "a_b__X.zip"},
      {"back\\slash\ttab\x7f.csv", "back_slash_tab_.csv"},
      {"plain-name_1.json", "plain-name_1.json"},
  };
  for (const auto& c : raw) {
    web::TestResponse w;
    setDownloadHeaders(w, "application/zip", c.given);
    ASSERT_EQ(w.headerValues("Content-Disposition").size(), 1u);
    EXPECT_EQ(w.header("Content-Disposition"), "attachment; filename=\"" + c.quoted + "\"");
    EXPECT_EQ(w.header("Content-Type"), "application/zip");
  }
}

// A client that hangs up part-way: the export fails instead of ending as whole.
TEST(EventExport, ClientGoneFailsTheExport) {
  testing::ProjectsEnv env;
  std::string root = env.makeRoot("proj");
  SessionsDBPtr sdb = sdbRegistryGet(root).value();
  ASSERT_TRUE(sdb->knowledge()
                  ->update([&](kv::Tx& tx) -> Status {
                    for (int i = 0; i < 3000; ++i) {
                      Event ev;
                      ev.ID = "e" + std::to_string(i);
                      // Times one nanosecond apart fix the order of the walk, which makes "e2999"
                      // the last row.
                      ev.TS = fromUnixNano(1700000000000000000 + i);
                      ev.Kind = "note";
                      ev.Action = "created";
                      ev.Summary = std::string(100, 'x');
                      auto r = putEventRawTx(tx, ev);
                      if (!r) return r.status();
                    }
                    return Status::ok();
                  })
                  .isOk());
  size_t sent = 0;
  EventsExportOptions opts;
  ExportCount c = writeEventsExport(
      [&](std::string_view p) {
        // The summaries alone come to 300000 bytes, so the refusal at 100000 falls well before the
        // last row.
        sent += p.size();
        return sent < 100000;
      },
      "csv", nullptr, sdb, opts);
  EXPECT_FALSE(c.status.isOk());
  EXPECT_LT(c.rows, 3000);
  // The whole walk, batch after batch, when the client stays.
  std::string all;
  ExportCount whole = writeEventsExport(
      [&](std::string_view p) {
        all.append(p);
        return true;
      },
      "json", nullptr, sdb, opts);
  ASSERT_TRUE(whole.status.isOk());
  EXPECT_EQ(whole.rows, 3000);
  // A document cut short would not parse, so this also checks that the closing part was written.
  auto j = nlohmann::json::parse(all);
  EXPECT_EQ(j["count"], 3000);
  EXPECT_EQ(j["events"][2999]["id"], "e2999");
}

}  // namespace
}  // namespace zv::projects
