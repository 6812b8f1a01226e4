// The program's version texts: the build-time program version (appVersion)
// and build identifier (buildCommit), the major.minor form, the display
// version (major.minor of the program, ".", the build number of the served
// UI) and the two lines of the "version" command.
//
// The values of the served UI come from the UI loader through a replaceable
// function value (setUIVersionSource); the recorded UI bundle from the update
// state file (zorvane.upd, member "ui"), replaceable too.
//
// Thread-safety: all functions are safe from any thread; the function values
// are set at start (a lock guards them).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zv {

// "4.17.0" unless the build sets ZV_APP_VERSION.
const std::string& appVersion();
// 12 lower-case hex digits of the source revision, "" in a local build
// (ZV_BUILD_COMMIT).
const std::string& buildCommit();

// The operating system and processor this program was built for, in the
// update service's words: "linux", "amd64"/"arm64" ("unknown" for others).
std::string buildOSName();
std::string buildArchName();

// "4.17" of "v4.17.0", " 4.17 ", "4.17rc"; "" of "4" or "x4.17".
std::string majorMinor(std::string_view version);
// The display version a UI identifier ("4.17.2-r5") gives for the program's
// major.minor ("4.17.2"), or "" (no match, other major.minor, empty mm).
std::string displayFromUIID(std::string_view id, std::string_view programMM);

// The served UI's build number and the major.minor it was built for; both ""
// before a UI is loaded.
struct UIVersion {
  std::string build;
  std::string majorMinor;
};
void setUIVersionSource(std::function<UIVersion()> fn);
// The "ui" member of the update state is read from zorvane.upd unless a test
// gave its own source (base/testing/version.h).

std::string appDisplayVersion();
// What a daemon on 127.0.0.1:<port> announces at /api/updates (1.5 s at
// most); "" when none answers or it is another program version.
std::string daemonDisplayVersion(const std::string& port);
std::string cliDisplayVersion();
// "Zorvane <display>\n  program <v> · build <b> · file <time>" (no final line feed).
std::string cliVersionText();
// Loads the machine-local configuration and writes cliVersionText and a line
// feed to standard output.
void printCLIVersion();

// The pieces of the above with their inputs given (tests).
namespace version_detail {
// recordedUI is asked only when no UI is loaded.
std::string appDisplayVersionWith(const std::string& appVer, const UIVersion& ui,
                                  const std::function<std::string()>& recordedUI);
std::string daemonDisplayVersionAt(const std::string& url, const std::string& appVer,
                                   long timeoutMs = 1500);
std::string cliDisplayVersionWith(const std::string& appVer, const std::string& daemonAnswer,
                                  const std::string& recordedUI, const std::string& appDisplay);
std::string versionSecondLine(const std::string& appVer, const std::string& commit,
                              const std::string& fileTime);
}  // namespace version_detail

}  // namespace zv
