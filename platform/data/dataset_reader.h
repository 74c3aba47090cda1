// Reads one opened dataset into a workspace, with progress over several datasets. Internal to
// platform/data; OpenDataset and the map document reader use it.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/data/dataset.h"
#include "platform/data/gdal_support.h"
#include "platform/data/pg_watch.h"
#include "platform/data/reader_support.h"
#include "platform/map/workspace.h"

namespace tolvane::data {

class LazyDataset;

// Of the rows in unreadable.shapeless (read without a shape), adds those whose stored shape GDAL
// cannot decode, asking the GeoPackage itself.
void FindUnreadableShapes(GDALDataset& ds, OGRLayer& layer, UnreadableShapes& unreadable);
// SQLite's quick_check of a GeoPackage: "ok" or what it found.
std::string QuickCheck(GDALDataset& ds);

// s in lower case (ASCII letters), as names are compared ignoring case.
std::string Lower(std::string_view s);

// Fields some relationship class joins on, by table: names in lower case.
using KeyFields = std::map<std::string, std::set<std::string>>;

class DatasetReader {
 public:
  // Opens path read-only; display names it in messages.
  DatasetReader(std::filesystem::path path, std::string display);
  // Reads a dataset opened elsewhere (a database, any GDAL vector driver, read-only); the workspace
  // is named workspace_name.
  DatasetReader(DatasetPtr ds, std::string display, std::string workspace_name);

  const std::string& Display() const noexcept { return display_; }
  // Rows over all layers, as the dataset reports them. A layer GDAL fails to count is noted, and
  // Load stops there with GDAL's message.
  uint64_t RowCount();
  // Whether layers go through the driver's Arrow stream where it has a fast one (the default), or
  // feature by feature always.
  void SetColumnar(bool columnar) { columnar_ = columnar && fast_arrow_; }
  // Reads only the layers of these names (a database lists more than its document names); every
  // layer when empty.
  void SetLayers(std::set<std::string> names) { only_ = std::move(names); }
  // Reads only identifiers, envelopes and the fields relationship classes join on (the stored ones
  // and those of extra, tables by their dataset names), leaving the rest to be read when first
  // used (see LoadOptions::lazy); rows are read when a table is first used, warning hears
  // of what those reads leave out and later (may be null) of the reads themselves.
  void SetLazy(KeyFields extra, Warning warning, std::shared_ptr<const LaterReads> later);
  // Loads every layer and the stored relationship classes into a new workspace.
  std::shared_ptr<map::Workspace> Load(ProgressCounter& progress);
  // What the last Load left out, one line each ("relationship class 'X' is left out: ...").
  const std::vector<std::string>& Warnings() const noexcept { return warnings_; }

 private:
  uint64_t CountRows(const PgWatch* watch);
  std::shared_ptr<map::Workspace> LoadOnce(ProgressCounter& progress);
  void LoadLayer(OGRLayer& layer, map::Workspace& ws, ProgressCounter& progress, bool sorted);
  void ReadFeatures(OGRLayer& layer, map::Table& table, map::FeatureClass* fc,
                    ProgressCounter& progress, bool sorted, const std::string& where,
                    UnreadableShapes& unreadable);
  // Leaves a table's rows to the lazy source, with the fields they are read with.
  void DeferRows(OGRLayer& layer, map::Table& table, map::FeatureClass* fc, const KeyFields& keys,
                 GIntBig expected);
  bool Wanted(OGRLayer& layer) const { return only_.empty() || only_.count(layer.GetName()); }
  // Whether a GeoPackage holds the layer's table: GDAL 3.10 also lists a relationship's mapping
  // table that is gone, which is the relationship's loss, told with it, and no table to read.
  bool Stored(OGRLayer& layer);
  bool StaleCount();
  // Why a read failed, after "cannot be read...", from GDAL's message.
  std::string Why(const std::string& gdal) const;
  void LoadRelationships(map::Workspace& ws);
  void WarnOfUnreadRelationships(const map::Workspace& ws, const std::vector<std::string>& read);

  std::string display_;
  std::string workspace_name_;
  DatasetPtr ds_;
  bool geopackage_ = false;
  bool database_ = false;
  bool fast_arrow_ = false;
  bool columnar_ = false;
  std::set<std::string> only_;
  std::set<std::string> sorted_layers_;  // layers whose rows do not come in identifier order
  std::filesystem::path path_;           // empty for a database
  bool read_from_copy_ = false;
  std::optional<KeyFields> lazy_;
  std::shared_ptr<LazyDataset> source_;
  Warning lazy_warning_;
  std::shared_ptr<const LaterReads> later_;
  std::vector<std::string> warnings_;
  std::map<std::string, std::string> count_failures_;   // layer name, GDAL's message
  std::optional<std::set<std::string>> stored_tables_;  // a GeoPackage's, in lower case
  std::optional<std::string> quick_check_;              // SQLite's verdict, once asked
};

}  // namespace tolvane::data
