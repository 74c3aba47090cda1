/*
 * Tests Value::ToLong over a table of inputs; each input either converts to want or raises the
 * error number in error.
 */
#include "host/value.h"

#include <gtest/gtest.h>

#include "host/error.h"

namespace host {
namespace {

TEST(Value, ToLongConvertsOrRaises) {
  struct Case {
    Value in;
    int32_t want;
    int32_t error;
  };
  const Case cases[] = {
      {Value(int64_t{42}), 42, 0},
      {Value(2.5), 2, 0},  // half to even
      {Value(3.5), 4, 0},
      {Value(-7.0), -7, 0},
      {Value(" 12 "), 12, 0},
      {Value(true), -1, 0},
      {Value(int64_t{2147483648LL}), 0, err::kOverflow},
      {Value(1e12), 0, err::kOverflow},
      {Value("abc"), 0, err::kTypeMismatch},
      {Value(), 0, err::kInvalidUseOfNull},
  };
  // A case with error 0 must return; any other case must throw that number, since the check after
  // ToLong fails for a nonzero error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.ToString());
    try {
      EXPECT_EQ(c.in.ToLong(), c.want);
      EXPECT_EQ(c.error, 0);
    } catch (const Error& e) {
      EXPECT_EQ(e.Number(), c.error);
    }
  }
}

}  // namespace
}  // namespace host
