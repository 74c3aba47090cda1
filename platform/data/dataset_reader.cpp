/*
 * Builds a map workspace from one opened GDAL dataset. It first counts rows over every wanted,
 * stored layer, which gives the progress total and records each layer whose count failed. Load
 * then calls LoadOnce, which makes one table or feature class per layer and fills it in one of
 * three ways: it defers the rows to a LazyDataset, reads them through the columnar reader, or
 * reads them feature by feature. When a layer's identifiers come out of order, Load throws the
 * whole workspace away and starts again with that layer marked for sorting. Relationship classes
 * come last, and in lazy mode the open dataset is handed to the lazy source at the very end.
 */
#include "platform/data/dataset_reader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <functional>
#include <limits>
#include <vector>

#include "host/error.h"
#include "platform/data/columnar_reader.h"
#include "platform/data/error.h"
#include "platform/data/layer_keys.h"
#include "platform/data/lazy_dataset.h"
#include "platform/data/postgres_source.h"
#include "platform/data/relationship_definitions.h"

namespace tolvane::data {

namespace fs = std::filesystem;

namespace {

// Compares byte by byte after checking the lengths. Each char goes through unsigned char because
// std::tolower is undefined for negative values other than EOF.
bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// How one attribute column is read from an OGR feature.
enum class Read : uint8_t { kInt32, kInt64, kReal, kText, kDate, kDateTime, kTime, kAsText };

// Decided once per layer, so the row loop can switch on read without asking the field definition
// again for every row.
struct Column {
  int ogr_index;
  Read read;
};

// Both integer widths become one model type, and all three temporal kinds become kDate, whose
// values are loaded as text. Every other OGR kind is kOther.
map::FieldType TypeOf(OGRFieldType type) {
  switch (type) {
    case OFTInteger:
    case OFTInteger64:
      return map::kInteger;
    case OFTReal:
      return map::kDouble;
    case OFTString:
      return map::kString;
    case OFTDate:
    case OFTDateTime:
    case OFTTime:
      return map::kDate;
    default:
      return map::kOther;
  }
}

// Finer than TypeOf: 32-bit and 64-bit integers stay apart because each is read from a different
// member of the raw OGRField union. Any kind not listed here is read through GDAL's own text form.
Read ReadOf(OGRFieldType type) {
  switch (type) {
    case OFTInteger:
      return Read::kInt32;
    case OFTInteger64:
      return Read::kInt64;
    case OFTReal:
      return Read::kReal;
    case OFTString:
      return Read::kText;
    case OFTDate:
      return Read::kDate;
    case OFTDateTime:
      return Read::kDateTime;
    case OFTTime:
      return Read::kTime;
    default:
      return Read::kAsText;
  }
}

}  // namespace

// The one normalisation used for KeyFields names and for stored_tables_, so every lookup in those
// sets must lower its key with this function too.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An exact match is tried first, so it wins over a table that differs only in case. Otherwise the
// first case-insensitive match in Tables() order is returned.
host::Ref<map::Table> FindTableIgnoringCase(const map::Workspace& ws, std::string_view name) {
  if (auto exact = ws.FindTable(name)) return exact;
  for (const auto& t : ws.Tables())
    if (EqualIgnoringCase(t->DatasetName(), name)) return t;
  return nullptr;
}

// ---- DatasetReader

DatasetReader::DatasetReader(fs::path path, std::string display)
    : DatasetReader(OpenReadOnly(path, display), display, path.filename().string()) {
  // The delegated constructor only receives the opened dataset, so the path is stored here. A
  // non-empty scratch path in the deleter marks a dataset read from a private copy, which LoadOnce
  // then does not stamp.
  path_ = std::move(path);
  read_from_copy_ = !ds_.get_deleter().scratch.empty();
}

// Assigning lazy_ here, even from an empty set of fields as OpenDataset passes, is what turns on
// deferred loading in LoadOnce. It must therefore be called before Load.
void DatasetReader::SetLazy(KeyFields extra, Warning warning,
                            std::shared_ptr<const LaterReads> later) {
  lazy_ = std::move(extra);
  lazy_warning_ = std::move(warning);
  later_ = std::move(later);
}

// Columnar reading starts switched on only for drivers whose Arrow stream is faster than the
// feature loop.
DatasetReader::DatasetReader(DatasetPtr ds, std::string display, std::string workspace_name)
    : display_(std::move(display)), workspace_name_(std::move(workspace_name)), ds_(std::move(ds)) {
  GDALDriver* driver = ds_->GetDriver();
  geopackage_ = driver && std::string_view(driver->GetDescription()) == "GPKG";
  database_ = driver && std::string_view(driver->GetDescription()) == "PostgreSQL";
  fast_arrow_ = HasFastArrowStream(driver);
  columnar_ = fast_arrow_;
}

uint64_t DatasetReader::RowCount() {
  PgWatch* watch = PgWatchOf(ds_.get());
  return Watched(watch, "", [&] { return CountRows(watch); });
}

// Uses forced counts, and a negative count (unknown) adds nothing. A GDAL error while counting is
// kept under the layer's name, so the load can report that error instead of loading a table that
// would read as empty. Errors are cleared after every layer so that one layer's failure is not
// charged to the next.
uint64_t DatasetReader::CountRows(const PgWatch* watch) {
  GdalErrors errors;
  uint64_t total = 0;
  for (int i = 0; i < ds_->GetLayerCount(); ++i) {
    OGRLayer* layer = ds_->GetLayer(i);
    if (!layer || !Wanted(*layer) || !Stored(*layer)) continue;
    const GIntBig n = layer->GetFeatureCount(TRUE);
    // A broken database connection stops the count at the table it cut, not at some later one.
    if (watch) watch->ThrowIfCut("table '" + std::string(layer->GetName()) + "'");
    if (n > 0) total += static_cast<uint64_t>(n);
    // GDAL says so once: the layer reads as empty from then on.
    if (errors.Failed()) count_failures_[layer->GetName()] = errors.Failure();
    errors.Clear();
  }
  return total;
}

std::shared_ptr<map::Workspace> DatasetReader::Load(ProgressCounter& progress) {
  // A layer whose rows come out of identifier order is read again sorted: the map model takes
  // identifiers in ascending order only. Neither format does that in practice.
  return Watched(PgWatchOf(ds_.get()), "", [&] {
    // Each OutOfOrder adds one more layer to sorted_layers_ and restarts from scratch with a fresh
    // workspace. A sorted layer never throws OutOfOrder again (a repeated identifier becomes a
    // DataError instead), so there is at most one retry per layer.
    for (;;) {
      try {
        return LoadOnce(progress);
      } catch (const OutOfOrder& e) {
        sorted_layers_.insert(e.layer);
      }
    }
  });
}

std::shared_ptr<map::Workspace> DatasetReader::LoadOnce(ProgressCounter& progress) {
  // A retry runs every layer again, and stale lines would otherwise be reported twice.
  warnings_.clear();
  // After one failed statement a database answers nothing else in its transaction: the first
  // failure is the one to tell.
  for (int i = 0; i < ds_->GetLayerCount(); ++i)
    if (OGRLayer* layer = ds_->GetLayer(i); layer && count_failures_.count(layer->GetName()))
      throw DataError(display_, "table '" + std::string(layer->GetName()) + "'",
                      "cannot be read" + Why(count_failures_[layer->GetName()]));
  auto ws = map::Workspace::Create(workspace_name_, geopackage_ ? "fid" : "OBJECTID");
  if (lazy_) {
    // A file read from a private copy, or a database snapshot, cannot change under the reader.
    std::optional<FileStamp> stamp;
    // Only a file read in place gets a stamp. An empty path_ means the reader was built from an
    // already opened dataset through the second constructor.
    if (!path_.empty() && !read_from_copy_) stamp = FileStamp::Of(path_);
    source_ = std::make_shared<LazyDataset>(display_, path_, stamp, path_.empty());
    source_->WarnWith(lazy_warning_);
    source_->ReportTo(later_);
    // Relationship join fields are added to the lazy key set under lowered table names, so they
    // are read at open time. Empty names are skipped, and because the keys are sets, repeating the
    // adds on a retry changes nothing.
    for (const RelationshipDefinition& rel : ReadRelationshipDefinitions(*ds_, display_)) {
      auto add = [&](const std::string& table, const std::string& field) {
        if (!table.empty() && !field.empty()) (*lazy_)[Lower(table)].insert(Lower(field));
      };
      add(rel.origin, rel.origin_key);
      add(rel.destination, rel.destination_key);
      add(rel.mapping, rel.mapping_origin_key);
      add(rel.mapping, rel.mapping_destination_key);
    }
  }
  for (int i = 0; i < ds_->GetLayerCount(); ++i) {
    OGRLayer* layer = ds_->GetLayer(i);
    // A layer that cannot be fetched is an error here, although CountRows simply skips it.
    if (!layer) throw DataError(display_, "", "layer " + std::to_string(i) + " cannot be read");
    if (!Wanted(*layer) || !Stored(*layer)) continue;
    LoadLayer(*layer, *ws, progress, sorted_layers_.count(layer->GetName()) > 0);
  }
  LoadRelationships(*ws);
  if (source_) {
    // Later reads check the file instead; a session-long lock would keep every writer out.
    if (geopackage_) ReleaseSnapshot(*ds_);
    // After this call the reader no longer holds the dataset: later reads go through source_.
    source_->Adopt(std::move(ds_));
  }
  return ws;
}

void DatasetReader::LoadLayer(OGRLayer& layer, map::Workspace& ws, ProgressCounter& progress,
                              bool sorted) {
  const std::string name = layer.GetName();
  const std::string where = "table '" + name + "'";
  GdalErrors errors;
  OGRFeatureDefn* defn = layer.GetLayerDefn();
  const GIntBig expected = layer.GetFeatureCount(TRUE);
  // The failure may come from CountRows or from the count just taken. The stored one is used only
  // when no new error occurred.
  if (auto it = count_failures_.find(name); it != count_failures_.end() || errors.Failed())
    throw DataError(display_, where,
                    "cannot be read" + Why(errors.Failed() ? errors.Failure() : it->second));
  std::vector<map::FieldSpec> fields;
  for (int i = 0; i < defn->GetFieldCount(); ++i) {
    const OGRFieldDefn* f = defn->GetFieldDefn(i);
    fields.emplace_back(f->GetNameRef(), TypeOf(f->GetType()), f->GetAlternativeNameRef());
  }
  // Without a stored identifier column (a GeoPackage table without a primary key) the identifier
  // takes the dataset's usual name, made unique against the fields: such a table may hold "fid".
  std::string oid_field = layer.GetFIDColumn();
  if (oid_field.empty()) {
    const std::string usual = geopackage_ ? "fid" : "OBJECTID";
    oid_field = usual;
    for (int n = 1; defn->GetFieldIndex(oid_field.c_str()) >= 0; ++n)
      oid_field = usual + "_" + std::to_string(n);
  }
  // Any geometry field at all makes the layer a feature class. Its shape field takes the layer's
  // geometry column name, or "Shape" when the layer names none.
  const bool has_shape = defn->GetGeomFieldCount() > 0;

  host::Ref<map::Table> table;
  host::Ref<map::FeatureClass> fc;
  try {
    if (has_shape) {
      std::string shape_field = layer.GetGeometryColumn();
      if (shape_field.empty()) shape_field = "Shape";
      fc = ws.CreateFeatureClass(name, fields, oid_field, shape_field);
      table = fc;
    } else {
      table = ws.CreateTable(name, fields, oid_field);
    }
  } catch (const host::Error& e) {
    // Failures from the model, such as names it refuses, are turned into DataError so that they
    // name the file and the table.
    throw DataError(display_, where, e.Description());
  }

  map::FeatureClass* shapes = fc ? fc.Get() : nullptr;
  if (lazy_) {
    // The rows, and with them the count, are checked when first read.
    DeferRows(layer, *table, shapes, *lazy_, expected);
    if (progress.Cancelled()) throw ReadCancelled(display_, where);
    return;
  }
  UnreadableShapes unreadable;
  if (expected > 0) table->Reserve(static_cast<size_t>(expected));
  // Short-circuit order matters. A sorted layer always goes through the feature loop.
  // StoredAsDeclared, which costs a pass over the table, runs only when columnar reading is on.
  // ReadColumns returns false with nothing read, so ReadFeatures always starts on an empty table.
  if (!columnar_ || sorted || !StoredAsDeclared(*ds_, layer) ||
      !ReadColumns(layer, *table, shapes, progress, display_, where, unreadable))
    ReadFeatures(layer, *table, shapes, progress, sorted, where, unreadable);
  // Rows that GeoPackage reading left without a shape are sorted out only after every row is in.
  if (shapes && geopackage_) FindUnreadableShapes(*ds_, layer, unreadable);
  if (unreadable.Count() > 0)
    warnings_.push_back(display_ + ": " + where + ": " + unreadable.Line());
  // A negative count is unknown and is not compared. A mismatch is accepted only from a GeoPackage
  // that passes SQLite's check. Example: gpkg_ogr_contents says 120, 118 rows were read and
  // quick_check answers "ok", so no error is raised.
  if (expected >= 0 && static_cast<uint64_t>(expected) != table->Size() && !StaleCount())
    throw DataError(display_, where,
                    "holds " + std::to_string(expected) + " rows but only " +
                        std::to_string(table->Size()) +
                        " could be read; the dataset is damaged or cut short");
}

// Finds which shapeless rows actually have a stored shape that could not be decoded. If at least
// as many rows store a NULL or empty shape as there are shapeless rows, all of them are taken as
// empty and nothing is added. A failed count leaves -1, which also returns.
void FindUnreadableShapes(GDALDataset& ds, OGRLayer& layer, UnreadableShapes& unreadable) {
  std::vector<int64_t> rows = std::move(unreadable.shapeless);
  if (rows.empty()) return;
  const std::string table = QuoteSqlName(layer.GetName());
  const std::string fid = QuoteSqlName(layer.GetFIDColumn());
  const std::string shape = QuoteSqlName(layer.GetGeometryColumn());
  GdalErrors quiet;  // the rows stay without shapes whatever the check says
  auto each = [&](const std::string& sql, const std::function<void(OGRFeature&)>& row) {
    if (OGRLayer* result = ds.ExecuteSQL(sql.c_str(), nullptr, nullptr)) {
      for (auto& f : *result) row(*f);
      ds.ReleaseResultSet(result);
    }
  };
  int64_t stored_none = -1;
  each("SELECT count(*) FROM " + table + " WHERE " + shape + " IS NULL OR ST_IsEmpty(" + shape +
           ") = 1",
       [&](OGRFeature& f) { stored_none = f.GetFieldAsInteger64(0); });
  if (stored_none < 0 || static_cast<uint64_t>(stored_none) >= rows.size()) return;
  // Identifiers are checked in groups of 500 to keep each IN list bounded. Example: 1200 shapeless
  // rows make three queries, of 500, 500 and 200 identifiers.
  for (size_t at = 0; at < rows.size(); at += 500) {
    std::string list;
    for (size_t i = at; i < std::min(rows.size(), at + 500); ++i)
      list += (list.empty() ? "" : ",") + std::to_string(rows[i]);
    // ST_GeometryType, GDAL's own function on its connection, names the kind of any shape it
    // can decode, empty or not (a point of NaNs is an empty point), and nothing for the rest.
    each("SELECT " + fid + " + 0 FROM " + table + " WHERE " + shape +
             " IS NOT NULL AND ST_GeometryType(" + shape + ") IS NULL AND " + fid + " IN (" + list +
             ") ORDER BY " + fid,
         [&](OGRFeature& f) { unreadable.Add(f.GetFieldAsInteger64(0)); });
  }
}

// Applies only to GeoPackage: a layer counts as stored if its name, in lowered form, is a table or
// view in sqlite_master. The list is read once per reader. An empty list, from a failed query or
// an error, lets every layer through.
bool DatasetReader::Stored(OGRLayer& layer) {
  if (!geopackage_) return true;
  if (!stored_tables_) {
    stored_tables_.emplace();
    GdalErrors quiet;  // unlisted, every layer counts as stored
    OGRLayer* rows = ds_->ExecuteSQL(
        "SELECT name FROM sqlite_master WHERE type IN ('table', 'view')", nullptr, nullptr);
    if (!rows) return true;
    for (auto& row : *rows) stored_tables_->insert(Lower(row->GetFieldAsString(0)));
    ds_->ReleaseResultSet(rows);
    if (quiet.Failed()) stored_tables_->clear();
  }
  return stored_tables_->empty() || stored_tables_->count(Lower(layer.GetName())) > 0;
}

// A File Geodatabase's row count is exact. A GeoPackage's (gpkg_ogr_contents) lags behind a
// writer that bypassed GDAL; only a database that passes SQLite's own check may differ from it.
bool DatasetReader::StaleCount() {
  // Returns true only when SQLite's check answered "ok". The verdict is computed once and cached
  // in quick_check_.
  if (!geopackage_) return false;
  if (!quick_check_) quick_check_ = QuickCheck(*ds_);
  return *quick_check_ == "ok";
}

// quick_check(1) gives at most one row, either "ok" or the first problem found. If the query
// fails, the default verdict is kept, and it never equals "ok".
std::string QuickCheck(GDALDataset& ds) {
  GdalErrors errors;
  std::string verdict = "the check could not be run";
  if (OGRLayer* rows = ds.ExecuteSQL("PRAGMA quick_check(1)", nullptr, nullptr)) {
    if (OGRFeatureUniquePtr row{rows->GetNextFeature()}) verdict = row->GetFieldAsString(0);
    ds.ReleaseResultSet(rows);
  }
  return verdict;
}

// Unions the key fields of every KeyFields entry whose name matches the layer when case is
// ignored. The stored field names are already lowered. Matching fields are read at open time,
// given by their OGR positions. Every other field is handed to the column source by its table
// position, which FindField finds because the table was made from this same definition.
void DatasetReader::DeferRows(OGRLayer& layer, map::Table& table, map::FeatureClass* fc,
                              const KeyFields& keys, GIntBig expected) {
  // Tables are found ignoring letter case, as relationship classes name them.
  std::set<std::string> wanted;
  for (const auto& [name, fields] : keys)
    if (EqualIgnoringCase(name, layer.GetName())) wanted.insert(fields.begin(), fields.end());
  OGRFeatureDefn* defn = layer.GetLayerDefn();
  std::vector<int> read;        // OGR positions
  std::vector<int32_t> unread;  // table positions
  for (int i = 0; i < defn->GetFieldCount(); ++i) {
    const char* name = defn->GetFieldDefn(i)->GetNameRef();
    if (wanted.count(Lower(name))) {
      read.push_back(i);
    } else {
      unread.push_back(table.FindField(name));
    }
  }
  table.SetColumnSource(source_, unread);
  if (fc) fc->SetShapesUnread();
  source_->DeferRows(table, std::move(read), expected);
  table.SetRowsUnread();
}

void DatasetReader::ReadFeatures(OGRLayer& layer, map::Table& table, map::FeatureClass* fc,
                                 ProgressCounter& progress, bool sorted, const std::string& where,
                                 UnreadableShapes& unreadable) {
  const std::string name = layer.GetName();
  OGRFeatureDefn* defn = layer.GetLayerDefn();
  std::vector<Column> columns;
  for (int i = 0; i < defn->GetFieldCount(); ++i)
    columns.push_back({i, ReadOf(defn->GetFieldDefn(i)->GetType())});
  GdalErrors errors;

  std::vector<map::Cell> cells(columns.size());
  std::vector<std::string> texts(columns.size());
  std::vector<uint8_t> wkb;
  uint64_t pending = 0;
  // The smallest int64 value, so the first identifier always passes the order check.
  int64_t last_fid = std::numeric_limits<int64_t>::min();

  auto add = [&](OGRFeature& f) {
    const GIntBig fid = f.GetFID();
    // The model takes 32-bit identifiers only, so a null FID or one outside that range stops the
    // layer.
    if (fid == OGRNullFID || fid < std::numeric_limits<int32_t>::min() ||
        fid > std::numeric_limits<int32_t>::max())
      throw DataError(display_, where,
                      "object identifier " + std::to_string(fid) + " is outside the 32-bit range");
    // Unsorted input throws OutOfOrder so that Load retries with this layer sorted. After sorting,
    // the only way to fail this check is equal identifiers. Example: 5, 7, 6 triggers a retry; 5,
    // 5 after sorting is reported as a repeat.
    if (fid <= last_fid) {
      if (!sorted) throw OutOfOrder{name};
      throw DataError(display_, where, "object identifier " + std::to_string(fid) + " repeats");
    }
    last_fid = fid;
    for (size_t c = 0; c < columns.size(); ++c) {
      const int k = columns[c].ogr_index;
      // An unset field and a null field both become a null cell.
      if (!f.IsFieldSetAndNotNull(k)) {
        cells[c] = nullptr;
        continue;
      }
      // Values come straight from the raw union, with no conversion. A text view points into the
      // feature and is used only within this call, while the feature is still alive.
      const OGRField& raw = *f.GetRawFieldRef(k);
      switch (columns[c].read) {
        case Read::kInt32:
          cells[c] = raw.Integer;
          break;
        case Read::kInt64:
          cells[c] = static_cast<int64_t>(raw.Integer64);
          break;
        case Read::kReal:
          cells[c] = raw.Real;
          break;
        case Read::kText:
          cells[c] = std::string_view(raw.String);
          break;
        case Read::kDate:
        case Read::kDateTime:
        case Read::kTime: {
          char buf[64];
          // texts[c] owns the formatted date, so the view placed in the cell stays valid until the
          // row is added.
          texts[c] = FormatDate(raw, defn->GetFieldDefn(k)->GetType(), buf);
          cells[c] = std::string_view(texts[c]);
          break;
        }
        case Read::kAsText:
          texts[c] = f.GetFieldAsString(k);
          cells[c] = std::string_view(texts[c]);
          break;
      }
    }
    const int32_t oid = static_cast<int32_t>(fid);
    if (fc) {
      map::Envelope env;
      std::span<const uint8_t> payload;
      const OGRGeometry* g = f.GetGeometryRef();
      OGREnvelope e;
      // Only a non-empty geometry gets an envelope. An unusable envelope marks the row unreadable
      // and keeps it without a shape. An absent or empty geometry is not reported.
      if (g && !g->IsEmpty()) g->getEnvelope(&e);
      if (g && !g->IsEmpty() && !UsableEnvelope(e)) {
        unreadable.Add(fid);
      } else if (g && !g->IsEmpty()) {
        env = map::Envelope{e.MinX, e.MinY, e.MaxX, e.MaxY};
        wkb.resize(g->WkbSize());
        // Little-endian ISO WKB is written into one buffer reused across rows. A failed export
        // leaves the row with its envelope but no payload.
        if (g->exportToWkb(wkbNDR, wkb.data(), wkbVariantIso) == OGRERR_NONE) payload = wkb;
      }
      fc->AddFeature(oid, env, cells, payload);
    } else {
      table.AddRow(oid, cells);
    }
    // Progress is reported, and cancelling checked, every 1024 rows. The remainder is reported
    // after the loop.
    if (++pending == 1024) {
      progress.Add(pending);
      pending = 0;
      if (progress.Cancelled()) throw ReadCancelled(display_, where);
    }
  };

  // GDAL hands out a row whose shape it cannot decode without one, and may fail it. A
  // GeoPackage is asked afterwards which rows without a shape have one stored (whether GDAL says
  // so varies between its releases); elsewhere the failure tells.
  auto next = [&]() {
    OGRFeatureUniquePtr f{layer.GetNextFeature()};
    // In a GeoPackage, every row without a shape is collected for FindUnreadableShapes, and the
    // error is cleared so that a decoding error does not end the read below. Elsewhere, only a
    // GDAL failure marks the row. In a plain table, errors are never cleared here, so any error
    // ends the read.
    if (f && fc && !f->GetGeometryRef()) {
      if (geopackage_) {
        unreadable.shapeless.push_back(f->GetFID());
        errors.Clear();
      } else if (errors.Failed()) {
        unreadable.Add(f->GetFID());
        errors.Clear();
      }
    }
    return f;
  };
  try {
    layer.ResetReading();
    if (!sorted) {
      while (OGRFeatureUniquePtr f = next()) add(*f);
    } else {
      // Sorting holds every feature of the layer in memory. Equal identifiers end up next to each
      // other and trip the repeat check in add.
      std::vector<OGRFeatureUniquePtr> all;
      while (OGRFeatureUniquePtr f = next()) all.push_back(std::move(f));
      std::sort(all.begin(), all.end(),
                [](const auto& a, const auto& b) { return a->GetFID() < b->GetFID(); });
      for (auto& f : all) add(*f);
    }
  } catch (const DataError&) {
    throw;
  } catch (const host::Error& e) {
    throw DataError(display_, where, e.Description());
  }
  progress.Add(pending);
  // An error still standing means GDAL stopped partway. The message gives the number of rows
  // already added.
  if (errors.Failed())
    throw DataError(
        display_, where,
        "cannot be read past row " + std::to_string(table.Size()) + Why(errors.Failure()));
}

// For a database, the server's own message is reported. For a file, the failure is put down to
// damage.
std::string DatasetReader::Why(const std::string& gdal) const {
  if (database_) return ": the server says: " + gdal;
  return "; the dataset is damaged or cut short (GDAL: " + gdal + ")";
}

void DatasetReader::LoadRelationships(map::Workspace& ws) {
  if (geopackage_) WarnOfUnreadRelationships(ws, ds_->GetRelationshipNames());
  // Tables are found ignoring case, but key fields must pass FindField as written. Many-to-many
  // needs a mapping table and all four keys; otherwise the destination key is reported as the
  // foreign key. GeoPackage warnings are gathered first.
  for (RelationshipDefinition& rel : ReadRelationshipDefinitions(*ds_, display_)) {
    const std::string where = "relationship class '" + rel.name + "'";
    auto table = [&](const std::string& table_name, const char* role) {
      auto t = FindTableIgnoringCase(ws, table_name);
      if (!t)
        throw DataError(display_, where,
                        std::string(role) + " table '" + table_name + "' does not exist");
      return t;
    };
    auto key = [&](const host::Ref<map::Table>& t, const std::string& field, const char* role) {
      if (t->FindField(field) < 0)
        throw DataError(
            display_, where,
            std::string(role) + " '" + field + "' is not a field of " + t->DatasetName());
      return field;
    };

    map::RelationshipSpec def;
    def.name = rel.name;
    def.cardinality = rel.cardinality;
    def.origin = table(rel.origin, "origin");
    def.destination = table(rel.destination, "destination");
    def.origin_key = key(def.origin, rel.origin_key, "origin key");
    if (rel.cardinality == host::Cardinality::kManyToMany) {
      def.mapping = table(rel.mapping, "mapping");
      def.destination_key = key(def.destination, rel.destination_key, "destination key");
      def.mapping_origin_key = key(def.mapping, rel.mapping_origin_key, "mapping origin key");
      def.mapping_destination_key =
          key(def.mapping, rel.mapping_destination_key, "mapping destination key");
    } else {
      def.destination_key = key(def.destination, rel.destination_key, "foreign key");
    }
    try {
      ws.CreateRelationshipClass(std::move(def));
    } catch (const host::Error& e) {
      throw DataError(display_, where, e.Description());
    }
  }
}

// GDAL passes over a stored GeoPackage relationship whose tables are missing; the user hears of it
// now rather than when it is not in a list later.
void DatasetReader::WarnOfUnreadRelationships(const map::Workspace& ws,
                                              const std::vector<std::string>& read) {
  // Rows of gpkgext_relations whose mapping table is not among the relationships GDAL read are
  // reported. Missing tables are listed in the order base, related, mapping. Example: base and
  // mapping missing gives "its tables 'a', 'm' do not exist". When no table is missing, the text
  // says it cannot be read.
  GdalErrors quiet;  // a GeoPackage without relationships has no such table
  OGRLayer* rows = ds_->ExecuteSQL(
      "SELECT mapping_table_name, base_table_name, related_table_name FROM gpkgext_relations",
      nullptr, nullptr);
  if (!rows) return;
  std::set<std::string> mappings;
  for (const std::string& name : read)
    if (const GDALRelationship* rel = ds_->GetRelationship(name))
      mappings.insert(rel->GetMappingTableName());
  for (auto& f : *rows) {
    const std::string mapping = f->GetFieldAsString(0);
    if (mappings.count(mapping)) continue;
    std::string missing;
    int count = 0;
    for (int k : {1, 2, 0}) {
      const std::string table = f->GetFieldAsString(k);
      if (FindTableIgnoringCase(ws, table)) continue;
      missing += (count++ ? ", '" : "'") + table + "'";
    }
    std::string why = "it cannot be read";
    if (count == 1) why = "its table " + missing + " does not exist";
    if (count > 1) why = "its tables " + missing + " do not exist";
    warnings_.push_back(display_ + ": relationship class '" + mapping + "' is left out: " + why);
  }
  ds_->ReleaseResultSet(rows);
}

// ---- OpenDataset

std::shared_ptr<map::Workspace> OpenDataset(const fs::path& path, const LoadOptions& options) {
  // The full path string serves as the display name used in every error. Rows are counted before
  // Load so that progress has its total. Warnings reach the caller only after a load that
  // succeeds.
  DatasetReader reader(path, path.string());
  reader.SetColumnar(!options.row_by_row);
  if (options.lazy) reader.SetLazy({}, options.warning, options.later);
  ProgressCounter progress(options.progress, reader.RowCount());
  progress.StopWith(options.cancel);
  auto ws = reader.Load(progress);
  progress.Finish();
  if (options.warning)
    for (const std::string& line : reader.Warnings()) options.warning(line);
  return ws;
}

}  // namespace tolvane::data
