// WKT and the select lines: the whole input as a query geometry against the example's areas with
// both relations (rows found or a DataError), then each input line run as "select LINE". The
// session is not reopened per input (that costs 60 ms): a select line replaces selections only.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "platform/data/dataset.h"
#include "platform/data/location_query.h"
#include "session_support.h"

using namespace tolvane;

namespace {

const map::FeatureClass& Birds() {
  static const auto ws = data::OpenDataset(fuzz::FixtureCopy());
  static const auto* birds = dynamic_cast<const map::FeatureClass*>(ws->FindTable("BIRDS").Get());
  if (!birds) __builtin_trap();
  return *birds;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::TheSession();
  Birds();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string wkt(reinterpret_cast<const char*>(data), size);
  for (auto relation : {map::SpatialRelation::kIntersects, map::SpatialRelation::kWithin}) {
    try {
      const auto rows = data::RowsMatching(Birds(), data::CompileLocationQuery(wkt, relation));
      for (size_t r : rows)
        if (r >= Birds().Size()) __builtin_trap();
    } catch (const data::DataError&) {
    }
  }
  auto lines = fuzz::Lines(data, size, 16);
  for (auto& line : lines) line = "select " + line;
  fuzz::RunLines(lines);
  return 0;
}
