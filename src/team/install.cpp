#include "team/install.h"

#include <nlohmann/json.hpp>

#include "base/buildinputs.h"
#include "base/files.h"
#include "base/gosafe.h"
#include "base/json.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"
#include "team/apply.h"
#include "team/chat.h"
#include "team/envelopeengine.h"
#include "team/envelopeinfo.h"
#include "team/keysapi.h"
#include "team/managermeta.h"
#include "team/outbox.h"
#include "team/runtime.h"
#include "views/projectlist.h"

namespace zv::team {

namespace {

// The test-only program's team fixture may name the key store user
// ("key_store_user"), standing in for the signed-in account whose keys this
// machine keeps; the shipped program has no fixture.
void fixtureKeyStoreUser() {
  const std::string& f = buildInputs().teamFixtureFile;
  if (f.empty()) return;
  Result<std::string> text = readFile(f);
  if (!text) return;
  Result<Json> j = parseJSON(*text);
  if (!j || !j->is_object()) return;
  const std::string user = getStringCI(*j, "key_store_user");
  if (user.empty()) return;
  TeamTransport t = teamTransport();
  t.keyStoreUser = [user] { return user; };
  setTeamTransport(std::move(t));
}

}  // namespace

Status installTeamLog() {
  fixtureKeyStoreUser();
  projects::TeamServices ts = projects::teamServicesTable();
  // The test-only program's team fixture may publish to its service instead
  // (it stands in for the transport); its publisher is kept whichever of the
  // two installs runs first.
  if (!ts.publishTeamEvent) ts.publishTeamEvent = publishTeamEvent;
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
  // The project list's unread counters: the team chat and the connector
  // status reports of a team folder.
  views::ProjectListServices pl;
  pl.listChatMessagesWhere = [](const projects::SessionsDBPtr& sdb, const std::string& project) {
    std::vector<views::TeamChatMessage> out;
    for (const TeamChatMessage& m : listChatMessagesWhere(sdb, project, 0))
      out.push_back({m.author, m.createdAt});
    return out;
  };
  pl.publishedConnectorStatus = [](const projects::SessionsDBPtr& sdb) {
    std::vector<views::ConnectorStatusReport> out;
    for (const Json& rep : publishedConnectorStatus(sdb)) {
      views::ConnectorStatusReport r;
      auto items = rep.find("connectors");
      if (items != rep.end() && items->is_array())
        for (const Json& it : *items) {
          if (!it.is_object()) continue;
          views::ConnectorItem c;
          c.LastError = getStringCI(it, "last_error");
          if (Result<SysTime> t = parseRFC3339(getStringCI(it, "last_error_at")))
            c.LastErrorAt = *t;
          r.Items.push_back(std::move(c));
        }
      out.push_back(std::move(r));
    }
    return out;
  };
  views::setProjectListServices(std::move(pl));
  installTeamEnvelopes();
  return Status::ok();
}

void installTeamEnvelopes() {
  EnvelopeOps ops;  // every other member its default
  installEnvelopeEngine(ops);
  setEnvelopeOps(std::move(ops));
}

void startTeamSync() {
  goSafe("team-sync", [] { teamSyncNow(); });
}

}  // namespace zv::team
