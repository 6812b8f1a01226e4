// The session words of the command line, clients of the local daemon:
//   session-tree <projectid> [YYYY-MM-DD] [--session=<code>] [--limit=N]
//                [--format=json]      a project day as the session tree (text)
//   session delete <projectid> <code> [--dry-run] [--force] [--json]
//                                     deletes a session and its rows for good
//
// Thread-safety: the command line's one thread.
#pragma once

#include <string>
#include <string_view>

#include "entry/apiclient.h"
#include "entry/commands.h"

namespace zv::entry {

// The query session-tree sends: format text unless --format=json; day,
// session and limit from the words (later ones win; other "--" words are
// ignored).
QueryValues sessionTreeQuery(const CommandArgs& words);
int cmdSessionTreeCLI(std::string_view word, const CommandArgs& words);

// The printed form of a deletion answer (body as the daemon sent it); empty
// when the body does not decode.
std::string sessionDeleteText(std::string_view body);
int cmdSessionCLI(std::string_view word, const CommandArgs& words);

}  // namespace zv::entry
