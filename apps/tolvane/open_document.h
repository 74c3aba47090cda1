// Opening a dataset or map document for a session.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/ref.h"
#include "platform/map/map.h"

namespace tolvane::app {

struct LoadedDocument {
  host::Ref<map::Document> document;
  // Whatever the document's objects need kept alive beside it (workspaces, datasets).
  std::vector<std::shared_ptr<void>> keep_alive;
  // The first dataset behind it that changed on disk since the open; empty when none.
  std::function<std::string()> changed;
};

// A .gdb folder, a .gpkg file or a map document (.json); throws with a message naming the file.
// warning hears of what the load left out. lazy: reads what the link needs first and the rest
// when first used. An interrupt (Ctrl+C) while it loads stops it: data::ReadCancelled.
LoadedDocument OpenDocument(const std::filesystem::path& path,
                            std::function<void(const std::string&)> warning = {}, bool lazy = true);

}  // namespace tolvane::app
