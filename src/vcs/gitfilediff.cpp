/*
 * Picks the one patch to show for a file. gitFileDiff checks the name and place of the file, then
 * fileDiffOf tries the uncommitted change, the untracked content and the history, and the first
 * source with text wins. Results pass through answer, which applies the size limit, and the text
 * is searched for a private key last. A git command that fails counts as having nothing to show,
 * so it leads to the next source and at worst to "none".
 */
#include "vcs/gitfilediff.h"

#include <sys/stat.h>

#include <charconv>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/pathguard.h"
#include "base/text.h"
#include "vcs/gitdeny.h"
#include "vcs/gitdir.h"
#include "vcs/gitrun.h"
#include "vcs/gitview.h"

namespace zv::vcs {
namespace {

GitFileDiffResult refuse(std::string reason, std::string msg) {
  GitFileDiffResult r;
  r.error = GitFileDiffError{std::move(reason), std::move(msg)};
  return r;
}

// Patches from all three sources come through here, so the size limit and the truncated flag are
// set in one place.
GitFileDiffResult answer(GitFileDiff d) {
  if (!d.diff.empty()) {
    CutPatch c = gitFileDiffCut(std::move(d.diff));
    d.diff = std::move(c.patch);
    d.truncated = c.cut;
  }
  GitFileDiffResult r;
  r.answer = std::move(d);
  return r;
}

GitFileDiffResult none(std::string reason) {
  GitFileDiff d;
  d.source = "none";
  d.reason = std::move(reason);
  return answer(std::move(d));
}

bool blank(std::string_view s) {
  return trimSpace(s).empty();
}

struct ListedCommit {
  std::string hash, subject;
  int64_t time = 0;
};

// Reads one "hash, 0x1f, time, 0x1f, subject" record per line and drops lines without both
// separators. With a 40-character hash and a ten-digit time, a is 40, b is 51 and the subject
// starts at 52.
std::vector<ListedCommit> listedCommits(std::string_view out) {
  std::vector<ListedCommit> list;
  size_t start = 0;
  // The "<=" allows for an empty rest after a final line feed; start is set to size + 1 after the
  // last line, which ends the loop.
  while (start <= out.size()) {
    size_t nl = out.find('\n', start);
    std::string_view line = trimSpace(
        out.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    start = nl == std::string_view::npos ? out.size() + 1 : nl + 1;
    size_t a = line.find('\x1f');
    if (a == std::string_view::npos) continue;
    size_t b = line.find('\x1f', a + 1);
    if (b == std::string_view::npos) continue;
    ListedCommit c;
    c.hash = std::string(line.substr(0, a));
    // The hash later becomes an argument of git show, so a record whose hash is not accepted is
    // dropped here.
    if (!safeGitRev(c.hash)) continue;
    std::string_view t = line.substr(a + 1, b - a - 1);
    std::from_chars(t.data(), t.data() + t.size(), c.time);
    c.subject = std::string(line.substr(b + 1));
    list.push_back(std::move(c));
  }
  return list;
}

// Declared here because gitFileDiff calls it before its definition. Both unnamed namespace blocks
// are the same namespace.
GitFileDiffResult fileDiffOf(const std::string& root, const std::string& file,
                             const std::string& path, const std::string& absPath,
                             std::optional<int64_t> moment);

}  // namespace

CutPatch gitFileDiffCut(std::string patch) {
  CutPatch c;
  if (patch.size() <= kGitFileDiffMaxBytes) {
    c.patch = std::move(patch);
    return c;
  }
  // The search starts at the last byte that may be kept. With a line feed at index 614390, the
  // first 614390 bytes remain. Without one, or with one only at index 0, which would leave
  // nothing, the cut is at the limit itself.
  size_t nl = patch.rfind('\n', kGitFileDiffMaxBytes - 1);
  patch.resize(nl == std::string::npos || nl == 0 ? kGitFileDiffMaxBytes : nl);
  c.patch = std::move(patch);
  c.cut = true;
  return c;
}

std::optional<std::string> gitNewFilePatch(const std::string& absPath, const std::string& rel) {
  struct stat sb;
  if (::stat(absPath.c_str(), &sb) != 0 || S_ISDIR(sb.st_mode)) return std::nullopt;
  if (static_cast<uint64_t>(sb.st_size) > kGitNewFileMaxBytes) return std::nullopt;
  // The limit is given again because the file can grow after the size check.
  Result<std::string> data = readFileCapped(absPath, kGitNewFileMaxBytes);
  // A NUL byte marks the content as not text. An empty file has no lines to show as added.
  if (!data || data->empty() || data->find('\0') != std::string::npos) return std::nullopt;
  std::string text;
  text.reserve(data->size());
  const std::string& raw = *data;
  for (size_t i = 0; i < raw.size(); ++i) {
    // Only a carriage return directly before a line feed is dropped; any other stays part of its
    // line.
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text += raw[i];
  }
  // Without this the split would add an empty last line: "a\nb\n" must give two lines, and so
  // "+1,2" in the patch header.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  // The views point into text, which must not change until the patch is built.
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  for (;;) {
    size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::string relSlash = rel;
  for (char& ch : relSlash)
    if (ch == '\\') ch = '/';
  std::string patch =
      "--- /dev/null\n+++ b/" + relSlash + "\n@@ -0,0 +1," + std::to_string(lines.size()) + " @@\n";
  for (std::string_view l : lines) {
    patch += '+';
    patch += l;
    patch += '\n';
  }
  return patch;
}

// Meant for a file gitNewFilePatch gave nothing for. It repeats the checks in the same order, so
// what is left over is "not_text", which also covers a file that could not be read.
std::string gitNewFileReason(const std::string& absPath) {
  struct stat sb;
  if (::stat(absPath.c_str(), &sb) != 0 || S_ISDIR(sb.st_mode)) return "not_found";
  if (static_cast<uint64_t>(sb.st_size) > kGitNewFileMaxBytes) return "too_large";
  if (sb.st_size == 0) return "";
  return "not_text";
}

std::string gitMissingReason(const std::string& absPath) {
  struct stat sb;
  return ::stat(absPath.c_str(), &sb) != 0 ? "not_found" : "";
}

GitFileDiffResult gitFileDiff(const std::string& root, const std::string& fileIn,
                              std::optional<int64_t> moment) {
  if (!gitIsRepo(root)) return refuse("no_git", "not a git repository");
  std::string file = fileIn;
  for (char& ch : file)
    if (ch == '\\') ch = '/';
  file = std::string(trimSpace(file));
  // The unsigned type matters: where char is signed, the bytes of UTF-8 names would be negative
  // and count as control characters.
  for (unsigned char ch : file)
    if (ch < 32 || ch == 127) return refuse("invalid_file", "invalid file");
  std::optional<std::string> abs = containedPath(root, file);
  if (!abs) return refuse("outside_project", "the file is outside the project");
  // From here on there are two names: file is relative to the project, path to the git folder.
  // With "app" set, app/main.go has the path main.go.
  auto [path, inside] = gitPathFromProject(root, file);
  if (!inside || path.empty() || path == ".")
    return refuse("outside_git", "the file is outside the git folder of this project");
  if (std::string why = gitFileDenied(root, file); !why.empty())
    return refuse("denied", gitDeniedText(file, why));
  // The patch comes back already cut, so the search below covers the text that would be sent.
  GitFileDiffResult shown = fileDiffOf(root, file, path, *abs, moment);
  // The text too: a key committed once under this name is not shown.
  if (!shown.error && !privateKeyTextReason(shown.answer.diff).empty())
    return refuse("denied", gitDeniedText(file, kPrivateKeyTextReason));
  return shown;
}

namespace {

GitFileDiffResult fileDiffOf(const std::string& root, const std::string& file,
                             const std::string& path, const std::string& absPath,
                             std::optional<int64_t> moment) {
  const std::string* abs = &absPath;

  // Comparing with HEAD covers staged and unstaged changes alike. The two --no options keep
  // configured diff and conversion programs out, and "--" keeps the path from being read as a
  // revision or option. Before the first commit HEAD does not resolve, and the next source is
  // tried.
  GitOut working =
      gitRun(root, {"diff", "--no-color", "--no-ext-diff", "--no-textconv", "HEAD", "--", path});
  if (working.ok() && !blank(working.output)) {
    GitFileDiff d;
    d.diff = std::move(working.output);
    d.source = "working";
    return answer(std::move(d));
  }
  // Ignored files are not listed, so they go on to the history.
  GitOut untracked = gitRun(root, {"ls-files", "--others", "--exclude-standard", "--", path});
  if (untracked.ok() && !blank(untracked.output)) {
    if (std::optional<std::string> patch = gitNewFilePatch(*abs, file)) {
      GitFileDiff d;
      d.diff = std::move(*patch);
      d.source = "new";
      return answer(std::move(d));
    }
    // An untracked file that cannot be shown ends here with its reason; the history is not tried.
    return none(gitNewFileReason(*abs));
  }
  GitOut log = gitRun(root, {"log", "HEAD", "--format=%H%x1f%ct%x1f%s", "-n",
                             std::to_string(kGitFileDiffHistory), "--", path});
  if (log.ok() && !blank(log.output)) {
    std::vector<ListedCommit> commits = listedCommits(log.output);
    if (!commits.empty()) {
      // The newest commit is the default and stays if none is late enough. For times 300, 200, 100
      // and moment 150, the loop ends on 200; for moment 400 it keeps 300.
      const ListedCommit* pick = &commits.front();
      if (moment) {
        // The list is newest first: the last one at or after the moment is the oldest such.
        for (const ListedCommit& c : commits)
          if (c.time >= *moment) pick = &c;
      }
      // The empty format leaves out the commit header, so the output is the patch alone and is
      // blank when there is none.
      GitOut show = gitRun(root, {"show", "--no-color", "--no-ext-diff", "--no-textconv",
                                  "--format=", "--patch", pick->hash, "--", path});
      if (show.ok() && !blank(show.output)) {
        GitFileDiff d;
        d.diff = std::move(show.output);
        d.source = "commit";
        d.commit = pick->hash;
        // Simply the first seven characters, not an abbreviation that git has checked to be
        // unique.
        d.shortHash = pick->hash.substr(0, 7);
        d.subject = pick->subject;
        d.commitTS = pick->time;
        return answer(std::move(d));
      }
    }
  }
  // An existing file without changes or history gets an empty reason; "not_found" is for one that
  // cannot be examined.
  return none(gitMissingReason(*abs));
}

}  // namespace

Json toJSON(const GitFileDiff& d) {
  Json j = Json::object();
  j["diff"] = d.diff;
  j["source"] = d.source;
  if (!d.commit.empty()) j["commit"] = d.commit;
  if (!d.shortHash.empty()) j["short"] = d.shortHash;
  if (!d.subject.empty()) j["subject"] = d.subject;
  if (d.commitTS != 0) j["commit_ts"] = d.commitTS;
  if (d.truncated) j["truncated"] = true;
  if (!d.reason.empty()) j["reason"] = d.reason;
  return j;
}

}  // namespace zv::vcs
