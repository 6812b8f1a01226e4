/*
 * Prepares test runs that feed a list of files to an outside tool and read back what it wrote.
 */
#include "parsers/testing/oracle.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zv::parsers::testing {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool haveCommand(const std::string& name) {
  // The shell does the lookup, and its exit status alone gives the answer.
  const std::string cmd = "command -v " + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

OracleRun prepareOracleRun(const std::string& name, const std::string& listFile,
                           const std::string& outFile, const std::vector<std::string>& files) {
  OracleRun run;
  run.dir = ZV_BINARY_DIR;
  run.dir += '/';
  run.dir += name;
  std::filesystem::create_directories(run.dir);
  run.list = run.dir + "/" + listFile;
  run.out = run.dir + "/" + outFile;
  // The stream closes on return, so the list is complete before the caller starts the tool. The
  // output file is only named here.
  std::ofstream o(run.list);
  for (const auto& f : files)
    o << f << "\n";
  return run;
}

}  // namespace zv::parsers::testing
