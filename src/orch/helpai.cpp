/*
 * Serves the help routes: reading and storing the chosen AI program, and answering one question
 * with it. A question passes from body checks through the stored choice, the provider and the
 * corpus selection to a prompt, which a child process reads on standard input; its output becomes
 * the answer. The state kept in the services object holds the seams, a lock for the provider file
 * and a lock that admits one question at a time. Request errors answer with an HTTP error status,
 * while failures of the question itself go through fail.
 */
#include "orch/helpai.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "agents/traceredact.h"
#include "base/buildinputs.h"
#include "base/files.h"
#include "base/json.h"
#include "base/seam.h"
#include "base/settings.h"
#include "base/statedir.h"
#include "base/text.h"
#include "base/userhome.h"
#include "orch/programs.h"
#include "orch/runner.h"
#include "platform/tempfolder.h"
#include "projects/services.h"
#include "web/routes.h"

namespace zv::orch {

namespace {

constexpr std::string_view kNoProvider = "no AI provider chosen for the help";
constexpr std::string_view kToolMissing = "the chosen AI tool is not installed on this computer";
constexpr size_t kAiBodyMax = 1024;
constexpr size_t kAskBodyMax = 16384;
constexpr size_t kQuestionMax = 2000;
constexpr size_t kPageMax = 200;
// Smaller than kErrorMax to leave room for the program name that HelpCLIProvider::ask puts in
// front before fail cuts the text again.
constexpr size_t kFailMax = 300;
constexpr size_t kErrorMax = 400;

// The two locks are separate so that the choice can be read or changed while a question, which may
// hold askLock for minutes, is still running.
struct HelpAIState {
  Seam<HelpAISeams> seams;
  std::mutex fileLock;  // the provider file
  std::mutex askLock;   // one question at a time (try-lock)
};

HelpAIState& state() {
  return projects::services().state<HelpAIState>();
}

const HelpProviderRow* providerRow(std::string_view id) {
  for (const HelpProviderRow& p : helpProviders())
    if (p.id == id) return &p;
  return nullptr;
}

std::string statePath() {
  auto s = state().seams.ref();
  return s->statePath ? s->statePath() : stateFile(kHelpAIFileName);
}

// The first n bytes moved back to a whole character, then "…".
std::string cutWithEllipsis(std::string_view s, size_t n) {
  // The limit covers the kept text only: a cut result can be n bytes plus the three of the
  // ellipsis.
  if (s.size() <= n) return std::string(s);
  return std::string(utf8CutBytes(s, n)) + "…";
}

const char* langName(std::string_view code) {
  static const std::pair<std::string_view, const char*> names[] = {
      {"en", "English"}, {"it", "Italian"}, {"de", "German"},
      {"fr", "French"},  {"es", "Spanish"}, {"pt", "Portuguese"}};
  for (const auto& [c, n] : names)
    if (c == code) return n;
  return nullptr;
}

// Returns the normalised code only when langName has it: " IT " gives "it", while "en-US" gives ""
// and lets the caller try its next choice.
std::string knownLang(std::string_view code) {
  std::string l = toLower(trimSpace(code));
  return langName(l) ? l : std::string();
}

// Watches the request's connection and fires the token once the peer has gone.
class PeerWatch {
 public:
  // Without a connection no thread starts and the token never fires, so the run is bounded by its
  // timeout alone.
  explicit PeerWatch(web::Connection* c) {
    if (!c) return;
    th_ = std::thread([this, c] {
      while (!done_.load()) {
        // The wait is cut into 200 ms slices so that the loop sees done_ soon after the destructor
        // sets it; this also bounds how long the join normally takes.
        if (c->waitClosed(std::chrono::milliseconds(200))) {
          // Checked again because the run may have ended during the wait; a late close then
          // cancels nothing.
          if (!done_.load()) token.cancel();
          return;
        }
      }
    });
  }
  // The thread uses this object and the connection, so it must be joined before either goes away.
  ~PeerWatch() {
    done_.store(true);
    if (th_.joinable()) th_.join();
  }
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

  platform::CancelToken token;

 private:
  std::atomic<bool> done_{false};
  std::thread th_;
};

// Owns a folder that already exists and removes it with its contents on every way out of the
// scope. Copying is deleted because two owners would remove the same tree twice.
class TempFolder {
 public:
  explicit TempFolder(std::string dir) : dir_(std::move(dir)) {}
  ~TempFolder() { platform::removeTree(dir_); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
};

// The two status codes matter to apiHelpAsk: invalidArgument becomes "no_provider", any other
// failure "provider_missing".
Result<std::unique_ptr<HelpAIProvider>> defaultProvider(const std::string& id) {
  const HelpProviderRow* row = providerRow(id);
  if (id.empty() || !row) return Status::invalidArgument(std::string(kNoProvider));
  std::string path = findAgentBin(std::string(row->program));
  if (path.empty()) return Status::notFound(std::string(kToolMissing));
  return std::unique_ptr<HelpAIProvider>(std::make_unique<HelpCLIProvider>(id, path));
}

// For failures the help panel shows as the outcome of a question. Malformed requests use writeErr
// instead.
void fail(web::Response& w, std::string_view code, std::string_view text) {
  Json o = Json::object();
  o["ok"] = false;
  o["code"] = code;
  o["error"] = agents::traceRedactWhole(cutWithEllipsis(text, kErrorMax));
  writeJSON(w, o);
}

// Decodes the body as one JSON object; nullopt on any failure.
std::optional<Json> bodyObject(web::Request& r, size_t limit) {
  web::BodyRead b = r.readBody(limit);
  if (!b.ok()) return std::nullopt;
  Result<Json> j = parseJSON(b.bytes);
  if (!j.isOk() || !j->is_object()) return std::nullopt;
  return std::move(j).value();
}

// A member that must be a string when present.
bool stringMember(const Json& o, const char* key, std::string& out) {
  // A missing or null member counts as valid and leaves out untouched, so callers pass in a string
  // that already holds the default. False means a wrong type.
  const Json* v = findKey(o, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

void apiHelpAIGet(web::Response& w) {
  Json o = Json::object();
  o["ok"] = true;
  o["provider"] = helpAIGet();
  Json list = Json::array();
  for (const HelpProviderRow& p : helpProviders()) {
    Json row = Json::object();
    row["id"] = p.id;
    row["label"] = p.label;
    // The same lookup as in defaultProvider, so the list and a later question judge the program
    // alike.
    row["installed"] = !findAgentBin(std::string(p.program)).empty();
    list.push_back(std::move(row));
  }
  o["providers"] = std::move(list);
  writeJSON(w, o);
}

void apiHelpAISet(web::Response& w, web::Request& r) {
  std::optional<Json> body = bodyObject(r, kAiBodyMax);
  std::string id;
  if (!body || !stringMember(*body, "provider", id)) {
    writeErr(w, 400, "body: {provider}");
    return;
  }
  // The empty id is accepted and switches the help off; a body without "provider" arrives here as
  // the empty id too.
  if (Status st = helpAISet(trimSpace(id)); !st.isOk()) {
    writeErr(w, 400, st.message());
    return;
  }
  Json o = Json::object();
  o["ok"] = true;
  // Read back from the file, so the answer shows what is stored and not what was sent.
  o["provider"] = helpAIGet();
  writeJSON(w, o);
}

void apiHelpAsk(web::Response& w, web::Request& r) {
  std::optional<Json> body = bodyObject(r, kAskBodyMax);
  std::string question, page, lang;
  if (!body || !stringMember(*body, "question", question) || !stringMember(*body, "page", page) ||
      !stringMember(*body, "lang", lang)) {
    writeErr(w, 400, "body: {question, page}");
    return;
  }
  question = std::string(trimSpace(question));
  // An overlong page name is only shortened, since it is a hint for scoring and prompt; an
  // overlong question is refused below.
  page = cutWithEllipsis(trimSpace(page), kPageMax);
  if (question.empty()) {
    writeErr(w, 400, "question is required");
    return;
  }
  if (question.size() > kQuestionMax) {
    writeErr(w, 400, "question: 2000 characters at most");
    return;
  }
  // The language falls back from the request to the configured interface language and then to
  // English, so code is one that langName knows from here on.
  std::string code = knownLang(lang);
  if (code.empty()) code = knownLang(globalConfigSnapshot().UILang);
  if (code.empty()) code = "en";

  std::string id = helpAIGet();
  if (id.empty()) return fail(w, "no_provider", kNoProvider);
  Result<std::unique_ptr<HelpAIProvider>> prov = newHelpProvider(id);
  if (!prov.isOk())
    return fail(w, prov.code() == StatusCode::invalidArgument ? "no_provider" : "provider_missing",
                prov.message());
  Result<HelpCorpusPtr> corpus = helpCorpusLoad();
  if (!corpus.isOk()) {
    writeErr(w, 500, "help corpus: " + corpus.message());
    return;
  }
  // Selection works on the shared read-only corpus and needs no lock; only the program run below
  // is serialised.
  HelpSelection sel = helpSelect(**corpus, code, question, page, kHelpBudget);

  // Held until the handler returns. A second question is turned away at once and does not queue,
  // which would tie up its request for as long as the first one runs.
  std::unique_lock ask(state().askLock, std::try_to_lock);
  if (!ask.owns_lock()) return fail(w, "busy", "another question is being answered");
  // Declared after the lock, so it is destroyed first: the watching thread has ended before
  // another question can start. It must also outlive the ask call, because lim.cancel points at
  // its token.
  PeerWatch watch(r.conn);
  HelpAskLimits lim;
  lim.cancel = &watch.token;
  lim.timeout = state().seams.ref()->deadline;
  Result<std::string> answer = (*prov)->ask(lim, helpBuildPrompt(sel.picks, code, question, page));
  if (!answer.isOk()) return fail(w, "provider_error", answer.message());

  // Only sections with a score above zero count as sources. When nothing matched, for example with
  // a question made of stop words, the first pick stands in, so that an answer still names one
  // section.
  std::vector<HelpPick> sources = helpTopSections(sel.picks, 3);
  if (sources.empty() && !sel.picks.empty()) sources.push_back(sel.picks.front());
  Json list = Json::array();
  for (const HelpPick& p : sources) {
    Json s = Json::object();
    s["id"] = p.Chunk.ID;
    s["title"] = p.Title;
    s["url"] = p.Chunk.URL;
    s["route"] = p.Chunk.Route;
    s["src"] = p.Chunk.Src;
    list.push_back(std::move(s));
  }
  Json o = Json::object();
  o["ok"] = true;
  o["answer"] = *answer;
  o["provider"] = id;
  o["provider_label"] = providerRow(id) ? providerRow(id)->label : std::string_view(id);
  o["sections"] = std::move(list);
  // "selected" counts the sections in the prompt, while "corpus_chars" is the byte size of all
  // sections in the answer's language, picked or not.
  o["selected"] = sel.picks.size();
  o["corpus_chars"] = sel.corpusBytes;
  writeJSON(w, o);
}

}  // namespace

const std::vector<HelpProviderRow>& helpProviders() {
  static const std::vector<HelpProviderRow> rows = {
      {"claude", "Claude Code", "claude"},
      {"codex", "Codex", "codex"},
      {"gemini", "Gemini CLI", "gemini"},
  };
  return rows;
}

// None of these lists carries the prompt: HelpCLIProvider::ask sends it on standard input, which
// keeps a prompt of many thousand bytes off the command line. A new row in helpProviders needs its
// own branch here, or its program starts without arguments.
std::vector<std::string> helpProviderArgs(std::string_view id) {
  if (id == "claude")
    return {"-p", "--output-format", "text", "--tools", "", "--strict-mcp-config"};
  if (id == "codex") return {"exec", "--skip-git-repo-check", "--sandbox", "read-only", "-"};
  if (id == "gemini") return {"-p", "Answer the request given on standard input."};
  return {};
}

void setHelpAISeams(HelpAISeams s) {
  state().seams.set(std::move(s));
}

// Every failure reads as "no choice": a missing or oversized file, bad JSON, a wrong type, or an
// id that has left the provider table. Callers therefore need to test for "" only.
std::string helpAIGet() {
  std::string path = statePath();
  // The lock covers just the file read; parsing works on the private copy.
  Result<std::string> raw = [&] {
    std::lock_guard lk(state().fileLock);
    return readFileCapped(path, 64u << 10);
  }();
  if (!raw.isOk()) return {};
  std::string_view text = *raw;
  // Skips a UTF-8 byte order mark, which some editors put in front of a file saved by hand.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  Result<Json> j = parseJSON(text);
  if (!j.isOk() || !j->is_object()) return {};
  const Json* v = findKey(*j, "provider");
  if (!v || !v->is_string()) return {};
  std::string id = v->get<std::string>();
  return providerRow(id) ? id : std::string();
}

// Checks the id before touching the file, so a refused id leaves the earlier choice in place. Mode
// 0600 keeps the file readable by its owner only.
Status helpAISet(std::string_view id) {
  if (!id.empty() && !providerRow(id))
    return Status::invalidArgument("provider: claude | codex | gemini | \"\" (off)");
  Json o = Json::object();
  o["provider"] = id;
  std::string path = statePath();
  std::lock_guard lk(state().fileLock);
  return writeFileAtomic(path, encodeJSON(o), 0600);
}

// Holds a reference to the seams during the call, so replacing them meanwhile does not pull the
// function away.
Result<std::unique_ptr<HelpAIProvider>> newHelpProvider(const std::string& id) {
  auto s = state().seams.ref();
  return s->newProvider ? s->newProvider(id) : defaultProvider(id);
}

// Runs the program once in a folder of its own and returns its trimmed standard output. The folder
// lives until dir leaves scope, after runProcess has returned, so the program has it for its whole
// run.
Result<std::string> HelpCLIProvider::ask(const HelpAskLimits& lim, const std::string& prompt) {
  std::string name(lastPathElement(path_));
  Result<std::string> made = platform::makeTempFolder("zorvane-helpai-");
  if (!made.isOk()) return made.status();
  TempFolder dir(*made);
  std::string home = userHomeDir();
  // With an account set, the program runs as that person, so the folder must change hands before
  // the start; otherwise the program could not write in its own working folder.
  std::optional<platform::RunAs> as = orchPersonAccount(home);
  if (as)
    if (Status st = platform::giveFolderTo(dir.path(), as->uid, as->gid); !st.isOk()) return st;

  platform::ProcessSpec spec;
  spec.argv.push_back(path_);
  for (std::string& a : helpProviderArgs(id_))
    spec.argv.push_back(std::move(a));
  spec.workDir = dir.path();
  if (!home.empty()) {
    spec.env.emplace_back("HOME", home);
    spec.env.emplace_back("USERPROFILE", home);
  }
  spec.runAs = as;
  spec.stdinBytes = prompt;
  spec.stdoutMode = platform::StreamMode::Capture;
  spec.stderrMode = platform::StreamMode::Capture;
  spec.maxCapture = kHelpCapture;
  spec.timeout = lim.timeout;
  spec.cancel = lim.cancel;
  Result<platform::ProcessResult> r = platform::runProcess(spec);
  // Tested before the exit code, because an ended process would otherwise be reported as a failure
  // of the program with whatever it had printed. Deadline and closed browser share one message.
  if (r.isOk() && (r->timedOut || r->cancelled))
    return Status::timeout("the AI did not answer in time");
  if (!r.isOk() || r->exitCode != 0) {
    std::string text;
    if (r.isOk()) {
      // Standard error comes first as the likelier place for the reason; standard output is used
      // only when that is blank.
      text = std::string(trimSpace(r->err));
      if (text.empty()) text = std::string(trimSpace(r->out));
    }
    text = agents::traceRedactWhole(cutWithEllipsis(text, kFailMax));
    return Status::error(fmt::format("{}: {}", name, text));
  }
  std::string answer(trimSpace(r->out));
  // A clean exit with only white space is still an error, so a successful result is never an empty
  // string.
  if (answer.empty()) return Status::error("the AI gave an empty answer");
  return answer;
}

// Puts the rules first, then the page if known, the sections in the order of picks, and the
// question last. Each section starts with a line such as "=== SECTION id: title ===", which gives
// the model the title it is told to name when the answer is not there.
std::string helpBuildPrompt(const std::vector<HelpPick>& picks, std::string_view lang,
                            std::string_view question, std::string_view page) {
  const char* name = langName(lang);
  std::string p;
  p += "You are the help assistant of Zorvane, a local app that gives AI coding agents a project "
       "memory.\n";
  p += "Answer the user's question using ONLY the help sections below. If they do not contain the "
       "answer, say so in one sentence and name the closest section.\n";
  p += fmt::format(
      "Answer in {}, in at most 200 words, with short steps when there is something to do. Quote "
      "menu and button names exactly as the sections write them. Do not use tools.\n",
      name ? name : "English");
  if (!page.empty()) p += fmt::format("The user is on the app page: {}\n", page);
  p += "\n";
  for (const HelpPick& k : picks)
    p += fmt::format("=== SECTION {}: {} ===\n{}\n\n", k.Chunk.ID, k.Title, k.Text);
  p += fmt::format("=== QUESTION ===\n{}\n", question);
  return p;
}

void routeHelpAI(web::Response& w, web::Request& r, std::string_view rest) {
  // Slashes at both ends are dropped, so "/ai/" and "ai" reach the same handler.
  while (!rest.empty() && rest.front() == '/')
    rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/')
    rest.remove_suffix(1);
  if (rest == "ai" && r.method == "GET") return apiHelpAIGet(w);
  if (rest == "ai" && r.method == "POST") return apiHelpAISet(w, r);
  if (rest == "ask" && r.method == "POST") return apiHelpAsk(w, r);
  // Unknown paths end here as well as known paths with a wrong method; both get 405 and the list
  // of routes.
  writeErr(w, 405, "GET/POST /api/help/ai, POST /api/help/ask {question, page}");
}

Status installHelpAI() {
  HelpAISeams s;
  // A build value of zero or less keeps the 150 s default of HelpAISeams.
  if (int64_t ms = buildInputs().helpAskDeadlineMs; ms > 0)
    s.deadline = std::chrono::milliseconds(ms);
  setHelpAISeams(std::move(s));
  return web::setRouteHandler("routeHelpAI",
                              [](web::Response& w, web::Request& r, const web::RouteArgs& a) {
                                routeHelpAI(w, r, a.rest);
                              });
}

}  // namespace zv::orch
