// The client commands of a project's code and files:
//   the project views  query, grep, tree, context, outline, domain, compare,
//                      files, stats, map, topics, notes, codemaps, reports,
//                      reindex, restructure  -> GET /api/project/<id>/<word>
//                      (reindex: POST …/bootstrap) with their query values;
//   file <projectid> edit|read|delete|move|copy …
//                      -> POST …/file-edit, GET …/readcomp,
//                         POST …/file-delete|file-move|file-copy.
// Each builds one request from its words and sends it through apiPrint. A
// usage text is printed on standard output; unknown flags, a missing agent
// codename for a write (file edit, delete, move, copy), a bad count and an
// unreadable "@" file are refused on the console stream; each with exit code
// 1 and nothing sent. "@" files are read relative to the current folder.
//
// "restructure" reaches a route no part of the daemon serves: its answer is
// the per-project router's "404 page not found" (exit 1).
//
// Thread-safety: command-line only (one request per process).
#pragma once

#include <string>
#include <string_view>

#include "entry/apiclient.h"
#include "entry/commands.h"

namespace zv::entry {

// The request of a project view: `word` the command word, `words` the words
// after it.
CLIPlan projectViewPlan(std::string_view word, const CommandArgs& words);
// The request of "file" with the agent codename of the process.
CLIPlan fileCLIPlan(const CommandArgs& words, const std::string& agent);
std::string fileCLIUsage();

// One side of "compare" into query values under `side` ("a" or "b"): a file
// range "<file>:<from>:<to>" (the file may hold ":") or a symbol name.
void compareSide(std::string_view word, std::string_view side, QueryValues* q);

int cmdProjectCLI(std::string_view word, const CommandArgs& words);
int cmdFileCLI(std::string_view word, const CommandArgs& words);

}  // namespace zv::entry
