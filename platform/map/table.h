// Tables and feature classes of the in-memory model, with typed column storage.
//
// A table keeps one vector per column (int64, double or packed text) plus null flags, and its
// object identifiers in a vector of ascending int32. Rows are appended only, so a row index stays
// valid for the life of the table; rows handed out through IRow are light (table, index) objects
// made on demand.
//
//   auto t = ws->CreateTable("biofile", {{"rarnum", kInteger}, {"element", kString}});
//   t->Reserve(1'000'000);
//   t->AddRow(17, {101, "leaf"});           // bulk path: no per-cell allocation
//   int32_t k = t->FindField("ELEMENT");    // 2: letter case is ignored
//   host::Value v = t->ValueAt(0, k);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/geodatabase.h"
#include "platform/map/schema.h"
#include "platform/map/spatial_index.h"
#include "platform/map/text_column.h"

namespace tolvane::map {

class Workspace;
class Table;
class FeatureClass;

// Reads what a table was filled without: columns left unread when it was opened, and the shapes of
// a feature class that keeps only envelopes. The data layer sets one on such a table; the table
// asks it when a column or shape is first used, on the thread that uses it. Errors pass through to
// whoever asked for the value.
class ColumnSource {
 public:
  // Whole columns read on a thread other than the table's (see ReadColumnsApart), kept aside
  // until Fill hands them to the table, on the table's thread.
  class ColumnsApart {
   public:
    virtual ~ColumnsApart() = default;
    // Fills the fields read that the table still waits for (one read meanwhile on the table's
    // thread leaves nothing to fill).
    virtual void Fill(Table& table) = 0;
  };
  // How a read apart reports, on the reading thread.
  struct ApartReport {
    // Rows read so far (total 0: unknown).
    std::function<void(uint64_t done, uint64_t total)> progress;
    // Once set, the read stops at its next batch with the source's cancel error.
    const std::atomic<bool>* cancel = nullptr;
  };

  virtual ~ColumnSource() = default;
  // Fills every row of the attribute fields (positions) through Table::FillColumn.
  virtual void ReadColumns(Table& table, const std::vector<int32_t>& fields) = 0;
  // Reads the attribute fields whole on the calling thread, which need not be the table's,
  // without changing the table; the table's rows must be read already. Reads the table's thread
  // asks of the source meanwhile fail at once rather than wait for it. Null when this source
  // cannot read apart (ReadColumns then, on the table's thread).
  virtual std::unique_ptr<ColumnsApart> ReadColumnsApart(const Table& table,
                                                         const std::vector<int32_t>& fields,
                                                         const ApartReport& report);
  // The fields of rows [first, first + count): values[r * fields.size() + f].
  virtual std::vector<host::Value> ReadRows(const Table& table, size_t first, size_t count,
                                            const std::vector<int32_t>& fields) = 0;
  // Fills the payload of every shape through FeatureClass::FillShapes.
  virtual void ReadShapes(FeatureClass& fc) = 0;
  // Adds every row of a table opened without rows (identifiers, the columns not left unread,
  // envelopes) through Table::AddRun.
  virtual void ReadTableRows(Table& table);
};

// One field of a table as the host sees it.
class Field final : public virtual host::IField {
 public:
  Field(std::string name, std::string alias, FieldType type)
      : name_(std::move(name)), alias_(std::move(alias)), type_(type) {}
  std::string Name() const override { return name_; }
  std::string AliasName() const override { return alias_; }
  FieldType Type() const override { return type_; }
  const std::string& NameRef() const noexcept { return name_; }
  const std::string& AliasRef() const noexcept { return alias_; }

 private:
  std::string name_;
  std::string alias_;
  FieldType type_;
};

// The field list shared by a table and its rows; immutable once built.
class FieldList final : public virtual host::IFields {
 public:
  // fields[0] is the object-identifier field. Error when a name is empty or repeated (ignoring
  // letter case); table names the owner in the message.
  FieldList(std::vector<host::Ref<map::Field>> fields, const std::string& table);

  int32_t FieldCount() const override { return static_cast<int32_t>(fields_.size()); }
  host::Ref<host::IField> Field(int32_t index) const override;
  int32_t FindField(const std::string& name) const override { return Find(name); }

  int32_t Find(std::string_view name) const;
  const map::Field& At(int32_t index) const { return *fields_[static_cast<size_t>(index)]; }

 private:
  std::vector<host::Ref<map::Field>> fields_;
  std::unordered_map<std::string, int32_t> by_lower_name_;
};

// A row as the host sees it: the table and the row's index in it.
class Row final : public host::IRow {  // one interface: no need of a virtual base
  friend class RowRecycler;

 public:
  Row(std::shared_ptr<map::Table> table, size_t index) : table_(std::move(table)), index_(index) {}
  host::Ref<host::IFields> Fields() const override;
  host::Value GetValue(int32_t index) const override;
  int32_t OID() const override;
  host::Ref<host::ITable> Table() const override;

  const std::shared_ptr<map::Table>& Owner() const noexcept { return table_; }
  size_t Index() const noexcept { return index_; }

 private:
  std::shared_ptr<map::Table> table_;
  size_t index_;
};

// Hands out rows of tables for enumerations that make one row after another: a row object
// whose last holder has let it go is taken again for the next row instead of a new allocation.
// Nobody can tell, since nobody else holds it.
class RowRecycler {
 public:
  // The row as the interface T it is handed out through (one reference count taken).
  template <class T>
  host::Ref<T> Make(const std::shared_ptr<Table>& table, size_t index) {
    return host::Ref<T>(std::shared_ptr<T>(Take(table, index)));
  }

 private:
  const std::shared_ptr<Row>& Take(const std::shared_ptr<Table>& table, size_t index);

  std::shared_ptr<Row> spare_[2];
  size_t turn_ = 0;
};

class Table : public virtual host::ITable,
              public virtual host::IDataset,
              public std::enable_shared_from_this<Table> {
 public:
  // fields are the attribute fields; the object-identifier field oid_field comes first. A field
  // of type kGeometry marks the shape column of a feature class.
  Table(std::string name, const std::vector<FieldSpec>& fields, std::string oid_field,
        std::weak_ptr<Workspace> workspace);
  ~Table() override;

  // host::IDataset
  std::string Name() const override { return name_; }
  // host::ITable
  host::Ref<host::IFields> Fields() const override { return fields_; }
  std::string OIDFieldName() const override { return fields_->At(0).Name(); }
  int32_t RowCount() const override { return static_cast<int32_t>(Size()); }
  host::Ref<host::ISelectionSet> Select(const host::Ref<host::Object>& filter, int32_t type,
                                        int32_t option,
                                        const host::Ref<host::Object>& workspace) override;

  // Plain API.
  const std::string& DatasetName() const noexcept { return name_; }
  const FieldList& FieldsList() const noexcept { return *fields_; }
  int32_t FieldCount() const noexcept { return fields_->FieldCount(); }
  FieldType TypeOf(int32_t field) const { return fields_->At(field).Type(); }
  // Position of a field, ignoring letter case; -1 when absent.
  int32_t FindField(std::string_view name) const { return fields_->Find(name); }
  // Position of a field; host::Error naming the table and field when absent.
  int32_t RequireField(std::string_view name) const;
  std::shared_ptr<Workspace> OwningWorkspace() const { return workspace_.lock(); }

  size_t Size() const {
    NeedRows();
    return oids_.size();
  }
  void Reserve(size_t rows);
  // Appends a row with the next identifier (one more than the last, 1 for the first). values hold
  // one cell per attribute field (every field but the identifier and the shape), in field order.
  // Returns the new row's index. host::Error (nothing added) on a wrong count or type.
  size_t AddRow(Cells values);
  size_t AddRow(std::initializer_list<Cell> values) { return AddRow(Cells(values)); }
  // Same with an explicit identifier, which must be greater than every identifier so far.
  size_t AddRow(int32_t oid, Cells values);
  size_t AddRow(int32_t oid, std::initializer_list<Cell> values) {
    return AddRow(oid, Cells(values));
  }

  // Appends run.rows rows given column by column (see RowRun); the identifiers must ascend past
  // every identifier so far. Returns the first new row's index. host::Error (nothing added) on a
  // wrong column count or kind, or an identifier out of order or outside 32 bits.
  size_t AddRun(const RowRun& run);

  int32_t OidAt(size_t row) const {
    NeedRows();
    return oids_[row];
  }
  const std::vector<int32_t>& Oids() const {
    NeedRows();
    return oids_;
  }
  // Row index of an identifier; nullopt when the table has no such row.
  std::optional<size_t> RowOf(int32_t oid) const;
  bool IsNull(size_t row, int32_t field) const;
  // The integer of an integer or identifier field; nullopt when null or of another kind.
  std::optional<int64_t> IntegerAt(size_t row, int32_t field) const {
    NeedRows();
    const Slot& slot = slots_.at(static_cast<size_t>(field));
    if (slot.kind == Kind::kOid) return oids_.at(row);
    if (slot.kind != Kind::kInt) return std::nullopt;
    const Column& c = columns_[static_cast<size_t>(slot.column)];
    if (!c.present && !Fetch(row, field)) return AsInteger(PageValue(row, field));
    if (c.null.at(row)) return std::nullopt;
    return c.ints[row];
  }
  std::optional<double> RealAt(size_t row, int32_t field) const;
  // An integer field read whole, for scans over every row: its values and null flags (one per
  // row; a value under a null flag means nothing). False for any other field.
  bool IntegerColumn(int32_t field, std::span<const int64_t>& values,
                     std::span<const uint8_t>& nulls) const;
  // Text of a text, date or other field; nullopt when null or of another kind.
  std::optional<std::string_view> TextAt(size_t row, int32_t field) const;
  // Any field as a host value (the shape field reads as null).
  host::Value ValueAt(size_t row, int32_t field) const;
  host::Ref<host::IRow> RowAt(size_t row);

  // Grows with every row added; lets indexes built over the table catch up.
  size_t Version() const { return Size(); }

  // Columns read when first used. Before any row is added: the attribute fields (positions) that
  // rows come without (their cells and runs must be null) and where to read them later. A single
  // value of such a field is read with a page of rows around it; a scan of the whole column should
  // ask for it first with ReadColumns.
  void SetColumnSource(std::shared_ptr<ColumnSource> source, const std::vector<int32_t>& unread);
  const std::shared_ptr<ColumnSource>& Source() const noexcept { return source_; }
  bool IsRead(int32_t field) const;
  // Reads the fields not read yet, whole; nothing when they are.
  void ReadColumns(const std::vector<int32_t>& fields) const;
  void ReadColumn(int32_t field) const { ReadColumns({field}); }
  // Every row of an unread attribute field, given by its source (see ColumnRun; rows: Size()).
  void FillColumn(int32_t field, const ColumnRun& run);
  // Rows read when first used: after SetColumnSource and before any row is added, the table
  // waits for its source to add its rows (ReadTableRows) until something asks for its size,
  // identifiers, rows or values.
  void SetRowsUnread();
  bool RowsRead() const noexcept { return !rows_unread_; }

 protected:
  // Reads the rows first when they were left unread.
  void NeedRows() const {
    if (rows_unread_) [[unlikely]]
      ReadRowsNow();
  }
  // One more than the last identifier, 1 for the first row.
  int32_t NextOid() const;
  // Called once a row has been stored, with its index.
  virtual void OnRowAdded(size_t row);
  // Checks what a subclass keeps of a run before anything is stored; then called once the run's
  // rows are stored from index first on.
  virtual void CheckRun(const RowRun& run) const;
  virtual void OnRunAdded(size_t first, const RowRun& run);

  int32_t shape_field_ = -1;

 private:
  struct Column {
    FieldType type;
    std::vector<int64_t> ints;
    std::vector<double> reals;
    TextColumn text;
    std::vector<uint8_t> null;  // integer and real columns
    bool present = true;        // false until a column left unread is read
  };
  struct Page {
    std::vector<int32_t> fields;      // attribute positions, as read
    std::vector<host::Value> values;  // row-major
  };
  static constexpr size_t kPageRows = 512;
  // Pages read before a column is read whole: a walk over every row reads it at once.
  static constexpr size_t kMaxPages = 16;
  enum class Kind : uint8_t { kOid, kInt, kReal, kText, kShape };
  struct Slot {
    Kind kind;
    int32_t column;  // index into columns_, -1 for identifier and shape
  };

  void ReadRowsNow() const;

  // For a field not read yet: reads it whole (true) once enough pages show a walk over every row,
  // else the page of rows that holds row (false; the value is then PageValue).
  bool Fetch(size_t row, int32_t field) const;
  const host::Value& PageValue(size_t row, int32_t field) const;
  static std::optional<int64_t> AsInteger(const host::Value& v);

  void Check(const Cell& cell, FieldType type, int32_t field, int32_t oid) const;
  static void Append(Column& c, const Cell& cell);
  static void Append(Column& c, const ColumnRun& run, size_t rows);

  std::string name_;
  std::weak_ptr<Workspace> workspace_;
  host::Ref<FieldList> fields_;
  std::vector<Slot> slots_;         // per field position
  std::vector<int32_t> attribute_;  // field positions that take a cell, in order
  std::vector<Column> columns_;
  std::vector<int32_t> oids_;
  std::shared_ptr<ColumnSource> source_;
  mutable bool rows_unread_ = false;
  // Never dropped while the table lives: text handed out points into them.
  mutable std::map<size_t, std::unique_ptr<Page>> pages_;
};

// A table with a shape field: every row carries an envelope and an opaque payload, and an
// envelope index answers rectangle queries without testing every shape.
//
//   auto birds = ws->CreateFeatureClass("BIRDS", {{"RARNUM", kInteger}});
//   birds->AddFeature(Box(0, 0, 1, 1), {101});
//   std::vector<size_t> rows = birds->RowsIntersecting(Box(0.5, 0.5, 3, 3));
class FeatureClass final : public Table, public virtual host::IFeatureClass {
 public:
  // A shape field named shape_field is placed after the identifier unless fields hold a kGeometry
  // field already.
  FeatureClass(std::string name, const std::vector<FieldSpec>& fields, std::string oid_field,
               std::string shape_field, std::weak_ptr<Workspace> workspace);

  // Appends a feature: shape envelope, optional payload (WKB), attribute cells as for AddRow.
  size_t AddFeature(const Envelope& shape, Cells values, std::span<const uint8_t> payload = {});
  size_t AddFeature(const Envelope& shape, std::initializer_list<Cell> values) {
    return AddFeature(shape, Cells(values));
  }
  size_t AddFeature(int32_t oid, const Envelope& shape, Cells values,
                    std::span<const uint8_t> payload = {});
  size_t AddFeature(int32_t oid, const Envelope& shape, std::initializer_list<Cell> values) {
    return AddFeature(oid, shape, Cells(values));
  }

  int32_t ShapeField() const noexcept { return shape_field_; }
  // The shape with its payload (read from the table's source on first use when left unread).
  ShapeView ShapeAt(size_t row) const;
  const Envelope& EnvelopeAt(size_t row) const {
    NeedRows();
    return envelopes_.at(row);
  }
  // Rows come with envelopes only; payloads come from the source when a shape is first used.
  void SetShapesUnread() { shapes_unread_ = true; }
  bool ShapesRead() const noexcept { return !shapes_unread_; }
  // Every row's payload: rows + 1 offsets into payload.
  void FillShapes(const std::vector<uint64_t>& offsets, std::vector<uint8_t> payload);
  // Row indices whose envelope meets query, ascending.
  std::vector<size_t> RowsIntersecting(const Envelope& query) const;
  Envelope Extent() const;

 private:
  void OnRowAdded(size_t row) override;
  void CheckRun(const RowRun& run) const override;
  void OnRunAdded(size_t first, const RowRun& run) override;

  // The shape the next OnRowAdded stores; a row added through AddRow gets an empty one.
  Envelope pending_envelope_;
  std::span<const uint8_t> pending_payload_;

  std::vector<Envelope> envelopes_;
  std::vector<uint8_t> payload_;
  std::vector<uint64_t> payload_end_;
  bool shapes_unread_ = false;
  mutable SpatialIndex index_;
};

}  // namespace tolvane::map
