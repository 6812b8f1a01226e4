/*
 * Checks renameNoReplace on real files in a temporary folder: a taken name gives EEXIST and leaves
 * both files as they were, a free name moves the file, and a missing source gives ENOENT.
 */
#include "platform/rename.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace zv::platform {
namespace {

namespace fs = std::filesystem;

std::string content(const fs::path& p) {
  std::ifstream f(p);
  std::string s;
  std::getline(f, s);
  return s;
}

TEST(RenameNoReplace, NeverReplacesATakenName) {
  // The pid keeps concurrent runs out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("zvrename-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "a") << "a";
  std::ofstream(dir / "b") << "b";
  EXPECT_EQ(renameNoReplace((dir / "a").string(), (dir / "b").string()), EEXIST);
  EXPECT_EQ(content(dir / "a"), "a");
  EXPECT_EQ(content(dir / "b"), "b");
  EXPECT_EQ(renameNoReplace((dir / "a").string(), (dir / "c").string()), 0);
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(content(dir / "c"), "a");
  // The move to "c" took "a" away, so the source is missing here.
  EXPECT_EQ(renameNoReplace((dir / "a").string(), (dir / "d").string()), ENOENT);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zv::platform
