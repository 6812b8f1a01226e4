// The REST face of the code map store, for the dashboard and scripts:
//
//   GET    /api/project/<id>/codemap          the maps ("history" lists retracted
//          ones too, "author" filters), files and places filled from the index
//   POST   /api/project/<id>/codemap          create, or update in place when the
//          label or key names an existing map ({"updated": true, "entry", "note"})
//   PUT    /api/project/<id>/codemap          change one map by id
//   DELETE /api/project/<id>/codemap          delete by key (first) or id
//   POST   /api/project/<id>/codemap-revoke   throw the symbols away and resolve
//          the map again from its label
//
// Keys stay unique: create and revoke pick a free key (".2", ".3", …) and a PUT
// naming a key another map holds (a leading "$" ignored) is refused 409. A map
// created without files or symbols, and a revoked one, are resolved from their
// label by a background task started after the answer is decided; its status
// moves "resolving" → "done" or "error". Refusals are {"error": text}: 400 for
// a bad body, 404 for an unknown map, 409 for a taken label or key, 503 without
// a store, 500 when the store fails. The list never fails ([] without a store).
//
// The agent-identity guard runs in the project router before these handlers.
//
// Thread-safety: free functions over the run's project handles; a code map
// store is made per call. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_iface.h"
#include "base/httpreq.h"
#include "index/store.h"
#include "knowledge/codemap.h"

namespace zv::knowledge {

// The most bytes of a code map body that are read.
inline constexpr size_t kCodeMapBodyLimit = size_t(64) << 20;

inline constexpr std::string_view kCodeMapNoSymbolText =
    "no symbol found in the files given \xE2\x80\x94 name the symbols (Zorvane stores names, not "
    "paths)";

void apiCodeMapList(HttpResponse& w, web::Request& r, const std::string& project);
void apiCodeMapCreate(HttpResponse& w, web::Request& r, const std::string& project);
void apiCodeMapUpdate(HttpResponse& w, web::Request& r, const std::string& project);
void apiCodeMapDelete(HttpResponse& w, web::Request& r, const std::string& project);
void apiCodeMapRevoke(HttpResponse& w, web::Request& r, const std::string& project);

// The map a create request updates in place: the one the trimmed key finds
// (findCodeMap), else the first of every map (retracted ones included) whose
// trimmed label equals the trimmed label ignoring case; none without a store.
std::optional<CodeMapEntry> codemapUpsertTarget(CodeMapStore* store, std::string_view label,
                                                std::string_view key);

// What a create request does to an existing map: symbols sent (even empty)
// replace them cleaned, files add the symbols found in them, either sent
// makes the status "done" and clears the error, a non-blank summary replaces
// it; the review mark is cleared and the update time is now in every case.
// The files list of the entry is left as it was.
struct CodeMapUpsertInput {
  std::vector<std::string> files;
  std::optional<std::vector<std::string>> symbols;  // present, even empty
  std::string summary;
};
CodeMapEntry codemapUpsert(const index::StorePtr& st, const std::string& root,
                           const CodeMapUpsertInput& in, CodeMapEntry existing);

// The id of another map whose key equals key (a leading "$" ignored on both
// sides), or "" when none does.
std::string codemapKeyHolder(CodeMapStore* store, std::string_view key, std::string_view ownID);

}  // namespace zv::knowledge
