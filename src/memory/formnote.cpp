/*
 * Edits JSON form documents held as note content, one node or one answer at a time. Each store
 * operation gives refusableChange a lambda that parses the content, finds its node or field,
 * changes the parsed copy and, for a JSON form, calls storeSpec last, so a refusal on the way
 * leaves the content untouched. Node operations go through mutateAs with an empty actor, while
 * answers go through mutateTracked with the caller's actor.
 */
#include "memory/formnote.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "memory/htmlform.h"
#include "memory/notestore.h"

namespace zv::memory {
namespace {

// Null tells callers that the node is a leaf; an empty list still makes it a group.
Json* fieldsList(Json& obj) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find("fields");
  if (it == obj.end() || !it->is_array()) return nullptr;
  return &*it;
}

const Json* fieldsList(const Json& obj) {
  return fieldsList(const_cast<Json&>(obj));
}

// The node's name when it is a non-empty string.
std::string_view nodeName(const Json& node) {
  const Json* n = findKey(node, "name");
  if (n == nullptr || !n->is_string()) return {};
  // The view points into the node's own string, so it must not be used once the node is moved or
  // changed.
  return n->get_ref<const std::string&>();
}

// Calls fn(node) for every object node of the list and below, depth-first,
// each node before its children.
template <class Fn>
void walkNodes(const Json& list, Fn&& fn) {
  if (!list.is_array()) return;
  struct Pos {
    const Json* list;
    size_t i;
  };
  std::vector<Pos> stack{{&list, 0}};
  while (!stack.empty()) {
    Pos& p = stack.back();
    if (p.i >= p.list->size()) {
      stack.pop_back();
      continue;
    }
    // The index moves on before any children are pushed, because push_back can reallocate the
    // stack and leave p dangling.
    const Json& node = (*p.list)[p.i++];
    if (!node.is_object()) continue;
    const Json* kids = fieldsList(node);
    fn(node, kids != nullptr);
    if (kids != nullptr) stack.push_back({kids, 0});
  }
}

std::string joined(const std::vector<std::string>& names) {
  return fmt::format("{}", fmt::join(names, ", "));
}

Status refuse(std::string text) {
  return Status::invalidArgument(std::move(text));
}

}  // namespace

const std::vector<std::string>& formNodeKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k{"label",       "desc",      "text",    "level",       "size",
                               "type",        "required",  "options", "placeholder", "columns",
                               "collapsible", "collapsed", "style",   "layout",      "variant",
                               "minWidth",    "gap"};
    // PatchFormNode looks keys up with binary_search, which needs this order. "name" and "fields"
    // are not in the list, so a patch can neither rename a node nor replace its children.
    std::sort(k.begin(), k.end());
    return k;
  }();
  return keys;
}

Result<Json> formSpec(const Note& n) {
  if (!equalFold(trimSpace(n.Format), "form")) {
    return refuse("note " + n.ID + " has format '" + n.Format + "', not 'form'");
  }
  auto doc = parseJSON(n.Content);
  if (!doc || !doc->is_object()) return refuse("note " + n.ID + " content is not valid form JSON");
  Json& d = doc.value();
  // Callers can then index doc["fields"] as a list. The added list is stored only if the operation
  // reaches storeSpec.
  if (fieldsList(d) == nullptr) d["fields"] = Json::array();
  return std::move(d);
}

std::string encodeFormDoc(const Json& doc) {
  // One frame per open object or array: its members (objects sorted by key)
  // and the next one to write.
  struct Frame {
    bool object;
    std::vector<std::pair<const std::string*, const Json*>> items;
    size_t next = 0;
  };
  std::string out;
  std::vector<Frame> stack;
  // Scalars are written at once; a container writes only its opening bracket and pushes a frame,
  // and the loop below writes its members.
  auto write = [&](const Json& v) {
    if (v.is_object()) {
      Frame f{true, {}, 0};
      f.items.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it)
        f.items.emplace_back(&it.key(), &it.value());
      std::sort(f.items.begin(), f.items.end(),
                [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out.push_back('{');
      stack.push_back(std::move(f));
    } else if (v.is_array()) {
      Frame f{false, {}, 0};
      f.items.reserve(v.size());
      for (const Json& e : v)
        f.items.emplace_back(nullptr, &e);
      out.push_back('[');
      stack.push_back(std::move(f));
    } else if (v.is_number()) {
      // Integers pass through double too, so 12345678901234567890 comes out as
      // 12345678901234567000.
      out += encodeJSON(Json(v.get<double>()));
    } else {
      out += encodeJSON(v);
    }
  };
  write(doc);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.items.size()) {
      out.push_back(f.object ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (f.next > 0) out.push_back(',');
    auto [key, value] = f.items[f.next++];
    if (key != nullptr) {
      out += encodeJSON(Json(*key));
      out.push_back(':');
    }
    write(*value);  // may grow the stack: f is not used after this
  }
  return out;
}

void storeSpec(Note& n, const Json& doc) {
  n.Content = encodeFormDoc(doc);
}

std::optional<FormLoc> findFormNode(Json& owner, std::string_view name) {
  // nodeName gives an empty view for unnamed nodes, so an empty search name would otherwise match
  // the first of them.
  if (name.empty()) return std::nullopt;
  Json* top = fieldsList(owner);
  if (top == nullptr) return std::nullopt;
  struct Pos {
    Json* owner;
    Json* list;
    size_t i;
  };
  std::vector<Pos> stack{{&owner, top, 0}};
  while (!stack.empty()) {
    Pos& p = stack.back();
    if (p.i >= p.list->size()) {
      stack.pop_back();
      continue;
    }
    size_t idx = p.i++;
    Json* own = p.owner;
    Json* list = p.list;
    Json& node = (*list)[idx];
    if (!node.is_object()) continue;
    if (nodeName(node) == name) return FormLoc{own, list, idx, &node};
    if (Json* kids = fieldsList(node)) stack.push_back({&node, kids, 0});
  }
  return std::nullopt;
}

std::vector<std::string> collectFieldNames(const Json& list) {
  std::vector<std::string> out;
  // For a group g holding the field a and a group h that holds c, the result is a, c.
  walkNodes(list, [&](const Json& node, bool group) {
    std::string_view name = nodeName(node);
    if (!group && !name.empty()) out.emplace_back(name);
  });
  return out;
}

std::vector<std::string> collectNodeNames(const Json& list) {
  std::vector<std::string> out;
  walkNodes(list, [&](const Json& node, bool) {
    std::string_view name = nodeName(node);
    if (!name.empty()) out.emplace_back(name);
  });
  return out;
}

Result<Note> refusableChange(std::string_view id, const NoteMutation& mutate,
                             const RefusableChange& change) {
  std::optional<Status> refusal;
  auto res = mutate([&](Note& n) {
    refusal = change(n);
    // False tells the mutation to drop the change, so a refused edit leaves the stored note as it
    // was.
    return !refusal.has_value();
  });
  // The refusal is looked at first, so its text wins over whatever the mutation returned for the
  // dropped change.
  if (refusal) return *refusal;
  if (!res) return res.status();
  if (!res->has_value()) return Status::notFound("note not found: " + std::string(id));
  return std::move(res->value());
}

Result<Note> NoteStore::PatchFormNode(std::string_view id, std::string_view name, const Json& set) {
  auto mutate = [&](const NoteChange& c) { return mutateAs(id, "", c); };
  return refusableChange(id, mutate, [&](Note& n) -> std::optional<Status> {
    auto doc = formSpec(n);
    if (!doc) return doc.status();
    auto loc = findFormNode(*doc, name);
    if (!loc) {
      return Status::notFound("no node named '" + std::string(name) +
                              "' — declared names: " + joined(collectNodeNames((*doc)["fields"])));
    }
    const auto& allowed = formNodeKeys();
    bool applied = false;
    if (set.is_object()) {
      for (auto it = set.begin(); it != set.end(); ++it) {
        // Keys outside the list are skipped silently, and the patch is refused only when no key
        // was allowed. {"label":"L","desc":null,"bogus":1} sets label, removes desc and ignores
        // bogus.
        if (!std::binary_search(allowed.begin(), allowed.end(), it.key())) continue;
        if (it.value().is_null()) {
          loc->node->erase(it.key());
        } else {
          (*loc->node)[it.key()] = it.value();
        }
        // This counts even if the erased key was absent, so removing a key that is not there
        // succeeds.
        applied = true;
      }
    }
    if (!applied) return refuse("nothing to set — allowed keys: " + joined(allowed));
    storeSpec(n, *doc);
    return std::nullopt;
  });
}

Result<Note> NoteStore::AddFormNode(std::string_view id, std::string_view parent, Json node,
                                    int64_t pos) {
  auto mutate = [&](const NoteChange& c) { return mutateAs(id, "", c); };
  return refusableChange(id, mutate, [&](Note& n) -> std::optional<Status> {
    auto doc = formSpec(n);
    if (!doc) return doc.status();
    if (!node.is_object()) return refuse("node object is required");
    std::string_view name = nodeName(node);
    // Unnamed nodes skip the check, so several dividers without names can stand in one form.
    if (!name.empty() && findFormNode(*doc, name)) {
      return refuse("a node named '" + std::string(name) +
                    "' already exists — names must be unique across the whole form");
    }
    Json* target = &doc.value();
    if (!parent.empty()) {
      auto loc = findFormNode(*doc, parent);
      if (!loc)
        return Status::notFound("no node named '" + std::string(parent) + "' to insert into");
      // Without this check the ["fields"] access below would create a list in a leaf and turn it
      // into a group.
      if (fieldsList(*loc->node) == nullptr) {
        return refuse("'" + std::string(parent) +
                      "' is not a group — only groups can contain nodes");
      }
      target = loc->node;
    }
    Json& list = (*target)["fields"];
    size_t at = list.size();
    // A position is used only when it lies before the end: with two nodes, 0 and 1 insert there,
    // while 2, 9 and -1 all append.
    if (pos >= 0 && static_cast<uint64_t>(pos) < list.size()) at = static_cast<size_t>(pos);
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), std::move(node));
    storeSpec(n, *doc);
    return std::nullopt;
  });
}

Result<Note> NoteStore::DeleteFormNode(std::string_view id, std::string_view name) {
  auto mutate = [&](const NoteChange& c) { return mutateAs(id, "", c); };
  return refusableChange(id, mutate, [&](Note& n) -> std::optional<Status> {
    auto doc = formSpec(n);
    if (!doc) return doc.status();
    auto loc = findFormNode(*doc, name);
    if (!loc) return Status::notFound("no node named '" + std::string(name) + "'");
    Json one = Json::array();
    // The node goes into a one-element list so that collectNodeNames returns its own name along
    // with those below it. Its emptied slot stays in the parent's list, so idx is still right for
    // the erase.
    one.push_back(std::move(*loc->node));
    std::vector<std::string> gone = collectNodeNames(one);
    loc->list->erase(loc->list->begin() + static_cast<std::ptrdiff_t>(loc->idx));
    if (auto it = doc->find("answers"); it != doc->end() && it->is_object()) {
      // Deleting a group g with a, h and c below it removes the answers stored under those four
      // names; answers under other names stay.
      for (const std::string& g : gone)
        it->erase(g);
    }
    storeSpec(n, *doc);
    return std::nullopt;
  });
}

Result<Note> NoteStore::SetFormField(std::string_view id, std::string_view actor,
                                     std::string_view name, const Json& value) {
  auto mutate = [&](const NoteChange& c) { return mutateTracked(id, actor, c); };
  return refusableChange(id, mutate, [&](Note& n) -> std::optional<Status> {
    if (isHTMLFormFormat(n.Format)) {
      std::string err = htmlFormSetField(n, name, value);
      if (!err.empty()) return refuse(std::move(err));
      return std::nullopt;
    }
    if (!equalFold(trimSpace(n.Format), "form")) {
      return refuse("note " + n.ID + " has format '" + n.Format +
                    "', not 'form' — use op=update for free-form content");
    }
    // Parsed directly rather than through formSpec, so a form without "fields" is not given one;
    // its field list is empty and every name is refused as unknown.
    auto doc = parseJSON(n.Content);
    if (!doc || !doc->is_object())
      return refuse("note " + n.ID + " content is not valid form JSON");
    std::vector<std::string> fields;
    if (const Json* list = fieldsList(*doc)) fields = collectFieldNames(*list);
    // Only leaf names count, so a group's name is refused. A named heading is a leaf and is
    // accepted, and the value is not checked against the node's type.
    if (std::find(fields.begin(), fields.end(), name) == fields.end()) {
      return Status::notFound("unknown field '" + std::string(name) +
                              "' — this form has: " + joined(fields));
    }
    auto it = doc->find("answers");
    // An "answers" value that is not an object is replaced by an empty one. The lookup is then
    // repeated because inserting a key may invalidate the iterator.
    if (it == doc->end() || !it->is_object()) {
      (*doc)["answers"] = Json::object();
      it = doc->find("answers");
    }
    // Null removes the answer instead of storing a null, and clearing a field that has no answer
    // still succeeds.
    if (value.is_null()) {
      it->erase(std::string(name));
    } else {
      (*it)[std::string(name)] = value;
    }
    storeSpec(n, *doc);
    return std::nullopt;
  });
}

}  // namespace zv::memory
