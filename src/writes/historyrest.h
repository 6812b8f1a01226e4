// The change-history route of a project: GET /api/project/{id}/history
// answers the 200 newest entries of its history, newest first, each as its
// stored JSON (patches included); [] when the project's databases cannot be
// had (an unknown id among them).
//
// Thread-safety: a plain handler; each call makes its own store handle.
#pragma once

#include <string>

#include "base/http_iface.h"
#include "projects/registry.h"

namespace zv::writes {

inline constexpr int kHistoryListLimit = 200;

void apiHistoryList(HttpResponse& w, projects::ProjectHandles& h, const std::string& project);

}  // namespace zv::writes
