// The test seams of the standup report routes: the confirmation's step
// between reading the report and writing it back, where a test lets a
// concurrent change in. The daemon sets none.
//
// Thread-safety: set from the test's thread before the requests it checks;
// the seams live in the run's services object.
#pragma once

#include <functional>

namespace zv::reports {

struct StandupSeams {
  // Called with the reports lock held, after the report was read and before
  // it is written back.
  std::function<void()> confirmBetweenReadAndWrite;
};
void setStandupSeams(StandupSeams s);

}  // namespace zv::reports
