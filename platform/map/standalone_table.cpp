/*
 * Wraps a map Table for display without shapes. The table may be swapped or cleared through
 * SetTable, which also makes a fresh empty selection and shows every field. Field positions are
 * checked against shown_, whose size is taken from the table when it is set. The field info
 * objects read and write visibility through this table. Replacing the selection goes through
 * AcceptSelection and raises SelectionChanged only when replacements are announced.
 */
#include "platform/map/standalone_table.h"

#include "host/error.h"
#include "platform/map/map.h"

namespace tolvane::map {

namespace {

// Display information of one field, read and written through the table it belongs to.
class FieldDisplayInfo final : public virtual host::IFieldInfo {
 public:
  // Holds the stand-alone table, so the info stays usable after the caller drops theirs; each call
  // checks the position again.
  FieldDisplayInfo(std::shared_ptr<StandaloneTable> table, int32_t index)
      : table_(std::move(table)), index_(index) {}
  bool Visible() const override { return table_->Shown(index_); }
  void SetVisible(bool visible) override { table_->SetShown(index_, visible); }
  std::string Alias() const override { return table_->Field(index_)->AliasName(); }

 private:
  std::shared_ptr<StandaloneTable> table_;
  int32_t index_;
};

}  // namespace

StandaloneTable::StandaloneTable(host::Ref<map::Table> table, std::string name)
    : name_(std::move(name)) {
  // Goes through SetTable, so construction sets up the selection and the shown flags the same way
  // a later swap does.
  SetTable(host::Ref<host::ITable>(table));
}

void StandaloneTable::SetTable(const host::Ref<host::ITable>& table) {
  host::Ref<map::Table> t;
  if (table) {
    // Only this model's tables are taken; a table of another kind fails before anything changes.
    t = std::dynamic_pointer_cast<map::Table>(table.Shared());
    if (!t) throw host::Error::TypeMismatch("IStandaloneTable.Table of " + name_);
  }
  table_ = std::move(t);
  selection_ = table_ ? host::MakeRef<map::SelectionSet>(table_) : nullptr;
  // One flag per field, all shown; none without a table.
  shown_.assign(table_ ? static_cast<size_t>(table_->FieldCount()) : 0, 1);
}

std::string StandaloneTable::Name() const {
  // An empty name falls back to the table's dataset name, and to the empty name when there is no
  // table.
  if (!name_.empty() || !table_) return name_;
  return table_->DatasetName();
}

void StandaloneTable::ReplaceSelection(const host::Ref<host::ISelectionSet>& selection) {
  // The receiver named in failures is the stand-alone table, with its current Name().
  selection_ = AcceptSelection(selection, table_, "selection of stand-alone table " + Name());
}

void StandaloneTable::SetSelectionSet(const host::Ref<host::ISelectionSet>& selection) {
  ReplaceSelection(selection);
  // The selection is replaced even when no event is raised.
  if (AnnounceReplacements()) RaiseSelectionChanged();
}

int32_t StandaloneTable::FieldCount() const {
  // Counts fields as they were at the last SetTable.
  return static_cast<int32_t>(shown_.size());
}

void StandaloneTable::CheckIndex(int32_t index, const char* where) const {
  // Every accessor by position checks here first, so a position outside 0..FieldCount()-1 raises
  // the subscript-out-of-range error with the caller's label.
  if (index < 0 || index >= FieldCount())
    throw host::Error(host::err::kSubscriptOutOfRange, std::string(where) + " of " + Name(),
                      "Subscript out of range: field " + std::to_string(index));
}

host::Ref<host::IField> StandaloneTable::Field(int32_t index) const {
  // With no table FieldCount is 0, so the check fails before table_ is read.
  CheckIndex(index, "ITableFields.Field");
  return table_->FieldsList().Field(index);
}

host::Ref<host::IFieldInfo> StandaloneTable::FieldInfo(int32_t index) const {
  CheckIndex(index, "ITableFields.FieldInfo");
  // Needs this table to be owned by a shared pointer, as shared_from_this requires.
  auto self = std::const_pointer_cast<StandaloneTable>(shared_from_this());
  return host::MakeRef<FieldDisplayInfo>(std::move(self), index);
}

int32_t StandaloneTable::FindField(const std::string& name) const {
  // Lookup goes to the table's own FindField; without a table it gives -1.
  return table_ ? table_->FindField(name) : -1;
}

bool StandaloneTable::Shown(int32_t index) const {
  CheckIndex(index, "IFieldInfo.Visible");
  return shown_[static_cast<size_t>(index)] != 0;
}

void StandaloneTable::SetShown(int32_t index, bool shown) {
  // Shares its label with Shown, since both serve IFieldInfo.Visible.
  CheckIndex(index, "IFieldInfo.Visible");
  shown_[static_cast<size_t>(index)] = shown ? 1 : 0;
}

// Lists positions in ascending order by walking the flags from position 0.
std::vector<int32_t> StandaloneTable::ShownFields() const {
  std::vector<int32_t> out;
  for (size_t i = 0; i < shown_.size(); ++i)
    if (shown_[i]) out.push_back(static_cast<int32_t>(i));
  return out;
}

}  // namespace tolvane::map
