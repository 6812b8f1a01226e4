// Every grammar of the set loads and parses a one-line sample cleanly.
#include <gtest/gtest.h>

#include <string>

#include "parsers/budget.h"
#include "parsers/langs.h"

namespace zv::parsers {
namespace {

struct Sample {
  const char* grammar;
  const char* source;
  const char* rootType;
};

// One row for each grammar of the set; the test compares the row count with grammarNames(), so a
// new grammar needs a row here.
const Sample kSamples[] = {
    {"python", "def f(x): return x\n", "module"},
    {"javascript", "function f(a) { return a; }\n", "program"},
    {"html", "<div id=\"main\"><br/></div>\n", "document"},
    {"css", ".a { color: red; }\n", "stylesheet"},
    {"c_sharp", "class A { void M() {} }\n", "compilation_unit"},
    {"rust", "fn main() {}\n", "source_file"},
    {"c", "int main(void) { return 0; }\n", "translation_unit"},
    {"cpp", "namespace n { class A {}; }\n", "translation_unit"},
    {"java", "class A { void m() {} }\n", "program"},
    {"pascal", "program P; begin end.\n", "root"},
    {"php", "<?php function f() {}\n", "program"},
    {"sql", "CREATE TABLE t (id INT);\n", "program"},
    {"json", "{\"a\": [1, 2]}\n", "document"},
    {"yaml", "a: 1\n", "stream"},
    {"markdown", "# Title\n", "document"},
    {"go", "package main\n", "source_file"},
};

TEST(Grammars, EveryGrammarLoadsAndParsesASample) {
  ASSERT_NO_THROW(initLangs());
  ASSERT_EQ(grammarNames().size(), std::size(kSamples));
  for (const auto& s : kSamples) {
    // The trace names the grammar in a failure message. An ASSERT in this loop ends the whole test
    // at the first grammar that fails it, while an EXPECT lets the remaining ones run.
    SCOPED_TRACE(s.grammar);
    const TSLanguage* lang = grammarFor(s.grammar);
    ASSERT_NE(lang, nullptr);
    const uint32_t abi = ts_language_abi_version(lang);
    EXPECT_GE(abi, 13u);
    EXPECT_LE(abi, 15u);
    ParseOutcome out = parseWithTimeout(lang, s.source);
    ASSERT_TRUE(out.ok()) << out.error;
    TSNode root = out.root();
    EXPECT_EQ(nodeType(root), s.rootType);
    // The flag covers the whole tree, not just the root, so an error deep in the sample fails here
    // and the message prints the tree.
    EXPECT_FALSE(ts_node_has_error(root)) << ts_node_string(root);
    EXPECT_GT(ts_node_child_count(root), 0u);
  }
  EXPECT_EQ(grammarFor("typescript"), nullptr);  // TypeScript is read with javascript
  EXPECT_EQ(grammarFor("csharp"), nullptr);      // the grammar is named c_sharp
}

TEST(Grammars, FirstChildOfType) {
  const std::string src = "package p\n\nvar a = 1\nvar b = 2\n";
  ParseOutcome out = parseWithTimeout(grammarFor("go"), src);
  ASSERT_TRUE(out.ok());
  TSNode root = out.root();
  TSNode v = firstChildOfType(root, "var_declaration");
  ASSERT_FALSE(ts_node_is_null(v));
  EXPECT_EQ(nodeText(src, v), "var a = 1");  // the first of two
  EXPECT_TRUE(ts_node_is_null(firstChildOfType(root, "type_declaration")));
  TSNode name = firstChildOfType(firstChildOfType(root, "package_clause"), "package_identifier");
  EXPECT_TRUE(ts_node_is_null(firstChildOfType(name, "anything")));  // a leaf
  // A null node is accepted and gives a null node, which is why lookups can be nested as above
  // without a check in between.
  EXPECT_TRUE(ts_node_is_null(firstChildOfType(TSNode{}, "var_declaration")));
  EXPECT_EQ(startLine(v), 3);
  EXPECT_EQ(endLine(v), 3);
}

TEST(Grammars, NodeTextNeverLeavesTheContent) {
  const std::string src = "abcdef";
  // Offsets are bytes with the end left out: 1 to 3 of abcdef is bc. A range that doesn't fit
  // gives empty text instead of a shortened one.
  EXPECT_EQ(sliceText(src, 1, 3), "bc");
  EXPECT_EQ(sliceText(src, 0, 6), "abcdef");
  EXPECT_EQ(sliceText(src, 6, 6), "");
  EXPECT_EQ(sliceText(src, 2, 7), "");  // end outside
  EXPECT_EQ(sliceText(src, 7, 9), "");  // start outside
  EXPECT_EQ(sliceText(src, 4, 2), "");  // end before start
  EXPECT_EQ(nodeText(src, TSNode{}), "");
  // A node of a tree parsed from longer content, cut from shorter content.
  const std::string longer = "package p\nvar a = 1\n";
  ParseOutcome out = parseWithTimeout(grammarFor("go"), longer);
  ASSERT_TRUE(out.ok());
  // The declaration spans bytes 10 to 19 of the longer text. The shorter text has 10 bytes, so the
  // start still fits but the end doesn't.
  TSNode v = firstChildOfType(out.root(), "var_declaration");
  EXPECT_EQ(nodeText("package p\n", v), "");
}

TEST(Grammars, PreorderWalkVisitsEveryNodeInOrderWithoutRecursion) {
  // 20,000 nested parentheses: a recursive walk would go as many frames deep.
  std::string src = "package p\nvar x = ";
  for (int i = 0; i < 20000; i++)
    src += "(";
  src += "1";
  for (int i = 0; i < 20000; i++)
    src += ")";
  src += "\n";
  ParseOutcome out = parseWithTimeout(grammarFor("go"), src);
  ASSERT_TRUE(out.ok());
  size_t parens = 0, total = 0;
  std::string firstTypes;
  walkPreorder(out.root(), [&](TSNode n) {
    total++;
    if (nodeType(n) == "parenthesized_expression") parens++;
    // The third type is the package keyword itself, so the walk also visits tokens that are not
    // named nodes.
    if (total <= 3) firstTypes += std::string(nodeType(n)) + " ";
    return true;
  });
  EXPECT_EQ(parens, 20000u);
  EXPECT_EQ(firstTypes, "source_file package_clause package ");
  // Returning false skips a node's children.
  size_t top = 0;
  // The callback returns true for the root alone, so the walk counts the root and its direct
  // children but nothing below them.
  walkPreorder(out.root(), [&](TSNode n) {
    top++;
    return nodeType(n) == "source_file";
  });
  EXPECT_EQ(top, 1u + ts_node_child_count(out.root()));
}

}  // namespace
}  // namespace zv::parsers
