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

// The one cancel: raised when a load or read stops because its cancel flag was set (an open's
// LoadOptions::cancel, a key read's KeyReadControl::cancel, a read after a lazy open's
// LaterReads::cancel); nothing read is kept and the next use reads again. It is a DataError, so it
// travels as read failures do (through event handlers to the host's report of failed calls), with
// its own number, host::err::kAborted, so a host still knows it for a cancel where only number,
// source and description travel on (a command member's trap: see map::CancelIn).
class ReadCancelled : public DataError {
 public:
  ReadCancelled(std::string file = "", std::string where = "",
                std::string problem = "reading was cancelled");
};

// A read of a lazily opened dataset asked for while another read of it is under way on the same
// thread (a host drawing while it shows that read's progress) or on a thread the host goes on
// beside (a read apart, map::ColumnSource::ReadColumnsApart): nothing is read, and the same read
// asked again once the other has ended reads.
class ReadBusy : public DataError {
 public:
  ReadBusy(std::string file, std::string where);
};

// How a lazily opened document tells its host of the reads it does after the open (a table's
// rows, a column, the shapes, when first used), and how the host stops them. Calls come on the
// thread that asked for the data, with the dataset's read under way (a host that lets events run
// meanwhile must not read from the same document in them: such a read fails at once).
struct LaterReads {
  // A read starts: what it reads ("biofile of north_atlas.gdb") and how many rows (0: unknown).
  std::function<void(const std::string& what, uint64_t rows)> begin;
  // Rows read so far, every few thousand rows.
  Progress progress;
  // The read ended, whether it read everything, failed or was stopped.
  std::function<void()> end;
  // Reads stop at their next batch once it is set (ReadCancelled), and reads that start
  // while it is set stop at once, so the rest of a cancelled action reads nothing. Only the host
  // clears it.
  const std::atomic<bool>* cancel = nullptr;
};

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
  // With lazy: told of the reads after the open. It must outlive the document's tables.
  std::shared_ptr<const LaterReads> later;
};

// Opens and loads a whole dataset. DataError when the path is missing, is not a File Geodatabase
// or GeoPackage, cannot be read to the end, or holds a relationship class whose tables or key
// fields do not exist.
std::shared_ptr<map::Workspace> OpenDataset(const std::filesystem::path& path,
                                            const LoadOptions& options = {});

// The table of that name ignoring letter case, as the data stores look names up; null when absent.
host::Ref<map::Table> FindTableIgnoringCase(const map::Workspace& ws, std::string_view name);

}  // namespace tolvane::data
