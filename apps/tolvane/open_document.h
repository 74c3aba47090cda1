// Opening a dataset or map document for a session.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "host/ref.h"
#include "platform/data/dataset.h"
#include "platform/map/map.h"

namespace tolvane::app {

struct LoadedDocument {
  host::Ref<map::Document> document;
  // Whatever the document's objects need kept alive beside it (workspaces, datasets).
  std::vector<std::shared_ptr<void>> keep_alive;
  // The first dataset behind it that changed on disk since the open; empty when none.
  std::function<std::string()> changed;
};

// What a terminal shows of the reads a lazily opened document does after the open: a bar on out
// (null: none) once a read has taken longer than after, gone when it ends. An interrupt (Ctrl+C)
// during such a read stops it (data::ReadCancelled), and every read after it until Clear.
class LaterReadBar {
 public:
  LaterReadBar(std::ostream* out, std::chrono::milliseconds after);
  const std::shared_ptr<const data::LaterReads>& Reads() const { return reads_; }
  // A new line begins: reads go ahead again.
  static void Clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<const data::LaterReads> reads_;
};

// A .gdb folder, a .gpkg file or a map document (.json); throws with a message naming the file.
// warning hears of what the load left out. lazy: reads what the link needs first and the rest
// when first used, telling later of those reads. An interrupt (Ctrl+C) while it loads stops it:
// data::ReadCancelled.
LoadedDocument OpenDocument(const std::filesystem::path& path,
                            std::function<void(const std::string&)> warning = {}, bool lazy = true,
                            std::shared_ptr<const data::LaterReads> later = {});

}  // namespace tolvane::app
