/*
 * Finds the focus map's biofile stand-alone table and sets which of its fields show, based on the
 * field dialog's check boxes.
 */
#include "field_display/FieldVisibility.h"

#include "command/modGlobals.h"
#include "field_display/BiofileCatalogue.h"
#include "field_display/frmTblPropPg.h"

namespace FieldVisibility {

host::Ref<host::IStandaloneTable> FindBiofileTable() {
  auto map = modGlobals::g_pDoc->FocusMap();
  const int32_t n = map->StandaloneTableCount();
  for (int32_t i = 0; i < n; ++i) {
    auto table = map->StandaloneTable(i);
    if (table->Name() == kBiofileName) return table;
  }
  host::Windows().MessageBox(
      "You must have the Velk biology table - 'biofile' loaded\r\nin order to query the biolgy "
      "layers",
      "Error!", host::kMbOkOnly | host::kMbIconCritical);
  return nullptr;
}

void ShowCheckedFieldsOnly(const host::Ref<host::IStandaloneTable>& table) {
  auto fields = host::As<host::ITableFields>(table);
  const int32_t count = fields->FieldCount();
  // Every field is hidden first, so fields outside the catalogue and fields whose boxes are
  // unchecked both end up hidden.
  for (int32_t p = 0; p < count; ++p) fields->FieldInfo(p)->SetVisible(false);

  auto& dialog = modGlobals::g_frmTblPropPg();
  for (const auto& entry : BiofileCatalogue::kEntries) {
    if (!dialog.Form().CheckBox(std::string(entry.box)).Value()) continue;
    const int32_t p = fields->FindField(std::string(entry.field));
    // A negative position means the table lacks that catalogue field.
    if (p < 0) continue;
    fields->FieldInfo(p)->SetVisible(true);
  }
}

}  // namespace FieldVisibility
