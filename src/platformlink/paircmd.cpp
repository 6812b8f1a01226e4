/*
 * Runs the pair command: it parses the flags, settles the cloud's address, opens the device link
 * in the state folder, and then takes one of two ways. With --browser it leaves a pending note in
 * that folder and prints an address to open; otherwise it pairs at once with the given code. Exit
 * code 2 means wrong usage or no address, 1 a failure of the link or the pairing, and 0 success.
 */
#include "platformlink/paircmd.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/config.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/statedir.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/version.h"
#include "peerwire/keystore.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platformlink/pflink.h"

namespace zv::platformlink {

namespace {

constexpr std::string_view kUsageLine = "zorvane pair <code> | zorvane pair --browser\n";

void printOut(const std::string& line) {
  // The flush makes the line appear at once even when stdout is a pipe or a file.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void printUsage() {
  std::string text = "usage: ";
  text += kUsageLine;
  text +=
      "  --base <address>  the cloud's address (default: the package zorvane.json next to the "
      "program)\n"
      "  --browser         confirm this PC in the browser\n";
  consolePrint(text);
}

struct PairArgs {
  std::string base;
  bool haveBase = false;
  bool browser = false;
  std::vector<std::string> positional;
};

// Go-style flags: one or two dashes, "=value" or the next argument, stopping
// at the first positional argument ("--" ends them too).
Result<PairArgs> parseArgs(const std::vector<std::string>& args) {
  PairArgs p;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    // A lone "-" counts as positional. Since the first positional ends the flags, "pair CODE
    // --browser" yields two positionals, and cmdPFPair refuses it.
    if (a.size() < 2 || a[0] != '-') break;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::string value;
    bool haveValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      haveValue = true;
    }
    if (name == "base") {
      if (!haveValue) {
        if (i + 1 >= args.size()) return Status::invalidArgument("flag needs an argument: -base");
        // The next argument is taken whatever it looks like, even one that starts with a dash.
        value = args[++i];
      }
      p.base = value;
      p.haveBase = true;
    } else if (name == "browser") {
      if (haveValue) {
        if (value == "true" || value == "1")
          p.browser = true;
        else if (value == "false" || value == "0")
          p.browser = false;
        else
          return Status::invalidArgument("invalid boolean value \"" + value + "\" for -browser");
      } else {
        // A bare --browser never takes the next argument: in "--browser false" the word "false"
        // becomes a positional.
        p.browser = true;
      }
    } else if (name == "h" || name == "help") {
      // Not-found serves as the mark for a help request: cmdPFPair then prints the usage without
      // an error line, still with exit code 2.
      return Status::notFound("help");
    } else {
      return Status::invalidArgument("flag provided but not defined: -" + name);
    }
  }
  for (; i < args.size(); ++i)
    p.positional.push_back(args[i]);
  return p;
}

}  // namespace

std::string pfExeDir() {
  std::string d = platform::executableDir();
  // With the program's folder unknown, the package is looked for in the working directory.
  return d.empty() ? std::string(".") : d;
}

Status writePFPairPending(const std::string& dir, const std::string& base) {
  Json j;
  j["base_url"] = base;
  // The note carries its own expiry, ten minutes from the time of writing.
  j["until"] = formatRFC3339(std::chrono::system_clock::now() + std::chrono::minutes(10));
  return writeFileAtomic(platform::joinPath(dir, "pair.pending"), encodeJSON(j) + "\n", 0600);
}

int cmdPFPair(std::string_view, const std::vector<std::string>& args) {
  Result<PairArgs> parsed = parseArgs(args);
  if (!parsed.isOk()) {
    if (!parsed.isNotFound()) consolePrint(parsed.message() + "\n");
    printUsage();
    return 2;
  }
  PairArgs& a = *parsed;
  if (a.positional.size() > 1) {
    consolePrint(std::string(kUsageLine));
    return 2;
  }
  std::string base = a.base;
  // An empty "--base=" falls back to the package as well. A package that is absent or cannot be
  // read leaves base empty, which ends in the message below.
  if (!a.haveBase || base.empty()) {
    Result<std::optional<pfPackage>> pkg = readPFPackage(pfExeDir());
    if (pkg.isOk() && pkg->has_value()) base = (*pkg)->BaseURL;
  }
  if (base.empty()) {
    consolePrint(
        "zorvane pair: --base <https://…> is required (no zorvane.json next to the program)\n");
    return 2;
  }
  if (!a.browser && a.positional.size() != 1) {
    consolePrint(std::string(kUsageLine));
    return 2;
  }
  pfLink link(stateDir(), appVersion(), stateDirSecured());
  Status st = link.open();
  if (st.isOk() && !stateDirSecured())
    st = Status::permissionDenied(std::string(peerwire::kNotSecuredText));
  if (!st.isOk()) {
    consolePrint("zorvane pair: " + st.message() + "\n");
    return 1;
  }
  if (a.browser) {
    // Written before the address is printed or opened, so the note is already on disk when someone
    // follows the address.
    st = writePFPairPending(link.dir(), base);
    if (!st.isOk()) {
      consolePrint("zorvane pair: " + st.message() + "\n");
      return 1;
    }
    std::string port = configuredPort();
    if (port.empty()) port = "8766";
    std::string url = link.PairURL(base, port);
    printOut(url + "\n");
    if (link.openURL) ignoreError(link.openURL(url), "the address is printed");
    return 0;
  }
  st = link.Pair(CallContext::background().withTimeout(std::chrono::seconds(60)), base,
                 a.positional[0], std::string());
  if (!st.isOk()) {
    consolePrint("zorvane pair: " + st.message() + "\n");
    return 1;
  }
  std::optional<pfDevice> d = link.device();
  printOut("paired: device " + d->DeviceID + ", organisation " + std::to_string(d->OrgID) + "\n");
  return 0;
}

}  // namespace zv::platformlink
