// The event route of a running daemon shows journal entries and memory
// records written through the memory stores with their stored objects.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "entry/testing/daemonproc.h"
#include "memory/journal.h"
#include "memory/records.h"
#include "projects/registry.h"
#include "projects/timeline.h"

namespace zv::entry {
namespace {

using daemontest::curlGet;
using daemontest::Daemon;
using daemontest::Machine;

TEST(MemoryEvents, JournalAndMemoryObjectsThroughTheDaemon) {
  Machine m;
  std::string root = m.addProject();
  std::string journalEventID, memoryEventID, entryID;
  {
    auto sdb = projects::sdbRegistryGet(root).value();
    memory::JournalEvent e;
    e.Topic = "Editor.Move";
    e.Type = "checkpoint";
    e.Payload = R"({"stato": "half", "extra": {"k": 1}})";
    e.Actor = "otter";
    ASSERT_TRUE(memory::JournalStore(sdb).AppendShared(e).isOk());
    entryID = e.ID;
    memory::Memory mem;
    mem.ID = "m_42";
    mem.TS = offsetNow();
    mem.Summary = "remembered";
    mem.Status = "open";
    mem.Payload = R"({"summary": "remembered"})";
    ASSERT_TRUE(memory::putMemory(sdb, mem).isOk());
    projects::Event ev;
    ev.Kind = "memory";
    ev.Action = "created";
    ev.ObjectID = "m_42";
    ev.Summary = "remembered";
    projects::emitEvent(root, ev);
    for (const auto& x : projects::listEvents(sdb, projects::EventFilter{})) {
      if (x.Kind == "journal") journalEventID = x.ID;
      if (x.Kind == "memory") memoryEventID = x.ID;
    }
    sdb.reset();
    projects::closeRegisteredStores(root);
  }
  ASSERT_FALSE(journalEventID.empty());
  ASSERT_FALSE(memoryEventID.empty());
  Daemon d(m);
  ASSERT_TRUE(d.waitReady());
  const std::string base = "http://127.0.0.1:" + m.port() + "/api/project/p1/event/";
  auto j = curlGet(base + journalEventID + "?agent=otter");
  ASSERT_EQ(j.status, 200) << j.body;
  auto jo = parseJSON(j.body).value();
  const Json& obj = jo["object"];
  EXPECT_EQ(getStringCI(obj["entry"], "id"), entryID);
  EXPECT_EQ(encodeJSON(obj["entry"]["payload"]), R"({"stato":"half","extra":{"k":1}})");
  EXPECT_EQ(getStringCI(obj["checkpoint"], "status"), "half");
  auto mm = curlGet(base + memoryEventID + "?agent=otter");
  ASSERT_EQ(mm.status, 200) << mm.body;
  auto mo = parseJSON(mm.body).value();
  EXPECT_EQ(getStringCI(mo["object"], "id"), "m_42");
  EXPECT_EQ(getStringCI(mo["object"], "summary"), "remembered");
  EXPECT_EQ(getStringCI(mo["object"], "updated_at"), "0001-01-01T00:00:00Z");
}

}  // namespace
}  // namespace zv::entry
