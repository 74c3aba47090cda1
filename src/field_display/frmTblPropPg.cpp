/*
 * Builds the "Biofile Display Properties" form from a computed layout, wires its buttons and
 * carries out their work. Group buttons check sets of boxes, OK applies the checked fields to the
 * biofile table window, and Cancel restores the saved field visibility and the boxes. ShowDialog
 * records the box values before the modal run, and closedByButton_ tells it afterwards whether OK
 * or Cancel ended the run.
 */
#include "field_display/frmTblPropPg.h"

#include <vector>

#include "command/modGlobals.h"
#include "field_display/BiofileCatalogue.h"
#include "field_display/FieldVisibility.h"

using namespace modGlobals;

namespace {

host::FontSpec Tahoma(double points, bool bold = false, bool italic = false) {
  return {"Tahoma", points, bold, italic};
}

struct Column {
  int32_t left;
  int32_t width;
};
// The columns sit 120 apart: the left spans 120 to 2640, the middle 2760 to 5280 and the right
// 5400 to 7980, leaving 120 before the 8100 client width.
constexpr Column kLeftColumn{120, 2520};
constexpr Column kMiddleColumn{2760, 2520};
constexpr Column kRightColumn{5400, 2580};
constexpr int32_t kRow = 255;
constexpr int32_t kHeadingHeight = 255;
constexpr int32_t kButtonHeight = 315;

// Keyboard focus order of the focusable controls; the headings come after them.
constexpr const char* kTabOrder[] = {
    "bxElement",     "bxSubelement", "bxGen_Spec",    "bxT_E",        "bxS_F",
    "bxNHP",         "bxConc",       "bxDatePub",     "bxJan",        "bxSeasonalitySum",
    "bxFeb",         "bxMar",        "bxApr",         "bxMay",        "bxJun",
    "bxJul",         "bxAug",        "bxSep",         "bxOct",        "bxNov",
    "bxDec",         "bxBreed1",     "bxBreed2",      "bxBreed3",     "bxBreed4",
    "bxBreed5",      "bxRARNUM",     "bxGSource",     "bxSSource",    "bxBreed",
    "cmdOK",         "cmdCancel",    "btnAllGeneral", "btnAllStatus", "btnAllMonths",
    "btnLifeStages", "btnClrAll",    "bxName",        "Label1",       "Label2",
    "Label3",        "Label4",       "Label5"};

// Gives a name's position in kTabOrder, so bxElement gets 0 and Label5 gets 42; a name not in the
// list gets 43, one past the last.
int32_t TabIndex(const std::string& name) {
  int32_t i = 0;
  for (const char* n : kTabOrder) {
    if (name == n) return i;
    ++i;
  }
  return i;
}

// Linear search by box name; a name not in the catalogue yields an empty caption.
std::string CaptionOf(std::string_view box) {
  for (const auto& e : BiofileCatalogue::kEntries)
    if (e.box == box) return std::string(e.caption);
  return {};
}

bool StartStateOf(std::string_view box) {
  for (const auto& e : BiofileCatalogue::kEntries)
    if (e.box == box) return e.checkedAtStart;
  return false;
}

class LayoutWriter {
 public:
  explicit LayoutWriter(host::FormLayout& layout) : layout_(layout) {}

  void Add(host::ControlKind kind, const std::string& name, const std::string& caption,
           int32_t left, int32_t top, int32_t width, int32_t height, host::FontSpec font,
           host::Alignment align = host::Alignment::kLeft) {
    // Only check boxes get a start value, taken from checkedAtStart; the && keeps StartStateOf
    // from running for any other kind.
    host::ControlLayout c{
        .kind = kind,
        .name = name,
        .caption = caption,
        .left = left,
        .top = top,
        .width = width,
        .height = height,
        .font = std::move(font),
        .tab_index = TabIndex(name),
        .initial_value = kind == host::ControlKind::kCheckBox && StartStateOf(name),
        .alignment = align};
    layout_.controls.push_back(std::move(c));
  }

  // A heading, its boxes top to bottom, and optionally a group button under them; returns the
  // top of what comes next in the column.
  int32_t Group(Column col, int32_t top, const char* label, const std::string& heading,
                std::initializer_list<const char*> boxes, const char* button = nullptr,
                const char* button_caption = nullptr) {
    // For the left column's first group at top 120, the boxes start at 120 + 255 + 45 = 420 and
    // six one-line boxes end at 1950. The button fills 2010 to 2325, and 2325 + 120 = 2445 is
    // returned for the Status group.
    Add(host::ControlKind::kLabel, label, heading, col.left, top, col.width, kHeadingHeight,
        Tahoma(9, true, true));
    top += kHeadingHeight + 45;
    for (const char* box : boxes) {
      const std::string caption = CaptionOf(box);
      // A caption holding a line break (in the catalogue only the NHP one) gets a box 2 * 255 - 30
      // = 480 tall instead of 255.
      const bool two_lines = caption.find("\r\n") != std::string::npos;
      const int32_t h = two_lines ? 2 * kRow - 30 : kRow;
      Add(host::ControlKind::kCheckBox, box, caption, col.left, top, col.width, h, Tahoma(7.8));
      top += h;
    }
    if (button) {
      top += 60;
      Add(host::ControlKind::kOptionButton, button, button_caption, col.left, top, col.width,
          kButtonHeight, Tahoma(7.8, true));
      top += kButtonHeight;
    }
    return top + 120;
  }

 private:
  host::FormLayout& layout_;
};

}  // namespace

host::FormLayout frmTblPropPg::Layout() {
  host::FormLayout layout;
  layout.name = "frmTblPropPg";
  layout.caption = "Biofile Display Properties";
  layout.client_width = 8100;
  layout.client_height = 5430;
  LayoutWriter w(layout);
  namespace cat = BiofileCatalogue;

  int32_t top =
      w.Group(kLeftColumn, 120, "Label1", std::string(cat::kGeneral),
              {"bxElement", "bxSubelement", "bxName", "bxGen_Spec", "bxConc", "bxSeasonalitySum"},
              "btnAllGeneral", "Select All General Info");
  w.Group(kLeftColumn, top, "Label2", std::string(cat::kStatus),
          {"bxT_E", "bxS_F", "bxNHP", "bxDatePub"}, "btnAllStatus", "Select all status fields");

  // The middle column's return value is not needed: its button ends at 3855, and the Clear All
  // button below starts at 4080.
  w.Group(kMiddleColumn, 120, "Label3", std::string(cat::kMonthly),
          {"bxJan", "bxFeb", "bxMar", "bxApr", "bxMay", "bxJun", "bxJul", "bxAug", "bxSep", "bxOct",
           "bxNov", "bxDec"},
          "btnAllMonths", "Select all months");

  // The right column chains like the left: Life Stage ends at 2190, where the Links heading
  // starts.
  top = w.Group(kRightColumn, 120, "Label4", std::string(cat::kLifeStage),
                {"bxBreed1", "bxBreed2", "bxBreed3", "bxBreed4", "bxBreed5"}, "btnLifeStages",
                "Select all life stages");
  w.Group(kRightColumn, top, "Label5", std::string(cat::kLinks),
          {"bxRARNUM", "bxGSource", "bxSSource", "bxBreed"});

  // Below the middle and right columns.
  w.Add(host::ControlKind::kOptionButton, "btnClrAll", "Clear All Checkboxes", 3480, 4080, 3600,
        375, Tahoma(9, true));
  w.Add(host::ControlKind::kCommandButton, "cmdOK", "OK", 3840, 4680, 1335, 495, Tahoma(10.8, true),
        host::Alignment::kCenter);
  w.Add(host::ControlKind::kCommandButton, "cmdCancel", "Cancel", 5400, 4680, 1335, 495,
        Tahoma(10.2), host::Alignment::kCenter);
  return layout;
}

// The form is created from Layout() before any handler is set; each handler captures this and
// calls the matching member.
frmTblPropPg::frmTblPropPg() : form_(host::Forms().CreateForm(Layout())) {
  form_->SetClickHandler("btnAllGeneral", [this] { btnAllGeneral_Click(); });
  form_->SetClickHandler("btnAllStatus", [this] { btnAllStatus_Click(); });
  form_->SetClickHandler("btnAllMonths", [this] { btnAllMonths_Click(); });
  form_->SetClickHandler("btnLifeStages", [this] { btnLifeStages_Click(); });
  form_->SetClickHandler("btnClrAll", [this] { btnClrAll_Click(); });
  form_->SetClickHandler("cmdOK", [this] { cmdOK_Click(); });
  form_->SetClickHandler("cmdCancel", [this] { cmdCancel_Click(); });
}

void frmTblPropPg::ShowDialog() {
  // Values are taken in catalogue order, the order RestoreOpenedBoxes and cmdCancel_Click also
  // walk, so index k matches entry k.
  openedBoxes_.clear();
  for (const auto& e : BiofileCatalogue::kEntries)
    openedBoxes_.push_back(form_->CheckBox(std::string(e.box)).Value());
  // Reset for each showing; only OK and Cancel set it, and both do so before hiding the form.
  closedByButton_ = false;
  form_->ShowModal();
  // If a button ended the run, or the form is still shown, the boxes stay as they are. Otherwise
  // the window was closed another way, and the opening values go back.
  if (closedByButton_ || form_->IsShown()) return;
  RestoreOpenedBoxes();
}

void frmTblPropPg::RestoreOpenedBoxes() {
  // Does nothing unless ShowDialog has recorded one value per catalogue entry.
  if (openedBoxes_.size() != BiofileCatalogue::kEntries.size()) return;
  std::size_t i = 0;
  for (const auto& e : BiofileCatalogue::kEntries)
    form_->CheckBox(std::string(e.box)).SetValue(openedBoxes_[i++]);
}

void frmTblPropPg::CheckBoxes(std::initializer_list<const char*> boxes) {
  // Only sets boxes and never clears them, so boxes already checked stay checked.
  for (const char* box : boxes) form_->CheckBox(box).SetValue(true);
}

void frmTblPropPg::Unselect(const char* button) {
  // Each group button clears its own option button after its work, so it does not stay selected.
  form_->OptionButton(button).SetValue(false);
}

void frmTblPropPg::btnAllGeneral_Click() {
  // Besides the General boxes, this also checks the two Status boxes bxT_E and bxS_F.
  CheckBoxes({"bxElement", "bxSubelement", "bxGen_Spec", "bxSeasonalitySum", "bxConc", "bxT_E",
              "bxS_F", "bxName"});
  Unselect("btnAllGeneral");
}

void frmTblPropPg::btnAllStatus_Click() {
  CheckBoxes({"bxT_E", "bxS_F", "bxNHP", "bxDatePub"});
  Unselect("btnAllStatus");
}

void frmTblPropPg::btnAllMonths_Click() {
  CheckBoxes({"bxJan", "bxFeb", "bxMar", "bxApr", "bxMay", "bxJun", "bxJul", "bxAug", "bxSep",
              "bxOct", "bxNov", "bxDec"});
  Unselect("btnAllMonths");
}

void frmTblPropPg::btnLifeStages_Click() {
  CheckBoxes({"bxBreed1", "bxBreed2", "bxBreed3", "bxBreed4", "bxBreed5"});
  Unselect("btnLifeStages");
}

void frmTblPropPg::btnClrAll_Click() {
  for (const auto& e : BiofileCatalogue::kEntries)
    form_->CheckBox(std::string(e.box)).SetValue(false);
  Unselect("btnClrAll");
}

void frmTblPropPg::cmdOK_Click() {
  // Set before Hide, so ShowDialog sees that a button ended the run and keeps the boxes; the
  // fields are then applied with the form already hidden.
  closedByButton_ = true;
  form_->Hide();
  ApplyBiofileFields();
}

void frmTblPropPg::cmdCancel_Click() {
  // While the Cancel button's value is set, ApplyBiofileFields only looks up the table and stores
  // it in m_pBiofileTable. It leaves the window and fields unchanged, but still shows the
  // missing-table message when there is no biofile.
  ApplyBiofileFields();
  if (m_pBiofileTable) {
    auto fields = host::As<host::ITableFields>(m_pBiofileTable);
    const int32_t n = fields->FieldCount();
    const std::string& saved = g_sFieldVisSaved;
    // Field i reads character i - 1 and shows only on 'Y'. With "YN" and four fields, field 1
    // shows, field 2 hides, and field 3 hides because 3 lies past the string's end.
    const auto savedShown = [&saved](int32_t i) {
      return static_cast<std::size_t>(i) <= saved.size() &&
             saved[static_cast<std::size_t>(i) - 1] == 'Y';
    };
    // The loop starts at 1, so field 0 keeps its current visibility.
    for (int32_t i = 1; i < n; ++i) fields->FieldInfo(i)->SetVisible(savedShown(i));
    // The boxes go back too, or the cancelled choice would return at the next apply. Position 0
    // has no character in the saved string: its box goes back to how the dialog opened it.
    const bool opened = openedBoxes_.size() == BiofileCatalogue::kEntries.size();
    std::size_t k = 0;
    for (const auto& e : BiofileCatalogue::kEntries) {
      const int32_t p = fields->FindField(std::string(e.field));
      // A field the table lacks has a negative position, so its box ends unchecked.
      const bool shown =
          p == 0 ? (opened ? static_cast<bool>(openedBoxes_[k]) : fields->FieldInfo(0)->Visible())
                 : p > 0 && savedShown(p);
      form_->CheckBox(std::string(e.box)).SetValue(shown);
      ++k;
    }
  } else {
    // No table to put the saved visibility back on; the boxes still drop the cancelled choice.
    RestoreOpenedBoxes();
  }
  closedByButton_ = true;
  form_->Hide();
}

// The dialog's own copy: it shows the window before and after applying the fields and leaves
// show-selected off, where the command's copy applies first and ends on the selected records.
void frmTblPropPg::ApplyBiofileFields() {
  // A missing table leaves m_pBiofileTable empty, which sends cmdCancel_Click to
  // RestoreOpenedBoxes.
  auto table = FieldVisibility::FindBiofileTable();
  m_pBiofileTable = table;
  if (!table) return;
  if (form_->CommandButton("cmdCancel").Value()) return;

  // The new window object is used first to search for an open window on this table; it is kept and
  // set up only when none is found.
  auto window = host::Objects().NewTableWindow();
  auto existing = window->FindViaStandaloneTable(table);
  if (!existing) {
    m_pTableWindow = window;
    window->SetStandaloneTable(table);
    window->SetTableSelectionAction(2);
    window->SetShowSelected(false);
    window->SetShowAliasNamesInColumnHeadings(true);
    window->SetApplication(g_pApp);
  } else {
    m_pTableWindow = existing;
    existing->SetShowSelected(false);
  }
  // The window is shown if hidden and refreshed otherwise, both before and after the visibility
  // change, so it is up while fields change and redrawn afterwards.
  if (!m_pTableWindow->IsVisible()) {
    m_pTableWindow->Show(true);
  } else {
    m_pTableWindow->Refresh();
  }

  FieldVisibility::ShowCheckedFieldsOnly(table);

  if (!m_pTableWindow->IsVisible()) {
    m_pTableWindow->Show(true);
  } else {
    m_pTableWindow->Refresh();
  }
}

// These members write an empty, zero or false value only through a non-null pointer and return kOk
// either way; Applies answers false for any object.
host::HResult frmTblPropPg::PutTitle(const std::string&) noexcept {
  return host::kOk;
}
host::HResult frmTblPropPg::GetTitle(std::string* title) noexcept {
  if (title) title->clear();
  return host::kOk;
}
host::HResult frmTblPropPg::PutPriority(int32_t) noexcept {
  return host::kOk;
}
host::HResult frmTblPropPg::GetPriority(int32_t* priority) noexcept {
  if (priority) *priority = 0;
  return host::kOk;
}
host::HResult frmTblPropPg::GetWidth(int32_t* width) noexcept {
  if (width) *width = 0;
  return host::kOk;
}
host::HResult frmTblPropPg::GetHeight(int32_t* height) noexcept {
  if (height) *height = 0;
  return host::kOk;
}
host::HResult frmTblPropPg::PutPageSite(const host::Ref<host::Object>&) noexcept {
  return host::kOk;
}
host::HResult frmTblPropPg::GetIsPageDirty(bool* dirty) noexcept {
  if (dirty) *dirty = false;
  return host::kOk;
}
host::HResult frmTblPropPg::GetHelpFile(std::string* file) noexcept {
  if (file) file->clear();
  return host::kOk;
}
host::HResult frmTblPropPg::GetHelpContextID(int32_t, int32_t* context) noexcept {
  if (context) *context = 0;
  return host::kOk;
}
host::HResult frmTblPropPg::Activate(int64_t* window) noexcept {
  if (window) *window = 0;
  return host::kOk;
}
host::HResult frmTblPropPg::Deactivate() noexcept {
  return host::kOk;
}
host::HResult frmTblPropPg::Applies(const host::Ref<host::Object>&, bool* applies) noexcept {
  if (applies) *applies = false;
  return host::kOk;
}
host::HResult frmTblPropPg::SetObjects(const host::Ref<host::Object>&) noexcept {
  return host::kOk;
}
host::HResult frmTblPropPg::Show() noexcept {
  return host::kOk;
}
host::HResult frmTblPropPg::Hide() noexcept {
  return host::kOk;
}
host::HResult frmTblPropPg::Apply() noexcept {
  return host::kOk;
}
host::HResult frmTblPropPg::Cancel() noexcept {
  return host::kOk;
}
