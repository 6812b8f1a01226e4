/*
 * Builds one answer by passing a single CodeRead through a chain of steps. readCode runs them in
 * order, and the first two return false to end the call early with the outcome already set. Later
 * steps rely on the sym and file stored by the resolve step, and call resolution needs the source
 * cut just before it. Getting no source does not end the call: the outcome stays kFound and
 * sourceState tells why the text is empty.
 */
#include "index/coderead.h"

#include "base/pathguard.h"
#include "base/text.h"
#include "parsers/parse.h"

namespace zv::index {

namespace {

// Step 1 and 2: the definition, or why there is none to read.
bool resolveStep(const RecordList& files, const CodeReadRequest& rq, CodeRead& out, Resolved& res) {
  res = resolveSymbol(files, rq.name, rq.file);
  out.candidates = res.candidates;
  if (res.sym == nullptr) {
    out.outcome = res.missed ? CodeReadOutcome::kNotInFile : CodeReadOutcome::kNotFound;
    return false;
  }
  // Stopping before kFound is set leaves sym, file and line at their defaults, so the candidates
  // and the hint are the whole answer.
  if (contextCandidatesOnly(rq.name, rq.file, res)) {
    out.outcome = CodeReadOutcome::kCandidatesOnly;
    out.hint = contextCandidatesMessage(rq.name, res);
    return false;
  }
  out.outcome = CodeReadOutcome::kFound;
  out.sym = res.sym->toSymbol();
  out.file = res.file;
  out.line = out.sym.line;
  out.ambiguous = res.ambiguous;
  if (res.ambiguous) out.hint = ambiguityMessage(rq.name, *res.sym, res.file, res.candidates);
  return true;
}

// Step 3.
bool worktreeStep(const std::string& root, const CodeReadRequest& rq, CodeRead& out) {
  if (rq.worktree.empty()) return true;
  Result<WorktreeRef> wr = resolveWorktree(root, rq.worktree);
  if (!wr) {
    // Replaces the kFound left by the resolve step: a worktree that does not resolve ends the call
    // instead of falling back to the main tree.
    out.outcome = CodeReadOutcome::kBadWorktree;
    out.error = wr.message();
    return false;
  }
  out.worktree = wr.value();
  return true;
}

// Step 4.
void sourceStep(const std::string& root, CodeRead& out) {
  if (out.worktree) {
    if (std::optional<WorktreeSymbolSource> ws = worktreeSymbol(*out.worktree, out.file, out.sym)) {
      out.sourceState = SourceState::kCut;
      out.source = std::move(ws->text);
      // The worktree's copy may hold the symbol on another line than the index does, so the
      // indexed line is replaced.
      out.line = ws->line;
      return;
    }
    out.worktreeNote = "the worktree '" + out.worktree->Name +
                       "' has no copy of this symbol (file outside its repository, or symbol not "
                       "in its version): source from the main tree";
  }
  // Tested before the read, so that a path leaving the root is reported as such and not as
  // kUnreadable.
  if (!readablePath(root, out.file)) {
    out.sourceState = SourceState::kOutsideRoot;
    return;
  }
  Result<std::string> content = readProjectFile(root, out.file, parsers::kMaxParseBytes);
  if (!content) {
    out.sourceState = SourceState::kUnreadable;
    return;
  }
  SourceCut cut = cutSource(content.value(), out.sym);
  out.sourceState = cut.state;
  out.source = std::move(cut.text);
  out.fileLines = cut.fileLines;
}

// Step 6.
void agentWorktreeStep(const std::string& root, const CodeReadRequest& rq, CodeRead& out) {
  if (out.worktree || rq.agent.empty()) return;
  std::optional<WorktreeRef> aw = worktreeForAgent(root, rq.agent);
  if (!aw || !worktreeDiffers(root, *aw, out.file)) return;
  out.worktreeWarning = "this answer is the MAIN tree's " + out.file + "; your worktree '" +
                        aw->Name + "' has a different copy — pass worktree=" + aw->Name +
                        " to read that one";
}

}  // namespace

bool contextCandidatesOnly(std::string_view name, std::string_view fileText, const Resolved& res) {
  if (!trimSpace(fileText).empty()) return false;
  if (!res.ambiguous || res.candidates.size() < 2) return false;
  std::string low = toLower(name);
  if (isCommonMethodName(low) || isGenericMethodName(low)) return true;
  if (name.size() <= 2) return true;
  // Compares the first two ranks only. Four candidates ranked 0, 0, 1, 2 give true; three of equal
  // rank give false.
  return res.candidates.size() >= 4 && res.candidates[0].Rank == res.candidates[1].Rank;
}

std::string contextCandidatesMessage(std::string_view name, const Resolved& res) {
  return "'" + std::string(name) + "' is a common name defined in " +
         std::to_string(res.candidates.size()) +
         " places: no source is returned without file=. Pass file=<path> (or "
         "file=<path>:<line>): " +
         candidatesLine(res.candidates);
}

SourceCut cutSource(std::string_view content, const Symbol& sym) {
  std::vector<std::string> lines = sourceLines(content);
  SourceCut out;
  const int64_t first = sym.line < 1 ? 1 : sym.line;
  if (first > static_cast<int64_t>(lines.size())) {
    out.state = SourceState::kShrunk;
    out.fileLines = static_cast<int64_t>(lines.size());
    return out;
  }
  out.text = symbolSource(lines, sym);
  return out;
}

CodeRead readCode(Store& store, const std::string& root, const CodeReadRequest& rq) {
  CodeRead out;
  RecordListPtr files = store.cachedFiles();
  static const RecordList kNone;
  Resolved res;
  // A null record list is searched as an empty one.
  if (!resolveStep(files ? *files : kNone, rq, out, res)) return out;
  if (!worktreeStep(root, rq, out)) return out;
  sourceStep(root, out);
  out.deps = resolveCallDeps(store, out.sym, out.file, out.source);
  agentWorktreeStep(root, rq, out);
  return out;
}

}  // namespace zv::index
