// The relationship classes' key indexes against a naive reference: tables with integer or text
// keys (dense, sparse, extreme, null), one-to-many or many-to-many, queried both ways, then again
// after rows were added.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/map/relationship.h"
#include "platform/map/workspace.h"

using namespace tolvane;

namespace {

// A key cell as the reference sees it: null, or a whole number, or text.
struct Key {
  // The defaults describe a null key, which NextKey returns unchanged when its first draw is 0.
  bool null = true;
  bool text = false;
  int64_t number = 0;
  std::string chars;
};

// One table as the reference sees it: keys[i] is the key written to row i, so row indices in the
// reference and in the relationship's answers line up. The two mapping columns are modelled as
// Sides too, but they only use keys and leave table unset.
struct Side {
  explicit Side(bool text) : text_field(text) {}
  bool text_field;
  host::Ref<map::Table> table;
  std::vector<Key> keys;
};

// A null key comes out of one draw in ten. Otherwise the key is a number: for two of the four
// cases it is in -8..8, so keys repeat; for one it is any int64; for one it is an edge value. A
// text field then spells that number.
Key NextKey(FuzzedDataProvider& in, bool text_field) {
  Key k;
  if (in.ConsumeIntegralInRange<int>(0, 9) == 0) return k;
  k.null = false;
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
    case 1:
      k.number = in.ConsumeIntegralInRange<int64_t>(-8, 8);
      break;
    case 2:
      k.number = in.ConsumeIntegral<int64_t>();
      break;
    default: {
      constexpr int64_t kEdges[] = {std::numeric_limits<int64_t>::min(),
                                    std::numeric_limits<int64_t>::max(),
                                    std::numeric_limits<int64_t>::min() + 1,
                                    int64_t{1} << 31,
                                    -(int64_t{1} << 31),
                                    int64_t{1} << 32};
      // The index range ends at std::size(kEdges) - 1, so the pick always stays inside the table.
      k.number = kEdges[in.ConsumeIntegralInRange<size_t>(0, std::size(kEdges) - 1)];
    }
  }
  // The number is drawn even for text fields, so that two of the four spellings give the plain
  // digits, which must match an integer key on the other side under Match's text rule.
  if (text_field) {
    k.text = true;
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
        k.chars = "+" + std::to_string(k.number);  // text that reads as the number but is not it
        break;
      case 1:
        // Random text may or may not look like a number; either way Match compares it character
        // for character.
        k.chars = in.ConsumeRandomLengthString(8);
        break;
      default:
        k.chars = std::to_string(k.number);
    }
  }
  return k;
}

// Appends 0..max_rows rows to the real table and to the reference in the same order, so row r of
// one is key r of the other; a null key is stored as a null cell.
void AddRows(FuzzedDataProvider& in, Side& side, size_t max_rows) {
  const size_t n = in.ConsumeIntegralInRange<size_t>(0, max_rows);
  for (size_t i = 0; i < n; ++i) {
    Key k = NextKey(in, side.text_field);
    if (k.null) {
      side.table->AddRow({nullptr});
    } else if (k.text) {
      side.table->AddRow({map::Cell(std::string_view(k.chars))});
    } else {
      side.table->AddRow({map::Cell(k.number)});
    }
    side.keys.push_back(std::move(k));
  }
}

// Two integer fields compare as numbers; anything else compares text, a number as its digits.
bool Match(const Side& a, size_t ra, const Side& b, size_t rb) {
  const Key& x = a.keys[ra];
  const Key& y = b.keys[rb];
  // A null on either side never matches, not even another null.
  if (x.null || y.null) return false;
  // The numeric comparison applies only when both fields are integers. Otherwise integer 5 becomes
  // "5", so it matches text "5" but not "+5" or "05".
  if (!a.text_field && !b.text_field) return x.number == y.number;
  auto text = [](const Key& k) { return k.text ? k.chars : std::to_string(k.number); };
  return text(x) == text(y);
}

// Returns the rows of `to` whose key matches the key of any of `rows` in `from`, each listed once
// and in ascending order; an empty `rows` gives an empty result.
std::vector<size_t> Step(const Side& from, const std::vector<size_t>& rows, const Side& to) {
  std::vector<size_t> out;
  for (size_t t = 0; t < to.keys.size(); ++t)
    if (std::any_of(rows.begin(), rows.end(), [&](size_t r) { return Match(from, r, to, t); }))
      out.push_back(t);
  return out;
}

void Check(bool ok) {
  // Traps instead of returning, so the fuzzer records the input as a crash.
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // many selects many-to-many through a mapping table, otherwise one-to-many straight between the
  // key fields; each of the four sides then draws integer or text on its own.
  const bool many = in.ConsumeBool();
  Side origin{in.ConsumeBool()}, destination{in.ConsumeBool()}, mapping_o{in.ConsumeBool()},
      mapping_d{in.ConsumeBool()};
  auto ws = map::Workspace::Create("fuzz");
  auto field = [](const Side& s) {
    return map::FieldSpec("K", s.text_field ? map::kString : map::kInteger);
  };
  origin.table = ws->CreateTable("O", {field(origin)});
  destination.table = ws->CreateTable("D", {field(destination)});
  // Stays empty for one-to-many, where the mapping key names are empty as well.
  host::Ref<map::Table> mapping;
  if (many) {
    mapping = ws->CreateTable("M", {{"OK", mapping_o.text_field ? map::kString : map::kInteger},
                                    {"DK", mapping_d.text_field ? map::kString : map::kInteger}});
  }
  auto rel = ws->CreateRelationshipClass(
      {.name = "REL",
       .origin = origin.table,
       .destination = destination.table,
       .cardinality = many ? host::Cardinality::kManyToMany : host::Cardinality::kOneToMany,
       .origin_key = "K",
       .destination_key = "K",
       .mapping = mapping,
       .mapping_origin_key = many ? "OK" : "",
       .mapping_destination_key = many ? "DK" : ""});

  // Each mapping row gets one origin key and one destination key, pushed to their reference
  // columns in the same order, so mapping_o.keys[i] and mapping_d.keys[i] describe mapping row i.
  auto add_mapping_rows = [&](size_t max_rows) {
    const size_t n = in.ConsumeIntegralInRange<size_t>(0, max_rows);
    for (size_t i = 0; i < n; ++i) {
      Key o = NextKey(in, mapping_o.text_field), d = NextKey(in, mapping_d.text_field);
      auto cell = [](const Key& k) {
        return k.null   ? map::Cell(nullptr)
               : k.text ? map::Cell(std::string_view(k.chars))
                        : map::Cell(k.number);
      };
      mapping->AddRow({cell(o), cell(d)});
      mapping_o.keys.push_back(std::move(o));
      mapping_d.keys.push_back(std::move(d));
    }
  };

  // The second pass adds up to 16 more rows to tables that were already queried, so the answers
  // must also reflect rows added after earlier queries.
  for (size_t max_rows : {size_t{48}, size_t{16}}) {  // then rows added after the first queries
    AddRows(in, origin, max_rows);
    AddRows(in, destination, max_rows);
    if (many) add_mapping_rows(max_rows);
    for (bool from_origin : {true, false}) {
      const Side& from = from_origin ? origin : destination;
      std::vector<size_t> rows;
      // One fuzz bit per source row picks it, so rows is ascending, has no duplicates and may be
      // empty.
      for (size_t r = 0; r < from.keys.size(); ++r)
        if (in.ConsumeBool()) rows.push_back(r);
      std::vector<size_t> expected;
      if (!many) {
        expected = Step(from, rows, from_origin ? destination : origin);
      } else if (from_origin) {
        // Many-to-many takes two hops: origin keys to the mapping rows whose origin column
        // matches, then those rows' destination column to destination rows. For example, origin
        // key 3 and mapping row (3, "a") reach a destination row keyed "a".
        expected = Step(mapping_d, Step(origin, rows, mapping_o), destination);
      } else {
        expected = Step(mapping_o, Step(destination, rows, mapping_d), origin);
      }
      // RelatedRows must equal the reference's ascending, duplicate-free row list for the same
      // chosen rows and direction.
      Check(rel->RelatedRows(rows, from_origin) == expected);
    }
  }
  return 0;
}
