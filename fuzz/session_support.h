// A terminal session on a copy of the example GeoPackage, with the command registered in a
// registry of the fuzzer's own, and input lines run through it as a script.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apps/tolvane/session.h"

namespace tolvane::fuzz {

// The session of this process, with the example GeoPackage open.
app::Session& TheSession();
// Opens the example again, so that each input starts from the same document.
void Reopen();
// Runs the lines as a script that goes on after failing lines; 'open' lines are skipped, as
// they would read any file on the machine.
void RunLines(const std::vector<std::string>& lines);

}  // namespace tolvane::fuzz
