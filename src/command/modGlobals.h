// The state the command, both dialogs and the field-visibility code share: one record per thread,
// as the library's globals are per thread. No accessors: everything reads and writes them directly.
#pragma once

#include <memory>
#include <string>

#include "host/host.h"

class frmBiologySearch;
class frmTblPropPg;

namespace modGlobals {

extern thread_local host::Ref<host::IApplication> g_pApp;
extern thread_local host::Ref<host::IMxDocument> g_pDoc;
extern thread_local host::Ref<host::IMap> g_pMap;
extern thread_local host::Ref<host::IAttributeTable> g_pSelOrig;
extern thread_local host::Ref<host::IAttributeTable> g_pSelDest;
extern thread_local host::Ref<host::IRelationshipClass> g_pBioRel;
extern thread_local bool g_bCancel;
extern thread_local std::string g_sFieldVisSaved;

// The shared dialog instances, created on first use.
frmBiologySearch& g_frmBiologySearch();
frmTblPropPg& g_frmTblPropPg();
bool DialogsCreated();

// Releases everything this thread's record holds, as unloading the library does. The platform
// calls it (through DllDetachThread) before it goes away itself.
void ReleaseAll();

}  // namespace modGlobals
