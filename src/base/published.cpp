/*
 * Holds the last published release notes and installation guide of the current machine state, and
 * turns the guide into the text to answer with. The setters write under an exclusive lock and the
 * snapshots copy under a shared one, so the guide is formatted from a copy with no lock held.
 * Whether a guide was received and whether a service address exists are settled before the bytes
 * are looked at.
 */
#include "base/published.h"

#include <mutex>
#include <shared_mutex>

#include "base/json.h"
#include "base/machinestate.h"
#include "base/settings.h"
#include "base/signedreply.h"
#include "base/testing/published.h"
#include "base/text.h"

#include <nlohmann/json.hpp>

namespace zv {

namespace {

// What the account service published in this machine state: a test that
// installs its own state starts with nothing received.
struct Holders {
  std::shared_mutex infoMu;
  AIInfoSnapshot info;  // guarded by infoMu
  std::shared_mutex guideMu;
  GuideSnapshot guide;  // guarded by guideMu
};

Holders& holders() {
  return machineState().state<Holders>();
}

}  // namespace

void setAIInfo(std::vector<AIInfoEntry> entries) {
  Holders& h = holders();
  // Value and flag change under one lock, so no snapshot sees the one without the other.
  std::unique_lock lock(h.infoMu);
  h.info.entries = std::move(entries);
  h.info.received = true;
}

AIInfoSnapshot aiInfoSnapshot() {
  Holders& h = holders();
  std::shared_lock lock(h.infoMu);
  return h.info;
}

void setAIExtInstallation(std::string rawJSON) {
  Holders& h = holders();
  std::unique_lock lock(h.guideMu);
  h.guide.bytes = std::move(rawJSON);
  h.guide.received = true;
}

GuideSnapshot aiExtInstallationSnapshot() {
  Holders& h = holders();
  std::shared_lock lock(h.guideMu);
  return h.guide;
}

std::string noServiceGuide(std::string_view port) {
  const std::string p = port.empty() ? std::string("8766") : std::string(port);
  Json v = Json::object();
  v["account_service"] = "none";
  v["message"] =
      "This build has no account service configured, so no installation guide is published "
      "for it. Everything local works without it.";
  v["works"] = Json::array({"the dashboard", "projects and their index", "code search and reads",
                            "project memory", "edits through the write pipeline",
                            "the MCP server and its tools"});
  v["mcp"] = "http://127.0.0.1:" + p + "/mcp";
  return encodeJSONIndent(v, 2);
}

std::string firstInstallationGuideFor(const GuideSnapshot& g, std::string_view port, bool service) {
  // Tested together with the flag, so a guide that was received is served even when service is
  // false.
  if (!g.received && !service) return noServiceGuide(port);
  if (!g.received) {
    return "The installation guide could not be fetched from the account service yet; check the "
           "network connection and try again shortly.";
  }
  std::string_view t = trimSpace(g.bytes);
  if (t.empty() || t == "null") {
    return "Connected to the server, but no installation guide has been published yet for this "
           "channel.";
  }
  // Ports go in before parsing, so a guide that is not JSON gets them too.
  std::string text = g.bytes;
  const std::string p = port.empty() ? std::string("8766") : std::string(port);
  const std::string mark = "<port>";
  // The search resumes behind the inserted port, so text just put in is not scanned again: with
  // port 1, "<port> <port>" becomes "1 1".
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + p.size())) {
    text.replace(at, mark.size(), p);
  }
  // With exceptions off, a failed parse yields a discarded value instead of throwing.
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded()) return text;
  return encodeJSONIndent(v, 2);
}

std::string firstInstallationGuide() {
  return firstInstallationGuideFor(aiExtInstallationSnapshot(), globalConfigSnapshot().Port,
                                   !serviceBaseURL().empty());
}

}  // namespace zv
