/*
 * Builds key tables and relationship classes from a QGIS project. Refresh gives every table key an
 * Entry (layers over one dataset table share it), reads each dataset's stored relationship classes
 * and each project relation once, and queues them as Pending. A first pass records on each entry
 * the key fields its pending classes join on; a second makes the tables (Make) with just those
 * fields and wraps each class in a Relationship. Rows come later: a Relationship query calls Fill,
 * which reads a table's features once through its project layer or a layer opened for it.
 */
#include "platform/qgis/catalog.h"

#include <qgsfeatureiterator.h>
#include <qgsfeaturerequest.h>
#include <qgsproject.h>
#include <qgsproviderregistry.h>
#include <qgsrelationmanager.h>
#include <qgsvectordataprovider.h>
#include <qgsvectorlayer.h>

#include <QCursor>
#include <QGuiApplication>
#include <algorithm>
#include <filesystem>
#include <limits>
#include <numeric>

#include "host/error.h"
#include "platform/data/relationship_definitions.h"
#include "platform/text/text.h"

namespace tolvane::qgis {

namespace {

using text::Lower;

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  return text::EqualIgnoringCase(a, b);
}

// Canonical paths let two layers that name one file differently ("./atlas.gdb", "/data/atlas.gdb")
// share a key; on a filesystem error the path is used as given.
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
  // Without either part the layer has no dataset table, and TableKey falls back to its layer id.
  if (path.isEmpty() || table.isEmpty()) return {};
  return {DatasetPath(path), table.toStdString()};
}

// Every other variant type, dates included, becomes a string field; Fill then stores the value's
// text.
map::FieldType TypeOf(QVariant::Type type) {
  switch (type) {
    case QVariant::Int:
    case QVariant::UInt:
    case QVariant::LongLong:
    case QVariant::ULongLong:
      return map::kInteger;
    case QVariant::Double:
      return map::kDouble;
    default:
      return map::kString;
  }
}

}  // namespace

std::string TableKey(const QgsVectorLayer& layer) {
  const auto [path, table] = OgrTable(layer);
  // The table name is lowered, so "BIRDS" and "birds" of one dataset share a key, e.g.
  // "ogr:/data/atlas.gdb|birds".
  if (!path.empty()) return "ogr:" + path + "|" + Lower(table);
  return "layer:" + layer.id().toStdString();
}

// keys lists the extra fields relationship classes join on; provider and uri let the table be
// reopened; table is made once and filled is set by Fill.
struct Catalog::Entry {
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

  // The QPointer turns null when QGIS deletes the project layer, so the entry then opens its own
  // layer from uri, once, and reuses it; an invalid layer throws on every call.
  QgsVectorLayer* Reader() {
    if (layer) return layer;
    if (!own) {
      QgsVectorLayer::LayerOptions options;
      options.loadDefaultStyle = false;
      own = std::make_unique<QgsVectorLayer>(uri, QString::fromStdString(name), provider, options);
    }
    if (!own->isValid())
      throw host::Error::HostFailure("Catalog",
                                     "cannot open table '" + name + "' of " + uri.toStdString());
    return own.get();
  }
  bool HasKey(const std::string& field) const {
    // The identifier field always counts, since it becomes the object id rather than a stored
    // field; the comparison ignores case.
    if (SameIgnoringCase(field, oid_field)) return true;
    return std::any_of(keys.begin(), keys.end(),
                       [&](const std::string& k) { return SameIgnoringCase(k, field); });
  }
};

struct Catalog::Pending {
  // origin, destination and mapping are entry keys (mapping empty for one-to-many); where prefixes
  // every warning about this class.
  map::RelationshipSpec definition;  // tables still empty
  std::string origin, destination, mapping;
  std::string where;
};

Relationship::Relationship(Catalog& catalog, map::RelationshipSpec definition)
    : catalog_(catalog), rel_(std::move(definition)) {}

host::Ref<host::ISet> Relationship::GetObjectsRelatedToObjectSet(
    const host::Ref<host::ISet>& objects) {
  const auto& def = rel_.Definition();
  // Key tables start empty, so each is filled before delegating; Fill returns at once on later
  // queries.
  catalog_.Fill(def.origin);
  catalog_.Fill(def.destination);
  if (def.mapping) catalog_.Fill(def.mapping);
  return rel_.GetObjectsRelatedToObjectSet(objects);
}

Catalog::Catalog(Warn warn) : warn_(std::move(warn)) {}
Catalog::~Catalog() = default;

Catalog::Entry& Catalog::EntryFor(const std::string& key) {
  // operator[] inserts a null slot for a new key; order_ keeps entries in first-seen order, and
  // the unique_ptr keeps each Entry's address stable for order_ and by_table_.
  auto& slot = entries_[key];
  if (!slot) {
    slot = std::make_unique<Entry>();
    slot->key = key;
    order_.push_back(slot.get());
  }
  return *slot;
}

Catalog::Entry* Catalog::Find(const std::string& key) {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second.get();
}

void Catalog::Refresh(QgsProject* project, const std::vector<QgsVectorLayer*>& layers) {
  std::vector<Pending> pending;
  for (QgsVectorLayer* layer : layers) {
    Entry& e = EntryFor(TableKey(*layer));
    // The first layer over a table keeps the entry; a later one only takes over once the QPointer
    // has gone null.
    if (e.layer) continue;
    e.layer = layer;
    // Once a table is handed out its name, identifier field and source stay as built.
    if (e.table) continue;
    e.provider = layer->providerType();
    e.uri = layer->source();
    e.spatial = layer->isSpatial();
    const auto [path, table] = OgrTable(*layer);
    e.name = table.empty() ? layer->name().toStdString() : table;
    if (path.empty()) {
      // A non-GDAL layer takes its provider's primary key as identifier only when that key is a
      // single field; otherwise "fid" stays.
      const QgsAttributeList pk =
          layer->dataProvider() ? layer->dataProvider()->pkAttributeIndexes() : QgsAttributeList();
      if (pk.size() == 1) e.oid_field = layer->fields().at(pk[0]).name().toStdString();
    } else if (datasets_read_.insert(path).second) {
      ReadDataset(path, pending);
    }
  }
  // Relations are read after the layer loop, so every layer passed in this call already has an
  // entry for them to be matched against.
  if (project) ReadProjectRelations(project, pending);

  // Every key a new class needs goes onto its tables before any table is made.
  std::vector<bool> usable(pending.size(), true);
  for (size_t i = 0; i < pending.size(); ++i) {
    Pending& p = pending[i];
    // need is false when the table is unknown or already made without the field; otherwise it adds
    // the field to the entry's keys. Because && stops at the first false, a class refused on its
    // destination may have added its origin key already.
    auto need = [&](const std::string& key, const std::string& field) {
      Entry* e = Find(key);
      if (!e) return false;
      if (e->HasKey(field)) return true;
      if (e->table) {
        warn_(p.where + ": skipped; reopen the project to use it (table '" + e->name +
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
      // Find is non-null here, since need returned true for each of these keys.
      auto table = [&](const std::string& key) {
        Entry& e = *Find(key);
        // Make throws when a key field is missing or the source cannot be opened; the class is
        // then warned about and skipped, while tables made earlier in this try remain.
        if (!e.table) Make(e);
        return e.table;
      };
      p.definition.origin = table(p.origin);
      p.definition.destination = table(p.destination);
      if (!p.mapping.empty()) p.definition.mapping = table(p.mapping);
      rels_.push_back(host::MakeRef<Relationship>(*this, std::move(p.definition)));
    } catch (const host::Error& e) {
      warn_(p.where + ": " + e.Description());
    }
  }
}

void Catalog::ReadDataset(const std::string& path, std::vector<Pending>& pending) {
  data::DatasetCatalog stored;
  try {
    stored = data::ReadCatalog(path);
  } catch (const host::Error& e) {
    warn_(e.Description());
    return;
  }
  auto key_of = [&](const std::string& table) { return "ogr:" + path + "|" + Lower(table); };
  for (const data::StoredTable& t : stored.tables) {
    // The stored identifier field replaces the "fid" default of project-layer entries whose table
    // is not made yet.
    Entry* e = Find(key_of(t.name));
    if (e && !e->table && !t.oid_field.empty()) e->oid_field = t.oid_field;
  }
  // A table the relationship names: a project layer's, else one read on its own.
  auto entry = [&](const std::string& name) -> std::string {
    // An existing key wins; otherwise the stored table is matched ignoring case and gets an entry
    // that opens "<path>|layername=<name>". An empty string means the table is not in the dataset.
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
    // Only a many-to-many class has a mapping table to resolve.
    if (many) p.mapping = entry(def.mapping);
    if (p.origin.empty() || p.destination.empty() || (many && p.mapping.empty())) {
      warn_(p.where + ": skipped; one of its tables is not in the dataset");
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

void Catalog::ReadProjectRelations(QgsProject* project, std::vector<Pending>& pending) {
  const auto relations = project->relationManager()->relations();
  for (auto it = relations.cbegin(); it != relations.cend(); ++it) {
    const QgsRelation& r = it.value();
    // The id is marked read before the checks, so a relation skipped here is never tried again by
    // this Catalog.
    if (!relations_read_.insert(r.id().toStdString()).second) continue;
    Pending p;
    p.where = "project relation '" + r.name().toStdString() + "'";
    if (!r.isValid() || !r.referencedLayer() || !r.referencingLayer()) {
      warn_(p.where + ": skipped; it is not valid in this project");
      continue;
    }
    const auto pairs = r.fieldPairs();
    if (pairs.size() != 1) {
      warn_(p.where + ": skipped; only single-field keys are supported");
      continue;
    }
    // The referenced layer is the origin side and the referencing layer the destination.
    p.origin = TableKey(*r.referencedLayer());
    p.destination = TableKey(*r.referencingLayer());
    // Find, not EntryFor: both layers must have been passed to this or an earlier Refresh.
    if (!Find(p.origin) || !Find(p.destination)) {
      warn_(p.where + ": skipped; its layers are not in the layer tree");
      continue;
    }
    p.definition.name = r.name().toStdString();
    p.definition.cardinality = host::Cardinality::kOneToMany;
    p.definition.origin_key = pairs[0].referencedField().toStdString();
    p.definition.destination_key = pairs[0].referencingField().toStdString();
    pending.push_back(std::move(p));
  }
}

// The table holds only the key fields; the identifier is skipped since its value becomes the
// object id. A missing key throws before e.table is set, so the entry stays without a table.
void Catalog::Make(Entry& e) {
  QgsVectorLayer* reader = e.Reader();
  const QgsFields fields = reader->fields();
  std::vector<map::FieldSpec> field_defs;
  for (const std::string& k : e.keys) {
    if (SameIgnoringCase(k, e.oid_field)) continue;
    const int idx = fields.lookupField(QString::fromStdString(k));
    if (idx < 0)
      throw host::Error::HostFailure("Catalog", "'" + k + "' is not a field of " + e.name);
    field_defs.emplace_back(fields.at(idx).name().toStdString(), TypeOf(fields.at(idx).type()),
                            fields.at(idx).alias().toStdString());
  }
  if (e.spatial) {
    e.table = host::MakeRef<map::FeatureClass>(e.name, field_defs, e.oid_field, "Shape",
                                               std::weak_ptr<map::Workspace>());
  } else {
    e.table =
        host::MakeRef<map::Table>(e.name, field_defs, e.oid_field, std::weak_ptr<map::Workspace>());
  }
  // by_table_ leads Fill, LayerOf and SourceOf from a table back to its entry.
  by_table_[e.table.Get()] = &e;
}

host::Ref<map::Table> Catalog::TableOf(QgsVectorLayer* layer) {
  // Like Refresh's layer step, but without reading the dataset or the primary key, and with the
  // layer's name as the table name.
  Entry& e = EntryFor(TableKey(*layer));
  if (!e.layer) {
    e.layer = layer;
    if (!e.table) {
      e.provider = layer->providerType();
      e.uri = layer->source();
      e.spatial = layer->isSpatial();
      e.name = layer->name().toStdString();
    }
  }
  if (!e.table) Make(e);
  return e.table;
}

QgsVectorLayer* Catalog::LayerOf(const map::Table* table) const {
  auto it = by_table_.find(table);
  // Null also when the project layer has been deleted since.
  return it == by_table_.end() ? nullptr : it->second->layer.data();
}

std::pair<QString, QString> Catalog::SourceOf(const map::Table* table) const {
  auto it = by_table_.find(table);
  if (it == by_table_.end()) return {};
  return {it->second->provider, it->second->uri};
}

void Catalog::Fill(const host::Ref<map::Table>& table) {
  auto it = by_table_.find(table.Get());
  // Tables this Catalog did not make are left alone.
  if (it == by_table_.end() || it->second->filled) return;
  Entry& e = *it->second;
  // Reading a large table takes seconds the first time: say so with the cursor.
  struct BusyCursor {
    BusyCursor() { QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor)); }
    ~BusyCursor() { QGuiApplication::restoreOverrideCursor(); }
  } busy;
  QgsVectorLayer* reader = e.Reader();
  const QgsFields fields = reader->fields();
  // The QGIS attribute behind each cell of a row: every field but the identifier and the shape.
  std::vector<int> source;
  std::vector<map::FieldType> types;
  QgsAttributeList subset;
  // Field 0 is the identifier, filled from the feature id, so the loop starts at 1.
  for (int32_t f = 1; f < table->FieldCount(); ++f) {
    if (table->TypeOf(f) == map::kGeometry) continue;
    const int idx = fields.lookupField(QString::fromStdString(table->FieldsList().At(f).Name()));
    source.push_back(idx);
    types.push_back(table->TypeOf(f));
    subset.append(idx);
  }
  QgsFeatureRequest request;
  request.setFlags(QgsFeatureRequest::NoGeometry);
  request.setSubsetOfAttributes(subset);
  std::vector<int32_t> ids;
  std::vector<QVariant> values;
  const long long expected = reader->featureCount();
  // featureCount can be negative when the provider does not know the count; then nothing is
  // reserved.
  if (expected > 0) {
    ids.reserve(static_cast<size_t>(expected));
    values.reserve(static_cast<size_t>(expected) * source.size());
  }
  QgsFeatureIterator features = reader->getFeatures(request);
  for (QgsFeature f; features.nextFeature(f);) {
    const QgsFeatureId id = f.id();
    // One id outside 1..2147483647 fails the whole fill; filled stays false, so the next call
    // reads again. Feature id 0, for example, throws.
    if (id < 1 || id > std::numeric_limits<int32_t>::max())
      throw host::Error::HostFailure("Catalog", "feature id " + std::to_string(id) + " of " +
                                                    e.name + " is outside 1 .. 2147483647");
    ids.push_back(static_cast<int32_t>(id));
    for (int idx : source) values.push_back(f.attribute(idx));
  }
  // values stay in read order, row r's cells at r*width..r*width+width-1; only order is sorted.
  // For ids {5, 2, 9}, order becomes {1, 0, 2}.
  std::vector<size_t> order(ids.size());
  std::iota(order.begin(), order.end(), size_t{0});
  if (!std::is_sorted(ids.begin(), ids.end()))
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ids[a] < ids[b]; });

  table->Reserve(ids.size());
  std::vector<map::Cell> cells(source.size());
  std::vector<std::string> texts(source.size());
  // Valid ids start at 1, so a last of 0 never skips the first row; sorting makes repeats
  // adjacent.
  int32_t last = 0;
  for (size_t row : order) {
    if (ids[row] == last) continue;  // a provider that repeats a feature
    last = ids[row];
    for (size_t c = 0; c < source.size(); ++c) {
      const QVariant& v = values[row * source.size() + c];
      const map::FieldType type = types[c];
      if (v.isNull()) {
        cells[c] = nullptr;
      } else if (type == map::kInteger) {
        cells[c] = v.toLongLong();
      } else if (type == map::kDouble) {
        cells[c] = v.toDouble();
      } else {
        // The view points into texts[c], which the next row overwrites, so it holds only through
        // this row's AddRow.
        texts[c] = v.toString().toStdString();
        cells[c] = std::string_view(texts[c]);
      }
    }
    table->AddRow(ids[row], map::Cells(cells));
  }
  // Set only after every row is added, so a throw above leaves the table to be filled again.
  e.filled = true;
}

}  // namespace tolvane::qgis
