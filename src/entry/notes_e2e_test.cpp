// Notes written through the notes store, shown by the real program: the
// event route answers a note event with the note as stored now, and the
// event of a deleted note with the note its deletion event carries.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "base/json.h"
#include "base/machinestate.h"
#include "base/statedir.h"
#include "base/testing/state_env.h"
#include "entry/testing/daemonproc.h"
#include "memory/notestore.h"
#include "platform/testing/require.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/timeline.h"

namespace zv::entry {
namespace {

using daemontest::curlGet;
using daemontest::Daemon;
using daemontest::Machine;

// The id of the note's event with that action.
std::string eventOf(const projects::SessionsDBPtr& sdb, const std::string& id,
                    const std::string& action) {
  projects::EventFilter f;
  f.ObjectID = id;
  for (const auto& ev : projects::listEvents(sdb, f)) {
    if (ev.Action == action) return ev.ID;
  }
  return "";
}

TEST(NotesEndToEnd, NoteEventsShowTheNoteOverREST) {
  if (platform::findExecutable("curl").empty()) ZV_SKIP_MISSING("curl") << "curl not installed";
  Machine m;
  std::string root = m.addProject();
  std::string keptCreated, keptUpdated, goneCreated, goneDeleted;
  {
    // This process writes with the machine's folders, then lets go of the files.
    std::vector<std::unique_ptr<zv::testing::ScopedEnv>> env;
    for (const auto& [k, v] : m.env())
      env.push_back(std::make_unique<zv::testing::ScopedEnv>(k.c_str(), v));
    // Its own machine state (the state folder decided from those variables)
    // and services (the handles let go of at the end of the block).
    MachineState machine;
    MachineState::Install machineInstalled(machine);
    projects::Services run;
    projects::Services::Install installed(run);
    auto h = projects::sdbRegistryGet(root);
    ASSERT_TRUE(h.isOk()) << h.message();
    auto sdb = h.value();
    auto kept = memory::addNoteShared(sdb, "Keep", "", "first", "md", "decision", "otter", {"a.go"},
                                      {{"check it", false}});
    auto gone = memory::addNoteShared(sdb, "Gone", "", "bye", "md", "todo", "otter", {}, {});
    ASSERT_TRUE(kept.isOk() && gone.isOk());
    auto upd =
        memory::NoteStore::of(sdb).Update(kept->note.ID, "otter", Json{{"content", "second"}});
    ASSERT_TRUE(upd.isOk() && upd->has_value());
    ASSERT_TRUE(memory::NoteStore::of(sdb).DeleteAs(gone->note.ID, "otter"));
    keptCreated = eventOf(sdb, kept->note.ID, "created");
    keptUpdated = eventOf(sdb, kept->note.ID, "updated");
    goneCreated = eventOf(sdb, gone->note.ID, "created");
    goneDeleted = eventOf(sdb, gone->note.ID, "deleted");
    sdb.reset();
  }
  ASSERT_FALSE(keptCreated.empty() || keptUpdated.empty() || goneCreated.empty() ||
               goneDeleted.empty());

  Daemon d(m);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
  const std::string base = "http://127.0.0.1:" + m.port() + "/api/project/p1/event/";
  auto get = [&](const std::string& id) {
    auto a = curlGet(base + id);
    EXPECT_EQ(a.status, 200) << a.body;
    auto j = parseJSON(a.body);
    return j ? j.value() : Json();
  };
  for (const std::string& id : {keptCreated, keptUpdated}) {
    Json j = get(id);
    EXPECT_EQ(j["object"]["title"], "Keep") << id;
    EXPECT_EQ(j["object"]["content"], "second") << id;
    EXPECT_EQ(j["object"]["files"][0], "a.go") << id;
    EXPECT_EQ(j["object"]["checklist"][0]["text"], "check it") << id;
    EXPECT_FALSE(j.contains("deleted")) << id;
  }
  for (const std::string& id : {goneCreated, goneDeleted}) {
    Json j = get(id);
    EXPECT_EQ(j["deleted"], true) << id;
    EXPECT_EQ(j["object"]["title"], "Gone") << id;
    EXPECT_EQ(j["object"]["content"], "bye") << id;
  }
}

}  // namespace
}  // namespace zv::entry
