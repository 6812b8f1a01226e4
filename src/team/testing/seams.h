// What a team test replaces on its run's services object: the device key
// provider, the envelope fetch, the server log's page fetch, the download's
// calls, the random source, the service target and the team log's wall
// clock. The daemon keeps the defaults; each setter writes the installed
// object's slot, so a test's own object starts from them again.
//
// Thread-safety: set from the test's thread before the calls it checks (the
// random source and the wall clock before the team tasks start).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/servicerequest.h"
#include "base/timefmt.h"
#include "team/archive.h"
#include "team/devicekp.h"
#include "team/runtime.h"

namespace zv::team {

struct FetchedEnvelope;  // team/envelopeengine.h
struct TeamPullHooks;    // team/pull.h

// Replaces the device key provider (an empty function restores the default).
void setDeviceReportKey(DeviceReportKeyFn fn);
// Replaces the envelope fetch (empty: fetchEnvelopeDefault).
void setFetchEnvelope(std::function<FetchedEnvelope(const std::string& orgID)> fetch);
// Replaces the page fetch (empty: fetchTeamEventsHTTP over the team service).
void setTeamPageFetch(TeamPageFetch f);
// Replaces the download's calls (empty members: the defaults).
void setTeamPullHooks(TeamPullHooks hooks);
// Replaces the random source (empty: OpenSSL's RAND_bytes).
void setTeamRandom(RandomFill fill);
// The target of the team's requests; nullopt restores the build's own.
void setTeamServiceTarget(std::optional<ServiceTarget> target);
// Replaces the team log's wall clock (empty: nowTime()).
void setTeamWallClock(std::function<SysTime()> now);

}  // namespace zv::team
