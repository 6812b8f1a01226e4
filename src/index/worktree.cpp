/*
 * Finds worktree folders by name and answers reads through the WorktreeRef that comes back. A name
 * passes validWorktreeName before findWorktree builds a path from it, and the bases are tried in
 * worktreeBases order, so the root wins over a sub-folder. Project paths enter a worktree through
 * inner and abs; grep hits leave it through outer. Each call looks at the disk again, so a result
 * describes the moment it was made.
 */
#include "index/worktree.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/pathguard.h"
#include "base/settings.h"
#include "base/text.h"
#include "index/seams.h"
#include "parsers/comments.h"
#include "parsers/parse.h"
#include "platform/paths.h"

namespace zv::index {
namespace {

std::string trimSlashes(std::string_view p) {
  size_t a = p.find_first_not_of('/');
  if (a == std::string_view::npos) return {};
  size_t b = p.find_last_not_of('/');
  return std::string(p.substr(a, b - a + 1));
}

// Trimmed, "\" as "/", one leading "./" dropped.
std::string normProjectPath(std::string_view p) {
  // The trim runs before the prefix test, so " .\web\x" becomes "web/x". Segments of ".." stay in
  // and are left to the containment checks.
  std::string s = platform::toSlash(trimSpace(p));
  if (hasPrefix(s, "./")) s = s.substr(2);
  return s;
}

// The names of the folder's entries that are folders themselves (not links),
// in byte order; nullopt when the folder cannot be listed.
std::optional<std::vector<std::string>> subFolders(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> out;
  int dfd = ::dirfd(d);
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    // NOFOLLOW reports a link as a link, so a link to a folder fails the test below. An entry that
    // vanished since readdir is skipped.
    if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) out.push_back(std::move(n));
  }
  ::closedir(d);
  // readdir promises no order; sorting keeps the base that wins a name the same from call to call.
  std::sort(out.begin(), out.end());
  return out;
}

bool existsAt(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Compares two regular files byte for byte; nullopt for a side that cannot
// be read as a regular file.
struct OpenedFile {
  int fd = -1;
  int64_t size = 0;
  ~OpenedFile() {
    if (fd >= 0) ::close(fd);
  }
};
bool openRegular(const std::string& path, OpenedFile& f) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once instead of waiting; the
  // fstat below then rejects it.
  f.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (f.fd < 0) return false;
  struct stat st;
  // Tested on the open descriptor, so the file checked is the file read. On failure f keeps the
  // descriptor and its destructor closes it.
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  f.size = static_cast<int64_t>(st.st_size);
  return true;
}
// Repeats read until n bytes or the end of the file, because one read may return less. A count
// below n therefore means the end, and the blocks of two files stay aligned.
ssize_t readFull(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

const RE2& worktreeNameRe() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9._-]{0,99}$");
  return re;
}

}  // namespace

Json worktreeRefToJson(const WorktreeRef& w) {
  Json j = Json::object();
  j["name"] = w.Name;
  j["dir"] = w.Dir;
  j["base_rel"] = w.BaseRel;
  return j;
}

// The pattern alone would let "a..b" through, since dots are allowed after the first character.
// "/" is not in its set, so a name cannot add a path segment.
bool validWorktreeName(std::string_view name) {
  return RE2::FullMatch(name, worktreeNameRe()) && name.find("..") == std::string_view::npos;
}

std::optional<std::string> WorktreeRef::inner(std::string_view projectPath) const {
  std::string p = normProjectPath(projectPath);
  if (BaseRel.empty()) {
    if (p.empty()) return std::nullopt;
    return p;
  }
  // The slash belongs to the prefix, so base "web" does not claim "website/x". "Web/src/x.ts" maps
  // to "src/x.ts"; "web" alone is too short and gives nullopt.
  std::string prefix = BaseRel + "/";
  if (p.size() < prefix.size() || toLower(p.substr(0, prefix.size())) != toLower(prefix))
    return std::nullopt;
  return p.substr(prefix.size());
}

std::string WorktreeRef::outer(std::string_view worktreePath) const {
  std::string p = platform::toSlash(worktreePath);
  if (BaseRel.empty()) return p;
  return BaseRel + "/" + p;
}

std::optional<std::string> WorktreeRef::abs(std::string_view path) const {
  // With an empty BaseRel every non-empty path maps and is settled here, so the steps after the
  // empty check run only for a worktree under a sub-folder.
  if (auto in = inner(path)) return readablePath(Dir, *in);
  std::string p = normProjectPath(path);
  if (p.empty()) return std::nullopt;
  std::string mainRoot = Dir;
  // Four steps up lead from the worktree to the project: /p/web/.claude/worktrees/a passes
  // worktrees, .claude and /p/web and ends at /p.
  for (int i = 0; i < 4; ++i)
    mainRoot = platform::dirName(mainRoot);
  // A main-tree file outside the base must not be answered from the worktree; a path absent there
  // is tried relative to Dir.
  if (auto inMain = containedPath(mainRoot, p); inMain && existsAt(*inMain)) return std::nullopt;
  return readablePath(Dir, p);
}

std::vector<std::string> worktreeBases(const std::string& root) {
  std::vector<std::string> out{""};
  auto subs = subFolders(root);
  // A root that cannot be listed still leaves the root itself as a base.
  if (!subs) return out;
  for (auto& n : *subs) {
    if (n[0] == '.' || n == "node_modules") continue;
    out.push_back(std::move(n));
  }
  return out;
}

std::vector<std::string> listWorktrees(const std::string& root) {
  std::vector<std::string> names;
  for (const auto& base : worktreeBases(root)) {
    std::string dir =
        base.empty() ? root + "/.claude/worktrees" : root + "/" + base + "/.claude/worktrees";
    auto subs = subFolders(dir);
    if (!subs) continue;
    for (auto& n : *subs)
      if (validWorktreeName(n)) names.push_back(std::move(n));
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// The worktree folder of that (valid) name under the root or one of its
// direct sub-folders, the first found; nullopt when there is none.
std::optional<WorktreeRef> findWorktree(const std::string& root, const std::string& name) {
  const std::string cleanRoot = platform::cleanPath(trimSpace(root));
  for (const auto& base : worktreeBases(root)) {
    std::string rel =
        base.empty() ? ".claude/worktrees/" + name : base + "/.claude/worktrees/" + name;
    // containedPath answers this spelling or nothing; a folder that is not
    // there needs no resolving of its links.
    struct stat st;
    const std::string spelled =
        platform::cleanPath(cleanRoot + "/" + platform::cleanPath(trimSpace(rel)));
    // This stat follows links, so a link leading out of the project gets past it; containedPath
    // below is what refuses that folder.
    if (::stat(spelled.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto dir = containedPath(root, rel);
    if (!dir) continue;
    if (::stat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    WorktreeRef ref;
    ref.Name = name;
    ref.Dir = *dir;
    ref.BaseRel = trimSlashes(platform::toSlash(base));
    return ref;
  }
  return std::nullopt;
}

}  // namespace

Result<WorktreeRef> resolveWorktree(const std::string& root, std::string_view rawName) {
  std::string name(trimSpace(rawName));
  if (!validWorktreeName(name)) {
    return Status::error(
        "worktree must be the NAME of a worktree folder (one segment: letters, digits, . _ -), "
        "got '" +
        name + "'");
  }
  if (std::optional<WorktreeRef> ref = findWorktree(root, name)) return *ref;
  std::string msg = "worktree '" + name +
                    "' not found under .claude/worktrees/ of the project (or of a direct "
                    "sub-folder)";
  auto existing = listWorktrees(root);
  if (!existing.empty()) {
    msg += " — existing: ";
    for (size_t i = 0; i < existing.size(); ++i) {
      if (i) msg += ", ";
      msg += existing[i];
    }
  }
  return Status::error(msg);
}

std::optional<WorktreeRef> worktreeForAgent(const std::string& root, std::string_view agent) {
  std::string name(trimSpace(agent));
  // A codename that cannot be a folder name means no worktree here, not an error as in
  // resolveWorktree.
  if (root.empty() || name.empty() || !validWorktreeName(name)) return std::nullopt;
  return findWorktree(root, name);
}

bool worktreeDiffers(const std::string& root, const WorktreeRef& ref, std::string_view path) {
  auto wt = ref.abs(path);
  if (!wt) return false;
  auto mainPath = containedPath(root, normProjectPath(path));
  if (!mainPath) return false;
  OpenedFile a, b;
  bool okA = openRegular(*wt, a);
  bool okB = openRegular(*mainPath, b);
  // One readable side is a difference; when neither opens as a regular file, the two count as
  // equal.
  if (okA != okB) return true;
  if (!okA) return false;
  if (a.size != b.size) return true;
  std::vector<char> bufA(1 << 16), bufB(1 << 16);
  for (;;) {
    // Files of 70000 bytes take three rounds: 65536, 4464, then 0 on both sides, which ends the
    // loop as equal.
    ssize_t na = readFull(a.fd, bufA.data(), bufA.size());
    ssize_t nb = readFull(b.fd, bufB.data(), bufB.size());
    if (na < 0 || nb < 0) return na != nb;  // a read failing on one side only differs
    if (na != nb) return true;
    if (na == 0) return false;
    if (std::memcmp(bufA.data(), bufB.data(), static_cast<size_t>(na)) != 0) return true;
  }
}

const Symbol* findSymbolIn(const Symbol& sym, const zv::FileManifest& m) {
  const std::string& key = sym.qualified.empty() ? sym.name : sym.qualified;
  const Symbol* sameNameKind = nullptr;
  const Symbol* found = nullptr;
  auto walk = [&](auto& self, const std::vector<Symbol>& list) -> void {
    for (const auto& s : list) {
      if (found) return;
      const std::string& own = s.qualified.empty() ? s.name : s.qualified;
      // The exact match does not compare kinds. Once found is set, the test at the top of the loop
      // ends the outer levels too.
      if (own == key) {
        found = &s;
        return;
      }
      // Only remembered: a later or nested symbol may still match the key exactly, and that one is
      // preferred.
      if (!sameNameKind && s.name == sym.name && s.kind == sym.kind) sameNameKind = &s;
      self(self, s.methods);
    }
  };
  walk(walk, m.symbols);
  return found ? found : sameNameKind;
}

std::vector<std::string> sourceLines(std::string_view content) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t lf = content.find('\n', start);
    if (lf == std::string_view::npos) {
      // The piece after the last newline is kept even when empty, so a text of two lines that ends
      // in a newline gives three entries.
      lines.emplace_back(content.substr(start));
      return lines;
    }
    lines.emplace_back(content.substr(start, lf - start));
    start = lf + 1;
  }
}

std::string symbolSource(const std::vector<std::string>& lines, const Symbol& sym) {
  int64_t start = std::max<int64_t>(0, sym.line - 1);
  const int64_t n = static_cast<int64_t>(lines.size());
  if (start >= n) return {};
  int indent = parsers::lineIndent(lines[static_cast<size_t>(start)]);
  int64_t end = sym.endLine > sym.line ? sym.endLine
                                       : static_cast<int64_t>(parsers::findBlockEnd(
                                             lines, static_cast<size_t>(start + 1), indent));
  end = std::min(end, n);
  // Together the two clamps keep the range inside lines when the text is shorter than endLine
  // says, and keep at least the first line.
  end = std::max(end, start + 1);
  std::string out;
  for (int64_t i = start; i < end; ++i) {
    if (i > start) out.push_back('\n');
    out += lines[static_cast<size_t>(i)];
  }
  return out;
}

std::optional<WorktreeSymbolSource> worktreeSymbol(const WorktreeRef& ref, std::string_view path,
                                                   const Symbol& sym) {
  auto wt = ref.abs(path);
  if (!wt) return std::nullopt;
  auto content = readRegularFile(*wt, static_cast<int64_t>(parsers::kMaxParseBytes));
  if (!content) return std::nullopt;
  // As the indexer reads it: the language by the extension.
  zv::FileManifest m = parsers::parseFileSource(*wt, parsers::detectLanguage(*wt), *content);
  // found points into m, which ends with this call, so text and line are copied into the result.
  const Symbol* found = findSymbolIn(sym, m);
  if (!found) return std::nullopt;
  return WorktreeSymbolSource{symbolSource(sourceLines(*content), *found), found->line};
}

Result<std::vector<GrepResult>> worktreeGrep(const std::string& root, const WorktreeRef& ref,
                                             std::string_view pattern, const GrepOptions& o) {
  auto m = grepCompile(pattern, o.mode);
  if (!m) return m.status();
  Settings s = loadConfig(root);

  auto translate = [&](const std::vector<std::string>& specs) {
    std::vector<std::string> out;
    for (const auto& spec : specs) {
      if (toLower(spec) == toLower(ref.BaseRel)) continue;  // the whole worktree
      if (!ref.BaseRel.empty()) {
        // The walk sees paths relative to Dir, so "web/src/only.go" has to become "src/only.go". A
        // spec outside the base is passed on as it stands.
        if (auto in = ref.inner(spec)) {
          out.push_back(*in);
          continue;
        }
      }
      out.push_back(spec);
    }
    return out;
  };
  GrepFilter f{o.glob, translate(o.paths), translate(o.excludes), o.kind};
  const int64_t limit = o.limit < 1 ? kGrepDefaultLimit : o.limit;

  GrepWalkRoot w;
  w.dir = ref.Dir;
  w.base = ref.Dir;
  w.excludes = s.Exclude;
  // The denial rule is asked about project paths, so the relative path goes through outer first.
  // The lambda borrows root and ref, so w must not outlive this call.
  w.denied = [&](const std::string& rel) { return indexingDeniedIn(root, ref.outer(rel)); };
  std::vector<GrepResult> out;
  std::shared_ptr<GrepControl> ctl = o.control ? o.control : std::make_shared<GrepControl>();
  grepWalk(w, *m, f, limit, out, ctl.get());
  for (auto& r : out)
    r.File = ref.outer(r.File);
  return out;
}

}  // namespace zv::index
