/*
 * Runs one flow query from argument check to cleanup. Services, project list and local
 * configuration are loaded before the root folder is chosen; the tree is then built from that
 * root's store and printed. A failed project list load does not end the command, while a store or
 * lookup error is printed and gives code 1.
 */
#include "index/flowcmd.h"

#include <cstdio>
#include <limits>

#include "base/brand.h"
#include "base/config.h"
#include "base/log.h"
#include "base/settings.h"
#include "index/flow.h"
#include "index/install.h"
#include "index/store.h"
#include "projects/registry.h"

namespace zv::index {
namespace {

void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

std::string prefixed(std::string_view text) {
  return std::string(brand::kLogPrefix) + " " + std::string(text) + "\n";
}

}  // namespace

int flowDepthArg(std::string_view arg, int fallback) {
  size_t i = 0;
  bool neg = false;
  if (i < arg.size() && (arg[i] == '+' || arg[i] == '-')) {
    neg = arg[i] == '-';
    ++i;
  }
  if (i >= arg.size() || arg[i] < '0' || arg[i] > '9') return fallback;
  // The magnitude is checked after each digit, so v stays far inside int64_t, and before the sign
  // is applied: "-12abc" gives -12, while "2147483648" and "-2147483648" both give the fallback.
  int64_t v = 0;
  for (; i < arg.size() && arg[i] >= '0' && arg[i] <= '9'; ++i) {
    v = v * 10 + (arg[i] - '0');
    if (v > std::numeric_limits<int>::max()) return fallback;  // out of range, as a scan fails
  }
  return static_cast<int>(neg ? -v : v);
}

int cmdFlow(std::string_view, const std::vector<std::string>& args) {
  if (args.empty()) {
    out("usage: " + std::string(brand::kBinary) + " flow <symbol> [max_depth]\n");
    return 1;
  }
  installIndexServices();
  logIfFailed("projects", loadProjectList());
  loadLocalConfig();
  std::string root = registeredRootFolder();
  auto st = projects::registryGet(root);
  if (!st) {
    out(prefixed("store error: " + st.message()));
    return 1;
  }
  StorePtr store = *st;
  int depth = args.size() > 1 ? flowDepthArg(args[1], kFlowDefaultDepth) : kFlowDefaultDepth;
  auto tree = buildFlow(*store, args[0], depth);
  // Carried to the end so that a failed lookup still closes the root's stores.
  int code = 0;
  if (!tree) {
    out(prefixed("flow: " + tree.message()));
    code = 1;
  } else {
    out(renderFlow(*tree) + "\n");
  }
  store.reset();
  projects::closeRegisteredStores(root);
  return code;
}

}  // namespace zv::index
