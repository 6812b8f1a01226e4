// The sync state of each realtime server: whether its link was last
// reported connected, since when, the last time it was, its address and the
// dial attempts since its last connection. The realtime link reports here;
// the team write gate reads the retry-after a refused writer is told, and
// the sync status lists the links.
//
// The table lives in the run's services object and starts empty; an entry is
// made by the first report of its server and removed when its link stops.
// Times come from the team wall clock (team::teamWallNow).
//
// Thread-safety: every function is safe from any thread; one lock guards
// the table (it is never held while another team lock is taken).
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/timefmt.h"

namespace zv::teamrt {

struct TeamSyncLinkState {
  bool connected = false;
  SysTime since{};   // when `connected` last changed or was first reported
  SysTime lastOK{};  // last reported connected, or the moment it was lost
  std::string url;
  int attempts = 0;  // dial attempts since the last connection
};

// A connection change of the server's link; an empty address keeps the
// stored one.
void teamSyncSet(const std::string& serverKey, bool connected, const std::string& url);
// The server's link stopped: its state is removed (the address is unused).
void teamSyncForget(const std::string& serverKey, const std::string& url);
// One dial attempt of the server's link.
void teamSyncNoteAttempt(const std::string& serverKey);
// A copy of the table, keys in byte order.
std::map<std::string, TeamSyncLinkState> teamSyncLinks();

// The seconds a writer refused while the team cannot be reached should wait:
// 30 when the team has no realtime link holding a connection; else 2 s
// doubled per dial attempt of its server, at most 30.
int teamSyncRetryAfterFor(const std::string& teamID);
// The rule itself: attempts 0, 1, 2, 3 and 4 or more give 2, 4, 8, 16, 30.
int teamSyncRetryAfterAttempts(int attempts);

// The two link questions the retry-after asks, rtLinkExistsFor and
// rtServerKeyOf (teamrt/rtlink.h) unless a test gives its own on its own
// services object (teamrt/testing/syncstate.h); an empty member keeps its
// default.
struct TeamSyncLinkQueries {
  std::function<bool(const std::string& teamID)> linkExistsFor;
  std::function<std::string(const std::string& teamID)> serverKeyOf;
};

}  // namespace zv::teamrt
