/*
 * Builds a map document for tests and examples. The free functions make layers that belong to no
 * map. WorkspaceBuilder creates tables, feature classes and relationship classes in one workspace,
 * and MapBuilder appends layers and stand-alone tables to one map, so each append raises that
 * map's ItemAdded. Builder owns the window manager, object factory, document and application, and
 * it keeps every workspace it creates alive. The WorkspaceBuilder and MapBuilder values it hands
 * out share those objects, so they stay valid for as long as their shared references do.
 */
#include "platform/map/builder.h"

namespace tolvane::map {

host::Ref<FeatureLayer> NewLayer(host::Ref<FeatureClass> fc, std::string name) {
  // An empty name takes the dataset's name, but only when a feature class is given; with a null
  // class the name stays empty.
  if (name.empty() && fc) name = fc->DatasetName();
  return std::make_shared<FeatureLayer>(std::move(fc), std::move(name));
}

host::Ref<GroupLayer> NewGroup(std::string name, std::vector<host::Ref<host::ILayer>> layers) {
  auto g = std::make_shared<GroupLayer>(std::move(name));
  // Members are added in vector order through Add, which throws for an empty layer or one that
  // would make the group contain itself.
  for (const auto& l : layers) g->Add(l);
  return g;
}

host::Ref<ImageLayer> NewImage(std::string name) {
  return std::make_shared<ImageLayer>(std::move(name));
}

// ---- WorkspaceBuilder

host::Ref<Table> WorkspaceBuilder::Table(std::string name, const std::vector<FieldSpec>& fields,
                                         const std::vector<std::vector<Cell>>& rows) {
  auto t = ws_->CreateTable(std::move(name), fields);
  // Room for every row is reserved before the first row is added.
  t->Reserve(rows.size());
  for (const auto& r : rows) t->AddRow(Cells(r));
  return t;
}

host::Ref<FeatureClass> WorkspaceBuilder::FeatureClass(std::string name,
                                                       const std::vector<FieldSpec>& fields,
                                                       const std::vector<FeatureRow>& features) {
  auto fc = ws_->CreateFeatureClass(std::move(name), fields);
  fc->Reserve(features.size());
  // Each feature is stored with its envelope and its values, in vector order.
  for (const auto& f : features) fc->AddFeature(f.shape, Cells(f.values));
  return fc;
}

host::Ref<RelationshipClass> WorkspaceBuilder::Relate(
    std::string name, host::Ref<map::Table> origin, host::Ref<map::Table> destination,
    std::string origin_key, std::string destination_key, host::Cardinality cardinality) {
  // The mapping fields are left out, so this relationship has no mapping table.
  return ws_->CreateRelationshipClass({.name = std::move(name),
                                       .origin = std::move(origin),
                                       .destination = std::move(destination),
                                       .cardinality = cardinality,
                                       .origin_key = std::move(origin_key),
                                       .destination_key = std::move(destination_key)});
}

host::Ref<RelationshipClass> WorkspaceBuilder::RelateManyToMany(
    std::string name, host::Ref<map::Table> origin, host::Ref<map::Table> destination,
    std::string origin_key, std::string destination_key,
    const std::vector<std::pair<Cell, Cell>>& pairs) {
  // Gives each mapping column its key's type. A null table gives an integer column, and an
  // object-identifier key also becomes a plain integer column.
  auto type_of = [](const host::Ref<map::Table>& t, const std::string& key) {
    if (!t) return kInteger;
    FieldType type = t->TypeOf(t->RequireField(key));
    return type == FieldType::kObjectId ? kInteger : type;
  };
  // name is copied here because it is moved into the relationship below; moving it first would
  // leave the mapping table nameless. The key names are copied too, because each is used three
  // times.
  auto mapping = ws_->CreateTable(name, {{origin_key, type_of(origin, origin_key)},
                                         {destination_key, type_of(destination, destination_key)}});
  // One row per pair, in the given order, with the origin value first; duplicate pairs are stored
  // as given.
  for (const auto& [o, d] : pairs) mapping->AddRow({o, d});
  return ws_->CreateRelationshipClass({.name = std::move(name),
                                       .origin = std::move(origin),
                                       .destination = std::move(destination),
                                       .cardinality = host::Cardinality::kManyToMany,
                                       .origin_key = origin_key,
                                       .destination_key = destination_key,
                                       .mapping = mapping,
                                       .mapping_origin_key = origin_key,
                                       .mapping_destination_key = destination_key});
}

// ---- MapBuilder

host::Ref<FeatureLayer> MapBuilder::Layer(host::Ref<map::FeatureClass> fc, std::string name,
                                          bool selectable) {
  auto layer = NewLayer(std::move(fc), std::move(name));
  layer->SetSelectable(selectable);
  // The layer is made selectable or not before it is added, so ItemAdded handlers see its final
  // state.
  map_->AddLayer(host::Ref<host::ILayer>(layer));
  return layer;
}

host::Ref<NoSelectionFeatureLayer> MapBuilder::LayerWithoutSelection(
    host::Ref<map::FeatureClass> fc, std::string name) {
  // Repeats NewLayer's naming rule because this layer has a different type.
  if (name.empty() && fc) name = fc->DatasetName();
  auto layer = std::make_shared<NoSelectionFeatureLayer>(std::move(fc), std::move(name));
  map_->AddLayer(host::Ref<host::ILayer>(layer));
  return layer;
}

host::Ref<GroupLayer> MapBuilder::Group(std::string name,
                                        std::vector<host::Ref<host::ILayer>> layers) {
  // The group is filled before it is added, so ItemAdded reports the complete group.
  auto g = NewGroup(std::move(name), std::move(layers));
  map_->AddLayer(host::Ref<host::ILayer>(g));
  return g;
}

host::Ref<ImageLayer> MapBuilder::Image(std::string name) {
  auto l = NewImage(std::move(name));
  map_->AddLayer(host::Ref<host::ILayer>(l));
  return l;
}

host::Ref<StandaloneTable> MapBuilder::Table(host::Ref<map::Table> table, std::string name) {
  auto t = std::make_shared<StandaloneTable>(std::move(table), std::move(name));
  map_->AddStandaloneTable(host::Ref<host::IStandaloneTable>(t));
  return t;
}

// ---- Builder

Builder::Builder(std::string title)
    : windows_(std::make_shared<WindowManager>()),
      factory_(windows_),
      doc_(std::make_shared<Document>(std::move(title))),
      app_(std::make_shared<Application>(doc_)) {}

WorkspaceBuilder Builder::Workspace(std::string name, std::string oid_field) {
  // Keeping the workspace in workspaces_ ties its lifetime to the Builder; the returned builder
  // shares it.
  workspaces_.push_back(Workspace::Create(std::move(name), std::move(oid_field)));
  return WorkspaceBuilder(workspaces_.back());
}

MapBuilder Builder::Map(std::string name) {
  // Document::AddMap makes the first map the focus map.
  return MapBuilder(doc_->AddMap(std::move(name)));
}

host::Ref<OtherApplication> Builder::OtherApp() const {
  // Each call makes a new application over the same document, so both applications see the same
  // maps.
  return std::make_shared<OtherApplication>(doc_);
}

}  // namespace tolvane::map
