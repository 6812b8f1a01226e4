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
// Code maps matching the pattern ("codemap_hits") come from a replaceable
// function value; its least form finds none.
//
// Every search runs under a time budget (kGrepBudget unless changed): one
// that runs out answers the hits found so far with "stopped" ("search
// stopped after N s: …"); one whose caller closed the connection ends
// without an answer.
//
// Thread-safety: no state of its own besides the code-map function (set at
// start, read under a mutex) and the budget (an atomic); each request works
// on its own objects.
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

// One code map that the pattern matches.
struct GrepCodeMapHit {
  std::string key;
  std::string label;
  std::vector<std::string> files;
  std::vector<std::string> symbols;
};
// The code maps of a project that match the pattern, or nullopt when the
// project has no code-map store.
using GrepCodeMapHitsFn = std::function<std::optional<std::vector<GrepCodeMapHit>>(
    const std::string& project, const std::string& root, const std::string& pattern)>;
// An empty function restores the least form.
void setGrepCodeMapHits(GrepCodeMapHitsFn fn);

}  // namespace zv::web
