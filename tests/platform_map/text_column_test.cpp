#include "platform/map/text_column.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tolvane::map {
namespace {

// Values with as many distinct ones as asked, nulls and empty strings among them, read back
// through every change of storage: 1-, 2- and 4-byte codes, and plain text.
TEST(TextColumn, ReadsBackWhatWasAppendedThroughEveryStorage) {
  const struct {
    const char* what;
    size_t rows;
    size_t repeat;  // rows in a row with one value
    size_t distinct;
  } cases[] = {
      {"few values, 1-byte codes", 1000, 1, 7},
      {"2-byte codes", 5000, 1, 1000},
      {"4-byte codes: many values, each repeated", 400000, 5, 1000000},
      {"mostly distinct: plain text", 100000, 1, 1000000},
  };
  for (const auto& c : cases) {
    TextColumn col;
    col.Reserve(c.rows / 2);
    std::vector<std::optional<std::string>> want;
    for (size_t r = 0; r < c.rows; ++r) {
      std::optional<std::string> v;
      if (r % 11 == 3) {
        v = std::nullopt;
      } else if (r % 13 == 5) {
        v = "";
      } else {
        v = "v" + std::to_string((r / c.repeat) % c.distinct);
      }
      if (v) {
        col.Append(*v);
      } else {
        col.AppendNull();
      }
      want.push_back(v);
    }
    ASSERT_EQ(col.Size(), c.rows) << c.what;
    for (size_t r = 0; r < c.rows; ++r) {
      ASSERT_EQ(col.IsNull(r), !want[r]) << c.what << ", row " << r;
      if (want[r]) {
        ASSERT_EQ(col.At(r), *want[r]) << c.what << ", row " << r;
      }
    }
  }
}

}  // namespace
}  // namespace tolvane::map
