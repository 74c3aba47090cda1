// The parser of PostgreSQL's binary COPY stream over any bytes: the first byte picks the
// identifier's width, whether envelopes follow and where the stream is cut in two pieces; the
// rest is the stream. No crash, and every answer is a whole table (each column one value per
// identifier) or a PgCopyError.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/data/pg_copy.h"

using tolvane::data::KeyTable;
using tolvane::data::PgBinaryCopy;
using tolvane::data::PgCopyError;
using tolvane::data::PgWire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t pick = data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  KeyTable t;
  const PgWire kinds[] = {PgWire::kInt2, PgWire::kInt4,   PgWire::kInt8,
                          PgWire::kBool, PgWire::kFloat8, PgWire::kText};
  std::vector<PgWire> wires;
  for (PgWire w : kinds) {
    tolvane::data::KeyColumn c;
    c.name = "c";
    c.type = w == PgWire::kFloat8 ? tolvane::map::kDouble
             : w == PgWire::kText ? tolvane::map::kString
                                  : tolvane::map::kInteger;
    if (c.IsText()) c.offsets.push_back(0);
    t.columns.push_back(std::move(c));
    wires.push_back(w);
  }
  const PgWire id = (pick & 3) == 0   ? PgWire::kInt2
                    : (pick & 3) == 1 ? PgWire::kInt4
                                      : PgWire::kInt8;
  const bool envelopes = pick & 4;
  const size_t cut = std::min<size_t>(stream.size(), pick >> 3);
  try {
    PgBinaryCopy copy(id, wires, envelopes, t);
    copy.Feed(stream.substr(0, cut));
    copy.Feed(stream.substr(cut));
    copy.Finish();
  } catch (const PgCopyError&) {
    return 0;
  }
  const size_t rows = t.ids.size();
  for (const auto& c : t.columns)
    if (c.null.size() != rows || (c.IsText() && c.offsets.size() != rows + 1) ||
        (!c.IsText() && c.integers.size() + c.reals.size() != rows))
      std::abort();
  if (envelopes && t.envelopes.size() != rows) std::abort();
  return 0;
}
