/*
 * A command the host loads as a toolbar button; it links the selections of two tables or layers
 * through a relationship. The host calls the noexcept Get*, OnCreate and OnClick members, and each
 * one forwards to an ICommand_* member whose body runs inside Trap. Trap reports any failure
 * through ErrorHandling and returns a default, while Status turns whatever still escapes into a
 * status code. OnCreate stores the application and document in the modGlobals shared state.
 * OnClick runs the biology search dialog, which fills the shared origin, destination and
 * relationship and then hooks their selection events. From then on, each selection change is
 * copied to the other side and the biofile table window is shown with its checked fields.
 */
#include "command/cAoTolvane.h"

#include <exception>
#include <utility>

#include "command/Propagation.h"
#include "command/Resources.h"
#include "command/modGlobals.h"
#include "errors/ErrorHandling.h"
#include "field_display/FieldVisibility.h"
#include "search_dialog/frmBiologySearch.h"

using namespace modGlobals;

namespace {

// While this sibling query command is the current tool, selections are not carried across.
constexpr const char* kSiblingTool = "ArcObjects Tools_cAoMarrowby";

// The error tail of a trapping member: report as top procedure, then return normally.
template <class R, class Body>
R Trap(const char* name_text, R initial, Body&& body) {
  // result starts as initial, so a failing body returns the default. For example, ICommand_Bitmap
  // gives 0 when the bitmap handle cannot be read.
  R result = std::move(initial);
  try {
    result = body();
  } catch (const host::Error& e) {
    ErrorHandling::HandleError(true, ErrorHandling::ProcedureText(name_text), e.Number(),
                               e.Source(), e.Description(), ErrorHandling::kStyleCallStack);
  } catch (const std::exception& e) {
    ErrorHandling::HandleError(true, ErrorHandling::ProcedureText(name_text), host::err::kFail,
                               "tolvane", e.what(), ErrorHandling::kStyleCallStack);
  } catch (...) {
    ErrorHandling::HandleError(true, ErrorHandling::ProcedureText(name_text), host::err::kFail,
                               "tolvane", "an exception of unknown type",
                               ErrorHandling::kStyleCallStack);
  }
  return result;
}

// What a member the host calls returns: success, or the failure of the error handler itself.
template <class Fn>
host::HResult Status(Fn&& fn) noexcept {
  // Trap already reports failures from the ICommand_* bodies, so only a failure of that reporting
  // itself reaches these catch blocks.
  try {
    fn();
    return host::kOk;
  } catch (const host::Error& e) {
    return e.Number() < 0 ? e.Number() : host::err::kFail;
  } catch (...) {
    return host::kUnexpected;
  }
}

// A null out returns kPointerInvalid before fn runs at all.
template <class T, class Fn>
host::HResult Get(T* out, Fn&& fn) noexcept {
  if (!out) return host::kPointerInvalid;
  return Status([&] { *out = fn(); });
}

}  // namespace

// A function-local static shared by every instance and by the factory. DllCanUnloadNow reads it to
// decide whether the library may unload.
std::atomic<int32_t>& cAoTolvane::LiveObjects() {
  static std::atomic<int32_t> count{0};
  return count;
}

// The link globals are shared module state, so a new instance begins with no origin, destination
// or relationship.
cAoTolvane::cAoTolvane() {
  m_pBitmap = host::Objects().NewPictureFromBitmap(Resources::Bitmap101());
  g_pSelOrig = nullptr;
  g_pSelDest = nullptr;
  g_pBioRel = nullptr;
  ++LiveObjects();
}

// The count is lowered first, so it drops even when the releasing steps below throw.
cAoTolvane::~cAoTolvane() {
  --LiveObjects();
  try {
    DisconnectSelectionEvents();
    g_pSelOrig = nullptr;
    g_pSelDest = nullptr;
    g_pBioRel = nullptr;
    m_pBitmap = nullptr;
    g_pApp = nullptr;
  } catch (...) {
    // Termination has nowhere to report to; what could be released is released.
  }
}

host::HResult cAoTolvane::GetEnabled(bool* v) noexcept {
  return Get(v, [&] { return ICommand_Enabled(); });
}
host::HResult cAoTolvane::GetChecked(bool* v) noexcept {
  return Get(v, [&] { return ICommand_Checked(); });
}
host::HResult cAoTolvane::GetName(std::string* v) noexcept {
  return Get(v, [&] { return ICommand_Name(); });
}
host::HResult cAoTolvane::GetCaption(std::string* v) noexcept {
  return Get(v, [&] { return ICommand_Caption(); });
}
host::HResult cAoTolvane::GetTooltip(std::string* v) noexcept {
  return Get(v, [&] { return ICommand_Tooltip(); });
}
host::HResult cAoTolvane::GetMessage(std::string* v) noexcept {
  return Get(v, [&] { return ICommand_Message(); });
}
host::HResult cAoTolvane::GetHelpFile(std::string* v) noexcept {
  return Get(v, [&] { return ICommand_HelpFile(); });
}
host::HResult cAoTolvane::GetHelpContextID(int32_t* v) noexcept {
  return Get(v, [&] { return ICommand_HelpContextID(); });
}
host::HResult cAoTolvane::GetBitmap(int32_t* v) noexcept {
  return Get(v, [&] { return ICommand_Bitmap(); });
}
host::HResult cAoTolvane::GetCategory(std::string* v) noexcept {
  return Get(v, [&] { return ICommand_Category(); });
}
host::HResult cAoTolvane::OnCreate(const host::Ref<host::Object>& hook) noexcept {
  return Status([&] { ICommand_OnCreate(hook); });
}
host::HResult cAoTolvane::OnClick() noexcept {
  return Status([&] { ICommand_OnClick(); });
}

bool cAoTolvane::ICommand_Enabled() {
  return Trap("ICommand_Enabled ", false, [] { return true; });
}

bool cAoTolvane::ICommand_Checked() {
  return Trap("ICommand_Checked ", false, [] { return false; });
}

std::string cAoTolvane::ICommand_Name() {
  return Trap("ICommand_Name ", std::string(),
              [] { return std::string("ArcObjects Tools_cAoTolvane"); });
}

std::string cAoTolvane::ICommand_Caption() {
  return Trap("ICommand_Caption ", std::string(),
              [] { return std::string("Select Biology Layer to Query by Location"); });
}

std::string cAoTolvane::ICommand_Tooltip() {
  return Trap("ICommand_Tooltip ", std::string(),
              [] { return std::string("Select a Biology Layer to Query by Location"); });
}

std::string cAoTolvane::ICommand_Message() {
  return Trap("ICommand_Message ", std::string(),
              [] { return std::string("Select a Biology Layer to Query by Location"); });
}

std::string cAoTolvane::ICommand_HelpFile() {
  return Trap("ICommand_HelpFile ", std::string(), [] { return std::string(); });
}

int32_t cAoTolvane::ICommand_HelpContextID() {
  return Trap("ICommand_HelpContextID ", int32_t{0}, [] { return int32_t{0}; });
}

int32_t cAoTolvane::ICommand_Bitmap() {
  return Trap("ICommand_Bitmap ", int32_t{0}, [this] { return m_pBitmap->Handle(); });
}

std::string cAoTolvane::ICommand_Category() {
  return Trap("ICommand_Category ", std::string(), [] { return std::string("ArcObjects Tools"); });
}

// g_pApp is replaced only when the hook is an IMxApplication. Otherwise the document is read from
// whatever g_pApp already holds, and a failure there is reported by Trap.
void cAoTolvane::ICommand_OnCreate(const host::Ref<host::Object>& hook) {
  Trap("ICommand_OnCreate ", 0, [&] {
    if (host::Is<host::IMxApplication>(hook)) g_pApp = host::As<host::IApplication>(hook);
    g_pDoc = host::As<host::IMxDocument>(g_pApp->Document());
    m_pApp = g_pApp;
    return 0;
  });
}

// The focus map is read again on every click, so the link follows the map that is current at that
// moment.
void cAoTolvane::ICommand_OnClick() {
  Trap("ICommand_OnClick ", 0, [&] {
    g_pMap = g_pDoc->FocusMap();
    SetupSelectionLink();
    return 0;
  });
}

// The current link is kept so that a cancelled dialog can restore it, since the dialog may have
// overwritten the globals.
void cAoTolvane::SetupSelectionLink() {
  host::Ref<host::IAttributeTable> prevOrig;
  host::Ref<host::IAttributeTable> prevDest;
  host::Ref<host::IRelationshipClass> prevRel;
  const bool hasPrevious = static_cast<bool>(g_pSelOrig);
  if (hasPrevious) {
    prevOrig = g_pSelOrig;
    prevDest = g_pSelDest;
    prevRel = g_pBioRel;
  }

  // All four sinks and the link globals are cleared before the dialog runs; the dialog fills the
  // globals anew.
  DisconnectSelectionEvents();
  g_pSelOrig = nullptr;
  g_pSelDest = nullptr;
  g_pBioRel = nullptr;
  g_pMap = g_pDoc->FocusMap();

  frmBiologySearch& dialog = g_frmBiologySearch();
  dialog.UpdateLayerList();
  dialog.Show();

  // Either the shared cancel flag or the dialog's cancel button counts as a cancel.
  const bool cancelled = g_bCancel || dialog.Form().CommandButton("cmdCancel").Value();
  if (cancelled) {
    if (!hasPrevious) {
      // An OK that failed half way may have written part of a link: the link stays empty.
      g_pSelOrig = nullptr;
      g_pSelDest = nullptr;
      g_pBioRel = nullptr;
      return;
    }
    // The previous link is restored, and control falls through so that its events are hooked again
    // below.
    g_pSelOrig = prevOrig;
    g_pSelDest = prevDest;
    g_pBioRel = prevRel;
  }

  // Each side is watched with table-selection events when it is a standalone table and with
  // feature-layer events otherwise; the other sink is cleared, so one sink fires per side. A sink
  // is reassigned only when it watches a different object, so an unchanged side keeps its
  // connection.
  if (host::Is<host::IStandaloneTable>(g_pSelOrig)) {
    if (!host::SameObject(m_pTabSelEventsOrig.Watched(), g_pSelOrig))
      m_pTabSelEventsOrig = g_pSelOrig;
    m_pFLayerSelEventsOrig = nullptr;
  } else {
    if (!host::SameObject(m_pFLayerSelEventsOrig.Watched(), g_pSelOrig))
      m_pFLayerSelEventsOrig = g_pSelOrig;
    m_pTabSelEventsOrig = nullptr;
  }

  if (host::Is<host::IStandaloneTable>(g_pSelDest)) {
    if (!host::SameObject(m_pTabSelEventsDest.Watched(), g_pSelDest))
      m_pTabSelEventsDest = g_pSelDest;
    m_pFLayerSelEventsDest = nullptr;
  } else {
    m_pTabSelEventsDest = nullptr;
    if (!host::SameObject(m_pFLayerSelEventsDest.Watched(), g_pSelDest))
      m_pFLayerSelEventsDest = g_pSelDest;
  }

  // The map's own selection events are hooked on every pass, whichever way the two sides are
  // watched.
  m_pSelectionEvents = g_pMap;
  ApplyBiofileFields();
}

void cAoTolvane::DisconnectSelectionEvents() {
  m_pTabSelEventsOrig = nullptr;
  m_pFLayerSelEventsOrig = nullptr;
  m_pTabSelEventsDest = nullptr;
  m_pFLayerSelEventsDest = nullptr;
}

// A change on the origin is copied to the destination. The two destination handlers below copy in
// the other direction.
void cAoTolvane::m_pFLayerSelEventsOrig_FeatureLayerSelectionChanged() {
  PropagateSelection(g_pSelOrig, g_pSelDest);
}

void cAoTolvane::m_pTabSelEventsOrig_SelectionChanged() {
  PropagateSelection(g_pSelOrig, g_pSelDest);
}

void cAoTolvane::m_pFLayerSelEventsDest_FeatureLayerSelectionChanged() {
  PropagateSelection(g_pSelDest, g_pSelOrig);
}

void cAoTolvane::m_pTabSelEventsDest_SelectionChanged() {
  PropagateSelection(g_pSelDest, g_pSelOrig);
}

// A map-level change clears the busy flag so that propagation runs, always from origin to
// destination, and then the biofile fields are refreshed.
void cAoTolvane::m_pSelectionEvents_SelectionChanged() {
  if (!g_pMap) return;
  m_bBusy = false;
  PropagateSelection(g_pSelOrig, g_pSelDest);
  ApplyBiofileFields();
}

// Does nothing when there is no current tool, when the sibling query tool is current, or while a
// copy is already in progress.
void cAoTolvane::PropagateSelection(host::Ref<host::IAttributeTable>& from,
                                    host::Ref<host::IAttributeTable>& to) {
  auto tool = m_pApp->CurrentTool();
  if (!tool) return;
  if (tool->Name() == kSiblingTool) return;
  if (m_bBusy) return;

  auto sourceSelection = host::As<host::ITableSelection>(from)->SelectionSet();
  auto targetTable = host::As<host::IDisplayTable>(to)->DisplayTable();
  auto newSelection = GetRelatedSelection(sourceSelection, targetTable);

  // The flag is raised before any selection is set, so the selection events that SetSelectionSet
  // raises return early instead of copying the selection back. The guard lowers the flag even if a
  // set throws.
  Propagation::BusyGuard busy(m_bBusy);
  // A feature layer is redrawn before and after its selection changes, so both the old and the new
  // selection are repainted. The source's own selection set is then put back.
  if (host::Is<host::IFeatureLayer>(to)) {
    Propagation::RedrawSelection(g_pMap);
    host::As<host::ITableSelection>(to)->SetSelectionSet(newSelection);
    Propagation::RedrawSelection(g_pMap);
    host::As<host::ITableSelection>(from)->SetSelectionSet(sourceSelection);
  } else {
    host::As<host::ITableSelection>(to)->SetSelectionSet(newSelection);
  }
}

host::Ref<host::ISelectionSet> cAoTolvane::GetRelatedSelection(
    const host::Ref<host::ISelectionSet>& sourceSelection,
    const host::Ref<host::ITable>& targetTable) {
  return Propagation::RelatedSelection(g_pBioRel, sourceSelection, targetTable);
}

// When no biofile table is found, m_pBiofileTable is cleared and nothing else happens.
void cAoTolvane::ApplyBiofileFields() {
  auto table = FieldVisibility::FindBiofileTable();
  m_pBiofileTable = table;
  if (!table) return;

  // A new table window is made on every call and used to look for one already showing the table.
  // Only when none is found is the new window set up and kept.
  auto window = host::Objects().NewTableWindow();
  auto existing = window->FindViaStandaloneTable(table);
  if (!existing) {
    m_pTableWindow = window;
    window->SetStandaloneTable(table);
    window->SetApplication(m_pApp);
    window->SetTableSelectionAction(2);
    window->SetShowSelected(false);
    window->SetShowAliasNamesInColumnHeadings(true);
  } else {
    m_pTableWindow = existing;
    existing->SetShowSelected(false);
    existing->Refresh();
  }

  // Showing selected rows is switched off around the field change and switched on again
  // afterwards.
  FieldVisibility::ShowCheckedFieldsOnly(table);

  if (!m_pTableWindow->IsVisible()) {
    m_pTableWindow->Show(true);
  } else {
    m_pTableWindow->Refresh();
  }
  m_pTableWindow->SetShowSelected(true);
  // The window is raised to the top without being moved or resized.
  host::Windows().SetWindowPos(m_pTableWindow->WindowHandle(), host::kHwndTop, 0, 0, 0, 0,
                               host::kSwpNoSize | host::kSwpNoMove);
}
