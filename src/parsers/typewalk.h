// The type-declaration walk shared by the readers of languages whose types
// nest (C#, Java): a pre-order walk over the syntax tree with an explicit
// stack that makes one symbol per named type declaration, reads the direct
// children of its body as members, and visits nested types in place, so a
// nested type is appended before the type that contains it. Types nested far
// deeper than the call stack allows are read like any other.
//
// Thread-safety: a plain function; the rules are only read.
#pragma once

#include <tree_sitter/api.h>

#include <functional>
#include <vector>

#include "parsers/manifest.h"

namespace zv::parsers {

struct TypeWalkRules {
  // A node the reader takes whole (an import, for instance): true when taken,
  // and its children are not visited.
  std::function<bool(TSNode)> takeLeaf;
  // True for a type declaration node.
  std::function<bool(TSNode)> isType;
  // Fills the symbol of a type declaration; false when it has no name, and
  // then neither it nor anything inside it is read.
  std::function<bool(TSNode, Symbol&)> makeType;
  // The body of a type declaration (a null node when it has none).
  std::function<TSNode(TSNode)> body;
  // Reads one direct child of a body that is not a type: appends a member to
  // the owner's Methods, or passes it over.
  std::function<void(TSNode, Symbol&)> readMember;
};

// Walks the tree from root and appends the type symbols to out.
void walkTypeDeclarations(TSNode root, const TypeWalkRules& rules, std::vector<Symbol>& out);

}  // namespace zv::parsers
