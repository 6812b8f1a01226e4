// The SQL reader: created objects with their kinds, names (qualified, an
// index without its own name) and lines, table columns with their types,
// comment tags, what gives nothing (DML, ALTER, CREATE PROCEDURE), the bare
// manifest without a tree, and a bounded corpus run over the extension
// scripts of postgresql-15.
#include <gtest/gtest.h>

#include <string>

#include "base/hash.h"
#include "parsers/parse.h"
#include "parsers/sql.h"
#include "parsers/testing/oracle.h"
#include "parsers/testing/readers.h"
#include "platform/testing/require.h"

namespace zv::parsers {
namespace {

using testing::briefs;

// The trailing numbers are the one-based lines that the expected strings below repeat, so rows
// cannot be moved without changing both.
TEST(SqlReader, CreatedObjectsInSourceOrder) {
  const std::string src =
      "CREATE TABLE shop.items (\n"                                        // 1
      "  id int,\n"                                                        // 2
      "  name varchar(20) NOT NULL,\n"                                     // 3
      "  note text,\n"                                                     // 4
      "  PRIMARY KEY (id)\n"                                               // 5
      ");\n"                                                               // 6
      "CREATE INDEX items_name ON shop.items (name);\n"                    // 7
      "CREATE INDEX ON shop.items (note);\n"                               // 8
      "CREATE VIEW v AS SELECT 1;\n"                                       // 9
      "CREATE FUNCTION f() RETURNS int AS $$ select 1 $$ LANGUAGE sql;\n"  // 10
      "CREATE TRIGGER tr BEFORE INSERT ON shop.items\n"                    // 11
      "  FOR EACH ROW EXECUTE FUNCTION f();\n"                             // 12
      "INSERT INTO shop.items VALUES (1, 'a', 'b');\n"                     // 13
      "UPDATE shop.items SET note = 'x';\n"                                // 14
      "SELECT * FROM shop.items;\n"                                        // 15
      "ALTER TABLE shop.items ADD COLUMN extra int;\n"                     // 16
      "CREATE PROCEDURE p() LANGUAGE sql AS $$ select 1 $$;\n";            // 17
  FileManifest m = parseSQL("s.sql", src);
  EXPECT_EQ(briefs(m.symbols),
            (std::vector<std::string>{"table shop.items 1-6", "index items_name 7-7",
                                      "index shop.items 8-8", "view v 9-9", "function f 10-10",
                                      "trigger tr 11-12"}));
  ASSERT_FALSE(m.symbols.empty());
  // Columns add their type as the last word, with the length kept in varchar(20). The PRIMARY KEY
  // line is a constraint and is not listed.
  EXPECT_EQ(briefs(m.symbols[0].methods),
            (std::vector<std::string>{"column id 2-2 int", "column name 3-3 varchar(20)",
                                      "column note 4-4 text"}));
  // A column's hash covers its whole definition, so dropping NOT NULL would change the hash while
  // the type shown above stayed varchar(20).
  EXPECT_EQ(m.symbols[0].methods[1].hash, hashString("name varchar(20) NOT NULL"));
  // The statement's text ends before the semicolon, so the semicolon is not part of the hash.
  EXPECT_EQ(m.symbols[1].hash, hashString("CREATE INDEX items_name ON shop.items (name)"));
  EXPECT_TRUE(m.symbols[1].methods.empty());
  EXPECT_EQ(m.language, "sql");
  EXPECT_TRUE(m.imports.empty());
  EXPECT_EQ(m.sourceHash, hashString(src));
}

TEST(SqlReader, CommentTagsNeedTheBlockDirectlyAbove) {
  const std::string src =
      "-- ── Billing ──\n"
      "-- Orders of a customer. $orders\n"
      "-- $billing\n"
      "CREATE TABLE orders (id int);\n"
      "-- $lost\n"
      "\n"
      "CREATE VIEW open_orders AS SELECT * FROM orders;\n";
  FileManifest m = parseSQL("s.sql", src);
  // Must hold before the two fixed indexes below are used.
  ASSERT_EQ(m.symbols.size(), 2u);
  // The tag nearest the statement comes first: $billing is on the line directly above the table
  // and $orders one line higher.
  EXPECT_EQ(m.symbols[0].tags, (std::vector<std::string>{"billing", "orders"}));
  EXPECT_EQ(m.symbols[0].region, "Billing");
  // The blank line cuts $lost off from the view. The Billing region is not carried over from the
  // table either, as the next check shows.
  EXPECT_TRUE(m.symbols[1].tags.empty());
  EXPECT_EQ(m.symbols[1].region, "");
}

// Without a tree: the table in parse_test.cpp.
TEST(SqlReader, NothingCreated) {
  const std::string dml = "SELECT 1;\nDELETE FROM t WHERE id = 2;\n";
  // Compares the whole manifest, so a stray symbol or import would fail as well as a wrong hash.
  EXPECT_EQ(parseSQL("q.sql", dml), hashOnlyManifest("q.sql", "sql", dml));
}

TEST(SqlCorpus, PostgresExtensionScriptsReadWithinTheirLines) {
  const auto files = testing::sampleFiles({"/usr/share/postgresql/15/extension"}, "sql", 4, 200);
  if (files.empty()) ZV_SKIP_MISSING("postgresql-15") << "postgresql-15 is not installed";
  size_t symbols = 0;
  for (const auto& f : files) {
    const std::string src = testing::readAll(f);
    FileManifest m = parseFileSource(f, "sql", src);
    ASSERT_EQ(m.language, "sql") << f;
    // One more than the newlines, so that a last line without a newline is counted.
    const int64_t lines = static_cast<int64_t>(std::count(src.begin(), src.end(), '\n')) + 1;
    auto bad = testing::lineViolations(m, lines, /*allowNoEnd=*/false);
    EXPECT_TRUE(bad.empty()) << ::testing::PrintToString(bad);
    for (const auto& s : m.symbols)
      EXPECT_FALSE(s.name.empty()) << f << ": " << testing::brief(s);
    symbols += m.symbols.size();
  }
  // Manifests without symbols would pass the line checks, so this demands more symbols than files:
  // 10 scripts must give at least 11.
  EXPECT_GT(symbols, files.size());  // the scripts create many functions
}

}  // namespace
}  // namespace zv::parsers
