/*
 * Keeps the run's replaceable functions for help and status texts and answers readers from them.
 * Setters store a function in one mutex-guarded object that belongs to the services object;
 * readers copy the function out under the lock and call the copy after releasing it. Where no
 * function is installed, a reader falls back to a fixed text or an empty value, so callers need no
 * check of their own.
 */
#include "web/services.h"

#include <mutex>

#include "base/brand.h"
#include "projects/services.h"

namespace zv::web {

namespace {

// The texts and sources installed for one run, in its services object.
struct WebTexts {
  std::mutex mu;
  std::function<IndexingDetail()> indexing;  // guarded by mu
  std::function<std::string()> guide;        // guarded by mu
  HelpTexts help;                            // guarded by mu
};

WebTexts& texts() {
  return projects::services().state<WebTexts>();
}

// Returns a copy of the std::function, not a reference: the lock ends with this call, and a
// function run under the non-recursive mutex would deadlock if it called a setter or reader here.
// A reader may therefore still run the old function just after a setter has replaced it, so what
// that function captures must outlive such calls.
template <class F>
F load(F WebTexts::*member) {
  WebTexts& t = texts();
  std::lock_guard lk(t.mu);
  return t.*member;
}

template <class F>
F loadHelp(F HelpTexts::*member) {
  WebTexts& t = texts();
  std::lock_guard lk(t.mu);
  return t.help.*member;
}

}  // namespace

void setIndexingProjectsDetail(std::function<IndexingDetail()> fn) {
  WebTexts& t = texts();
  std::lock_guard lk(t.mu);
  t.indexing = std::move(fn);
}

IndexingDetail indexingProjectsDetail() {
  auto fn = load(&WebTexts::indexing);
  return fn ? fn() : IndexingDetail{};
}

void setFirstInstallationGuide(std::function<std::string()> fn) {
  WebTexts& t = texts();
  std::lock_guard lk(t.mu);
  t.guide = std::move(fn);
}

std::string firstInstallationGuide() {
  auto fn = load(&WebTexts::guide);
  if (fn) return fn();
  return "The installation guide could not be fetched from the " + std::string(brand::kName) +
         " service yet: check the network connection and try again shortly.";
}

void setHelpTexts(HelpTexts given) {
  WebTexts& t = texts();
  std::lock_guard lk(t.mu);
  // Members are taken one by one, so several areas can each install their own text. An empty
  // member leaves the earlier function in place, whereas the two setters above store an empty
  // function and so bring the fallback back.
  if (given.zorvaneHelpText) t.help.zorvaneHelpText = std::move(given.zorvaneHelpText);
  if (given.hiddenByCoreProfile) t.help.hiddenByCoreProfile = std::move(given.hiddenByCoreProfile);
  if (given.toolGuideText) t.help.toolGuideText = std::move(given.toolGuideText);
}

std::string zorvaneHelpText() {
  auto fn = loadHelp(&HelpTexts::zorvaneHelpText);
  if (fn) return fn();
  return "No connection to the " + std::string(brand::kName) +
         " server to get help: code_help needs at least one successful contact with the account "
         "service before it has anything to say. Check the network connection and try again "
         "shortly.";
}

std::string hiddenByCoreProfile() {
  auto fn = loadHelp(&HelpTexts::hiddenByCoreProfile);
  if (fn) return fn();
  // No MCP install, so no tool is listed.
  return "Tools not listed by the core profile (callable by name; list them with "
         "/mcp?profile=full):\n";
}

std::optional<std::string> toolGuideText(std::string_view tool) {
  auto fn = loadHelp(&HelpTexts::toolGuideText);
  if (fn) return fn(tool);
  return std::nullopt;
}

}  // namespace zv::web
