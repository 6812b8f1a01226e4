// The doc import: journal decisions that carry doc-like keys ("summary",
// "flow", "rules", …) under dotted topics become docs. Per topic under a
// prefix the import takes the newest value of every section key from the
// topic's live decisions (superseded and retracted ones skipped), adds the
// paths the decisions named and the resolved files of a code map whose label
// names the same topic (unless the decisions carry a "files" section of their
// own), and writes one doc change per topic through docSet, or with a dry run
// only measures what would change. A second run with nothing new reports
// every topic "unchanged".
//
// Rows are in byte order of the lower-cased topics; decisions are walked by
// time, oldest first, equal times in store order. A topic is spelled as its
// oldest decision. Per-topic refusals of the docs layer are rows with status
// "error"; the import as a whole never fails.
//
// Thread-safety: free functions; the stores are made per call and hold their
// own locks; nothing is held across calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "index/store.h"
#include "projects/dbs.h"

namespace zv::knowledge {

struct DocImportRow {
  std::string Topic;
  std::vector<std::string> From;
  std::string Status;  // "create", "update", "unchanged", "error"
  std::vector<std::string> Changed;
  std::vector<std::string> Unchanged;
  std::vector<std::string> Ignored;
  std::string Codemap;
  std::string Error;
};
Json docImportRowToJson(const DocImportRow& r);

struct DocImportReport {
  bool DryRun = false;
  std::string Prefix;
  int Topics = 0;
  int Created = 0;
  int Updated = 0;
  int Unchanged = 0;
  int Errors = 0;
  std::vector<DocImportRow> Rows;
  std::string Text;
};
Json docImportReportToJson(const DocImportReport& r);

// The comparison key of a topic or a code map label: "·" read as ".", white
// space removed, runs of dots made one, dots at the ends dropped, lower-cased.
std::string codemapTopicKey(std::string_view s);

DocImportReport docImport(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                          const std::string& root, std::string_view author, std::string_view prefix,
                          bool dryRun, const std::vector<std::string>& topics);

}  // namespace zv::knowledge
