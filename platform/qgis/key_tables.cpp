#include "platform/qgis/key_tables.h"

#include <qgsfeatureiterator.h>
#include <qgsfeaturerequest.h>
#include <qgsproject.h>
#include <qgsproviderregistry.h>
#include <qgsrelationmanager.h>
#include <qgsvectordataprovider.h>
#include <qgsvectorlayer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCursor>
#include <QGuiApplication>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <numeric>
#include <optional>
#include <thread>

#include "host/error.h"
#include "platform/data/key_columns.h"
#include "platform/data/relationship_definitions.h"
#include "platform/map/selection.h"
#include "platform/qgis/qgis_compat.h"
#include "platform/text/text.h"

namespace tolvane::qgis {

namespace {

using text::Lower;

// Tables read ahead at once.
constexpr size_t kReadAheadJobs = 2;

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  return text::EqualIgnoringCase(a, b);
}

std::string DatasetPath(const QString& path) {
  std::error_code ec;
  const auto canonical = std::filesystem::weakly_canonical(path.toStdString(), ec);
  return ec ? path.toStdString() : canonical.string();
}

// The dataset path and table name of an OGR layer; empty when it shows no table of a dataset.
std::pair<std::string, std::string> OgrTable(const QgsVectorLayer& layer) {
  if (layer.providerType() != QLatin1String("ogr")) return {};
  const QVariantMap parts = QgsProviderRegistry::instance()->decodeUri("ogr", layer.source());
  const QString path = parts.value(QStringLiteral("path")).toString();
  const QString table = parts.value(QStringLiteral("layerName")).toString();
  if (path.isEmpty() || table.isEmpty()) return {};
  return {DatasetPath(path), table.toStdString()};
}

map::FieldType TypeOf(QMetaType::Type type) {
  switch (type) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
      return map::kInteger;
    case QMetaType::Double:
      return map::kDouble;
    default:
      return map::kString;
  }
}

int32_t CheckedId(QgsFeatureId id, const std::string& table) {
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

}  // namespace

std::string TableKey(const QgsVectorLayer& layer) {
  const auto [path, table] = OgrTable(layer);
  if (!path.empty()) return "ogr:" + path + "|" + Lower(table);
  return "layer:" + layer.id().toStdString();
}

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
  std::optional<data::KeyTable> result;  // set before finished
  std::string error;
  std::thread worker;

  // yield: read ahead. Passed in rather than read from quiet, which the GUI thread may change
  // meanwhile (a link comes to wait for it).
  void Run(bool yield) {
    // Reading ahead yields the processors to QGIS (the map being drawn comes first); threads the
    // reader starts inherit it. Idle processors still go to the read.
    if (yield) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
    try {
      data::KeyColumnReader reader(path);
      data::KeyReadControl control;
      control.progress = [this](uint64_t d, uint64_t t) {
        done = d;
        total = t;
      };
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
    if (SameIgnoringCase(field, oid_field)) return true;
    return std::any_of(keys.begin(), keys.end(),
                       [&](const std::string& k) { return SameIgnoringCase(k, field); });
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

Relationship::Relationship(KeyTables& key_tables, map::RelationshipSpec definition,
                           std::vector<std::string> keys)
    : key_tables_(key_tables),
      keys_(std::move(keys)),
      rel_(std::make_unique<map::RelationshipClass>(std::move(definition))) {}

map::RelationshipClass& Relationship::Current() const {
  const auto& def = rel_->Definition();
  host::Ref<map::Table> now[3];
  bool changed = false;
  const host::Ref<map::Table>* was[3] = {&def.origin, &def.destination, &def.mapping};
  for (size_t i = 0; i < keys_.size(); ++i) {
    now[i] = key_tables_.Current(keys_[i], false);
    changed |= now[i].Get() != was[i]->Get();
  }
  if (changed) {
    map::RelationshipSpec spec = def;
    spec.origin = now[0];
    spec.destination = now[1];
    if (keys_.size() > 2) spec.mapping = now[2];
    rel_ = std::make_unique<map::RelationshipClass>(std::move(spec));
  }
  return *rel_;
}

host::Ref<host::ISet> Relationship::GetObjectsRelatedToObjectSet(
    const host::Ref<host::ISet>& objects) {
  for (const std::string& key : keys_) key_tables_.Current(key, true);
  return Current().GetObjectsRelatedToObjectSet(objects);
}

KeyTables::KeyTables(Listener listener)
    : listener_(std::move(listener)), context_(std::make_unique<QObject>()) {}

KeyTables::~KeyTables() {
  context_.reset();  // no signal reaches the entries while they go
}

KeyTables::Entry& KeyTables::EntryFor(const std::string& key) {
  auto& slot = entries_[key];
  if (!slot) {
    slot = std::make_unique<Entry>();
    slot->key = key;
    order_.push_back(slot.get());
  }
  return *slot;
}

KeyTables::Entry* KeyTables::Find(const std::string& key) {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second.get();
}

KeyTables::Entry* KeyTables::EntryOf(const map::Table* table) const {
  auto it = by_table_.find(table);
  return it == by_table_.end() ? nullptr : it->second;
}

std::string KeyTables::KeyOf(const QgsVectorLayer& layer) const {
  auto it = layer_keys_.find(&layer);
  return it != layer_keys_.end() ? it->second : TableKey(layer);
}

void KeyTables::Adopt(Entry& e, QgsVectorLayer* layer) {
  e.layer = layer;
  if (e.table) return;
  e.provider = layer->providerType();
  e.uri = layer->source();
  e.spatial = layer->isSpatial();
  const auto [path, table] = OgrTable(*layer);
  e.name = table.empty() ? layer->name().toStdString() : table;
  SetGdalSource(e, layer);
  if (path.empty()) {
    const QgsAttributeList pk =
        layer->dataProvider() ? layer->dataProvider()->pkAttributeIndexes() : QgsAttributeList();
    if (pk.size() == 1) e.oid_field = layer->fields().at(pk[0]).name().toStdString();
  }
}

void KeyTables::Refresh(QgsProject* project, const std::vector<QgsVectorLayer*>& layers) {
  std::vector<Pending> pending;
  for (QgsVectorLayer* layer : layers) {
    Watch(layer);
    Entry& e = EntryFor(KeyOf(*layer));
    if (e.layer) continue;
    const bool fresh = !e.table;
    Adopt(e, layer);
    if (!fresh) continue;
    const auto path = OgrTable(*layer).first;
    if (!path.empty() && datasets_read_.insert(path).second) ReadDataset(path, pending);
  }
  if (project) ReadProjectRelations(project, pending);

  // Every key a new class needs goes onto its tables before any table is made.
  std::vector<bool> usable(pending.size(), true);
  for (size_t i = 0; i < pending.size(); ++i) {
    Pending& p = pending[i];
    auto need = [&](const std::string& key, const std::string& field) {
      Entry* e = Find(key);
      if (!e) return false;
      if (e->HasKey(field)) return true;
      if (e->table) {
        listener_.warn(p.where + ": skipped; reopen the project to use it (table '" + e->name +
                       "' is in use without its field '" + field + "')");
        return false;
      }
      e->keys.push_back(field);
      return true;
    };
    const auto& s = p.definition;
    usable[i] = need(p.origin, s.origin_key) && need(p.destination, s.destination_key) &&
                (p.mapping.empty() || (need(p.mapping, s.mapping_origin_key) &&
                                       need(p.mapping, s.mapping_destination_key)));
  }
  for (size_t i = 0; i < pending.size(); ++i) {
    if (!usable[i]) continue;
    Pending& p = pending[i];
    try {
      auto table = [&](const std::string& key) {
        Entry& e = *Find(key);
        if (!e.table) Make(e);
        return e.table;
      };
      p.definition.origin = table(p.origin);
      p.definition.destination = table(p.destination);
      std::vector<std::string> keys{p.origin, p.destination};
      if (!p.mapping.empty()) {
        p.definition.mapping = table(p.mapping);
        keys.push_back(p.mapping);
      }
      rels_.push_back(host::MakeRef<Relationship>(*this, std::move(p.definition), std::move(keys)));
    } catch (const host::Error& e) {
      listener_.warn(p.where + ": " + e.Description());
    }
  }
}

void KeyTables::ReadDataset(const std::string& path, std::vector<Pending>& pending) {
  data::DatasetDefinitions stored;
  try {
    stored = data::ReadDatasetDefinitions(path);
  } catch (const host::Error& e) {
    listener_.warn(e.Description());
    return;
  }
  auto key_of = [&](const std::string& table) { return "ogr:" + path + "|" + Lower(table); };
  for (const data::StoredTable& t : stored.tables) {
    Entry* e = Find(key_of(t.name));
    if (e && !e->table && !t.oid_field.empty()) e->oid_field = t.oid_field;
  }
  // A table the relationship names: a project layer's, else one read on its own.
  auto entry = [&](const std::string& name) -> std::string {
    const std::string key = key_of(name);
    if (Find(key)) return key;
    for (const data::StoredTable& t : stored.tables) {
      if (!SameIgnoringCase(t.name, name)) continue;
      Entry& e = EntryFor(key);
      e.provider = QStringLiteral("ogr");
      e.uri = QString::fromStdString(path) + QStringLiteral("|layername=") +
              QString::fromStdString(t.name);
      e.name = t.name;
      if (!t.oid_field.empty()) e.oid_field = t.oid_field;
      e.spatial = t.has_shape;
      SetGdalSource(e, path, t.name);
      return key;
    }
    return {};
  };
  for (const data::RelationshipDefinition& def : stored.relationships) {
    Pending p;
    p.where = path + ": relationship class '" + def.name + "'";
    p.origin = entry(def.origin);
    p.destination = entry(def.destination);
    const bool many = def.cardinality == host::Cardinality::kManyToMany;
    if (many) p.mapping = entry(def.mapping);
    if (p.origin.empty() || p.destination.empty() || (many && p.mapping.empty())) {
      listener_.warn(p.where + ": skipped; one of its tables is not in the dataset");
      continue;
    }
    p.definition.name = def.name;
    p.definition.cardinality = def.cardinality;
    p.definition.origin_key = def.origin_key;
    p.definition.destination_key = def.destination_key;
    p.definition.mapping_origin_key = def.mapping_origin_key;
    p.definition.mapping_destination_key = def.mapping_destination_key;
    pending.push_back(std::move(p));
  }
}

void KeyTables::ReadProjectRelations(QgsProject* project, std::vector<Pending>& pending) {
  const auto relations = project->relationManager()->relations();
  for (auto it = relations.cbegin(); it != relations.cend(); ++it) {
    const QgsRelation& r = it.value();
    if (!relations_read_.insert(r.id().toStdString()).second) continue;
    Pending p;
    p.where = "project relation '" + r.name().toStdString() + "'";
    if (!r.isValid() || !r.referencedLayer() || !r.referencingLayer()) {
      listener_.warn(p.where + ": skipped; it is not valid in this project");
      continue;
    }
    const auto pairs = r.fieldPairs();
    if (pairs.size() != 1) {
      listener_.warn(p.where + ": skipped; only single-field keys are supported");
      continue;
    }
    p.origin = TableKey(*r.referencedLayer());
    p.destination = TableKey(*r.referencingLayer());
    if (!Find(p.origin) || !Find(p.destination)) {
      listener_.warn(p.where + ": skipped; its layers are not in the layer tree");
      continue;
    }
    p.definition.name = r.name().toStdString();
    p.definition.cardinality = host::Cardinality::kOneToMany;
    p.definition.origin_key = pairs[0].referencedField().toStdString();
    p.definition.destination_key = pairs[0].referencingField().toStdString();
    pending.push_back(std::move(p));
  }
}

host::Ref<map::Table> KeyTables::EmptyTable(const Entry& e) const {
  QgsVectorLayer* reader = const_cast<Entry&>(e).Reader();
  const QgsFields fields = reader->fields();
  std::vector<map::FieldSpec> field_defs;
  for (const std::string& k : e.keys) {
    if (SameIgnoringCase(k, e.oid_field)) continue;
    const int idx = fields.lookupField(QString::fromStdString(k));
    if (idx < 0)
      throw host::Error::HostFailure("KeyTables", "'" + k + "' is not a field of " + e.name);
    field_defs.emplace_back(fields.at(idx).name().toStdString(),
                            TypeOf(compat::FieldType(fields.at(idx))),
                            fields.at(idx).alias().toStdString());
  }
  if (e.spatial)
    return host::MakeRef<map::FeatureClass>(e.name, field_defs, e.oid_field, "Shape",
                                            std::weak_ptr<map::Workspace>());
  return host::MakeRef<map::Table>(e.name, field_defs, e.oid_field,
                                   std::weak_ptr<map::Workspace>());
}

void KeyTables::Make(Entry& e) {
  e.table = EmptyTable(e);
  by_table_[e.table.Get()] = &e;
}

host::Ref<map::Table> KeyTables::TableOf(QgsVectorLayer* layer) {
  Watch(layer);
  Entry& e = EntryFor(KeyOf(*layer));
  if (!e.layer) {
    if (e.table) {
      e.layer = layer;
    } else {
      Adopt(e, layer);
      e.name = layer->name().toStdString();
    }
  }
  if (!e.table) Make(e);
  if (e.filled) Sync(e);
  return e.table;
}

host::Ref<map::Table> KeyTables::Current(const std::string& key, bool fill) {
  Entry* e = Find(key);
  if (!e) throw host::Error::HostFailure("KeyTables", "no key table " + key);
  if (!e->table) Make(*e);
  if (fill || e->filled) Sync(*e);
  return e->table;
}

QgsVectorLayer* KeyTables::LayerOf(const map::Table* table) const {
  Entry* e = EntryOf(table);
  return e ? e->layer.data() : nullptr;
}

std::pair<QString, QString> KeyTables::SourceOf(const map::Table* table) const {
  Entry* e = EntryOf(table);
  if (!e) return {};
  return {e->provider, e->uri};
}

void KeyTables::Fill(const host::Ref<map::Table>& table) {
  Entry* e = EntryOf(table.Get());
  if (!e) return;
  Sync(*e);
}

void KeyTables::Sync(Entry& e) {
  const bool first_use = !e.used && !warming_;
  if (!warming_) e.used = true;
  if (!e.filled) {
    FirstRead(e);
  } else if (first_use && e.layer && e.layer->isEditable()) {
    TellEditsLeftOut(*e.layer);
  }
  if (e.read_again) {
    ReadAll(e);
  } else if (!e.edits.empty()) {
    Apply(e);
  }
}

void KeyTables::FirstRead(Entry& e) {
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

void KeyTables::ReadThroughProvider(Entry& e, host::Ref<map::Table> table) {
  QgsVectorLayer* reader = e.Reader();
  const QgsFields fields = reader->fields();
  // The QGIS attribute behind each cell of a row: every field but the identifier and the shape.
  std::vector<int> source;
  std::vector<map::FieldType> types;
  QgsAttributeList subset;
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
  const long long expected = reader->featureCount();
  if (expected > 0) {
    ids.reserve(static_cast<size_t>(expected));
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
  std::vector<size_t> order(ids.size());
  std::iota(order.begin(), order.end(), size_t{0});
  if (!std::is_sorted(ids.begin(), ids.end()))
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ids[a] < ids[b]; });

  table->Reserve(ids.size());
  RowCells cells(types);
  std::vector<QVariant> row_values(source.size());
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

data::KeyRequest KeyTables::Request(const Entry& e) const {
  data::KeyRequest request{.table = e.gdal_table, .fields = {}, .envelopes = false};
  for (int32_t f : e.Columns()) request.fields.push_back(e.table->FieldsList().At(f).Name());
  return request;
}

void KeyTables::Store(const data::KeyTable& keys, Entry& e, host::Ref<map::Table> table) {
  const std::vector<int32_t> columns = e.Columns();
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
  e.gdal_path.clear();
  e.gdal_table.clear();
  if (!layer || !layer->subsetString().isEmpty()) return;
  const auto [path, table] = OgrTable(*layer);
  SetGdalSource(e, path, table);
}

void KeyTables::SetGdalSource(Entry& e, const std::string& path, const std::string& table) {
  const std::string extension = Lower(std::filesystem::path(path).extension().string());
  if (table.empty() || (extension != ".gdb" && extension != ".gpkg")) return;
  e.gdal_path = path;
  e.gdal_table = table;
}

void KeyTables::StartJob(Entry& e, bool quiet) {
  if (!e.table) Make(e);
  auto job = std::make_unique<Job>();
  job->path = e.gdal_path;
  job->request = Request(e);
  job->quiet = quiet;
  Job* raw = job.get();
  e.job = std::move(job);
  raw->worker = std::thread([raw, quiet] { raw->Run(quiet); });
}

void KeyTables::StopJob(Entry& e) {
  e.job.reset();  // cancels and waits: the reader looks at the flag between rows
  e.edits.clear();
  e.read_again = false;
}

void KeyTables::EnsurePolling() {
  if (!poll_) {
    poll_ = new QTimer(context_.get());
    poll_->setInterval(100);
    QObject::connect(poll_, &QTimer::timeout, context_.get(), [this] {
      try {
        Poll();
      } catch (const std::exception& e) {  // a timer's slot lets nothing out
        listener_.warn(std::string("reading key tables: ") + e.what());
      }
    });
  }
  if (!poll_->isActive()) poll_->start();
}

void KeyTables::Prefetch(QgsVectorLayer* origin) {
  if (!origin) return;
  const std::string origin_key = KeyOf(*origin);
  std::set<std::string> keys;
  for (const auto& rel : rels_)
    if (rel->Keys().front() == origin_key) keys.insert(rel->Keys().begin(), rel->Keys().end());
  std::set<const Entry*> waited;
  for (const std::string& key : keys) {
    Entry* e = Find(key);
    if (!e) continue;
    e->used = true;
    std::erase(ahead_, key);
    if (e->job) {
      e->job->quiet = false;  // the user waits for it now
      if (!e->job->finished) waited.insert(e);
      continue;
    }
    if (e->filled || e->gdal_path.empty()) continue;
    StartJob(*e, false);
    waited.insert(e);
  }
  // Everything the link now waits for is named at once: a small table read before the first poll
  // must not leave the first line short of it.
  std::string names;
  for (const Entry* e : order_)
    if (waited.contains(e)) names += (names.empty() ? "" : ", ") + e->name;
  if (!names.empty()) {
    announced_ = true;
    if (listener_.progress) listener_.progress("Reading the keys of " + names, 0);
  }
  EnsurePolling();
  Poll();
}

void KeyTables::ReadAhead(const std::vector<QgsVectorLayer*>& layers,
                          const std::set<std::string>& destinations) {
  // Relationship by relationship (the first layer's first): its destination, mapping table and
  // origin, so the first layer's link is complete soonest.
  std::vector<std::string> wanted;
  std::set<std::string> seen;
  std::set<std::string> origins;
  for (QgsVectorLayer* layer : layers)
    if (layer && layer->isSpatial()) origins.insert(KeyOf(*layer));
  for (const auto& rel : rels_) {
    const auto& keys = rel->Keys();
    if (!origins.contains(keys.front())) continue;
    const Entry* destination = Find(keys[1]);
    if (!destination || !destinations.contains(Lower(destination->name))) continue;
    for (size_t i : {size_t{1}, size_t{2}, size_t{0}})
      if (i < keys.size() && seen.insert(keys[i]).second) wanted.push_back(keys[i]);
  }
  ahead_keys_ = seen;
  // Quiet reads of tables no layer wants any more stop; reads the user waits for go on.
  for (Entry* e : order_)
    if (e->job && e->job->quiet && !seen.contains(e->key)) StopJob(*e);
  ahead_.clear();
  for (const std::string& key : wanted) {
    const Entry* e = Find(key);
    if (e && !e->filled && !e->job && !e->gdal_path.empty() && !e->ahead_failed)
      ahead_.push_back(key);
  }
  if (ahead_.empty() && !tally_.on) return;
  EnsurePolling();
  Poll();
}

void KeyTables::CancelReads() {
  ahead_.clear();
  for (Entry* e : order_)
    if (e->job) StopJob(*e);
  tally_ = {};
  if (poll_) poll_->stop();
  if (std::exchange(announced_, false) && listener_.progress) listener_.progress({}, -1);
}

void KeyTables::WarmRelationships() {
  // A relationship class builds its indexes on its first query: one row each way builds them now,
  // while the user turns to the tool, rather than in the first selection.
  for (const auto& rel : rels_) {
    const auto& keys = rel->Keys();
    if (warmed_.contains(rel.Get())) continue;
    const bool ready = std::all_of(keys.begin(), keys.end(), [&](const std::string& key) {
      const Entry* e = Find(key);
      return ahead_keys_.contains(key) && e && e->filled && !e->job && e->table->Size() > 0;
    });
    if (!ready) continue;
    warmed_.insert(rel.Get());
    warming_ = true;
    try {
      for (const std::string& end : {keys[0], keys[1]})
        rel->GetObjectsRelatedToObjectSet(
            host::MakeRef<map::ObjectSet>(Current(end, false), std::vector<size_t>{0}));
    } catch (const std::exception&) {
      // The link's own query meets the same failure and reports it where the user sees it.
    }
    warming_ = false;
  }
}

void KeyTables::Poll() {
  uint64_t done = 0, total = 0;
  std::string names;
  size_t quiet_running = 0;
  for (Entry* e : order_) {
    if (!e->job) continue;
    if (e->job->finished) {
      const bool quiet = e->job->quiet;
      if (quiet && !e->job->result) {
        // Nobody waits for it: no read through QGIS on the GUI thread now, only when a link asks.
        listener_.warn(e->job->error + "; read when a link needs it");
        e->ahead_failed = true;
        StopJob(*e);
        continue;
      }
      try {
        FirstRead(*e);
        if (quiet) {
          tally_.names += (tally_.names.empty() ? "" : ", ") + e->name;
          tally_.rows += e->table->Size();
        }
      } catch (const std::exception& ex) {  // host::Error too: a timer's slot lets nothing out
        listener_.warn(e->name + ": " + ex.what());
      }
      continue;
    }
    if (e->job->quiet) {
      ++quiet_running;
      continue;
    }
    done += e->job->done;
    total += e->job->total;
    names += (names.empty() ? "" : ", ") + e->name;
  }
  // Two tables read ahead at a time (the large one need not hold up the small ones), and none
  // started while a link waits for its own.
  while (quiet_running < kReadAheadJobs && names.empty() && !ahead_.empty()) {
    Entry* e = Find(ahead_.front());
    ahead_.erase(ahead_.begin());
    if (!e || e->filled || e->job || e->gdal_path.empty()) continue;
    if (!tally_.on) {
      tally_ = {};
      tally_.on = true;
      tally_.started = std::chrono::steady_clock::now();
    }
    StartJob(*e, true);
    ++quiet_running;
  }
  if (!quiet_running && tally_.on) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - tally_.started)
                        .count();
    WarmRelationships();
    if (listener_.read_ahead && !tally_.names.empty())
      listener_.read_ahead("read ahead the keys of " + tally_.names + " (" +
                           std::to_string(tally_.rows) + " rows) in " + std::to_string(ms) + " ms");
    tally_ = {};
  }
  if (names.empty()) {
    if (std::exchange(announced_, false) && listener_.progress) listener_.progress({}, -1);
    if (!quiet_running && ahead_.empty() && poll_) poll_->stop();
    return;
  }
  announced_ = true;
  if (listener_.progress)
    listener_.progress("Reading the keys of " + names,
                       total ? static_cast<int>(done * 100 / total) : 0);
}

void KeyTables::Finish(Entry& e) {
  std::unique_ptr<Job> job = std::move(e.job);
  job->Wait();
  // Edits committed while the thread read are applied on top of what it read.
  std::vector<Edit> edits = std::move(e.edits);
  const bool again = e.read_again;
  try {
    if (job->result) {
      Store(*job->result, e, e.table);
    } else {
      listener_.warn(job->error + "; read through QGIS instead");
      ReadThroughProvider(e, e.table);
    }
  } catch (const host::Error& ex) {
    listener_.warn(ex.Description());
    ReadThroughProvider(e, e.table->Size() ? EmptyTable(e) : e.table);
  }
  e.edits = std::move(edits);
  e.read_again = again;
}

void KeyTables::Apply(Entry& e) {
  std::vector<Edit> edits = std::move(e.edits);
  e.edits.clear();
  const std::vector<int32_t> columns = e.Columns();
  std::vector<map::FieldType> types;
  for (int32_t f : columns) types.push_back(e.table->TypeOf(f));
  RowCells cells(types);
  const auto& oids = e.table->Oids();

  // Features added past the last id: appended, the indexes catch up.
  const bool appends = std::all_of(edits.begin(), edits.end(),
                                   [&](const Edit& d) { return d.kind == Edit::Kind::kAdd; }) &&
                       std::is_sorted(edits.begin(), edits.end(),
                                      [](const Edit& a, const Edit& b) { return a.id < b.id; }) &&
                       std::adjacent_find(edits.begin(), edits.end(),
                                          [](const Edit& a, const Edit& b) {
                                            return a.id == b.id;
                                          }) == edits.end() &&
                       (oids.empty() || edits.empty() || edits.front().id > oids.back());
  if (appends) {
    for (const Edit& d : edits) {
      std::vector<QVariant> values(columns.size());
      for (const auto& [c, v] : d.values) values[c] = v;
      e.table->AddRow(d.id, cells.From(values));
    }
    return;
  }

  // Anything else: the rows touched, as they end up (none: deleted), over the rows kept.
  const map::Table& old = *e.table;
  auto row_values = [&](size_t row) {
    std::vector<QVariant> out(columns.size());
    for (size_t c = 0; c < columns.size(); ++c) {
      const int32_t f = columns[c];
      if (old.IsNull(row, f)) continue;
      if (types[c] == map::kInteger) {
        out[c] = QVariant::fromValue(static_cast<qlonglong>(*old.IntegerAt(row, f)));
      } else if (types[c] == map::kDouble) {
        out[c] = *old.RealAt(row, f);
      } else {
        const auto text = old.TextAt(row, f);
        out[c] = QString::fromUtf8(text->data(), static_cast<int>(text->size()));
      }
    }
    return out;
  };
  std::map<int32_t, std::optional<std::vector<QVariant>>> touched;
  for (const Edit& d : edits) {
    auto& slot = touched[d.id];
    if (d.kind == Edit::Kind::kRemove) {
      slot.reset();
      continue;
    }
    if (!slot) {
      if (d.kind == Edit::Kind::kChange) {
        const auto row = old.RowOf(d.id);
        if (!row) continue;  // a feature the table never held
        slot = row_values(*row);
      } else {
        slot = std::vector<QVariant>(columns.size());
      }
    }
    for (const auto& [c, v] : d.values) (*slot)[c] = v;
  }
  // Rows untouched keep their values; a removed row that was never there stays absent.
  for (auto it = touched.begin(); it != touched.end();) {
    if (!it->second && !old.RowOf(it->first)) {
      it = touched.erase(it);
    } else {
      ++it;
    }
  }
  host::Ref<map::Table> table = EmptyTable(e);
  table->Reserve(old.Size() + touched.size());
  auto next = touched.begin();
  auto add_touched_below = [&](int64_t limit) {
    for (; next != touched.end() && next->first < limit; ++next)
      if (next->second) table->AddRow(next->first, cells.From(*next->second));
  };
  for (size_t row = 0; row < old.Size(); ++row) {
    const int32_t id = old.OidAt(row);
    add_touched_below(id);
    if (next != touched.end() && next->first == id) {
      if (next->second) table->AddRow(id, cells.From(*next->second));
      ++next;
      continue;
    }
    table->AddRow(id, cells.From(row_values(row)));
  }
  add_touched_below(std::numeric_limits<int64_t>::max());
  by_table_.erase(e.table.Get());
  e.table = table;
  by_table_[e.table.Get()] = &e;
}

void KeyTables::TellEditsLeftOut(const QgsVectorLayer& layer) {
  if (listener_.notice)
    listener_.notice("Tolvane follows the saved features of '" + layer.name().toStdString() +
                     "': its unsaved edits are left out of the link until they are saved.");
}

void KeyTables::Watch(QgsVectorLayer* layer) {
  if (!layer_keys_.emplace(layer, TableKey(*layer)).second) return;
  QObject* context = context_.get();
  QObject::connect(layer, &QObject::destroyed, context,
                   [this, layer] { layer_keys_.erase(layer); });
  auto entry = [this, layer]() -> Entry* {
    auto it = layer_keys_.find(layer);
    return it == layer_keys_.end() ? nullptr : Find(it->second);
  };
  // The key column of each of the layer's attribute indexes, by name at the time of the change.
  auto column_of = [layer](const Entry& e, int attribute) -> std::optional<size_t> {
    if (attribute < 0 || attribute >= layer->fields().count()) return std::nullopt;
    const std::string name = layer->fields().at(attribute).name().toStdString();
    const std::vector<int32_t> columns = e.Columns();
    for (size_t c = 0; c < columns.size(); ++c)
      if (SameIgnoringCase(e.table->FieldsList().At(columns[c]).Name(), name)) return c;
    return std::nullopt;
  };
  auto guarded = [this](const char* what, auto&& fn) {
    try {
      fn();
    } catch (const host::Error& ex) {
      listener_.warn(std::string(what) + ": " + ex.Description());
    } catch (const std::exception& ex) {
      listener_.warn(std::string(what) + ": " + ex.what());
    }
  };
  auto read_again = [entry, guarded] {
    guarded("key table", [&] {
      if (Entry* e = entry(); e && (e->filled || e->job)) {
        e->read_again = true;
        e->edits.clear();
      }
    });
  };

  QObject::connect(layer, &QgsVectorLayer::committedFeaturesAdded, context,
                   [entry, column_of, guarded](const QString&, const QgsFeatureList& added) {
                     guarded("features added", [&] {
                       Entry* e = entry();
                       if (!e || (!e->filled && !e->job) || e->read_again) return;
                       for (const QgsFeature& f : added) {
                         Edit d{Edit::Kind::kAdd, CheckedId(f.id(), e->name), {}};
                         const QgsAttributes attributes = f.attributes();
                         for (int a = 0; a < attributes.size(); ++a)
                           if (auto c = column_of(*e, a))
                             d.values.emplace_back(*c, attributes.at(a));
                         e->edits.push_back(std::move(d));
                       }
                     });
                   });
  QObject::connect(layer, &QgsVectorLayer::committedFeaturesRemoved, context,
                   [entry, guarded](const QString&, const QgsFeatureIds& removed) {
                     guarded("features deleted", [&] {
                       Entry* e = entry();
                       if (!e || (!e->filled && !e->job) || e->read_again) return;
                       std::vector<QgsFeatureId> ids(removed.begin(), removed.end());
                       std::sort(ids.begin(), ids.end());
                       for (QgsFeatureId id : ids)
                         if (id >= 1 && id <= std::numeric_limits<int32_t>::max())
                           e->edits.push_back({Edit::Kind::kRemove, static_cast<int32_t>(id), {}});
                     });
                   });
  QObject::connect(
      layer, &QgsVectorLayer::committedAttributeValuesChanges, context,
      [entry, column_of, guarded](const QString&, const QgsChangedAttributesMap& changes) {
        guarded("attribute values changed", [&] {
          Entry* e = entry();
          if (!e || (!e->filled && !e->job) || e->read_again) return;
          for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
            Edit d{Edit::Kind::kChange, CheckedId(it.key(), e->name), {}};
            for (auto a = it.value().cbegin(); a != it.value().cend(); ++a)
              if (auto c = column_of(*e, a.key())) d.values.emplace_back(*c, a.value());
            if (!d.values.empty()) e->edits.push_back(std::move(d));
          }
        });
      });
  // Geometry changes leave the keys as they are: nothing to do for them.
  QObject::connect(layer, &QgsVectorLayer::committedAttributesAdded, context, read_again);
  QObject::connect(layer, &QgsVectorLayer::committedAttributesDeleted, context, read_again);
  QObject::connect(layer, &QgsVectorLayer::subsetStringChanged, context,
                   [layer, entry, read_again] {
                     if (Entry* e = entry(); e && e->layer == layer) SetGdalSource(*e, layer);
                     read_again();
                   });
  // A reload (or anything else a provider reports) outside a commit: the saved data may differ.
  auto committing = std::make_shared<bool>(false);
  QObject::connect(layer, &QgsVectorLayer::beforeCommitChanges, context,
                   [committing] { *committing = true; });
  // A commit that fails half way emits no afterCommitChanges.
  auto committed = [committing] { *committing = false; };
  QObject::connect(layer, &QgsVectorLayer::afterCommitChanges, context, committed);
  QObject::connect(layer, &QgsVectorLayer::afterRollBack, context, committed);
  QObject::connect(layer, &QgsMapLayer::editingStopped, context, committed);
  auto provider_changed = [committing, read_again] {
    if (!*committing) read_again();
  };
  if (QgsVectorDataProvider* provider = layer->dataProvider())
    QObject::connect(provider, &QgsDataProvider::dataChanged, context, provider_changed);
  QObject::connect(layer, &QgsMapLayer::dataSourceChanged, context,
                   [layer, entry, read_again, provider_changed, context] {
                     if (Entry* e = entry(); e && e->layer == layer) {
                       e->provider = layer->providerType();
                       e->uri = layer->source();
                       e->own.reset();
                       SetGdalSource(*e, layer);
                     }
                     read_again();
                     if (QgsVectorDataProvider* provider = layer->dataProvider())
                       QObject::connect(provider, &QgsDataProvider::dataChanged, context,
                                        provider_changed);
                   });
  QObject::connect(layer, &QgsMapLayer::editingStarted, context, [this, layer, entry] {
    if (Entry* e = entry(); e && e->filled && e->used) TellEditsLeftOut(*layer);
  });
}

}  // namespace tolvane::qgis
