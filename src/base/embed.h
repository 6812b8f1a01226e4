// File trees carried inside the program. The build turns a folder into one
// assembly file of .incbin directives (the bytes, in .rodata) and a C++ table
// of paths, pointers and sizes (cmake/zv_embed.cmake, zv_embed_tree); the
// table is reached through the function the build names `zv_embed_<name>`.
// The bytes are mapped with the program and never copied: a view of them is
// valid for the life of the process.
//
// Paths are relative to the tree's root with forward slashes and no leading
// slash ("lang/de.js"), in ascending byte order.
//
// Thread-safety: the tables are constant data; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace zv {

struct EmbeddedFile {
  const char* path;
  const unsigned char* data;
  size_t size;
  std::string_view name() const { return path; }
  std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

struct EmbeddedTree {
  const EmbeddedFile* files;
  size_t count;
};

}  // namespace zv

// Declares the accessor of one embedded tree (defined by the generated table).
#define ZV_DECLARE_EMBEDDED_TREE(name) const ::zv::EmbeddedTree* zv_embed_##name()
