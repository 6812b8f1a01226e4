/*
 * Checks git argument lists against tables of allowed and refused words before git starts, then
 * runs them and filters what comes back. gitRunCmd chooses rules by args[0], screens the options,
 * asks the team gate, confirms the repository and remote names, tests and converts paths, and then
 * calls gitRun. gitRunOp and gitRunOpMsg share screenGitOpArgs and the non-interactive environment
 * instead. A refusal travels as a Status and ends as a GitOut with empty output, so callers handle
 * it like a failed git command.
 */
#include "vcs/gitscreen.h"

#include <algorithm>
#include <optional>

#include "base/brand.h"
#include "base/pathguard.h"
#include "base/text.h"
#include "platform/paths.h"
#include "projects/teamstub.h"
#include "vcs/gitdeny.h"
#include "vcs/gitdir.h"

namespace zv::vcs {

namespace {

using Args = std::vector<std::string>;
using Names = std::vector<std::string_view>;

// Sub-commands that gitRunCmd runs.
const Names kGitCmdWhitelist = {"add",    "commit", "fetch", "pull", "remote", "tag",   "init",
                                "status", "diff",   "log",   "show", "branch", "blame", "ls-files"};
// Sub-commands that move or discard the working tree.
const Names kGitTreeMovers = {"checkout", "switch", "restore", "merge", "rebase", "cherry-pick",
                              "revert",   "am",     "reset",   "stash", "clean"};
// Options of `branch` that create, delete, rename or copy a branch.
const Names kGitBranchWriteFlags = {"-d", "-D", "--delete", "-m", "-M",      "--move",
                                    "-c", "-C", "--copy",   "-f", "--force", "--edit-description"};
const Names kGitBranchWriteLong = {"delete", "move", "copy", "force", "edit-description"};
// The letters of the short flags above, used for clusters: "-d" is found in the flag list, while
// "-vd" is found only by its letter. A new short flag belongs in both places.
constexpr std::string_view kGitBranchWriteLetters = "dDmMcCf";
// Options that set a configuration value or change the working folder.
const Names kGitRefusedGlobalFlags = {"-c", "-C"};
// Arguments refused in the agent operations' argument lists.
const Names kGitOpRefusedArgs = {"--no-verify",
                                 "-n",
                                 "--author",
                                 "--date",
                                 "--reset-author",
                                 "--amend",
                                 "--allow-empty",
                                 "--allow-empty-message",
                                 "-c",
                                 "-C",
                                 "--config",
                                 "--config-env",
                                 "--force",
                                 "-f",
                                 "--force-with-lease",
                                 "--delete",
                                 "-d",
                                 "-D",
                                 "--exec",
                                 "--upload-pack",
                                 "--receive-pack",
                                 "--git-dir",
                                 "--work-tree",
                                 "--template",
                                 "--hard",
                                 "--mixed",
                                 "--soft",
                                 "--"};
// The long names of kGitOpRefusedArgs and their letters, read the way git
// reads options (prefixes, clusters) for a commit sent to gitRunCmd.
const Names kGitOpRefusedLong = {"no-verify",
                                 "author",
                                 "date",
                                 "reset-author",
                                 "amend",
                                 "allow-empty",
                                 "allow-empty-message",
                                 "config",
                                 "config-env",
                                 "force",
                                 "force-with-lease",
                                 "delete",
                                 "exec",
                                 "upload-pack",
                                 "receive-pack",
                                 "git-dir",
                                 "work-tree",
                                 "template",
                                 "hard",
                                 "mixed",
                                 "soft"};
constexpr std::string_view kGitOpRefusedLetters = "ncCfdD";
// Long options that name another program, repository, work tree, template or
// configuration (the refused option pattern), and those that write or read a
// file anywhere: refused on every sub-command.
const Names kGitRefusedLong = {
    "upload-pack",      "receive-pack",      "exec",    "exec-path", "template",
    "config",           "config-env",        "git-dir", "work-tree", "separate-git-dir",
    "namespace",        "super-prefix",      "output",  "no-index",  "contents",
    "ignore-revs-file", "pathspec-from-file"};

// Holds two "%s" places for fill2: the sub-command first, then the brand name.
constexpr std::string_view kWorkTreeMessage =
    "`git %s` moves or discards the working tree, and %s never does that on its own: an agent or "
    "a panel that switches branch, merges, rebases or resets can carry away — or destroy — work "
    "somebody has not committed yet, and nothing here can put it back. Reading the repository "
    "(status, diff, log, show, branch, blame), staging, committing, fetching and pulling are "
    "available. For anything else the project owner uses their own git client";

bool member(const Names& names, std::string_view s) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

// The rules of one sub-command for reading its options.
struct SubRules {
  Names longs;               // refused long names (without "--")
  std::string letters;       // refused short letters
  std::string valueLetters;  // short letters whose value follows them
  Names exact;               // exact long names git reads as options of their own
};

// Starts from the refusals common to all sub-commands and adds those of one. A letter may stand in
// both letters and valueLetters; clusterRefused looks at letters first, so it is refused. An
// unknown sub-command gets just the common part.
SubRules rulesFor(std::string_view sub) {
  SubRules r;
  r.longs = kGitRefusedLong;
  r.letters = "cC";
  if (sub == "commit") {
    r.longs.push_back("file");
    r.letters += "Ft";
    // The value letters keep message text from being read as flags: in "-mFix" the scan stops at m
    // and never sees the F, while "-aFnotes" is refused at F.
    r.valueLetters = "mFtcCuS";
  } else if (sub == "tag") {
    r.longs.push_back("file");
    r.letters += "F";
    r.valueLetters = "mFu";
  } else if (sub == "blame") {
    // For blame, -S names a file of revisions to read; for log and diff it is a search text and
    // therefore a value letter.
    r.letters += "S";
    r.valueLetters = "LM";
    // "ignore-rev" is a prefix of the refused "ignore-revs-file", so without this entry the prefix
    // rule would refuse it too. "exclude" has the same relation to "exclude-from" in ls-files.
    r.exact = {"ignore-rev"};
  } else if (sub == "ls-files") {
    r.longs.push_back("exclude-from");
    r.letters += "X";
    r.valueLetters = "x";
    r.exact = {"exclude"};
  } else if (sub == "fetch") {
    // With --multiple, git reads further words as repositories too, but screenFetchPull hands only
    // the first one to the remote check.
    r.longs.push_back("multiple");
    r.valueLetters = "jo";
  } else if (sub == "pull") {
    r.longs.push_back("multiple");
    r.valueLetters = "josX";
  } else if (sub == "log" || sub == "show" || sub == "diff") {
    // "-Scache" shows the need for this list: S ends the scan, otherwise the c of the search text
    // would count as the refused -c.
    r.valueLetters = "nLSGOUlMBX";
  } else if (sub == "status") {
    r.valueLetters = "u";
  } else if (sub == "branch") {
    r.valueLetters = "u";
  } else if (sub == "init") {
    r.valueLetters = "b";
  }
  return r;
}

// True for "-v" and "-am", false for a lone "-" and for anything that starts with "--".
bool isCluster(std::string_view a) {
  return a.size() >= 2 && a[0] == '-' && a[1] != '-';
}

// A long option whose name is a refused name or a prefix of one ("--" itself
// is the separator and not an option).
bool longRefused(std::string_view arg, const Names& refused, const Names& exact) {
  if (!hasPrefix(arg, "--") || arg == "--") return false;
  // The name ends at "=", so "--up=x" is read as "up", a prefix of "upload-pack", and refused,
  // because git accepts shortened long options. The test goes one way: "--output-indicator-new" is
  // longer than "output" and passes. An empty name, as in "--=x", is a prefix of them all and is
  // refused.
  std::string_view name = arg.substr(2);
  if (size_t eq = name.find('='); eq != std::string_view::npos) name = name.substr(0, eq);
  if (member(exact, name)) return false;
  for (std::string_view r : refused)
    if (hasPrefix(r, name)) return true;
  return false;
}

// A short-option cluster holding a refused letter before any letter that
// takes a value.
bool clusterRefused(std::string_view arg, std::string_view letters, std::string_view values) {
  if (!isCluster(arg)) return false;
  for (size_t i = 1; i < arg.size(); ++i) {
    char c = arg[i];
    // This test must come before the value test, because letters such as F of commit are in both
    // lists and have to be refused.
    if (letters.find(c) != std::string_view::npos) return true;
    if (values.find(c) != std::string_view::npos) return false;
  }
  return false;
}

Status notAllowed(std::string_view arg) {
  return Status::invalidArgument("argument not allowed: " + std::string(arg));
}

Status outsideGitFolder(std::string_view arg) {
  return Status::invalidArgument(std::string(arg) + " is outside the git folder of this project");
}

// The first "%s" becomes a and any later one b. Inserted text is not scanned again, and a "%"
// without an "s" after it is copied as it is.
std::string fill2(std::string_view fmt, std::string_view a, std::string_view b) {
  std::string out;
  size_t n = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '%' && i + 1 < fmt.size() && fmt[i + 1] == 's') {
      out += n++ == 0 ? a : b;
      ++i;
    } else {
      out += fmt[i];
    }
  }
  return out;
}

// Gives a refusal the shape of a failed run, although git was not started for the refused command.
GitOut refused(Status st) {
  return GitOut{"", std::move(st)};
}

// A commit sent to gitRunCmd passes the agent commit's screen, read the way
// git reads options.
Status screenCommitRun(const Args& args) {
  if (Status st = screenGitOpArgs(args); !st.isOk()) return st;
  SubRules rules = rulesFor("commit");
  // "all" is a prefix of the refused "allow-empty", so "commit --all" needs this exemption.
  const Names exact = {"all"};
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (longRefused(a, kGitOpRefusedLong, exact) ||
        clusterRefused(a, kGitOpRefusedLetters, rules.valueLetters))
      return notAllowed(a);
  }
  return Status::ok();
}

// A plain word would be the folder in which git creates the repository. For the same reason "-b
// main" is refused at "main", while "--initial-branch=main" passes.
Status screenInit(const Args& args) {
  for (size_t i = 1; i < args.size(); ++i)
    if (!hasPrefix(args[i], "-"))
      return Status::invalidArgument(
          "`git init " + args[i] +
          "`: here `init` creates the repository in the project's git folder only, and option "
          "values go in the \"=\" form (--initial-branch=main)");
  return Status::ok();
}

// `remote` only lists; the names it is asked about are returned for the
// configured-remote check.
Status screenRemote(const Args& args, std::vector<std::string>& names) {
  auto refuse = [&](const std::string& what) {
    return Status::invalidArgument("`git remote " + what +
                                   "`: here `remote` only lists the remotes (remote, remote -v, "
                                   "remote show <name>, remote get-url <name>)");
  };
  std::string all;
  // Joins the words after "remote" for the refusal text, so the caller sees the whole request
  // quoted.
  for (size_t i = 1; i < args.size(); ++i)
    all += (i > 1 ? " " : "") + args[i];
  if (args.size() == 1) return Status::ok();
  const std::string& verb = args[1];
  if (args.size() == 2 && (verb == "-v" || verb == "--verbose")) return Status::ok();
  if (verb != "show" && verb != "get-url") return refuse(all);
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (hasPrefix(a, "-")) {
      // Each verb has its own short list of options; another one, "--" included, refuses the
      // command.
      bool ok = verb == "show" ? a == "-n" : (a == "--push" || a == "--all");
      if (!ok) return refuse(all);
      continue;
    }
    names.push_back(a);
  }
  // get-url needs exactly one name, while show may have none or several.
  if (verb == "get-url" && names.size() != 1) return refuse(all);
  return Status::ok();
}

// fetch and pull: option values only in the "=" form; the first argument that
// is no option is the repository (a configured remote, checked later), and no
// later argument may hold ":" (a refspec that writes a local ref). "--" has
// no use there and is refused.
Status screenFetchPull(const Args& args, std::optional<std::string>& repo) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") return notAllowed(a);
    if (hasPrefix(a, "-")) continue;
    if (!repo) {
      // A separated option value lands here too: in "fetch --depth 1 origin" the "1" is taken as
      // the repository and later fails the remote check, whose message points to the "=" form.
      repo = a;
      continue;
    }
    // "fetch origin main" passes, "fetch origin main:main" does not. A first word with a colon,
    // such as a URL, is left to the remote check.
    if (a.find(':') != std::string::npos) return notAllowed(a);
  }
  return Status::ok();
}

// diff compares two paths without the index when one of them lies outside the
// work tree; such paths are refused before "--" as they are after it.
Status screenDiffPaths(const Args& args) {
  int dd = indexOfDashDash(args);
  size_t end = dd < 0 ? args.size() : size_t(dd);
  for (size_t i = 1; i < end; ++i) {
    const std::string& a = args[i];
    if (hasPrefix(a, "-")) continue;
    // Cleaning comes first so that climbing in the middle shows: "src/../../x" becomes "../x". A
    // range such as "HEAD~1..HEAD" is neither ".." nor starts with "../", so it passes.
    std::string c = platform::cleanPath(a);
    if (platform::isAbsPath(a) || c == ".." || hasPrefix(c, "../")) return outsideGitFolder(a);
  }
  return Status::ok();
}

// A path-like value that leaves the git folder: absolute, "..", or "../…".
bool leavesGitFolder(std::string_view v) {
  if (v.empty()) return false;
  std::string c = platform::cleanPath(platform::toSlash(v));
  return platform::isAbsPath(std::string(v)) || c == ".." || hasPrefix(c, "../");
}

// Option values given in the attached forms ("-O/etc/shadow",
// "--exclude-per-directory=../../etc/passwd") are read like the separate
// forms' values: none may name a place outside the git folder.
Status screenAttachedValues(const Args& args) {
  int dd = indexOfDashDash(args);
  size_t end = dd < 0 ? args.size() : size_t(dd);
  for (size_t i = 1; i < end; ++i) {
    // In "-pO/x" the tails "O/x" and "/x" are tried, and the second is absolute, so the argument
    // is refused. Which letter takes a value is not looked up, so a search text such as "-S/usr"
    // is refused as well. Long options are judged by what follows their first "=".
    const std::string& a = args[i];
    std::string_view value;
    if (hasPrefix(a, "--")) {
      size_t eq = a.find('=');
      if (eq == std::string::npos) continue;
      value = std::string_view(a).substr(eq + 1);
    } else if (isCluster(a) && a.size() > 2) {
      // Every tail of a cluster may be the value of the letter before it.
      for (size_t k = 2; k < a.size(); ++k)
        if (leavesGitFolder(std::string_view(a).substr(k))) return outsideGitFolder(a);
      continue;
    } else {
      continue;
    }
    if (leavesGitFolder(value)) return outsideGitFolder(a);
  }
  return Status::ok();
}

// Compares whole lines of git's remote list, so "orig" does not stand for "origin". When the list
// cannot be read, no name matches and the command is refused.
Status checkConfiguredRemote(const std::string& root, std::string_view sub,
                             const std::string& name) {
  GitOut list = gitRun(root, {"remote"});
  if (list.ok()) {
    std::string_view rest = list.output;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = trimSpace(rest.substr(0, nl));
      if (line == name) return Status::ok();
      // Without a final newline this was the last line; going on would compute npos + 1.
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  return Status::invalidArgument("`git " + std::string(sub) + "`: " + name +
                                 " is not a remote configured in this repository; here " +
                                 std::string(sub) +
                                 " takes only a configured remote name, and option values go in "
                                 "the \"=\" form (--depth=1)");
}

// The project paths an argument names: every argument after "--", and before
// it the path of a "<rev>:<path>" form and each plain word (a file of blame,
// log or show); refused when the read rule denies one.
Status screenDeniedNames(const std::string& root, const Args& args) {
  int dd = indexOfDashDash(args);
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Options are skipped only before "--"; after it a word such as "-x" is a path and is tested.
    if (a == "--" || ((dd < 0 || int(i) < dd) && hasPrefix(a, "-"))) continue;
    std::string_view name = a;
    // "HEAD:conf/app.ini" is tested as "conf/app.ini". After "--" a colon belongs to the file name
    // and is kept.
    if (dd < 0 || int(i) < dd) {
      if (size_t colon = name.find(':'); colon != std::string_view::npos)
        name = name.substr(colon + 1);
    }
    std::string p = platform::cleanPath(platform::toSlash(trimSpace(name)));
    // Words that name nothing inside the project are passed over here; convertPaths deals with
    // outside paths after "--". A plain word may be a revision or a file, and it is tested as a
    // path in both cases.
    if (p.empty() || p == "." || !containedPath(root, p)) continue;
    if (std::string why = gitFileDenied(root, p); !why.empty())
      return Status::permissionDenied(gitDeniedText(p, why));
  }
  return Status::ok();
}

// The paths after "--": "." is the git folder; pathspec magic is refused; every
// other path must lie inside the project (links resolved) and in the git
// folder, and is handed to git relative to the git folder.
Status convertPaths(const std::string& root, Args& args) {
  int dd = indexOfDashDash(args);
  if (dd < 0) return Status::ok();
  for (size_t i = size_t(dd) + 1; i < args.size(); ++i) {
    const std::string given = args[i];
    if (given == ".") continue;
    // A leading colon starts pathspec magic, as in ":/" or ":(top)", which can select files that a
    // plain path check does not foresee.
    if (hasPrefix(given, ":")) return notAllowed(given);
    std::string p = platform::cleanPath(platform::toSlash(trimSpace(given)));
    if (p == ".") continue;
    if (trimSpace(given).empty() || !containedPath(root, p)) return outsideGitFolder(given);
    // With the repository in the project's subfolder app, "app/main.go" goes to git as "main.go";
    // a path inside the project but beside app is refused.
    auto [rel, inside] = gitPathFromProject(root, p);
    if (!inside) return outsideGitFolder(given);
    args[i] = rel;
  }
  return Status::ok();
}

}  // namespace

// Gives the index of the first "--", or -1 when there is none. Callers must test for a negative
// result before turning it into size_t, where -1 would become a huge index.
int indexOfDashDash(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i] == "--") return int(i);
  return -1;
}

// Exempts "--" from kGitOpRefusedArgs, which lists it, so that operations can still separate their
// paths.
bool gitOpBuiltFlag(std::string_view arg) {
  return arg == "--";
}

// Judges each argument by its shape, whatever stands before it: in "commit -m -cleanup" the
// message is refused because it looks like -c. args[0] only selects the rules, and an empty list
// passes, so a caller that needs a command checks for one itself.
Status screenGitArgs(const std::vector<std::string>& args) {
  if (args.empty()) return Status::ok();
  SubRules rules = rulesFor(args[0]);
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool bad = member(kGitRefusedGlobalFlags, a) ||
               (hasPrefix(a, "-c") && a.size() >= 3 && a[2] != '-') ||
               longRefused(a, rules.longs, rules.exact) ||
               clusterRefused(a, rules.letters, rules.valueLetters);
    if (bad) return notAllowed(a);
    // This covers messages given as arguments too, so a commit with a message of several lines
    // cannot come through here; gitRunOpMsg adds its message after the screen.
    if (a.find_first_of("\r\n") != std::string::npos)
      return Status::invalidArgument("argument contains a newline");
  }
  return Status::ok();
}

Status screenGitBranchArgs(const std::vector<std::string>& args) {
  // Found in a pass of its own because the option may follow the name, as in "branch main
  // --set-upstream-to=origin/main". With it, a plain word is the branch whose upstream changes and
  // not one to create.
  bool upstream = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (hasPrefix(a, "--set-upstream-to") || a == "-u" || hasPrefix(a, "--unset-upstream"))
      upstream = true;
  }
  // In "-uorigin/dev" the u ends the scan, so the d in the value does not count as a delete flag.
  const std::string valueLetters = rulesFor("branch").valueLetters;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (member(kGitBranchWriteFlags, a) || longRefused(a, kGitBranchWriteLong, {}) ||
        clusterRefused(a, kGitBranchWriteLetters, valueLetters))
      return Status::invalidArgument(
          "git branch " + a +
          " creates, deletes or renames a branch: " + std::string(brand::kName) +
          " never moves a repository's branches. Ask the project owner to do it in their own git "
          "client");
    if (!hasPrefix(a, "-") && !upstream)
      return Status::invalidArgument(
          "`git branch " + a +
          "` would CREATE a branch: here `branch` only lists them. Ask the project owner to create "
          "it in their own git client");
  }
  return Status::ok();
}

// Leaves only listing by options: a write flag is refused alone, shortened or in a cluster, and so
// is a plain word, which also rules out a pattern after "-l".
Status screenGitTagArgs(const std::vector<std::string>& args) {
  static const Names kTagWrite = {"-d", "-D", "--delete", "-a", "-s", "-f", "--force"};
  static const Names kTagWriteLong = {"delete", "force", "annotate", "sign"};
  const std::string valueLetters = rulesFor("tag").valueLetters;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (member(kTagWrite, a) || longRefused(a, kTagWriteLong, {}) ||
        clusterRefused(a, "dDasf", valueLetters))
      return Status::invalidArgument("git tag " + a +
                                     " creates or deletes a tag: here `tag` only lists them "
                                     "(`tag -l`)");
    if (!hasPrefix(a, "-"))
      return Status::invalidArgument("`git tag " + a +
                                     "` would CREATE a tag: here `tag` only lists them (`tag -l`)");
  }
  return Status::ok();
}

// Applies the general screen and then the stricter table, which also refuses options that are
// ordinary elsewhere, such as "-n".
Status screenGitOpArgs(const std::vector<std::string>& args) {
  if (Status st = screenGitArgs(args); !st.isOk()) return st;
  for (size_t i = 1; i < args.size(); ++i)
    if (member(kGitOpRefusedArgs, args[i]) && !gitOpBuiltFlag(args[i])) return notAllowed(args[i]);
  return Status::ok();
}

// Git stops a pull of diverged branches when nothing says how to join them, so merging is chosen
// when neither the arguments nor the configuration decide. {"pull", "origin", "main"} becomes
// {"pull", "--no-rebase", "origin", "main"}; a list for another command comes back unchanged.
std::vector<std::string> gitPullReconcile(const std::string& root,
                                          const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "pull") return args;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (hasPrefix(a, "--rebase") || hasPrefix(a, "--ff") || a == "--no-rebase" || a == "--merge" ||
        a == "-r" || a == "--no-ff")
      return args;
  }
  for (const char* key : {"pull.rebase", "pull.ff"}) {
    // Git fails for a key that is not set, so a successful, non-blank answer means the person has
    // chosen, and one of the two keys is enough.
    GitOut got = gitRun(root, {"config", "--get", key});
    if (got.ok() && !trimSpace(got.output).empty()) return args;
  }
  std::vector<std::string> out = {"pull", "--no-rebase"};
  out.insert(out.end(), args.begin() + 1, args.end());
  return out;
}

GitOut gitRunCmd(const std::string& root, const std::vector<std::string>& args) {
  if (args.empty()) return refused(Status::invalidArgument("no command provided"));
  const std::string& sub = args[0];
  // Neither push nor the tree movers are in the whitelist; testing them first only gives the
  // caller a more useful answer than "command not allowed".
  if (sub == "push")
    return refused(Status::invalidArgument(
        "push is not available here: use POST /api/project/{id}/git-push (the git_push tool). " +
        std::string(brand::kName) + " never force-pushes"));
  if (member(kGitTreeMovers, sub))
    return refused(Status::invalidArgument(fill2(kWorkTreeMessage, sub, brand::kName)));
  if (!member(kGitCmdWhitelist, sub))
    return refused(Status::invalidArgument("command not allowed: " + sub));
  // These two run before the general screen so that "branch -c x" gets the explanation about
  // branches and not a bare "argument not allowed: -c".
  if (sub == "branch") {
    if (Status st = screenGitBranchArgs(args); !st.isOk()) return refused(st);
  } else if (sub == "tag") {
    if (Status st = screenGitTagArgs(args); !st.isOk()) return refused(st);
  }
  if (Status st = screenGitArgs(args); !st.isOk()) return refused(st);

  std::vector<std::string> remoteNames;
  std::optional<std::string> repo;
  // At most one of the five screens below applies, and st stays OK for a command without one, such
  // as log.
  Status st;
  if (sub == "commit") st = screenCommitRun(args);
  if (sub == "init") st = screenInit(args);
  if (sub == "remote") st = screenRemote(args, remoteNames);
  if (sub == "fetch" || sub == "pull") st = screenFetchPull(args, repo);
  if (sub == "diff") st = screenDiffPaths(args);
  // Commit and tag are left out because their attached values can be message text: "-m/usr
  // cleanup" is a message, not a path.
  if (st.isOk() && sub != "commit" && sub != "tag") st = screenAttachedValues(args);
  if (!st.isOk()) return refused(st);

  static const Names kGated = {"add", "tag", "commit", "remote", "init", "pull"};
  // Asked after the argument screens, so a malformed command gets its own error even when the gate
  // would answer busy.
  if (member(kGated, sub)) {
    if (std::optional<projects::TeamWriteRefusal> gate = projects::teamWriteGate(root))
      return refused(Status::error(StatusCode::busy, gate->text()));
  }
  // init is exempt because it creates the repository. The check comes before the remote names are
  // tested, as that test runs git in the folder.
  if (sub != "init" && !gitIsRepo(root))
    return refused(Status::invalidArgument("not a git repository"));
  // Puts the repository of fetch or pull beside the names of remote, so one loop checks them all.
  if (repo) remoteNames.push_back(*repo);
  for (const std::string& name : remoteNames)
    if (Status c = checkConfiguredRemote(root, sub, name); !c.isOk()) return refused(c);

  // What a read shows is held to the read rule as every git view is.
  static const Names kShows = {"diff", "log", "show", "blame"};
  if (member(kShows, sub) || sub == "add") {
    // Must see the arguments as given, relative to the project; convertPaths rewrites those after
    // "--" relative to the git folder. add is held to the same rule although it shows nothing.
    if (Status d = screenDeniedNames(root, args); !d.isOk()) return refused(d);
  }
  std::vector<std::string> run = args;
  if (Status p = convertPaths(root, run); !p.isOk()) return refused(p);
  GitOut out = gitRun(root, gitPullReconcile(root, run));
  if (member(kShows, sub)) {
    out.output = screenPatch(root, out.output);
    // Looks at what screenPatch left. A match replaces the whole output and not just the matching
    // part, while the status of the run is kept.
    if (std::string why = privateKeyTextReason(out.output); !why.empty())
      out.output = gitDeniedText("the answer", why);
  }
  return out;
}

// Screens args but not extra, whose entries go into the environment after the non-interactive
// ones; the caller answers for them.
GitOut gitRunOp(const std::string& root, std::chrono::milliseconds limit,
                const std::vector<std::string>& extra, const std::vector<std::string>& args) {
  if (Status st = screenGitOpArgs(args); !st.isOk()) return refused(st);
  std::vector<std::string> env = gitNonInteractiveEnv(root);
  env.insert(env.end(), extra.begin(), extra.end());
  return gitRunEnv(root, limit, env, args);
}

// The message is appended after the screen, so it may hold newlines or start with "-". It becomes
// the last argument, so args must end with the option that takes it, such as "-m"; otherwise git
// would read the text as an option or a path.
GitOut gitRunOpMsg(const std::string& root, std::chrono::milliseconds limit,
                   const std::vector<std::string>& extra, const std::string& message,
                   const std::vector<std::string>& args) {
  if (Status st = screenGitOpArgs(args); !st.isOk()) return refused(st);
  std::vector<std::string> env = gitNonInteractiveEnv(root);
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<std::string> full = args;
  full.push_back(message);
  return gitRunEnv(root, limit, env, full);
}

// Shortens a value for an error text: "-rf now" gives "-rf". A token that ends at a blank is
// returned whole, whatever its length.
std::string firstToken(std::string_view text) {
  size_t cut = text.find_first_of(" \t\r\n");
  // cut > 0 keeps a text with a leading blank from giving an empty token; " --force" is returned
  // as it is.
  if (cut != std::string_view::npos && cut > 0) return std::string(text.substr(0, cut));
  if (text.size() <= 40) return std::string(text);
  // The limit counts bytes, so the cut goes through utf8CutBytes to avoid splitting a character.
  return std::string(utf8CutBytes(text, 40)) + "…";
}

// Returns an empty string when the value is accepted and the full refusal text otherwise, so
// callers test for empty. A value of blanks or newlines alone counts as empty even where newlines
// are allowed.
std::string screenGitUserValue(std::string_view tool, std::string_view label,
                               std::string_view value, bool newlinesAllowed) {
  const std::string head = std::string(tool) + ": " + std::string(label);
  if (trimSpace(value).empty()) return head + " is empty — nothing was done.";
  // Program arguments are C strings, so git would see only the part before the NUL.
  if (value.find('\0') != std::string_view::npos) return head + " contains a NUL byte — refused.";
  if (!newlinesAllowed && value.find_first_of("\r\n") != std::string_view::npos)
    return head + " contains a newline — refused.";
  // The dash is looked for after trimming, so " --force" is refused like "--force".
  std::string_view t = trimSpace(value);
  if (!t.empty() && t.front() == '-')
    return head + " starts with '-' (" + firstToken(value) + ") — refused. " +
           "A value that looks like an option is how a flag gets smuggled into git's argument "
           "list; " +
           std::string(brand::kName) + " builds the flags itself and takes only values from you.";
  return "";
}

}  // namespace zv::vcs
