/*
 * Holds the per-thread shared state: host references, the cancel flag, the saved field-visibility
 * string and the two dialogs, which the accessors build on first request. ReleaseAll empties all
 * of it, including the error module's state, and leaves the thread's record as it started.
 */
#include "command/modGlobals.h"

#include "errors/ErrorHandling.h"
#include "field_display/frmTblPropPg.h"
#include "search_dialog/frmBiologySearch.h"

namespace modGlobals {

thread_local host::Ref<host::IApplication> g_pApp;
thread_local host::Ref<host::IMxDocument> g_pDoc;
thread_local host::Ref<host::IMap> g_pMap;
thread_local host::Ref<host::IAttributeTable> g_pSelOrig;
thread_local host::Ref<host::IAttributeTable> g_pSelDest;
thread_local host::Ref<host::IRelationshipClass> g_pBioRel;
thread_local bool g_bCancel = false;
thread_local std::string g_sFieldVisSaved;

namespace {
thread_local std::shared_ptr<frmBiologySearch> t_frmBiologySearch;
thread_local std::shared_ptr<frmTblPropPg> t_frmTblPropPg;
}  // namespace

frmBiologySearch& g_frmBiologySearch() {
  // The dialog is built only on this thread's first call, and later calls return the same
  // instance, so its box values carry over from one showing to the next.
  if (!t_frmBiologySearch) t_frmBiologySearch = std::make_shared<frmBiologySearch>();
  return *t_frmBiologySearch;
}

frmTblPropPg& g_frmTblPropPg() {
  if (!t_frmTblPropPg) t_frmTblPropPg = std::make_shared<frmTblPropPg>();
  return *t_frmTblPropPg;
}

bool DialogsCreated() {
  // Tells whether either accessor has run on this thread, without creating a dialog.
  return t_frmBiologySearch || t_frmTblPropPg;
}

void ReleaseAll() {
  // Dialogs first: their hooks hold host objects and their windows belong to the toolkit.
  t_frmBiologySearch.reset();
  t_frmTblPropPg.reset();
  g_pSelOrig.Reset();
  g_pSelDest.Reset();
  g_pBioRel.Reset();
  g_pMap.Reset();
  g_pDoc.Reset();
  g_pApp.Reset();
  g_bCancel = false;
  g_sFieldVisSaved.clear();
  ErrorHandling::ReleaseState();
}

}  // namespace modGlobals
