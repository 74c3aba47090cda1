// The field work the three visibility operations share.
#pragma once

#include <string>

#include "host/host.h"

namespace FieldVisibility {

inline constexpr const char* kBiofileName = "biofile";

// The first stand-alone table of the focus map named exactly "biofile". When there is none the
// missing-table message is shown and the result is empty.
host::Ref<host::IStandaloneTable> FindBiofileTable();

// Hides every field of the table, then shows the catalogue fields whose boxes on the field dialog
// are checked. A catalogue field the table lacks is skipped.
void ShowCheckedFieldsOnly(const host::Ref<host::IStandaloneTable>& table);

}  // namespace FieldVisibility
