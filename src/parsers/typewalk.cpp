#include "parsers/typewalk.h"

#include <memory>

#include "parsers/langs.h"

namespace zv::parsers {

void walkTypeDeclarations(TSNode root, const TypeWalkRules& rules, std::vector<Symbol>& out) {
  // Types being read: their symbol waits here until every member and nested
  // type of the body has been seen.
  std::vector<std::unique_ptr<Symbol>> open;
  struct Item {
    enum Kind { Visit, Member, Close } kind;
    TSNode node;
    size_t owner;  // Member, Close: index into open
  };
  std::vector<Item> stack{{Item::Visit, root, 0}};
  auto pushReversed = [&stack](const std::vector<TSNode>& kids, Item::Kind kind, size_t owner) {
    for (auto it = kids.rbegin(); it != kids.rend(); ++it)
      stack.push_back({kind, *it, owner});
  };
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    if (item.kind == Item::Close) {
      out.push_back(std::move(*open[item.owner]));
      open.pop_back();  // the one closed is always the last opened
      continue;
    }
    const TSNode node = item.node;
    if (ts_node_is_null(node) || ts_node_is_missing(node)) continue;
    if (item.kind == Item::Member && !rules.isType(node)) {
      rules.readMember(node, *open[item.owner]);
      continue;
    }
    if (rules.takeLeaf(node)) continue;
    if (rules.isType(node)) {
      auto sym = std::make_unique<Symbol>();
      if (!rules.makeType(node, *sym)) continue;
      const size_t idx = open.size();
      open.push_back(std::move(sym));
      stack.push_back({Item::Close, TSNode{}, idx});
      pushReversed(directChildren(rules.body(node)), Item::Member, idx);
      continue;
    }
    pushReversed(directChildren(node), Item::Visit, 0);
  }
}

}  // namespace zv::parsers
