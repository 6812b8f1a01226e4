/*
 * Builds files and git repositories for a test, then makes one folder the whole project list and
 * indexes it; forgetProject undoes the listing afterwards.
 */
#include "web/testing/projectfixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/settings.h"
#include "index/indexer.h"
#include "index/install.h"
#include "projects/registry.h"

namespace zv::web::testing {

void writeFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool git(const std::string& dir, const std::string& args) {
  // Only dir is quoted here; args reaches the shell as written, so a caller quotes its own values
  // with shellQuote.
  std::string cmd = "git -C " + shellQuote(dir) +
                    " -c user.name=t -c user.email=t@example.invalid -c init.defaultBranch=main "
                    "-c commit.gpgsign=false " +
                    args + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

Status listAndIndexP1(const std::string& root) {
  // The callback ignores the current list, so projects listed earlier are dropped.
  projectsUpdate([&](const std::vector<AppProject>&) {
    return std::vector<AppProject>{{"p1", "Proj", root, false}};
  });
  index::installIndexServices();
  auto store = projects::registryGet(root);
  if (!store) return store.status().wrap("open store");
  return index::enrichAndSave(root, store.value());
}

void forgetProject(const std::string& root) {
  // Closes the stores while root is still listed, then empties the whole list, whatever it held.
  projects::closeRegisteredStores(root);
  projectsUpdate([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
}

}  // namespace zv::web::testing
