// Form notes: a note of format "form" holds a JSON form document, a tree of
// nodes (input fields, display elements, nestable groups) under "fields" and
// the answers given so far under "answers" (flat, by field name). Any other
// key of the document is kept as it is.
//
// A node is a JSON object; the store reads only "name" (its address, exact
// and case-sensitive; for a field also the key of its answer) and "fields"
// (a list of children: a node holding one is a group, at any depth). Where
// two nodes share a name the first in depth-first order is addressed.
//
// The form is never edited by sending the whole document back: the
// operations of NoteStore (PatchFormNode, AddFormNode, DeleteFormNode,
// SetFormField, declared in notestore.h) each address one node or one answer
// and run their read-modify-write inside the note store's write transaction,
// so writers on different nodes or answers never undo one another.
//
// The document is written back compactly with object keys in ascending byte
// order at every level, "<", ">" and "&" escaped as \u003c, \u003e, \u0026,
// and every number as a double in its shortest round-trip form (a big integer
// therefore reads back as the double it is).
//
// Documents come from agents: every walk here, the writer included, uses an
// explicit stack, never recursion.
//
// Thread-safety: pure functions over caller-owned values.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "memory/note.h"
#include "memory/notestore.h"

namespace zv::memory {

// The 17 node keys a patch may set or remove, in ascending byte order.
const std::vector<std::string>& formNodeKeys();

// The place of a found node: the object whose "fields" list holds it (the
// document or a group), that list, its position and the node itself. The
// pointers point into the searched document.
struct FormLoc {
  Json* owner = nullptr;
  Json* list = nullptr;
  size_t idx = 0;
  Json* node = nullptr;
};

// The decoded document of a form note; a missing or non-list "fields"
// becomes an empty list. Refused (invalid argument, the text as the tools
// hand it on) for a format other than "form" or content that is not a JSON
// object.
Result<Json> formSpec(const Note& n);
// Writes the document back into the note's content (encodeFormDoc).
void storeSpec(Note& n, const Json& doc);
// The document writer's rules above.
std::string encodeFormDoc(const Json& doc);

// The first node in depth-first order (each node before its children, a
// group's children before its next sibling) whose "name" is a non-empty
// string equal to name; list elements that are not objects are passed over.
std::optional<FormLoc> findFormNode(Json& owner, std::string_view name);
// The names of the leaf nodes (those without a "fields" list), depth-first;
// a group contributes its children's names, never its own.
std::vector<std::string> collectFieldNames(const Json& list);
// The names of all nodes, groups included, depth-first, each before its
// children.
std::vector<std::string> collectNodeNames(const Json& list);

// A change that refuses with a status (its text handed on as it is) or
// answers nothing when it made its change.
using RefusableChange = std::function<std::optional<Status>(Note&)>;
// mutateAs or mutateTracked of one store, bound to id and actor.
using NoteMutation = std::function<Result<std::optional<Note>>(const NoteChange&)>;
// Runs the change through the mutation: the changed note, the change's
// refusal, the store's error, or not found ("note not found: " + id).
Result<Note> refusableChange(std::string_view id, const NoteMutation& mutate,
                             const RefusableChange& change);

}  // namespace zv::memory
