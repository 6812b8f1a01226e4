// The journal REST of a project: write one event, delete one event or a
// whole topic, and read a topic as its dossier, its text, its brief lines or
// one record by id.
//
//   POST   /api/project/<id>/set       one event; {"id", "ts"} and, when they
//          apply, "report", "report_problems", "folded_into_payload" with
//          "note", and the team share keys. A checkpoint also refreshes the
//          code map of its topic (upsertJournalCodemap).
//   DELETE /api/project/<id>/journal   ?event=<id> → {"deleted_event"};
//          ?topic=<topic> → {"deleted_events", "topic"} (sub-topics included).
//   GET    /api/project/<id>/get       ?id= the record; else the dossier of
//          topic/intent/query (JSON, format=text, or brief=1 lines), with the
//          sub-topics ("topics") and the query matches ("matches").
//
// Refusals are {"error": text} with the status of each case: 404 "project not
// found", 500 "journal store unavailable", 400 for a bad body, topic, type or
// limit; nothing is written by a refused request. Deletes record no timeline
// event and publish nothing. The router applies the access guards (a codename
// for set and for the delete).
//
// Thread-safety: free functions over the daemon's handles; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/http_iface.h"
#include "base/httpreq.h"
#include "index/store.h"
#include "knowledge/codemap.h"
#include "memory/journal.h"

namespace zv::knowledge {

// The most bytes of a set body that are read.
inline constexpr size_t kJournalSetBodyLimit = size_t(64) << 20;

void apiJournalSet(HttpResponse& w, web::Request& r, const std::string& project);
void apiJournalDelete(HttpResponse& w, web::Request& r, const std::string& project);
void apiJournalGet(HttpResponse& w, web::Request& r, const std::string& project);

// After a checkpoint: the code map of source "journal" labelled with the
// topic (ignoring case; made when there is none) takes the symbols of the
// files the topic's own events name that still exist. Nothing without a
// store or a topic, or when no file or symbol is left; a failed write is
// logged.
void upsertJournalCodemap(CodeMapStore* cmap, memory::JournalStore* journal,
                          const index::StorePtr& store, const std::string& root,
                          std::string_view topic);

// The text recorded for a read: the trimmed query, with " topic=<topic>"
// when there is a topic.
std::string getLogQuery(std::string_view query, std::string_view topic);

// Registers the applier of a confirmed "journal_delete" request
// (projects/personconfirm.h).
void installJournalDeleteApplier();

}  // namespace zv::knowledge
