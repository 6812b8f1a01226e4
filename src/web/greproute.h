// The grep route: GET /api/project/{id}/grep answers one page of the hits of
// a pattern in the project's files as JSON, each main-tree hit with its
// enclosing symbol. It is written for agents that call it with a
// command-line client: query strings that do not decode or that were visibly
// cut by an unencoded "&" are refused with the way to encode them, the
// answer says how the pattern was read (literal text or a case-insensitive
// regex), path filters that name nothing get suggestions, the caller's own
// worktree is pointed at, and large results are paged (at most 5000 hits
// are collected, at most 1000 answered per page).
//
// It is reached through the code search dispatcher (slot "apiGrep" of the
// per-project router), which adds "tokens" and "next".
//
// Code maps matching the pattern ("codemap_hits") come from the code-map
// services of the code search (web/codesearch.h); their least form finds none.
//
// Every search runs under a time budget (kGrepBudget unless changed): one
// that runs out answers the hits found so far with "stopped" ("search
// stopped after N s: …"); one whose caller closed the connection ends
// without an answer.
//
// Thread-safety: no state of its own besides the budget (an atomic); each
// request works on its own objects.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "index/grep.h"
#include "web/request.h"

namespace zv::web {

// The most hits one request collects.
inline constexpr int64_t kGrepRouteCap = 5000;

void apiGrep(Response& w, Request& r, const std::string& project);

// A grep control for one request: the current budget, cancelled once the
// request's connection is closed. For every grep made on behalf of a
// request (REST or MCP).
std::shared_ptr<index::GrepControl> grepControlFor(Request& r);

// Registers apiGrep in the per-project router's "apiGrep" slot.
Status installGrepRoute();

}  // namespace zv::web
