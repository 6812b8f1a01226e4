/*
 * Writes fixture files and runs git through the shell, with the folder quoted and the git
 * arguments passed on as shell text.
 */
#include "web/testing/gitfixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zv::web::testing {

void writeFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  // A single quote can't stand inside single quotes, so the text closes, adds an escaped quote and
  // reopens: it's becomes 'it'\''s'.
  for (char c : s)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool git(const std::string& dir, const std::string& args) {
  std::string cmd = "git -C " + shellQuote(dir) +
                    " -c user.name=t -c user.email=t@example.invalid -c init.defaultBranch=main "
                    "-c commit.gpgsign=false " +
                    args + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace zv::web::testing
