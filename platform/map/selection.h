// Selection sets, their cursors, and object sets.
//
// A selection set holds distinct object identifiers of one table in ascending order, whatever the
// order they were added in (Add of an identifier already there changes nothing). Its cursor walks
// them in that order and skips identifiers the table has no row for.
//
//   auto sel = host::As<SelectionSet>(table->Select(nullptr, 3, 3, nullptr));
//   sel->Add(12); sel->Add(3); sel->Add(12);   // Ids() == {3, 12}
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host/geodatabase.h"
#include "platform/map/table.h"

namespace tolvane::map {

class SelectionSet final : public virtual host::ISelectionSet,
                           public std::enable_shared_from_this<SelectionSet> {
 public:
  explicit SelectionSet(host::Ref<Table> table);
  // A set holding ids (any order, duplicates allowed).
  SelectionSet(host::Ref<Table> table, std::vector<int32_t> ids);

  // A cursor over the selected rows. A non-empty filter is an invalid argument (Error 5).
  host::Ref<host::ICursor> Search(const host::Ref<host::Object>& filter, bool recycling) override;
  void Add(int32_t oid) override;
  int32_t Count() const override { return static_cast<int32_t>(Ids().size()); }
  host::Ref<host::ITable> Target() const override { return table_; }

  // Ascending and distinct.
  const std::vector<int32_t>& Ids() const;
  bool Contains(int32_t oid) const;
  const host::Ref<Table>& TableRef() const noexcept { return table_; }
  // Row indices of the selected ids the table has rows for, ascending.
  std::vector<size_t> Rows() const;

 private:
  host::Ref<Table> table_;
  mutable std::vector<int32_t> ids_;
  mutable bool sorted_ = true;  // ids_ ascending and distinct; restored lazily after Add
};

// The selection set a layer or table is given to hold: empty gives a new empty set on table;
// a set of another table or of another kind raises host::Error (where names the receiver).
host::Ref<SelectionSet> AcceptSelection(const host::Ref<host::ISelectionSet>& selection,
                                        const host::Ref<Table>& table, const std::string& where);

// A set of objects with an enumeration position. A set of rows of one table keeps only the row
// indices and makes the row objects as they are enumerated.
class ObjectSet final : public virtual host::ISet {
 public:
  ObjectSet() = default;
  // A set of the rows of table at the given indices, in that order.
  ObjectSet(host::Ref<Table> table, std::vector<size_t> rows);

  void Add(const host::Ref<host::Object>& item) override;
  void Reset() override { position_ = 0; }
  int32_t Count() const override { return static_cast<int32_t>(Size()); }
  host::Ref<host::Object> Next() override;
  host::Ref<host::IRow> NextRow() override;

  size_t Size() const noexcept { return compact_ ? rows_.size() : items_.size(); }
  // When every member is a row of one table: that table (else null) and the row indices.
  const host::Ref<Table>& RowTable() const noexcept { return table_; }
  const std::vector<size_t>& RowIndices() const noexcept { return rows_; }
  bool IsRowsOfOneTable() const noexcept { return compact_; }
  // Every member, without moving the enumeration.
  std::vector<host::Ref<host::Object>> Items() const;

 private:
  host::Ref<host::Object> At(size_t i) const;
  void Spread();

  bool compact_ = false;
  mutable RowRecycler recycler_;
  host::Ref<Table> table_;
  std::vector<size_t> rows_;
  std::vector<host::Ref<host::Object>> items_;
  size_t position_ = 0;
};

}  // namespace tolvane::map
