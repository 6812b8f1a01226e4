// The client words of docs: `doc` reads one doc, writes sections or runs an
// import (a dry run unless --apply), `docs` lists them. Both ask the running
// daemon (doc, doc/import and docs under /api/project/<id>/) and print its
// answer; wrong words print the usage text with exit status 1 and send
// nothing.
//
// Thread-safety: the plans are pure functions of the words (a --sections=@file
// value reads that file); safe from any thread.
#pragma once

#include <string_view>

#include "entry/apiclient.h"
#include "entry/commands.h"

namespace zv::entry {

extern const std::string_view kDocUsage;
extern const std::string_view kDocsUsage;

CLIPlan docCLIPlan(const CommandArgs& words);
CLIPlan docsCLIPlan(const CommandArgs& words);

int cmdDocCLI(std::string_view word, const CommandArgs& words);
int cmdDocsCLI(std::string_view word, const CommandArgs& words);

}  // namespace zv::entry
