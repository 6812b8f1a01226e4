// The connect history: every connection or removal of an AI tool that is not
// a dry run and that changed something, or that failed, is recorded in the
// history file ~/.zorvane/connect-history.json (the last 50 actions, oldest
// first on disk), a log line, and a timeline event of kind "connect" in the
// projects the action concerns. connectOneRec wraps connectOne with this
// recording; every run of the engine goes through it.
//
// Thread-safety: one process-wide history lock guards the history's read
// and its load-append-write, so concurrent recordings never lose each
// other's records. Recording runs after the engine's connect lock is
// released.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "connect/detect.h"
#include "connect/engine.h"
#include "projects/timeline.h"

namespace zv::connect {

inline constexpr size_t kConnectHistoryMax = 50;

struct connectAction {
  SysTime At{};
  std::string Provider;
  std::string Label;
  std::string Action;  // connected, updated, disconnected, failed
  std::string Scope;
  std::string Root;
  std::string Version;
  bool Auto = false;
  std::string Pieces;
  std::vector<std::string> Files;
  std::vector<std::string> Backups;
  std::vector<std::string> Projects;
  std::string Error;
  std::string Fix;
};
Json connectActionJson(const connectAction& a);
connectAction connectActionFromJson(const Json& j);

struct connectEventTarget {
  std::string root;
  std::string name;
  bool global = false;
};

std::string connectHistoryPath(const connectEnv& env);

connectResult connectOneRec(const std::string& provider, const std::string& scope,
                            const std::string& root, bool dryRun, bool remove, bool automatic,
                            const connectEnv& env, const std::string& hereRoot);
void connectRecord(bool existed, bool automatic, const std::string& hereRoot, const connectEnv& env,
                   const connectResult& res);

std::vector<connectAction> connectHistoryLoad(const connectEnv& env);  // oldest first
std::vector<connectAction> connectHistoryGet(const connectEnv& env);   // newest first
Status connectHistoryAdd(const connectEnv& env, const connectAction& a);
std::vector<connectAction> connectHistoryFor(const std::string& root, const connectEnv& env);

std::string connectVersionOf(const connectEnv& env);
std::string connectPiecesWord(const std::string& provider);
std::string connectFixFor(const std::string& provider, const std::string& error);
std::string connectLogLine(const connectAction& a);

std::vector<connectEventTarget> connectEventTargets(const std::string& provider,
                                                    const std::string& scope,
                                                    const std::string& root,
                                                    const std::string& hereRoot,
                                                    const connectEnv& env);
bool connectUsedHere(const std::string& provider, const std::string& root, const connectEnv& env);
projects::Event connectEvent(bool global, const connectAction& a);
// The daemon's emit: writes the event into the project's timeline when the
// root is an existing folder whose sessions store is open or can be opened;
// otherwise drops it.
void connectEmitDaemon(const std::string& root, const projects::Event& ev);

}  // namespace zv::connect
