// A key table's rows: joined from pieces, and handed to the map model as runs of columns.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/data/key_columns.h"
#include "platform/data/layer_keys.h"
#include "platform/map/table.h"

namespace tolvane::data {

// Builds a run that points into col's own vectors and into bits without copying, so both must
// outlive its use. The validity bitmap has bit r & 7 of byte r >> 3 set where row r holds a value.
// For 10 rows with only row 2 null, bits is 2 bytes: 0xFB and 0x03. With no null at all, validity
// stays as the run's default. A text run carries the offsets as its values and the characters
// separately.
map::ColumnRun RunOf(const KeyColumn& col, std::vector<uint8_t>& bits) {
  const size_t rows = col.Size();
  map::ColumnRun run;
  // Key columns seldom hold nulls: then no bitmap, and the table copies the values whole.
  if (std::find(col.null.begin(), col.null.end(), uint8_t{1}) != col.null.end()) {
    bits.assign((rows + 7) / 8, 0);
    for (size_t r = 0; r < rows; ++r)
      if (!col.null[r]) bits[r >> 3] = static_cast<uint8_t>(bits[r >> 3] | (1u << (r & 7)));
    run.validity = {bits.data(), 0};
  }
  if (col.type == map::kInteger) {
    run.kind = map::ColumnRun::Kind::kInt64;
    run.values = col.integers.data();
  } else if (col.type == map::kDouble) {
    run.kind = map::ColumnRun::Kind::kReal;
    run.values = col.reals.data();
  } else {
    run.kind = map::ColumnRun::Kind::kText;
    run.values = col.offsets.data();
    run.text = col.text.data();
  }
  return run;
}

// Both length checks come before AddRun, so a mismatch stops before the table sees any row.
void AddRows(const KeyTable& keys, map::Table& table) {
  std::vector<map::ColumnRun> runs(keys.columns.size());
  // One bitmap per column, because every run keeps a pointer into its own until AddRun has taken
  // them all.
  std::vector<std::vector<uint8_t>> bits(keys.columns.size());
  const size_t rows = keys.ids.size();
  for (size_t c = 0; c < keys.columns.size(); ++c) {
    const KeyColumn& col = keys.columns[c];
    if (col.Size() != rows)
      map::Fail("table " + table.DatasetName(), "column '" + col.name + "' has " +
                                                    std::to_string(col.Size()) + " values for " +
                                                    std::to_string(rows) + " rows");
    runs[c] = RunOf(col, bits[c]);
  }
  map::RowRun run;
  run.rows = rows;
  run.oids = keys.ids.data();
  run.columns = runs;
  if (!keys.envelopes.empty()) {
    if (keys.envelopes.size() != rows)
      map::Fail("table " + table.DatasetName(), "envelopes do not match the rows");
    run.envelopes = keys.envelopes.data();
  }
  table.AddRun(run);
}

// Numeric and null vectors are appended for every column whatever its type; the unused ones stay
// empty. For text, y's offsets are shifted by a's text length and y.offsets[0] is skipped, since
// a's last offset already marks the join. For example, "ab" {0,2} plus "cde" {0,3} gives "abcde"
// {0,2,5}. On overflow, ids, envelopes, earlier columns and this column's numbers and nulls are
// already appended.
std::string AppendKeyRows(KeyTable& a, const KeyTable& b) {
  a.ids.insert(a.ids.end(), b.ids.begin(), b.ids.end());
  a.envelopes.insert(a.envelopes.end(), b.envelopes.begin(), b.envelopes.end());
  for (size_t c = 0; c < a.columns.size(); ++c) {
    KeyColumn& x = a.columns[c];
    const KeyColumn& y = b.columns[c];
    x.integers.insert(x.integers.end(), y.integers.begin(), y.integers.end());
    x.reals.insert(x.reals.end(), y.reals.begin(), y.reals.end());
    x.null.insert(x.null.end(), y.null.begin(), y.null.end());
    if (!x.IsText()) continue;
    const auto base = static_cast<int64_t>(x.text.size());
    // Offsets are int32_t, so the joined text length may not pass INT32_MAX.
    if (base + static_cast<int64_t>(y.text.size()) > std::numeric_limits<int32_t>::max())
      return x.name;
    x.text += y.text;
    for (size_t r = 1; r < y.offsets.size(); ++r)
      x.offsets.push_back(static_cast<int32_t>(base + y.offsets[r]));
  }
  return {};
}

}  // namespace tolvane::data
