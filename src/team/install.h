// The team event log's place in the daemon: the real publishTeamEvent and
// teamSyncNow in the project layer's team table (projects::TeamServices,
// other members kept) and the timeline's team publication
// (projects::TimelineServices, type "event"); the project list's chat and
// connector-status readers (views::ProjectListServices); the envelope
// services' table (installTeamEnvelopes). The change
// history's team hook is filled by the writes area's install with
// team::publishTeamEvent.
//
// Thread-safety: call once per services object at start, before the team
// tasks run.
#pragma once

#include "base/result.h"

namespace zv::team {

Status installTeamLog();

// The envelope services' table of the run (team/envelopeinfo.h): the
// defaults of the replaceable operations, and the engine's hooks
// (ownerEnvelopeTickWait, memberEnvelopeTick, teamEnvelopeTick) filled with
// the envelope engine's (team/envelopeengine.h). Called by installTeamLog.
void installTeamEnvelopes();

// The daemon's start step "team-boot": the outbox flush and catch-up
// (teamSyncNow), run as the background task "team-sync".
void startTeamSync();

}  // namespace zv::team
