// Test fixture of the knowledge area's memory tests: a temporary project with
// its sessions database open in the registry, and writers of decision or fact
// notes and of current memories that list them, stamped by a test clock that
// moves one nanosecond per record.
//
// Thread-safety: test-only; use on the test's main thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "index/testing/env.h"
#include "memory/notestore.h"
#include "memory/records.h"
#include "projects/dbs.h"
#include "projects/registry.h"

namespace zv::knowledge::testing {

class MemoryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = projects::sdbRegistryGet(root_);
    ASSERT_TRUE(h.isOk()) << h.message();
    sdb_ = h.value();
  }

  index::testing::IndexEnv env_;
  std::string root_ = env_.root();
  projects::SessionsDBPtr sdb_;
  int64_t clock_ = 1'700'000'000'000'000'000;

  // A markdown note of that kind; returns its id.
  std::string note(const std::string& title, const std::string& content,
                   const std::string& kind = "decision") {
    memory::Note n;
    n.ID = "n_" + std::to_string(++clock_);
    n.Title = title;
    n.Content = content;
    n.Kind = kind;
    n.Format = "markdown";
    n.CreatedAt = localOffsetTime(fromUnixNano(clock_));
    EXPECT_TRUE(memory::NoteStore::of(sdb_).putRaw(n).isOk());
    return n.ID;
  }
  // An open memory of the topic listing those notes (payload kept as given
  // when not empty); returns its id.
  std::string memoryOf(const std::string& topic, const std::vector<std::string>& notes = {},
                       const std::string& payload = "") {
    memory::Memory m;
    m.ID = "m_" + std::to_string(++clock_);
    m.TS = localOffsetTime(fromUnixNano(clock_));
    m.Topic = topic;
    m.Status = "open";
    m.Summary = "s";
    if (!payload.empty()) m.Payload = payload;
    if (!notes.empty()) m.Children["notes"] = notes;
    EXPECT_TRUE(memory::putMemory(sdb_, m).isOk());
    return m.ID;
  }
};

}  // namespace zv::knowledge::testing
