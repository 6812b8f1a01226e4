// Support for the tests that compare a reader with an outside tool (an
// "oracle"): the tool reads a list of files on its standard input and writes
// one JSON record per line.
//
// Thread-safety: plain functions for test code; not for concurrent use on the
// same work folder.
#pragma once

#include <string>
#include <vector>

namespace zv::parsers::testing {

// The whole content of a file ("" when it cannot be read).
std::string readAll(const std::string& path);

// True when `name` is a program on PATH.
bool haveCommand(const std::string& name);

// The files of one oracle run: <build dir>/<name>/ holds the list given to the
// tool and the JSON lines it wrote.
struct OracleRun {
  std::string dir;
  std::string list;
  std::string out;
};

// Creates the work folder and writes `files` into the list, one a line.
OracleRun prepareOracleRun(const std::string& name, const std::string& listFile,
                           const std::string& outFile, const std::vector<std::string>& files);

}  // namespace zv::parsers::testing
