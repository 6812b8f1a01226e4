/*
 * Stores team chat messages and chat groups as JSON in a folder's knowledge store and decides
 * whether a received message may enter its channel. Channel names go through canonicalChatChannel
 * both when putChatMessage writes and when messages are listed, so comparisons work on one
 * spelling. putChatMessageTx numbers messages from a counter that shares the bucket with them. A
 * receiver runs chatReceiveCheck first, since it may change the author, and then the store step;
 * both can work inside one transaction through getChatGroupTx as the group lookup.
 */
#include "team/chat.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "kv/kv.h"
#include "projects/timeline.h"
#include "tasks/teamtasks.h"
#include "team/log_parts.h"
#include "team/runtime.h"

namespace zv::team {

namespace {

std::string lowerTrim(std::string_view s) {
  return asciiLower(std::string(trimSpace(s)));
}

// The prefix must already be lower-case, because only the text's side is folded.
bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && asciiLower(std::string(s.substr(0, prefix.size()))) == prefix;
}

// The UTC day as eight digits, for example 19700102 for a time 86,400 seconds after the epoch. It
// is part of the message key, so the machine's local time zone must not influence it.
std::string utcDay(SysTime t) {
  std::time_t secs = static_cast<std::time_t>(unixSeconds(t));
  if (unixNano(t) < 0 && unixNano(t) % 1000000000 != 0) --secs;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The leading zero byte sorts the counter away from the message keys, which begin with the project
// id, so a prefix walk over a project's messages does not meet it.
std::string chatCounterKey(const std::string& projectID) {
  return detail::zeroKey("seq:" + projectID);
}

// A text member of a decoded object; "" when absent or null.
Result<std::string> checkedText(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return std::string();
  // A member of the wrong type is an error, unlike an absent one, so a damaged record is rejected
  // instead of being read with an empty field.
  if (!it->is_string()) return Status::corruption(std::string("member ") + k + " is not a text");
  return it->get<std::string>();
}

Result<SysTime> timeOf(const nlohmann::json& j, const char* k) {
  Result<std::string> s = checkedText(j, k);
  if (!s) return s.status();
  // An absent or empty time becomes the zero time, which the code here treats as "not set".
  if (s->empty()) return SysTime{};
  return parseRFC3339(*s);
}

}  // namespace

// Both parties are normalised before they are ordered, so either side of a conversation gets the
// same name: " Bob" and "alice" give "dm:alice|bob", as do "alice" and "bob".
std::string dmChannel(std::string_view a, std::string_view b) {
  std::string x = lowerTrim(a), y = lowerTrim(b);
  if (y < x) std::swap(x, y);
  return "dm:" + x + "|" + y;
}

std::string canonicalChatChannel(std::string_view channel) {
  std::string_view c = trimSpace(channel);
  if (c.empty() || asciiLower(std::string(c)) == "team") return "team";
  if (startsWithFold(c, "dm:")) {
    std::string_view rest = c.substr(3);
    // The split is at the first bar: "DM:Bob|Alice" becomes "dm:alice|bob". Without a bar there
    // are no two parties to order, and the trimmed text is returned with its case kept.
    size_t bar = rest.find('|');
    if (bar != std::string_view::npos) return dmChannel(rest.substr(0, bar), rest.substr(bar + 1));
    return std::string(c);
  }
  if (startsWithFold(c, "group:")) return "group:" + std::string(trimSpace(c.substr(6)));
  return std::string(c);
}

Json chatMessageToJson(const TeamChatMessage& m) {
  Json j;
  j["id"] = m.id;
  j["team_id"] = m.teamID;
  j["project_id"] = m.projectID;
  j["author"] = m.author;
  j["text"] = m.text;
  if (!m.threadID.empty()) j["thread_id"] = m.threadID;
  j["channel"] = m.channel;
  // 0 means that no number was given yet; stored numbers start at 1.
  if (m.seq != 0) j["seq"] = m.seq;
  j["created_at"] = formatRFC3339NanoUTC(m.createdAt);
  return j;
}

Result<TeamChatMessage> chatMessageFromJson(std::string_view json) {
  // With exceptions switched off, malformed text yields a discarded value, which the next line
  // turns into a status.
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Status::corruption("chat message: not an object");
  TeamChatMessage m;
  // The table points into m, so each text is written straight to its field. A failure returns
  // before m is handed out, and the caller does not see a half-filled message.
  struct {
    const char* key;
    std::string* out;
  } texts[] = {{"id", &m.id},          {"team_id", &m.teamID}, {"project_id", &m.projectID},
               {"author", &m.author},  {"text", &m.text},      {"thread_id", &m.threadID},
               {"channel", &m.channel}};
  for (auto& t : texts) {
    Result<std::string> s = checkedText(j, t.key);
    if (!s) return s.status().wrap("chat message");
    *t.out = std::move(s.value());
  }
  if (auto it = j.find("seq"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Status::corruption("chat message: seq is not a number");
    m.seq = it->get<int64_t>();
  }
  Result<SysTime> at = timeOf(j, "created_at");
  if (!at) return at.status().wrap("chat message: created_at");
  m.createdAt = *at;
  return m;
}

// Padding the nanoseconds to 19 digits makes byte order follow time order within a project.
// Message "m7" of project "p1", created one second after the epoch, gets
// "p1:19700101:0000000001000000000:m7". The id at the end separates messages created at the same
// instant.
std::string chatKey(const TeamChatMessage& m) {
  return fmt::format("{}:{}:{:019}:{}", m.projectID, utcDay(m.createdAt), unixNano(m.createdAt),
                     m.id);
}

Status putChatMessageTx(kv::Tx& tx, TeamChatMessage& m) {
  Result<kv::Bucket*> b = tx.createBucketIfNotExists(kChatBucket);
  if (!b) return b.status();
  const std::string key = chatKey(m);
  // The key holds the creation time as well as the id, so a repeated message is recognised only if
  // it carries the same time. It then takes over the stored number and leaves the counter alone.
  if (std::optional<std::string> stored = (*b)->get(key)) {
    if (Result<TeamChatMessage> old = chatMessageFromJson(*stored)) m.seq = old->seq;
    return Status::ok();
  }
  const std::string counter = chatCounterKey(m.projectID);
  std::optional<std::string> last = (*b)->get(counter);
  // Without a counter the first message gets 1; a stored 41 gives 42. The number must be set
  // before the message is encoded below, because the JSON includes it.
  m.seq = static_cast<int64_t>((last ? detail::readBe64(*last) : 0) + 1);
  if (Status st = (*b)->put(counter, detail::be64(static_cast<uint64_t>(m.seq))); !st) return st;
  return (*b)->put(key, encodeJSON(chatMessageToJson(m)));
}

Status putChatMessage(const projects::SessionsDBPtr& sdb, TeamChatMessage* m) {
  if (!sdb) return Status::error("no knowledge store");
  if (!m) return Status::invalidArgument("no message");
  // The id and the time have to be filled before the store step, as both are part of the key. The
  // caller's message is changed in place and so shows the values that were stored.
  if (m->id.empty()) m->id = projects::newEventID();
  if (m->createdAt == SysTime{}) m->createdAt = teamWallNow();
  m->channel = canonicalChatChannel(m->channel);
  return sdb->update(kChatBucket, [&](kv::Tx& tx) { return putChatMessageTx(tx, *m); });
}

std::vector<TeamChatMessage> listChatMessagesWhere(
    const projects::SessionsDBPtr& sdb, const std::string& projectID, int limit,
    const std::function<bool(const TeamChatMessage&)>& filter) {
  std::vector<TeamChatMessage> out;
  if (!sdb) return out;
  // The colon ends the project id, so listing "p1" does not pick up messages of "p10".
  const std::string prefix = projectID + ":";
  (void)sdb->view(kChatBucket, [&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kChatBucket);
    if (!b) return Status::ok();
    std::unique_ptr<kv::Cursor> c = b->cursor();
    for (bool at = c->seek(prefix); at && c->key().starts_with(prefix); at = c->next()) {
      Result<TeamChatMessage> m = chatMessageFromJson(c->value());
      if (!m) continue;
      // Done before the filter runs, so a filter can compare with a canonical name even if the
      // stored spelling differs.
      m->channel = canonicalChatChannel(m->channel);
      if (!filter || filter(*m)) out.push_back(std::move(m.value()));
    }
    return Status::ok();
  });
  // The limit counts messages that passed the filter. With 5 matches and a limit of 2, the first 3
  // are erased and the newest 2 remain in order.
  if (limit > 0 && out.size() > static_cast<size_t>(limit))
    out.erase(out.begin(), out.end() - limit);
  return out;
}

std::vector<TeamChatMessage> listChatChannel(const projects::SessionsDBPtr& sdb,
                                             const std::string& projectID,
                                             const std::string& channel, int64_t since, int limit) {
  return listChatMessagesWhere(sdb, projectID, limit, [&](const TeamChatMessage& m) {
    // The channel is compared as given, so the caller must pass the canonical name: "Team" would
    // match nothing.
    return m.channel == channel && (since <= 0 || m.seq >= since);
  });
}

// Reads the counter and not the messages, so the cost does not depend on how many are stored.
int64_t chatLastSeq(const projects::SessionsDBPtr& sdb, const std::string& projectID) {
  if (!sdb) return 0;
  int64_t last = 0;
  (void)sdb->view(kChatBucket, [&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kChatBucket);
    if (!b) return Status::ok();
    if (std::optional<std::string> v = b->get(chatCounterKey(projectID)))
      last = static_cast<int64_t>(detail::readBe64(*v));
    return Status::ok();
  });
  return last;
}

Json chatGroupToJson(const TeamChatGroup& g) {
  Json j;
  j["id"] = g.id;
  j["team_id"] = g.teamID;
  j["name"] = g.name;
  j["members"] = g.members;
  j["created_by"] = g.createdBy;
  j["created_at"] = formatRFC3339NanoUTC(g.createdAt);
  if (g.closedAt) j["closed_at"] = formatRFC3339NanoUTC(*g.closedAt);
  return j;
}

Result<TeamChatGroup> chatGroupFromJson(std::string_view json) {
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Status::corruption("chat group: not an object");
  TeamChatGroup g;
  struct {
    const char* key;
    std::string* out;
  } texts[] = {
      {"id", &g.id}, {"team_id", &g.teamID}, {"name", &g.name}, {"created_by", &g.createdBy}};
  for (auto& t : texts) {
    Result<std::string> s = checkedText(j, t.key);
    if (!s) return s.status().wrap("chat group");
    *t.out = std::move(s.value());
  }
  if (auto it = j.find("members"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Status::corruption("chat group: members is not a list");
    for (const auto& m : *it) {
      if (!m.is_string()) return Status::corruption("chat group: a member is not a text");
      g.members.push_back(m.get<std::string>());
    }
  }
  Result<SysTime> at = timeOf(j, "created_at");
  if (!at) return at.status().wrap("chat group: created_at");
  g.createdAt = *at;
  Result<SysTime> closed = timeOf(j, "closed_at");
  if (!closed) return closed.status().wrap("chat group: closed_at");
  // closedAt stays empty for an absent or empty "closed_at", which is how an open group is told
  // from a closed one.
  if (*closed != SysTime{}) g.closedAt = *closed;
  return g;
}

Status putChatGroup(const projects::SessionsDBPtr& sdb, const std::string& projectID,
                    TeamChatGroup g) {
  if (!sdb) return Status::error("no knowledge store");
  if (g.id.empty()) return Status::invalidArgument("chat group has no id");
  for (std::string& m : g.members)
    m = lowerTrim(m);
  // Encoded after the members are normalised and before the write transaction opens.
  const std::string value = encodeJSON(chatGroupToJson(g));
  return sdb->update(kChatGroupsBucket, [&](kv::Tx& tx) -> Status {
    Result<kv::Bucket*> b = tx.createBucketIfNotExists(kChatGroupsBucket);
    if (!b) return b.status();
    return (*b)->put(projectID + ":" + g.id, value);
  });
}

// Both sides are normalised here as well, because chatGroupFromJson keeps the members as they were
// written.
bool HasMember(const TeamChatGroup& g, std::string_view identity) {
  const std::string id = lowerTrim(identity);
  for (const std::string& m : g.members)
    if (lowerTrim(m) == id) return true;
  return false;
}

// For callers that already hold a transaction; getChatGroup opens a read transaction around the
// same lookup.
std::optional<TeamChatGroup> getChatGroupTx(kv::Tx& tx, const std::string& projectID,
                                            const std::string& groupID) {
  if (groupID.empty()) return std::nullopt;
  kv::Bucket* b = tx.bucket(kChatGroupsBucket);
  if (!b) return std::nullopt;
  std::optional<std::string> v = b->get(projectID + ":" + groupID);
  if (!v) return std::nullopt;
  Result<TeamChatGroup> g = chatGroupFromJson(*v);
  if (!g) return std::nullopt;
  return std::move(g.value());
}

std::optional<TeamChatGroup> getChatGroup(const projects::SessionsDBPtr& sdb,
                                          const std::string& projectID,
                                          const std::string& groupID) {
  if (!sdb || groupID.empty()) return std::nullopt;
  std::optional<TeamChatGroup> out;
  (void)sdb->view(kChatGroupsBucket, [&](kv::Tx& tx) -> Status {
    out = getChatGroupTx(tx, projectID, groupID);
    return Status::ok();
  });
  return out;
}

std::vector<TeamChatGroup> listChatGroups(const projects::SessionsDBPtr& sdb,
                                          const std::string& projectID) {
  std::vector<TeamChatGroup> out;
  if (!sdb) return out;
  const std::string prefix = projectID + ":";
  (void)sdb->view(kChatGroupsBucket, [&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kChatGroupsBucket);
    if (!b) return Status::ok();
    std::unique_ptr<kv::Cursor> c = b->cursor();
    for (bool at = c->seek(prefix); at && c->key().starts_with(prefix); at = c->next())
      if (Result<TeamChatGroup> g = chatGroupFromJson(c->value())) out.push_back(std::move(*g));
    return Status::ok();
  });
  // Keys order groups by id, so the creation order has to be made here. Groups created at the same
  // time keep their key order.
  std::stable_sort(out.begin(), out.end(), [](const TeamChatGroup& a, const TeamChatGroup& b) {
    return a.createdAt < b.createdAt;
  });
  return out;
}

// Classifies the canonical form, so any accepted spelling gives the same parts: "DM:Bob|alice"
// yields kind "dm" with first "alice" and second "bob".
std::optional<ChatChannel> parseChatChannel(std::string_view name) {
  ChatChannel c;
  c.canonical = canonicalChatChannel(name);
  if (c.canonical == "team") {
    c.kind = "team";
    return c;
  }
  if (c.canonical.starts_with("dm:")) {
    std::string_view rest = std::string_view(c.canonical).substr(3);
    size_t bar = rest.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    c.first = std::string(rest.substr(0, bar));
    c.second = std::string(rest.substr(bar + 1));
    // Rejects "dm:|bob", which lacks a party, and "dm:bob|BOB", whose parties are equal once
    // lower-cased.
    if (c.first.empty() || c.second.empty() || c.first == c.second) return std::nullopt;
    c.kind = "dm";
    return c;
  }
  if (c.canonical.starts_with("group:")) {
    c.first = c.canonical.substr(6);
    // The colon is refused because group keys use it as a separator; "group:a:b" is therefore no
    // group channel.
    if (c.first.empty() || c.first.find_first_of("|:/\\ ") != std::string::npos)
      return std::nullopt;
    c.kind = "group";
    return c;
  }
  return std::nullopt;
}

namespace {

// The author is written as a JSON string, so quotes and line breaks in the received name are
// escaped in the log line.
void logDropped(const std::string& teamID, const TeamChatMessage& m) {
  logLine(fmt::format(
      "team {}: chat message for {} from {} dropped \xE2\x80\x94 its author is not a party of "
      "that channel",
      teamID, m.channel, encodeJSON(Json(m.author))));
}

}  // namespace

bool chatReceiveCheck(
    const std::string& teamID, const std::string& eventAuthor, TeamChatMessage& m,
    const std::function<std::optional<TeamChatGroup>(const std::string&)>& group) {
  std::optional<projects::TeamInfo> team = projects::teamByID(teamID);
  // Without a member list a sender's ties cannot be judged, so the author is then left as named
  // and the group check below drops nothing.
  const bool members = team && !team->members.empty();
  // The named author speaks for the verified sender only when the two are
  // tied (the same identity, or one member's user id and e-mail).
  if (members && !eventAuthor.empty() && tasks::teamIsPerson(m.author) &&
      !tasks::teamAuthorMatches(teamID, eventAuthor, m.author)) {
    // The fallback when no listed member with this user id has an e-mail: sender "u7" becomes
    // "account u7".
    std::string bound = "account " + eventAuthor;
    for (const projects::TeamMember& mem : team->members)
      if (lowerTrim(mem.UserID) == lowerTrim(eventAuthor) && !trimSpace(mem.Email).empty()) {
        bound = lowerTrim(mem.Email);
        break;
      }
    m.author = bound;
  }
  std::optional<ChatChannel> c = parseChatChannel(m.channel);
  if (!c) return true;
  // Taken after the rebinding above, so the channel checks judge the sender's identity and not the
  // name the message claimed. Lower-casing matches the form of the parties in the parsed channel.
  const std::string author = lowerTrim(m.author);
  if (c->kind == "dm" && author != c->first && author != c->second) {
    logDropped(teamID, m);
    return false;
  }
  // A group that the lookup does not find has no member list to compare with, so its message is
  // kept.
  if (c->kind == "group" && group) {
    std::optional<TeamChatGroup> g = group(c->first);
    // Someone outside the group still passes when either the event's author id or the message's
    // author belongs to a team admin.
    if (g && !HasMember(*g, author) && members &&
        !projects::teamAuthorIsAdmin(teamID, eventAuthor) &&
        !projects::teamAuthorIsAdmin(teamID, author)) {
      logDropped(teamID, m);
      return false;
    }
  }
  return true;
}

}  // namespace zv::team
