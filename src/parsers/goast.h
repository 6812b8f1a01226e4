// A parser for Go source: the top-level declarations of a Go file with their
// positions, doc comment groups and receivers, read from the tree-sitter-go
// syntax tree and shaped like what Go's own go/ast gives.
//
//  - A source with syntax errors still yields the declarations that could be
//    read, and a non-empty `error` ("x.go:L:C: ...") when the tree holds any
//    ERROR or MISSING node or a top-level statement that is not a declaration.
//  - When the package clause cannot be read the file is empty (no imports, no
//    declarations) and `error` is set.
//  - `hasTree` is false only when no tree was produced at all (the parse
//    budget ran out, the memory guard fired or the runtime failed); `error`
//    then holds the budget's error text.
//
// Positions: `line` is 1-based, `offset` a byte offset into the content. An
// end position is the offset one past the last byte and the line of that
// position (Go's End()).
//
// Thread-safety: pure function; any number of calls may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parsers/budget.h"

namespace zv::parsers::goast {

struct Pos {
  int64_t line = 0;     // 1-based; 0 when there is no such position
  int64_t offset = -1;  // byte offset; -1 when there is no such position
  bool valid() const { return line > 0; }
  bool operator==(const Pos&) const = default;
};

struct Ident {
  std::string name;
  Pos pos;
};

// A run of comments that go/parser groups together (adjacent lines).
struct CommentGroup {
  Pos start;                       // the first comment's first byte
  Pos end;                         // one past the last comment's last byte
  std::vector<std::string> texts;  // each comment as written ("// x", "/* y */")
};

struct ImportSpec {
  std::string path;  // the path literal as written, quotes included
  Pos pos;
  Pos end;
};

struct ValueSpec {
  std::vector<Ident> names;
  Pos pos;  // the first name
  Pos end;  // its last value, else its type, else its last name
};

enum class TypeKind { Struct, Interface, Other };

struct TypeSpec {
  Ident name;
  TypeKind kind = TypeKind::Other;
  bool alias = false;  // type A = B
  Pos typeEnd;         // end of the type expression
};

// The receiver's type looked through pointers (*T), parentheses and generic
// instantiations (T[A], T[A, B]) down to a plain type name.
struct Receiver {
  std::string typeName;       // empty when the type is not a plain name in the end
  bool throughParen = false;  // a parenthesised type was looked through
};

struct Decl {
  enum class Kind { Func, Gen };
  Kind kind = Kind::Func;
  Pos pos;  // the "func" keyword, or the const, var, type or import keyword
  Pos end;  // end of the body or signature; closing ")" of a group, else the one spec's end
  std::optional<CommentGroup> doc;

  // Kind::Func
  Ident name;
  std::optional<Receiver> recv;  // set when the declaration has a receiver field
  bool hasRecvList = false;      // a receiver list is written, possibly empty
  // The callee names of every call in the declaration (receiver, signature and
  // body, function literals included) in pre-order; "" for a callee that
  // gives no name. A generic instantiation of a plain name gives the name; a
  // selector gives the selected name.
  std::vector<std::string> callees;

  // Kind::Gen
  std::string tok;  // "const", "var", "type" or "import"
  Pos lparen;       // invalid without a group
  Pos rparen;
  std::vector<ValueSpec> values;
  std::vector<TypeSpec> types;
  std::vector<ImportSpec> imports;
};

struct File {
  std::vector<ImportSpec> imports;  // every import spec, in source order
  std::vector<Decl> decls;          // top-level declarations in source order
};

struct ParseResult {
  bool hasTree = false;
  File file;
  std::string error;  // empty when the source parsed cleanly
};

// Parses Go source; `filename` is used in error texts only.
ParseResult parseGoSource(std::string_view content, std::string_view filename = "x.go");
ParseResult parseGoSource(std::string_view content, std::string_view filename,
                          const ParseLimits& limits);

}  // namespace zv::parsers::goast
