// Loading a dataset read-only into the in-memory map model.
//
//   data::LoadOptions options;
//   options.progress = [](uint64_t done, uint64_t total) { DrawBar(done, total); };
//   std::shared_ptr<map::Workspace> ws = data::OpenDataset("atlas/north_atlas.gdb", options);
//   auto biofile = ws->FindTable("biofile");
//   auto rel = ws->FindRelationshipClass("BIOREL");
//
// A File Geodatabase (.gdb folder) or GeoPackage (.gpkg) becomes one workspace named after the
// file ("north_atlas.gdb"): every layer with geometry a feature class, every other one a table, in
// the dataset's order, with the stored field names, aliases, order, types and object identifiers
// (OBJECTID or fid), shapes as envelope plus WKB; then the stored relationship classes in GDAL's
// order. A GeoPackage relationship is named after its mapping table. Integer fields (32 and 64
// bit) load as integers, reals as reals, text as text; dates as text "YYYY-MM-DD", date-times
// as "YYYY-MM-DD HH:MM:SS", times "HH:MM:SS"; any other kind as GDAL's text form of it.
// Nothing is ever written to the dataset. Every failure is a DataError naming the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/data/error.h"
#include "platform/map/workspace.h"

namespace tolvane::data {

// Rows read so far and rows in all (over every dataset of the load). Called with (0, total) at
// the start, every few thousand rows, and with (total, total) at the end.
using Progress = std::function<void(uint64_t done, uint64_t total)>;

// One line about something a load left out but could do without.
using Warning = std::function<void(const std::string& line)>;

// Raised when a load or read stops because its cancel flag was set; nothing read is kept.
struct ReadCancelled {};

struct LoadOptions {
  Progress progress;
  // Reads every layer feature by feature and the datasets of a document one after another, as
  // loading went before columnar reading and datasets side by side; for measuring the difference.
  bool row_by_row = false;
  Warning warning;
  // Reads only what links need at once: identifiers, the fields relationship classes join on and
  // the shapes' envelopes. Every other column, and the shapes, are read from the dataset when first
  // used (it stays open, read-only, until the last table of it goes); a file that changed by then
  // is not read but named in a DataError (see DatasetChanges).
  bool lazy = false;
  // Set from another thread (or the progress callback) to stop the load: ReadCancelled.
  const std::atomic<bool>* cancel = nullptr;
};

// Opens and loads a whole dataset. DataError when the path is missing, is not a File Geodatabase
// or GeoPackage, cannot be read to the end, or holds a relationship class whose tables or key
// fields do not exist.
std::shared_ptr<map::Workspace> OpenDataset(const std::filesystem::path& path,
                                            const LoadOptions& options = {});

// The table of that name ignoring letter case, as the data stores look names up; null when absent.
host::Ref<map::Table> FindTableIgnoringCase(const map::Workspace& ws, std::string_view name);

}  // namespace tolvane::data
