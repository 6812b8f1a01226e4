// The project write policy: which paths agents must not touch (protected
// paths) and which data files are kept away from them (data exclusion, with
// allow patterns and a size limit for CSV and TSV files). A team project's
// policy comes from its team's descriptor; every project adds local rules in
// its .zorvane/settings.json ("protected_paths", "data_exclusion",
// "data_allow", "data_max_csv_mb"). policyDeniedReason merges the two and
// answers one question for a path: is it denied, and why. The path guard's
// read-deny check (base/pathguard.h) and the indexer's indexingDeniedIn
// (index/seams.h) call it; entry/wiring.cpp installs both.
//
// Patterns: a pattern without a trailing "/" is a .gitattributes glob
// (vcs::lfsGlob); one with a trailing "/" names a folder, at any depth when it
// holds no other "/", from the project root when it begins with "/". Paths
// and patterns are compared in lower case (normalizeProtectedPath for paths,
// the same lower-casing for patterns), so "Secrets/" protects "secrets/a.txt"
// and "SECRETS/a.txt" alike. The size test stats the file as spelled.
//
// The local-policy cache (root -> settings file time and size, parsed rules
// and the compiled policy) belongs to the run's services object
// (projects/services.h): a test that installs its own starts with none.
//
// Thread-safety: every function is safe from any thread. The local-policy
// cache has one mutex, held for the lookup, the file read and the store.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/pathguard.h"
#include "projects/teamstub.h"

namespace zv::writes {

// The local rules of a project's settings file.
struct LocalPolicySettings {
  std::vector<std::string> protectedPaths;  // "protected_paths"
  std::optional<bool> dataExclusion;        // "data_exclusion"
  std::vector<std::string> allow;           // "data_allow"
  int maxCSVMB = 0;                         // "data_max_csv_mb"
};

// The data patterns checked first whenever data exclusion is on, in order.
const std::vector<std::string>& builtinDataPatterns();

// The local rules; all empty for a missing or malformed settings file. The
// file is read again only when its modification time or size changed.
LocalPolicySettings readLocalPolicy(const std::string& root);
// The policy of the root's team project descriptor, or nullopt.
std::optional<projects::Policy45> teamPolicyFor(const std::string& root);
// The effective policy: the team's (local protected paths appended), else the
// local rules; a size limit below 1 becomes 5.
projects::Policy45 policyFor(const std::string& root);

// Whether the path (already lower-cased by the caller) matches the pattern.
bool policyMatch(std::string_view pattern, std::string_view path);

// The policy's refusal of the path: "[protected_path] …" refuses reads and
// changes, "[data_excluded] …" reads only (readsOnly); an empty reason when
// allowed. The path is project-relative as spelled, cleaned with "/" and
// without a leading "./"; it is matched in its canonical form and the size
// test stats it as spelled.
PolicyDenial projectPolicyDenial(const std::string& root, const std::string& path);
// Its reason alone.
std::string policyDeniedReason(const std::string& root, const std::string& path);

// The built-in indexing deny rules (indexingDenied), or a policy reason.
bool indexingDeniedIn(const std::string& root, const std::string& rel);
// indexingDeniedIn bound to one root for a walk: the effective policy is
// taken once, when the test is made (the team descriptor, the settings file's
// stamp and the compiled rules are not looked up again for every path), so
// the walk's paths are judged by the policy as it was when the walk began. The
// test may be called from any thread.
std::function<bool(const std::string& rel)> indexingDenyTestFor(const std::string& root);

}  // namespace zv::writes
