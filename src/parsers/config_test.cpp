// The JSON and YAML readers: top-level keys with their value hints (the
// 40-byte cut, "{…}", "[…]", "…" for values over several lines), what is not
// read (nested keys, a top-level array, a mapping too deep, later
// documents), the oracles (nlohmann-json for JSON key order, python3-yaml's
// composer for YAML keys and lines) and a bounded corpus run over the npm
// trees. The bare manifest without a tree is in parse_test.cpp's table.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "base/hash.h"
#include "parsers/config.h"
#include "parsers/parse.h"
#include "parsers/testing/oracle.h"
#include "parsers/testing/readers.h"
#include "platform/testing/require.h"

namespace zv::parsers {
namespace {

using testing::briefs;

const std::string kDots = "\xE2\x80\xA6";

TEST(JsonReader, TopLevelKeysWithHints) {
  const std::string fifty = "\"" + std::string(48, 'x') + "\"";  // 50 bytes with the quotes
  struct Case {
    const char* what;
    std::string src;
    std::vector<std::string> want;
  } cases[] = {
      {"object, array and string values",
       "{\n  \"name\": \"a\",\n  \"deps\": {\"x\": 1},\n  \"files\": [\n    \"f\"\n  ]\n}\n",
       {"key name 2-2 \"a\"", "key deps 3-3 {" + kDots + "}", "key files 4-6 [" + kDots + "]"}},
      {"a 50-byte string keeps 40 bytes, its quote included",
       "{\"long\": " + fifty + "}",
       {"key long 1-1 \"" + std::string(39, 'x') + kDots}},
      {"40 bytes are not cut",
       "{\"k\": \"" + std::string(38, 'y') + "\"}",
       {"key k 1-1 \"" + std::string(38, 'y') + "\""}},
      {"numbers, literals, an empty key and escapes as written",
       "{\"n\": 12.5, \"t\": true, \"z\": null, \"\": 0, \"a\\\"b\": 1}",
       {"key n 1-1 12.5", "key t 1-1 true", "key z 1-1 null", "key  1-1 0", "key a\\\"b 1-1 1"}},
      {"nested keys are not listed",
       "{\"outer\": {\"inner\": {\"deep\": 1}}}",
       {"key outer 1-1 {" + kDots + "}"}},
      {"a top-level array", "[{\"a\": 1}]", {}},
      {"a scalar", "42", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    FileManifest m = parseJSON("p.json", c.src);
    EXPECT_EQ(briefs(m.symbols), c.want) << c.what;
    EXPECT_EQ(m.language, "json");
    EXPECT_EQ(m.sourceHash, hashString(c.src));
    EXPECT_TRUE(m.imports.empty());
  }
  FileManifest m = parseJSON("p.json", "{\"a\": [1,\n 2]}");
  ASSERT_EQ(m.symbols.size(), 1u);
  EXPECT_EQ(m.symbols[0].hash, hashString("\"a\": [1,\n 2]"));
}

TEST(YamlReader, TopLevelKeysWithHints) {
  struct Case {
    const char* what;
    std::string src;
    std::vector<std::string> want;
  } cases[] = {
      {"scalars and nested mappings",
       "name: app\nserver:\n  port: 80\n  host: x\nlist:\n  - a\n  - b\n",
       {"key name 1-1 app", "key server 2-4 " + kDots, "key list 5-7 " + kDots}},
      {"a 41-byte value",
       "k: " + std::string(41, 'v') + "\n",
       {"key k 1-1 " + std::string(40, 'v') + kDots}},
      {"a quoted key and value keep their quotes", "\"q\": 'x y'\n", {"key \"q\" 1-1 'x y'"}},
      {"a key without value", "a:\nb: 2\n", {"key a 1-1", "key b 2-2 2"}},
      {"only the first document", "a: 1\n---\nb: 2\n", {"key a 1-1 1"}},
      {"a leading document marker", "---\nx: 1\n", {"key x 2-2 1"}},
      {"a mapping inside a sequence lies too deep", "- a: 1\n  b: 2\n", {}},
      {"a flow mapping is no block mapping", "{a: 1}\n", {}},
      {"a scalar document", "just text\n", {}},
  };
  for (const auto& c : cases) {
    FileManifest m = parseYAML("p.yaml", c.src);
    EXPECT_EQ(briefs(m.symbols), c.want) << c.what;
    EXPECT_EQ(m.language, "yaml");
    EXPECT_EQ(m.sourceHash, hashString(c.src));
  }
}

TEST(YamlReader, NestingDeeperThanTheScannerHoldsIsNotParsed) {
  // 150 levels are read; 400 would crash the grammar's scanner and are not.
  auto nested = [](int levels) {
    std::string s = "top: 1\n";
    for (int i = 0; i < levels; i++)
      s += std::string(static_cast<size_t>(i), ' ') + "k" + std::to_string(i) + ":\n";
    return s + std::string(static_cast<size_t>(levels), ' ') + "v: 1\n";
  };
  const std::string ok = nested(150), deep = nested(400);
  EXPECT_EQ(parseYAML("a.yaml", ok).symbols.size(), 2u);
  EXPECT_EQ(parseFileSource("b.yaml", "yaml", deep), hashOnlyManifest("b.yaml", "yaml", deep));
  std::string dashes;
  for (int i = 1; i < 400; i++) {
    for (int j = 0; j < i; j++)
      dashes += "- ";
    dashes += "x\n";
  }
  EXPECT_EQ(parseFileSource("c.yaml", "yaml", dashes).symbols.size(), 0u);
  EXPECT_GT(yamlNestingBound(dashes), kYamlMaxNesting);
}

// The Debian packages of the oracles belong to the system's python3, which a
// python3 earlier on PATH (pyenv, a virtual environment) may not see.
std::string debianPython() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

std::vector<std::string> npmRoots() {
  return {std::string(ZV_SOURCE_DIR) + "/third_party/npm/node_modules",
          std::string(ZV_SOURCE_DIR) + "/tests/npm/node_modules"};
}

int64_t lineCount(const std::string& s) {
  return static_cast<int64_t>(std::count(s.begin(), s.end(), '\n')) + 1;
}

// Keys of the top-level object in order, as nlohmann-json reads them (its
// ordered_json keeps the document's order).
TEST(JsonOracle, TopLevelKeysAgreeWithNlohmann) {
  const auto files = testing::sampleFiles(npmRoots(), "json", 3, 400);
  ASSERT_GT(files.size(), 50u);
  size_t compared = 0, agree = 0, discarded = 0;
  std::vector<std::string> diffs;
  for (const auto& f : files) {
    const std::string src = testing::readAll(f);
    auto j = nlohmann::ordered_json::parse(src, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) {  // not strict JSON (comments, trailing commas)
      discarded++;
      continue;
    }
    std::vector<std::string> want;
    if (j.is_object())
      for (auto it = j.begin(); it != j.end(); ++it)
        want.push_back(it.key());
    FileManifest m = parseJSON(f, src);
    // The reader keeps escapes as written; decode them the way JSON does. A
    // repeated key keeps its first place (nlohmann keeps one entry).
    std::vector<std::string> got;
    std::set<std::string> seen;
    for (const auto& s : m.symbols) {
      std::string g = s.name;
      auto d = nlohmann::json::parse("\"" + g + "\"", nullptr, false);
      if (d.is_string()) g = d.get<std::string>();
      if (seen.insert(g).second) got.push_back(g);
    }
    compared++;
    if (got == want) {
      agree++;
    } else if (diffs.size() < 5) {
      diffs.push_back(f);
    }
  }
  std::printf("[ oracle  ] JSON: %zu of %zu files agree with nlohmann-json (%zu not strict JSON)\n",
              agree, compared, discarded);
  ASSERT_GT(compared, 50u);
  EXPECT_EQ(agree, compared) << "first differing files: " << ::testing::PrintToString(diffs);
}

// python3-yaml's composer gives the first document's node tree; its
// top-level mapping keys and their start lines must match the reader's on
// files whose first document is a block mapping.
TEST(YamlOracle, TopLevelKeysAgreeWithPyYaml) {
  if (std::system((debianPython() + " -c 'import yaml' 2>/dev/null").c_str()) != 0)
    ZV_SKIP_MISSING("python3-yaml") << "python3-yaml is not installed";
  const auto files = testing::sampleFiles(npmRoots(), "yaml", 2, 150);
  if (files.size() < 10)
    ZV_SKIP_MISSING("the YAML files of the npm trees") << "too few YAML files in the npm trees";
  auto run = testing::prepareOracleRun("yaml-oracle", "files.txt", "keys.jsonl", files);
  const std::string script = std::string(ZV_SOURCE_DIR) + "/tools/yamlkeys/yamlkeys.py";
  const std::string cmd =
      debianPython() + " '" + script + "' < '" + run.list + "' > '" + run.out + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(run.out);
  std::string line;
  size_t compared = 0, agree = 0;
  std::vector<std::string> diffs;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || !j.value("block", false)) continue;
    const std::string f = j.value("file", "");
    FileManifest m = parseYAML(f, testing::readAll(f));
    std::vector<std::string> got, want;
    for (const auto& s : m.symbols)
      got.push_back(s.name + "@" + std::to_string(s.line));
    for (const auto& k : j["keys"])
      want.push_back(k[0].get<std::string>() + "@" + std::to_string(k[1].get<int>()));
    compared++;
    if (got == want) {
      agree++;
    } else if (diffs.size() < 5) {
      diffs.push_back(f + ": " + ::testing::PrintToString(got) + " vs " +
                      ::testing::PrintToString(want));
    }
  }
  std::printf("[ oracle  ] YAML: %zu of %zu block-mapping files agree with python3-yaml\n", agree,
              compared);
  ASSERT_GT(compared, 5u);
  EXPECT_EQ(agree, compared) << ::testing::PrintToString(diffs);
}

TEST(ConfigCorpus, NpmTreesReadWithinTheirLines) {
  for (const char* lang : {"json", "yaml"}) {
    const auto files = testing::sampleFiles(npmRoots(), lang, 7, 300);
    ASSERT_FALSE(files.empty()) << lang;
    for (const auto& f : files) {
      const std::string src = testing::readAll(f);
      FileManifest m = parseFileSource(f, lang, src);
      ASSERT_EQ(m.language, lang) << f;
      auto bad = testing::lineViolations(m, lineCount(src), /*allowNoEnd=*/false);
      EXPECT_TRUE(bad.empty()) << ::testing::PrintToString(bad);
    }
  }
}

}  // namespace
}  // namespace zv::parsers
