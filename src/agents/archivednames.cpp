/*
 * Finds the highest number already used in the session names of a project's archives. The archive
 * ids joined into one string serve as the cache signature: while they stay the same, the numbers
 * come from memory, otherwise the session tables are read again. One read collects the maxima of
 * all labels, so later questions about other labels of the same root need no file.
 */
#include "agents/archivednames.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/usagelines.h"
#include "projects/freshstart.h"
#include "projects/movedroots.h"
#include "projects/services.h"

namespace zv::agents {

namespace {

// Lines of an archive table longer than this end the reading of the file.
constexpr size_t kArchiveLineMax = size_t{16} << 20;

// Valid only for the archive list named by sig, the ids joined by commas.
struct NameMax {
  std::string sig;
  std::map<std::string, int64_t> max;  // label -> highest number
};

struct Cache {
  std::mutex mu;
  std::map<std::string, NameMax> byRoot;  // root key
};

Cache& cache() {
  return projects::services().state<Cache>();
}

// The value of one archive row: "v" when set, else the bytes of "b64".
std::string rowValue(const Json& row) {
  const Json* v = findKey(row, "v");
  // Turned back into text so that both row forms go through the same parse in the caller.
  if (v != nullptr && !v->is_null()) return encodeJSON(*v);
  const Json* b = findKey(row, "b64");
  if (b != nullptr && b->is_string()) {
    auto d = base64Decode(b->get<std::string>());
    if (d) return *d;
  }
  return "";
}

void readSessionsTable(const std::string& folder, std::map<std::string, int64_t>& max) {
  // O_NONBLOCK keeps the open from hanging should the path be a FIFO. A table that cannot be
  // opened counts as empty.
  int fd = ::open((folder + "/sessions.jsonl").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  LinesRead read =
      eachLineUpTo(fdByteSource(fd), kArchiveLineMax, true, [&](std::string_view line) {
        auto row = parseJSON(line);
        if (!row || !row->is_object()) return;
        auto val = parseJSON(rowValue(*row));
        if (!val || !val->is_object()) return;
        if (!getStringCI(*val, "parent").empty()) return;
        std::string name = getStringCI(*val, "name");
        // The last blank splits the name: "fix parser 12" gives the label "fix parser" and 12. A
        // name without a number still makes an entry, with 0.
        size_t i = name.rfind(' ');
        if (i == std::string::npos || i < 1) return;
        std::string label = name.substr(0, i);
        int64_t n = agentNameNumber(name, label);
        int64_t& slot = max[label];
        slot = std::max(slot, n);
      });
  logIfFailed("read " + folder + "/sessions.jsonl", read.status);
}

}  // namespace

int64_t agentNameNumber(std::string_view name, std::string_view label) {
  if (name.size() < label.size() + 2 || name.substr(0, label.size()) != label ||
      name[label.size()] != ' ')
    return 0;
  std::string_view rest = name.substr(label.size() + 1);
  if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
  if (rest.empty()) return 0;
  int64_t n = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return 0;
    // Checked before multiplying, so a number beyond INT64_MAX yields 0 instead of overflowing.
    if (n > (INT64_MAX - (c - '0')) / 10) return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

int64_t agentArchivedNameMax(const std::string& root, std::string_view label) {
  std::vector<projects::FreshResult> archives = projects::freshList(root);
  if (archives.empty()) return 0;
  std::string sig;
  for (const auto& a : archives)
    sig += (sig.empty() ? "" : ",") + a.id;
  const std::string key = projects::agentRootKey(root);
  Cache& c = cache();
  std::map<std::string, int64_t> max;
  bool hit = false;
  {
    std::lock_guard lk(c.mu);
    auto it = c.byRoot.find(key);
    if (it != c.byRoot.end() && it->second.sig == sig) {
      max = it->second.max;
      hit = true;
    }
  }
  if (!hit) {
    for (const auto& a : archives)
      if (!a.path.empty()) readSessionsTable(a.path, max);
    std::lock_guard lk(c.mu);
    // Two threads may both miss and read the files; the later store simply replaces the earlier
    // one.
    c.byRoot[key] = NameMax{sig, max};
  }
  auto it = max.find(std::string(label));
  return it == max.end() ? 0 : it->second;
}

}  // namespace zv::agents
