// What the rest of the program asks of the realtime links to the team
// servers (the hosted realtime service, keyed "zorvane", and company hubs,
// keyed by hub id): which server a team belongs to and whether its link is up.
//
// This file holds the answers of a build that runs no realtime link: every
// team belongs to "zorvane", and no link exists or is up. The realtime link
// replaces these bodies with its registry's answers.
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
// Publishes this machine's presence on every link at once.
void rtPublishPresence();

}  // namespace zv::teamrt
