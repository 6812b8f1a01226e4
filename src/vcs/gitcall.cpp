#include "vcs/gitcall.h"

#include <sys/stat.h>

#include "base/http_iface.h"
#include "platform/process.h"

namespace zv::vcs {

// --- provisional until the runner lands ---
Result<std::string> gitRepoDir(const std::string& root) {
  return root;
}

bool gitIsRepo(const std::string& root) {
  struct stat sb;
  return ::stat((root + "/.git").c_str(), &sb) == 0;
}

bool safeGitRev(std::string_view s) {
  if (s.empty() || s[0] == '-') return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-' || c == '/';
    if (!ok) return false;
  }
  return true;
}

bool gitIsOwnershipRefusal(std::string_view t) {
  return t.find("dubious ownership") != std::string_view::npos ||
         t.find("safe.directory") != std::string_view::npos;
}

std::string gitPathToProject(const std::string&, const std::string& path) {
  return path;
}

std::pair<std::string, bool> gitPathFromProjectPair(const std::string&, const std::string& path) {
  return {path, true};
}

std::string gitOwnershipHintFor(const std::string&, const std::string& output) {
  return output;
}

void serveGitRun(web::Response& w, web::Request&, const std::string&) {
  writeErr(w, 501, "not implemented yet: git-run");
}

GitCall gitCall(const std::string& root, const std::vector<std::string>& args) {
  platform::ProcessSpec s;
  s.argv = {"git"};
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.workDir = root;
  s.mergeStderr = true;
  s.env = {{"GIT_TERMINAL_PROMPT", "0"}};
  s.timeout = std::chrono::seconds(10);
  GitCall c;
  auto r = platform::runProcess(s);
  if (!r.isOk()) {
    c.failed = true;
    c.errText = r.message();
    return c;
  }
  c.output = r.value().out;
  while (!c.output.empty() && (c.output.back() == '\n' || c.output.back() == '\r'))
    c.output.pop_back();
  if (!r.value().ok()) {
    c.failed = true;
    c.errText = "exit status " + std::to_string(r.value().exitCode);
  }
  return c;
}

}  // namespace zv::vcs
