// The project's files over REST, for the dashboard's Files page and the
// command-line and agent clients: the indexed files, the tree of the project
// folder with excluded and git-ignored entries marked, the raw text of one
// file for the editor, and the editor's save. Paths are under
// /api/project/{id}/; paths in answers are project-relative with "/".
//
// Answers (an error is always {"error": text} with the status named):
//
//   GET files → 200
//     {"count": int, "files": [{"path": string, "language": string,
//                               "symbols": int}]}
//     rows in path order; 404 "project not found"; 503 {"error"} when the
//     symbol store cannot open.
//
//   GET filetree[?scope=all|ignored|excluded] → 200
//     {"count": int, "files": [row], "capped": bool}
//     and, with one of the three scopes, also "scope": string and
//     "git": bool (whether git's ignore list is known; false outside a
//     repository and always false for "excluded").
//     row = {"path": string, "dir": true, "ex": true, "ig": true}, where
//     "dir", "ex" and "ig" are present only when true (absent = false).
//     Without a scope only files are listed (never "dir"), excluded ones
//     left out. With a scope a folder that is excluded or ignored is one row
//     with "dir" and is not entered; other folders are entered, not listed.
//     Rows in lexical walk order (a folder's entries sorted by name, each
//     folder's contents right after it); at most 12000 rows, "capped" true
//     when more would have been listed. Links are listed as files and never
//     followed. 404 "project not found".
//
//   GET file-raw?file=<project-relative path> → 200
//     {"file": string (the query value as given), "content": string (UTF-8;
//      invalid bytes become U+FFFD), "hash": string (16 lowercase hex digits
//      of SHA-256 over the bytes on disk), "size": int (bytes on disk),
//      "mtime": string (RFC 3339 with the local offset)}
//     400 "project not found" / "file parameter required" / "file outside
//     project root" / "path is a directory"; 403 "refused: <file> is
//     <reason>"; 404 "file not found" (also for anything that is not a
//     regular file); 413 "file too large for the editor (max 2 MB)" above
//     2097152 bytes. When the hash of "content" differs from "hash" the file
//     is not valid UTF-8 and must not be saved from the editor.
//
//   POST file-save, body {"file": string, "content": string} → 200
//     {"ok": true, "bytes": int}
//     dashboard session only (401 without); 400 "invalid JSON body" and the
//     three texts of file-raw's 400; 403 with the protected-file or read-deny
//     text; 404 "file not found — the editor can only save existing files";
//     413 "request body too large (max 67108864 bytes)"; 500 with the error.
//     The save replaces the file atomically, keeping its mode, owner and
//     group; a link inside the project stays a link and its target gets the
//     content; a link out of the project is refused. It does not pass the
//     agents' write road (no claim, lease, gate, backup or history); the file
//     watcher reindexes the file. A file with several hard links becomes a
//     file of its own under the saved name. The last save wins.
//
// Thread-safety: the handlers hold no lock of their own; any request thread.
#pragma once

#include <string>

#include "web/request.h"

namespace zv::writes {

inline constexpr size_t kEditorReadLimit = size_t{2} << 20;  // 2097152
inline constexpr size_t kFileTreeCap = 12000;

// GET files.
void apiFiles(web::Response& w, web::Request& r, const std::string& project);
// GET filetree.
void apiFileTree(web::Response& w, web::Request& r, const std::string& project);
// GET file-raw.
void apiFileRaw(web::Response& w, web::Request& r, const std::string& project);
// POST file-save (the caller's dashboard session is checked here too).
void apiFileSave(web::Response& w, web::Request& r, const std::string& project);

}  // namespace zv::writes
