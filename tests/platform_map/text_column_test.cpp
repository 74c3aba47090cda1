#include "platform/map/text_column.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::map {
namespace {

// Values with as many distinct ones as asked, nulls and empty strings among them, short and long
// ones, read back through every change of storage: 1-, 2- and 4-byte codes, and plain text; the
// same appended one by one and in runs (a validity bitmap that starts mid-byte, as readers of
// columnar batches hand them over).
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
    TextColumn runs;
    std::vector<std::optional<std::string>> want;
    for (size_t r = 0; r < c.rows; ++r) {
      std::optional<std::string> v;
      if (r % 11 == 3) {
        v = std::nullopt;
      } else if (r % 13 == 5) {
        v = "";
      } else {
        const std::string n = std::to_string((r / c.repeat) % c.distinct);
        v = r % 7 == 1   ? "a catalogue value longer than most, " + n
            : r % 7 == 2 ? "species " + n
                         : "v" + n;
      }
      if (v) {
        col.Append(*v);
      } else {
        col.AppendNull();
      }
      want.push_back(v);
    }
    constexpr size_t kRun = 997;
    constexpr size_t kSkip = 3;  // bits before the run's first row
    for (size_t first = 0; first < c.rows; first += kRun) {
      const size_t n = std::min(kRun, c.rows - first);
      std::string text;
      std::vector<int32_t> offsets{0};
      std::vector<uint8_t> bits((kSkip + n + 7) / 8, 0);
      for (size_t i = 0; i < n; ++i) {
        if (const auto& v = want[first + i]) {
          text += *v;
          bits[(kSkip + i) / 8] |= static_cast<uint8_t>(1u << ((kSkip + i) % 8));
        }
        offsets.push_back(static_cast<int32_t>(text.size()));
      }
      runs.AppendRun(text.data(), offsets.data(), Validity{bits.data(), kSkip}, n);
    }
    for (const TextColumn* read : {&col, &runs}) {
      ASSERT_EQ(read->Size(), c.rows) << c.what;
      for (size_t r = 0; r < c.rows; ++r) {
        ASSERT_EQ(read->IsNull(r), !want[r]) << c.what << ", row " << r;
        if (want[r]) {
          ASSERT_EQ(read->At(r), *want[r]) << c.what << ", row " << r;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tolvane::map
