// The snapshot's call names against the calls they stand for: each distinct
// interned call once, and a term marks exactly the names whose lower case
// holds it (never a match across two names of the table).
#include "index/callnames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/text.h"
#include "index/record.h"
#include "index/testing/views_fixture.h"

namespace zv::index {
namespace {

TEST(CallNames, TermsMarkExactlyTheNamesHoldingThem) {
  auto pool = std::make_shared<InternPool>();
  auto fn = [](std::string name, std::vector<std::string> calls) {
    Symbol s = testing::sym(std::move(name), "function", 1);
    s.calls = std::move(calls);
    return s;
  };
  std::vector<CachedRecordPtr> records;
  records.push_back(makeCachedRecord(
      testing::record("a.go", {fn("A", {"ab", "cd", "AB", "x.Read"}), fn("B", {})}), pool));
  records.push_back(
      makeCachedRecord(testing::record("b.go", {fn("C", {"cd", "ÄPfel", ""})}), pool));
  records.push_back(makeCachedRecord(testing::record("c.go", {}), pool));
  records.push_back(
      makeCachedRecord(testing::record("d.go", {fn("D", {"ends.With.b", "Read"})}), pool));
  const CallNames names = buildCallNames(records);

  // Every distinct call once, ascending by number, with its lower case.
  std::set<uint32_t> want;
  for (const auto& r : records)
    for (const SymEntry& e : r->entries)
      for (const IStr& c : e.sym->calls)
        want.insert(c.number());
  ASSERT_EQ(names.numbers, std::vector<uint32_t>(want.begin(), want.end()));
  ASSERT_EQ(names.at.size(), names.numbers.size() + 1);
  for (size_t i = 0; i < names.numbers.size(); ++i)
    EXPECT_EQ(names.text.substr(names.at[i], names.at[i + 1] - names.at[i] - 1),
              toLower(intern_detail::slotText(names.numbers[i])));

  const std::vector<std::string> terms = {"ab",
                                          "b",
                                          "bc",
                                          "cd",
                                          "d",
                                          "abcd",
                                          "read",
                                          "x.read",
                                          "d.",
                                          "äpfel",
                                          "pfel",
                                          "ends.with.b",
                                          "s.with.b.",
                                          "zz",
                                          "",
                                          std::string("b\0c", 3),
                                          std::string("\0", 1)};
  for (const std::string& term : terms) {
    CallMarks m;
    markCallNames(names, term, m);
    bool any = false;
    for (uint32_t n : names.numbers) {
      const bool holds = toLower(intern_detail::slotText(n)).find(term) != std::string::npos;
      EXPECT_EQ(m.holds(n), holds) << "'" << term << "' in '" << intern_detail::slotText(n) << "'";
      any = any || holds;
    }
    EXPECT_EQ(m.any, any) << term;
    // Numbers outside the table are never marked.
    EXPECT_FALSE(m.holds(names.numbers.back() + 1)) << term;
  }

  // A snapshot without calls marks nothing.
  const CallNames none = buildCallNames({records[2]});
  EXPECT_TRUE(none.empty());
  CallMarks m;
  markCallNames(none, "ab", m);
  EXPECT_FALSE(m.any);
  EXPECT_FALSE(m.holds(names.numbers.front()));
}

// The table of a snapshot made from the one before: the names of the added
// records joined to the previous table's (whose records' names it keeps),
// each with its text, in number order; the same table (and serial, so the
// readers' marks stay) when nothing new came; made from scratch when a
// record of another pool came or the table would grow by a quarter and more.
TEST(CallNames, UpdatesJoinTheAddedRecordsNames) {
  auto pool = std::make_shared<InternPool>();
  auto file = [&](const std::string& path, std::vector<std::string> calls, InternPoolPtr in) {
    Symbol s = testing::sym("F", "function", 1);
    s.calls = std::move(calls);
    return makeCachedRecord(testing::record(path, {s}), std::move(in));
  };
  auto many = [](const std::string& prefix, int n) {
    std::vector<std::string> v;
    for (int k = 0; k < n; ++k)
      v.push_back(prefix + std::to_string(k));
    return v;
  };
  auto wellFormed = [](const CallNames& t, const std::string& step) {
    ASSERT_EQ(t.at.size(), t.numbers.size() + 1) << step;
    EXPECT_EQ(t.at.back(), t.text.size()) << step;
    EXPECT_TRUE(std::is_sorted(t.numbers.begin(), t.numbers.end())) << step;
    for (size_t i = 0; i < t.numbers.size(); ++i)
      EXPECT_EQ(t.text.substr(t.at[i], t.at[i + 1] - t.at[i] - 1),
                toLower(intern_detail::slotText(t.numbers[i])))
          << step << " at " << i;
  };
  const std::vector<CachedRecordPtr> before = {file("a.go", {"Keep", "Gone.Soon"}, pool),
                                               file("b.go", {"keep", "Zeta"}, pool)};
  const CallNames prev = buildCallNames(before);
  ASSERT_EQ(prev.pool, pool.get());
  ASSERT_EQ(prev.builtWith, prev.numbers.size());

  struct Case {
    std::string step;
    std::vector<std::string> calls;  // of the record written in place of a.go
    bool ownPool;                    // the record's texts in a pool of its own
    enum { kSame, kJoined, kRebuilt } made;
  };
  const std::vector<Case> cases = {
      {"no new name", {"Keep", "Zeta"}, false, Case::kSame},
      {"new names", {"Alpha", "Keep", "ÄPFEL.mus", "zz.Top"}, false, Case::kJoined},
      {"some hundreds new", many("mid.N", 600), false, Case::kJoined},
      {"past a quarter more", many("big.N", 1100), false, Case::kRebuilt},
      {"another pool", {"Keep", "Other"}, true, Case::kRebuilt},
  };
  for (const Case& c : cases) {
    const CachedRecordPtr a = file("a.go", c.calls, c.ownPool ? nullptr : pool);
    const std::vector<CachedRecordPtr> after = {a, before[1]};
    const CallNames exact = buildCallNames(after);
    const CallNames got = updateCallNames(prev, after, {a.get()});
    wellFormed(got, c.step);
    std::vector<uint32_t> want = exact.numbers;
    if (c.made != Case::kRebuilt) {
      // The previous names stay (Gone.Soon among them).
      want.insert(want.end(), prev.numbers.begin(), prev.numbers.end());
      std::sort(want.begin(), want.end());
      want.erase(std::unique(want.begin(), want.end()), want.end());
    }
    EXPECT_EQ(got.numbers, want) << c.step;
    EXPECT_EQ(got.serial == prev.serial, c.made == Case::kSame) << c.step;
    EXPECT_EQ(got.pool, c.ownPool ? nullptr : pool.get()) << c.step;
    EXPECT_EQ(got.builtWith, c.made == Case::kRebuilt ? exact.numbers.size() : prev.builtWith)
        << c.step;
    // A term marks the added record's calls as in the exact table.
    for (const std::string term : {"keep", "alpha", "äpfel", "n59", "other", "soon"}) {
      CallMarks g, w;
      markCallNames(got, term, g);
      markCallNames(exact, term, w);
      for (uint32_t n : a->callIds)
        EXPECT_EQ(g.holds(n), w.holds(n)) << c.step << " " << term;
    }
  }

  // A table over no records, or over records of several pools, is made
  // again from scratch.
  const CallNames mixed = buildCallNames({before[0], file("c.go", {"Keep"}, nullptr)});
  EXPECT_EQ(mixed.pool, nullptr);
  const CachedRecordPtr d = file("d.go", {"New.Name"}, pool);
  EXPECT_EQ(updateCallNames(mixed, {before[0], d}, {d.get()}).pool, pool.get());
  EXPECT_EQ(updateCallNames(CallNames{}, {d}, {d.get()}).numbers, buildCallNames({d}).numbers);
}

}  // namespace
}  // namespace zv::index
