/*
 * Builds and runs the Biology Search dialog, which lists the focus map's feature layers whose
 * attribute table is the origin of a relationship class with a biology name. On OK it links the
 * chosen layer with that relationship's destination table. Globals from modGlobals carry the
 * state: the focus map, the chosen origin and destination, the relationship and the cancel flag.
 * Three event sinks tie the dialog to the host: a focus-map change rebuilds the list, and a
 * selection change at either end of the link is pushed through the relationship to the other end.
 * m_bBusy stops a change raised during one propagation from starting another.
 */
#include "search_dialog/frmBiologySearch.h"

#include "command/Propagation.h"
#include "command/modGlobals.h"
#include "field_display/BiofileCatalogue.h"
#include "field_display/FieldVisibility.h"
#include "field_display/frmTblPropPg.h"

using namespace modGlobals;

namespace {

// The first list entry, also the combo text when no layer is remembered; OK treats it as Cancel.
constexpr const char* kNone = "<None>";

host::FontSpec TimesBold(double points) {
  return {"Times New Roman", points, true, false};
}

// The layer list takes these three names exactly; OK's search below accepts any name containing
// one of them. The two tests differ on purpose.
bool IsBioRelName(const std::string& name) {
  return name == "BIOREL" || name == "biorel" || name == "Biorel";
}

bool ContainsBioRel(const std::string& name) {
  return name.find("BIOREL") != std::string::npos || name.find("biorel") != std::string::npos ||
         name.find("Biorel") != std::string::npos;
}

}  // namespace

// The combo and its label share top 480, so they sit on one row; OK and Cancel share top 2880, and
// tab order follows the list from 0 to 4.
host::FormLayout frmBiologySearch::Layout() {
  using K = host::ControlKind;
  host::FormLayout layout;
  layout.name = "frmBiologySearch";
  layout.caption = "Biology Search";
  layout.client_width = 7260;   // about 12.8 cm
  layout.client_height = 4140;  // about 7.3 cm
  const auto center = host::Alignment::kCenter;
  layout.controls = {
      {.kind = K::kComboBox,
       .name = "cmbxSelectLayer",
       .left = 2760,
       .top = 480,
       .width = 4260,
       .height = 360,
       .font = TimesBold(9.75),
       .tab_index = 0,
       .tool_tip = "Select the biology layer to query"},
      {.kind = K::kLabel,
       .name = "LayerLabel",
       .caption = "Select the biology layer to query:",
       .left = 240,
       .top = 480,
       .width = 2400,
       .height = 615,
       .font = TimesBold(9.75),
       .tab_index = 1},
      {.kind = K::kCommandButton,
       .name = "cmdSetFields",
       .caption = "Select the fields to display",
       .left = 1830,
       .top = 1680,
       .width = 3600,
       .height = 615,
       .font = TimesBold(9.75),
       .tab_index = 2,
       .alignment = center},
      {.kind = K::kCommandButton,
       .name = "cmdOK",
       .caption = "OK",
       .left = 2160,
       .top = 2880,
       .width = 1215,
       .height = 675,
       .font = TimesBold(12),
       .tab_index = 3,
       .alignment = center},
      {.kind = K::kCommandButton,
       .name = "cmdCancel",
       .caption = "Cancel",
       .left = 3960,
       .top = 2880,
       .width = 1455,
       .height = 615,
       .font = TimesBold(9.75),
       .tab_index = 4,
       .alignment = center},
  };
  return layout;
}

// The handlers capture this; form_ is a member, so the form and its handlers go away with the
// object.
frmBiologySearch::frmBiologySearch() : form_(host::Forms().CreateForm(Layout())) {
  form_->SetClickHandler("cmdOK", [this] { cmdOK_Click(); });
  form_->SetClickHandler("cmdCancel", [this] { cmdCancel_Click(); });
  form_->SetClickHandler("cmdSetFields", [this] { cmdSetFields_Click(); });
}

// Only one level of grouping is opened: a group inside a group reaches fn as the inner group
// itself. A layer that tests as a group but lacks ICompositeLayer makes As throw Error 13. Counts
// are read once per level, so layers added during the walk are not visited.
template <class Fn>
void frmBiologySearch::WalkLayers(Fn&& fn) {
  const int32_t count = g_pMap->LayerCount();
  for (int32_t i = 0; i < count; ++i) {
    auto layer = g_pMap->Layer(i);
    if (host::Is<host::IGroupLayer>(layer)) {
      auto group = host::As<host::ICompositeLayer>(layer);
      const int32_t members = group->Count();
      for (int32_t j = 0; j < members; ++j) fn(group->Layer(j));
    } else {
      fn(layer);
    }
  }
}

// A layer is listed only when it offers all four interfaces and its table is the origin of a
// relationship class with an exact biorel name. The text returns to the earlier choice only when
// that very object is still listed; otherwise it shows "<None>".
void frmBiologySearch::UpdateLayerList() {
  auto& combo = form_->ComboBox("cmbxSelectLayer");
  combo.Clear();
  combo.AddItem(kNone);
  std::string remembered;
  WalkLayers([&](const host::Ref<host::ILayer>& layer) {
    if (!(host::Is<host::IAttributeTable>(layer) &&
          host::Is<host::IRelationshipClassCollection>(layer) &&
          host::Is<host::IFeatureLayer>(layer) && host::Is<host::ITableSelection>(layer)))
      return;
    if (!HasBioRel(host::As<host::IAttributeTable>(layer)->AttributeTable())) return;
    combo.AddItem(layer->Name());
    if (host::SameObject(layer, g_pSelOrig)) remembered = layer->Name();
  });
  combo.SetText(remembered.empty() ? std::string(kNone) : remembered);
}

void frmBiologySearch::Map(const host::Ref<host::IMap>& map) {
  g_pMap = map;
}

// closedByButton_ is cleared before every show, so only a button press during this run counts.
void frmBiologySearch::Show() {
  closedByButton_ = false;
  form_->ShowModal();
  // The close box runs no handler; it ends the run as Cancel does.
  if (!closedByButton_ && !form_->IsShown()) g_bCancel = true;
}

// An empty enumerator means the table has no origin relationships, which gives false rather than
// an error.
bool frmBiologySearch::HasBioRel(const host::Ref<host::ITable>& table) {
  auto rels = g_pMap->RelationshipClasses(table, host::kRoleOrigin);
  if (!rels) return false;
  rels->Reset();
  for (auto rel = rels->Next(); rel; rel = rels->Next()) {
    if (IsBioRelName(host::As<host::IDataset>(rel)->Name())) return true;
  }
  return false;
}

// The layout sink is re-pointed only when the page layout is a different object, so an unchanged
// layout is not hooked again. The focus map is refreshed on every call, both in the global and
// through the shared dialog instance.
void frmBiologySearch::RefreshDocumentHooks() {
  auto layout = g_pDoc->PageLayout();
  if (!host::SameObject(m_pViewEventsLayout.Watched(), layout)) m_pViewEventsLayout = layout;
  g_pMap = g_pDoc->FocusMap();
  g_frmBiologySearch().Map(g_pMap);
}

void frmBiologySearch::m_pViewEventsLayout_FocusMapChanged() {
  RefreshDocumentHooks();
  g_frmBiologySearch().UpdateLayerList();
}

// Clearing m_bBusy first lets propagation run for the link this OK writes.
void frmBiologySearch::cmdOK_Click() {
  RefreshDocumentHooks();
  m_bBusy = false;
  const auto value = form_->ComboBox("cmbxSelectLayer").Value();
  // An empty combo value and "<None>" both end the dialog as Cancel would.
  if (!value || *value == kNone) {
    g_bCancel = true;
    closedByButton_ = true;
    form_->Close();
    return;
  }
  const std::string chosen = *value;

  // Find the origin and its relationship before changing anything: an OK that cannot make a link
  // leaves the selectable flags, g_bCancel and the link as they were. The last layer bearing the
  // name is the origin.
  host::Ref<host::IAttributeTable> origin;
  WalkLayers([&](const host::Ref<host::ILayer>& layer) {
    if (host::Is<host::IFeatureLayer>(layer) &&
        host::As<host::IFeatureLayer>(layer)->Name() == chosen)
      origin = host::As<host::IAttributeTable>(layer);
  });
  // The list was built from an earlier focus map, or the map's relationships changed since: say
  // so rather than link half a pair. The dialog stays open for another choice or Cancel.
  if (!origin)
    throw host::Error::HostFailure("cmdOK_Click",
                                   "No feature layer named '" + chosen + "' in the focus map");
  auto originTable = origin->AttributeTable();

  host::Ref<host::IRelationshipClass> bioRel;
  host::Ref<host::ITable> destinationTable;
  // The first relationship whose name contains a biorel spelling wins; with two such classes, the
  // one the enumerator yields first decides the destination.
  auto rels = g_pMap->RelationshipClasses(originTable, host::kRoleOrigin);
  if (rels) {
    rels->Reset();
    for (auto rel = rels->Next(); rel; rel = rels->Next()) {
      if (ContainsBioRel(host::As<host::IDataset>(rel)->Name())) {
        bioRel = rel;
        destinationTable = host::As<host::ITable>(rel->DestinationClass());
        break;
      }
    }
  }
  if (!destinationTable)
    throw host::Error::HostFailure(
        "cmdOK_Click", "Layer '" + chosen + "' has no biorel relationship class in the focus map");

  // Every feature layer is touched: each layer with the chosen name becomes selectable and every
  // other one unselectable.
  WalkLayers([&](const host::Ref<host::ILayer>& layer) {
    if (!host::Is<host::IFeatureLayer>(layer)) return;
    auto featureLayer = host::As<host::IFeatureLayer>(layer);
    featureLayer->SetSelectable(featureLayer->Name() == chosen);
  });
  g_pSelOrig = origin;
  // g_bCancel is cleared only here, after both ends are known, so a caller reads success only for
  // a complete link.
  g_bCancel = false;
  g_pBioRel = bioRel;

  // When nothing in the map shows the destination yet, it is added as a new layer or standalone
  // table.
  g_pSelDest = FindOrAddTableInMap(destinationTable);

  // Sinks are re-pointed only to a different object, so repeating the same choice does not hook
  // the same ends again.
  if (!host::SameObject(m_pFLayerSelEventsOrig.Watched(), g_pSelOrig))
    m_pFLayerSelEventsOrig = g_pSelOrig;
  if (!host::SameObject(m_pTabSelEventsDest.Watched(), g_pSelDest))
    m_pTabSelEventsDest = g_pSelDest;

  closedByButton_ = true;
  form_->Close();
}

// A feature class is looked for among feature layers, where the first whose table is the same
// object wins; any other table is looked for among standalone tables. Failing that, a new layer
// named after the dataset, or a new standalone table, is added to the focus map and returned.
host::Ref<host::IAttributeTable> frmBiologySearch::FindOrAddTableInMap(
    const host::Ref<host::ITable>& cls) {
  if (host::Is<host::IFeatureClass>(cls)) {
    host::Ref<host::IAttributeTable> found;
    WalkLayers([&](const host::Ref<host::ILayer>& layer) {
      if (found || !host::Is<host::IFeatureLayer>(layer)) return;
      auto holder = host::As<host::IAttributeTable>(layer);
      if (host::SameObject(holder->AttributeTable(), cls)) found = holder;
    });
    if (found) return found;
    auto layer = host::Objects().NewFeatureLayer();
    layer->SetFeatureClass(host::As<host::IFeatureClass>(cls));
    layer->SetName(host::As<host::IDataset>(cls)->Name());
    g_pMap->AddLayer(layer);
    return host::As<host::IAttributeTable>(layer);
  }

  const int32_t count = g_pMap->StandaloneTableCount();
  for (int32_t i = 0; i < count; ++i) {
    auto holder = host::As<host::IAttributeTable>(g_pMap->StandaloneTable(i));
    if (host::SameObject(holder->AttributeTable(), cls)) return holder;
  }
  auto table = host::Objects().NewStandaloneTable();
  table->SetTable(cls);
  g_pMap->AddStandaloneTable(table);
  return host::As<host::IAttributeTable>(table);
}

void frmBiologySearch::cmdCancel_Click() {
  g_bCancel = true;
  closedByButton_ = true;
  form_->Close();
}

// Fields are loaded first, so the field dialog opens with its boxes already set from the table.
void frmBiologySearch::cmdSetFields_Click() {
  LoadBiofileFields();
  g_frmTblPropPg().ShowDialog();
}

// m_pBiofileTable is overwritten even by an empty result. With no table nothing else changes, so
// g_sFieldVisSaved and the boxes keep their earlier state.
void frmBiologySearch::LoadBiofileFields() {
  auto table = FieldVisibility::FindBiofileTable();
  m_pBiofileTable = table;
  if (!table) return;

  auto fields = host::As<host::ITableFields>(table);
  const int32_t count = fields->FieldCount();
  // One character per field, all starting as 'N'. A visible field at position p sets character p -
  // 1 to 'Y', so a 5-field table gets "NNNNNN", and a visible field at 3 makes it "NNYNNN".
  g_sFieldVisSaved.assign(static_cast<std::size_t>(count) + 1, 'N');
  auto& dialog = g_frmTblPropPg();
  for (const auto& entry : BiofileCatalogue::kEntries) {
    auto& box = dialog.Form().CheckBox(std::string(entry.box));
    const int32_t p = fields->FindField(std::string(entry.field));
    // A field the table lacks is shown as unchecked; position 0 has no character to mark.
    if (p >= 0 && fields->FieldInfo(p)->Visible()) {
      box.SetValue(true);
      if (p >= 1) g_sFieldVisSaved[static_cast<std::size_t>(p) - 1] = 'Y';
    } else {
      box.SetValue(false);
    }
  }
}

void frmBiologySearch::m_pFLayerSelEventsOrig_FeatureLayerSelectionChanged() {
  PropagateSelection(g_pSelOrig, g_pSelDest);
}

void frmBiologySearch::m_pTabSelEventsDest_SelectionChanged() {
  PropagateSelection(g_pSelDest, g_pSelOrig);
}

// A change raised while m_bBusy is set returns at once, so the set written to `to` does not flow
// back into `from`. The related set is computed before the guard is taken.
void frmBiologySearch::PropagateSelection(host::Ref<host::IAttributeTable>& from,
                                          host::Ref<host::IAttributeTable>& to) {
  if (m_bBusy) return;
  auto sourceSelection = host::As<host::ITableSelection>(from)->SelectionSet();
  auto targetTable = host::As<host::IDisplayTable>(to)->DisplayTable();
  auto newSelection = GetRelatedSelection(sourceSelection, targetTable);

  Propagation::BusyGuard busy(m_bBusy);
  // Only a feature-layer target gets the redraws around the set; a standalone table gets the set
  // alone.
  if (host::Is<host::IFeatureLayer>(to)) {
    Propagation::RedrawSelection(g_pMap);
    host::As<host::ITableSelection>(to)->SetSelectionSet(newSelection);
    Propagation::RedrawSelection(g_pMap);
  } else {
    host::As<host::ITableSelection>(to)->SetSelectionSet(newSelection);
  }
}

// Relates through g_pBioRel as the last successful OK wrote it.
host::Ref<host::ISelectionSet> frmBiologySearch::GetRelatedSelection(
    const host::Ref<host::ISelectionSet>& sourceSelection,
    const host::Ref<host::ITable>& targetTable) {
  return Propagation::RelatedSelection(g_pBioRel, sourceSelection, targetTable);
}
