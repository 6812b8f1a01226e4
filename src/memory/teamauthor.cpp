#include "memory/teamauthor.h"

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
  if (!record.is_object()) record = Json::object();
  record["shared"] = share.shared;
  record["queued"] = share.queued;
  record["queued_reason"] = share.reason;
  record["queued_message"] = share.message;
  writeJSON(w, record);
}

}  // namespace zv::memory
