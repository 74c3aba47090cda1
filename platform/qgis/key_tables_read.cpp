// Reading a key table: through GDAL where it reads the table directly, else through QGIS.
#include "platform/qgis/key_tables.h"

#include <qgsfeatureiterator.h>
#include <qgsfeaturerequest.h>
#include <qgsvectordataprovider.h>
#include <qgsvectorlayer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCursor>
#include <QGuiApplication>
#include <algorithm>
#include <filesystem>
#include <numeric>

#include "host/error.h"
#include "platform/data/key_columns.h"
#include "platform/qgis/key_tables_internal.h"
#include "platform/qgis/qgis_compat.h"
#include "platform/text/text.h"

namespace tolvane::qgis {

using namespace key_tables_internal;

using text::Lower;

// Runs on the worker thread, or from ReadAll on the GUI thread with yield false so the GUI
// thread's priority is never lowered. Every outcome ends with finished set: a cancelled read
// leaves both result and error empty, a failed one sets only error.
void KeyTables::Job::Run(bool yield) {
  // Reading ahead yields the processors to QGIS (the map being drawn comes first); threads the
  // reader starts inherit it. Idle processors still go to the read.
  if (yield) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
  try {
    data::KeyColumnReader reader(path);
    data::KeyReadControl control;
    // Stores the counts in the atomics the GUI thread reads in Poll, for the progress line and for
    // Overtake.
    control.progress = [this](uint64_t d, uint64_t t) {
      done = d;
      total = t;
    };
    // Job's destructor and Retire set this flag; the reader then throws data::ReadCancelled, which
    // is caught without a message below.
    control.cancel = &cancel;
    result = reader.Read(request, control);
  } catch (const data::ReadCancelled&) {
  } catch (const host::Error& e) {
    error = e.Description();
  } catch (const std::exception& e) {
    error = path.string() + ": " + e.what();
  }
  finished = true;
}

// A table with no entry here is left as it is.
void KeyTables::Fill(const host::Ref<map::Table>& table) {
  Entry* e = EntryOf(table.Get());
  if (!e) return;
  Sync(*e);
}

void KeyTables::Sync(Entry& e) {
  // first_use is taken before used is set, so the unsaved-edits message comes once per entry;
  // while warming_ is on, a read never counts as the user's.
  const bool first_use = !e.used && !warming_;
  if (!warming_) e.used = true;
  if (!e.filled) {
    FirstRead(e);
  } else if (first_use && e.layer && e.layer->isEditable()) {
    TellEditsLeftOut(*e.layer);
  }
  // A full read wins over queued edits: ReadAll goes through Filled, which drops them.
  if (e.read_again) {
    ReadAll(e);
  } else if (!e.edits.empty()) {
    Apply(e);
  }
}

void KeyTables::FirstRead(Entry& e) {
  // A running job, a read ahead or a link's, is waited for and taken rather than starting a second
  // read of the same table.
  if (e.job) {
    Finish(e);
  } else {
    ReadAll(e);
  }
  if (e.used && e.layer && e.layer->isEditable()) TellEditsLeftOut(*e.layer);
}

void KeyTables::ReadAll(Entry& e) {
  // Reading a large table takes a while: say so with the cursor.
  struct BusyCursor {
    BusyCursor() { QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor)); }
    ~BusyCursor() { QGuiApplication::restoreOverrideCursor(); }
  } busy;
  // A table read once is read into a new one: nobody holding the old sees it change under them.
  host::Ref<map::Table> table = e.filled ? EmptyTable(e) : e.table;
  if (!e.gdal_path.empty()) {
    Job job;
    job.path = e.gdal_path;
    job.request = Request(e);
    job.Run(false);
    if (job.result) {
      Store(*job.result, e, table);
      return;
    }
    listener_.warn(job.error + "; read through QGIS instead");
  }
  ReadThroughProvider(e, table);
}

// Collects every id and value first, then adds rows in ascending id order, because the provider
// may return features in any order.
void KeyTables::ReadThroughProvider(Entry& e, host::Ref<map::Table> table) {
  QgsVectorLayer* reader = e.Reader();
  const QgsFields fields = reader->fields();
  // The QGIS attribute behind each cell of a row: every field but the identifier and the shape.
  std::vector<int> source;
  std::vector<map::FieldType> types;
  QgsAttributeList subset;
  // Starts at 1 to skip the identifier field; fields are matched to QGIS attributes by name.
  for (int32_t f = 1; f < table->FieldCount(); ++f) {
    if (table->TypeOf(f) == map::kGeometry) continue;
    const int idx = fields.lookupField(QString::fromStdString(table->FieldsList().At(f).Name()));
    if (idx < 0)
      throw host::Error::HostFailure("KeyTables", "'" + table->FieldsList().At(f).Name() +
                                                      "' is no longer a field of " + e.name);
    source.push_back(idx);
    types.push_back(table->TypeOf(f));
    subset.append(idx);
  }
  QgsFeatureRequest request;
  compat::LeaveOutGeometry(request);
  request.setSubsetOfAttributes(subset);
  std::vector<int32_t> ids;
  std::vector<QVariant> values;
  // featureCount can be negative when unknown, so it only sizes the reservations.
  const long long expected = reader->featureCount();
  if (expected > 0) {
    ids.reserve(static_cast<size_t>(expected));
    // values is row-major: source.size() values per feature, in source order.
    values.reserve(static_cast<size_t>(expected) * source.size());
  }
  // The provider's features: what is saved, whatever an open edit buffer holds.
  QgsVectorDataProvider* provider = reader->dataProvider();
  if (!provider)
    throw host::Error::HostFailure("KeyTables", "the table '" + e.name + "' has no data provider");
  QgsFeatureIterator features = provider->getFeatures(request);
  for (QgsFeature f; features.nextFeature(f);) {
    ids.push_back(CheckedId(f.id(), e.name));
    for (int idx : source) values.push_back(f.attribute(idx));
  }
  // Indices are sorted rather than rows, and only when needed. Example: ids 5, 3, 3 give order 1,
  // 2, 0, so row 3 is added once and then 5.
  std::vector<size_t> order(ids.size());
  std::iota(order.begin(), order.end(), size_t{0});
  if (!std::is_sorted(ids.begin(), ids.end()))
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ids[a] < ids[b]; });

  table->Reserve(ids.size());
  RowCells cells(types);
  std::vector<QVariant> row_values(source.size());
  // Zero is below every id CheckedId lets through, so the first row is never skipped.
  int32_t last = 0;
  for (size_t row : order) {
    if (ids[row] == last) continue;  // a provider that repeats a feature
    last = ids[row];
    std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(row * source.size()), source.size(),
                row_values.begin());
    table->AddRow(ids[row], cells.From(row_values));
  }
  Filled(e, table);
}

// When a new table replaces the old one, by_table_ is rekeyed so EntryOf finds the entry from the
// new table and no longer from the old.
void KeyTables::Filled(Entry& e, host::Ref<map::Table> table) {
  if (table.Get() != e.table.Get()) {
    by_table_.erase(e.table.Get());
    e.table = std::move(table);
    by_table_[e.table.Get()] = &e;
  }
  e.filled = true;
  e.read_again = false;
  e.edits.clear();
}

// Field names follow Columns, so GDAL's columns line up position by position with the table's key
// columns; Store relies on that.
data::KeyRequest KeyTables::Request(const Entry& e) const {
  data::KeyRequest request{.table = e.gdal_table, .fields = {}, .envelopes = false};
  for (int32_t f : e.Columns()) request.fields.push_back(e.table->FieldsList().At(f).Name());
  return request;
}

void KeyTables::Store(const data::KeyTable& keys, Entry& e, host::Ref<map::Table> table) {
  const std::vector<int32_t> columns = e.Columns();
  // The fast path needs the same count and matching types per column; a string column accepts any
  // GDAL text column.
  bool same = keys.columns.size() == columns.size();
  for (size_t c = 0; same && c < columns.size(); ++c) {
    const map::FieldType want = table->TypeOf(columns[c]);
    const map::FieldType got = keys.columns[c].type;
    same = want == got || (want == map::kString && keys.columns[c].IsText());
  }
  if (same) {
    data::AddRows(keys, *table);
  } else {
    // The types QGIS gives the fields and GDAL's differ: converted cell by cell.
    std::vector<map::FieldType> types;
    for (int32_t f : columns) types.push_back(table->TypeOf(f));
    RowCells cells(types);
    std::vector<QVariant> values(columns.size());
    table->Reserve(keys.ids.size());
    for (size_t r = 0; r < keys.ids.size(); ++r) {
      for (size_t c = 0; c < columns.size(); ++c) {
        const data::KeyColumn& k = keys.columns[c];
        // A null becomes an invalid QVariant, which RowCells turns into a null cell.
        if (k.IsNull(r)) {
          values[c] = QVariant();
        } else if (k.type == map::kInteger) {
          values[c] = QVariant::fromValue(static_cast<qlonglong>(k.IntegerAt(r)));
        } else if (k.type == map::kDouble) {
          values[c] = k.RealAt(r);
        } else {
          const std::string_view text = k.TextAt(r);
          values[c] = QString::fromUtf8(text.data(), static_cast<int>(text.size()));
        }
      }
      table->AddRow(CheckedId(keys.ids[r], e.name), cells.From(values));
    }
  }
  Filled(e, std::move(table));
}

void KeyTables::SetGdalSource(Entry& e, const QgsVectorLayer* layer) {
  // Cleared first, so a layer that has no OGR table or has a filter falls back to QGIS's provider.
  e.gdal_path.clear();
  e.gdal_table.clear();
  if (!layer || !layer->subsetString().isEmpty()) return;
  const auto [path, table] = OgrTable(*layer);
  SetGdalSource(e, path, table);
}

void KeyTables::SetGdalSource(Entry& e, const std::string& path, const std::string& table) {
  const std::string extension = Lower(std::filesystem::path(path).extension().string());
  // Only .gdb and .gpkg datasets are read directly; the extension is lowercased, so "roads.GPKG"
  // qualifies.
  if (table.empty() || (extension != ".gdb" && extension != ".gpkg")) return;
  e.gdal_path = path;
  e.gdal_table = table;
}

}  // namespace tolvane::qgis
