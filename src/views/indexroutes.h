// The index, database and system-log routes of a project under
// /api/project/{id}/: start, pause, resume, stop and restart the index run
// (bootstrap, reinit, index-control), the index statistics (stats), the day's
// savings records (savings), the size of each project database and its
// archive request (db-stats, db-archive), and the system log by day (syslog
// GET and DELETE, syslog-dates).
//
// Index runs: only one run per project folder is claimed at a time (the index
// run registry); a claimed run stops the file watcher and indexes the whole
// project as a background task of the daemon's task group, which restarts the
// watcher and ends the run.
//
// Thread-safety: every handler is safe from any thread; they keep no state
// and rely on the run registry and the stores' transactions.
#pragma once

#include <string>

namespace zv {
struct HttpResponse;
}
namespace zv::web {
class Request;
}

namespace zv::views {

// Starts a full index run of the project unless one is going; gives up
// silently when the store cannot be had.
void triggerBootstrap(const std::string& id);

void apiBootstrap(web::Request& r, HttpResponse& w, const std::string& id);
void apiReinit(web::Request& r, HttpResponse& w, const std::string& id);
void apiIndexControl(web::Request& r, HttpResponse& w, const std::string& id);
void apiStats(web::Request& r, HttpResponse& w, const std::string& id);
void apiSavings(web::Request& r, HttpResponse& w, const std::string& id);
void apiDBStats(web::Request& r, HttpResponse& w, const std::string& id);
void apiDBArchive(web::Request& r, HttpResponse& w, const std::string& id);
void apiSysLog(web::Request& r, HttpResponse& w, const std::string& id);
void apiSysLogDates(web::Request& r, HttpResponse& w, const std::string& id);
void apiSysLogDelete(web::Request& r, HttpResponse& w, const std::string& id);

// The "limit" of the system log: the decimal integer at the start of the
// value (a sign accepted), else 5000.
int sysLogLimit(const std::string& value);

}  // namespace zv::views
