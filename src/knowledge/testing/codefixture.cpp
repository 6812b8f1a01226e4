/*
 * Builds the sample project that code tests run on and gives them a way to change it. The
 * constructor writes the files, opens the store and indexes, in that order, so the first index run
 * already sees the files. Later calls to write leave the index as it was until reindex is called.
 */
#include "knowledge/testing/codefixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "index/indexer.h"
#include "projects/registry.h"

namespace zv::knowledge::testing {
namespace {

// Line numbers matter to the tests: keep the files as they are.
constexpr const char* kStoreGo = R"(package store

// Store keeps the records.
// It is safe for one writer.
type Store struct {
	items map[string]string
}

// Get returns one record.
func (s *Store) Get(key string) string {
	return s.items[key]
}

// Helper has a blank line below its comment.

func Helper() int {
	return 1
}
)";

// Defines Helper again with another result, so the name exists in both a source and a test file.
constexpr const char* kStoreTestGo = R"(package store

func Helper() int {
	return 2
}
)";

constexpr const char* kParserPy = R"(import json


class JsonParser:
    """Parses JSON documents."""

    @staticmethod
    def parse(text):
        return json.loads(text)

    def only_nested(self):
        return 2


# Reads a config file.
@cache
def load_config(path):
    return parse_file(path)
)";

constexpr const char* kAppJs = R"(// Renders the page of one user.
function renderPage(user) {
  return "<p>" + user + "</p>";
}

function tokenRefresh(session) {
  return session.refresh();
}

class Session {
  refresh() {
    return 1;
  }
}

function outer() {
  function innerOnly() {
    return 1;
  }
  return innerOnly();
}
)";

}  // namespace

CodeFixture::CodeFixture(bool files) {
  if (files) {
    write("store/store.go", kStoreGo);
    write("store/store_test.go", kStoreTestGo);
    write("py/parser.py", kParserPy);
    write("web/app.js", kAppJs);
  }
  // A constructor cannot use ASSERT, so a failed open is only recorded; st_ then stays null and
  // reindex returns early.
  auto st = projects::registryGet(root());
  EXPECT_TRUE(st.isOk()) << st.status().message();
  if (st.isOk()) st_ = *st;
  reindex();
}

void CodeFixture::write(const std::string& rel, const std::string& text) const {
  writeFile(root() + "/" + rel, text);
}

void CodeFixture::reindex() const {
  if (!st_) return;
  Status s = index::enrichAndSave(root(), st_);
  EXPECT_TRUE(s.isOk()) << s.message();
}

bool git(const std::string& dir, const std::string& args) {
  // The -c settings let commits work without a configured identity or signing key. args reaches
  // the shell as written, so one string can carry several arguments.
  std::string cmd = "git -C '" + dir +
                    "' -c user.name=t -c user.email=t@example.invalid -c init.defaultBranch=main "
                    "-c commit.gpgsign=false " +
                    args + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace zv::knowledge::testing
