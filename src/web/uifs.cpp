/*
 * Walks a tree of UI files, either the embedded one or one held in memory, and hands each file to
 * the caller's callback as views into storage that the walk itself does not copy.
 */
#include "web/uifs.h"

namespace zv::web {

namespace {

class EmbeddedFS final : public UIFileSystem {
 public:
  explicit EmbeddedFS(const EmbeddedTree* t) : tree_(t) {}
  Status walk(const Visit& fn) const override {
    for (size_t i = 0; i < tree_->count; ++i)
      fn(tree_->files[i].name(), tree_->files[i].bytes());
    return Status::ok();
  }

 private:
  // Not owned: the tree must outlive this object and the views its walk gives out.
  const EmbeddedTree* tree_;
};

class MemFS final : public UIFileSystem {
 public:
  MemFS(std::vector<MemUIFile> files, int failAfter, std::string failure)
      : files_(std::move(files)), failAfter_(failAfter), failure_(std::move(failure)) {}
  Status walk(const Visit& fn) const override {
    int n = 0;
    for (const MemUIFile& f : files_) {
      // Checked before the visit: with failAfter 2 and three files, two are visited and then the
      // error is returned; with failAfter 3 the loop ends first and the walk is ok.
      if (failAfter_ >= 0 && n == failAfter_) return errorStatus(failure_);
      fn(f.path, f.bytes);
      ++n;
    }
    return Status::ok();
  }

 private:
  std::vector<MemUIFile> files_;
  int failAfter_;
  std::string failure_;
};

}  // namespace

std::shared_ptr<const UIFileSystem> embeddedUIFileSystem(const EmbeddedTree* tree) {
  if (tree == nullptr) return nullptr;
  return std::make_shared<EmbeddedFS>(tree);
}

std::shared_ptr<const UIFileSystem> memUIFileSystem(std::vector<MemUIFile> files, int failAfter,
                                                    std::string failure) {
  return std::make_shared<MemFS>(std::move(files), failAfter, std::move(failure));
}

}  // namespace zv::web
