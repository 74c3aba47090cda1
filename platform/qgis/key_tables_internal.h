// What the files of KeyTables share (one file per job: the tables and their entries in
// key_tables.cpp, relationship classes, reading, reading ahead, following edits): the entry kept
// per table, the read on a thread of its own, and QGIS's values turned into cells.
#pragma once

#include <qgsvectorlayer.h>

#include <QPointer>
#include <QString>
#include <QVariant>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/error.h"
#include "platform/data/key_columns.h"
#include "platform/map/table.h"
#include "platform/qgis/key_tables.h"
#include "platform/text/text.h"

namespace tolvane::qgis {

namespace key_tables_internal {

inline bool SameIgnoringCase(const std::string& a, const std::string& b) {
  return text::EqualIgnoringCase(a, b);
}

// The dataset path and table name of an OGR layer; empty when it shows no table of a dataset.
std::pair<std::string, std::string> OgrTable(const QgsVectorLayer& layer);

inline int32_t CheckedId(QgsFeatureId id, const std::string& table) {
  if (id < 1 || id > std::numeric_limits<int32_t>::max())
    throw host::Error::HostFailure("KeyTables", "feature id " + std::to_string(id) + " of " +
                                                    table + " is outside 1 .. 2147483647");
  return static_cast<int32_t>(id);
}

// Cells of one row made from QGIS values, with the text they point at kept here.
class RowCells {
 public:
  explicit RowCells(const std::vector<map::FieldType>& types)
      : types_(types), cells_(types.size()), texts_(types.size()) {}
  map::Cells From(const std::vector<QVariant>& values) {
    for (size_t c = 0; c < types_.size(); ++c) {
      const QVariant& v = values[c];
      if (v.isNull() || !v.isValid()) {
        cells_[c] = nullptr;
      } else if (types_[c] == map::kInteger) {
        bool ok = false;
        const qlonglong i = v.toLongLong(&ok);
        cells_[c] = ok ? map::Cell(static_cast<int64_t>(i)) : map::Cell(nullptr);
      } else if (types_[c] == map::kDouble) {
        bool ok = false;
        const double d = v.toDouble(&ok);
        cells_[c] = ok ? map::Cell(d) : map::Cell(nullptr);
      } else {
        texts_[c] = v.toString().toStdString();
        cells_[c] = std::string_view(texts_[c]);
      }
    }
    return map::Cells(cells_);
  }

 private:
  const std::vector<map::FieldType>& types_;
  std::vector<map::Cell> cells_;
  std::vector<std::string> texts_;
};

}  // namespace key_tables_internal

// A committed change of one feature, in the order QGIS made them.
struct KeyTables::Edit {
  enum class Kind { kAdd, kRemove, kChange } kind;
  int32_t id;
  // kAdd: one value per key column; kChange: the changed columns only.
  std::vector<std::pair<size_t, QVariant>> values;
};

// One table read through GDAL on a thread of its own.
struct KeyTables::Job {
  std::filesystem::path path;
  data::KeyRequest request;
  std::atomic<bool> cancel{false};
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> total{0};
  std::atomic<bool> finished{false};
  // Read ahead: no progress is shown for it (set and read on the GUI thread only).
  bool quiet = false;
  // Started as a read ahead: its threads yield to everything else for good (a thread may not
  // take its priority back). GUI thread only, as the two below: its progress when last looked at.
  bool yields = false;
  std::chrono::steady_clock::time_point looked_at;
  uint64_t done_when_looked = 0;
  std::optional<data::KeyTable> result;  // set before finished
  std::string error;
  std::thread worker;

  // yield: read ahead. Passed in rather than read from quiet, which the GUI thread may change
  void Run(bool yield);  // in key_tables_read.cpp
  void Wait() {
    if (worker.joinable()) worker.join();
  }
  ~Job() {
    cancel = true;
    Wait();
  }
};

struct KeyTables::Entry {
  std::string key;
  QString provider;
  QString uri;
  std::string name;
  std::string oid_field = "fid";
  bool spatial = false;
  QPointer<QgsVectorLayer> layer;       // a project layer over the table
  std::unique_ptr<QgsVectorLayer> own;  // opened to read a table no project layer shows
  std::vector<std::string> keys;
  host::Ref<map::Table> table;
  bool filled = false;
  // Asked for by a link (not only read ahead): only then is the user told about unsaved edits.
  bool used = false;
  bool ahead_failed = false;  // GDAL could not read it ahead: not tried again before a link asks
  // Committed since the table was read, applied before its next use.
  std::vector<Edit> edits;
  bool read_again = false;
  // The dataset file and table GDAL reads directly; empty when QGIS's provider must (another
  // provider, a filter on the layer).
  std::filesystem::path gdal_path;
  std::string gdal_table;
  std::unique_ptr<Job> job;
  // A read ahead the user came to wait for, overtaken by job: whichever ends first is taken.
  std::unique_ptr<Job> overtaken;

  QgsVectorLayer* Reader() {
    if (layer) return layer;
    if (!own) {
      QgsVectorLayer::LayerOptions options;
      options.loadDefaultStyle = false;
      own = std::make_unique<QgsVectorLayer>(uri, QString::fromStdString(name), provider, options);
    }
    if (!own->isValid())
      throw host::Error::HostFailure("KeyTables",
                                     "cannot open table '" + name + "' of " + uri.toStdString());
    return own.get();
  }
  bool HasKey(const std::string& field) const {
    if (key_tables_internal::SameIgnoringCase(field, oid_field)) return true;
    return std::any_of(keys.begin(), keys.end(), [&](const std::string& k) {
      return key_tables_internal::SameIgnoringCase(k, field);
    });
  }
  // Positions of the table's key columns (every field but the identifier and the shape).
  std::vector<int32_t> Columns() const {
    std::vector<int32_t> out;
    for (int32_t f = 1; f < table->FieldCount(); ++f)
      if (table->TypeOf(f) != map::kGeometry) out.push_back(f);
    return out;
  }
};

struct KeyTables::Pending {
  map::RelationshipSpec definition;  // tables still empty
  std::string origin, destination, mapping;
  std::string where;
};

}  // namespace tolvane::qgis
