// "Biology Search": lists the biology layers of the focus map; OK writes the selection link.
#pragma once

#include <memory>
#include <string>

#include "host/host.h"

class frmBiologySearch {
 public:
  frmBiologySearch();
  frmBiologySearch(const frmBiologySearch&) = delete;
  frmBiologySearch& operator=(const frmBiologySearch&) = delete;

  static host::FormLayout Layout();
  host::IForm& Form() { return *form_; }

  // Rebuilds the list: "<None>", then the biology layers of the focus map in walk order.
  void UpdateLayerList();
  // Write-only property: stores the map as the shared focus map.
  void Map(const host::Ref<host::IMap>& map);
  // Shows the dialog modally. Closing it with the window's close box counts as Cancel.
  void Show();

  void cmdOK_Click();
  void cmdCancel_Click();
  void cmdSetFields_Click();

  // Reads the table's field visibility into the field dialog and the saved-visibility string.
  void LoadBiofileFields();

  bool m_bBusy = false;

 private:
  bool HasBioRel(const host::Ref<host::ITable>& table);
  void RefreshDocumentHooks();
  host::Ref<host::IAttributeTable> FindOrAddTableInMap(const host::Ref<host::ITable>& cls);
  void PropagateSelection(host::Ref<host::IAttributeTable>& from,
                          host::Ref<host::IAttributeTable>& to);
  host::Ref<host::ISelectionSet> GetRelatedSelection(
      const host::Ref<host::ISelectionSet>& sourceSelection,
      const host::Ref<host::ITable>& targetTable);
  // Calls fn with each layer of the focus map in walk order: top-level layers, and in place of a
  // group layer its direct members.
  template <class Fn>
  void WalkLayers(Fn&& fn);

  void m_pViewEventsLayout_FocusMapChanged();
  void m_pFLayerSelEventsOrig_FeatureLayerSelectionChanged();
  void m_pTabSelEventsDest_SelectionChanged();

  std::unique_ptr<host::IForm> form_;
  bool closedByButton_ = false;
  host::Ref<host::IStandaloneTable> m_pBiofileTable;

  host::Sink<host::ActiveViewEvents> m_pViewEventsLayout{
      {.FocusMapChanged = [this] { m_pViewEventsLayout_FocusMapChanged(); }}};
  host::Sink<host::FeatureLayerSelectionEvents> m_pFLayerSelEventsOrig{
      {.FeatureLayerSelectionChanged = [this] {
        m_pFLayerSelEventsOrig_FeatureLayerSelectionChanged();
      }}};
  host::Sink<host::TableSelectionEvents> m_pTabSelEventsDest{
      {.SelectionChanged = [this] { m_pTabSelEventsDest_SelectionChanged(); }}};
};
