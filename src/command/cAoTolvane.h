// The command the host creates: it shows the Biology Search dialog and keeps the chosen biology
// layer and its related table selected in step.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "host/host.h"

// The default interface: hidden, with no members of its own.
class _cAoTolvane : public virtual host::Object {};

class cAoTolvane : public _cAoTolvane, public host::ICommand {
 public:
  cAoTolvane();
  ~cAoTolvane() override;
  cAoTolvane(const cAoTolvane&) = delete;
  cAoTolvane& operator=(const cAoTolvane&) = delete;

  // ICommand as the host calls it: status codes, nothing thrown.
  host::HResult GetEnabled(bool* value) noexcept override;
  host::HResult GetChecked(bool* value) noexcept override;
  host::HResult GetName(std::string* value) noexcept override;
  host::HResult GetCaption(std::string* value) noexcept override;
  host::HResult GetTooltip(std::string* value) noexcept override;
  host::HResult GetMessage(std::string* value) noexcept override;
  host::HResult GetHelpFile(std::string* value) noexcept override;
  host::HResult GetHelpContextID(int32_t* value) noexcept override;
  host::HResult GetBitmap(int32_t* value) noexcept override;
  host::HResult GetCategory(std::string* value) noexcept override;
  host::HResult OnCreate(const host::Ref<host::Object>& hook) noexcept override;
  host::HResult OnClick() noexcept override;

  // The trapping members: each reports its own failures and returns normally.
  bool ICommand_Enabled();
  bool ICommand_Checked();
  std::string ICommand_Name();
  std::string ICommand_Caption();
  std::string ICommand_Tooltip();
  std::string ICommand_Message();
  std::string ICommand_HelpFile();
  int32_t ICommand_HelpContextID();
  int32_t ICommand_Bitmap();
  std::string ICommand_Category();
  void ICommand_OnCreate(const host::Ref<host::Object>& hook);
  void ICommand_OnClick();

  // Objects of the library alive now (command objects and handed-out class factories).
  static std::atomic<int32_t>& LiveObjects();

  bool BusyForTesting() const { return m_bBusy; }

 private:
  void SetupSelectionLink();
  void DisconnectSelectionEvents();
  void PropagateSelection(host::Ref<host::IAttributeTable>& from,
                          host::Ref<host::IAttributeTable>& to);
  host::Ref<host::ISelectionSet> GetRelatedSelection(
      const host::Ref<host::ISelectionSet>& sourceSelection,
      const host::Ref<host::ITable>& targetTable);
  void ApplyBiofileFields();

  void m_pFLayerSelEventsOrig_FeatureLayerSelectionChanged();
  void m_pTabSelEventsOrig_SelectionChanged();
  void m_pFLayerSelEventsDest_FeatureLayerSelectionChanged();
  void m_pTabSelEventsDest_SelectionChanged();
  void m_pSelectionEvents_SelectionChanged();

  host::Ref<host::IPicture> m_pBitmap;
  host::Ref<host::IApplication> m_pApp;
  bool m_bBusy = false;

  // Working references of ApplyBiofileFields, kept between runs.
  host::Ref<host::IStandaloneTable> m_pBiofileTable;
  host::Ref<host::ITableWindow> m_pTableWindow;

  host::Sink<host::TableSelectionEvents> m_pTabSelEventsOrig{
      {.SelectionChanged = [this] { m_pTabSelEventsOrig_SelectionChanged(); }}};
  host::Sink<host::FeatureLayerSelectionEvents> m_pFLayerSelEventsOrig{
      {.FeatureLayerSelectionChanged = [this] {
        m_pFLayerSelEventsOrig_FeatureLayerSelectionChanged();
      }}};
  host::Sink<host::TableSelectionEvents> m_pTabSelEventsDest{
      {.SelectionChanged = [this] { m_pTabSelEventsDest_SelectionChanged(); }}};
  host::Sink<host::FeatureLayerSelectionEvents> m_pFLayerSelEventsDest{
      {.FeatureLayerSelectionChanged = [this] {
        m_pFLayerSelEventsDest_FeatureLayerSelectionChanged();
      }}};
  host::Sink<host::ActiveViewEvents> m_pSelectionEvents{
      {.SelectionChanged = [this] { m_pSelectionEvents_SelectionChanged(); }}};
};
