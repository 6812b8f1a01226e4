#include "writes/filesrest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/brand.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/http_iface.h"
#include "base/json.h"
#include "base/log.h"
#include "base/pathguard.h"
#include "base/protectedfiles.h"
#include "base/settings.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "index/answer.h"
#include "index/seams.h"
#include "index/store.h"
#include "projects/registry.h"
#include "vcs/gitignored.h"
#include "web/codeviews.h"
#include "web/guards.h"
#include "web/projectrouter.h"
#include "writes/editroute.h"

namespace zv::writes {

namespace {

// A file named by a request: the project's folder, the file as given, its
// trimmed spelling and the joined absolute path.
struct ProjectFile {
  std::string root;
  std::string rel;
  std::string abs;
};

// The project by id, the file trimmed and joined onto the root only when it
// stays inside it. Errors are the texts of the 400 answers.
Result<ProjectFile> resolveProjectFile(const std::string& project, std::string_view file) {
  std::optional<AppProject> p = projectByID(project);
  if (!p) return Status::error("project not found");
  std::string rel(trimSpace(file));
  if (rel.empty()) return Status::error("file parameter required");
  std::optional<std::string> abs = containedPath(p->Path, rel);
  if (!abs) return Status::error("file outside project root");
  return ProjectFile{p->Path, std::move(rel), std::move(*abs)};
}

std::string mtimeText(const struct stat& st) {
  return formatRFC3339(fromUnixNano(int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec));
}

// ---- the file tree ----

enum class Scope { None, All, Ignored, Excluded };

Scope scopeOf(std::string_view s) {
  if (s == "all") return Scope::All;
  if (s == "ignored") return Scope::Ignored;
  if (s == "excluded") return Scope::Excluded;
  return Scope::None;
}

// One entry of a folder: its name and whether it is a folder (a link is
// never one: links are listed like files and never entered).
struct DirEntry {
  std::string name;
  bool dir = false;
};

// The entries of an open folder in byte order of their names; entries whose
// kind cannot be read are left out. Takes the descriptor over.
std::vector<DirEntry> readEntries(int fd) {
  std::vector<DirEntry> out;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return out;
  }
  while (struct dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    bool dir = false;
    if (e->d_type == DT_DIR) {
      dir = true;
    } else if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      dir = S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), dir});
  }
  closedir(d);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// The walk of the file tree. The rules of the walk are made ready once (the
// exclude patterns compiled, the indexing deny rules read), the rows are
// written as JSON text as they are found, and the walk ends at the first
// entry past the cap: nothing after it can change the answer.
class TreeWalk {
 public:
  TreeWalk(const std::string& root, Scope scope, const std::vector<std::string>& excludes,
           const vcs::GitIgnored& ignored)
      : root_(root),
        scope_(scope),
        excludes_(excludes),
        denied_(index::indexingDenyTestFor(root)),
        ignored_(ignored) {}

  void run() {
    int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    walk(fd, "");
  }

  // The rows as the text of a JSON array's elements, comma separated.
  const std::string& rows() const { return rows_; }
  size_t count() const { return count_; }
  bool capped() const { return capped_; }

 private:
  // Walks the folder open at fd (taken over) whose project path is prefix.
  void walk(int fd, const std::string& prefix) {
    std::vector<DirEntry> entries = readEntries(dup(fd));
    for (const DirEntry& e : entries) {
      if (capped_) break;
      // The data folder itself: its contents are denied, so it would show as
      // an empty or excluded folder.
      if (e.dir && asciiLower(e.name) == brand::kDataDir) continue;
      std::string rel = prefix.empty() ? e.name : prefix + "/" + e.name;
      if (denied_(rel)) continue;
      const bool ex = excludes_.matches(rel);
      if (scope_ == Scope::None) {
        if (ex) continue;
        if (e.dir) {
          enter(fd, e.name, rel);
        } else {
          add(rel, false, false, false);
        }
        continue;
      }
      const bool ig = ignored_.known &&
                      (e.dir ? ignored_.folders.count(rel) != 0 : ignored_.files.count(rel) != 0);
      const bool wanted = scope_ == Scope::All || (scope_ == Scope::Ignored && ig) ||
                          (scope_ == Scope::Excluded && ex);
      if (e.dir && !ex && !ig) {
        enter(fd, e.name, rel);
        continue;
      }
      if (wanted) add(rel, e.dir, ex, ig);
    }
    close(fd);
  }

  void enter(int parent, const std::string& name, const std::string& rel) {
    int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;  // unreadable, or no longer a folder
    walk(fd, rel);
  }

  // One row, {"path":…} with "dir", "ex" and "ig" when true.
  void add(const std::string& rel, bool dir, bool ex, bool ig) {
    if (count_ >= kFileTreeCap) {
      capped_ = true;
      return;
    }
    if (count_ > 0) rows_.push_back(',');
    rows_ += "{\"path\":";
    appendJSONString(rows_, rel);
    if (dir) rows_ += ",\"dir\":true";
    if (ex) rows_ += ",\"ex\":true";
    if (ig) rows_ += ",\"ig\":true";
    rows_.push_back('}');
    ++count_;
  }

  const std::string& root_;
  Scope scope_;
  const ExcludeMatcher excludes_;
  const std::function<bool(const std::string&)> denied_;
  const vcs::GitIgnored& ignored_;
  std::string rows_;
  size_t count_ = 0;
  bool capped_ = false;
};

}  // namespace

void apiFiles(web::Response& w, web::Request& r, const std::string& project) {
  if (!projectByID(project)) {
    writeErr(w, 404, "project not found");
    return;
  }
  Result<projects::StorePtr> st = web::projectHandles().store(project);
  if (!st) {
    writeErr(w, 503, st.message());
    return;
  }
  std::vector<const index::CachedRecord*> recs;
  index::RecordListPtr files = st.value()->cachedFiles();
  if (files) {
    recs.reserve(files->size());
    for (const index::CachedRecordPtr& rec : *files)
      recs.push_back(rec.get());
  }
  std::sort(
      recs.begin(), recs.end(),
      [](const index::CachedRecord* a, const index::CachedRecord* b) { return a->Path < b->Path; });
  Json rows = Json::array();
  for (const index::CachedRecord* rec : recs) {
    Json row = Json::object();
    row["path"] = rec->Path;
    row["language"] = std::string(std::string_view(rec->Language));
    row["symbols"] = rec->Symbols.size();
    rows.push_back(std::move(row));
  }
  Json answer = Json::object();
  answer["count"] = recs.size();
  answer["files"] = std::move(rows);
  web::recordViewSaving(project, r, "code_files", "", index::tok(encodeJSON(answer)));
  writeJSON(w, answer);
}

void apiFileTree(web::Response& w, web::Request& r, const std::string& project) {
  std::optional<AppProject> p = projectByID(project);
  if (!p) {
    writeErr(w, 404, "project not found");
    return;
  }
  const std::string scopeText = r.queryValue("scope");
  const Scope scope = scopeOf(scopeText);
  Settings cfg = loadConfig(p->Path);
  vcs::GitIgnored ignored;
  if (scope == Scope::All || scope == Scope::Ignored) ignored = vcs::gitIgnoredPaths(p->Path);
  TreeWalk walk(p->Path, scope, cfg.Exclude, ignored);
  walk.run();
  // {"count","files","capped"[,"scope","git"]}, as the encoder writes it.
  std::string body;
  body.reserve(walk.rows().size() + scopeText.size() + 96);
  body += "{\"count\":";
  body += std::to_string(walk.count());
  body += ",\"files\":[";
  body += walk.rows();
  body += "],\"capped\":";
  body += walk.capped() ? "true" : "false";
  if (scope != Scope::None) {
    body += ",\"scope\":";
    appendJSONString(body, scopeText);
    body += ",\"git\":";
    body += ignored.known ? "true" : "false";
  }
  body.push_back('}');
  writeJSONText(w, std::move(body));
}

void apiFileRaw(web::Response& w, web::Request& r, const std::string& project) {
  const std::string file = r.queryValue("file");
  Result<ProjectFile> pf = resolveProjectFile(project, file);
  if (!pf) {
    writeErr(w, 400, pf.message());
    return;
  }
  if (std::string why = readDeniedReason(pf->root, pf->rel); !why.empty()) {
    writeErr(w, 403, fmt::format("refused: {} is {}", file, why));
    return;
  }
  struct stat st {};
  if (stat(pf->abs.c_str(), &st) != 0) {
    writeErr(w, 404, "file not found");
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    writeErr(w, 400, "path is a directory");
    return;
  }
  // A FIFO, a socket or a device is never opened: a read could block.
  if (!S_ISREG(st.st_mode)) {
    writeErr(w, 404, "file not found");
    return;
  }
  constexpr const char* kTooLarge = "file too large for the editor (max 2 MB)";
  if (static_cast<uint64_t>(st.st_size) > kEditorReadLimit) {
    writeErr(w, 413, kTooLarge);
    return;
  }
  // One byte more than the limit, so that a file grown since the stat is
  // refused like a large one.
  Result<std::string> bytes = readProjectFile(pf->root, pf->rel, kEditorReadLimit + 1, true);
  if (!bytes) {
    writeErr(w, 500, bytes.message());
    return;
  }
  if (bytes->size() > kEditorReadLimit) {
    writeErr(w, 413, kTooLarge);
    return;
  }
  Json answer = Json::object();
  answer["file"] = file;
  answer["content"] = *bytes;
  answer["hash"] = hashString(*bytes);
  answer["size"] = bytes->size();
  answer["mtime"] = mtimeText(st);
  writeJSON(w, answer);
}

void apiFileSave(web::Response& w, web::Request& r, const std::string& project) {
  if (!web::requireWebAuth(w, r)) return;
  web::BodyRead b = r.readBody(kAgentWriteBodyLimit);
  if (b.busy) {
    writeErr(w, 503, web::kBodyBusyText);
    return;
  }
  if (b.tooLarge) {
    writeErr(w, 413, fmt::format("request body too large (max {} bytes)", kAgentWriteBodyLimit));
    return;
  }
  // The body: {"file": text, "content": text}. A body without the content is
  // refused rather than read as an empty file.
  std::string file, content;
  bool decoded = false;
  if (!b.failed) {
    if (Result<Json> j = parseJSON(b.bytes); j && j->is_object()) {
      auto f = j->find("file");
      auto c = j->find("content");
      if ((f == j->end() || f->is_null() || f->is_string()) && c != j->end() && c->is_string()) {
        if (f != j->end() && f->is_string()) file = f->get<std::string>();
        content = c->get<std::string>();
        decoded = true;
      }
    }
  }
  if (!decoded) {
    writeErr(w, 400, "invalid JSON body");
    return;
  }
  Result<ProjectFile> pf = resolveProjectFile(project, file);
  if (!pf) {
    writeErr(w, 400, pf.message());
    return;
  }
  if (std::string why = protectedWriteRefusalFor(pf->root, pf->rel, Writer::person); !why.empty()) {
    writeErr(w, 403, why);
    return;
  }
  struct stat st {};
  const bool exists = stat(pf->abs.c_str(), &st) == 0;
  if (std::string why = writeDeniedAsUnreadable("file_save", pf->root, pf->rel, exists);
      !why.empty()) {
    writeErr(w, 403, why);
    return;
  }
  // Only an existing regular file is saved: a folder, a FIFO, a socket or a
  // device is never replaced by a file.
  if (!exists || !S_ISREG(st.st_mode)) {
    writeErr(w, 404, "file not found — the editor can only save existing files");
    return;
  }
  if (Status ws = writeProjectFile(pf->root, pf->rel, content); !ws.isOk()) {
    writeErr(w, 500, ws.message());
    return;
  }
  logf("editor save: {} ({} bytes)", file, content.size());
  Json answer = Json::object();
  answer["ok"] = true;
  answer["bytes"] = content.size();
  writeJSON(w, answer);
}

}  // namespace zv::writes
