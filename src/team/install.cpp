#include "team/install.h"

#include <nlohmann/json.hpp>

#include "base/gosafe.h"
#include "base/log.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"
#include "team/apply.h"
#include "team/outbox.h"

namespace zv::team {

Status installTeamLog() {
  projects::TeamServices ts = projects::teamServicesTable();
  ts.publishTeamEvent = publishTeamEvent;
  ts.teamSyncNow = teamSyncNow;
  projects::setTeamServices(std::move(ts));
  projects::TimelineServices tl = projects::timelineServices();
  tl.publishTeamEvent = [](const std::string& root, const std::string& type,
                           const projects::Event& ev) {
    Result<std::string> text = projects::encodeEvent(ev);
    if (!text) return;
    projects::logIfUnshared("team event " + type, publishTeamEventText(root, type, *text));
  };
  projects::setTimelineServices(std::move(tl));
  return Status::ok();
}

void startTeamSync() {
  goSafe("team-sync", [] { teamSyncNow(); });
}

}  // namespace zv::team
