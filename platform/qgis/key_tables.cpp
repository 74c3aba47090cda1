/*
 * Maps each QGIS vector layer to a key entry and builds empty in-memory tables whose columns are
 * the entry's key fields. OGR layers are identified by dataset path and lower-case table name, and
 * other layers by their layer id. EntryFor creates entries on first request and records them in
 * creation order. TableOf watches the layer, attaches it to its entry, makes the table and syncs
 * it when it is already filled. by_table_ maps each table handed out back to its entry, so LayerOf
 * and SourceOf can answer from a table pointer.
 */
#include "platform/qgis/key_tables.h"

#include <qgsproviderregistry.h>
#include <qgsvectordataprovider.h>
#include <qgsvectorlayer.h>

#include <filesystem>

#include "host/error.h"
#include "platform/qgis/key_tables_internal.h"
#include "platform/qgis/qgis_compat.h"
#include "platform/text/text.h"

namespace tolvane::qgis {

using namespace key_tables_internal;

namespace {

using text::Lower;

// Resolves the path as far as it exists on disk, so two spellings of one dataset give one key. On
// a filesystem error the path is used as given.
std::string DatasetPath(const QString& path) {
  std::error_code ec;
  const auto canonical = std::filesystem::weakly_canonical(path.toStdString(), ec);
  return ec ? path.toStdString() : canonical.string();
}

// The four integer Qt types become kInteger and Double becomes kDouble. Every other type, booleans
// and dates included, becomes a string column.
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

}  // namespace

namespace key_tables_internal {

// Returns an empty pair for a provider other than ogr, or when the decoded URI lacks a path or a
// layer name. Callers test path.empty() for that case.
std::pair<std::string, std::string> OgrTable(const QgsVectorLayer& layer) {
  if (layer.providerType() != QLatin1String("ogr")) return {};
  const QVariantMap parts = QgsProviderRegistry::instance()->decodeUri("ogr", layer.source());
  const QString path = parts.value(QStringLiteral("path")).toString();
  const QString table = parts.value(QStringLiteral("layerName")).toString();
  if (path.isEmpty() || table.isEmpty()) return {};
  return {DatasetPath(path), table.toStdString()};
}

}  // namespace key_tables_internal

// Example: a layer on table "Birds" in /data/a.gpkg gives "ogr:/data/a.gpkg|birds", so every layer
// over that table shares one entry. A memory layer gives "layer:" plus its id.
std::string TableKey(const QgsVectorLayer& layer) {
  const auto [path, table] = OgrTable(layer);
  if (!path.empty()) return "ogr:" + path + "|" + Lower(table);
  return "layer:" + layer.id().toStdString();
}

KeyTables::KeyTables(Listener listener)
    : listener_(std::move(listener)), context_(std::make_unique<QObject>()) {}

KeyTables::~KeyTables() {
  context_.reset();  // no signal reaches the entries while they go
}

// operator[] inserts a null slot for a new key, which is then filled. entries_ owns the entries,
// so the raw pointers in order_ and by_table_ stay valid; order_ keeps the order of first request.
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

// A watched layer keeps the key it had when it was first watched, even after its data source
// changes. Only layers not yet watched get a freshly computed key.
std::string KeyTables::KeyOf(const QgsVectorLayer& layer) const {
  auto it = layer_keys_.find(&layer);
  return it != layer_keys_.end() ? it->second : TableKey(layer);
}

// The layer always becomes the entry's layer, but the source fields are set only while no table
// exists, so a table already handed out keeps what it was made with. For a non-OGR layer, a
// single-field provider primary key becomes the object id field. A composite key or no key leaves
// oid_field unchanged.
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

// Makes one column per key, skipping the oid field (matched ignoring case), with type and alias
// taken from the reader's fields. Throws when a key names no field. A spatial entry gets a
// FeatureClass with a "Shape" field, and no workspace is attached.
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

// When a table was already made for the entry but no layer was attached, the layer is only
// attached. Otherwise Adopt fills in the source, and the name is then replaced by the layer's
// display name. A filled entry is synced so that queued edits are in place before the table is
// returned.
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

// Throws for an unknown key. With fill false, a table never filled is returned without rows.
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

}  // namespace tolvane::qgis
