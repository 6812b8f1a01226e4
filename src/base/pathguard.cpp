#include "base/pathguard.h"

#include "base/protectedfiles.h"

#include <limits.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/brand.h"
#include "base/files.h"
#include "base/json.h"
#include "base/privatefolders.h"
#include "base/settings.h"
#include "base/text.h"
#include "platform/paths.h"

#include <nlohmann/json.hpp>

namespace zv {

namespace {

using platform::cleanPath;
using platform::toSlash;

constexpr int kMaxResolveRounds = 64;

// Reads a symbolic link's target; nullopt when p is not a link.
std::optional<std::string> readLinkTarget(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::vector<std::string_view> splitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  splitViewsInto(s, '/', out);
  return out;
}

// Elements of a cleaned path; a leading "/" is kept as the element "/".
std::vector<std::string> elements(const std::string& cleaned) {
  std::vector<std::string> out;
  if (cleaned.empty() || cleaned == ".") return out;
  size_t i = 0;
  if (cleaned[0] == '/') {
    out.push_back("/");
    i = 1;
  }
  while (i < cleaned.size()) {
    size_t j = cleaned.find('/', i);
    if (j == std::string::npos) j = cleaned.size();
    if (j > i) out.emplace_back(cleaned.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool hasVolumeName(std::string_view p) {
  // "C:" drive names; UNC names start with a separator and count as absolute.
  return p.size() >= 2 && p[1] == ':' &&
         ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'));
}

const RE2& reservedNameRE() {
  static const RE2 re("^(?i:con|prn|aux|nul|com[1-9]|lpt[1-9])(\\..*)?$");
  return re;
}

struct DenyRule {
  std::unique_ptr<RE2> re;
  std::string reason;
  std::string code;  // the code the reason carries in square brackets, or ""
};

const std::vector<DenyRule>& readDenyRules() {
  static const std::vector<DenyRule> rules = [] {
    const std::string dataDir = RE2::QuoteMeta(toLower(brand::kDataDir));
    const std::string stem = RE2::QuoteMeta(toLower(brand::kSlug));
    const std::string name(brand::kName);
    struct Row {
      std::string pattern, reason, code;
    };
    const std::string kProtected = "protected_path";
    const std::array<Row, 10> table = {{
        {R"((^|/)\.git(/|$))",
         "inside (or is) .git (it holds credentials, hooks and remote configuration)"},
        {"(^|/)" + dataDir + "/", "inside " + std::string(brand::kDataDir) + " (" + name +
                                      "'s own state and the verification command)"},
        {R"((^|/)\.env($|[^/]*$))", "a .env file (it holds secrets)"},
        {R"(\.(pem|key|p12|pfx|jks|keystore)$)", "a private key or keystore"},
        {R"((^|/)id_(rsa|dsa|ecdsa|ed25519)$)", "an SSH private key"},
        {R"((^|/)\.(npmrc|netrc|pgpass)$)", "a credentials file"},
        {R"(\.(mobileprovision|provisionprofile|p8|gpg)$)",
         "[protected_path] a signing key or provisioning profile", kProtected},
        {R"((^|/)(keystore|key|signing)\.properties$)",
         "[protected_path] an Android signing configuration (keystore passwords)", kProtected},
        {R"((^|/)(credentials\.json|service-account[^/]*\.json)$)",
         "[protected_path] a service-account credential", kProtected},
        {"(^|/)" + stem + R"(\.(tok|usr|prv|cred)$)", "a " + name + " credential file"},
    }};
    std::vector<DenyRule> out;
    for (const Row& row : table) {
      out.push_back(DenyRule{std::make_unique<RE2>(row.pattern), row.reason, row.code});
    }
    return out;
  }();
  return rules;
}

const std::vector<DenyRule>& protectedFileRules() {
  static const std::vector<DenyRule> rules = [] {
    const std::string dataDir = RE2::QuoteMeta(toLower(brand::kDataDir));
    const std::string stem = RE2::QuoteMeta(toLower(brand::kSlug));
    const std::string name(brand::kName);
    const std::array<std::pair<std::string, std::string>, 14> table = {{
        {R"((^|/)\.git(/|$))",
         "a file inside (or the) .git \xE2\x80\x94 hooks and its own config run on git commands"},
        {R"((^|/)\.github/workflows/)", "a CI workflow (it runs on the build servers)"},
        {R"((^|/)\.github/actions/)",
         "a composite/reusable GitHub Action (it runs on the build servers, same as a workflow)"},
        {R"((^|/)\.gitlab-ci\.yml$)", "a CI pipeline definition"},
        {R"((^|/)jenkinsfile$)", "a Jenkins pipeline definition (Jenkins executes it directly)"},
        {R"((^|/)\.circleci/)", "a CircleCI pipeline config (it runs on CircleCI's build servers)"},
        {R"((^|/)azure-pipelines\.ya?ml$)",
         "an Azure Pipelines CI definition (it runs on Azure's build servers)"},
        {R"((^|/)bitbucket-pipelines\.ya?ml$)",
         "a Bitbucket Pipelines CI definition (it runs on Bitbucket's build servers)"},
        {R"((^|/)\.travis\.ya?ml$)", "a Travis CI definition (it runs on Travis' build servers)"},
        {R"((^|/)\.husky/)",
         "a Husky git hook script (husky installs it as a git hook that runs on your next git "
         "command)"},
        {R"((^|/)\.vscode/tasks\.json$)", "an editor task definition (it runs commands)"},
        {R"((^|/)\.p4config$)",
         "the Perforce workspace config (which server and workspace p4 uses)"},
        {"(^|/)" + stem + R"(\.(cfg|usr|prv)$)", "a " + name + " configuration file"},
        {"(^|/)" + dataDir + "/", name + "'s own state directory"},
    }};
    std::vector<DenyRule> out;
    for (const auto& [pat, reason] : table) {
      out.push_back(DenyRule{std::make_unique<RE2>(pat), reason});
    }
    return out;
  }();
  return rules;
}

// The files agent hosts, editors, hook managers and package tools read
// commands or permissions from. An agent that could write them would widen
// its own rights; the person may still change them in the dashboard editor.
const std::vector<DenyRule>& hostConfigRules() {
  static const std::vector<DenyRule> rules = [] {
    const std::array<std::pair<std::string, std::string>, 14> table = {{
        {R"((^|/)\.claude/settings[^/]*\.json$)",
         "an agent host's settings (its permissions and command hooks)"},
        {R"((^|/)\.mcp\.json$)", "an MCP server list (the host starts the commands it names)"},
        {R"((^|/)\.cursor/)", "an editor agent's configuration (its MCP servers, rules and hooks)"},
        {R"((^|/)\.gemini/)", "an agent host's configuration (its MCP servers and commands)"},
        {R"((^|/)\.codex/)", "an agent host's configuration (its MCP servers and approvals)"},
        {R"((^|/)\.vscode/settings\.json$)",
         "editor settings (they name programs the editor and its extensions run)"},
        {R"((^|/)\.devcontainer/)", "a dev container definition (it runs commands on start)"},
        {R"((^|/)\.pre-commit-config\.ya?ml$)", "a pre-commit hook list (it runs on git commands)"},
        {R"((^|/)\.?lefthook(-local)?\.ya?ml$)",
         "a Lefthook git hook list (it runs on git commands)"},
        {R"((^|/)\.githooks/)", "a git hook script (it runs on git commands)"},
        {R"((^|/)\.npmrc$)", "an npm configuration (registry credentials and install scripts)"},
        {R"((^|/)\.yarnrc(\.ya?ml)?$)",
         "a Yarn configuration (registry credentials and the yarn program it runs)"},
        {R"((^|/)\.envrc$)", "a direnv file (the shell runs it on entering the folder)"},
        {R"((^|/)\.lfsconfig$)", "the Git LFS configuration (the server git sends files to)"},
    }};
    std::vector<DenyRule> out;
    for (const auto& [pat, reason] : table) {
      out.push_back(DenyRule{std::make_unique<RE2>(pat), reason});
    }
    return out;
  }();
  return rules;
}

struct RealRootCache {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::string> m;
};

RealRootCache& realRootCache() {
  // Process-wide and never destroyed, below the services object: a root's
  // real path is the file system's, and detached tasks use it too.
  static auto* c = new RealRootCache();
  return *c;
}

struct PolicyHolder {
  std::mutex mu;
  std::shared_ptr<const PolicyDeniedFn> fn;
};

PolicyHolder& policyHolder() {
  // Process-wide and never destroyed, below the services object: the
  // installed policy is the same function in every run (entry/wiring.cpp).
  static auto* h = new PolicyHolder();
  return *h;
}

std::string trimmed(std::string_view s) {
  return std::string(trimSpace(s));
}

}  // namespace

Result<std::string> evalRealPath(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Status::error("cannot resolve " + path);
  std::string cur = cleanPath(path);
  std::vector<std::string> missing;  // the last element removed first
  for (int round = 0; round < kMaxResolveRounds; ++round) {
    char buf[PATH_MAX];
    if (::realpath(cur.c_str(), buf) != nullptr) {
      std::string out(buf);
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        out += '/';
        out += *it;
      }
      return cleanPath(out);
    }
    // A dangling link: follow it to where a new file would really be made.
    if (auto target = readLinkTarget(cur)) {
      cur = platform::isAbsPath(*target) ? cleanPath(*target)
                                         : platform::joinPath(platform::dirName(cur), *target);
      continue;
    }
    std::string parent = platform::dirName(cur);
    if (parent == cur) return Status::error("cannot resolve " + path);
    missing.push_back(platform::baseName(cur));
    cur = parent;
  }
  return Status::error("path too deep: " + path);
}

std::string realRoot(const std::string& root) {
  auto& c = realRootCache();
  {
    std::shared_lock lk(c.mu);
    auto it = c.m.find(root);
    if (it != c.m.end()) return it->second;
  }
  auto r = evalRealPath(root);
  if (!r.isOk()) return cleanPath(root);
  std::unique_lock lk(c.mu);
  c.m.emplace(root, r.value());
  return r.value();
}

bool pathWithin(std::string_view root, std::string_view path) {
  std::string r = cleanPath(root);
  std::string p = cleanPath(path);
  if (p == r) return true;
  if (r == "/") return platform::isAbsPath(p);
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

std::optional<std::string> relWithin(std::string_view base, std::string_view path) {
  auto b = elements(cleanPath(base));
  auto p = elements(cleanPath(path));
  if (b.size() > p.size()) return std::nullopt;
  for (size_t i = 0; i < b.size(); ++i) {
    if (b[i] != p[i]) return std::nullopt;
  }
  if (b.size() == p.size()) return std::string(".");
  std::string out;
  for (size_t i = b.size(); i < p.size(); ++i) {
    if (!out.empty()) out += '/';
    out += p[i];
  }
  return out;
}

bool hasReservedNameComponent(std::string_view path) {
  // Every reserved name begins with one of these, in any case: the
  // expression is asked only of the segments that do.
  auto mayBeReserved = [](std::string_view seg) {
    if (seg.size() < 3) return false;
    char c[3];
    for (int i = 0; i < 3; ++i)
      c[i] = static_cast<char>(seg[i] >= 'A' && seg[i] <= 'Z' ? seg[i] + 32 : seg[i]);
    const std::string_view head(c, 3);
    return head == "con" || head == "prn" || head == "aux" || head == "nul" || head == "com" ||
           head == "lpt";
  };
  std::string slashed;  // the segments point into it when the path holds a backslash
  std::string_view view = path;
  if (path.find('\\') != std::string_view::npos) {
    slashed = toSlash(path);
    view = slashed;
  }
  for (size_t start = 0; start <= view.size();) {
    size_t end = view.find('/', start);
    if (end == std::string_view::npos) end = view.size();
    std::string_view seg = view.substr(start, end - start);
    start = end + 1;
    while (!seg.empty() && (seg.back() == ' ' || seg.back() == '.'))
      seg.remove_suffix(1);
    if (mayBeReserved(seg) && RE2::FullMatch(seg, reservedNameRE())) return true;
  }
  return false;
}

std::optional<std::string> containedPath(std::string_view rootIn, std::string_view relIn) {
  std::string root = trimmed(rootIn);
  std::string rel = trimmed(relIn);
  if (root.empty() || rel.empty()) return std::nullopt;
  std::string r = cleanPath(rel);
  if (r == "." || platform::isAbsPath(r) || hasVolumeName(r) || r == ".." ||
      r.rfind("../", 0) == 0 || hasReservedNameComponent(r)) {
    return std::nullopt;
  }
  std::string join = cleanPath(cleanPath(root) + "/" + r);
  auto resolved = evalRealPath(join);
  if (!resolved.isOk()) return std::nullopt;
  if (!pathWithin(realRoot(root), resolved.value())) return std::nullopt;
  return join;
}

namespace {
// The cleaned join of a contained path and where it really lands relative to
// the root's real path; nullopt when the spelling is refused or the real
// place lies outside the root.
struct Placed {
  std::string join;
  std::string realRel;
};
std::optional<Placed> placeOf(std::string_view rootIn, std::string_view relIn) {
  std::string root = trimmed(rootIn);
  std::string rel = trimmed(relIn);
  if (root.empty() || rel.empty()) return std::nullopt;
  std::string r = cleanPath(rel);
  if (r == "." || platform::isAbsPath(r) || hasVolumeName(r) || r == ".." ||
      r.rfind("../", 0) == 0 || hasReservedNameComponent(r)) {
    return std::nullopt;
  }
  std::string join = cleanPath(cleanPath(root) + "/" + r);
  auto resolved = evalRealPath(join);
  if (!resolved.isOk()) return std::nullopt;
  auto rw = relWithin(realRoot(root), resolved.value());
  if (!rw) return std::nullopt;
  return Placed{std::move(join), std::move(*rw)};
}
}  // namespace

std::string linkedPlaceDeniedReason(std::string_view root, std::string_view rel) {
  auto placed = placeOf(root, rel);
  if (!placed) return kLinkOutsideReason;
  if (placed->realRel == "." ||
      normalizeProtectedPath(placed->realRel) == normalizeProtectedPath(rel))
    return std::string();
  return readDeniedReasonSpelling(root, placed->realRel);
}

std::optional<std::string> readablePath(std::string_view root, std::string_view rel) {
  auto placed = placeOf(root, rel);
  if (!placed) return std::nullopt;
  if (placed->realRel != "." &&
      normalizeProtectedPath(placed->realRel) != normalizeProtectedPath(rel) &&
      !readDeniedReasonSpelling(root, placed->realRel).empty())
    return std::nullopt;
  return std::move(placed->join);
}

namespace {
void fillStat(const struct stat& sb, std::string path, ReadableFileStat& out) {
  out.path = std::move(path);
  out.regular = S_ISREG(sb.st_mode);
  out.size = static_cast<int64_t>(sb.st_size);
  out.modNs = static_cast<int64_t>(sb.st_mtim.tv_sec) * 1000000000LL + sb.st_mtim.tv_nsec;
}
void fillOpened(platform::ReadDescriptor file, std::string path, ReadableFileStat& out) {
  out.path = std::move(path);
  out.regular = file.regular();
  out.size = file.size();
  out.modNs = file.modNs();
  out.file = std::move(file);
}
}  // namespace

namespace {
bool normalShape(std::string_view p);
// A relative path in the form cleanPath gives it (no blank ends, no
// backslash, no empty element nor one that is or ends in a dot), with no
// drive name.
bool plainRelative(std::string_view p) {
  return normalShape(p) && !hasVolumeName(p);
}
// platform::dirName of a path already clean (every join is).
std::string cleanDir(std::string_view clean) {
  const size_t k = clean.rfind('/');
  if (k == std::string_view::npos) return ".";
  if (k == 0) return "/";
  return std::string(clean.substr(0, k));
}
}  // namespace

ReadableFiles::ReadableFiles(std::string_view root)
    : root_(root), cleanRoot_(cleanPath(trimmed(root))), realRoot_(realRoot(trimmed(root))) {}

std::optional<std::string> ReadableFiles::joined(std::string_view rel) const {
  if (trimSpace(root_).empty()) return std::nullopt;
  // A relative path already cleaned (the paths of an index) under a cleaned
  // root that is absolute and not "/": the join is already clean.
  if (plainRelative(rel) && cleanRoot_.size() > 1 && cleanRoot_.front() == '/') {
    if (hasReservedNameComponent(rel)) return std::nullopt;
    std::string out;
    out.reserve(cleanRoot_.size() + 1 + rel.size());
    out.append(cleanRoot_).append(1, '/').append(rel);
    return out;
  }
  std::string t = trimmed(rel);
  if (t.empty()) return std::nullopt;
  std::string r = cleanPath(t);
  if (r == "." || platform::isAbsPath(r) || hasVolumeName(r) || r == ".." ||
      r.rfind("../", 0) == 0 || hasReservedNameComponent(r))
    return std::nullopt;
  return cleanPath(cleanRoot_ + "/" + r);
}

void ReadableFiles::prepare(const std::vector<std::string_view>& rels) {
  // The files of one folder come one after the other in path order: a plain
  // path in the folder of the one before needs nothing more.
  std::optional<std::string_view> lastDir;
  for (std::string_view rel : rels) {
    std::optional<std::string_view> dir;
    if (plainRelative(rel)) {
      const size_t slash = rel.rfind('/');
      dir = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
      if (lastDir && *lastDir == *dir) continue;
    }
    std::optional<std::string> join = joined(rel);
    if (!join) continue;
    folder(cleanDir(*join));
    lastDir = dir;
  }
  frozen_ = true;
}

ReadableFiles::Folder ReadableFiles::folder(const std::string& path, FolderCursor* memo) {
  if (frozen_) {
    // Read only from here on: no lock; a folder not prepared is resolved
    // each time it is asked.
    auto it = folders_.find(path);
    if (it != folders_.end()) return it->second;
  } else if (memo != nullptr) {
    auto it = memo->seen_.find(path);
    if (it != memo->seen_.end()) return Folder{it->second.first, it->second.second};
  } else {
    std::shared_lock lk(mu_);
    auto it = folders_.find(path);
    if (it != folders_.end()) return it->second;
  }
  Folder out;
  // A folder below the root that is itself no link lies in its parent's real
  // place under its own name: one lstat instead of a readlink per element.
  struct stat sb;
  std::optional<std::string> parentReal;
  if (path.size() > cleanRoot_.size() && pathWithin(cleanRoot_, path) &&
      ::lstat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode))
    parentReal = folder(platform::dirName(path), memo).real;
  if (parentReal) {
    out.real = cleanPath(*parentReal + "/" + platform::baseName(path));
  } else {
    Result<std::string> real = evalRealPath(path);
    if (real.isOk()) out.real = real.value();
  }
  if (out.real) out.rel = relWithin(realRoot_, *out.real);
  if (frozen_) return out;
  if (memo != nullptr) {
    memo->seen_.emplace(path, std::make_pair(out.real, out.rel));
    return out;
  }
  std::unique_lock lk(mu_);
  folders_.emplace(path, out);
  return out;
}

std::optional<ReadableFileStat> ReadableFiles::stat(std::string_view rel, FolderCursor* at) {
  return look(rel, false, at);
}

std::optional<ReadableFileStat> ReadableFiles::open(std::string_view rel, FolderCursor* at) {
  return look(rel, true, at);
}

std::optional<ReadableFileStat> ReadableFiles::look(std::string_view rel, bool openIt,
                                                    FolderCursor* at) {
  // readablePath's road, then stat of its answer.
  auto slow = [&]() -> std::optional<ReadableFileStat> {
    std::optional<std::string> abs = readablePath(root_, rel);
    if (!abs) return std::nullopt;
    ReadableFileStat out;
    if (openIt) {
      platform::OpenedForRead o = platform::openForRead(*abs, true);
      if (o.error != platform::OpenReadError::None) return std::nullopt;
      fillOpened(std::move(o.file), std::move(*abs), out);
      return out;
    }
    struct stat sb;
    if (::stat(abs->c_str(), &sb) != 0) return std::nullopt;
    fillStat(sb, std::move(*abs), out);
    return out;
  };
  std::optional<std::string> spelled = joined(rel);
  if (!spelled) return std::nullopt;
  std::string join = std::move(*spelled);
  const size_t slash = join.rfind('/');
  const std::string_view dir =
      slash == std::string::npos ? std::string_view(".") : std::string_view(join).substr(0, slash);
  // The cursor moves to the file's folder: resolved (and opened) once for
  // the files of that folder that follow one another.
  if (at != nullptr && (at->dir_.empty() || at->dir_ != dir)) {
    at->dir_.assign(dir.empty() ? std::string_view("/") : dir);
    Folder f = folder(at->dir_, at);
    at->real_ = std::move(f.real);
    at->rel_ = std::move(f.rel);
    at->fd_ = at->real_ ? platform::openFolder(at->dir_) : platform::FolderDescriptor();
  }
  const bool byName = at != nullptr && at->fd_.open();
  const std::string name = byName ? join.substr(slash + 1) : std::string();
  struct stat sb;
  platform::OpenedForRead opened;
  // A missing file: readablePath may pass it, the stat after it fails.
  if (openIt) {
    opened = byName ? platform::openForReadIn(at->fd_, name.c_str(), false)
                    : platform::openForRead(join, false);
    if (opened.error == platform::OpenReadError::Link) return slow();
    if (opened.error != platform::OpenReadError::None) return std::nullopt;
  } else {
    if (byName ? !platform::statIn(at->fd_, name.c_str(), &sb) : ::lstat(join.c_str(), &sb) != 0)
      return std::nullopt;
    if (S_ISLNK(sb.st_mode)) return slow();
  }
  Folder own;
  if (at == nullptr) own = folder(cleanDir(join));
  const std::optional<std::string>& inReal = at != nullptr ? at->real_ : own.real;
  const std::optional<std::string>& inRel = at != nullptr ? at->rel_ : own.rel;
  if (!inReal) return slow();
  // The file's real place relative to the root: its folder's, then its name
  // (a plain element of a cleaned path).
  // A plain path whose folder really lies where it is spelled lands on
  // itself: its real spelling is the one already asked about.
  bool same = false;
  if (inRel && plainRelative(rel)) {
    const size_t relSlash = rel.rfind('/');
    same = relSlash == std::string_view::npos ? *inRel == "." : *inRel == rel.substr(0, relSlash);
  }
  if (!same) {
    std::optional<std::string> rw;
    if (inRel)
      rw = *inRel == "." ? platform::baseName(join) : *inRel + "/" + platform::baseName(join);
    else
      rw = relWithin(realRoot_, cleanPath(*inReal + "/" + platform::baseName(join)));
    if (!rw) return std::nullopt;
    if (*rw != "." && normalizeProtectedPath(*rw) != normalizeProtectedPath(rel) &&
        !readDeniedReasonSpelling(root_, *rw).empty())
      return std::nullopt;
  }
  ReadableFileStat out;
  if (openIt)
    fillOpened(std::move(opened.file), std::move(join), out);
  else
    fillStat(sb, std::move(join), out);
  return out;
}

Result<std::string> readProjectFile(std::string_view root, std::string_view rel, size_t maxBytes,
                                    bool cut) {
  std::string why = linkedPlaceDeniedReason(root, rel);
  if (!why.empty())
    return Status::error("read " + std::string(trimmed(rel)) +
                         ": refused: reached through a link, " + why);
  auto abs = readablePath(root, rel);
  if (!abs) return Status::error("read " + std::string(trimmed(rel)) + ": outside the project");
  return readRegularFile(*abs, maxBytes, cut);
}

std::optional<std::string> physicalProjectRel(std::string_view rootIn, std::string_view relIn) {
  std::string root = trimmed(rootIn);
  std::string rel = trimmed(relIn);
  if (root.empty() || rel.empty()) return std::nullopt;
  std::string join = cleanPath(cleanPath(root) + "/" + cleanPath(rel));
  auto resolved = evalRealPath(join);
  if (!resolved.isOk()) return std::nullopt;
  auto rw = relWithin(realRoot(root), resolved.value());
  if (!rw || *rw == ".") return std::nullopt;
  if (normalizeProtectedPath(*rw) == normalizeProtectedPath(rel)) return std::nullopt;
  return rw;
}

std::string normalizeLockKey(std::string_view path) {
  std::string_view t = trimSpace(path);
  if (t.empty()) return {};
  return platform::pathKey(t);
}

namespace {
// True when normalizeProtectedPath only lowers the letters of p: ASCII, no
// "\\", no white space at either end, no empty, "." or ".." element (nor a
// leading or trailing "/"), no element that ends in a blank or a dot. The
// paths of a walk are of this shape.
bool normalShape(std::string_view p) {
  if (p.empty()) return false;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  if (space(p.front()) || space(p.back())) return false;
  size_t start = 0;
  for (size_t i = 0; i <= p.size(); ++i) {
    char c = i < p.size() ? p[i] : '/';
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\\') return false;
    if (c != '/') continue;
    if (i == start || p[i - 1] == ' ' || p[i - 1] == '.') return false;
    start = i + 1;
  }
  return true;
}
}  // namespace

std::string normalizeProtectedPath(std::string_view path) {
  if (normalShape(path)) return asciiLower(path);
  std::string p = toLower(trimSpace(toSlash(path)));
  if (p.empty()) return std::string();
  p = cleanPath(p);
  if (p.size() > 1 && p.rfind("./", 0) == 0) p.erase(0, 2);
  std::string out;
  bool first = true;
  for (std::string_view seg : splitSlash(p)) {
    while (!seg.empty() && (seg.back() == ' ' || seg.back() == '.'))
      seg.remove_suffix(1);
    if (!first) out += '/';
    out.append(seg);
    first = false;
  }
  return out;
}

namespace {

// The first built-in read-deny rule that matches the normalised path, or null.
const DenyRule* readDenyRuleFor(std::string_view rel) {
  std::string norm = normalizeProtectedPath(rel);
  if (norm.empty()) return nullptr;
  // Every rule at once first: most paths match none (the index asks for each
  // file), and one pass over the path is cheaper than ten.
  static const RE2 kAnyRule([] {
    std::string all;
    for (const auto& rule : readDenyRules())
      all += (all.empty() ? "(?:" : "|(?:") + rule.re->pattern() + ")";
    return all;
  }());
  if (!RE2::PartialMatch(norm, kAnyRule)) return nullptr;
  for (const auto& rule : readDenyRules()) {
    if (RE2::PartialMatch(norm, *rule.re)) return &rule;
  }
  return nullptr;
}

PolicyDenial readDenyRuleDenial(std::string_view rel) {
  const DenyRule* rule = readDenyRuleFor(rel);
  if (rule == nullptr) return {};
  PolicyDenial d(rule->reason);
  d.code = rule->code;
  return d;
}

}  // namespace

std::string protectedReadReason(std::string_view rel) {
  const DenyRule* rule = readDenyRuleFor(rel);
  return rule ? rule->reason : std::string();
}

bool indexingDenied(std::string_view rel) {
  return !protectedReadReason(rel).empty();
}

namespace {

struct PrivateFolders {
  std::mutex mu;
  std::shared_ptr<const std::vector<std::string>> dirs;  // given and real spellings
};

PrivateFolders& privateFolders() {
  // Process-wide and never destroyed: the machine's own folders (the state
  // folder), the same in every run, checked by detached tasks too.
  static PrivateFolders* p = new PrivateFolders();
  return *p;
}

}  // namespace

void setPrivateFolders(const std::vector<std::string>& dirs) {
  auto list = std::make_shared<std::vector<std::string>>();
  for (const std::string& d : dirs) {
    if (trimmed(d).empty()) continue;
    const std::string clean = cleanPath(toSlash(trimmed(d)));
    list->push_back(clean);
    Result<std::string> real = evalRealPath(clean);
    if (real && *real != clean) list->push_back(*real);
  }
  auto& h = privateFolders();
  std::lock_guard lk(h.mu);
  h.dirs = list->empty() ? nullptr : std::move(list);
}

std::string privateFolderReason(std::string_view root, std::string_view rel) {
  std::shared_ptr<const std::vector<std::string>> dirs;
  {
    auto& h = privateFolders();
    std::lock_guard lk(h.mu);
    dirs = h.dirs;
  }
  if (!dirs) return std::string();
  if (trimmed(root).empty()) return std::string();
  const std::string r = cleanPath(toSlash(trimmed(root)));
  const std::string rel2 = toSlash(trimmed(rel));
  for (const std::string& base : {r, realRoot(r)}) {
    const std::string joined = cleanPath(base + "/" + rel2);
    for (const std::string& d : *dirs) {
      // Only a folder that lies in the project can be reached from it.
      if (pathWithin(base, d) && pathWithin(d, joined)) return kPrivateFolderReason;
    }
  }
  return std::string();
}

void setPolicyDeniedReason(PolicyDeniedFn fn) {
  auto& h = policyHolder();
  std::lock_guard lk(h.mu);
  h.fn = fn ? std::make_shared<const PolicyDeniedFn>(std::move(fn)) : nullptr;
}

PolicyDenial policyDenial(const std::string& root, const std::string& normRel) {
  if (root.empty() || normRel.empty()) return {};
  std::shared_ptr<const PolicyDeniedFn> fn;
  {
    auto& h = policyHolder();
    std::lock_guard lk(h.mu);
    fn = h.fn;
  }
  return fn ? (*fn)(root, normRel) : PolicyDenial{};
}

std::string policyDeniedReason(const std::string& root, const std::string& normRel) {
  return policyDenial(root, normRel).reason;
}

std::vector<std::string> projectReadExcludes(const std::string& root) {
  auto text = readFileCapped(settingsPath(root), 16 << 20);
  if (text.isOk()) {
    auto j = parseJSON(text.value());
    if (j.isOk() && j->is_object()) {
      auto it = j->find("exclude");
      if (it != j->end() && it->is_array()) {
        std::vector<std::string> out;
        bool ok = true;
        for (const auto& e : *it) {
          if (!e.is_string()) {
            ok = false;
            break;
          }
          out.push_back(e.get<std::string>());
        }
        if (ok) return out;
      }
    }
  }
  return defaultExcludes();
}

namespace {

// The content rules for the path as spelled: built-in, private folders, and
// (unless skipped) the settings' excludes, then the policy and the text.
PolicyDenial deniedSpelling(std::string_view root, std::string_view rel, bool excludes) {
  std::string norm = normalizeProtectedPath(rel);
  if (norm.empty()) return {};
  if (PolicyDenial builtIn = readDenyRuleDenial(norm); !builtIn.reason.empty()) return builtIn;
  std::string reason = privateFolderReason(root, rel);
  if (!reason.empty()) return reason;
  std::string r = trimmed(root);
  if (excludes && matchesExclude(projectReadExcludes(r), norm))
    return std::string("excluded by this project's settings.json");
  // The policy gets the relative path as spelled ("/" separators, cleaned):
  // it matches the canonical form itself and stats the file as spelled (a
  // size test), so normRel of PolicyDeniedFn is that cleaned spelling.
  const std::string spelled = cleanPath(toSlash(trimmed(rel)));
  PolicyDenial policy = policyDenial(r, spelled);
  if (!policy.reason.empty() || r.empty()) return policy;
  // Last the text: a key not named like one. Only a regular file is opened
  // (readFileHead), never one outside the root.
  if (std::optional<std::string> abs = containedPath(r, spelled)) {
    if (Result<std::string> head = readFileHead(*abs, kPrivateKeyHeadBytes))
      return privateKeyTextReason(*head);
  }
  return {};
}

// The read refusal for the path as spelled, else for the place it really
// lands.
PolicyDenial readDenial(std::string_view root, std::string_view rel) {
  PolicyDenial d = deniedSpelling(root, rel, true);
  if (!d.reason.empty()) return d;
  if (auto phys = physicalProjectRel(root, rel)) return deniedSpelling(root, *phys, true);
  return {};
}

}  // namespace

std::string readDeniedReasonSpelling(std::string_view root, std::string_view rel) {
  return deniedSpelling(root, rel, true).reason;
}

std::string secretDeniedReason(std::string_view root, std::string_view rel) {
  std::string reason = deniedSpelling(root, rel, false).reason;
  if (!reason.empty()) return reason;
  if (auto phys = physicalProjectRel(root, rel)) return deniedSpelling(root, *phys, false).reason;
  return std::string();
}

std::string privateKeyTextReason(std::string_view bytes) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  for (size_t at = bytes.find(kBegin); at != std::string_view::npos;
       at = bytes.find(kBegin, at + 1)) {
    std::string_view rest = bytes.substr(at + kBegin.size(), 80);
    size_t end = rest.find("-----");
    if (end == std::string_view::npos) continue;
    std::string_view label = rest.substr(0, end);
    if (label.find('\n') != std::string_view::npos) continue;
    if (label == "PRIVATE KEY" || label == "PGP PRIVATE KEY BLOCK" ||
        (label.size() > 12 && label.substr(label.size() - 12) == " PRIVATE KEY"))
      return kPrivateKeyTextReason;
  }
  return std::string();
}

std::string readDeniedReason(std::string_view root, std::string_view rel) {
  return readDenial(root, rel).reason;
}

std::string writeDeniedAsUnreadable(std::string_view op, std::string_view root,
                                    std::string_view rel, bool existingFile) {
  return writeDenial(op, root, rel, existingFile).text;
}

WriteDenial writeDenial(std::string_view op, std::string_view root, std::string_view rel,
                        bool existingFile) {
  const std::string name(brand::kName);
  if (!existingFile) {
    // A new file under a credential or key name would be one the agent could
    // never read back, and a place where secrets pile up out of sight.
    PolicyDenial denial = readDenyRuleDenial(rel);
    if (denial.reason.empty())
      if (auto phys = physicalProjectRel(root, rel)) denial = readDenyRuleDenial(*phys);
    if (denial.reason.empty()) return {};
    const std::string& reason = denial.reason;
    std::string out(op);
    out += ": " + normalizeProtectedPath(rel) + " cannot be created through " + name +
           " \xE2\x80\x94 its name makes it " + reason + ", and a file " + name +
           " will not show you is a file it will not let you write. Nothing was written. Keep "
           "secrets and keys out of the files agents write; the project's owner creates such a "
           "file in their own editor.";
    return {std::move(out), denial.code, denial.pattern};
  }
  PolicyDenial denial = readDenial(root, rel);
  if (denial.reason.empty() || denial.readsOnly) return {};
  const std::string& reason = denial.reason;
  std::string out(op);
  out +=
      ": " + normalizeProtectedPath(rel) + " cannot be modified or removed through " + name +
      " — it is " + reason + ", and a file " + name +
      " will not show you is a file it will not let you change. Nothing was read and nothing was "
      "written. If this file really has to change, the project's owner changes it in their own "
      "editor.";
  return {std::move(out), denial.code, denial.pattern};
}

std::string protectedFileReason(std::string_view path) {
  return protectedFileReasonFor(path, Writer::agent);
}

std::string protectedWriteRefusal(std::string_view root, std::string_view path) {
  return protectedWriteRefusalFor(root, path, Writer::agent);
}

std::string protectedFileReasonFor(std::string_view path, Writer who) {
  std::string norm = normalizeProtectedPath(path);
  if (norm.empty()) return std::string();
  for (const auto& rule : protectedFileRules()) {
    if (RE2::PartialMatch(norm, *rule.re)) return rule.reason;
  }
  if (who == Writer::person) return std::string();
  for (const auto& rule : hostConfigRules()) {
    if (RE2::PartialMatch(norm, *rule.re)) return rule.reason;
  }
  return std::string();
}

std::string protectedWriteRefusalFor(std::string_view root, std::string_view path, Writer who) {
  std::string reason = protectedFileReasonFor(path, who);
  std::string landed;
  if (reason.empty()) {
    if (auto phys = physicalProjectRel(root, path)) {
      reason = protectedFileReasonFor(*phys, who);
      if (!reason.empty()) landed = std::move(*phys);
    }
  }
  if (reason.empty()) return std::string();
  std::string out = "REFUSED: ";
  out += brand::kName;
  out += " will never let an agent write ";
  out += path;
  out += " \xE2\x80\x94 it is ";
  out += reason;
  if (!landed.empty()) {
    out += " (the path physically lands at ";
    out += landed;
    out += " once links inside the project are resolved)";
  }
  out += ". ";
  out +=
      "It would grant execution outside the project or let an agent authorise itself, so no "
      "answer from ";
  out +=
      "anyone unlocks it. Do the work in the source files instead, and if this file genuinely "
      "has to ";
  out += "change, tell the human exactly what to edit and why.";
  return out;
}

}  // namespace zv
