// The UI file system: the read-only tree of dashboard files the loader reads
// (web/ui.h). The program's tree is the one the build embeds (base/embed.h);
// tests give trees of their own, among them trees whose walk fails.
//
// A file's bytes stay valid as long as the file system object lives; the
// loader keeps the object alive beside the table it builds from it.
//
// Thread-safety: implementations are immutable after construction; walk may
// run on several threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/embed.h"
#include "base/result.h"

namespace zv::web {

class UIFileSystem {
 public:
  virtual ~UIFileSystem() = default;
  // Calls fn for every regular file with its path (forward slashes, no leading
  // slash) and bytes. The first failure stops the walk and is returned.
  using Visit = std::function<void(std::string_view path, std::string_view bytes)>;
  virtual Status walk(const Visit& fn) const = 0;
};

// The tree the build carried into the program; nullptr when `tree` is null.
std::shared_ptr<const UIFileSystem> embeddedUIFileSystem(const EmbeddedTree* tree);

// A tree held in memory (tests and tools): the files in the order given. With
// failAfter >= 0 the walk fails after that many files with `failure`.
struct MemUIFile {
  std::string path;
  std::string bytes;
};
std::shared_ptr<const UIFileSystem> memUIFileSystem(std::vector<MemUIFile> files,
                                                    int failAfter = -1,
                                                    std::string failure = "read failed");

}  // namespace zv::web
