/*
 * Starts git as a child process and turns its end into an output and a Status. gitRun and
 * gitRunBare go through gitRunEnv, which resolves the git folder, calls gitRunIn and swaps an
 * ownership refusal for a hint. gitRun also asks gitNonInteractiveEnv for extra variables, which
 * may need one earlier git run to read core.sshCommand; that flag is cached per folder. The
 * remaining functions check folders and revisions and build error and hint texts.
 */
#include "vcs/gitrun.h"

#include <stdlib.h>

#include <map>
#include <mutex>
#include <utility>

#include "base/brand.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "projects/services.h"
#include "vcs/gitdir.h"

namespace zv::vcs {

namespace {

// This text must stay part of the hint: gitOwnershipHint looks for it to tell a finished hint from
// a fresh refusal by git.
constexpr std::string_view kHintMark = "git's safe.directory protection blocks every command";

// Whether each git folder names its own ssh command, as found in this run (in
// its services object).
struct SSHCache {
  std::mutex mu;                                   // held across the one git lookup
  std::map<std::string, bool, std::less<>> byDir;  // guarded by mu
};

bool envSet(const char* name) {
  const char* v = ::getenv(name);
  return v && *v;
}

std::string limitText(std::chrono::milliseconds limit) {
  const long long ms = limit.count();
  // 10000 ms reads "10s"; 1500 ms is no whole number of seconds and reads "1500ms".
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

std::string trimTrailingCRLF(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
    s.pop_back();
  return s;
}

}  // namespace

GitOut gitRunIn(const std::string& workDir, std::chrono::milliseconds limit,
                const std::vector<std::string>& extra, const std::vector<std::string>& args,
                std::optional<std::string> stdinBytes) {
  platform::ProcessSpec spec;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back("git");
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.workDir = workDir;
  spec.inheritEnv = true;
  for (const std::string& e : extra) {
    // Split at the first "=", so "GIT_SSH_COMMAND=ssh -o BatchMode=yes" keeps the second one in
    // its value. An entry with no "=" or no name is skipped.
    size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    spec.env.emplace_back(e.substr(0, eq), e.substr(eq + 1));
  }
  spec.stdinMode = platform::StreamMode::Null;
  spec.stdinBytes = std::move(stdinBytes);
  spec.stdoutMode = platform::StreamMode::Capture;
  spec.mergeStderr = true;
  spec.timeout = limit;

  Result<platform::ProcessResult> run = platform::runProcess(spec);
  if (!run) {
    // git could not start: the start failure is the error, the output empty.
    return GitOut{"", run.status()};
  }
  std::string out = trimTrailingCRLF(std::move(run->out));
  Status err;
  // Asked before the exit code, since a child killed at the limit would otherwise read as a plain
  // failure and lose the timeout status.
  if (run->timedOut) {
    err = Status::timeout("killed after the time limit of " + limitText(limit));
  } else if (run->cancelled) {
    err = Status::error("cancelled");
  } else if (run->exitCode != 0) {
    // A negative exit code stands for a child ended by a signal.
    err = run->exitCode >= 0 ? Status::error("exit status " + std::to_string(run->exitCode))
                             : Status::error("killed by signal " + std::to_string(run->signal));
  }
  return GitOut{std::move(out), err};
}

GitOut gitRunEnv(const std::string& root, std::chrono::milliseconds limit,
                 const std::vector<std::string>& extra, const std::vector<std::string>& args) {
  Result<std::string> dir = gitRepoDir(root);
  if (!dir) return GitOut{dir.message(), dir.status()};
  GitOut got = gitRunIn(*dir, limit, extra, args);
  if (got.ok()) return got;
  std::string hint = gitOwnershipHint(*dir, got.output);
  // The text alone changes; the error stays, for example "exit status 128".
  if (!hint.empty()) got.output = std::move(hint);
  return got;
}

GitOut gitRun(const std::string& root, const std::vector<std::string>& args) {
  return gitRunEnv(root, kGitTimeLimit, gitNonInteractiveEnv(root), args);
}

GitOut gitRunBare(const std::string& root, const std::vector<std::string>& args) {
  return gitRunEnv(root, kGitTimeLimit, {}, args);
}

std::vector<std::string> gitNonInteractiveEnv(const std::string& root) {
  std::vector<std::string> env;
  if (!envSet("GIT_TERMINAL_PROMPT")) env.push_back("GIT_TERMINAL_PROMPT=0");
  // The two environment checks come first and spare the lookup, which may start git.
  if (!envSet("GIT_SSH_COMMAND") && !envSet("GIT_SSH") && !gitRepoHasOwnSSHCommand(root))
    env.push_back("GIT_SSH_COMMAND=ssh -o BatchMode=yes -o ConnectTimeout=20");
  return env;
}

std::vector<std::string> p43GitConfigEnv(std::string_view extraHeader) {
  if (extraHeader.empty()) return {};
  return {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=http.extraHeader",
          "GIT_CONFIG_VALUE_0=" + std::string(extraHeader)};
}

bool gitRepoHasOwnSSHCommand(const std::string& root) {
  Result<std::string> dir = gitRepoDir(root);
  // Returns before the cache, so an unusable folder leaves no entry and is looked at again next
  // time.
  if (!dir) return false;
  SSHCache& c = projects::services().state<SSHCache>();
  std::lock_guard lk(c.mu);
  auto& m = c.byDir;
  if (auto it = m.find(*dir); it != m.end()) return it->second;
  // This must not be gitRun: that could go through gitNonInteractiveEnv, come back here and lock
  // the held mutex a second time.
  GitOut got = gitRunBare(root, {"config", "--get", "core.sshCommand"});
  // Git exits with 1 when the key is not set, so a failed run and an empty value both mean no own
  // command.
  bool own = got.ok() && !trimSpace(got.output).empty();
  m[*dir] = own;
  return own;
}

bool gitIsRepo(const std::string& root) {
  Result<std::string> dir = gitRepoDir(root);
  return dir && pathExists(*dir + "/.git");
}

bool safeGitRev(std::string_view s) {
  // A leading "-" would let git read the name as an option.
  if (s.empty() || s.front() == '-') return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-' || c == '/';
    if (!ok) return false;
  }
  return true;
}

std::string gitErrText(std::string_view output, const Status& err) {
  std::string_view t = trimSpace(output);
  if (!t.empty()) return std::string(t);
  if (!err.isOk() && !err.message().empty()) return err.message();
  return "unknown git error";
}

bool gitIsOwnershipRefusal(std::string_view text) {
  return text.find("dubious ownership") != std::string_view::npos ||
         text.find("safe.directory") != std::string_view::npos;
}

std::string gitSafeDirectoryPath(std::string_view folder) {
  // "/srv/a//b/" becomes "/srv/a/b"; "C:\Work Space\app" becomes "C:/Work Space/app" in double
  // quotes, so that a shell takes it as one argument.
  std::string p = platform::cleanPath(platform::toSlash(folder));
  if (p.find(' ') != std::string::npos || p.find('\t') != std::string::npos) p = "\"" + p + "\"";
  return p;
}

std::string gitSafeDirectoryCommand(std::string_view folder) {
  return "git config --global --add safe.directory " + gitSafeDirectoryPath(folder);
}

std::string gitOwnershipHint(std::string_view folder, std::string_view output) {
  if (!gitIsOwnershipRefusal(output)) return "";
  // A hint itself contains both phrases of gitIsOwnershipRefusal and passes the test above;
  // without this check it would be wrapped in a second hint.
  if (output.find(kHintMark) != std::string_view::npos) return std::string(output);
  std::string h;
  h += "git refuses to run in ";
  h += folder;
  h += ": dubious ownership — ";
  h += kHintMark;
  h += " there, because the folder is not owned by the account running ";
  h += brand::kName;
  h += ". Two usual causes: the ";
  h +=
      "project sits on a filesystem that does not record ownership (exFAT, a removable or network ";
  h += "drive), or it belongs to a different user account than the one this daemon runs as (a ";
  h += "system service runs as root). Nothing was done, and you cannot fix this yourself — ";
  h += "run_command will refuse `git config` too. Tell the user, in their language, to run this ";
  h += "once from a terminal:\n\n";
  h += "    ";
  h += gitSafeDirectoryCommand(folder);
  h += "\n\n";
  h += "then continue without git for this run.";
  std::string_view orig = trimSpace(output);
  if (!orig.empty()) {
    h += " (original git message: ";
    h += orig;
    h += ")";
  }
  return h;
}

}  // namespace zv::vcs
