/*
 * Keeps a selection as a vector of identifiers plus a flag saying whether it is sorted and
 * distinct. Additions in rising order keep the flag, other additions clear it, and Ids() restores
 * the order lazily. The cursor from Search walks Ids() and maps each identifier to a row through
 * Table::RowOf. ObjectSet stores rows of one table as bare row indices and makes row objects only
 * as they are enumerated. It switches to a list of objects (Spread) once a member of another kind
 * or table arrives.
 */
#include "platform/map/selection.h"

#include <algorithm>

#include "host/error.h"

namespace tolvane::map {

namespace {

class SelectionCursor final : public virtual host::ICursor {
 public:
  // Holds the set itself, so the set lives as long as its cursor does.
  explicit SelectionCursor(std::shared_ptr<const SelectionSet> set) : set_(std::move(set)) {}
  host::Ref<host::IRow> NextRow() override {
    const auto& ids = set_->Ids();
    // Identifiers the table has no row for are skipped.
    while (position_ < ids.size()) {
      auto row = set_->TableRef()->RowOf(ids[position_++]);
      if (row) return recycler_.Make<host::IRow>(set_->TableRef().Shared(), *row);
    }
    return {};
  }

 private:
  std::shared_ptr<const SelectionSet> set_;
  RowRecycler recycler_;
  size_t position_ = 0;
};

}  // namespace

SelectionSet::SelectionSet(host::Ref<Table> table) : table_(std::move(table)) {
  // A set always has a table; null fails.
  if (!table_) throw host::Error::ObjectNotSet("selection set without a table");
}

SelectionSet::SelectionSet(host::Ref<Table> table, std::vector<int32_t> ids)
    : SelectionSet(std::move(table)) {
  ids_ = std::move(ids);
  // Marked unsorted so that the first Ids() sorts the given ids and drops duplicates.
  sorted_ = false;
}

host::Ref<host::ICursor> SelectionSet::Search(const host::Ref<host::Object>& filter, bool) {
  // The recycling flag is not read; the cursor makes its rows through its own recycler either way.
  if (filter)
    throw host::Error::InvalidArgument("ISelectionSet.Search on " + table_->DatasetName(),
                                       "a query filter is not supported");
  return host::MakeRef<SelectionCursor>(shared_from_this());
}

void SelectionSet::Add(int32_t oid) {
  // Rising additions keep the vector sorted, and the same id as the last is dropped at once. Any
  // smaller id clears sorted_ and waits for Ids(). From {3, 12}, Add(12) changes nothing, and
  // Add(5) gives {3, 12, 5} until it is sorted.
  if (sorted_ && !ids_.empty() && oid <= ids_.back()) {
    if (oid == ids_.back()) return;
    sorted_ = false;
  }
  ids_.push_back(oid);
}

const std::vector<int32_t>& SelectionSet::Ids() const {
  // Sorting and dropping duplicates touch only mutable members, so a const set can still be put in
  // order.
  if (!sorted_) {
    std::sort(ids_.begin(), ids_.end());
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
    sorted_ = true;
  }
  return ids_;
}

bool SelectionSet::Contains(int32_t oid) const {
  const auto& ids = Ids();
  return std::binary_search(ids.begin(), ids.end(), oid);
}

std::vector<size_t> SelectionSet::Rows() const {
  std::vector<size_t> rows;
  // Ids() is called first so that ids_ is in order before the loop reads it directly.
  rows.reserve(Ids().size());
  for (int32_t id : ids_)
    if (auto r = table_->RowOf(id)) rows.push_back(*r);
  return rows;
}

host::Ref<SelectionSet> AcceptSelection(const host::Ref<host::ISelectionSet>& selection,
                                        const host::Ref<Table>& table, const std::string& where) {
  if (!table) Fail(where, "there is no table to select on");
  if (!selection) return std::make_shared<SelectionSet>(table);
  // Only this model's own sets are taken; a set of another kind is a type mismatch.
  auto set = std::dynamic_pointer_cast<SelectionSet>(selection.Shared());
  if (!set) throw host::Error::TypeMismatch(where);
  // The same table means the same object, not a table with the same name.
  if (set->TableRef().Get() != table.Get())
    Fail(where, "the selection set is on " + set->TableRef()->DatasetName() + ", not on " +
                    table->DatasetName());
  return set;
}

ObjectSet::ObjectSet(host::Ref<Table> table, std::vector<size_t> rows)
    : compact_(true), table_(std::move(table)), rows_(std::move(rows)) {}

host::Ref<host::Object> ObjectSet::At(size_t i) const {
  // A compact set makes its row objects through the recycler on demand.
  if (compact_) return recycler_.Make<host::Object>(table_.Shared(), rows_[i]);
  return items_[i];
}

host::Ref<host::Object> ObjectSet::Next() {
  if (position_ >= Size()) return {};
  return At(position_++);
}

host::Ref<host::IRow> ObjectSet::NextRow() {
  if (position_ >= Size()) return {};
  if (compact_) return recycler_.Make<host::IRow>(table_.Shared(), rows_[position_++]);
  return host::As<host::IRow>(items_[position_++]);
}

void ObjectSet::Spread() {
  // Items() still reads rows_ through At while compact_ is true, so it has to run before rows_ and
  // table_ are cleared.
  items_ = Items();
  rows_.clear();
  table_.Reset();
  compact_ = false;
}

void ObjectSet::Add(const host::Ref<host::Object>& item) {
  auto* row = dynamic_cast<const Row*>(item.Get());
  // The first member fixes the mode: a row added to an empty set with no table makes the set
  // compact on that row's table.
  if (row && Size() == 0 && !table_) {
    compact_ = true;
    table_ = row->Owner();
  }
  if (compact_) {
    // Later rows of that table add only their index; anything else spreads the set and is appended
    // as an object.
    if (row && row->Owner().get() == table_.Get()) {
      rows_.push_back(row->Index());
      return;
    }
    Spread();
  }
  items_.push_back(item);
}

std::vector<host::Ref<host::Object>> ObjectSet::Items() const {
  std::vector<host::Ref<host::Object>> out;
  out.reserve(Size());
  for (size_t i = 0; i < Size(); ++i) out.push_back(At(i));
  return out;
}

}  // namespace tolvane::map
