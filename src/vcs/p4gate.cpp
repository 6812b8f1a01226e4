/*
 * Decides from one p4 fstat run whether a project file may be written, and hands back the p4 edit
 * or p4 add that belongs to the write as a stored step. p4WriteGate cleans the path, p4Fstat runs
 * the query and p4ParseFstat turns its text into tags, which are then tested in order: lock,
 * exclusive open, already open here, present at head, new. At most one step is set, and none
 * beside a refusal. p4OpenForEdit can still refuse, while p4AddFile only logs a failure because
 * the file is already written.
 */
#include "vcs/p4gate.h"

#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "platform/paths.h"
#include "vcs/p4join.h"
#include "vcs/p4run.h"

namespace zv::vcs {

namespace {

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// The value of a tag, empty when absent.
std::string tagOf(const P4Tags& t, std::string_view tag) {
  auto it = t.find(tag);
  return it == t.end() ? std::string() : it->second;
}

// A file type with the exclusive-open modifier: "+l" among the modifiers
// after the base type ("binary+l", "text+lx", "binary+Sl").
bool exclusiveType(std::string_view type) {
  // The search for "l" starts after the plus sign, so the one in a base type such as "symlink"
  // does not count.
  size_t plus = type.find('+');
  return plus != std::string_view::npos && type.find('l', plus + 1) != std::string_view::npos;
}

}  // namespace

P4Tags p4ParseFstat(std::string_view output) {
  P4Tags tags;
  size_t pos = 0;
  while (pos <= output.size()) {
    size_t nl = output.find('\n', pos);
    // A last line without a newline ends at the end of the text; pos then becomes size + 1, which
    // stops the loop.
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view line = trimSpace(output.substr(pos, nl - pos));
    pos = nl + 1;
    while (hasPrefix(line, "... "))
      line = trimSpace(line.substr(4));
    // Trimming has already taken the blank after a lone marker, so it arrives as "..." and misses
    // the prefix test above.
    if (line.empty() || line == "...") continue;
    size_t blank = line.find_first_of(" \t");
    std::string tag(line.substr(0, blank));
    std::string value = blank == std::string_view::npos
                            ? std::string()
                            : std::string(trimSpace(line.substr(blank + 1)));
    tags.emplace(std::move(tag), std::move(value));  // a tag seen before keeps its value
  }
  return tags;
}

Result<P4Tags> p4Fstat(const std::string& folder, const std::string& absPath) {
  P4Out o = p4Run(folder, kP4TimeLimit, {}, "", {"-ztag", "fstat", "-Ol", p4FileArg(absPath)});
  if (!o.ok()) {
    // These messages mean an unknown file, not a failed query: the empty tags lead p4WriteGate to
    // its add step, whereas an error would leave the gate without steps.
    if (contains(o.err, "no such file") || contains(o.err, "not on client") ||
        contains(o.err, "not under client"))
      return P4Tags{};
    return Status::error(o.err.empty() ? o.status.message() : o.err);
  }
  return p4ParseFstat(o.out);
}

std::string p4WildcardRefusal(std::string_view path) {
  return "⛔ [p4_locked] " + std::string(path) +
         " cannot be opened for edit in Perforce: a name holding '...' is a Perforce wildcard. "
         "Nothing was written.";
}

std::string p4OpenForEdit(const std::string& root, const std::string& absPath,
                          std::string_view shown) {
  P4Out o = p4Run(root, kP4TimeLimit, {}, "", {"edit", p4FileArg(absPath)});
  // A zero exit status is not enough: p4 can report an exclusive open on stderr and still succeed,
  // and that must refuse the write too.
  if (o.ok() && !contains(o.err, "exclusive")) return {};
  const std::string why = o.err.empty() ? std::string("refused") : o.err;
  return "⛔ [p4_locked] " + std::string(shown) + " cannot be opened for edit in Perforce: " + why +
         ". Nothing was written.";
}

void p4AddFile(const std::string& root, const std::string& absPath) {
  // p4 add reads wildcards in a name unless -f asks it to take the name
  // literally (it stores them in their %XX forms itself).
  std::vector<std::string> args = p4HasSpecialChars(absPath)
                                      ? std::vector<std::string>{"add", "-f", absPath}
                                      : std::vector<std::string>{"add", absPath};
  P4Out o = p4Run(root, kP4TimeLimit, {}, "", args);
  if (!o.ok()) logIfFailed("p4 add " + absPath, Status::error(p4ErrText(o)));
}

P4Gate p4WriteGate(const std::string& root, std::string_view projectPath) {
  P4Gate gate;
  if (!p4IsWorkspace(root)) return gate;

  std::string shown = platform::toSlash(projectPath);
  // Repeated prefixes go as well, so "././a.c" is shown as "a.c" in the refusals.
  while (hasPrefix(shown, "./"))
    shown.erase(0, 2);
  const std::string abs = platform::cleanPath(root + "/" + shown);
  if (p4HasWildcardDots(abs)) {
    gate.refusal = p4WildcardRefusal(shown);
    return gate;
  }

  Result<P4Tags> st = p4Fstat(root, abs);
  if (!st) return gate;
  const P4Tags& t = *st;

  const std::string otherLock0 = tagOf(t, "otherLock0");
  // An otherLock0 tag counts even without a value; the text then says "someone else".
  if (t.count("otherLock0") || !tagOf(t, "otherLock").empty()) {
    gate.refusal = "⛔ [p4_locked] " + shown + " is locked in Perforce by " +
                   (otherLock0.empty() ? std::string("someone else") : otherLock0) +
                   " — wait until they submit or unlock it. Nothing was written.";
    return gate;
  }
  const std::string otherOpen0 = tagOf(t, "otherOpen0");
  // A file of a shared type that others have open passes here, as Perforce lets several users edit
  // it.
  if (exclusiveType(tagOf(t, "headType")) && !otherOpen0.empty()) {
    gate.refusal = "⛔ [p4_locked] " + shown + " is opened exclusively in Perforce by " +
                   otherOpen0 + ". Nothing was written.";
    return gate;
  }
  if (!tagOf(t, "action").empty()) return gate;  // already open in this workspace

  // A file deleted at head still has a headRev, so the head action is needed to send it to add
  // instead of edit.
  if (!tagOf(t, "headRev").empty() && tagOf(t, "headAction") != "delete") {
    gate.beforeWrite = [root, abs, shown]() { return p4OpenForEdit(root, abs, shown); };
    return gate;
  }
  gate.afterWrite = [root, abs]() { p4AddFile(root, abs); };
  return gate;
}

}  // namespace zv::vcs
