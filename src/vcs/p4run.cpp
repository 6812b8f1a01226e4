/*
 * Turns one p4 command into one child process and folds what came back into a P4Out. p4Run looks
 * the program up, fills a ProcessSpec, runs it and derives the status from how the child ended.
 * The functions after it are pure text helpers: p4Run passes its arguments on unchanged, so
 * callers apply p4FileArg beforehand and read failures through p4ErrText and p4LoginNeeded.
 */
#include "vcs/p4run.h"

#include <utility>

#include "base/text.h"
#include "platform/process.h"
#include "projects/teamstub.h"

namespace zv::vcs {

namespace {

P4Located locateOnPath() {
  std::string p = platform::findExecutable("p4");
  return P4Located{p, !p.empty()};
}

std::string limitText(std::chrono::milliseconds limit) {
  const long long ms = limit.count();
  // Whole seconds are shown as seconds: 30000 gives "30s", 1500 gives "1500ms".
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace

P4Located p4Locate() {
  return locateOnPath();
}

P4Out p4Run(const std::string& folder, std::chrono::milliseconds limit,
            const std::vector<std::string>& extraEnv, const std::string& stdinText,
            const std::vector<std::string>& args) {
  P4Located where = p4Locate();
  if (!where.found)
    return P4Out{"", "p4 is not installed on this machine",
                 Status::notFound(std::string(kP4MissingCode)), true};

  platform::ProcessSpec spec;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back(where.path);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.workDir = folder;
  spec.inheritEnv = true;
  spec.env.emplace_back("P4CONFIG", ".p4config");
  spec.env.emplace_back("PWD", folder);
  for (const std::string& e : extraEnv) {
    // Splits at the first "=", so "A=b=c" sets A to "b=c". An entry without "=" or with an empty
    // name is skipped silently.
    size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    spec.env.emplace_back(e.substr(0, eq), e.substr(eq + 1));
  }
  if (!stdinText.empty()) {
    spec.stdinBytes = stdinText;
  } else {
    spec.stdinMode = platform::StreamMode::Null;
  }
  spec.stdoutMode = platform::StreamMode::Capture;
  spec.stderrMode = platform::StreamMode::Capture;
  spec.timeout = limit;

  Result<platform::ProcessResult> run = platform::runProcess(spec);
  // Both outputs stay empty here, so p4ErrText falls back to the status message.
  if (!run) return P4Out{"", "", run.status()};
  P4Out o;
  o.out = std::move(run->out);
  o.err = std::string(trimSpace(run->err));
  // Timeout and cancellation are tested before the exit code, so a child killed for either reports
  // that reason and not its signal. Output captured until then is kept.
  if (run->timedOut) {
    o.status = Status::timeout("p4 killed after the time limit of " + limitText(limit));
  } else if (run->cancelled) {
    o.status = Status::error("p4 cancelled");
  } else if (run->exitCode != 0) {
    o.status = run->exitCode >= 0
                   ? Status::error("p4: exit status " + std::to_string(run->exitCode))
                   : Status::error("p4: killed by signal " + std::to_string(run->signal));
  }
  return o;
}

std::string p4FileArg(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 8);
  for (char c : path) {
    // "%" is escaped too, so a file really named "a%40b" becomes "a%2540b" and is not read as
    // "a@b". Apply this once per name: a second pass would escape the escapes.
    switch (c) {
      case '%':
        out += "%25";
        break;
      case '@':
        out += "%40";
        break;
      case '#':
        out += "%23";
        break;
      case '*':
        out += "%2A";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool p4HasSpecialChars(std::string_view path) {
  return path.find_first_of("%@#*") != std::string_view::npos;
}

bool p4HasWildcardDots(std::string_view path) {
  return path.find("...") != std::string_view::npos;
}

std::string p4ErrText(const P4Out& o) {
  // Error output wins even when the run succeeded, so a non-empty result alone does not mean
  // failure.
  if (!o.err.empty()) return o.err;
  return o.status.isOk() ? std::string() : o.status.message();
}

std::string p4Clean(std::string_view text) {
  return std::string(trimSpace(text));
}

bool p4LoginNeeded(std::string_view text) {
  const std::string low = toLower(text);
  return low.find("password") != std::string::npos || low.find("ticket") != std::string::npos ||
         low.find("login") != std::string::npos;
}

}  // namespace zv::vcs
