// The session words of the command line, clients of the local daemon:
//   session-tree <projectid> [YYYY-MM-DD] [--session=<code>] [--limit=N]
//                [--format=json]      a project day as the session tree (text)
//   session delete <projectid> <code> [--dry-run] [--force] [--json]
//                                     deletes a session and its rows for good
//   overview <projectid> [YYYY-MM-DD] [--to=YYYY-MM-DD] [--node=<id>]
//            [--view=member|manager|team] [--res=min|hour] [--format=json]
//                                     one node of the day-by-day overview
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

// The query overview sends: day, to, node, view and res from the words.
QueryValues overviewQuery(const CommandArgs& words);
// The printed form of an overview answer: the header, the crumbs, the "now"
// totals and one line per child; empty when the body does not decode.
std::string overviewText(std::string_view body);
int cmdOverviewCLI(std::string_view word, const CommandArgs& words);

}  // namespace zv::entry
