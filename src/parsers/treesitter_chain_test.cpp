// Proves the tree-sitter runtime and the Go grammar are compiled and linked.
#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <cstring>
#include <string>

// The grammar exports a C symbol, so the declaration needs C linkage to link.
extern "C" const TSLanguage* tree_sitter_go();

TEST(TreeSitterChain, ParsesGoSnippet) {
  TSParser* parser = ts_parser_new();
  // Returns false when the runtime does not support the grammar's ABI version.
  ASSERT_TRUE(ts_parser_set_language(parser, tree_sitter_go()));
  const char* src = "package main\n\nfunc Hello(name string) string { return name }\n";
  TSTree* tree = ts_parser_parse_string(parser, nullptr, src, std::strlen(src));
  ASSERT_NE(tree, nullptr);
  TSNode root = ts_tree_root_node(tree);
  EXPECT_STREQ(ts_node_type(root), "source_file");
  EXPECT_FALSE(ts_node_has_error(root));
  bool sawFunc = false;
  for (uint32_t i = 0; i < ts_node_named_child_count(root); i++) {
    TSNode c = ts_node_named_child(root, i);
    if (std::string(ts_node_type(c)) == "function_declaration") {
      sawFunc = true;
      // The 4 is the length of "name"; the API takes a length with the field name.
      TSNode name = ts_node_child_by_field_name(c, "name", 4);
      std::string text(src + ts_node_start_byte(name), ts_node_end_byte(name) - ts_node_start_byte(name));
      EXPECT_EQ(text, "Hello");
      // Rows count from zero, so the function on the third line is at row 2.
      EXPECT_EQ(ts_node_start_point(c).row, 2u);
    }
  }
  EXPECT_TRUE(sawFunc);
  // Pins the grammar's ABI, so a grammar generated for another one fails here.
  EXPECT_EQ(ts_language_abi_version(tree_sitter_go()), 15u);
  ts_tree_delete(tree);
  ts_parser_delete(parser);
}
