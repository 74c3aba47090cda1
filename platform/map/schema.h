// The plain building blocks of the in-memory map model: field descriptions, cells handed to the
// bulk loader, and shape envelopes.
//
//   std::vector<FieldSpec> fields = {{"RARNUM", kInteger}, {"NAME", kString, "Common name"}};
//   table->AddRow({101, "owl"});                  // next id
//   table->AddRow(7, {nullptr, "tern"});         // explicit id, null RARNUM
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/geodatabase.h"

namespace tolvane::map {

using host::FieldType;
inline constexpr FieldType kInteger = FieldType::kInteger;
inline constexpr FieldType kDouble = FieldType::kDouble;
inline constexpr FieldType kString = FieldType::kString;
inline constexpr FieldType kDate = FieldType::kDate;
inline constexpr FieldType kGeometry = FieldType::kGeometry;
inline constexpr FieldType kOther = FieldType::kOther;

// One attribute field as a table is created with. The object-identifier field is added by the
// table itself, always first; an empty alias means the name.
struct FieldSpec {
  FieldSpec(std::string field_name, FieldType field_type = kInteger, std::string field_alias = "")
      : name(std::move(field_name)), type(field_type), alias(std::move(field_alias)) {}
  FieldSpec(const char* field_name, FieldType field_type = kInteger, std::string field_alias = "")
      : FieldSpec(std::string(field_name), field_type, std::move(field_alias)) {}

  std::string name;
  FieldType type;
  std::string alias;
};

// A value handed to the bulk loader. Text is copied into the column, so a Cell may point at a
// reused buffer. Integer fields take integers (or integral reals), real fields take numbers, text,
// date and other fields take text; null goes anywhere.
class Cell {
 public:
  using Storage = std::variant<std::monostate, int64_t, double, std::string_view>;

  Cell() = default;
  Cell(std::nullptr_t) {}  // NOLINT: null, as in {5, nullptr}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Cell(T v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  Cell(bool) = delete;                                     // no Boolean fields: say 0 or 1
  Cell(double v) : v_(v) {}                                // NOLINT
  Cell(std::string_view v) : v_(v) {}                      // NOLINT
  Cell(const char* v) : v_(std::string_view(v)) {}         // NOLINT
  Cell(const std::string& v) : v_(std::string_view(v)) {}  // NOLINT

  bool IsNull() const noexcept { return std::holds_alternative<std::monostate>(v_); }
  const Storage& Raw() const noexcept { return v_; }

 private:
  Storage v_;
};

using Cells = std::span<const Cell>;

// Which rows of a column run hold a value, in the layout columnar readers hand out: bit
// (offset + row) of bits, least significant bit first, is set when the row holds one. Without a
// bitmap every row does.
struct Validity {
  const uint8_t* bits = nullptr;
  size_t offset = 0;

  bool Holds(size_t row) const noexcept {
    if (!bits) return true;
    const size_t bit = offset + row;
    return (bits[bit >> 3] >> (bit & 7)) & 1;
  }
};

// One column of a run of rows handed to the bulk loader at once. Integer fields take kInt32 or
// kInt64, real fields kReal, text, date and other fields kText (values: rows + 1 int32 offsets
// into text); kNull goes anywhere. Values of rows that hold none are ignored.
struct ColumnRun {
  enum class Kind : uint8_t { kNull, kInt32, kInt64, kReal, kText };
  Kind kind = Kind::kNull;
  const void* values = nullptr;
  const char* text = nullptr;
  Validity validity{};
};

// An axis-aligned rectangle. The default one is empty: it contains and meets nothing.
struct Envelope {
  double xmin = 1;
  double ymin = 1;
  double xmax = 0;
  double ymax = 0;

  bool IsEmpty() const noexcept { return !(xmin <= xmax && ymin <= ymax); }
  bool Intersects(const Envelope& o) const noexcept {
    return !IsEmpty() && !o.IsEmpty() && xmin <= o.xmax && o.xmin <= xmax && ymin <= o.ymax &&
           o.ymin <= ymax;
  }
  bool Contains(const Envelope& o) const noexcept {
    return !IsEmpty() && !o.IsEmpty() && xmin <= o.xmin && o.xmax <= xmax && ymin <= o.ymin &&
           o.ymax <= ymax;
  }
  void Expand(const Envelope& o) noexcept;
};

// Envelope from two corners in any order.
Envelope Box(double x1, double y1, double x2, double y2) noexcept;

// A stored shape: its envelope and an opaque payload (WKB as the data layer reads it, or nothing
// when only the envelope is known). The payload view is valid until the next feature is added.
struct ShapeView {
  Envelope envelope{};
  std::span<const uint8_t> payload{};
};

// A run of rows given column by column, for readers of columnar data: one identifier per row
// (ascending), one ColumnRun per attribute field in field order, and for a feature class one
// envelope per row and the shapes' payloads (rows + 1 int32 offsets into payload; null for none).
// Nothing is kept after the call that takes it.
struct RowRun {
  size_t rows = 0;
  const int64_t* oids = nullptr;
  std::span<const ColumnRun> columns{};
  const Envelope* envelopes = nullptr;
  const int32_t* payload_offsets = nullptr;
  const uint8_t* payload = nullptr;
};

// Raises the map model's failure: a host::Error with the invalid-argument failure code, where
// naming the operation and what saying what is wrong with which object.
[[noreturn]] void Fail(const std::string& where, const std::string& what);

}  // namespace tolvane::map
