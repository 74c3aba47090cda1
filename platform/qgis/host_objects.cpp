/*
 * Adapts a QGIS project to the seam's host interfaces. Map reads the layer tree into host objects
 * that it creates lazily and caches: vector bindings and other layers by layer id, groups by
 * tree-node address. FeatureLayer and StandaloneTable share VectorBinding, which checks that its
 * layer is bound and still present, and reads or replaces the QGIS selection through the shared
 * KeyTables and Context::Replace. Context carries the state that every object of a session shares:
 * the layer whose selection is being replaced, the unselectable layer ids and the hidden-field
 * sets. QGIS selection signals enter at Map::OnSelectionChanged, which silences the adapter's own
 * replacements, holds user changes while key tables are read, and otherwise raises the object's
 * event and then the map's.
 */
#include "platform/qgis/host_objects.h"

#include <utility>

#include <qgsfeatureid.h>
#include <qgslayertree.h>
#include <qgslayertreegroup.h>
#include <qgslayertreelayer.h>
#include <qgsmapcanvas.h>
#include <qgsmaptool.h>
#include <qgsproject.h>
#include <qgsvectorlayer.h>

#include <QAction>
#include <QFileInfo>
#include <algorithm>

#include "host/error.h"
#include "platform/map/relationship.h"
#include "platform/map/selection.h"
#include "platform/qgis/qgis_compat.h"
#include "platform/text/text.h"

namespace tolvane::qgis {

namespace {

using text::Lower;

// Turns the seam's std::string names into QString for QGIS calls.
QString Q(const std::string& s) {
  return QString::fromStdString(s);
}

// True only for a vector layer without geometry; raster and other layers fail the cast and count
// as not a table, so Members still lists them.
bool IsTable(const QgsMapLayer* layer) {
  const auto* v = qobject_cast<const QgsVectorLayer*>(layer);
  return v && !v->isSpatial();
}

}  // namespace

// try_emplace adds an empty set the first time a layer id is asked for, and only then is the set
// seeded from the stored layout, after update() aligns its columns with the layer's current
// fields. Later calls return the same set, so ColumnInfo edits last for the session and later
// layout changes are not read again; std::map nodes do not move, so the returned reference stays
// valid.
std::set<QString>& Context::HiddenFields(const QgsVectorLayer& layer) {
  auto [it, added] = hidden_fields.try_emplace(layer.id());
  if (added) {
    QgsAttributeTableConfig config = layer.attributeTableConfig();
    config.update(layer.fields());
    for (const auto& c : config.columns())
      if (c.type == QgsAttributeTableConfig::Field && c.hidden) it->second.insert(c.name);
  }
  return it->second;
}

void Context::Replace(QgsVectorLayer* layer, const std::vector<int32_t>& ids) {
  // A silent replacement by the same records changes nothing anyone can see: QGIS is spared
  // the work of a selection change (the system sets each end more than once per user action).
  const QgsFeatureIds& current = layer->selectedFeatureIds();
  // With announcements off, a replacement equal to the current selection in size and members is
  // skipped. For example, current {3, 7} and ids {7, 3} make no selectByIds call and raise no
  // signal.
  if (!map::AnnounceReplacements() && current.size() == static_cast<int>(ids.size()) &&
      std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return current.contains(id); }))
    return;
  QgsFeatureIds set;
  set.reserve(static_cast<int>(ids.size()));
  for (int32_t id : ids) set.insert(id);
  // The marker must be set while selectByIds runs so that the selection signal it raises is seen
  // as the adapter's own. Restoring the previous value on both the normal and the throwing path
  // keeps nested replacements correct.
  QgsVectorLayer* previous = replacing;
  replacing = layer;
  try {
    layer->selectByIds(set);
  } catch (...) {
    replacing = previous;
    throw;
  }
  replacing = previous;
}

// ---- VectorBinding

VectorBinding::VectorBinding(std::shared_ptr<Context> ctx, std::shared_ptr<KeyTables> key_tables,
                             QgsVectorLayer* layer)
    : ctx_(std::move(ctx)) {
  // A null layer leaves the binding unbound: it then holds only a pending name and table until
  // Map::AddLayer or AddStandaloneTable binds it.
  if (layer) Bind(std::move(key_tables), layer);
}

// Once bound, KeyTable asks the key tables, so the pending table is dropped; name_ keeps the name
// the layer had at binding.
void VectorBinding::Bind(std::shared_ptr<KeyTables> key_tables, QgsVectorLayer* layer) {
  key_tables_ = std::move(key_tables);
  layer_ = layer;
  name_ = layer->name().toStdString();
  bound_ = true;
  table_.Reset();
}

void VectorBinding::Retire() {
  // The name is taken before the pointer is cleared so that Require's error can still name the
  // layer. If QGIS already deleted it, the earlier name_ stays.
  if (layer_) name_ = layer_->name().toStdString();
  retired_ = true;
  layer_ = nullptr;
}

// Two failures: never bound raises ObjectNotSet; retired or deleted by QGIS (the QPointer is null)
// raises HostFailure naming the layer.
QgsVectorLayer& VectorBinding::Require(const char* where) const {
  if (!bound_) throw host::Error::ObjectNotSet(where);
  if (!layer_ || retired_)
    throw host::Error::HostFailure(where, "the layer '" + name_ + "' is no longer in the project");
  return *layer_;
}

host::Ref<map::Table> VectorBinding::KeyTable(const char* where) const {
  // Unbound, this is the pending table set through SetFeatureClass or SetTable, possibly null;
  // bound, it is looked up in the key tables on every call.
  if (!bound_) return table_;
  return key_tables_->TableOf(&Require(where));
}

host::Ref<host::ISelectionSet> VectorBinding::Selection(const char* where) const {
  QgsVectorLayer& layer = Require(where);
  auto table = KeyTable(where);
  // The key table is filled before the selection set is built over it.
  key_tables_->Fill(table);
  const QgsFeatureIds& selected = layer.selectedFeatureIds();
  std::vector<int32_t> ids;
  ids.reserve(static_cast<size_t>(selected.size()));
  for (QgsFeatureId id : selected) {
    // Seam ids are 32-bit and start at 1, so QGIS ids of 0, below 0 or above 2147483647 are
    // dropped without an error.
    if (id >= 1 && id <= std::numeric_limits<int32_t>::max())
      ids.push_back(static_cast<int32_t>(id));
  }
  return host::MakeRef<map::SelectionSet>(table, std::move(ids));
}

void VectorBinding::ReplaceSelection(const host::Ref<host::ISelectionSet>& selection,
                                     const char* where) {
  QgsVectorLayer& layer = Require(where);
  // AcceptSelection checks the incoming set against this layer's key table; its label reads, for
  // example, "ITableSelection.SelectionSet of Parcels".
  auto accepted = map::AcceptSelection(selection, KeyTable(where),
                                       std::string(where) + " of " + layer.name().toStdString());
  ctx_->Replace(&layer, accepted->Ids());
}

// ---- FeatureLayer

FeatureLayer::FeatureLayer(std::shared_ptr<Context> ctx, std::shared_ptr<KeyTables> key_tables,
                           QgsVectorLayer* layer)
    : VectorBinding(std::move(ctx), std::move(key_tables), layer) {}

std::string FeatureLayer::Name() const {
  // Bound, this is the live QGIS name, so renames made in QGIS show; unbound, it is the pending
  // name.
  return bound_ ? Require("ILayer.Name").name().toStdString() : name_;
}

void FeatureLayer::SetName(const std::string& name) {
  // When bound, the QGIS layer is renamed first; if Require throws, name_ stays unchanged.
  if (bound_) Require("ILayer.Name").setName(Q(name));
  name_ = name;
}

host::Ref<host::IFeatureClass> FeatureLayer::FeatureClass() const {
  auto table = KeyTable("IFeatureLayer.FeatureClass");
  // Null when unbound with no pending table.
  return table ? host::As<host::IFeatureClass>(table) : nullptr;
}

void FeatureLayer::SetFeatureClass(const host::Ref<host::IFeatureClass>& feature_class) {
  // Only an unbound layer accepts a class; AddToProject later opens it through PendingTable.
  if (bound_)
    throw host::Error::HostFailure(
        "IFeatureLayer.FeatureClass",
        "the data source of the QGIS layer '" + Name() + "' is not changed through this seam");
  table_ = host::As<map::FeatureClass>(feature_class);
}

bool FeatureLayer::Selectable() const {
  // An unbound layer reports selectable; a bound one is selectable unless its id is in the
  // session's unselectable set.
  if (!bound_) return true;
  return !ctx_->unselectable.contains(Require("IFeatureLayer.Selectable").id());
}

void FeatureLayer::SetSelectable(bool selectable) {
  // An unbound layer ignores the call and keeps no record of it.
  if (!bound_) return;
  QgsVectorLayer& layer = Require("IFeatureLayer.Selectable");
  if (selectable) {
    ctx_->unselectable.erase(layer.id());
    // current_layer is what AddToProject makes current again after QGIS switches to a newly added
    // layer.
    ctx_->current_layer = &layer;
    if (ctx_->make_current) ctx_->make_current(&layer);
    // The layer the user links: its key tables are read now, while the user turns to the map.
    key_tables_->Prefetch(&layer);
  } else {
    ctx_->unselectable.insert(layer.id());
  }
}

host::Ref<host::ISelectionSet> FeatureLayer::SelectionSet() const {
  return Selection("ITableSelection.SelectionSet");
}

void FeatureLayer::SetSelectionSet(const host::Ref<host::ISelectionSet>& selection) {
  ReplaceSelection(selection, "ITableSelection.SelectionSet");
}

// ---- StandaloneTable

namespace {

// Captures the name, alias and type when Field is called; it does not follow later changes in
// QGIS.
class QgisField final : public virtual host::IField {
 public:
  QgisField(std::string name, std::string alias, host::FieldType type)
      : name_(std::move(name)), alias_(std::move(alias)), type_(type) {}
  std::string Name() const override { return name_; }
  std::string AliasName() const override { return alias_; }
  host::FieldType Type() const override { return type_; }

 private:
  std::string name_, alias_;
  host::FieldType type_;
};

// Signed and unsigned integers of every width become kInteger, and date, time and date-time all
// become kDate; any other QGIS type is kOther.
host::FieldType TypeOf(const QgsField& f) {
  switch (compat::FieldType(f)) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
      return host::FieldType::kInteger;
    case QMetaType::Double:
      return host::FieldType::kDouble;
    case QMetaType::QString:
      return host::FieldType::kString;
    case QMetaType::QDate:
    case QMetaType::QDateTime:
    case QMetaType::QTime:
      return host::FieldType::kDate;
    default:
      return host::FieldType::kOther;
  }
}

// A field's shown flag: whether the link's table window of the layer hides it (Context::
// HiddenFields). The identifier that QGIS lists as no field keeps its flag here.
class ColumnInfo final : public virtual host::IFieldInfo {
 public:
  // Works in two modes. Given oid_shown, the flag lives in a bool that the table owns and every
  // info for the prepended identifier shares. Otherwise visibility is read from and written to the
  // Context hidden set under the field's name.
  ColumnInfo(std::shared_ptr<Context> ctx, QgsVectorLayer* layer, QString field, std::string alias,
             std::shared_ptr<bool> oid_shown = nullptr)
      : ctx_(std::move(ctx)),
        layer_(layer),
        field_(std::move(field)),
        alias_(std::move(alias)),
        shown_(std::move(oid_shown)) {}
  bool Visible() const override {
    if (shown_) return *shown_;
    return !ctx_->HiddenFields(Layer()).contains(field_);
  }
  // Returns early when the set already agrees, so fields_changed fires only on a real change: with
  // "area" hidden, SetVisible(false) changes nothing. The identifier mode never calls
  // fields_changed.
  void SetVisible(bool visible) override {
    if (shown_) {
      *shown_ = visible;
      return;
    }
    const QgsVectorLayer& layer = Layer();
    std::set<QString>& hidden = ctx_->HiddenFields(layer);
    if (hidden.contains(field_) == !visible) return;
    if (visible)
      hidden.erase(field_);
    else
      hidden.insert(field_);
    if (ctx_->fields_changed) ctx_->fields_changed(layer.id());
  }
  std::string Alias() const override { return alias_; }

 private:
  // The layer is held by QPointer, so every call fails once QGIS deletes it.
  const QgsVectorLayer& Layer() const {
    if (!layer_)
      throw host::Error::HostFailure("IFieldInfo", "the table is no longer in the project");
    return *layer_;
  }
  std::shared_ptr<Context> ctx_;
  QPointer<QgsVectorLayer> layer_;
  QString field_;
  std::string alias_;
  std::shared_ptr<bool> shown_;
};

}  // namespace

StandaloneTable::StandaloneTable(std::shared_ptr<Context> ctx,
                                 std::shared_ptr<KeyTables> key_tables, QgsVectorLayer* layer)
    : VectorBinding(std::move(ctx), std::move(key_tables), layer) {}

host::Ref<host::ITable> StandaloneTable::Table() const {
  return KeyTable("IStandaloneTable.Table");
}

// Same rule as SetFeatureClass: a data source can be chosen only before binding.
void StandaloneTable::SetTable(const host::Ref<host::ITable>& table) {
  if (bound_)
    throw host::Error::HostFailure(
        "IStandaloneTable.Table",
        "the data source of the QGIS table '" + Name() + "' is not changed through this seam");
  table_ = host::As<map::Table>(table);
}

std::string StandaloneTable::Name() const {
  if (bound_) return Require("IStandaloneTable.Name").name().toStdString();
  // Unbound: an explicit name wins; with no name and no pending table the empty name is returned;
  // otherwise the table's dataset name.
  if (!name_.empty() || !table_) return name_;
  return table_->DatasetName();
}

void StandaloneTable::SetName(const std::string& name) {
  if (bound_) Require("IStandaloneTable.Name").setName(Q(name));
  name_ = name;
}

host::Ref<host::ISelectionSet> StandaloneTable::SelectionSet() const {
  return Selection("ITableSelection.SelectionSet");
}

void StandaloneTable::SetSelectionSet(const host::Ref<host::ISelectionSet>& selection) {
  ReplaceSelection(selection, "ITableSelection.SelectionSet");
}

std::string StandaloneTable::OidName() const {
  const QString source = Require("ITableFields").source();
  // Cached per data-source string and recomputed when the source changes. An empty identifier name
  // is never cached, so it is looked up again on every call.
  if (oid_name_.empty() || source != oid_source_) {
    oid_name_ = KeyTable("ITableFields")->OIDFieldName();
    oid_source_ = source;
  }
  return oid_name_;
}

int32_t StandaloneTable::Offset() const {
  const QgsFields fields = Require("ITableFields").fields();
  // Compares case-insensitively. Fields [OBJECTID, NAME] with identifier "ObjectID" give 0; fields
  // [NAME, AREA] give 1, and the identifier is placed in front. A layer with no fields also gives
  // 1.
  return fields.count() > 0 && Lower(fields.at(0).name().toStdString()) == Lower(OidName()) ? 0 : 1;
}

int32_t StandaloneTable::FieldCount() const {
  return Require("ITableFields.FieldCount").fields().count() + Offset();
}

host::Ref<host::IField> StandaloneTable::Field(int32_t index) const {
  const int32_t offset = Offset();
  const QgsFields fields = Require("ITableFields.Field").fields();
  if (index < 0 || index >= fields.count() + offset)
    throw host::Error(host::err::kSubscriptOutOfRange, "ITableFields.Field",
                      "Subscript out of range: field " + std::to_string(index));
  // Position 0 always describes the identifier as kObjectId, even when the offset is 0 and QGIS's
  // own first field sits there.
  if (index == 0) return host::MakeRef<QgisField>(OidName(), OidName(), host::FieldType::kObjectId);
  // With offset 1, index 2 reads QGIS field 1.
  const QgsField& f = fields.at(index - offset);
  return host::MakeRef<QgisField>(f.name().toStdString(), f.displayName().toStdString(), TypeOf(f));
}

host::Ref<host::IFieldInfo> StandaloneTable::FieldInfo(int32_t index) const {
  QgsVectorLayer& layer = Require("ITableFields.FieldInfo");
  const int32_t offset = Offset();
  const QgsFields fields = layer.fields();
  if (index < 0 || index >= fields.count() + offset)
    throw host::Error(host::err::kSubscriptOutOfRange, "ITableFields.FieldInfo",
                      "Subscript out of range: field " + std::to_string(index));
  // Only a prepended identifier gets the shared flag and an empty field name. With offset 0,
  // position 0 is QGIS field 0 and uses the hidden set like any other field.
  if (offset == 1 && index == 0)
    return host::MakeRef<ColumnInfo>(ctx_, &layer, QString(), OidName(), oid_shown_);
  const QgsField& f = fields.at(index - offset);
  return host::MakeRef<ColumnInfo>(ctx_, &layer, f.name(), f.displayName().toStdString());
}

int32_t StandaloneTable::FindField(const std::string& name) const {
  const int32_t offset = Offset();
  // The identifier's name maps to 0 only when it was prepended; otherwise QGIS's lookup result is
  // shifted by the offset, and -1 means not found.
  if (offset == 1 && Lower(name) == Lower(OidName())) return 0;
  const int idx = Require("ITableFields.FindField").fields().lookupField(Q(name));
  return idx < 0 ? -1 : idx + offset;
}

// ---- GroupLayer, OtherLayer

std::shared_ptr<const Map> GroupLayer::Owner() const {
  // map_ is weak, so a group object does not keep its Map alive; once the Map is destroyed every
  // call fails here.
  auto map = map_.lock();
  if (!map) throw host::Error::HostFailure("IGroupLayer", "the project was closed");
  return map;
}

QgsLayerTreeGroup& GroupLayer::Group() const {
  // Called only for its check: the map must still exist before the group pointer is trusted.
  Owner();
  if (!group_)
    throw host::Error::HostFailure("IGroupLayer", "the group is no longer in the project");
  return *group_;
}

std::string GroupLayer::Name() const {
  return Group().name().toStdString();
}

void GroupLayer::SetName(const std::string& name) {
  Group().setName(Q(name));
}

int32_t GroupLayer::Count() const {
  // Reads the tree again on each call, so the count follows live changes and leaves tables out.
  return static_cast<int32_t>(Owner()->Members(&Group()).size());
}

host::Ref<host::ILayer> GroupLayer::Layer(int32_t index) const {
  // The member list is rebuilt, and the index is checked against that fresh list.
  const auto members = Owner()->Members(&Group());
  if (index < 0 || static_cast<size_t>(index) >= members.size())
    throw host::Error(host::err::kSubscriptOutOfRange, "ICompositeLayer.Layer",
                      "Subscript out of range: layer " + std::to_string(index));
  return members[static_cast<size_t>(index)];
}

std::string OtherLayer::Name() const {
  // After QGIS deletes the layer the name is empty and SetName does nothing.
  return layer_ ? layer_->name().toStdString() : "";
}

void OtherLayer::SetName(const std::string& name) {
  if (layer_) layer_->setName(Q(name));
}

// ---- Map

Map::Map(std::shared_ptr<Context> ctx, KeyTables::Listener listener)
    : ctx_(std::move(ctx)), key_tables_(std::make_shared<KeyTables>(std::move(listener))) {}

Map::~Map() = default;

std::string Map::Name() const {
  const QString title = ctx_->project->title();
  return title.isEmpty() ? "Layers" : title.toStdString();
}

host::Ref<host::ILayer> Map::LayerObject(QgsMapLayer* layer) const {
  // operator[] inserts an empty slot that is filled once. Spatial vectors become FeatureLayer,
  // vectors without geometry StandaloneTable, and anything else OtherLayer; an object registered
  // by AddLayer is reused.
  auto& slot = objects_[layer->id()];
  if (!slot) {
    auto* vector = qobject_cast<QgsVectorLayer*>(layer);
    if (vector && vector->isSpatial()) {
      slot = host::MakeRef<FeatureLayer>(ctx_, key_tables_, vector);
    } else if (vector) {
      slot = host::MakeRef<tolvane::qgis::StandaloneTable>(ctx_, key_tables_, vector);
    } else {
      slot = host::MakeRef<OtherLayer>(layer);
    }
  }
  // Null when the cached object does not implement ILayer.
  return host::Is<host::ILayer>(slot) ? host::As<host::ILayer>(slot) : nullptr;
}

host::Ref<tolvane::qgis::StandaloneTable> Map::TableObject(QgsVectorLayer* layer) const {
  // Called only to make sure the slot exists before it is cast.
  LayerObject(layer);
  return host::As<tolvane::qgis::StandaloneTable>(objects_[layer->id()]);
}

host::Ref<host::ILayer> Map::GroupObject(QgsLayerTreeGroup* group) const {
  auto& slot = groups_[group];
  // A group made where a removed one was is another group.
  if (!slot || !slot->Alive()) slot = host::MakeRef<GroupLayer>(weak_from_this(), group);
  return slot;
}

std::vector<std::string> Map::Release(const QList<QgsMapLayer*>& layers) {
  std::vector<std::string> watched;
  for (QgsMapLayer* layer : layers) {
    // Null layers and layers that never got a host object are skipped. Only vector bindings are
    // retired and reported; other objects are just forgotten.
    if (!layer) continue;
    auto it = objects_.find(layer->id());
    if (it == objects_.end()) continue;
    if (auto* binding = dynamic_cast<VectorBinding*>(it->second.Get())) {
      if (binding->Watched()) watched.push_back(layer->name().toStdString());
      binding->Retire();
    }
    objects_.erase(it);
  }
  // The walks' lists hold the retired objects: read the tree again when next asked.
  top_.clear();
  tables_.clear();
  return watched;
}

std::vector<QgsVectorLayer*> Map::WatchedLayers() const {
  // Layers first, then tables: the usual order of a link's two ends.
  std::vector<QgsVectorLayer*> layers, tables;
  // objects_ is ordered by layer id, so within the layers and within the tables the order follows
  // the ids. Bindings whose layer is gone are skipped.
  for (const auto& [id, object] : objects_) {
    auto* binding = dynamic_cast<const VectorBinding*>(object.Get());
    if (!binding || !binding->Watched() || !binding->Layer()) continue;
    (binding->Layer()->isSpatial() ? layers : tables).push_back(binding->Layer());
  }
  layers.insert(layers.end(), tables.begin(), tables.end());
  return layers;
}

std::vector<std::string> Map::WatchedNames() const {
  std::vector<std::string> out;
  for (QgsVectorLayer* layer : WatchedLayers()) out.push_back(layer->name().toStdString());
  return out;
}

void Map::ReleaseWatched() {
  QList<QgsMapLayer*> watched;
  for (QgsVectorLayer* layer : WatchedLayers()) watched.append(layer);
  // The returned names are not needed here.
  Release(watched);
}

std::vector<host::Ref<host::ILayer>> Map::Members(QgsLayerTreeGroup* group) const {
  std::vector<host::Ref<host::ILayer>> out;
  // Children are taken in tree order. Layer nodes whose layer is not loaded are skipped, as are
  // tables and any node that is neither a group nor a layer.
  for (QgsLayerTreeNode* node : group->children()) {
    if (QgsLayerTree::isGroup(node)) {
      out.push_back(GroupObject(QgsLayerTree::toGroup(node)));
    } else if (QgsLayerTree::isLayer(node)) {
      QgsMapLayer* layer = QgsLayerTree::toLayer(node)->layer();
      if (layer && !IsTable(layer)) out.push_back(LayerObject(layer));
    }
  }
  return out;
}

void Map::Walk() const {
  QgsLayerTree* root = ctx_->project->layerTreeRoot();
  // top_ holds only the root's direct members, while findLayers reaches layer nodes at every
  // depth, so tables are collected from the whole tree.
  top_ = Members(root);
  tables_.clear();
  std::vector<QgsVectorLayer*> vectors;
  for (QgsLayerTreeLayer* node : root->findLayers()) {
    auto* vector = qobject_cast<QgsVectorLayer*>(node->layer());
    if (!vector) continue;
    vectors.push_back(vector);
    if (!vector->isSpatial()) tables_.push_back(TableObject(vector));
  }
  key_tables_->Refresh(ctx_->project, vectors);
}

void Map::ReadAhead(const std::set<std::string>& destinations, const QList<QgsMapLayer*>& leaving) {
  // When layers are leaving, no walk is done, because Walk would create table objects for them and
  // hand them to Refresh.
  if (leaving.isEmpty()) Walk();
  std::vector<QgsVectorLayer*> staying;
  for (QgsLayerTreeLayer* node : ctx_->project->layerTreeRoot()->findLayers()) {
    auto* vector = qobject_cast<QgsVectorLayer*>(node->layer());
    if (vector && !leaving.contains(vector)) staying.push_back(vector);
  }
  key_tables_->ReadAhead(staying, destinations);
}

int32_t Map::LayerCount() const {
  // The count always walks again. Layer walks only when the cache is empty, so a Layer call after
  // LayerCount reuses that walk, and an empty project walks on every call.
  Walk();
  return static_cast<int32_t>(top_.size());
}

host::Ref<host::ILayer> Map::Layer(int32_t index) const {
  if (top_.empty()) Walk();
  if (index < 0 || static_cast<size_t>(index) >= top_.size())
    throw host::Error(host::err::kSubscriptOutOfRange, "IMap.Layer of " + Name(),
                      "Subscript out of range: layer " + std::to_string(index));
  return top_[static_cast<size_t>(index)];
}

int32_t Map::StandaloneTableCount() const {
  // Same caching as LayerCount and Layer, for tables.
  Walk();
  return static_cast<int32_t>(tables_.size());
}

host::Ref<host::IStandaloneTable> Map::StandaloneTable(int32_t index) const {
  if (tables_.empty()) Walk();
  if (index < 0 || static_cast<size_t>(index) >= tables_.size())
    throw host::Error(host::err::kSubscriptOutOfRange, "IMap.StandaloneTable of " + Name(),
                      "Subscript out of range: table " + std::to_string(index));
  return tables_[static_cast<size_t>(index)];
}

QgsVectorLayer* Map::AddToProject(const host::Ref<map::Table>& table, const std::string& name) {
  if (!table) throw host::Error::ObjectNotSet("IMap.Add: the layer has no table");
  // An empty URI means the key tables do not know this table as project data.
  const auto [provider, uri] = key_tables_->SourceOf(table.Get());
  if (uri.isEmpty())
    throw host::Error::HostFailure(
        "IMap.Add", "the table '" + table->DatasetName() + "' is not one of this project's data");
  // A table that already has a layer returns that layer: nothing is added and the given name is
  // ignored.
  if (QgsVectorLayer* shown = key_tables_->LayerOf(table.Get())) return shown;
  QgsVectorLayer::LayerOptions options;
  options.loadDefaultStyle = false;
  auto* layer =
      new QgsVectorLayer(uri, Q(name.empty() ? table->DatasetName() : name), provider, options);
  if (!layer->isValid()) {
    delete layer;
    throw host::Error::HostFailure("IMap.Add", "cannot open " + uri.toStdString());
  }
  // The project takes ownership of the layer. QGIS makes the new layer current, so the layer last
  // made selectable is restored for the select tools.
  ctx_->project->addMapLayer(layer);
  if (ctx_->current_layer && ctx_->make_current) ctx_->make_current(ctx_->current_layer);
  return layer;
}

// Accepts only FeatureLayer objects of this adapter. An already bound layer is not added again,
// but ItemAdded is still raised.
void Map::AddLayer(const host::Ref<host::ILayer>& layer) {
  auto ours = host::As<FeatureLayer>(layer);
  if (!ours) throw host::Error::ObjectNotSet("IMap.AddLayer");
  if (!ours->IsBound()) {
    QgsVectorLayer* added = AddToProject(ours->PendingTable(), ours->Name());
    ours->Bind(key_tables_, added);
    // Registering under the new id makes LayerObject return this same object instead of making a
    // second one.
    objects_[added->id()] = ours;
  }
  Raise(&host::ActiveViewEvents::ItemAdded, host::Ref<host::Object>(layer));
}

// Same steps as AddLayer, for stand-alone tables.
void Map::AddStandaloneTable(const host::Ref<host::IStandaloneTable>& table) {
  auto ours = host::As<tolvane::qgis::StandaloneTable>(table);
  if (!ours) throw host::Error::ObjectNotSet("IMap.AddStandaloneTable");
  if (!ours->IsBound()) {
    QgsVectorLayer* added = AddToProject(ours->PendingTable(), ours->Name());
    ours->Bind(key_tables_, added);
    objects_[added->id()] = ours;
  }
  Raise(&host::ActiveViewEvents::ItemAdded, host::Ref<host::Object>(table));
}

host::Ref<host::IEnumRelationshipClass> Map::RelationshipClasses(
    const host::Ref<host::IObjectClass>& object_class, int32_t role) const {
  const std::string where = "IMap.RelationshipClasses of " + Name();
  // The query is checked before the walk, so an invalid role reads nothing; the walk lets the key
  // tables see new layers before relationships are listed.
  map::CheckRoleQuery(object_class, role, where);
  Walk();
  return map::RelationshipClassesInRole(key_tables_->Relationships(), object_class, role, where);
}

void Map::PartialRefresh(int32_t, const host::Ref<host::Object>&, const host::Ref<host::Object>&) {
  // The arguments are ignored, and the count rises even when there is no canvas.
  ++refreshes_;
  if (ctx_->canvas) ctx_->canvas->refresh();
}

void Map::OnSelectionChanged(QgsVectorLayer* layer) {
  // An own change while announcements are on skips the holding check and raises at once. Only user
  // changes are held, and held_ is a set, so several changes to one layer collapse into one.
  const bool own = ctx_->replacing == layer;
  if (own && !map::AnnounceReplacements()) return;
  if (!own && key_tables_->Reading()) {
    // The link would wait for its keys on QGIS's GUI thread: the selection follows once they are
    // read (their progress is on the message bar), each layer's latest selection once.
    held_.insert(layer->id());
    // Each held change registers a callback, but the first ReleaseHeld empties held_, so later
    // callbacks find nothing. The weak reference lets the map go away first.
    key_tables_->WhenRead([weak = weak_from_this()] {
      if (auto map = weak.lock()) map->ReleaseHeld();
    });
    return;
  }
  auto it = objects_.find(layer->id());
  if (it != objects_.end()) {
    if (auto fl = dynamic_cast<FeatureLayer*>(it->second.Get())) fl->RaiseSelectionChanged();
    if (auto st = dynamic_cast<tolvane::qgis::StandaloneTable*>(it->second.Get()))
      st->RaiseSelectionChanged();
  }
  // Only a user's change on a layer with geometry reaches the map's SelectionChanged; own changes
  // and tables raise only the object's event.
  if (!own && layer->isSpatial()) Raise(&host::ActiveViewEvents::SelectionChanged);
}

void Map::ReleaseHeld() {
  // exchange empties held_ before the loop, so a change held again while reading continues goes
  // into a fresh set; layers that have left the project are skipped.
  for (const QString& id : std::exchange(held_, {}))
    if (auto* layer = qobject_cast<QgsVectorLayer*>(ctx_->project->mapLayer(id)))
      OnSelectionChanged(layer);
}

// ---- Document, Application

Document::Document(std::shared_ptr<Context> ctx)
    : ctx_(std::move(ctx)), layout_(host::MakeRef<map::PageLayout>()) {}

std::string Document::Title() const {
  QgsProject* p = ctx_->project;
  if (!p->title().isEmpty()) return p->title().toStdString();
  // Without a title, a project file "/x/roads.v2.qgz" gives "roads.v2".
  if (!p->fileName().isEmpty()) return QFileInfo(p->fileName()).completeBaseName().toStdString();
  return "Untitled";
}

void Document::SetMap(host::Ref<Map> map) {
  // FocusMapChanged is raised only when a map is replaced, not the first time one is set.
  const bool change = static_cast<bool>(map_);
  map_ = std::move(map);
  if (change) layout_->RaiseFocusMapChanged();
}

host::Ref<host::ICommandItem> Application::CurrentTool() const {
  if (!ctx_->canvas) {
    // Without a canvas the configured name is used, and an empty name yields no tool.
    if (ctx_->tool_without_canvas.empty()) return {};
    return host::MakeRef<map::CommandItem>(ctx_->tool_without_canvas);
  }
  QgsMapTool* tool = ctx_->canvas->mapTool();
  if (!tool) return {};
  QString name = tool->action() ? tool->action()->objectName() : QString();
  // A tool without an action, or whose action has no object name, is named after its Qt class.
  if (name.isEmpty()) name = QString::fromLatin1(tool->metaObject()->className());
  return host::MakeRef<map::CommandItem>(name.toStdString());
}

}  // namespace tolvane::qgis
