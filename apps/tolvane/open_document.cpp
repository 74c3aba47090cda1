#include "apps/tolvane/open_document.h"

#include "apps/tolvane/session.h"

namespace tolvane::app {

LoadedDocument OpenDocument(const std::filesystem::path& path) {
  throw LineError(path.string() + ": opening datasets is not available in this build yet");
}

}  // namespace tolvane::app
