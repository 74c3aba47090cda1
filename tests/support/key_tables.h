// Two reads of the same table's key columns (two readers, or one reader two ways) must agree
// column for column, reals bit for bit (a NaN equals itself), envelopes bit for bit.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "platform/data/key_columns.h"

namespace tolvane::testing {

inline void ExpectSameKeys(const data::KeyTable& a, const data::KeyTable& b) {
  ASSERT_EQ(a.ids, b.ids);
  ASSERT_EQ(a.columns.size(), b.columns.size());
  for (size_t c = 0; c < a.columns.size(); ++c) {
    const data::KeyColumn& x = a.columns[c];
    const data::KeyColumn& y = b.columns[c];
    SCOPED_TRACE(y.name);
    EXPECT_EQ(x.name, y.name);
    ASSERT_EQ(x.type, y.type);
    ASSERT_EQ(x.null, y.null);
    EXPECT_EQ(x.integers, y.integers);
    ASSERT_EQ(x.reals.size(), y.reals.size());
    for (size_t r = 0; r < x.reals.size(); ++r)
      ASSERT_EQ(std::memcmp(&x.reals[r], &y.reals[r], sizeof(double)), 0) << "row " << r;
    EXPECT_EQ(x.offsets, y.offsets);
    EXPECT_EQ(x.text, y.text);
  }
  ASSERT_EQ(a.envelopes.size(), b.envelopes.size());
  // memcmp may not be handed the null data() of an empty vector.
  if (!a.envelopes.empty()) {
    EXPECT_EQ(std::memcmp(a.envelopes.data(), b.envelopes.data(),
                          a.envelopes.size() * sizeof(map::Envelope)),
              0);
  }
}

}  // namespace tolvane::testing
