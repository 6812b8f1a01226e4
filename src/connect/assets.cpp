/*
 * Serves the embedded connect assets: lists them by folder, reads them with LF line ends and
 * derives a short hash of them all. The functions ending in In or Of work on any given tree, and
 * the last three apply them to the connectassets tree. Files named .gitattributes are left out of
 * lists, reads and so the hash.
 */
#include "connect/assets.h"

#include <algorithm>
#include <mutex>

#include "base/hash.h"

ZV_DECLARE_EMBEDDED_TREE(connectassets);

namespace zv::connect {

namespace {

bool isGitAttributes(std::string_view name) {
  auto slash = name.rfind('/');
  return (slash == std::string_view::npos ? name : name.substr(slash + 1)) == ".gitattributes";
}

}  // namespace

std::string connectLF(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Drops a CR only directly before an LF: "a\r\nb\rc" becomes "a\nb\rc".
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    out += bytes[i];
  }
  return out;
}

Result<std::string> connectAssetReadIn(const EmbeddedTree& tree, std::string_view name) {
  if (!isGitAttributes(name)) {
    for (size_t i = 0; i < tree.count; ++i)
      if (tree.files[i].name() == name) return connectLF(tree.files[i].bytes());
  }
  return Status::notFound("connect asset " + std::string(name) + ": not found");
}

std::vector<std::string> connectAssetListIn(const EmbeddedTree& tree, std::string_view sub) {
  std::string prefix(sub);
  while (!prefix.empty() && prefix.back() == '/')
    prefix.pop_back();
  // Exactly one closing slash keeps "hooks" from matching "hooksold/x"; an empty sub lists
  // everything.
  if (!prefix.empty()) prefix += '/';
  std::vector<std::string> out;
  for (size_t i = 0; i < tree.count; ++i) {
    auto name = tree.files[i].name();
    if (name.substr(0, prefix.size()) != prefix || isGitAttributes(name)) continue;
    out.emplace_back(name);
  }
  // Sorting makes the hash independent of the order in the tree.
  std::sort(out.begin(), out.end());
  return out;
}

std::string connectAssetsHashOf(const EmbeddedTree& tree) {
  std::string feed;
  for (const auto& name : connectAssetListIn(tree, "")) {
    auto content = connectAssetReadIn(tree, name);
    if (!content.isOk()) continue;
    feed += name;
    // The NULs and the length mark where name and content end, so shifted text changes the hash
    // input.
    feed += '\0';
    feed += std::to_string(content->size());
    feed += '\0';
    feed += *content;
  }
  return sha256Hex(feed).substr(0, 12);
}

Result<std::string> connectAssetRead(std::string_view name) {
  return connectAssetReadIn(*zv_embed_connectassets(), name);
}

std::vector<std::string> connectAssetList(std::string_view sub) {
  return connectAssetListIn(*zv_embed_connectassets(), sub);
}

std::string connectAssetsHash() {
  static std::once_flag once;
  static std::string hash;
  // Computed once, even with concurrent first callers.
  std::call_once(once, [] { hash = connectAssetsHashOf(*zv_embed_connectassets()); });
  return hash;
}

}  // namespace zv::connect
