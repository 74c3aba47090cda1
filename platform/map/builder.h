// Sets up a document in a few lines, for tests and examples.
//
//   Builder b;
//   auto ws = b.Workspace("atlas");
//   auto birds = ws.FeatureClass("BIRDS", {{"RARNUM", kInteger}, {"NAME", kString}},
//                                {{Box(0, 0, 1, 1), {101, "owl"}}, {Box(5, 5, 6, 6), {102,
//                                "tern"}}});
//   auto biofile = ws.Table("biofile", {{"rarnum", kInteger}, {"element", kString}},
//                           {{101, "leaf"}, {101, "bark"}, {nullptr, "stone"}});
//   auto rel = ws.Relate("BIOREL", birds, biofile, "RARNUM", "rarnum");   // one-to-many
//   auto m = b.Map("Layers");                // the first map is the focus map
//   auto layer = m.Layer(birds);             // named BIRDS, selectable
//   m.Group("Fauna", {NewLayer(fish), NewImage("Relief")});
//   auto table = m.Table(biofile);           // stand-alone table
//   auto scope = b.Install();                // object factory and window services installed
//   cmd->OnCreate(b.App());
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/map/layers.h"
#include "platform/map/map.h"
#include "platform/map/object_factory.h"
#include "platform/map/relationship.h"
#include "platform/map/standalone_table.h"
#include "platform/map/windows.h"
#include "platform/map/workspace.h"

namespace tolvane::map {

struct FeatureRow {
  Envelope shape{};
  std::vector<Cell> values{};
};

// Layers for group layers (not added to any map).
host::Ref<FeatureLayer> NewLayer(host::Ref<FeatureClass> fc, std::string name = "");
host::Ref<GroupLayer> NewGroup(std::string name, std::vector<host::Ref<host::ILayer>> layers);
host::Ref<ImageLayer> NewImage(std::string name);

class WorkspaceBuilder {
 public:
  explicit WorkspaceBuilder(std::shared_ptr<map::Workspace> ws) : ws_(std::move(ws)) {}

  // Rows get identifiers 1, 2, 3, ...; each row holds one cell per field, in order.
  host::Ref<map::Table> Table(std::string name, const std::vector<FieldSpec>& fields,
                              const std::vector<std::vector<Cell>>& rows = {});
  host::Ref<map::FeatureClass> FeatureClass(std::string name, const std::vector<FieldSpec>& fields,
                                            const std::vector<FeatureRow>& features = {});
  // One-to-one or one-to-many: origin_key in origin, destination_key (the foreign key) in
  // destination.
  host::Ref<RelationshipClass> Relate(
      std::string name, host::Ref<map::Table> origin, host::Ref<map::Table> destination,
      std::string origin_key, std::string destination_key,
      host::Cardinality cardinality = host::Cardinality::kOneToMany);
  // Many-to-many through a new mapping table of the same name, whose fields origin_key and
  // destination_key (typed like the keys they match) hold the pairs.
  host::Ref<RelationshipClass> RelateManyToMany(std::string name, host::Ref<map::Table> origin,
                                                host::Ref<map::Table> destination,
                                                std::string origin_key, std::string destination_key,
                                                const std::vector<std::pair<Cell, Cell>>& pairs);

  const std::shared_ptr<map::Workspace>& Get() const noexcept { return ws_; }
  map::Workspace* operator->() const noexcept { return ws_.get(); }

 private:
  std::shared_ptr<map::Workspace> ws_;
};

class MapBuilder {
 public:
  explicit MapBuilder(host::Ref<map::Map> map) : map_(std::move(map)) {}

  // Named after the dataset when name is empty.
  host::Ref<FeatureLayer> Layer(host::Ref<map::FeatureClass> fc, std::string name = "",
                                bool selectable = true);
  host::Ref<NoSelectionFeatureLayer> LayerWithoutSelection(host::Ref<map::FeatureClass> fc,
                                                           std::string name = "");
  host::Ref<GroupLayer> Group(std::string name, std::vector<host::Ref<host::ILayer>> layers = {});
  host::Ref<ImageLayer> Image(std::string name);
  // A stand-alone table; with an empty name it reports the dataset's name.
  host::Ref<StandaloneTable> Table(host::Ref<map::Table> table, std::string name = "");

  const host::Ref<map::Map>& Get() const noexcept { return map_; }
  map::Map* operator->() const noexcept { return map_.Get(); }

 private:
  host::Ref<map::Map> map_;
};

class Builder {
 public:
  explicit Builder(std::string title = "Untitled");

  WorkspaceBuilder Workspace(std::string name, std::string oid_field = "OBJECTID");
  // A new map of the document; the first one is the focus map.
  MapBuilder Map(std::string name = "Layers");
  // Makes map the focus map (raises FocusMapChanged when it changes).
  void Focus(const MapBuilder& map) { doc_->SetFocusMap(map.Get()); }

  const host::Ref<Application>& App() const noexcept { return app_; }
  const host::Ref<Document>& Doc() const noexcept { return doc_; }
  const std::shared_ptr<WindowManager>& Windows() const noexcept { return windows_; }
  ObjectFactory& Factory() noexcept { return factory_; }
  // Object factory and window services; forms and registry are left empty.
  host::Platform Platform() { return MakePlatform(factory_, *windows_); }
  // Installs Platform() until the returned scope ends: auto scope = b.Install();
  PlatformScope Install() { return PlatformScope(Platform()); }
  // The same document under an application that is not the map application.
  host::Ref<OtherApplication> OtherApp() const;

 private:
  std::shared_ptr<WindowManager> windows_;
  ObjectFactory factory_;
  host::Ref<Document> doc_;
  host::Ref<Application> app_;
  std::vector<std::shared_ptr<map::Workspace>> workspaces_;
};

}  // namespace tolvane::map
