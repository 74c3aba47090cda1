// A stand-alone table of a map: a table shown without shapes, with its own name, selection and
// display information per field (every field shown when the table is set).
//
//   auto st = host::MakeRef<StandaloneTable>(biofile);   // Name() == "biofile"
//   st->SetShown(3, false);
//   st->SetSelectionSet(sel);                           // silent unless replacements are announced
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/carto.h"
#include "host/events.h"
#include "platform/map/selection.h"
#include "platform/map/selection_events.h"
#include "platform/map/table.h"

namespace tolvane::map {

class StandaloneTable final : public virtual host::IStandaloneTable,
                              public virtual host::IAttributeTable,
                              public virtual host::IDisplayTable,
                              public virtual host::ITableSelection,
                              public virtual host::ITableFields,
                              public TableSelectionSource,
                              public std::enable_shared_from_this<StandaloneTable> {
 public:
  explicit StandaloneTable(host::Ref<map::Table> table = nullptr, std::string name = "");

  // host::IStandaloneTable
  host::Ref<host::ITable> Table() const override { return table_; }
  // Error 13 for a table of another kind; resets the selection and shows every field.
  void SetTable(const host::Ref<host::ITable>& table) override;
  std::string Name() const override;
  void SetName(const std::string& name) override { name_ = name; }
  // host::IAttributeTable, host::IDisplayTable
  host::Ref<host::ITable> AttributeTable() const override { return table_; }
  host::Ref<host::ITable> DisplayTable() const override { return table_; }
  // host::ITableSelection
  host::Ref<host::ISelectionSet> SelectionSet() const override { return selection_; }
  // Replaces the selection; raises the table's SelectionChanged (not the map's event) only when
  // the application announces replacements (map.h).
  void SetSelectionSet(const host::Ref<host::ISelectionSet>& selection) override;
  // host::ITableFields: 0 fields while there is no table; positions outside give Error 9.
  int32_t FieldCount() const override;
  host::Ref<host::IField> Field(int32_t index) const override;
  host::Ref<host::IFieldInfo> FieldInfo(int32_t index) const override;
  int32_t FindField(const std::string& name) const override;

  // Plain API.
  const host::Ref<map::Table>& TableRef() const noexcept { return table_; }
  const host::Ref<map::SelectionSet>& Selection() const noexcept { return selection_; }
  void ReplaceSelection(const host::Ref<host::ISelectionSet>& selection);
  bool Shown(int32_t index) const;
  void SetShown(int32_t index, bool shown);
  // Positions of the shown fields, ascending.
  std::vector<int32_t> ShownFields() const;

 private:
  void CheckIndex(int32_t index, const char* where) const;

  host::Ref<map::Table> table_;
  std::string name_;
  host::Ref<map::SelectionSet> selection_;
  std::vector<uint8_t> shown_;
};

}  // namespace tolvane::map
