/*
 * Answers the steps of memory_set that depend on trust marks, retraction and the code map review.
 * Only firstTaskKey reads its input for a result; the note stamp and the corrections ignore
 * theirs, and the confirmations and the retraction return notSupported. confirmCodemap first looks
 * the id up, so that its answer also tells whether the id named a code map at all.
 */
#include "knowledge/memorysetlevel1.h"

#include "base/text.h"
#include "knowledge/codemap.h"

namespace zv::knowledge::level1 {

namespace {
// Glued straight onto a refusal text, so it brings its own leading space and dash.
const char* kNothingChanged = " \xE2\x80\x94 nothing was changed";
}  // namespace

std::string firstTaskKey(const std::map<std::string, std::string>& obj) {
  auto get = [&](const char* k) {
    auto it = obj.find(k);
    return it == obj.end() ? std::string() : it->second;
  };
  if (std::string t = memory::rawString(get("task")); !t.empty()) return t;
  std::vector<std::string> tasks = memory::rawStrings(get("tasks"));
  return tasks.empty() ? std::string() : tasks.front();
}

void stampNotes(const projects::SessionsDBPtr&, const std::vector<std::string>&, std::string_view,
                std::string_view) {}

std::vector<std::string> corrections(const projects::SessionsDBPtr&, const std::string&,
                                     std::string_view, const std::map<std::string, std::string>&,
                                     const memory::Memory&) {
  return {};
}

Result<std::string> confirmNote(const projects::SessionsDBPtr&, const std::string&,
                                std::string_view, std::string_view id) {
  return Status::notSupported("confirming " + std::string(id) +
                              ": trust marks are not available yet in this build" +
                              kNothingChanged);
}

CodemapConfirm confirmCodemap(const index::StorePtr&, const projects::SessionsDBPtr& sdb,
                              const std::string&, std::string_view, std::string_view id,
                              std::string_view) {
  CodemapConfirm out;
  // An id without the code map prefix, or one the store does not hold, returns with handled false
  // and error ok: that means "not a code map", not a failure.
  if (!hasPrefix(id, kCodeMapIDPrefix)) return out;
  std::optional<CodeMapStore> store = CodeMapStore::of(sdb);
  if (!store || !store->Get(id)) return out;
  // From here the id is known to exist, so the refusal belongs to this call; text stays empty.
  out.handled = true;
  out.error = Status::notSupported("confirming code map " + std::string(id) +
                                   ": the code map review is not available yet in this build" +
                                   kNothingChanged);
  return out;
}

Result<std::string> retract(const index::StorePtr&, const projects::SessionsDBPtr&,
                            const std::string&, std::string_view, std::string_view) {
  return Status::notSupported(std::string("memory_set op=retract: retraction is not available ") +
                              "yet in this build" + kNothingChanged);
}

}  // namespace zv::knowledge::level1
