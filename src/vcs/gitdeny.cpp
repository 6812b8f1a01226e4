#include "vcs/gitdeny.h"

#include <vector>

#include "base/pathguard.h"
#include "base/text.h"
#include "vcs/gitdir.h"

namespace zv::vcs {
namespace {

bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// A path as git prints it: quotes taken off (C escapes are kept: a name
// that needs them is still judged by the text rule), a trailing tab cut.
std::string_view unquoted(std::string_view p) {
  if (size_t tab = p.find('\t'); tab != std::string_view::npos) p = p.substr(0, tab);
  if (p.size() >= 2 && p.front() == '"' && p.back() == '"') p = p.substr(1, p.size() - 2);
  return p;
}

// A path as git printed it, made project-relative: git's one-letter prefix
// ("a/", "b/", or the "c/", "w/", "i/" … of mnemonic prefixes) taken off
// when there is one, so a repository's own prefix settings cannot hide a
// name; every other spelling is read as it stands.
std::string printedPath(const std::string& root, std::string_view printed) {
  std::string_view p = unquoted(trimSpace(printed));
  if (p.size() > 2 && p[1] == '/' && p[0] >= 'a' && p[0] <= 'z') p = p.substr(2);
  return gitPathToProject(root, p);
}

// The reason for a path git printed: its project form, and the form as it
// stands (a name whose first folder has one letter); "" when neither is denied.
std::string printedDenied(const std::string& root, std::string_view printed, std::string* shown) {
  std::string_view p = unquoted(trimSpace(printed));
  if (p.empty() || p == "/dev/null") return std::string();
  const std::string rel = printedPath(root, p);
  std::string why = gitFileDenied(root, rel);
  if (why.empty()) why = gitFileDenied(root, gitPathToProject(root, p));
  if (!why.empty() && shown) *shown = rel;
  return why;
}

bool sectionStart(std::string_view line) {
  return startsWith(line, "diff --git ") || startsWith(line, "diff --cc ") ||
         startsWith(line, "diff --combined ");
}

struct Section {
  std::string_view text;
  std::string_view header;
};

// The reason a section may not be shown, and in *shown the name it is shown
// under: the denied path, else its "+++" side, else its "---" side, else the
// header as git wrote it.
std::string judge(const std::string& root, const Section& s, std::string* shown) {
  std::string why, named;
  std::string_view rest = s.text;
  bool body = false;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (startsWith(line, "@@")) body = true;
    if (body) continue;
    std::string_view path;
    bool plusLine = false;
    for (std::string_view tag :
         {"--- ", "+++ ", "rename from ", "rename to ", "copy from ", "copy to "}) {
      if (startsWith(line, tag)) {
        path = line.substr(tag.size());
        plusLine = tag == "+++ ";
      }
    }
    if (path.empty()) continue;
    if ((named.empty() || plusLine) && unquoted(path) != "/dev/null")
      named = printedPath(root, path);
    if (why.empty()) why = printedDenied(root, path, shown);
  }
  if (why.empty()) {
    // The header names both sides ("diff --git a/x b/x"); each half is tried.
    std::string_view h = s.header.substr(s.header.find(' ', 5) + 1);
    if (size_t mid = h.find(" b/"); mid != std::string_view::npos) {
      why = printedDenied(root, h.substr(0, mid), shown);
      if (why.empty()) why = printedDenied(root, h.substr(mid + 1), shown);
    } else {
      why = printedDenied(root, h, shown);
    }
  }
  if (why.empty()) why = privateKeyTextReason(s.text);
  if (shown->empty()) *shown = named.empty() ? std::string(s.header) : named;
  return why;
}

}  // namespace

std::string gitFileDenied(const std::string& root, const std::string& projectRel) {
  if (trimSpace(projectRel).empty()) return std::string();
  return secretDeniedReason(root, projectRel);
}

void markDeniedFiles(const std::string& root, std::vector<GitFile>& files) {
  for (GitFile& f : files) {
    // A rename prints "old -> new": both names count.
    std::string_view p = unquoted(f.path);
    size_t arrow = p.find(" -> ");
    std::string why = gitFileDenied(root, std::string(unquoted(p.substr(0, arrow))));
    if (why.empty() && arrow != std::string_view::npos)
      why = gitFileDenied(root, std::string(unquoted(p.substr(arrow + 4))));
    f.denied = why;
  }
}

std::string gitDeniedText(std::string_view path, std::string_view reason) {
  return std::string(path) + " is not shown: it is " + std::string(reason);
}

std::string screenPatch(const std::string& root, std::string_view patch) {
  std::vector<size_t> starts;
  for (size_t pos = 0; pos < patch.size();) {
    size_t nl = patch.find('\n', pos);
    size_t end = nl == std::string_view::npos ? patch.size() : nl + 1;
    if (sectionStart(patch.substr(pos, end - pos))) starts.push_back(pos);
    pos = end;
  }
  std::string out(patch.substr(0, starts.empty() ? patch.size() : starts.front()));
  for (size_t i = 0; i < starts.size(); ++i) {
    const size_t end = i + 1 < starts.size() ? starts[i + 1] : patch.size();
    std::string_view text = patch.substr(starts[i], end - starts[i]);
    Section s{text, text.substr(0, text.find('\n'))};
    std::string shown;
    std::string why = judge(root, s, &shown);
    if (why.empty()) {
      out.append(text);
      continue;
    }
    out.append(s.header);
    out += "\ndenied: ";
    out += gitDeniedText(shown, why);
    out += '\n';
  }
  return out;
}

}  // namespace zv::vcs
