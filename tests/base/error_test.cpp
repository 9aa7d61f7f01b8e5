/*
 * Checks the error type and the result wrapper. An empty error means success and has empty text.
 * Each wrap adds its context and a colon in front. Lookups by sentinel or errno number still work
 * through any depth of wrapping.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "base/result.h"

namespace tarnwick::base {
namespace {

TEST(Error, EmptyIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
}

TEST(Error, IsSeesThroughWrapping) {
  const Error sentinel = Error::New("the jail's start command failed");
  Error wrapped = Wrapf(Wrapf(sentinel, "start jail {}", "\"web\""), "jail.start");
  EXPECT_EQ(wrapped.message(), "jail.start: start jail \"web\": the jail's start command failed");
  EXPECT_TRUE(Is(wrapped, sentinel));
  // Is compares identity, not text, so a new error with the same message does not match the
  // sentinel.
  EXPECT_FALSE(Is(wrapped, Error::New("the jail's start command failed")));
  EXPECT_FALSE(Is(Error(), sentinel));
}

TEST(Error, ErrnoThroughWrapping) {
  Error e = Wrapf(Error::PathErrno("open", "/x", ENOENT), "store");
  EXPECT_EQ(e.message(), "store: open /x: no such file or directory");
  EXPECT_TRUE(IsErrno(e, ENOENT));
  EXPECT_FALSE(IsErrno(e, EEXIST));
  EXPECT_EQ(ErrnoOf(e), ENOENT);
  // FromErrno uses its own lower-case wording, such as "device busy" for EBUSY, while StrError
  // returns the C library's text unchanged.
  EXPECT_EQ(Error::FromErrno(EISDIR).message(), "is a directory");
  EXPECT_EQ(Error::FromErrno(EBUSY).message(), "device busy");
}

// Messages that quote the system's text take the C library's words as they
// stand, capital letter and all.
TEST(Error, StrErrorIsTheLibrarysText) {
  EXPECT_EQ(StrError(ENOENT), "No such file or directory");
  EXPECT_EQ(StrError(EBUSY), std::strerror(EBUSY));
  EXPECT_EQ(StrError(99999), "Unknown error 99999");
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 7;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  Result<int> bad = Error::New("boom");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "boom");
}

}  // namespace
}  // namespace tarnwick::base
