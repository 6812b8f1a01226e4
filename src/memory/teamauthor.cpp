#include "memory/teamauthor.h"

#include <nlohmann/json.hpp>

#include "base/http_iface.h"
#include "base/json.h"
#include "base/text.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"

namespace zv::memory {

void stampTeamAuthor(const std::string& root, std::string& author) {
  if (!author.empty()) return;
  if (!projects::teamProjectForRoot(root)) return;
  author = projects::teamAuthorIdentity();
}

bool authorFilterMatches(std::string_view filter, std::string_view author) {
  const std::string f = toLower(trimSpace(filter));
  if (f.empty() || f == "all") return true;
  if (f == "me") {
    if (author.empty()) return true;
    const std::string me = projects::teamAuthorIdentity();
    return !me.empty() && equalFold(author, me);
  }
  return equalFold(author, f);
}

void writeTeamShareJSON(HttpResponse& w, Json record, const projects::TeamShareResult& share) {
  // A record of no team is answered as it is.
  if (!share.shared && share.reason.empty()) {
    writeJSON(w, record);
    return;
  }
  // Through the JSON layer's own decoder (64-bit integers stay exact), as a
  // map: keys in ascending byte order.
  Result<Json> obj = parseJSON(encodeJSON(record));
  if (!obj || !obj->is_object()) {
    writeJSON(w, record);
    return;
  }
  Json out = std::move(obj.value());
  if (share.shared) {
    out["shared"] = true;
  } else {
    out["shared"] = false;
    out["queued"] = share.queued;
    out["queued_reason"] = share.reason;
    if (!share.message.empty()) out["queued_message"] = share.message;
  }
  writeJSON(w, sortedObject(std::move(out)));
}

}  // namespace zv::memory
