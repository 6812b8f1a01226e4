/*
 * Answers a request to compare two regions of a project. The project is looked up first, then each
 * side is built from its prefixed query parameters, checked and passed to index::renderCompare,
 * whose text becomes the "result" member. The first check that fails writes its error and ends the
 * request, so nothing is compared until both sides have passed.
 */
#include "web/compareroute.h"
#include "web/codeviews.h"

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/http_iface.h"
#include "base/json.h"
#include "base/pathguard.h"
#include "base/settings.h"
#include "index/compare.h"
#include "projects/registry.h"
#include "web/projectrouter.h"

namespace zv::web {
namespace {

// A decimal integer (an optional sign, then digits, nothing else); 0 when
// absent or unreadable.
int64_t lineParam(const Request& r, std::string_view key) {
  std::string v = r.queryValue(key);
  std::string_view s = v;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // from_chars reads a leading minus itself but no plus, hence the removal above. Without the
  // second test, "+-5" would lose its plus and be read as -5.
  if (s.empty() || (s[0] == '-' && v[0] == '+')) return 0;
  int64_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // A number must use up the whole text: "4x" stops at the x and gives 0, as does a value too
  // large for int64_t.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return out;
}

index::CompareSide sideOf(const Request& r, const std::string& p) {
  return index::CompareSide{r.queryValue(p + "_symbol"), r.queryValue(p + "_file"),
                            lineParam(r, p + "_from"), lineParam(r, p + "_to")};
}

}  // namespace

Status installCompareRoute() {
  return setProjectHandler("apiCompare", [](Response& w, Request& r, const ProjectRouteArgs& a) {
    apiCompare(w, r, a.project);
  });
}

void apiCompare(Response& w, Request& r, const std::string& project) {
  std::optional<std::string> listed = listedProjectFolder(project);
  if (!listed) {
    writeErr(w, 404, "project not found");
    return;
  }
  const std::string root = *listed;
  const index::CompareSide a = sideOf(r, "a");
  const index::CompareSide b = sideOf(r, "b");
  // Only the presence of a name is checked here. A side with a file but no usable start line
  // passes and is reported by renderCompare.
  for (const index::CompareSide* s : {&a, &b}) {
    if (s->symbol.empty() && s->file.empty()) {
      writeErr(w, 400,
               "both sides are required: a_symbol or a_file+a_from+a_to, and the b_* "
               "equivalents");
      return;
    }
  }
  for (const index::CompareSide* s : {&a, &b}) {
    if (s->file.empty()) continue;
    if (std::string why = readDeniedReason(root, s->file); !why.empty()) {
      writeErr(w, 403, "refused: " + s->file + " is " + why);
      return;
    }
  }
  // Without a store the comparison still runs; a symbol side then fails inside.
  Result<projects::StorePtr> st = projectHandles().store(project);
  // This pointer borrows from st, which therefore has to outlive the renderCompare call.
  index::Store* store = st ? st.value().get() : nullptr;
  Json obj = Json::object();
  obj["result"] = index::renderCompare(root, store, a, b, r.queryValue("pattern"));
  writeJSON(w, obj);
}

}  // namespace zv::web
