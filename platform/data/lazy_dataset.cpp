/*
 * Reads a table's rows, extra columns, row slices or shapes from a GDAL dataset only when the map
 * model first needs them. Every public read takes a Turn, runs under Watched, and in its watched
 * part holds a snapshot for a stamped GeoPackage. It finds the layer through LayerOf, which checks
 * the FileStamp, and reads through ReadLayerKeys inside Told for progress and cancelling.
 * Identifiers read are compared with the table's own, and any difference is reported as the
 * dataset having changed. ReadTableRows needs a table registered first by DeferRows.
 */
#include "platform/data/lazy_dataset.h"

#include <algorithm>
#include <optional>

#include "platform/data/columnar_reader.h"
#include "platform/data/error.h"
#include "platform/data/layer_keys.h"
#include "platform/data/postgres_source.h"

namespace tolvane::data {

namespace fs = std::filesystem;

namespace {

// Gives "name:size:time", or "name:none" for a missing path. Errors are swallowed through ec, and
// anything but a regular file counts as size 0.
std::string Part(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!fs::exists(status)) return path.filename().string() + ":none";
  const auto size = fs::is_regular_file(status) ? fs::file_size(path, ec) : 0;
  const auto time = fs::last_write_time(path, ec).time_since_epoch().count();
  return path.filename().string() + ":" + std::to_string(size) + ":" + std::to_string(time);
}

}  // namespace

// A folder gives one part per entry, sorted so that directory order does not change the stamp. A
// file gives parts for itself, its -wal and its -shm, plus header bytes when they can be read.
FileStamp FileStamp::Of(const fs::path& path) {
  FileStamp s;
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    for (const auto& entry : fs::directory_iterator(path, ec)) s.parts_.push_back(Part(entry));
    std::sort(s.parts_.begin(), s.parts_.end());
    return s;
  }
  s.parts_.push_back(Part(path));
  // A rollback journal holds what a writer may still undo, never what it committed: a writer at
  // work there leaves the committed state as it was.
  for (const char* side : {"-wal", "-shm"})
    s.parts_.push_back(Part(fs::path(path.string() + side)));
  // SQLite counts every committed change in its header (bytes 24 to 27), even within one second.
  char header[28] = {};
  // Four raw header bytes kept as a string; equal stamps need them byte for byte equal.
  if (ReadFileHeader(path, header, sizeof header)) s.parts_.emplace_back(header + 24, 4);
  return s;
}

LazyDataset::LazyDataset(std::string display, fs::path path, std::optional<FileStamp> stamp,
                         bool postgres)
    : display_(std::move(display)),
      path_(std::move(path)),
      stamp_(std::move(stamp)),
      postgres_(postgres) {}

// reader_ names the thread inside a turn; that same thread asking again would wait on itself, so
// it fails as busy. Only one apart turn may be marked at a time. A plain turn first tries the
// lock; if the lock is taken while an apart read is marked, it fails rather than wait behind that
// read.
LazyDataset::Turn::Turn(LazyDataset& ds, const std::string& where, bool apart)
    : ds_(ds), apart_(apart) {
  auto busy = [&] { return ReadBusy(ds.display_, where); };
  if (ds.reader_.load() == std::this_thread::get_id()) throw busy();
  if (apart) {
    // Marked before it waits, so that whoever comes next fails rather than queue behind it.
    if (ds.apart_.exchange(true)) throw busy();
    lock_ = std::unique_lock(ds.mutex_);
  } else {
    lock_ = std::unique_lock(ds.mutex_, std::try_to_lock);
    if (!lock_.owns_lock()) {
      if (ds.apart_) throw busy();
      lock_.lock();
    }
  }
  // Set only once the lock is held.
  ds.reader_ = std::this_thread::get_id();
}

// End calls later->end on every way out, throws included. Cancelling is checked before and after
// read. A ReadCancelled from inside read is replaced by one naming this dataset and where.
// Progress is finished only when the read succeeds.
KeyTable LazyDataset::Told(const LaterReads* later, const map::Table& table,
                           const std::string& where, uint64_t rows,
                           const std::function<KeyTable(ProgressCounter&)>& read) {
  auto stopped = [&] { return ReadCancelled(display_, where, "reading it was cancelled"); };
  if (later && later->begin)
    later->begin(
        table.DatasetName() + " of " + (path_.empty() ? display_ : path_.filename().string()),
        rows);
  struct End {
    const LaterReads* later;
    ~End() {
      if (later && later->end) later->end();
    }
  } end{later};
  // Without later, an empty Progress and no cancel flag.
  ProgressCounter progress(later ? later->progress : Progress(), rows);
  progress.StopWith(later ? later->cancel : nullptr);
  if (progress.Cancelled()) throw stopped();
  try {
    KeyTable keys = read(progress);
    if (progress.Cancelled()) throw stopped();  // read to the end, yet nothing of it is kept
    progress.Finish();
    return keys;
  } catch (const ReadCancelled&) {
    throw stopped();
  }
}

// ds must not be null. A missing driver leaves geopackage_ false.
void LazyDataset::Adopt(DatasetPtr ds) {
  std::lock_guard lock(mutex_);
  GDALDriver* driver = ds->GetDriver();
  fast_stream_ = HasFastArrowStream(driver);
  geopackage_ = driver && std::string_view(driver->GetDescription()) == "GPKG";
  ds_ = std::move(ds);
}

GDALDataset* LazyDataset::Snapshotted() const {
  // A GeoPackage other programs may write: one committed state for the read and the check that
  // it is still the state it was opened at.
  return geopackage_ && stamp_ ? ds_.get() : nullptr;
}

// Without a stamp, as for PostgreSQL, the dataset never counts as changed.
bool LazyDataset::Changed() const {
  return stamp_ && !(FileStamp::Of(path_) == *stamp_);
}

// Always throws; the common error for identifiers or rows no longer matching.
void LazyDataset::Changed(const std::string& where) const {
  throw DataError(display_, where,
                  "has changed since it was opened; it is read again only when reopened");
}

// Checked in this order: still open, unchanged on disk, then the layer looked up by its stored
// name.
OGRLayer& LazyDataset::LayerOf(const map::Table& table) const {
  const std::string where = "table '" + table.DatasetName() + "'";
  if (!ds_) throw DataError(display_, where, "is no longer open");
  if (Changed()) Changed(where);
  OGRLayer* layer = ds_->GetLayerByName(table.DatasetName().c_str());
  if (!layer) throw DataError(display_, where, "does not exist any more");
  return *layer;
}

// Maps each table field index to the layer's OGR position by name, failing for a field that has
// gone.
std::vector<int> LazyDataset::OgrFields(OGRLayer& layer, const map::Table& table,
                                        const std::vector<int32_t>& fields) const {
  std::vector<int> out;
  for (int32_t k : fields) {
    const std::string& name = table.FieldsList().At(k).NameRef();
    const int i = layer.GetLayerDefn()->GetFieldIndex(name.c_str());
    if (i < 0)
      throw DataError(display_, "table '" + table.DatasetName() + "'",
                      "has no field '" + name + "' any more");
    out.push_back(i);
  }
  return out;
}

// Keyed by the table's address; a second call replaces the first. A negative expected means no
// known count.
void LazyDataset::DeferRows(const map::Table& table, std::vector<int> fields, int64_t expected) {
  std::lock_guard lock(mutex_);
  deferred_[&table] = Deferred{std::move(fields), expected};
}

void LazyDataset::ReadTableRows(map::Table& table) {
  const std::string where = "table '" + table.DatasetName() + "'";
  Turn turn(*this, where);
  Watched(PgWatchOf(ds_.get()), where, [&] { ReadTableRowsWatched(table); });
}

// GdalErrors and the fetch size live for the whole read. The deferred entry is kept after reading.
// Envelopes are read only for a feature class.
void LazyDataset::ReadTableRowsWatched(map::Table& table) {
  GdalErrors errors;
  std::optional<PgFetchSize> fetch_size;
  if (postgres_) fetch_size.emplace();
  const std::string where = "table '" + table.DatasetName() + "'";
  const auto deferred = deferred_.find(&table);
  if (deferred == deferred_.end()) throw DataError(display_, where, "has no rows to read");
  const Deferred& d = deferred->second;
  const HeldSnapshot held(Snapshotted(), display_);
  OGRLayer& layer = LayerOf(table);
  auto* fc = dynamic_cast<map::FeatureClass*>(&table);
  // An unknown or zero count reports progress against a total of 0.
  const KeyTable keys =
      Told(later_.get(), table, where, d.expected > 0 ? static_cast<uint64_t>(d.expected) : 0,
           [&](ProgressCounter& progress) {
             return ReadLayerKeys(layer, d.fields, fc != nullptr, nullptr, fast_stream_, display_,
                                  where, progress, path_, PgKeysOf(ds_.get()));
           });
  const size_t rows = keys.ids.size();
  UnreadableShapes unreadable;
  if (fc) {
    // Rows without an envelope: no shape, an empty one, or one GDAL could not decode.
    for (size_t r = 0; r < keys.envelopes.size(); ++r)
      if (keys.envelopes[r].IsEmpty()) unreadable.shapeless.push_back(keys.ids[r]);
    if (geopackage_) FindUnreadableShapes(*ds_, layer, unreadable);
  }
  // For example, expected 1000 with 998 read is accepted only for a GeoPackage whose quick check
  // answers "ok". That answer is cached in quick_check_ for later reads.
  if (d.expected >= 0 && static_cast<uint64_t>(d.expected) != rows) {
    // Only a GeoPackage's count lags behind a writer that bypassed GDAL; see the loader.
    if (geopackage_ && !quick_check_) quick_check_ = QuickCheck(*ds_);
    if (!geopackage_ || *quick_check_ != "ok")
      throw DataError(display_, where,
                      "holds " + std::to_string(d.expected) + " rows but only " +
                          std::to_string(rows) +
                          " could be read; the dataset is damaged or cut short");
  }
  // Attribute fields come in the layer's field order: read ones as runs, the rest null.
  std::vector<map::ColumnRun> runs(static_cast<size_t>(layer.GetLayerDefn()->GetFieldCount()));
  // One bitmap per read field, alive until AddRun.
  std::vector<std::vector<uint8_t>> bits(d.fields.size());
  for (size_t c = 0; c < d.fields.size(); ++c)
    runs[static_cast<size_t>(d.fields[c])] = RunOf(keys.columns[c], bits[c]);
  map::RowRun run;
  run.rows = rows;
  run.oids = keys.ids.data();
  run.columns = runs;
  if (fc) run.envelopes = keys.envelopes.data();
  try {
    // The table's error is rethrown naming the dataset and table.
    table.AddRun(run);
  } catch (const host::Error& e) {
    throw DataError(display_, where, e.Description());
  }
  if (unreadable.Count() > 0 && warning_)
    warning_(display_ + ": " + where + ": " + unreadable.Line());
}

namespace {

// Hands columns read to the table, the file's name and the table in every error.
void FillColumns(map::Table& table, const std::vector<int32_t>& fields, const KeyTable& keys,
                 const std::string& display, const std::string& where) {
  // One bitmap serves every column, each RunOf refilling it just before its FillColumn. Columns
  // already read are left as they are.
  std::vector<uint8_t> bits;
  for (size_t c = 0; c < fields.size(); ++c) {
    if (table.IsRead(fields[c])) continue;
    try {
      table.FillColumn(fields[c], RunOf(keys.columns[c], bits));
    } catch (const DataError&) {
      throw;
    } catch (const host::Error& e) {
      throw DataError(display, where, e.Description());
    }
  }
}

// Keeps columns read on another thread until Fill hands them to the table on its own thread. It
// owns its KeyTable.
class KeptColumns final : public map::ColumnSource::ColumnsApart {
 public:
  KeptColumns(std::string display, std::string where, std::vector<int32_t> fields, KeyTable keys)
      : display_(std::move(display)),
        where_(std::move(where)),
        fields_(std::move(fields)),
        keys_(std::move(keys)) {}
  void Fill(map::Table& table) override { FillColumns(table, fields_, keys_, display_, where_); }

 private:
  std::string display_;
  std::string where_;
  std::vector<int32_t> fields_;
  KeyTable keys_;
};

}  // namespace

// Reads and fills within the same turn.
void LazyDataset::ReadColumns(map::Table& table, const std::vector<int32_t>& fields) {
  table.Size();  // its rows first, outside the lock they take
  const std::string where = "table '" + table.DatasetName() + "'";
  Turn turn(*this, where);
  const KeyTable keys = Watched(PgWatchOf(ds_.get()), where,
                                [&] { return ReadColumnKeys(table, fields, later_.get()); });
  FillColumns(table, fields, keys, display_, where);
}

// An apart turn, with progress and cancelling from report rather than later_. The table is filled
// only when the result's Fill is called.
std::unique_ptr<map::ColumnSource::ColumnsApart> LazyDataset::ReadColumnsApart(
    const map::Table& table, const std::vector<int32_t>& fields, const ApartReport& report) {
  const std::string where = "table '" + table.DatasetName() + "'";
  // Its rows would be added here, on the wrong thread.
  if (!table.RowsRead()) throw DataError(display_, where, "its rows are not read yet");
  Turn turn(*this, where, true);
  LaterReads told;
  told.progress = report.progress;
  told.cancel = report.cancel;
  KeyTable keys =
      Watched(PgWatchOf(ds_.get()), where, [&] { return ReadColumnKeys(table, fields, &told); });
  return std::make_unique<KeptColumns>(display_, where, fields, std::move(keys));
}

// Reads every row of the table, with no envelopes or shapes. The four-iterator std::equal also
// catches a different row count.
KeyTable LazyDataset::ReadColumnKeys(const map::Table& table, const std::vector<int32_t>& fields,
                                     const LaterReads* later) {
  GdalErrors errors;
  std::optional<PgFetchSize> fetch_size;
  if (postgres_) fetch_size.emplace();
  const std::string where = "table '" + table.DatasetName() + "'";
  const HeldSnapshot held(Snapshotted(), display_);
  OGRLayer& layer = LayerOf(table);
  const std::vector<int> ogr = OgrFields(layer, table, fields);
  KeyTable keys = Told(later, table, where, table.Size(), [&](ProgressCounter& progress) {
    return ReadLayerKeys(layer, ogr, false, nullptr, fast_stream_, display_, where, progress, path_,
                         PgKeysOf(ds_.get()));
  });
  if (!std::equal(keys.ids.begin(), keys.ids.end(), table.Oids().begin(), table.Oids().end()))
    Changed(where);
  return keys;
}

// Returns count rows by width fields, row-major. Nulls, unset fields and unfound rows stay default
// Values.
std::vector<host::Value> LazyDataset::ReadRows(const map::Table& table, size_t first, size_t count,
                                               const std::vector<int32_t>& fields) {
  const std::string where = "table '" + table.DatasetName() + "'";
  Turn turn(*this, where);
  return Watched(PgWatchOf(ds_.get()), where,
                 [&] { return ReadRowsWatched(table, first, count, fields); });
}

std::vector<host::Value> LazyDataset::ReadRowsWatched(const map::Table& table, size_t first,
                                                      size_t count,
                                                      const std::vector<int32_t>& fields) {
  GdalErrors errors;
  std::optional<PgFetchSize> fetch_size;
  if (postgres_) fetch_size.emplace();
  const std::string where = "table '" + table.DatasetName() + "'";
  const HeldSnapshot held(Snapshotted(), display_);
  OGRLayer& layer = LayerOf(table);
  const std::vector<int> ogr = OgrFields(layer, table, fields);
  OGRFeatureDefn* defn = layer.GetLayerDefn();
  IgnoredFields ignored(layer, ogr, false);

  const size_t width = fields.size();
  std::vector<host::Value> values(count * width);
  std::vector<bool> seen(count, false);
  // first + count must not pass the table's rows. The slice is ascending, which lower_bound relies
  // on.
  const int32_t* ids = table.Oids().data() + first;
  auto take = [&](OGRFeature& f) {
    const auto at = std::lower_bound(ids, ids + count, f.GetFID());
    // Features outside the slice, or between its identifiers, are ignored.
    if (at == ids + count || *at != f.GetFID()) return;
    const auto r = static_cast<size_t>(at - ids);
    seen[r] = true;
    for (size_t c = 0; c < width; ++c) {
      const int k = ogr[c];
      // Unset or null fields leave the default Value.
      if (!f.IsFieldSetAndNotNull(k)) continue;
      const OGRField& raw = *f.GetRawFieldRef(k);
      host::Value& v = values[r * width + c];
      switch (defn->GetFieldDefn(k)->GetType()) {
        case OFTInteger:
          v = host::Value(int64_t{raw.Integer});
          break;
        case OFTInteger64:
          v = host::Value(int64_t{raw.Integer64});
          break;
        case OFTReal:
          v = host::Value(raw.Real);
          break;
        case OFTString:
          v = host::Value(std::string(raw.String));
          break;
        case OFTDate:
        case OFTDateTime:
        case OFTTime: {
          char buf[64];
          v = host::Value(std::string(FormatDate(raw, defn->GetFieldDefn(k)->GetType(), buf)));
          break;
        }
        default:
          v = host::Value(std::string(f.GetFieldAsString(k)));
      }
    }
  };

  const char* fid = layer.GetFIDColumn();
  // A range query needs a named identifier column and is used only for GeoPackage or PostgreSQL.
  if (count > 0 && fid && *fid && (geopackage_ || postgres_)) {
    // One range query by the primary key rather than one query per row.
    std::string quoted = "\"";
    // Double quotes inside the name are doubled; for example, a"b becomes "a""b".
    for (const char* c = fid; *c; ++c)
      quoted += *c == '"' ? std::string("\"\"") : std::string(1, *c);
    quoted += "\"";
    const std::string filter = quoted + " >= " + std::to_string(ids[0]) + " AND " + quoted +
                               " <= " + std::to_string(ids[count - 1]);
    if (layer.SetAttributeFilter(filter.c_str()) != OGRERR_NONE)
      throw DataError(display_, where, "rows cannot be looked up by identifier");
    // Clears the filter on every way out, so later reads of the layer see all rows.
    struct Reset {
      OGRLayer& layer;
      ~Reset() { layer.SetAttributeFilter(nullptr); }
    } reset{layer};
    layer.ResetReading();
    while (OGRFeatureUniquePtr f{layer.GetNextFeature()}) take(*f);
  } else {
    // Otherwise each identifier is fetched on its own; a missing row is simply not seen.
    for (size_t r = 0; r < count; ++r)
      if (OGRFeatureUniquePtr f{layer.GetFeature(ids[r])}) take(*f);
  }
  if (errors.Failed())
    throw DataError(display_, where, "rows cannot be read (GDAL: " + errors.Failure() + ")");
  // Any row of the slice not found means the data no longer matches the table.
  if (std::find(seen.begin(), seen.end(), false) != seen.end()) Changed(where);
  return values;
}

void LazyDataset::ReadShapes(map::FeatureClass& fc) {
  fc.Size();  // its rows first, outside the lock they take
  const std::string where = "feature class '" + fc.DatasetName() + "'";
  Turn turn(*this, where);
  Watched(PgWatchOf(ds_.get()), where, [&] { ReadShapesWatched(fc); });
}

// Shapes only, with no fields. With no reopen or PostgreSQL reader given, the table is read in one
// go. Shapes must arrive in ascending identifier order.
void LazyDataset::ReadShapesWatched(map::FeatureClass& fc) {
  GdalErrors errors;
  std::optional<PgFetchSize> fetch_size;
  if (postgres_) fetch_size.emplace();
  const std::string where = "feature class '" + fc.DatasetName() + "'";
  const HeldSnapshot held(Snapshotted(), display_);
  OGRLayer& layer = LayerOf(fc);
  LayerShapes shapes;
  const KeyTable keys = Told(later_.get(), fc, where, fc.Size(), [&](ProgressCounter& progress) {
    return ReadLayerKeys(layer, {}, false, &shapes, fast_stream_, display_, where, progress);
  });
  if (!std::equal(keys.ids.begin(), keys.ids.end(), fc.Oids().begin(), fc.Oids().end()))
    Changed(where);
  try {
    // The payload is moved into the feature class; the offsets give rows + 1 bounds into it.
    fc.FillShapes(shapes.offsets, std::move(shapes.payload));
  } catch (const host::Error& e) {
    throw DataError(display_, where, e.Description());
  }
}

}  // namespace tolvane::data
