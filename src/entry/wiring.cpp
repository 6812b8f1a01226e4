#include "entry/wiring.h"

#include <mutex>

#include "agenda/install.h"
#include "agents/agentsrest.h"
#include "agents/binding.h"
#include "agents/budget.h"
#include "agents/hookroute.h"
#include "agents/hookstatus.h"
#include "agents/outboxrest.h"
#include "agents/sessionhook.h"
#include "agents/sessions.h"
#include "agents/startmem.h"
#include "agents/tasks.h"
#include "agents/taskstools.h"
#include "agents/trace.h"
#include "agents/tracebrief.h"
#include "agents/tracehints.h"
#include "base/embed.h"
#include "base/localuser.h"
#include "base/log.h"
#include "base/pathguard.h"
#include "base/privatefolders.h"
#include "base/published.h"
#include "base/recordreader.h"
#include "base/settings.h"
#include "base/statedir.h"
#include "base/text.h"
#include "briefs/breadcrumb.h"
#include "briefs/briefmemory.h"
#include "briefs/briefrest.h"
#include "briefs/deliveries.h"
#include "briefs/promptmem.h"
#include "briefs/resumededupe.h"
#include "connect/alerts.h"
#include "connect/auto.h"
#include "connect/status.h"
#include "entry/claimcmd.h"
#include "entry/configsync.h"
#include "entry/docroutes.h"
#include "entry/mcproutes.h"
#include "entry/memoryroutes.h"
#include "entry/selfupdate.h"
#include "entry/taskwiring.h"
#include "entry/usagewiring.h"
#include "index/install.h"
#include "index/progress.h"
#include "index/seams.h"
#include "index/store.h"
#include "knowledge/briefseams.h"
#include "knowledge/codemap.h"
#include "knowledge/codemapmatch.h"
#include "knowledge/codemapplaces.h"
#include "knowledge/dossier.h"
#include "knowledge/facts.h"
#include "knowledge/journalrest.h"
#include "knowledge/memoryget.h"
#include "knowledge/memoryrest.h"
#include "knowledge/memoryset.h"
#include "knowledge/migrate.h"
#include "knowledge/retire.h"
#include "mcp/install.h"
#include "mcp/memtools.h"
#include "mcp/roots.h"
#include "mcp/services.h"
#include "mcp/tooltable.h"
#include "memory/eventreaders.h"
#include "memory/teamauthor.h"
#include "orch/helpai.h"
#include "orch/install.h"
#include "overview/overview.h"
#include "pfteam/pfteam.h"
#include "planner/bind.h"
#include "planner/install.h"
#include "platformlink/serve.h"
#include "projects/eventexport.h"
#include "projects/eventobject.h"
#include "projects/folders.h"
#include "projects/freshstart.h"
#include "projects/manage.h"
#include "projects/movedroots.h"
#include "projects/registry.h"
#include "projects/requests.h"
#include "projects/roots.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "reports/agentreports.h"
#include "reports/install.h"
#include "sessiontree/install.h"
#include "tasks/agentops.h"
#include "tasks/agenttools.h"
#include "tasks/managerview.h"
#include "tasks/mytasks.h"
#include "tasks/taskroutes.h"
#include "team/install.h"
#include "team/outbox.h"
#include "teamrt/collab.h"
#include "teamrt/install.h"
#include "vcs/gitagentroute.h"
#include "vcs/gitroutes.h"
#include "vcs/p4routes.h"
#include "vcs/teamroutes.h"
#include "views/install.h"
#include "web/agentident.h"
#include "web/codesearch.h"
#include "web/codeviews.h"
#include "web/compareroute.h"
#include "web/feedbackroute.h"
#include "web/greproute.h"
#include "web/guards.h"
#include "web/projectrouter.h"
#include "web/routes.h"
#include "web/services.h"
#include "web/ui.h"
#include "writes/audit.h"
#include "writes/claims.h"
#include "writes/claimteam.h"
#include "writes/editroute.h"
#include "writes/filesrest.h"
#include "writes/history.h"
#include "writes/historyrest.h"
#include "writes/lease.h"
#include "writes/oproute.h"
#include "writes/policy.h"
#include "writes/reviewrest.h"
#include "writes/snapshots.h"
#include "writes/verifyapproval.h"

// The UI tree the build carries into the program (cmake/zv_ui.cmake); absent
// from a build without a UI and from the test binaries.
ZV_DECLARE_EMBEDDED_TREE(ui) __attribute__((weak));

namespace zv::entry {

namespace {

// The code maps as the code search route and the MCP tools read them.
index::CodeMapEntry toSearchMap(const knowledge::CodeMapEntry& m) {
  index::CodeMapEntry e;
  e.ID = m.ID;
  e.Key = m.Key;
  e.Label = m.Label;
  e.Status = m.Status;
  e.Files = m.Files;
  e.Symbols = m.Symbols;
  e.CreatedAt = formatOffsetTime(m.CreatedAt);
  e.Retracted = m.Retracted.has_value();
  e.Keywords = m.Keywords;
  e.Summary = m.Summary;
  e.Disabled = m.Disabled;
  return e;
}

std::vector<index::CodeMapEntry> toSearchMaps(const std::vector<knowledge::CodeMapEntry>& maps) {
  std::vector<index::CodeMapEntry> out;
  out.reserve(maps.size());
  for (const knowledge::CodeMapEntry& m : maps)
    out.push_back(toSearchMap(m));
  return out;
}

std::vector<knowledge::CodeMapEntry> fromSearchMaps(const std::vector<index::CodeMapEntry>& maps) {
  std::vector<knowledge::CodeMapEntry> out;
  out.reserve(maps.size());
  for (const index::CodeMapEntry& e : maps) {
    knowledge::CodeMapEntry m;
    m.ID = e.ID;
    m.Key = e.Key;
    m.Label = e.Label;
    m.Status = e.Status;
    m.Files = e.Files;
    m.Symbols = e.Symbols;
    if (auto t = parseOffsetTime(e.CreatedAt)) m.CreatedAt = *t;
    if (e.Retracted) m.Retracted = knowledge::CodeMapRetraction{};
    m.Keywords = e.Keywords;
    m.Summary = e.Summary;
    m.Disabled = e.Disabled;
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<index::CodeMapEntry> matchSearchMaps(const std::vector<index::CodeMapEntry>& maps,
                                                 const std::string& query,
                                                 const std::string& root) {
  return toSearchMaps(knowledge::MatchCodeMaps(fromSearchMaps(maps), query, root));
}

// The change history's digests as the dossier reads them.
std::vector<knowledge::HistoryDigest> historyDigests(const projects::SessionsDBPtr& sdb,
                                                     SysTime since) {
  std::vector<knowledge::HistoryDigest> out;
  for (writes::HistoryDigest& d : writes::HistoryStore(sdb).DigestSince(since)) {
    knowledge::HistoryDigest k;
    k.Timestamp = d.Timestamp.time;
    k.Files = std::move(d.Files);
    for (writes::FileDiffDigest& f : d.Diffs)
      k.Diffs.push_back({std::move(f.File), std::move(f.AddedSyms), std::move(f.RemovedSyms)});
    k.SymsAdded = static_cast<int>(d.SymsAdded);
    k.SymsRemoved = static_cast<int>(d.SymsRemoved);
    out.push_back(std::move(k));
  }
  return out;
}

// The team seams of the change history: the memory's author stamp and the
// team event log (both do nothing for a folder of no team project).
writes::HistoryTeamHooks historyTeamHooks() {
  writes::HistoryTeamHooks h;
  h.stampTeamAuthor = memory::stampTeamAuthor;
  h.publishTeamEvent = [](const std::string& root, const std::string& kind, const Json& payload) {
    projects::logIfUnshared("team event " + kind, team::publishTeamEvent(root, kind, payload));
  };
  return h;
}

web::CodeMapServices codeMapServices() {
  web::CodeMapServices s;
  s.list = [](const std::string& project) -> std::optional<std::vector<index::CodeMapEntry>> {
    std::optional<knowledge::CodeMapStore> store = knowledge::cmapFor(daemonHandles(), project);
    if (!store) return std::nullopt;
    return toSearchMaps(store->List());
  };
  s.expandPaths = [](index::Store* st, const std::string& root, const std::string& text,
                     const std::vector<index::CodeMapEntry>& maps) {
    // The route holds the store for the whole request.
    index::StorePtr sp = st != nullptr ? index::StorePtr(index::StorePtr(), st) : nullptr;
    knowledge::CodeMapExpandResult r = knowledge::ExpandPaths(sp, root, text, fromSearchMaps(maps));
    web::ExpandResult out;
    out.text = std::move(r.text);
    for (knowledge::CodeMapExpansion& e : r.expansions) {
      web::CodeMapExpansion x;
      x.Ref = std::move(e.Ref);
      x.Label = std::move(e.Label);
      x.Files = std::move(e.Files);
      x.Symbols = std::move(e.Symbols);
      if (!e.Where.empty()) x.Where = encodeJSON(Json(e.Where));
      out.expansions.push_back(std::move(x));
    }
    return out;
  };
  s.matchCodeMaps = matchSearchMaps;
  return s;
}

}  // namespace

namespace wiring_detail {

void Registrations::need(const char* step, Status st) {
  if (st.isOk()) return;
  Status refused = st.wrap(std::string("wire ") + step);
  logLine(refused.message());
  if (first_.isOk()) first_ = std::move(refused);
}

}  // namespace wiring_detail

namespace {

using wiring_detail::Registrations;

// ---- One install per area: each writes the whole of the tables it owns ------

// The index: its services to the project layer, and its hooks, one table for
// every layer above it: the write policy's deny test, a code-map retire pass
// after each write, the disk-change notice of claimed files, and snapshots
// with the change history of every settled change, the seeding and the
// offline catch-up at watcher start.
void installIndexArea(Registrations&) {
  index::installIndexServices();
  index::IndexHooks hooks;
  hooks.indexingDeniedIn = writes::indexingDeniedIn;
  hooks.indexingDenyTestFor = writes::indexingDenyTestFor;
  hooks.scheduleCodemapRetire = knowledge::scheduleCodemapRetire;
  hooks.claimWatchNotice = writes::claimWatchNotice;
  hooks.reindexAndRecord = writes::reindexAndRecord;
  hooks.seedSnapshots = writes::seedSnapshots;
  hooks.recordOfflineChanges = writes::recordOfflineChanges;
  index::setIndexHooks(std::move(hooks));
}

// What the base layer reads of the areas above it: the project write
// policy's read-deny of the path guard, the state folder no route reads (even
// from a project that holds it), and the account service's copy of every
// saved list change.
void installBaseArea(Registrations&) {
  setPolicyDeniedReason(writes::projectPolicyDenial);
  setPrivateFolders({stateDir()});
  setConfigFlushHook(flushConfigAsync);
}

// The project layer: event objects (the files the symbol store knows, the
// code-lock leases held on them), the senders of requests, what a
// person-only request does once confirmed, project management, the agents'
// project requests, one event with its object, the timeline export and the
// fresh start; hook routing falls back on the root resolution of MCP calls.
void installProjectsArea(Registrations& regs) {
  projects::EventObjectServices eventObjects;
  eventObjects.storeHasFile = [](const projects::StorePtr& store, const std::string& path) {
    return store && store->getFile(path).isOk();
  };
  eventObjects.fileLeasesForRoot = [](const std::string& root) {
    return writes::fileLeasesForRoot(root);
  };
  projects::setEventObjectServices(std::move(eventObjects));
  projects::setSenderServices({web::isWebAuthed, zv::loginIdentity, web::resolveAgentName});
  projects::installFreshStartApplier();
  projects::setManageHandles(&daemonHandles());
  regs.need("route", web::setRouteHandler("apiProjectsManage", [](web::Response& w, web::Request& r,
                                                                  const web::RouteArgs&) {
              projects::apiProjectsManage(r, w);
            }));
  regs.need("route", web::setRouteHandler(
                         "apiFSDirs", [](web::Response& w, web::Request& r, const web::RouteArgs&) {
                           projects::apiFSDirs(r, w);
                         }));
  regs.need("route",
            web::setRouteHandler("apiProjectManageAdd",
                                 [](web::Response& w, web::Request& r, const web::RouteArgs&) {
                                   projects::apiProjectManageAdd(r, w);
                                 }));
  regs.need("route",
            web::setProjectHandler("apiProjectManageRename", [](web::Response& w, web::Request& r,
                                                                const web::ProjectRouteArgs& a) {
              projects::apiProjectManageRename(r, w, a.project);
            }));
  regs.need("route",
            web::setProjectHandler("apiProjectManageMove", [](web::Response& w, web::Request& r,
                                                              const web::ProjectRouteArgs& a) {
              projects::apiProjectManageMove(r, w, a.project);
            }));
  regs.need("route",
            web::setProjectHandler("apiProjectManageRemove", [](web::Response& w, web::Request& r,
                                                                const web::ProjectRouteArgs& a) {
              projects::apiProjectManageRemove(r, w, a.project);
            }));
  // The dashboard's project list, settings, indexing and system-log routes.
  regs.need("project view routes", views::installProjectViewRoutes());
  // Agents file, the person decides with a dashboard session; the alert
  // source is read by the dashboard's alerts.
  projects::setProjectRequestServices(
      {[](web::Request& r) { return web::resolveAgent(r).Name; }, web::agentSessionOfRequest,
       [](web::Response& w, const web::Request& r) { return web::requireWebAuth(w, r); },
       [](const std::string& session) { return writes::claimDeclaredName(session); },
       [] { connect::alertsInvalidate(); }});
  regs.need("project requests",
            web::setRouteHandler("routeProjectRequests",
                                 [](web::Response& w, web::Request& r, const web::RouteArgs& a) {
                                   projects::routeProjectRequests(w, r, a.rest);
                                 }));
  projects::setProjectRequestAlertSource(projects::projectRequestAlerts);
  regs.need("event object",
            web::setProjectHandler(
                "apiEventGet", [](web::Response& w, web::Request&, const web::ProjectRouteArgs& a) {
                  projects::apiEventGet(w, daemonHandles(), a.project, a.extra);
                }));
  regs.need("events export",
            web::setProjectHandler("apiEventsExport", [](web::Response& w, web::Request& r,
                                                         const web::ProjectRouteArgs& a) {
              projects::apiEventsExport(w, r, daemonHandles(), a.project);
            }));
  regs.need("fresh start",
            web::setProjectHandler("apiFreshStart", [](web::Response& w, web::Request& r,
                                                       const web::ProjectRouteArgs& a) {
              projects::apiFreshStart(w, r, a.project);
            }));
  projects::setHookRootResolver([](const std::string& root) {
    projects::RootResolution res = projects::resolveRoot(root);
    return projects::ResolvedRoot{res.root, res.reason};
  });
}

// The memory stores behind the event objects and the timeline export.
void installMemoryArea(Registrations&) {
  memory::installMemoryRecordReaders();
}

// The knowledge area: the code-map store behind the event objects, the
// checkpoint delta of the journal event objects, the change history's
// digests the dossier reads, the memory REST (one record by id, the memory
// list with its journal rows), fact cards, the journal REST, the conversion
// of an older project memory, and the one table of what memory_get and
// memory_set reach above the memory.
void installKnowledgeArea(Registrations& regs) {
  knowledge::installCodeMapRecordReaders();
  knowledge::installDossierReaders();
  knowledge::setHistoryDigestSource(historyDigests);
  knowledge::installJournalDeleteApplier();
  regs.need("memory record",
            web::setProjectHandler("apiMemoryGet", [](web::Response& w, web::Request&,
                                                      const web::ProjectRouteArgs& a) {
              knowledge::apiMemoryGet(w, daemonHandles(), a.project, a.extra);
            }));
  regs.need("memory list",
            web::setProjectHandler("apiMemoriesList", [](web::Response& w, web::Request& r,
                                                         const web::ProjectRouteArgs& a) {
              knowledge::MemoriesQuery q;
              q.limit = r.queryValue("limit");
              q.since = r.queryValue("since");
              q.until = r.queryValue("until");
              q.topic = r.queryValue("topic");
              q.query = r.queryValue("query");
              q.author = r.queryValue("author");
              q.history = r.queryValue("history");
              q.journal = r.queryValue("journal");
              q.journalType = r.queryValue("journal_type");
              knowledge::apiMemoriesList(w, daemonHandles(), a.project, q);
            }));
  regs.need("fact create",
            web::setProjectHandler("apiFactCreate", [](web::Response& w, web::Request& r,
                                                       const web::ProjectRouteArgs& a) {
              knowledge::apiFactCreate(w, r, a.project);
            }));
  regs.need("facts list",
            web::setProjectHandler("apiFactsList", [](web::Response& w, web::Request& r,
                                                      const web::ProjectRouteArgs& a) {
              knowledge::apiFactsList(w, r, a.project);
            }));
  regs.need("journal set",
            web::setProjectHandler("apiJournalSet", [](web::Response& w, web::Request& r,
                                                       const web::ProjectRouteArgs& a) {
              knowledge::apiJournalSet(w, r, a.project);
            }));
  regs.need("journal delete",
            web::setProjectHandler("apiJournalDelete", [](web::Response& w, web::Request& r,
                                                          const web::ProjectRouteArgs& a) {
              knowledge::apiJournalDelete(w, r, a.project);
            }));
  regs.need("journal get",
            web::setProjectHandler("apiJournalGet", [](web::Response& w, web::Request& r,
                                                       const web::ProjectRouteArgs& a) {
              knowledge::apiJournalGet(w, r, a.project);
            }));
  // Code maps, docs, the doc import and the project text map.
  regs.need("doc routes", installDocRoutes());
  regs.need("memory migrate",
            web::setProjectHandler("apiMemoryMigrate", [](web::Response& w, web::Request& r,
                                                          const web::ProjectRouteArgs& a) {
              knowledge::apiMemoryMigrate(w, r, a.project);
            }));
  knowledge::BriefSeams seams;
  // Every call of the old tool name code_memory is counted in the hooks status.
  seams.legacyCodeMemoryCalled = [](std::string_view, const std::string&) {
    agents::hooksStatusOldPlugin(nowTime());
  };
  // memory_get under a hook's time budget (late tickets), and the agent brief
  // of memory_get with kind "brief".
  seams.memoryGetBudgeted = agents::memoryGetBudgeted;
  seams.memoryGetAgentBriefOpt = [](const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                                    const std::string& root, bool fast,
                                    const knowledge::MemoryGetArgs& a) {
    return briefs::memoryGetAgentBriefOpt(st, sdb, root, fast, a);
  };
  // The prompt memory: memory_get with a brief and a query, and the journal
  // read's brief when its own search finds nothing.
  seams.promptMemoryBrief = [](const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                               const std::string& root, std::string_view prompt,
                               std::string_view agent) {
    return briefs::promptMemoryBrief(st, sdb, root, prompt, agent);
  };
  // The session-start memory with its prompt-cache prediction.
  seams.memoryStartText = agents::memoryStartText;
  // The resume marks of memory_get, and the task keys of memory_set resolved
  // over the project's task store.
  briefs::fillResumeSeams(seams);
  fillTaskSeams(seams);
  seams.renderMyPersonalTasks = tasks::renderMyPersonalTasks;
  seams.renderMyTasks = tasks::renderMyTasks;
  // The live planner binds the session of every prompt and brief request.
  seams.plannerLiveOnText = planner::plannerLiveOnText;
  knowledge::setBriefSeams(std::move(seams));
}

// The projects the index runs are working on now, as /api/indexing answers
// them.
web::IndexingDetail indexingDetail() {
  index::IndexingDetail d = index::indexingProjectsDetail();
  web::IndexingDetail out;
  out.ids = std::move(d.ids);
  out.running = d.any;
  out.projects.reserve(d.rows.size());
  for (index::IdxBrief& b : d.rows)
    out.projects.push_back({std::move(b.id), b.current, b.total, std::move(b.phase), b.paused});
  return out;
}

// The web area: the per-project router with the code search REST over the
// daemon's handles, grep, compare, the code views, the code-map services of
// the code search route, the index runs under way, the installation guide
// the account service published, the person's feedback, and the dashboard
// (the UI files the program carries, the waiting page and the UI REST paths).
void installWebArea(Registrations& regs) {
  web::setProjectHandles(&daemonHandles());
  web::setCodeMapServices(codeMapServices());
  web::setIndexingProjectsDetail(indexingDetail);
  regs.need("project router", web::installProjectRouter());
  regs.need("grep route", web::installGrepRoute());
  regs.need("compare route", web::installCompareRoute());
  regs.need("code view routes", web::installCodeViewRoutes());
  web::setFirstInstallationGuide([] { return zv::firstInstallationGuide(); });
  regs.need("feedback routes", web::installFeedbackRoutes());
  web::setUIFileSystem(web::embeddedUIFileSystem(zv_embed_ui ? zv_embed_ui() : nullptr));
  regs.need("ui", web::installUI());
}

// Version control: the git views of the Git page and its screened command
// line, the agents' git commit, push and branch list, the LFS lock routes of
// the table the team router offers each request to first, and the Perforce
// lock routes in it.
void installVcsArea(Registrations& regs) {
  regs.need("git routes", vcs::installGitRoutes());
  regs.need("git agent routes", vcs::installGitAgentRoutes());
  regs.need("team routes", vcs::installTeamRoutes());
  regs.need("perforce team routes", vcs::installP4TeamRoutes());
}

// The write side: the change history's team seams, the team claims and the
// claim warnings, the agent-change audit log, the review routes, the agents'
// file edits (the write road and its savings record), file operations, the
// Files page, the verify command and the change history list; claims with
// the session registry behind them and the fresh start's claims.
void installWritesArea(Registrations& regs) {
  writes::setHistoryTeamHooks(historyTeamHooks());
  writes::installClaimTeamHooks();
  regs.need("agent audit", writes::installAgentAudit());
  regs.need("review routes", writes::installReviewRoutes());
  writes::setAgentWriteServed(knowledge::briefServed);
  regs.need("file edit route",
            web::setProjectHandler("apiFileEdit", [](web::Response& w, web::Request& r,
                                                     const web::ProjectRouteArgs& a) {
              writes::apiFileEdit(w, r, a.project);
            }));
  regs.need("claims", installClaimServices());
  regs.need("verify command",
            web::setProjectHandler("apiVerifyCommand", [](web::Response& w, web::Request& r,
                                                          const web::ProjectRouteArgs& a) {
              writes::apiVerifyCommand(w, r, a.project);
            }));
  regs.need("file operations",
            web::setProjectHandler(
                "apiFileOp", [](web::Response& w, web::Request& r, const web::ProjectRouteArgs& a) {
                  writes::apiFileOp(w, r, a.project, a.word);
                }));
  regs.need("files route", web::setProjectHandler("apiFiles", [](web::Response& w, web::Request& r,
                                                                 const web::ProjectRouteArgs& a) {
              writes::apiFiles(w, r, a.project);
            }));
  regs.need("file tree route",
            web::setProjectHandler("apiFileTree", [](web::Response& w, web::Request& r,
                                                     const web::ProjectRouteArgs& a) {
              writes::apiFileTree(w, r, a.project);
            }));
  regs.need("file raw route",
            web::setProjectHandler("apiFileRaw", [](web::Response& w, web::Request& r,
                                                    const web::ProjectRouteArgs& a) {
              writes::apiFileRaw(w, r, a.project);
            }));
  regs.need("file save route",
            web::setProjectHandler("apiFileSave", [](web::Response& w, web::Request& r,
                                                     const web::ProjectRouteArgs& a) {
              writes::apiFileSave(w, r, a.project);
            }));
  regs.need("history list",
            web::setProjectHandler("apiHistoryList", [](web::Response& w, web::Request&,
                                                        const web::ProjectRouteArgs& a) {
              writes::apiHistoryList(w, daemonHandles(), a.project);
            }));
}

// The briefs: the agent brief over REST, its code deliveries (confirmed by
// the session's next hook event, then hinted by the trace hints), the task
// text of a session's start, and the session source of the resume marks (the
// sessions known only from their MCP connection).
void installBriefsArea(Registrations& regs) {
  regs.need("brief route", web::setProjectHandler("apiBrief", [](web::Response& w, web::Request& r,
                                                                 const web::ProjectRouteArgs& a) {
              briefs::apiBrief(w, r, a.project);
            }));
  briefs::setDeliveredSink(agents::traceNoteDelivered);
  briefs::setStartTaskText([](const std::string& root, const projects::SessionsDBPtr& sdb,
                              const std::string& code) -> std::string {
    const std::string id = agents::agentTaskOfSession(code).first;
    if (id.empty()) return "";
    std::optional<agents::AgentTask> t = agents::agentTaskGet(id, root, sdb);
    return t ? std::string(trimSpace(t->Description + "\n" + t->Brief)) : "";
  });
  briefs::setResumeSessionSource([](const std::string& root, std::string_view code) {
    std::optional<agents::AgentSession> s =
        agents::agentSessionGet(code, root, projects::sessionsDBFor(root));
    return s ? s->Source : std::string();
  });
}

// The MCP area: the one table of what the tool-call pipeline reaches above it
// (code maps, the breadcrumb, the session binding of every call), the old tool name code_memory,
// and the endpoints /mcp, /sse and /messages over the same handles (whose install registers the
// area's own tools in the tool table).
void installMcpArea(Registrations& regs) {
  mcp::McpServices m;
  m.listCodeMaps = [](const mcp::SessionsDBPtr& sdb,
                      const std::string&) -> std::optional<std::vector<index::CodeMapEntry>> {
    std::optional<knowledge::CodeMapStore> store = knowledge::CodeMapStore::of(sdb);
    if (!store) return std::nullopt;
    return toSearchMaps(store->List());
  };
  m.matchCodeMaps = matchSearchMaps;
  // code_query with with_memory: the breadcrumb of the last hour.
  m.memoryBreadcrumb = [](const mcp::SessionsDBPtr& sdb) { return briefs::memoryBreadcrumb(sdb); };
  // The session of every call, before and after it.
  agents::bindMcpCalls(m);
  mcp::setMcpServices(std::move(m));
  // The old tool name code_memory, the memory's: the notice, then the resume
  // of the project its "root" names (the default root when empty). It is
  // answered first, with the call's arguments and default project as they came.
  regs.need("code_memory",
            mcp::registerTool("knowledge", "code_memory", [](const mcp::ToolCall& c) {
              std::string rootArg;
              RecordReader::fromText(c.args).text("root", rootArg);
              mcp::StoreForResult sf = mcp::storeFor(rootArg, c.store, c.sdb, c.root);
              if (!sf.status.isOk()) sf.store.reset(), sf.sdb.reset();
              return mcp::textResp(
                  c.id, knowledge::legacyCodeMemoryText(mcp::least::legacyCodeMemory(), c.args,
                                                        sf.store, sf.sdb, sf.text));
            }));
  regs.need("mcp", installMcpRoutes());
}

// The agents: the session registry's part of a fresh start (the live
// sessions kept, the archived ones removed) and the project's buffered trace
// rows written first; the session of every REST call, session display names
// and the declared names of timeline events; the Agents REST API behind the
// local API guard; POST /hook; the outbox; and the brief's code confirmation.
void installAgentsArea(Registrations& regs) {
  agents::installAgentFreshStart();
  agents::installTraceFreshStart();
  agents::installCallBinding();
  // The agents' tools: session_hook, tasks_get, tasks_report and code_lock.
  regs.need("agents tools", agents::installAgentTools());
  regs.need("agents routes", agents::installAgentsRoutes());
  regs.need("hook route", agents::installHookRoute());
  regs.need("outbox route", agents::installOutboxRoute());
  agents::setBriefCodeConfirm(briefs::briefCodeConfirm);
}

// The AI tools' connection: the hooks status's per-tool connection info,
// the dashboard's alerts (with the self-update state of a failed update), the connect routes and
// the automatic connect of an opened project.
void installConnectArea(Registrations& regs) {
  connect::installConnectHooksInfo();
  connect::AlertSources alerts = connect::alertSourceDefaults();
  // The alerts' view of a failed update.
  alerts.selfUpdateState = [] {
    Json v = selfUpdateView();
    connect::SelfUpdateState st;
    st.stage = currentSUStage();
    if (v.contains("error") && v["error"].is_string()) st.error = v["error"].get<std::string>();
    return st;
  };
  regs.need("alerts", connect::installAlerts(std::move(alerts)));
  regs.need("connect routes", connect::installConnectRoutes());
}

// The team tasks (tasks and below), the link of an agent's commit to its task, and
// the session registry as the agents' task tools read it.
void installTasksArea(Registrations& regs) {
  regs.need("task routes", tasks::installTaskRoutes());
  regs.need("planner routes", tasks::installPlannerRoutes());
  // The seven planner tools, their definitions and moves, over the task store.
  regs.need("planner tools",
            mcp::registerPlannerTools("tasks", tasks::agentToolDefs(), tasks::plannerAgentOp));
  installAgentTaskSessions();
}

// Self-update and the updates page: the routes, the session hand-off and the
// announced list of a build that carries one.
void installSelfUpdateArea(Registrations& regs) {
  regs.need("self-update", installSelfUpdate());
}

// What one wiring remembers of itself, in the object it wired.
struct Wired {
  std::mutex mu;
  bool done = false;  // guarded by mu
  Status result;      // guarded by mu
};

}  // namespace

namespace wiring_detail {

const std::vector<AreaInstall>& areaInstalls() {
  static const std::vector<AreaInstall> list = {
      {"base", installBaseArea},
      {"projects", installProjectsArea},
      {"index", installIndexArea},
      {"memory", installMemoryArea},
      {"knowledge", installKnowledgeArea},
      {"web", installWebArea},
      {"vcs", installVcsArea},
      {"tasks", installTasksArea},
      {"team state",
       [](Registrations& r) {
         r.need("team state",
                teamrt::installTeamRuntime(projects::services(), {bootstrapNewProjects}));
       }},
      {"writes", installWritesArea},
      {"team locks",
       [](Registrations& r) {
         r.need("team locks", teamrt::installTeamLocks(projects::services()));
       }},
      {"briefs", installBriefsArea},
      {"mcp", installMcpArea},
      {"agents", installAgentsArea},
      {"connect", installConnectArea},
      {"self-update", installSelfUpdateArea},
      {"agenda", [](Registrations& regs) { regs.need("agenda routes", agenda::installAgenda()); }},
      {"memory-rest", [](Registrations& r) { r.need("memory routes", installMemoryRoutes()); }},
      {"orch", [](Registrations& r) { r.need("agent programs", orch::installOrch()); }},
      {"help", [](Registrations& r) { r.need("help assistant", orch::installHelpAI()); }},
      {"planner", [](Registrations& r) { r.need("live planner", planner::installPlanner()); }},
      {"agent reports",
       [](Registrations& r) { r.need("agent reports", reports::installAgentReports()); }},
      {"reports", [](Registrations& r) { r.need("procedure view", reports::installReports()); }},
      {"usage", [](Registrations& r) { r.need("usage routes", installUsageArea()); }},
      {"team", [](Registrations& r) { r.need("team event log", team::installTeamLog()); }},
      {"session tree",
       [](Registrations& r) { r.need("session tree", sessiontree::installSessionTree()); }},
      {"overview", [](Registrations& r) { r.need("super-overview", overview::installOverview()); }},
      {"platformlink",
       [](Registrations& r) {
         r.need("platform link pages", platformlink::installPlatformLink());
       }},
      {"platform team",
       [](Registrations& r) { r.need("platform team transport", pfteam::installPlatformTeam()); }},
  };
  return list;
}

Status wireInOrder(projects::Services& svc, const std::vector<AreaInstall>& order) {
  projects::Services::Install into(svc);
  Registrations regs;
  for (const AreaInstall& a : order)
    a.install(regs);
  return regs.result();
}

}  // namespace wiring_detail

Status wireServices(projects::Services& svc) {
  Wired& w = svc.state<Wired>();
  std::lock_guard lk(w.mu);
  if (!w.done) {
    w.result = wiring_detail::wireInOrder(svc, wiring_detail::areaInstalls());
    w.done = true;
  }
  return w.result;
}

Status wireServices() {
  return wireServices(projects::services());
}

projects::ProjectHandles& daemonHandles() {
  return projects::services().handles();
}

}  // namespace zv::entry
