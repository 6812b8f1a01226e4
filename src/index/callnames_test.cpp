// The snapshot's call names against the calls they stand for: each distinct
// interned call once, and a term marks exactly the names whose lower case
// holds it (never a match across two names of the table).
#include "index/callnames.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zv::index
