// Compares the Java reader with the JDK's own parser (the compiler tree API,
// through tools/javaast/JavaTree.java) on a sample of the java.base sources
// of the installed JDK source archive: types with kind, name, line and end
// line, in order, and their methods and constructors with parameters and
// lines. The tool shapes javac's tree by the reader's rules (nested types
// before their container, varargs not listed, enum members passed over).
// Prints the agreement and requires a floor. Skipped without the JDK or its
// source archive.
//
// ZV_JAVA_ORACLE_STRIDE=n takes every n-th file (default 40, about 80 files).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "parsers/java.h"
#include "parsers/testing/oracle.h"
#include "platform/testing/require.h"

namespace zv::parsers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string javaProgram() {
  const char* jdk17 = "/usr/lib/jvm/java-17-openjdk-amd64/bin/java";
  if (fs::exists(jdk17)) return jdk17;
  return testing::haveCommand("java") ? "java" : "";
}

std::string typeKey(const std::string& kind, const std::string& name, int64_t line, int64_t end) {
  return kind + " " + name + " " + std::to_string(line) + ".." + std::to_string(end);
}

std::string methodKey(const std::string& kind, const std::string& name, int64_t line, int64_t end,
                      const std::vector<std::string>& params) {
  std::string k = typeKey(kind, name, line, end) + " (";
  for (const auto& p : params)
    k += p + ",";
  return k + ")";
}

TEST(JavaOracle, JavaBaseSampleAgreesWithTheCompilerTreeApi) {
  const std::string zip = "/usr/lib/jvm/openjdk-17/lib/src.zip";
  const std::string java = javaProgram();
  if (java.empty() || !fs::exists(zip))
    ZV_SKIP_MISSING("openjdk-17-jdk-headless and openjdk-17-source")
        << "needs openjdk-17-jdk-headless and -source";
  const char* strideEnv = std::getenv("ZV_JAVA_ORACLE_STRIDE");
  const int stride = strideEnv ? std::max(1, std::atoi(strideEnv)) : 40;

  testing::OracleRun run = testing::prepareOracleRun("java-oracle", "list.txt", "out.jsonl", {});
  const std::string src = run.dir + "/src";
  const std::string cmd =
      "'" + java + "' '" ZV_SOURCE_DIR "/tools/javaast/JavaTree.java' --extract '" + zip + "' '" +
      src + "' java.base/ " + std::to_string(stride) + " > '" + run.out + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  std::ifstream in(run.out);
  std::string line;
  size_t files = 0, javacErrors = 0, filesExact = 0;
  size_t types = 0, typesAgree = 0, methods = 0, methodsAgree = 0, imports = 0, importsAgree = 0;
  std::vector<std::string> shown;
  while (std::getline(in, line)) {
    const json rec = json::parse(line);
    if (rec.value("error", false)) {
      javacErrors++;
      continue;
    }
    files++;
    const std::string path = rec["file"];
    const FileManifest m = parseJava(path, testing::readAll(path));
    std::vector<std::string> want, got, wantM, gotM;
    for (const auto& t : rec["types"]) {
      want.push_back(typeKey(t["kind"], t["name"], t["line"], t["end"]));
      for (const auto& mt : t["methods"])
        wantM.push_back(t["name"].get<std::string>() + ": " +
                        methodKey(mt["kind"], mt["name"], mt["line"], mt["end"],
                                  mt["params"].get<std::vector<std::string>>()));
    }
    for (const auto& s : m.symbols) {
      got.push_back(typeKey(s.kind, s.name, s.line, s.endLine));
      for (const auto& mt : s.methods)
        gotM.push_back(s.name + ": " + methodKey(mt.kind, mt.name, mt.line, mt.endLine, mt.params));
    }
    // Agreement in order: the i-th entry on both sides.
    types += want.size();
    for (size_t i = 0; i < want.size() && i < got.size(); i++)
      typesAgree += want[i] == got[i];
    methods += wantM.size();
    for (size_t i = 0; i < wantM.size() && i < gotM.size(); i++)
      methodsAgree += wantM[i] == gotM[i];
    const auto wantImports = rec["imports"].get<std::vector<std::string>>();
    imports += wantImports.size();
    for (size_t i = 0; i < wantImports.size() && i < m.imports.size(); i++)
      importsAgree += wantImports[i] == m.imports[i];
    const bool exact = want == got && wantM == gotM && wantImports == m.imports;
    filesExact += exact;
    if (!exact && shown.size() < 8) {
      std::string d = path + ":";
      for (size_t i = 0; i < std::max(wantM.size(), gotM.size()); i++) {
        const std::string a = i < wantM.size() ? wantM[i] : "-";
        const std::string b = i < gotM.size() ? gotM[i] : "-";
        if (a != b) {
          d += "\n    javac  " + a + "\n    reader " + b;
          break;
        }
      }
      if (want != got)
        d += "\n    types differ (" + std::to_string(want.size()) + " vs " +
             std::to_string(got.size()) + ")";
      shown.push_back(d);
    }
  }
  auto pct = [](size_t a, size_t b) { return b ? 100.0 * a / b : 100.0; };
  std::printf("java oracle: %zu files (%zu javac errors skipped), exact %zu (%.1f%%)\n", files,
              javacErrors, filesExact, pct(filesExact, files));
  std::printf("  types %zu/%zu (%.2f%%), methods %zu/%zu (%.2f%%), imports %zu/%zu (%.2f%%)\n",
              typesAgree, types, pct(typesAgree, types), methodsAgree, methods,
              pct(methodsAgree, methods), importsAgree, imports, pct(importsAgree, imports));
  for (const auto& d : shown)
    std::printf("  differs: %s\n", d.c_str());
  ASSERT_GT(files, 20u);
  EXPECT_GE(pct(typesAgree, types), 99.0);
  EXPECT_GE(pct(methodsAgree, methods), 97.0);
  EXPECT_GE(pct(importsAgree, imports), 99.0);
}

}  // namespace
}  // namespace zv::parsers
