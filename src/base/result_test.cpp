/*
 * Checks that the code of an error, not its text, tells what failed, and that it stays the same
 * through wrap() and Result. The first test runs one row for each factory that sets a specific
 * code. The second covers the edges: errors made without a code, ok statuses that must stay ok,
 * and ok values passed where an error is expected.
 */
#include "base/result.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

TEST(StatusCodeTest, CodesSurviveWrapAndResult) {
  struct Case {
    Status s;
    StatusCode code;
    // The predicates are inherited from StatusPredicates<Status>; their member pointers convert
    // implicitly to pointers to members of Status.
    bool (Status::*pred)() const;
  };
  const Case cases[] = {
      {Status::notFound("no such project"), StatusCode::notFound, &Status::isNotFound},
      {Status::invalidArgument("bad pattern"), StatusCode::invalidArgument,
       &Status::isInvalidArgument},
      {Status::busy("held"), StatusCode::busy, &Status::isBusy},
      {Status::timeout("waited"), StatusCode::timeout, &Status::isTimeout},
      {Status::ioError("read"), StatusCode::ioError, &Status::isIOError},
      {Status::permissionDenied("open"), StatusCode::permissionDenied,
       &Status::isPermissionDenied},
      {Status::corruption("damaged"), StatusCode::corruption, &Status::isCorruption},
      {Status::closed("gone"), StatusCode::closed, &Status::isClosed},
      {Status::exhausted("watch limit"), StatusCode::exhausted, &Status::isExhausted},
      {Status::notSupported("batches"), StatusCode::notSupported, &Status::isNotSupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s.message());
    // Each wrap puts its step in front, so "held" becomes "outer: inner: held".
    Status w = c.s.wrap("inner").wrap("outer");
    EXPECT_EQ(w.code(), c.code);
    EXPECT_TRUE((w.*c.pred)());
    EXPECT_EQ(w.message(), "outer: inner: " + c.s.message());
    Result<int> r = w;
    EXPECT_EQ(r.code(), c.code);
    EXPECT_EQ(r.wrap("again").code(), c.code);
    EXPECT_EQ(r.status().code(), c.code);
    // Only the matching predicate answers true.
    int trues = w.isNotFound() + w.isInvalidArgument() + w.isBusy() + w.isTimeout() +
                w.isIOError() + w.isPermissionDenied() + w.isCorruption() + w.isClosed() +
                w.isExhausted() + w.isNotSupported();
    // The bools add up as integers. The generic code has no predicate, so the sum would be 0 for
    // an error without a specific code.
    EXPECT_EQ(trues, 1);
  }
}

TEST(StatusCodeTest, OldFormsAreGenericAndOkHasNoCode) {
  EXPECT_EQ(Status::error("x").code(), StatusCode::generic);
  EXPECT_EQ(errorStatus("x").wrap("y").code(), StatusCode::generic);
  EXPECT_FALSE(Status::error("x").isNotFound());
  EXPECT_EQ(Status::ok().code(), StatusCode::ok);
  EXPECT_EQ(Status::ok().wrap("y").code(), StatusCode::ok);
  EXPECT_EQ(Status::ok().withCode(StatusCode::busy).code(), StatusCode::ok);
  // An error can never claim the ok code.
  EXPECT_EQ(Status::error(StatusCode::ok, "x").code(), StatusCode::generic);
  // isOk() looks at whether an error text is present and not at the code, so the two must agree
  // here.
  EXPECT_FALSE(Status::error(StatusCode::ok, "x").isOk());
  EXPECT_EQ(Status::error("x").withCode(StatusCode::closed).message(), "x");
  Result<int> v = 3;
  EXPECT_EQ(v.code(), StatusCode::ok);
  EXPECT_FALSE(v.isNotFound());
  // An ok status handed to Result as an error stays an error.
  Result<int> bad = Status::ok();
  EXPECT_FALSE(bad.isOk());
  // The Result constructor swaps the ok status for a generic internal error; otherwise a Result
  // without a value would report the ok code.
  EXPECT_EQ(bad.code(), StatusCode::generic);
}

}  // namespace
}  // namespace zv
