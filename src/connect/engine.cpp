#include "connect/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "agents/hookstatus.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/text.h"
#include "connect/assets.h"
#include "platform/fdio.h"
#include "platform/paths.h"

namespace zv::connect {

namespace fs = std::filesystem;

namespace {

std::mutex& connectLock() {
  // Process-wide: it orders the writes of the agents' config files on disk.
  static std::mutex mu;
  return mu;
}

constexpr size_t kManifestMax = size_t{16} << 20;

constexpr std::string_view kVersionNote =
    "written by `zorvane connect`; refreshed at every Zorvane start. Do not edit: the next update "
    "overwrites it.";

Status errnoStatus(const std::string& step, int e) {
  StatusCode c = (e == EACCES || e == EPERM || e == EROFS) ? StatusCode::permissionDenied
                                                           : StatusCode::ioError;
  return Status::error(c, step + ": " + std::strerror(e));
}

// Creates path and its parents with mode 0755 (existing folders untouched).
Status makeDirsWithMode(const std::string& path, unsigned mode) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return Status::ok();
  fs::create_directories(path, ec);
  if (ec) return Status::error(StatusCode::ioError, "mkdir " + path + ": " + ec.message());
  ::chmod(path.c_str(), mode);
  return Status::ok();
}

// Whether something (a file, a folder, a link even dangling) is at path.
bool lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool isRealDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Deletes path without following links: a link goes as a link, a real
// folder with everything in it (links inside are removed, never followed).
void removeNoFollow(const std::string& path) {
  std::error_code ec;
  if (isRealDir(path))
    fs::remove_all(path, ec);
  else
    fs::remove(path, ec);
}

std::optional<std::string> readSmallFile(const std::string& path) {
  auto r = readFileCapped(path, kConnectFileMax);
  if (!r.isOk()) return std::nullopt;
  return std::move(*r);
}

std::string trimmed(std::string_view s) {
  return std::string(trimSpace(s));
}

Json fileRecJson(const connectFileRec& f) {
  Json j = Json::object();
  j["path"] = f.Path;
  j["kind"] = f.Kind;
  j["existed"] = f.Existed;
  if (!f.Backup.empty()) j["backup"] = f.Backup;
  j["sha"] = f.SHA;
  if (!f.Prev.empty()) j["prev"] = f.Prev;
  return j;
}

Json entryJson(const connectEntry& e) {
  Json j = Json::object();
  j["provider"] = e.Provider;
  j["scope"] = e.Scope;
  if (!e.Root.empty()) j["root"] = e.Root;
  j["app_version"] = e.App;
  j["assets"] = e.Assets;
  j["port"] = e.Port;
  if (!e.Bash.empty()) j["bash"] = e.Bash;
  j["at"] = formatRFC3339Nano(e.At);
  Json files = Json::array();
  for (const auto& f : e.Files)
    files.push_back(fileRecJson(f));
  j["files"] = std::move(files);
  if (!e.Skills.empty()) j["skills"] = e.Skills;
  return j;
}

std::string memberText(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

connectEntry entryFromJson(const Json& j) {
  connectEntry e;
  if (!j.is_object()) return e;
  e.Provider = memberText(j, "provider");
  e.Scope = memberText(j, "scope");
  e.Root = memberText(j, "root");
  e.App = memberText(j, "app_version");
  e.Assets = memberText(j, "assets");
  e.Port = memberText(j, "port");
  e.Bash = memberText(j, "bash");
  if (auto t = parseRFC3339(memberText(j, "at")); t.isOk()) e.At = *t;
  if (auto it = j.find("files"); it != j.end() && it->is_array()) {
    for (const auto& f : *it) {
      if (!f.is_object()) continue;
      connectFileRec r;
      r.Path = memberText(f, "path");
      r.Kind = memberText(f, "kind");
      if (auto ex = f.find("existed"); ex != f.end() && ex->is_boolean())
        r.Existed = ex->get<bool>();
      r.Backup = memberText(f, "backup");
      r.SHA = memberText(f, "sha");
      r.Prev = memberText(f, "prev");
      e.Files.push_back(std::move(r));
    }
  }
  if (auto it = j.find("skills"); it != j.end() && it->is_array())
    for (const auto& s : *it)
      if (s.is_string()) e.Skills.push_back(s.get<std::string>());
  return e;
}

connectFileRec* findRec(std::vector<connectFileRec>& recs, const std::string& path,
                        const std::string& kind) {
  for (auto& r : recs)
    if (r.Path == path && r.Kind == kind) return &r;
  return nullptr;
}

const connectFileRec* findRecC(const std::vector<connectFileRec>& recs, const std::string& path,
                               const std::string& kind) {
  for (const auto& r : recs)
    if (r.Path == path && r.Kind == kind) return &r;
  return nullptr;
}

bool sameFileRecs(const std::vector<connectFileRec>& recs, const std::string& path,
                  const std::string& sha) {
  for (const auto& r : recs)
    if (r.Path == path && r.SHA != sha) return false;
  return true;
}

std::string scriptsDir(const connectEnv& env) {
  return connectJoin(connectHooksDir(env), "scripts");
}

std::string versionPath(const connectEnv& env) {
  return connectJoin(connectHooksDir(env), "VERSION");
}

// Script assets as (name below scripts/, asset name).
std::vector<std::pair<std::string, std::string>> scriptAssets() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& name : connectAssetList("scripts"))
    out.emplace_back(name.substr(std::string_view("scripts/").size()), name);
  return out;
}

std::string skillMarker(const std::string& skillDir) {
  return connectJoin(skillDir, ".zorvane-connect");
}

}  // namespace

Json connectManifestJson(const connectManifest& m) {
  Json j = Json::object();
  j["format"] = m.Format;
  Json entries = Json::object();
  for (const auto& [k, e] : m.Entries)
    entries[k] = entryJson(e);
  j["entries"] = std::move(entries);
  return j;
}

connectManifest connectManifestFromJson(const Json& j) {
  connectManifest m;
  if (!j.is_object()) return m;
  if (auto it = j.find("format"); it != j.end() && it->is_number_integer())
    m.Format = it->get<int>();
  if (auto it = j.find("entries"); it != j.end() && it->is_object())
    for (const auto& [k, v] : it->items())
      m.Entries[k] = entryFromJson(v);
  return m;
}

Json connectResultJson(const connectResult& r) {
  Json j = Json::object();
  j["provider"] = r.Provider;
  j["label"] = r.Label;
  j["scope"] = r.Scope;
  if (!r.Root.empty()) j["root"] = r.Root;
  if (r.DryRun) j["dry_run"] = true;
  if (r.Remove) j["remove"] = true;
  j["changed"] = r.Changed;
  Json steps = Json::array();
  for (const auto& s : r.Steps)
    steps.push_back({{"file", s.File}, {"action", s.Action}, {"what", s.What}});
  j["steps"] = std::move(steps);
  if (!r.Notes.empty()) j["notes"] = r.Notes;
  if (!r.Backups.empty()) j["backups"] = r.Backups;
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

Json connectResultsJson(const std::vector<connectResult>& rs) {
  if (rs.empty()) return Json(nullptr);
  Json a = Json::array();
  for (const auto& r : rs)
    a.push_back(connectResultJson(r));
  return a;
}

std::string connectProviderLabel(std::string_view provider) {
  if (provider == "claude-code") return "Claude Code";
  if (provider == "codex") return "Codex";
  if (provider == "gemini") return "Gemini CLI";
  if (provider == "cursor") return "Cursor";
  return std::string(provider);
}

bool connectHasHooks(std::string_view provider) {
  return provider != "cursor";
}

bool connectHasSkills(std::string_view provider) {
  return provider == "claude-code";
}

std::string connectManifestPath(const connectEnv& env) {
  return connectJoin(env.home, ".zorvane/connect.json");
}

std::string connectHooksDir(const connectEnv& env) {
  return connectJoin(env.home, ".zorvane/hooks");
}

std::string connectEntryKey(const std::string& provider, const std::string& scope,
                            const std::string& root) {
  if (scope == "project") return provider + "|project|" + connectCleanRoot(root);
  return provider + "|user";
}

std::string connectCleanRoot(const std::string& root) {
  if (root.empty()) return root;
  std::string abs = root;
  if (!platform::isAbsPath(abs)) {
    std::error_code ec;
    auto a = fs::absolute(abs, ec);
    if (!ec) abs = a.string();
  }
  return platform::cleanPath(abs);
}

connectManifest connectLoadManifest(const connectEnv& env) {
  connectManifest m;
  auto text = readFileCapped(connectManifestPath(env), kManifestMax);
  if (!text.isOk()) return m;
  // What decodes stays: an entry that does not decode is dropped alone.
  Json j = Json::parse(*text, nullptr, false);
  if (j.is_discarded()) return m;
  return connectManifestFromJson(j);
}

Status connectSaveManifest(const connectManifest& m, const connectEnv& env) {
  std::string path = connectManifestPath(env);
  if (m.Entries.empty()) {
    if (lexists(path) && ::unlink(path.c_str()) != 0 && errno != ENOENT)
      return errnoStatus("remove " + path, errno);
    return Status::ok();
  }
  return connectWriteFile(path, encodeJSONIndent(connectManifestJson(m), 2) + "\n", 0600);
}

std::string connectSHA(std::string_view bytes) {
  return sha256Hex(bytes).substr(0, 16);
}

Status connectWriteFile(const std::string& path, std::string_view bytes, unsigned mode) {
  std::string dir = platform::dirName(path);
  if (auto s = makeDirsWithMode(dir, 0755); !s.isOk()) return s;
  unsigned perm = mode & 07777;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) perm = st.st_mode & 07777;
  std::string tmpl = connectJoin(dir, "." + platform::baseName(path) + ".zorvane-XXXXXX");
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return errnoStatus("create temporary file in " + dir, errno);
  std::string tmp(name.data());
  int werr = platform::writeAllFd(fd, bytes);
  if (werr != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return errnoStatus("write " + tmp, werr);
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return errnoStatus("close " + tmp, e);
  }
  ::chmod(tmp.c_str(), perm);  // a failed permission change is not an error
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return errnoStatus("rename " + tmp, e);
  }
  return Status::ok();
}

std::string connectBackupPath(const std::string& stamp, const std::string& provider,
                              const std::string& path, const connectEnv& env) {
  std::string flat;
  for (char c : platform::cleanPath(path)) {
    if (c == ':') continue;
    flat += (c == '/' || c == '\\') ? '_' : c;
  }
  size_t lead = flat.find_first_not_of('_');
  flat = lead == std::string::npos ? std::string() : flat.substr(lead);
  return connectJoin(connectJoin(connectJoin(env.home, ".zorvane/backups/" + stamp), provider),
                     flat);
}

Result<std::string> connectBackup(const std::string& stamp, const std::string& provider,
                                  const std::string& path, std::string_view bytes,
                                  const connectEnv& env) {
  std::string dst = connectBackupPath(stamp, provider, path, env);
  if (lexists(dst)) return dst;
  std::string dir = platform::dirName(dst);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return Status::error(StatusCode::ioError, "mkdir " + dir + ": " + ec.message());
  }
  // The backup folders of this run are private.
  for (std::string d = dir; d.size() > connectJoin(env.home, ".zorvane").size();
       d = platform::dirName(d))
    ::chmod(d.c_str(), 0700);
  if (auto s = connectWriteFile(dst, bytes, 0600); !s.isOk()) return s;
  return dst;
}

Result<jObjRef> connectReadJSON(const std::string& path) {
  auto text = readFileCapped(path, kConnectFileMax);
  if (!text.isOk()) return text.status();
  return jParse(*text);
}

std::string connectStamp(const connectEnv& env) {
  SysTime now = env.now ? env.now() : nowTime();
  return formatLocal(now, "%Y%m%d-%H%M%S");
}

bool connectScriptsCurrent(const connectEnv& env) {
  auto v = readSmallFile(versionPath(env));
  if (!v) return false;
  if (trimmed(firstLine(*v)) != connectAssetsHash()) return false;
  for (const auto& [rel, asset] : scriptAssets()) {
    struct stat st {};
    if (::stat(connectJoin(scriptsDir(env), rel).c_str(), &st) != 0) return false;
  }
  return true;
}

Result<connectStep> connectInstallScripts(bool dryRun, const connectEnv& env) {
  const std::string hash = connectAssetsHash();
  connectStep step{scriptsDir(env), "", "hook scripts (" + hash + ")"};
  bool current = connectScriptsCurrent(env);
  if (current)
    step.Action = "unchanged";
  else if (!isRealDir(scriptsDir(env)))
    step.Action = "create";
  else
    step.Action = "update";
  if (current || dryRun) return step;
  for (const auto& [rel, asset] : scriptAssets()) {
    auto content = connectAssetRead(asset);
    if (!content.isOk()) return content.status();
    std::string dst = connectJoin(scriptsDir(env), rel);
    if (auto s = connectWriteFile(dst, *content, 0755); !s.isOk()) return s;
    ::chmod(dst.c_str(), 0755);
  }
  std::string version = hash + "\n" + env.version + "\n" + std::string(kVersionNote) + "\n";
  if (auto s = connectWriteFile(versionPath(env), version, 0644); !s.isOk()) return s;
  return step;
}

std::vector<std::string> connectSkillDirs() {
  std::vector<std::string> out;
  for (const auto& name : connectAssetList("skills")) {
    auto first = name.find('/');
    auto second = first == std::string::npos ? first : name.find('/', first + 1);
    if (second == std::string::npos) continue;
    std::string dir = name.substr(first + 1, second - first - 1);
    if (std::find(out.begin(), out.end(), dir) == out.end()) out.push_back(dir);
  }
  return out;
}

std::string connectSkillName(const std::string& dir) {
  return hasPrefix(dir, "zorvane-") ? dir : "zorvane-" + dir;
}

bool connectSkillsCurrent(const std::string& scope, const std::string& root,
                          const connectEnv& env) {
  const std::string base = connectSkillsDir(scope, root, env);
  const std::string hash = connectAssetsHash();
  for (const auto& dir : connectSkillDirs()) {
    auto m = readSmallFile(skillMarker(connectJoin(base, connectSkillName(dir))));
    if (!m || trimmed(*m) != hash) return false;
  }
  return true;
}

std::string connectSkillBody(std::string_view content, const std::string& name) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (true) {
    size_t nl = content.find('\n', at);
    if (nl == std::string_view::npos) {
      lines.emplace_back(content.substr(at));
      break;
    }
    lines.emplace_back(content.substr(at, nl - at));
    at = nl + 1;
  }
  if (!lines.empty() && trimSpace(lines[0]) == "---") {
    for (size_t i = 1; i < lines.size(); ++i) {
      if (trimSpace(lines[i]) == "---") break;
      if (hasPrefix(lines[i], "name:")) {
        lines[i] = "name: " + name;
        break;
      }
    }
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

connectSkillsOut connectInstallSkills(const std::string& scope, const std::string& root,
                                      bool dryRun, const connectEnv& env) {
  connectSkillsOut out;
  const std::string base = connectSkillsDir(scope, root, env);
  const std::string hash = connectAssetsHash();
  for (const auto& dir : connectSkillDirs()) {
    const std::string name = connectSkillName(dir);
    const std::string folder = connectJoin(base, name);
    connectStep step{folder, "", "skill " + name};
    auto marker = readSmallFile(skillMarker(folder));
    if (marker && trimmed(*marker) == hash) {
      step.Action = "unchanged";
    } else if (!marker && lexists(folder)) {
      step.Action = "skip";
      out.steps.push_back(step);
      out.notes.push_back("skill folder " + folder + " exists and is not Zorvane's: left as it is");
      continue;
    } else {
      step.Action = marker ? "update" : "create";
    }
    out.steps.push_back(step);
    out.names.push_back(name);
    if (dryRun || step.Action == "unchanged") continue;
    const std::string prefix = "skills/" + dir + "/";
    for (const auto& asset : connectAssetList("skills/" + dir)) {
      auto content = connectAssetRead(asset);
      if (!content.isOk()) {
        out.err = content.status();
        return out;
      }
      std::string rel = asset.substr(prefix.size());
      std::string bytes = rel == "SKILL.md" ? connectSkillBody(*content, name) : *content;
      if (auto s = connectWriteFile(connectJoin(folder, rel), bytes, 0644); !s.isOk()) {
        out.err = s;
        return out;
      }
    }
    if (auto s = connectWriteFile(skillMarker(folder), hash + "\n", 0644); !s.isOk()) {
      out.err = s;
      return out;
    }
  }
  return out;
}

std::vector<connectStep> connectRemoveSkills(const std::string& scope, const std::string& root,
                                             bool dryRun, const connectEnv& env) {
  std::vector<connectStep> steps;
  const std::string base = connectSkillsDir(scope, root, env);
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string folder = connectJoin(base, name);
    if (!hasPrefix(name, "zorvane-") || !isRealDir(folder)) continue;
    if (!lexists(skillMarker(folder))) continue;
    steps.push_back({folder, "remove", "skill " + name});
    if (!dryRun) removeNoFollow(folder);
  }
  return steps;
}

bool connectStepsChanged(const std::vector<connectStep>& steps) {
  for (const auto& s : steps)
    if (s.Action != "unchanged" && s.Action != "skip") return true;
  return false;
}

void connectAppendUnique(std::vector<std::string>& list, const std::string& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

void connectRemoveTargets(const std::string& provider, const std::vector<connectTarget>& targets,
                          const connectEntry* entry, const std::string& stamp, connectResult& res,
                          const connectEnv& env) {
  std::set<std::string> handled;
  static const std::vector<connectFileRec> none;
  const auto& recs = entry ? entry->Files : none;
  for (const auto& t : targets) {
    connectStep step{t.Path, "", t.What};
    bool exists = lexists(t.Path);
    std::string cur;
    if (exists) {
      auto r = readSmallFile(t.Path);
      if (!r) {
        step.Action = "unchanged";
        res.Steps.push_back(step);
        continue;
      }
      cur = std::move(*r);
    }
    const connectFileRec* rec = findRecC(recs, t.Path, t.Kind);
    if (rec && exists && !handled.count(t.Path)) {
      std::string sha = connectSHA(cur);
      if (sha == rec->SHA && sameFileRecs(recs, t.Path, sha)) {
        if (!rec->Existed) {
          step.Action = "remove";
          step.What = t.What + " (the file did not exist before Zorvane)";
          handled.insert(t.Path);
          res.Steps.push_back(step);
          if (!res.DryRun) removeNoFollow(t.Path);
          continue;
        }
        if (!rec->Backup.empty()) {
          if (auto b = readSmallFile(rec->Backup)) {
            step.Action = "restore";
            step.What = t.What + " (backup " + rec->Backup + ")";
            handled.insert(t.Path);
            res.Steps.push_back(step);
            if (!res.DryRun) {
              if (auto s = connectWriteFile(t.Path, *b, 0644); !s.isOk()) {
                res.Error = t.Path + ": " + s.message();
                return;
              }
            }
            continue;
          }
        }
      }
    }
    if (handled.count(t.Path)) continue;
    std::string prev = rec ? rec->Prev : std::string();
    auto tr = transform(t, cur, true, prev, rec == nullptr);
    if (!tr.isOk()) {
      step.Action = "skip";
      res.Steps.push_back(step);
      res.Notes.push_back(tr.status().message());
      continue;
    }
    if (tr->bytes == cur) {
      step.Action = "unchanged";
      res.Steps.push_back(step);
      continue;
    }
    step.Action = "remove";
    res.Steps.push_back(step);
    if (res.DryRun) continue;
    auto b = connectBackup(stamp, provider, t.Path, cur, env);
    if (!b.isOk()) {
      res.Error = "backup of " + t.Path + ": " + b.status().message();
      return;
    }
    connectAppendUnique(res.Backups, *b);
    if (auto s = connectWriteFile(t.Path, tr->bytes, 0644); !s.isOk()) {
      res.Error = t.Path + ": " + s.message();
      return;
    }
  }
}

connectResult connectOne(const std::string& provider, const std::string& scopeIn,
                         const std::string& root, bool dryRun, bool remove, const connectEnv& env) {
  std::lock_guard lk(connectLock());
  connectResult res;
  res.Provider = provider;
  res.Label = connectProviderLabel(provider);
  res.Scope = scopeIn.empty() ? "user" : scopeIn;
  res.DryRun = dryRun;
  res.Remove = remove;
  if (res.Scope == "project") {
    std::string clean = connectCleanRoot(root);
    if (root.empty() || !connectIsDir(clean)) {
      res.Error = "project scope needs an existing project folder (--project <root>)";
      return res;
    }
    res.Root = clean;
  }
  if (env.home.empty()) {
    res.Error = "no home folder";
    return res;
  }
  connectBash bash = connectFindBash(env);
  auto targets = connectTargets(provider, res.Scope, res.Root, env, bash);
  if (!targets.isOk()) {
    res.Error = targets.status().message();
    return res;
  }
  connectManifest man = connectLoadManifest(env);
  const std::string key = connectEntryKey(provider, res.Scope, res.Root);
  const connectEntry* recorded = nullptr;
  if (auto it = man.Entries.find(key); it != man.Entries.end()) recorded = &it->second;
  const std::string stamp = connectStamp(env);
  const std::string hooksDir = connectHooksDir(env);

  if (remove) {
    connectRemoveTargets(provider, *targets, recorded, stamp, res, env);
    if (res.Error.empty() && connectHasSkills(provider))
      for (auto& s : connectRemoveSkills(res.Scope, res.Root, dryRun, env))
        res.Steps.push_back(std::move(s));
    if (res.Error.empty()) {
      bool last = man.Entries.empty() || (man.Entries.size() == 1 && recorded);
      if (!dryRun) {
        man.Entries.erase(key);
        if (man.Entries.empty() && isRealDir(hooksDir)) {
          res.Steps.push_back(
              {hooksDir, "remove", "hook scripts (no provider connected any more)"});
          removeNoFollow(hooksDir);
        }
        if (auto s = connectSaveManifest(man, env); !s.isOk()) res.Error = s.message();
      } else if (last && isRealDir(hooksDir)) {
        res.Steps.push_back({hooksDir, "remove", "hook scripts (no provider connected any more)"});
      }
    }
    res.Changed = connectStepsChanged(res.Steps);
    return res;
  }

  if (!bash.Warning.empty() && provider != "cursor") res.Notes.push_back("bash: " + bash.Warning);
  if (provider == "claude-code") {
    auto plugins = connectClaudePlugin(env);
    if (!plugins.empty()) {
      std::string joined;
      for (size_t i = 0; i < plugins.size(); ++i)
        joined += (i ? "; " : "") + plugins[i];
      res.Notes.push_back("the Zorvane plugin is also active (" + joined + "). " +
                          agents::kHooksFixText);
    }
  }
  if (connectHasHooks(provider)) {
    auto step = connectInstallScripts(dryRun, env);
    if (!step.isOk()) {
      res.Error = step.status().message();
      res.Changed = connectStepsChanged(res.Steps);
      return res;
    }
    res.Steps.push_back(*step);
  }
  connectEntry ne;
  ne.Provider = provider;
  ne.Scope = res.Scope;
  ne.Root = res.Root;
  ne.App = env.version;
  ne.Assets = connectAssetsHash();
  ne.Port = env.port;
  ne.Bash = bash.Path;
  ne.At = env.now ? env.now() : nowTime();
  if (recorded) ne.Files = recorded->Files;
  std::map<std::string, std::string> written;  // path -> sha of what this run left
  auto fail = [&](std::string err) {
    res.Error = std::move(err);
    res.Changed = connectStepsChanged(res.Steps);
    return res;
  };
  for (const auto& t : *targets) {
    connectFileRec* rec = findRec(ne.Files, t.Path, t.Kind);
    std::string prev = rec ? rec->Prev : std::string();
    bool existed = lexists(t.Path);
    std::string old;
    if (existed) {
      if (auto r = readSmallFile(t.Path)) old = std::move(*r);
    }
    auto tr = transformFile(t, false, prev, rec == nullptr);
    connectStep step{t.Path, "", t.What};
    if (!tr.isOk()) {
      step.Action = "skip";
      res.Steps.push_back(step);
      res.Notes.push_back(tr.status().message());
      continue;
    }
    if (!tr->note.empty()) res.Notes.push_back(tr->note);
    if (existed && tr->bytes == old)
      step.Action = "unchanged";
    else
      step.Action = existed ? "update" : "create";
    res.Steps.push_back(step);
    if (dryRun) continue;
    std::string oldSHA = connectSHA(old);
    auto w = written.find(t.Path);
    bool sameAsThisRun = w != written.end() && w->second == oldSHA;
    if (!sameAsThisRun)
      for (auto& r : ne.Files)
        if (r.Path == t.Path && r.SHA != oldSHA) r.Backup.clear();
    std::string backup;
    if (step.Action != "unchanged") {
      if (existed) {
        auto b = connectBackup(stamp, provider, t.Path, old, env);
        if (!b.isOk()) return fail("backup of " + t.Path + ": " + b.status().message());
        backup = *b;
        connectAppendUnique(res.Backups, backup);
      }
      if (auto s = connectWriteFile(t.Path, tr->bytes, 0644); !s.isOk())
        return fail(t.Path + ": " + s.message());
    }
    if (!rec) {
      connectFileRec nr{t.Path, t.Kind, existed, backup, "", ""};
      if (w != written.end()) {
        for (const auto& r : ne.Files)
          if (r.Path == t.Path) {
            nr.Existed = r.Existed;
            nr.Backup = r.Backup;
            break;
          }
      }
      ne.Files.push_back(std::move(nr));
      rec = &ne.Files.back();
    }
    rec->Prev = prev;
    written[t.Path] = connectSHA(tr->bytes);
  }
  for (auto& r : ne.Files)
    if (auto it = written.find(r.Path); it != written.end()) r.SHA = it->second;
  if (connectHasSkills(provider)) {
    auto sk = connectInstallSkills(res.Scope, res.Root, dryRun, env);
    for (auto& s : sk.steps)
      res.Steps.push_back(std::move(s));
    for (auto& n : sk.notes)
      res.Notes.push_back(std::move(n));
    ne.Skills = sk.names;
    if (!sk.err.isOk()) return fail(sk.err.message());
  }
  res.Changed = connectStepsChanged(res.Steps);
  if (!dryRun) {
    man.Entries[key] = std::move(ne);
    if (auto s = connectSaveManifest(man, env); !s.isOk()) res.Error = s.message();
  }
  return res;
}

}  // namespace zv::connect
