/*
 * Carries standup reports between the local store and the team. Outgoing reports are encoded as
 * JSON, sealed for their recipients' device keys and published as "report_sealed" events. Incoming
 * ones arrive sealed or plain, pass a check of whether this device should hold them, and meet in
 * storeRemoteReport, which keeps the newer copy.
 */
#include "base/log.h"
#include "base/text.h"
#include "projects/timeline.h"
#include "reports/agentreports.h"
#include "reports/standup.h"
#include "team/devicekp.h"

namespace zv::reports {

namespace {

bool ownerOrAdmin(const std::string& teamID) {
  std::optional<projects::TeamInfo> t = projects::teamByID(teamID);
  return t && (t->role == "owner" || t->role == "admin");
}

}  // namespace

// Failures before publishing come back with shared and queued both false and a message for the
// user, which is how callers tell them from a report on its way. The stored report is not touched
// here.
projects::TeamShareResult publishReport(const std::string& root, const std::string& teamID,
                                        const Report& r) {
  const SharingSeams seams = sharingSeams();
  Result<std::vector<TeamReportKey>> keys = seams.teamReportKeys(teamID);
  if (!keys)
    return {false, false, "publish_error",
            "Saved here, not shared: the recipients' keys could not be read from the site (" +
                keys.message() +
                "). Generate again, or use \"Share reports again\", when the connection is back."};
  const std::vector<TeamReportKey> readers = reportRecipientKeys(*keys, r.memberEmail);
  Result<SealedReport> sealed =
      sealReportFor(systemRandom, teamID, readers, r.id, r.projectID, encodeJSON(reportToJson(r)));
  if (!sealed)
    return {false, false, "publish_error", "Saved here, not shared: " + sealed.message() + "."};
  return projects::publishTeamEvent(root, "report_sealed", sealedReportToJson(*sealed));
}

// Publishes each stored report again, one at a time. One failure does not stop the rest, and a
// queued report counts as shared.
std::pair<int64_t, std::vector<std::string>> reshareReports(const std::string& root,
                                                            const std::string& teamID,
                                                            const SessionsDBPtr& sdb) {
  int64_t shared = 0;
  std::vector<std::string> failed;
  for (const Report& r : listReports(sdb)) {
    projects::TeamShareResult res = publishReport(root, teamID, r);
    if (res.shared || res.queued)
      ++shared;
    else
      failed.push_back(r.id + ": " + res.message);
  }
  return {shared, std::move(failed)};
}

Result<Report> openSealedReport(std::string_view teamID, std::string_view devicePriv,
                                std::string_view devicePubB64, const SealedReport& env) {
  Result<std::string> plain = openEnvelope(reportSealTags(), teamID, env, devicePriv, devicePubB64);
  if (!plain) return plain.status();
  Result<Json> j = parseJSON(*plain);
  if (!j) return j.status();
  Result<Report> r = reportFromJson(*j);
  if (!r) return r.status();
  // The envelope's id and project can be read without opening it, so they are compared with the
  // sealed content; a mismatch rejects the report.
  if (r->id != env.id || r->projectID != env.projectID)
    return Status::corruption("sealed report: the content does not match its envelope");
  return r;
}

Status applyRemoteSealedReport(const SessionsDBPtr& sdb, const std::string& teamID,
                               const SealedReport& env) {
  if (!sdb || env.id.empty()) return Status::ok();
  team::DeviceReportKey key = team::deviceReportKey();
  // Without a device key nothing can be opened, so the report is passed over and not returned as
  // an error.
  if (!key.err.isOk() || key.priv.empty()) return Status::ok();
  Result<Report> r = openSealedReport(teamID, key.priv, key.pubB64, env);
  if (!r) {
    // Not being a recipient is an ordinary case and stays silent; other failures are logged, and
    // both end as ok.
    if (!isNotARecipient(r.status())) logLine("report " + env.id + ": " + r.message());
    return Status::ok();
  }
  return storeRemoteReport(sdb, teamID, *r);
}

Status applyRemoteReport(const SessionsDBPtr& sdb, const std::string& teamID, const Report& r) {
  if (!sdb || r.id.empty()) return Status::ok();
  const std::string me(trimSpace(projects::teamAuthorIdentity()));
  // A plain report is kept by owners, admins and the member it is about. The test for an empty
  // identity matters: equalFold would otherwise match it with a report whose member is empty.
  if (!ownerOrAdmin(teamID) && !(!me.empty() && equalFold(r.memberEmail, me))) return Status::ok();
  return storeRemoteReport(sdb, teamID, r);
}

Status storeRemoteReport(const SessionsDBPtr& sdb, const std::string& teamID, const Report& r) {
  if (!sdb || r.id.empty()) return Status::ok();
  const bool manager = ownerOrAdmin(teamID);
  Status st;
  {
    std::lock_guard lk(reportStoreMu());
    std::optional<Report> stored = getReport(sdb, r.id);
    // Equal times count as already stored, so a report delivered twice is written once. Reading
    // and writing under one lock keeps a confirmation from slipping in between.
    if (stored && !(r.updatedAt.time > stored->updatedAt.time)) return Status::ok();
    st = putReport(sdb, r);
  }
  // Must stay outside the block above: setReportsLastGenerated takes the same mutex, which is not
  // recursive.
  if (st.isOk() && manager) setReportsLastGenerated(sdb, r.day);
  return st;
}

}  // namespace zv::reports
