// What the rest of the program asks of the realtime links to the team
// servers (the hosted realtime service, keyed "zorvane", and company hubs,
// keyed by hub id): which server a team belongs to and whether its link is up.
//
// The answers come from the realtime registry (teamrt/realtime.h): a team
// belongs to its server record's hub, else to "zorvane"; while no link has
// been started (the shipped build starts none) no link exists or is up.
//
// Thread-safety: every function is safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zv::teamrt {

// The key of the hosted realtime service.
inline constexpr std::string_view kDefaultServerKey = "zorvane";

// The server key of the team: its server record's hub id, else "zorvane".
std::string rtServerKeyOf(const std::string& teamID);
// Every server key in use has a link that is up (false with none in use).
bool rtLinkUp();
// The team's link exists and is up.
bool rtLinkUpFor(const std::string& teamID);
// The team's link exists and holds a connection, connected or not.
bool rtLinkExistsFor(const std::string& teamID);

}  // namespace zv::teamrt
