/*
 * Keeps the marked block of a folder's memory files current. agentsBlockRefreshRoots drives a
 * pass: it reads the move aliases of each folder, creates a missing file after a move, then
 * refreshes the folder and its old folders. agentsBlockRefreshRoot does the disk work for one
 * folder and leaves the editing to agentsBlockRefreshText, which touches strings only. The stamp
 * and block text are computed once per process and shared by all callers. Failures surface only as
 * empty results or absent paths.
 */
#include "agents/agentsblock.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/version.h"
#include "knowledge/briefseams.h"
#include "platform/paths.h"
#include "projects/movedroots.h"
#include "projects/timeline.h"

namespace zv::agents {
namespace {

bool isMarker(std::string_view line, std::string_view marker) {
  return trimSpace(line) == marker;
}

// Drops the whole trailing run of CR and LF, so lines of either ending compare alike.
std::string stripLF(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
    s.pop_back();
  return s;
}

std::string trimLF(std::string_view s) {
  while (!s.empty() && s.front() == '\n')
    s.remove_prefix(1);
  while (!s.empty() && s.back() == '\n')
    s.remove_suffix(1);
  return std::string(s);
}

// With a null buffer realpath allocates the result, which must be freed here. An empty string
// means the path did not resolve, as with a dangling link.
std::string realPath(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return {};
  std::string out(r);
  std::free(r);
  return out;
}

}  // namespace

const std::string& agentsBlockStampNow() {
  // Allocated once and never destroyed, so the returned reference stays valid even while other
  // statics are torn down at exit.
  static const std::string* stamp =
      new std::string(knowledge::agentsBlockStamp(appVersion()));
  return *stamp;
}

const std::string& agentsBlockNow() {
  static const std::string* text = new std::string(knowledge::agentsBlockText(appVersion()));
  return *text;
}

BlockRefresh agentsBlockRefreshText(std::string_view content, std::string_view block) {
  BlockRefresh out{std::string(content), false};
  // A single CR LF anywhere makes every inserted line end in CR LF, even in a file of mixed
  // endings.
  const std::string eol = content.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::vector<std::string> lines;
  for (size_t at = 0; at < content.size();) {
    size_t nl = content.find('\n', at);
    // Each piece keeps its own line ending, so joining the pieces gives back the input byte for
    // byte.
    size_t end = nl == std::string_view::npos ? content.size() : nl + 1;
    lines.emplace_back(content.substr(at, end - at));
    at = end;
  }
  // lines.size() stands for "not found". Without a start marker the second search begins past the
  // end and finds nothing either.
  size_t start = lines.size(), stop = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (isMarker(lines[i], kAgentsBlockStart)) {
      start = i;
      break;
    }
  }
  for (size_t i = start + 1; i < lines.size(); ++i) {
    if (isMarker(lines[i], kAgentsBlockEnd)) {
      stop = i;
      break;
    }
  }
  if (start >= lines.size() || stop >= lines.size()) return out;
  std::string current;
  for (size_t i = start + 1; i < stop; ++i) {
    if (i > start + 1) current += '\n';
    current += stripLF(lines[i]);
  }
  std::string wanted(block);
  for (size_t at = 0; (at = wanted.find("\r\n", at)) != std::string::npos;)
    wanted.erase(at, 1);
  wanted = trimLF(wanted);
  // Line endings and blank lines at the block's edges do not count as a difference, so a CR LF
  // file holding the same text is not rewritten.
  if (trimLF(current) == wanted) return out;
  std::string next;
  for (size_t i = 0; i <= start; ++i)
    next += lines[i];
  if (next.empty() || next.back() != '\n') next += eol;
  // For "a\nb" the first round appends "a" and eol and moves at to 2; the second finds no line
  // feed, appends "b" and eol, and stops. The end marker thus starts on its own line.
  for (size_t at = 0;;) {
    size_t nl = wanted.find('\n', at);
    next += wanted.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    next += eol;
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  for (size_t i = stop; i < lines.size(); ++i)
    next += lines[i];
  out.content = std::move(next);
  out.changed = true;
  return out;
}

std::vector<std::string> agentsBlockRefreshRoot(const std::string& folder) {
  std::vector<std::string> written;
  if (trimSpace(folder).empty()) return written;
  const std::string realFolder = realPath(folder);
  if (realFolder.empty()) return written;
  std::set<std::string> done;  // real files already handled
  for (const char* name : {"AGENTS.md", "CLAUDE.md"}) {
    const std::string path = platform::joinPath(folder, name);
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) != 0) continue;
    // A link counts only when its real target lies inside the folder.
    const std::string real = realPath(path);
    if (real.empty() || !platform::pathIsUnder(real, realFolder)) continue;
    // Recorded before the read, so a second name for the same real file is skipped even when the
    // first attempt failed.
    if (!done.insert(real).second) continue;
    Result<std::string> content = readFileCapped(real, kAgentsBlockMaxFile);
    if (!content) continue;  // missing, a folder, not regular, too large, unreadable
    BlockRefresh r = agentsBlockRefreshText(*content, agentsBlockNow());
    if (!r.changed) continue;
    // The path reported is the one under the folder, not the link's real target.
    if (writeProjectFile(folder, name, r.content).isOk()) written.push_back(path);
  }
  return written;
}

MovedAliases agentsMovedAliases(const std::string& folder, SysTime now) {
  MovedAliases out;
  projects::movedRootsBackfill(now);
  std::vector<projects::MovedRoot> alive = projects::movedRootsAliveTo(folder, now);
  // Taken before the filter below, so movedHere can be true while oldFolders is empty.
  out.movedHere = !alive.empty();
  for (const projects::MovedRoot& a : alive) {
    std::string owner = projects::registeredProjectRoot(a.From);
    if (owner.empty() || projects::sameRootPath(owner, folder)) out.oldFolders.push_back(a.From);
  }
  return out;
}

std::string agentsBlockCreateAfterMove(const std::string& folder) {
  if (!dirExists(folder)) return {};
  for (const char* name : {"AGENTS.md", "CLAUDE.md"}) {
    struct stat st {};
    // lstat sees the link itself, so a dangling link also counts as an existing file. An error
    // other than ENOENT leaves the question open, and then nothing is created.
    if (::lstat(platform::joinPath(folder, name).c_str(), &st) == 0) return {};
    if (errno != ENOENT) return {};
  }
  const std::string content = std::string(kAgentsBlockStart) + "\n" + agentsBlockNow() + "\n" +
                              std::string(kAgentsBlockEnd) + "\n";
  if (!writeProjectFile(folder, "AGENTS.md", content).isOk()) return {};
  const std::string path = platform::joinPath(folder, "AGENTS.md");
  projects::Event ev;
  ev.Agent = "zorvane";
  ev.Kind = "system";
  ev.Action = "agents_md_created";
  ev.ObjectID = "AGENTS.md";
  ev.Summary = "AGENTS.md creato dopo lo spostamento (" + path + ")";
  projects::emitEventLocal(folder, std::move(ev));
  return path;
}

void agentsBlockRefreshRoots(const std::vector<std::string>& folders, SysTime now) {
  std::set<std::string> handled;
  const std::string& stamp = agentsBlockStampNow();
  for (const std::string& folder : folders) {
    const std::string key = projects::agentRootKey(folder);
    if (key.empty() || !handled.insert(key).second) continue;
    MovedAliases moved = agentsMovedAliases(folder, now);
    // Creation comes before the refresh, which then finds the new file's block already current and
    // does not log it a second time.
    if (moved.movedHere) {
      if (std::string made = agentsBlockCreateAfterMove(folder); !made.empty())
        logLine(fmt::format("agents-block: {} created after the move (Zorvane {})", made, stamp));
    }
    for (const std::string& p : agentsBlockRefreshRoot(folder))
      logLine(fmt::format("agents-block: {} updated to Zorvane {}", p, stamp));
    for (const std::string& old : moved.oldFolders) {
      // The set is shared with the outer loop: an old folder already handled is skipped here, and
      // one handled here is skipped if the list reaches it later.
      if (!handled.insert(projects::agentRootKey(old)).second) continue;
      for (const std::string& p : agentsBlockRefreshRoot(old))
        logLine(fmt::format("agents-block: {} (old folder of {}) updated to Zorvane {}", p, folder,
                            stamp));
    }
  }
}

}  // namespace zv::agents
