// The training run of the parse's profile feedback: parses every Go file a
// list names (one path a line) with the instrumented runtime and grammar, one
// after another on one thread, so the counts it leaves are the same on every
// build from the same sources and list. Exits non-zero when a file of the list
// cannot be read or gives no tree.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tree_sitter/api.h>

const TSLanguage* tree_sitter_go(void);

static char* readWhole(const char* path, size_t* len) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  char* buf = NULL;
  size_t have = 0, cap = 0;
  for (;;) {
    if (cap - have < 65536) {
      cap = cap * 2 + 65536;
      char* grown = realloc(buf, cap);
      if (!grown) break;
      buf = grown;
    }
    size_t n = fread(buf + have, 1, cap - have, f);
    have += n;
    if (n == 0) break;
  }
  const int failed = ferror(f);
  fclose(f);
  if (failed) {
    free(buf);
    return NULL;
  }
  *len = have;
  return buf;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <list of Go files>\n", argv[0]);
    return 2;
  }
  FILE* list = fopen(argv[1], "r");
  if (!list) {
    perror(argv[1]);
    return 2;
  }
  TSParser* parser = ts_parser_new();
  if (!ts_parser_set_language(parser, tree_sitter_go())) return 2;
  char path[4096];
  int bad = 0;
  unsigned files = 0;
  unsigned long sum = 0;
  while (fgets(path, sizeof path, list)) {
    path[strcspn(path, "\r\n")] = 0;
    if (!path[0]) continue;
    size_t len = 0;
    char* src = readWhole(path, &len);
    TSTree* tree = src ? ts_parser_parse_string(parser, NULL, src, (uint32_t)len) : NULL;
    if (!tree) {
      fprintf(stderr, "%s: no tree\n", path);
      bad = 1;
    } else {
      // The walk a reader makes: every node once, through a cursor, asking
      // each for what the readers ask.
      TSTreeCursor c = ts_tree_cursor_new(ts_tree_root_node(tree));
      for (;;) {
        const TSNode n = ts_tree_cursor_current_node(&c);
        sum += ts_node_start_byte(n) + ts_node_end_byte(n) + ts_node_symbol(n) +
               ts_node_is_named(n) + ts_node_has_error(n) + ts_node_start_point(n).row +
               ts_tree_cursor_current_field_id(&c);
        if (ts_tree_cursor_goto_first_child(&c)) continue;
        while (!ts_tree_cursor_goto_next_sibling(&c))
          if (!ts_tree_cursor_goto_parent(&c)) goto walked;
      }
    walked:
      ts_tree_cursor_delete(&c);
      ts_tree_delete(tree);
      files++;
    }
    free(src);
  }
  fclose(list);
  ts_parser_delete(parser);
  printf("parsed %u files (%lu)\n", files, sum);
  return bad;
}
