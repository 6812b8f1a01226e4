/*
 * Maps team roles to dashboard roles, orders project rows and checks folder paths. Sorting works
 * through callbacks: it reads keys first, computes the order on indices and then moves the
 * caller's rows by swaps. The path check turns its input into one absolute form, and both its
 * tests and its result use that form.
 */
#include "projects/teamroles.h"

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "platform/paths.h"

namespace zv::projects {

namespace {

// The match is exact. An unknown role gets 0 and so sorts ahead of "member".
int roleRank(const std::string& role) {
  if (role == "member") return 1;
  if (role == "manager") return 2;
  return 0;
}

}  // namespace

std::string appRoleFor(std::string_view teamRole) {
  std::string r = asciiLower(trimSpace(teamRole));
  return r == "owner" || r == "admin" ? "manager" : "member";
}

void sortProjectRows(size_t n, const std::function<std::string(size_t)>& role,
                     const std::function<std::string(size_t)>& name,
                     const std::function<void(size_t, size_t)>& swap) {
  struct Key {
    int rank;
    std::string name;
  };
  // Keys are read once before any swap, because role(i) and name(i) would answer for other rows
  // once rows move.
  std::vector<Key> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i)
    keys.push_back({roleRank(role(i)), asciiLower(name(i))});
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (keys[a].rank != keys[b].rank) return keys[a].rank < keys[b].rank;
    return keys[a].name < keys[b].name;
  });
  // Apply the permutation through swaps: pos[i] is where row i sits now.
  std::vector<size_t> at(n), pos(n);
  // at is the inverse of pos: at[i] is the original index of the row now at i.
  std::iota(at.begin(), at.end(), size_t{0});
  std::iota(pos.begin(), pos.end(), size_t{0});
  // After step i, rows 0 to i are final. For order {2, 0, 1}, rows A B C become C B A, then C A B,
  // and the last step finds its row in place.
  for (size_t i = 0; i < n; ++i) {
    size_t want = order[i];
    size_t from = pos[want];
    if (from == i) continue;
    swap(i, from);
    size_t displaced = at[i];
    at[from] = displaced;
    pos[displaced] = from;
    at[i] = want;
    pos[want] = i;
  }
}

Result<std::string> resolveExistingDir(std::string_view path) {
  std::string p(trimSpace(path));
  if (p.empty()) return Status::error("invalid path: empty path");
  // System calls end a path at the first NUL and would look at a shorter one.
  if (p.find('\0') != std::string::npos) return Status::error("invalid path: NUL in path");
  if (!platform::isAbsPath(p)) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return Status::error("invalid path: " + ec.message());
    p = platform::joinPath(cwd.string(), p);
  }
  p = platform::pathKey(p);
  if (!pathExists(p) && !dirExists(p))
    return Status::error("folder not found on this machine: " + p);
  if (!dirExists(p)) return Status::error("not a folder: " + p);
  return p;
}

}  // namespace zv::projects
