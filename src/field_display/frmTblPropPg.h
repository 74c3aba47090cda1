// "Biofile Display Properties": one check box per catalogue field, five group buttons, OK and
// Cancel. Also answers the host's property-page interface with fixed, empty values.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/host.h"

class frmTblPropPg : public host::IComPropertyPage {
 public:
  frmTblPropPg();
  frmTblPropPg(const frmTblPropPg&) = delete;
  frmTblPropPg& operator=(const frmTblPropPg&) = delete;

  static host::FormLayout Layout();
  host::IForm& Form() { return *form_; }
  // Shows the dialog modally. Its window's close box runs neither OK's nor Cancel's work: the
  // boxes go back to what they were when the dialog opened, and the table is left alone. Cancel
  // puts both the table and the boxes back as they were when the dialog opened.
  void ShowDialog();

  void btnAllGeneral_Click();
  void btnAllStatus_Click();
  void btnAllMonths_Click();
  void btnLifeStages_Click();
  void btnClrAll_Click();
  void cmdOK_Click();
  void cmdCancel_Click();

  void ApplyBiofileFields();

  // IComPropertyPage: every member succeeds at once and keeps nothing.
  host::HResult PutTitle(const std::string& title) noexcept override;
  host::HResult GetTitle(std::string* title) noexcept override;
  host::HResult PutPriority(int32_t priority) noexcept override;
  host::HResult GetPriority(int32_t* priority) noexcept override;
  host::HResult GetWidth(int32_t* width) noexcept override;
  host::HResult GetHeight(int32_t* height) noexcept override;
  host::HResult PutPageSite(const host::Ref<host::Object>& site) noexcept override;
  host::HResult GetIsPageDirty(bool* dirty) noexcept override;
  host::HResult GetHelpFile(std::string* file) noexcept override;
  host::HResult GetHelpContextID(int32_t control_id, int32_t* context) noexcept override;
  host::HResult Activate(int64_t* window) noexcept override;
  host::HResult Deactivate() noexcept override;
  host::HResult Applies(const host::Ref<host::Object>& objects, bool* applies) noexcept override;
  host::HResult SetObjects(const host::Ref<host::Object>& objects) noexcept override;
  host::HResult Show() noexcept override;
  host::HResult Hide() noexcept override;
  host::HResult Apply() noexcept override;
  host::HResult Cancel() noexcept override;

 private:
  void CheckBoxes(std::initializer_list<const char*> boxes);
  void Unselect(const char* button);
  void RestoreOpenedBoxes();

  std::unique_ptr<host::IForm> form_;
  bool closedByButton_ = false;
  std::vector<bool> openedBoxes_;
  // Kept by ApplyBiofileFields between runs; Cancel restores onto m_pBiofileTable.
  host::Ref<host::IStandaloneTable> m_pBiofileTable;
  host::Ref<host::ITableWindow> m_pTableWindow;
};
