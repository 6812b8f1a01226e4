/*
 * Maps raw JSON to MemoryGetArgs in one tolerant pass, reads the two optional start fields apart,
 * and trims id, topic and query last. Kind, since and until keep their blanks.
 */
#include "knowledge/memorygetargs.h"

#include "base/recordreader.h"
#include "base/text.h"

namespace zv::knowledge {

MemoryGetArgs decodeMemoryGetArgs(std::string_view raw) {
  MemoryGetArgs a;
  if (trimSpace(raw).empty()) return a;
  RecordReader r = RecordReader::fromText(raw);
  // Type errors are ignored: each well-typed field is still read.
  r.text("id", a.ID)
      .text("since", a.Since)
      .text("until", a.Until)
      .text("kind", a.Kind)
      .text("topic", a.Topic)
      .text("query", a.Query)
      .text("intent", a.Intent)
      .text("author", a.Author)
      .boolean("events", a.Events)
      .boolean("brief", a.Brief)
      .boolean("brief_block", a.BriefBlock)
      .integer("limit", a.Limit)
      .text("agent", a.Agent)
      .text("_session", a.Session)
      .text("start_source", a.Start.Source)
      .text("start_model", a.Start.Model)
      .boolean("start_api", a.Start.API);
  // A fresh reader is used because r may already hold the error of another field. Its error speaks
  // for this key alone, so {"limit":"7","start_seconds_since":12.5} still sets 12.5, while a wrong
  // type leaves the optional empty instead of 0.
  if (r.has("start_seconds_since")) {
    double v = 0;
    RecordReader sub = RecordReader::fromText(raw);
    sub.number("start_seconds_since", v);
    if (sub.error().isOk()) a.Start.SecondsSince = v;
  }
  if (r.has("start_cache_expired")) {
    bool v = false;
    RecordReader sub = RecordReader::fromText(raw);
    sub.boolean("start_cache_expired", v);
    if (sub.error().isOk()) a.Start.CacheExpired = v;
  }
  a.ID = std::string(trimSpace(a.ID));
  a.Topic = std::string(trimSpace(a.Topic));
  a.Query = std::string(trimSpace(a.Query));
  return a;
}

}  // namespace zv::knowledge
