// The connect engine: installs the daemon into one AI tool (Claude Code,
// Codex, Gemini CLI, Cursor) at one scope, and takes it out again. It writes
// the MCP entry and the hooks into the tool's own files (targets.h), copies
// the hook scripts into ~/.zorvane/hooks and, for Claude Code, the skills
// into the scope's skills folder. Every file it changes is backed up first
// under ~/.zorvane/backups/<stamp>/<provider>/, and what it wrote is recorded
// in the manifest ~/.zorvane/connect.json, so that a removal gives back the
// user's file as it was, or strips exactly the daemon's entries when the user
// changed the file since.
//
// Files are replaced by rename (connectWriteFile), so a tool never reads a
// half-written file; replacing a symbolic link replaces the link, never its
// target. Deletions never follow links. Reads take regular files only.
//
// Thread-safety: connectOne holds one process-wide connect lock for its
// whole call, so connections and removals never overlap; the other functions
// keep no state and may be called from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "connect/detect.h"
#include "connect/jobj.h"
#include "connect/targets.h"

namespace zv::connect {

struct connectFileRec {
  std::string Path;
  std::string Kind;
  bool Existed = false;
  std::string Backup;
  std::string SHA;
  std::string Prev;
};

struct connectEntry {
  std::string Provider;
  std::string Scope;
  std::string Root;
  std::string App;
  std::string Assets;
  std::string Port;
  std::string Bash;
  SysTime At{};
  std::vector<connectFileRec> Files;
  std::vector<std::string> Skills;
};

struct connectManifest {
  int Format = 1;
  std::map<std::string, connectEntry> Entries;
};

struct connectStep {
  std::string File;
  std::string Action;  // create, update, unchanged, skip, remove, restore
  std::string What;
};

struct connectResult {
  std::string Provider;
  std::string Label;
  std::string Scope;
  std::string Root;
  bool DryRun = false;
  bool Remove = false;
  bool Changed = false;
  std::vector<connectStep> Steps;
  std::vector<std::string> Notes;
  std::vector<std::string> Backups;
  std::string Error;
};

Json connectManifestJson(const connectManifest& m);
connectManifest connectManifestFromJson(const Json& j);
Json connectResultJson(const connectResult& r);
Json connectResultsJson(const std::vector<connectResult>& rs);  // null when empty

std::string connectProviderLabel(std::string_view provider);
bool connectHasHooks(std::string_view provider);
bool connectHasSkills(std::string_view provider);

std::string connectManifestPath(const connectEnv& env);
std::string connectHooksDir(const connectEnv& env);
std::string connectEntryKey(const std::string& provider, const std::string& scope,
                            const std::string& root);
// The cleaned absolute form of a project root as the engine records it.
std::string connectCleanRoot(const std::string& root);

connectManifest connectLoadManifest(const connectEnv& env);
Status connectSaveManifest(const connectManifest& m, const connectEnv& env);

std::string connectSHA(std::string_view bytes);
// Writes bytes by rename from a unique temporary file of the same folder;
// an existing file keeps its permission bits, a new one gets mode.
Status connectWriteFile(const std::string& path, std::string_view bytes, unsigned mode);
// The path the backup of path gets (the flattened path under the stamp's
// provider folder).
std::string connectBackupPath(const std::string& stamp, const std::string& provider,
                              const std::string& path, const connectEnv& env);
Result<std::string> connectBackup(const std::string& stamp, const std::string& provider,
                                  const std::string& path, std::string_view bytes,
                                  const connectEnv& env);
Result<jObjRef> connectReadJSON(const std::string& path);
std::string connectStamp(const connectEnv& env);

bool connectScriptsCurrent(const connectEnv& env);
Result<connectStep> connectInstallScripts(bool dryRun, const connectEnv& env);

std::vector<std::string> connectSkillDirs();
std::string connectSkillName(const std::string& dir);
bool connectSkillsCurrent(const std::string& scope, const std::string& root, const connectEnv& env);
std::string connectSkillBody(std::string_view content, const std::string& name);
struct connectSkillsOut {
  std::vector<connectStep> steps;
  std::vector<std::string> names;
  std::vector<std::string> notes;
  Status err;
};
connectSkillsOut connectInstallSkills(const std::string& scope, const std::string& root,
                                      bool dryRun, const connectEnv& env);
std::vector<connectStep> connectRemoveSkills(const std::string& scope, const std::string& root,
                                             bool dryRun, const connectEnv& env);

bool connectStepsChanged(const std::vector<connectStep>& steps);
void connectAppendUnique(std::vector<std::string>& list, const std::string& v);

connectResult connectOne(const std::string& provider, const std::string& scope,
                         const std::string& root, bool dryRun, bool remove, const connectEnv& env);
void connectRemoveTargets(const std::string& provider, const std::vector<connectTarget>& targets,
                          const connectEntry* entry, const std::string& stamp, connectResult& res,
                          const connectEnv& env);

}  // namespace zv::connect
