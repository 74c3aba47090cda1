/*
 * Keeps a table's rows column by column. The identifier field always sits at position 0, each
 * attribute field has one typed column (date and other fields are stored as text), and at most one
 * shape field has no column. Rows come one at a time through AddRow, whose Cells are all checked
 * before any is appended, or as a RowRun through AddRun; identifiers must rise strictly either
 * way. Columns marked unread by SetColumnSource are skipped on load and later filled whole through
 * FillColumn or served a page at a time from the ColumnSource. FeatureClass uses the OnRowAdded,
 * CheckRun and OnRunAdded hooks to keep envelopes, payload bytes and the grid index in step with
 * the rows.
 */
#include "platform/map/table.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <type_traits>

#include "host/error.h"
#include "platform/map/huge_pages.h"
#include "platform/map/selection.h"
#include "platform/text/text.h"

namespace tolvane::map {

namespace {

using text::Lower;

// Gives the field type as worded in failure messages; a value outside the listed cases reads as
// '?'.
const char* TypeName(FieldType t) {
  switch (t) {
    case FieldType::kObjectId:
      return "object identifier";
    case FieldType::kInteger:
      return "integer";
    case FieldType::kDouble:
      return "real";
    case FieldType::kString:
      return "text";
    case FieldType::kDate:
      return "date";
    case FieldType::kGeometry:
      return "geometry";
    case FieldType::kOther:
      return "other";
  }
  return "?";
}

}  // namespace

// ---- ColumnSource

std::unique_ptr<ColumnSource::ColumnsApart> ColumnSource::ReadColumnsApart(
    const Table&, const std::vector<int32_t>&, const ApartReport&) {
  // The base source reads nothing apart: it returns null whatever it is asked.
  return nullptr;
}

void ColumnSource::ReadTableRows(Table& table) {
  // A source used with SetRowsUnread has to supply its own ReadTableRows; the base one only fails.
  Fail("table " + table.DatasetName(), "rows have nowhere to be read from");
}

// ---- FieldList

FieldList::FieldList(std::vector<host::Ref<map::Field>> fields, const std::string& table)
    : fields_(std::move(fields)) {
  // Each name is keyed by its Lower form, so 'Name' and 'NAME' count as the same name and the
  // second one fails; an empty name fails too. The mapped value is the field's position.
  for (size_t i = 0; i < fields_.size(); ++i) {
    const std::string& name = fields_[i]->NameRef();
    if (name.empty()) Fail("table " + table, "field " + std::to_string(i) + " has no name");
    if (!by_lower_name_.emplace(Lower(name), static_cast<int32_t>(i)).second)
      Fail("table " + table, "field name '" + name + "' appears twice");
  }
}

host::Ref<host::IField> FieldList::Field(int32_t index) const {
  // Positions run from 0 (the identifier field) to FieldCount() - 1; any other raises the
  // subscript-out-of-range error rather than the map model's invalid-argument one.
  if (index < 0 || index >= FieldCount())
    throw host::Error(host::err::kSubscriptOutOfRange, "IFields.Field",
                      "Subscript out of range: field " + std::to_string(index));
  return fields_[static_cast<size_t>(index)];
}

int32_t FieldList::Find(std::string_view name) const {
  // Lowers the asked name the same way as the keys, so lookup ignores case; gives -1 when the name
  // is absent.
  auto it = by_lower_name_.find(Lower(name));
  return it == by_lower_name_.end() ? -1 : it->second;
}

// ---- Row

host::Ref<host::IFields> Row::Fields() const {
  return table_->Fields();
}

host::Value Row::GetValue(int32_t index) const {
  // Checked against the table's field count before ValueAt, so a bad position raises the map
  // model's failure instead of reaching slots_.at.
  if (index < 0 || index >= table_->FieldCount())
    Fail("IRow.Value",
         "table " + table_->DatasetName() + " has no field at position " + std::to_string(index));
  return table_->ValueAt(index_, index);
}

int32_t Row::OID() const {
  return table_->OidAt(index_);
}

host::Ref<host::ITable> Row::Table() const {
  return host::Ref<host::ITable>(table_);
}

// ---- RowRecycler

const std::shared_ptr<Row>& RowRecycler::Take(const std::shared_ptr<Table>& table, size_t index) {
  // Two slots serve in turn. A spare held by nothing but this recycler is retargeted in place and
  // handed out again. When both are still held by callers, the slot whose turn it is gets a fresh
  // Row, and the caller's old one lives on through its own reference.
  for (auto& spare : spare_) {
    if (spare && spare.use_count() == 1) {
      if (spare->table_ != table) spare->table_ = table;
      spare->index_ = index;
      return spare;
    }
  }
  auto& slot = spare_[turn_++ % 2];
  slot = std::make_shared<Row>(table, index);
  return slot;
}

// ---- Table

Table::Table(std::string name, const std::vector<FieldSpec>& fields, std::string oid_field,
             std::weak_ptr<Workspace> workspace)
    : name_(std::move(name)), workspace_(std::move(workspace)) {
  // A table name is required; an empty identifier field name becomes OBJECTID.
  if (name_.empty()) Fail("table", "a table needs a name");
  if (oid_field.empty()) oid_field = "OBJECTID";
  std::vector<host::Ref<map::Field>> list;
  list.reserve(fields.size() + 1);
  // The identifier field takes position 0 and slot 0 with no column, since identifiers live in
  // oids_.
  list.push_back(host::MakeRef<map::Field>(oid_field, oid_field, FieldType::kObjectId));
  slots_.push_back({Kind::kOid, -1});
  for (const FieldSpec& f : fields) {
    // Callers may not list an identifier field of their own, since the table always adds it.
    if (f.type == FieldType::kObjectId)
      Fail("table " + name_, "field '" + f.name + "': the identifier field is added by the table");
    list.push_back(host::MakeRef<map::Field>(f.name, f.alias.empty() ? f.name : f.alias, f.type));
    // The single geometry field gets a kShape slot and no column, and its position goes to
    // shape_field_; a second geometry field fails.
    if (f.type == FieldType::kGeometry) {
      if (shape_field_ >= 0) Fail("table " + name_, "more than one shape field");
      shape_field_ = static_cast<int32_t>(slots_.size());
      slots_.push_back({Kind::kShape, -1});
      continue;
    }
    // Integer and real fields get typed columns; text, date and other fields are all stored as
    // text.
    Kind kind = f.type == FieldType::kInteger  ? Kind::kInt
                : f.type == FieldType::kDouble ? Kind::kReal
                                               : Kind::kText;
    // attribute_ holds the field position of each attribute, and columns_ grows in the same order,
    // so attribute i is columns_[i]. For {RARNUM integer, Shape geometry, NAME text}, the slots
    // are 0 oid, 1 int column 0, 2 shape and 3 text column 1, and attribute_ is {1, 3}.
    attribute_.push_back(static_cast<int32_t>(slots_.size()));
    slots_.push_back({kind, static_cast<int32_t>(columns_.size())});
    columns_.emplace_back().type = f.type;
  }
  // FieldList checks the names, so an empty or duplicate name fails here, after the slots are laid
  // out.
  fields_ = host::MakeRef<FieldList>(std::move(list), name_);
}

Table::~Table() = default;

host::Ref<host::ISelectionSet> Table::Select(const host::Ref<host::Object>& filter, int32_t type,
                                             int32_t option,
                                             const host::Ref<host::Object>& workspace) {
  // Only the plain form is served: no filter, no selection container, and 3 for both type and
  // option; anything else is an invalid argument. The result is a new empty set on this table.
  const std::string where = "ITable.Select on " + name_;
  if (filter) throw host::Error::InvalidArgument(where, "a query filter is not supported");
  if (workspace)
    throw host::Error::InvalidArgument(where, "a selection container is not supported");
  if (type != 3)
    throw host::Error::InvalidArgument(where, "selection type " + std::to_string(type));
  if (option != 3)
    throw host::Error::InvalidArgument(where, "selection option " + std::to_string(option));
  return host::MakeRef<SelectionSet>(shared_from_this());
}

int32_t Table::RequireField(std::string_view name) const {
  // Works like FindField, but fails where FindField would give -1.
  int32_t k = FindField(name);
  if (k < 0) Fail("table " + name_, "no field named '" + std::string(name) + "'");
  return k;
}

void Table::Reserve(size_t rows) {
  // Only present columns get room; unread ones are filled whole later through FillColumn.
  ReserveHuge(oids_, rows);
  for (Column& c : columns_) {
    if (!c.present) continue;
    if (c.type == FieldType::kInteger) {
      ReserveHuge(c.null, rows);
      ReserveHuge(c.ints, rows);
    } else if (c.type == FieldType::kDouble) {
      ReserveHuge(c.null, rows);
      ReserveHuge(c.reals, rows);
    } else {
      // Text, date and other columns reserve through their own text store.
      c.text.Reserve(rows);
    }
  }
}

int32_t Table::NextOid() const {
  // Gives 1 for an empty table, otherwise one past the last identifier, which is the largest since
  // identifiers rise. At the 32-bit maximum it fails rather than wrap.
  if (oids_.empty()) return 1;
  if (oids_.back() == std::numeric_limits<int32_t>::max())
    Fail("table " + name_, "no identifier is left after " + std::to_string(oids_.back()));
  return oids_.back() + 1;
}

size_t Table::AddRow(Cells values) {
  return AddRow(NextOid(), values);
}

void Table::Check(const Cell& cell, FieldType type, int32_t field, int32_t oid) const {
  const auto& raw = cell.Raw();
  bool ok = false;
  // raw.index() follows the order of Cell::Storage: 0 null, 1 integer, 2 real, 3 text.
  switch (raw.index()) {
    case 0:  // null goes anywhere
      ok = true;
      break;
    case 1:  // integer
      ok = type == FieldType::kInteger || type == FieldType::kDouble;
      break;
    case 2: {  // real
      const double d = *std::get_if<double>(&raw);
      // A real fits an integer field only when it is finite, whole and below 9.2e18 in size, so
      // the cast in Append stays within int64. For example, 3.0 passes, while 3.5 and infinity
      // fail.
      ok = type == FieldType::kDouble || (type == FieldType::kInteger && std::isfinite(d) &&
                                          std::trunc(d) == d && std::fabs(d) < 9.2e18);
      break;
    }
    default:  // text
      // Text fits every field except integer and real ones, and numbers never go into text fields.
      ok = type != FieldType::kInteger && type != FieldType::kDouble;
      break;
  }
  if (!ok)
    Fail("table " + name_, "row " + std::to_string(oid) + ", field '" +
                               fields_->At(field).NameRef() + "': value does not fit a " +
                               TypeName(type) + " field");
}

// Numeric columns keep a null flag per row beside the value and store 0 for a null. Text columns
// record null in their own store. Check has already run, so only text or null reaches a text
// column.
void Table::Append(Column& c, const Cell& cell) {
  const auto& raw = cell.Raw();
  const size_t kind = raw.index();
  if (c.type == FieldType::kInteger) {
    c.null.push_back(kind == 0 ? 1 : 0);
    // An integral real that passed Check is cast to int64 here; for example, 7.0 stores 7.
    c.ints.push_back(kind == 1   ? *std::get_if<int64_t>(&raw)
                     : kind == 2 ? static_cast<int64_t>(*std::get_if<double>(&raw))
                                 : 0);
  } else if (c.type == FieldType::kDouble) {
    c.null.push_back(kind == 0 ? 1 : 0);
    c.reals.push_back(kind == 1   ? static_cast<double>(*std::get_if<int64_t>(&raw))
                      : kind == 2 ? *std::get_if<double>(&raw)
                                  : 0.0);
  } else if (kind == 3) {
    c.text.Append(*std::get_if<std::string_view>(&raw));
  } else {
    c.text.AppendNull();
  }
}

// Appends one row at oid and returns its index. The order matters: the identifier and value count
// are checked first, then every Check runs, and only then any Append, so a failing row leaves all
// columns and oids_ as they were.
size_t Table::AddRow(int32_t oid, Cells values) {
  NeedRows();
  // Identifiers rise strictly: oid 5 after 5, or after 9, fails.
  if (!oids_.empty() && oid <= oids_.back())
    Fail("table " + name_, "row identifier " + std::to_string(oid) +
                               " is not greater than the last one, " +
                               std::to_string(oids_.back()));
  if (values.size() != attribute_.size())
    Fail("table " + name_, "row " + std::to_string(oid) + " has " + std::to_string(values.size()) +
                               " values for " + std::to_string(attribute_.size()) +
                               " attribute fields");
  // Attribute i is stored in columns_[i]: the columns are made in attribute order.
  for (size_t i = 0; i < values.size(); ++i) Check(values[i], columns_[i].type, attribute_[i], oid);
  // Unread columns are skipped; FillColumn later adds all their rows at once.
  for (size_t i = 0; i < values.size(); ++i)
    if (columns_[i].present) Append(columns_[i], values[i]);
  // oids_ grows after the columns, so the hook runs with the row fully stored.
  oids_.push_back(oid);
  const size_t row = oids_.size() - 1;
  OnRowAdded(row);
  return row;
}

// The base hooks do nothing; FeatureClass overrides them to keep its shapes in step with the rows.
void Table::OnRowAdded(size_t) {}

void Table::CheckRun(const RowRun&) const {}

void Table::OnRunAdded(size_t, const RowRun&) {}

namespace {

// Unlike Cells, runs are not converted between integer and real: kInt32 and kInt64 fit only
// integer fields, kReal fits only real ones, and kNull fits any field.
bool Fits(ColumnRun::Kind kind, FieldType type) {
  switch (kind) {
    case ColumnRun::Kind::kNull:
      return true;
    case ColumnRun::Kind::kInt32:
    case ColumnRun::Kind::kInt64:
      return type == FieldType::kInteger;
    case ColumnRun::Kind::kReal:
      return type == FieldType::kDouble;
    case ColumnRun::Kind::kText:
      return type != FieldType::kInteger && type != FieldType::kDouble;
  }
  return false;
}

// Numbers of a run into a typed column and its null flags; rows without a value store 0.
template <class From, class To>
void AppendNumbers(std::vector<To>& out, std::vector<uint8_t>& null, const ColumnRun& run,
                   size_t rows) {
  // Room is grown once for the whole run, for the values and their null flags alike, and the new
  // flags start at 0 (the row holds a value).
  const size_t base = out.size();
  const auto* values = static_cast<const From*>(run.values);
  GrowHuge(out, base + rows);
  GrowHuge(null, base + rows);
  null.resize(base + rows, 0);
  if (run.kind != ColumnRun::Kind::kNull && !run.validity.bits) {
    // Every row holds a value: copied once, without zeroing the room first.
    if constexpr (std::is_same_v<From, To>) {
      out.insert(out.end(), values, values + rows);
    } else {
      std::transform(values, values + rows, std::back_inserter(out),
                     [](From v) { return static_cast<To>(v); });
    }
    return;
  }
  // With a bitmap or a kNull run, the room is zeroed first and then filled.
  out.resize(base + rows);
  // A kNull run marks every new row null and leaves its values at 0.
  if (run.kind == ColumnRun::Kind::kNull) {
    std::fill(null.begin() + static_cast<ptrdiff_t>(base), null.end(), 1);
    return;
  }
  // With validity bits 101 (least significant first) over three rows, values a, b and c store a, 0
  // and c, with flags 0, 1 and 0.
  for (size_t i = 0; i < rows; ++i) {
    const bool holds = run.validity.Holds(i);
    out[base + i] = holds ? static_cast<To>(values[i]) : To{};
    null[base + i] = holds ? 0 : 1;
  }
}

}  // namespace

void Table::Append(Column& c, const ColumnRun& run, size_t rows) {
  // Integer fields read int32 or int64 values and widen them to int64; a kNull run takes the int64
  // branch, where its values are never read.
  if (c.type == FieldType::kInteger) {
    if (run.kind == ColumnRun::Kind::kInt32) {
      AppendNumbers<int32_t>(c.ints, c.null, run, rows);
    } else {
      AppendNumbers<int64_t>(c.ints, c.null, run, rows);
    }
  } else if (c.type == FieldType::kDouble) {
    AppendNumbers<double>(c.reals, c.null, run, rows);
  } else if (run.kind == ColumnRun::Kind::kNull) {
    for (size_t i = 0; i < rows; ++i) c.text.AppendNull();
  } else {
    // Text runs carry rows + 1 offsets into run.text, as ColumnRun describes.
    c.text.AppendRun(run.text, static_cast<const int32_t*>(run.values), run.validity, rows);
  }
}

// Appends a run and returns the index of its first row. Everything that can fail, CheckRun
// included, is checked before anything is stored, so a rejected run leaves the table unchanged.
size_t Table::AddRun(const RowRun& run) {
  if (run.columns.size() != attribute_.size())
    Fail("table " + name_, "a run of rows has " + std::to_string(run.columns.size()) +
                               " columns for " + std::to_string(attribute_.size()) +
                               " attribute fields");
  for (size_t i = 0; i < run.columns.size(); ++i)
    if (!Fits(run.columns[i].kind, columns_[i].type))
      Fail("table " + name_, "field '" + fields_->At(attribute_[i]).NameRef() +
                                 "': a run of values does not fit a " + TypeName(columns_[i].type) +
                                 " field");
  // On an empty table, last starts below the 32-bit minimum so any first identifier passes;
  // otherwise it starts at the last stored one. With oids_ ending at 10, a run {11, 12, 12} fails
  // on its third row.
  int64_t last = oids_.empty() ? int64_t{std::numeric_limits<int32_t>::min()} - 1 : oids_.back();
  for (size_t r = 0; r < run.rows; ++r) {
    const int64_t oid = run.oids[r];
    // Run identifiers are 64-bit, and only those that fit 32 bits are accepted, so the narrowing
    // below keeps their value.
    if (oid < std::numeric_limits<int32_t>::min() || oid > std::numeric_limits<int32_t>::max())
      Fail("table " + name_, "row identifier " + std::to_string(oid) + " is outside 32 bits");
    if (oid <= last)
      Fail("table " + name_, "row identifier " + std::to_string(oid) +
                                 " is not greater than the last one, " + std::to_string(last));
    last = oid;
  }
  CheckRun(run);
  for (size_t i = 0; i < run.columns.size(); ++i)
    if (columns_[i].present) Append(columns_[i], run.columns[i], run.rows);
  const size_t first = oids_.size();
  // Identifiers are added after the columns and before OnRunAdded, which gets the index of the
  // first new row.
  GrowHuge(oids_, first + run.rows);
  std::transform(run.oids, run.oids + run.rows, std::back_inserter(oids_),
                 [](int64_t oid) { return static_cast<int32_t>(oid); });
  OnRunAdded(first, run);
  return first;
}

std::optional<size_t> Table::RowOf(int32_t oid) const {
  NeedRows();
  // Identifiers without gaps put a row where its identifier says.
  if (!oids_.empty() && oid >= oids_.front()) {
    // Computed in 64 bits, so oid minus the first identifier cannot overflow. With oids {5, 6, 7,
    // 9}, oid 7 guesses 2 and hits; oid 9 guesses 4, which is past the end, so it falls to the
    // binary search, which finds 3.
    const auto guess = static_cast<size_t>(static_cast<int64_t>(oid) - oids_.front());
    if (guess < oids_.size() && oids_[guess] == oid) return guess;
  }
  // oids_ ascend, so lower_bound applies; an identifier that is not there gives no row.
  auto it = std::lower_bound(oids_.begin(), oids_.end(), oid);
  if (it == oids_.end() || *it != oid) return std::nullopt;
  return static_cast<size_t>(it - oids_.begin());
}

bool Table::IsNull(size_t row, int32_t field) const {
  NeedRows();
  const Slot& slot = slots_.at(static_cast<size_t>(field));
  // The identifier slot is never null, and the shape slot always reads as null here, since shapes
  // are not column values.
  if (slot.column < 0) return slot.kind == Kind::kShape;
  const Column& c = columns_[static_cast<size_t>(slot.column)];
  // For an unread column, Fetch loads the row's page. False means the value is read from that
  // page. True means the whole column was read instead, and the column path below applies.
  if (!c.present && !Fetch(row, field)) return PageValue(row, field).IsNull();
  if (slot.kind == Kind::kText) {
    if (row >= c.text.Size()) Fail("table " + name_, "no row at index " + std::to_string(row));
    return c.text.IsNull(row);
  }
  // Numeric columns answer from their null flags; at() fails past the last row.
  return c.null.at(row) != 0;
}

void Table::SetColumnSource(std::shared_ptr<ColumnSource> source,
                            const std::vector<int32_t>& unread) {
  // Must come before any row. The listed fields' columns are marked absent, so AddRow and AddRun
  // skip them and they stay empty until read. The identifier and shape fields have no column and
  // fail.
  if (!oids_.empty()) Fail("table " + name_, "columns can be left unread only before rows come");
  for (int32_t field : unread) {
    const Slot& slot = slots_.at(static_cast<size_t>(field));
    if (slot.column < 0) Fail("table " + name_, "only attribute fields can be left unread");
    columns_[static_cast<size_t>(slot.column)].present = false;
  }
  source_ = std::move(source);
}

void Table::SetRowsUnread() {
  // Allowed only with a source and before any row is added.
  if (!oids_.empty() || !source_)
    Fail("table " + name_, "rows can be left unread only with a source, before rows come");
  rows_unread_ = true;
}

void Table::ReadRowsNow() const {
  // Cleared first: the source adds the rows through AddRun and may look at the table meanwhile.
  rows_unread_ = false;
  try {
    // A table is never made const; see ReadColumns.
    source_->ReadTableRows(const_cast<Table&>(*this));
  } catch (...) {
    // On failure the flag comes back only when no row got in: with some rows stored, reading again
    // would add them again and fail the rising-identifier check.
    if (oids_.empty()) rows_unread_ = true;  // asked again, read again (and told again)
    throw;
  }
}

bool Table::IsRead(int32_t field) const {
  const Slot& slot = slots_.at(static_cast<size_t>(field));
  // Fields without a column, the identifier and the shape, count as read.
  return slot.column < 0 || columns_[static_cast<size_t>(slot.column)].present;
}

void Table::ReadColumns(const std::vector<int32_t>& fields) const {
  NeedRows();
  std::vector<int32_t> unread;
  // Each unread field is asked for once, even if listed twice, and fields already read are left
  // out; an empty list asks the source nothing.
  for (int32_t field : fields)
    if (!IsRead(field) && std::find(unread.begin(), unread.end(), field) == unread.end())
      unread.push_back(field);
  if (unread.empty()) return;
  if (!source_) Fail("table " + name_, "a column left unread has nowhere to be read from");
  // A table is never made const; only reading its columns late goes through const accessors.
  source_->ReadColumns(const_cast<Table&>(*this), unread);
  // The source is expected to fill each column through FillColumn; any column still absent
  // afterwards fails.
  for (int32_t field : unread)
    if (!IsRead(field))
      Fail("table " + name_, "field '" + fields_->At(field).NameRef() + "' could not be read");
}

// Takes one run holding all rows at once: the field must be an attribute column that is still
// unread, and the run must fit its type. The run is read for oids_.size() rows, so the column
// matches the rows already stored.
void Table::FillColumn(int32_t field, const ColumnRun& run) {
  const Slot& slot = slots_.at(static_cast<size_t>(field));
  if (slot.column < 0 || columns_[static_cast<size_t>(slot.column)].present)
    Fail("table " + name_,
         "field '" + fields_->At(field).NameRef() + "' is not waiting to be read");
  Column& c = columns_[static_cast<size_t>(slot.column)];
  if (!Fits(run.kind, c.type))
    Fail("table " + name_, "field '" + fields_->At(field).NameRef() +
                               "': a run of values does not fit a " + TypeName(c.type) + " field");
  Append(c, run, oids_.size());
  c.present = true;
}

// Rows of unread columns are cached in pages of kPageRows rows, with row r on page r / kPageRows.
// Returns false when the page is cached or has just been read, so the caller reads PageValue.
bool Table::Fetch(size_t row, int32_t field) const {
  if (row >= oids_.size()) Fail("table " + name_, "no row at index " + std::to_string(row));
  const size_t page = row / kPageRows;
  if (pages_.count(page)) return false;
  // With kMaxPages pages cached, no more are added: the field's whole column is read instead and
  // true is returned.
  if (pages_.size() >= kMaxPages) {
    ReadColumn(field);
    return true;
  }
  auto p = std::make_unique<Page>();
  // A page holds every column unread at the time it is read, not just field, so later fields of
  // the same rows come from it too.
  for (size_t i = 0; i < columns_.size(); ++i)
    if (!columns_[i].present) p->fields.push_back(attribute_[i]);
  const size_t first = page * kPageRows;
  // The last page may be short, since count stops at the last row.
  const size_t count = std::min(kPageRows, oids_.size() - first);
  p->values = source_->ReadRows(*this, first, count, p->fields);
  // Values come row by row, one per page field; any other count fails.
  if (p->values.size() != count * p->fields.size())
    Fail("table " + name_, "rows " + std::to_string(first) + " on could not be read");
  pages_.emplace(page, std::move(p));
  return false;
}

// Gives the value of row and field from its cached page. With page fields {3, 7}, field 7 of the
// page's third row is at 2 * 2 + 1 = 5.
const host::Value& Table::PageValue(size_t row, int32_t field) const {
  const Page& page = *pages_.at(row / kPageRows);
  const auto at = std::find(page.fields.begin(), page.fields.end(), field);
  if (at == page.fields.end())
    Fail("table " + name_, "field '" + fields_->At(field).NameRef() + "' was not read");
  return page.values[(row % kPageRows) * page.fields.size() +
                     static_cast<size_t>(at - page.fields.begin())];
}

std::optional<int64_t> Table::AsInteger(const host::Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v.Raw())) return *i;
  // A real is cut toward zero by the cast; null, text and other kinds give none.
  if (const auto* d = std::get_if<double>(&v.Raw())) return static_cast<int64_t>(*d);
  return std::nullopt;
}

// Hands out the whole integer column as spans into its storage, but only when the column is
// present and complete; false lets the caller read row by row.
bool Table::IntegerColumn(int32_t field, std::span<const int64_t>& values,
                          std::span<const uint8_t>& nulls) const {
  NeedRows();
  const Slot& slot = slots_.at(static_cast<size_t>(field));
  if (slot.kind != Kind::kInt) return false;
  const Column& c = columns_[static_cast<size_t>(slot.column)];
  if (!c.present || c.ints.size() != oids_.size() || c.null.size() != oids_.size()) return false;
  values = c.ints;
  nulls = c.null;
  return true;
}

std::optional<double> Table::RealAt(size_t row, int32_t field) const {
  NeedRows();
  const Slot& slot = slots_.at(static_cast<size_t>(field));
  if (slot.kind != Kind::kReal) return std::nullopt;
  const Column& c = columns_[static_cast<size_t>(slot.column)];
  // Unread columns answer from their page, whose values may be real or integer; an integer is
  // widened to a real.
  if (!c.present && !Fetch(row, field)) {
    const host::Value& v = PageValue(row, field);
    if (const auto* d = std::get_if<double>(&v.Raw())) return *d;
    if (const auto* i = std::get_if<int64_t>(&v.Raw())) return static_cast<double>(*i);
    return std::nullopt;
  }
  if (c.null.at(row)) return std::nullopt;
  return c.reals[row];
}

std::optional<std::string_view> Table::TextAt(size_t row, int32_t field) const {
  NeedRows();
  const Slot& slot = slots_.at(static_cast<size_t>(field));
  if (slot.kind != Kind::kText) return std::nullopt;
  const Column& c = columns_[static_cast<size_t>(slot.column)];
  // The view points into the column's or the page's storage; null and non-text values give none.
  if (!c.present && !Fetch(row, field)) {
    const host::Value& v = PageValue(row, field);
    if (const auto* text = std::get_if<std::string>(&v.Raw())) return std::string_view(*text);
    return std::nullopt;
  }
  if (row >= c.text.Size()) Fail("table " + name_, "no row at index " + std::to_string(row));
  if (c.text.IsNull(row)) return std::nullopt;
  return c.text.At(row);
}

host::Value Table::ValueAt(size_t row, int32_t field) const {
  NeedRows();
  const Slot& slot = slots_.at(static_cast<size_t>(field));
  // Dispatches on the slot kind. A shape gives an empty value, as does a null in any attribute.
  switch (slot.kind) {
    case Kind::kOid:
      return host::Value(oids_.at(row));
    case Kind::kShape:
      return {};
    case Kind::kInt:
      if (auto v = IntegerAt(row, field)) return host::Value(*v);
      return {};
    case Kind::kReal:
      if (auto v = RealAt(row, field)) return host::Value(*v);
      return {};
    case Kind::kText:
      if (auto v = TextAt(row, field)) return host::Value(std::string(*v));
      return {};
  }
  return {};
}

host::Ref<host::IRow> Table::RowAt(size_t row) {
  NeedRows();
  if (row >= oids_.size()) Fail("table " + name_, "no row at index " + std::to_string(row));
  // Makes a fresh Row holding the table, not a recycled one.
  return host::MakeRef<Row>(shared_from_this(), row);
}

// ---- FeatureClass

namespace {
std::vector<FieldSpec> WithShape(const std::vector<FieldSpec>& fields, std::string shape_field) {
  // A list that already has a geometry field stays as it is. Otherwise a geometry field named
  // shape_field, or Shape when that is empty, goes first, right after the identifier the table
  // adds.
  for (const auto& f : fields)
    if (f.type == FieldType::kGeometry) return fields;
  std::vector<FieldSpec> out;
  out.reserve(fields.size() + 1);
  out.push_back({shape_field.empty() ? "Shape" : std::move(shape_field), FieldType::kGeometry, ""});
  out.insert(out.end(), fields.begin(), fields.end());
  return out;
}
}  // namespace

FeatureClass::FeatureClass(std::string name, const std::vector<FieldSpec>& fields,
                           std::string oid_field, std::string shape_field,
                           std::weak_ptr<Workspace> workspace)
    : Table(std::move(name), WithShape(fields, std::move(shape_field)), std::move(oid_field),
            std::move(workspace)) {}

size_t FeatureClass::AddFeature(const Envelope& shape, Cells values,
                                std::span<const uint8_t> payload) {
  return AddFeature(NextOid(), shape, values, payload);
}

size_t FeatureClass::AddFeature(int32_t oid, const Envelope& shape, Cells values,
                                std::span<const uint8_t> payload) {
  // An empty envelope means no known shape and is allowed; a non-empty one must be finite.
  if (!shape.IsEmpty() && !(std::isfinite(shape.xmin) && std::isfinite(shape.ymin) &&
                            std::isfinite(shape.xmax) && std::isfinite(shape.ymax)))
    Fail("feature class " + DatasetName(),
         "shape of row " + std::to_string(oid) + " has a coordinate that is not finite");
  // AddRow cannot carry the shape, so it waits in the pending members for OnRowAdded. Clear
  // empties them on return or throw, so a later plain AddRow gets an empty envelope and no
  // payload.
  pending_envelope_ = shape;
  pending_payload_ = payload;
  struct Clear {
    FeatureClass* self;
    ~Clear() {
      self->pending_envelope_ = Envelope{};
      self->pending_payload_ = {};
    }
  } clear{this};
  return AddRow(oid, values);
}

void FeatureClass::OnRowAdded(size_t row) {
  envelopes_.push_back(pending_envelope_);
  // The payload is copied, so the caller's buffer may be reused. payload_end_ holds each row's end
  // offset in payload_, and a row starts where the previous one ends.
  payload_.insert(payload_.end(), pending_payload_.begin(), pending_payload_.end());
  payload_end_.push_back(payload_.size());
  index_.Added(envelopes_, row);
}

void FeatureClass::CheckRun(const RowRun& run) const {
  // Runs without envelopes pass. Otherwise each non-empty envelope must be finite, and this is
  // checked before AddRun stores anything.
  if (!run.envelopes) return;
  for (size_t r = 0; r < run.rows; ++r) {
    const Envelope& e = run.envelopes[r];
    if (!e.IsEmpty() && !(std::isfinite(e.xmin) && std::isfinite(e.ymin) && std::isfinite(e.xmax) &&
                          std::isfinite(e.ymax)))
      Fail("feature class " + DatasetName(),
           "shape of row " + std::to_string(run.oids[r]) + " has a coordinate that is not finite");
  }
}

void FeatureClass::OnRunAdded(size_t first, const RowRun& run) {
  if (run.payload_offsets) {
    const int32_t* off = run.payload_offsets;
    // The run's payload is copied as one block from off[0] to off[rows], and each row's end is
    // counted on from the last stored end. With the last end at 100 and offsets {4, 10, 10}, the
    // ends are 106 and 106, the second row having no payload.
    payload_.insert(payload_.end(), run.payload + off[0], run.payload + off[run.rows]);
  }
  uint64_t end = payload_end_.empty() ? 0 : payload_end_.back();
  for (size_t r = 0; r < run.rows; ++r) {
    // A run without envelopes gives every row an empty one.
    envelopes_.push_back(run.envelopes ? run.envelopes[r] : Envelope{});
    if (run.payload_offsets)
      end += static_cast<uint64_t>(run.payload_offsets[r + 1] - run.payload_offsets[r]);
    payload_end_.push_back(end);
    index_.Added(envelopes_, first + r);
  }
}

void FeatureClass::FillShapes(const std::vector<uint64_t>& offsets, std::vector<uint8_t> payload) {
  // Replaces every payload at once. The offsets must have one more entry than there are rows,
  // start at 0, end at the payload size and never fall. Offsets {0, 5, 5, 9} for three rows give
  // ends {5, 5, 9}.
  if (offsets.size() != Size() + 1 || offsets.front() != 0 || offsets.back() != payload.size() ||
      !std::is_sorted(offsets.begin(), offsets.end()))
    Fail("feature class " + DatasetName(), "shapes do not match the rows");
  payload_ = std::move(payload);
  payload_end_.assign(offsets.begin() + 1, offsets.end());
  shapes_unread_ = false;
}

ShapeView FeatureClass::ShapeAt(size_t row) const {
  NeedRows();
  // While shapes are unread, the first call asks the source, which has to call FillShapes;
  // otherwise the call fails.
  if (shapes_unread_ && row < Size()) {
    if (!Source()) Fail("feature class " + DatasetName(), "shapes have nowhere to be read from");
    // A feature class is never made const; see Table::ReadColumns.
    Source()->ReadShapes(const_cast<FeatureClass&>(*this));
    if (shapes_unread_) Fail("feature class " + DatasetName(), "shapes could not be read");
  }
  // Row 0 starts at 0, and every other row starts where the previous row ends.
  const uint64_t begin = row == 0 ? 0 : payload_end_.at(row - 1);
  return {envelopes_.at(row),
          std::span<const uint8_t>(payload_.data() + begin, payload_end_[row] - begin)};
}

std::vector<size_t> FeatureClass::RowsIntersecting(const Envelope& query) const {
  NeedRows();
  // The grid index answers from the envelopes with the rows whose envelopes meet query, in
  // ascending order.
  return index_.Query(envelopes_, query);
}

Envelope FeatureClass::Extent() const {
  NeedRows();
  Envelope e;
  // Empty envelopes add nothing, so a class without shapes gives an empty extent.
  for (const auto& s : envelopes_) e.Expand(s);
  return e;
}

}  // namespace tolvane::map
