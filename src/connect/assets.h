// The connect assets carried inside the program: the hook configurations,
// hook scripts, MCP proxy and skills of connect_assets/ that the connect step
// installs into the AI tools. Names are relative to connect_assets/ with
// forward slashes ("hooks/hooks.json"); the folder's .gitattributes is never
// listed, read for installing or hashed.
//
// Content is read with every CR LF turned into LF, so an asset saved with
// either line end reads, installs and hashes the same. The assets hash marks
// an installation as current: the first 12 hex digits of one SHA-256 over
// every listed asset in byte order (name, NUL, decimal length of the content,
// NUL, content).
//
// Thread-safety: the tree is constant data; every function is safe from any
// thread. The program's hash is computed once, concurrent first callers wait.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/embed.h"
#include "base/result.h"

namespace zv::connect {

// The bytes with every CR LF turned into LF.
std::string connectLF(std::string_view bytes);

// The program's assets.
Result<std::string> connectAssetRead(std::string_view name);
// Sorted names of the assets below sub ("" for all, "scripts", "skills",
// "skills/<dir>").
std::vector<std::string> connectAssetList(std::string_view sub);
std::string connectAssetsHash();

// The same over a given tree (tests embed their own).
Result<std::string> connectAssetReadIn(const EmbeddedTree& tree, std::string_view name);
std::vector<std::string> connectAssetListIn(const EmbeddedTree& tree, std::string_view sub);
std::string connectAssetsHashOf(const EmbeddedTree& tree);

}  // namespace zv::connect
