/*
 * Maps hold ordered layers and stand-alone tables, raise ItemAdded on each add, and record
 * partial-redraw phases. They gather relationship classes through the workspaces their layers and
 * tables belong to. A document owns its maps, its focus map and a page layout, which raises
 * FocusMapChanged. A thread-local flag decides whether selection replacements raise events, and
 * the application pairs a document with a current tool.
 */
#include "platform/map/map.h"

#include <algorithm>
#include <utility>

#include "host/error.h"
#include "platform/map/relationship.h"
#include "platform/map/workspace.h"

namespace tolvane::map {

// ---- Map

host::Ref<host::ILayer> Map::Layer(int32_t index) const {
  if (index < 0 || index >= LayerCount())
    throw host::Error(host::err::kSubscriptOutOfRange, "IMap.Layer of " + name_,
                      "Subscript out of range: layer " + std::to_string(index));
  return layers_[static_cast<size_t>(index)];
}

void Map::AddLayer(const host::Ref<host::ILayer>& layer) {
  if (!layer) throw host::Error::ObjectNotSet("IMap.AddLayer to " + name_);
  layers_.push_back(layer);
  // The layer is stored before the event, so handlers already count it.
  Raise(&host::ActiveViewEvents::ItemAdded, host::Ref<host::Object>(layer));
}

host::Ref<host::IStandaloneTable> Map::StandaloneTable(int32_t index) const {
  if (index < 0 || index >= StandaloneTableCount())
    throw host::Error(host::err::kSubscriptOutOfRange, "IStandaloneTableCollection of " + name_,
                      "Subscript out of range: table " + std::to_string(index));
  return tables_[static_cast<size_t>(index)];
}

void Map::AddStandaloneTable(const host::Ref<host::IStandaloneTable>& table) {
  if (!table) throw host::Error::ObjectNotSet("AddStandaloneTable to " + name_);
  // Only this platform's stand-alone tables are accepted; any other kind throws before anything is
  // stored.
  auto t = std::dynamic_pointer_cast<map::StandaloneTable>(table.Shared());
  if (!t) throw host::Error::TypeMismatch("AddStandaloneTable to " + name_);
  tables_.push_back(t);
  Raise(&host::ActiveViewEvents::ItemAdded, host::Ref<host::Object>(table));
}

std::vector<std::shared_ptr<Workspace>> Map::Workspaces() const {
  std::vector<std::shared_ptr<Workspace>> out;
  // Skips null tables and tables without a workspace. Duplicates are found by pointer, so two
  // layers over one workspace yield a single entry.
  auto add = [&](const host::Ref<Table>& t) {
    if (!t) return;
    auto ws = t->OwningWorkspace();
    if (ws && std::find(out.begin(), out.end(), ws) == out.end()) out.push_back(std::move(ws));
  };
  // Layers come first, depth first through groups, then stand-alone tables; this fixes the order
  // of the result.
  ForEachFeatureLayer(layers_, [&](const host::Ref<FeatureLayerBase>& l) { add(l->Class()); });
  for (const auto& t : tables_) add(t->TableRef());
  return out;
}

host::Ref<host::IEnumRelationshipClass> Map::RelationshipClasses(
    const host::Ref<host::IObjectClass>& object_class, int32_t role) const {
  std::vector<host::Ref<RelationshipClass>> all;
  // Relationship classes are concatenated per workspace, in workspace order; the role filter is
  // applied afterwards.
  for (const auto& ws : Workspaces())
    all.insert(all.end(), ws->RelationshipClasses().begin(), ws->RelationshipClasses().end());
  return RelationshipClassesInRole(all, object_class, role, "IMap.RelationshipClasses of " + name_);
}

void Map::PartialRefresh(int32_t phase, const host::Ref<host::Object>&,
                         const host::Ref<host::Object>&) {
  // Every phase is kept, repeats included; after phases 1, 4 and 1, RefreshCount(1) returns 2.
  refreshes_.push_back(phase);
  if (refresh_listener_) refresh_listener_(phase);
}

int32_t Map::RefreshCount(int32_t phase) const {
  return static_cast<int32_t>(std::count(refreshes_.begin(), refreshes_.end(), phase));
}

// ---- Document

Document::Document(std::string title)
    : title_(std::move(title)), layout_(std::make_shared<map::PageLayout>()) {}

host::Ref<map::Map> Document::AddMap(std::string name) {
  auto map = std::make_shared<map::Map>(std::move(name));
  AddMap(map);
  return map;
}

void Document::AddMap(const host::Ref<map::Map>& map) {
  if (!map) throw host::Error::ObjectNotSet("document " + title_ + ": AddMap");
  maps_.push_back(map);
  // Only the first map becomes the focus map, silently; later maps leave the focus unchanged.
  if (!focus_) focus_ = map;
}

void Document::SetFocusMap(const host::Ref<map::Map>& map) {
  if (!map) throw host::Error::ObjectNotSet("document " + title_ + ": focus map");
  // Membership is checked by identity, so a different map with the same name is refused.
  if (std::none_of(maps_.begin(), maps_.end(), [&](const auto& m) { return m.Get() == map.Get(); }))
    Fail("document " + title_, "map " + map->Name() + " is not one of its maps");
  // Setting the current focus map again raises no event.
  if (map.Get() == focus_.Get()) return;
  focus_ = map;
  layout_->RaiseFocusMapChanged();
}

host::Ref<map::Map> Document::FindMap(const std::string& name) const {
  // With duplicate names, the earliest added map wins.
  for (const auto& m : maps_)
    if (m->Name() == name) return m;
  return nullptr;
}

// ---- Application

namespace {
// Each thread has its own setting, starting off.
thread_local bool t_announce_replacements = false;
}  // namespace

bool AnnounceReplacements() noexcept {
  return t_announce_replacements;
}

bool SetAnnounceReplacements(bool on) noexcept {
  // The previous value is returned so a caller can put it back afterwards.
  return std::exchange(t_announce_replacements, on);
}

// A null document is replaced by a fresh one, and the select tool starts out current.
ApplicationBase::ApplicationBase(host::Ref<map::Document> document)
    : document_(document ? std::move(document) : std::make_shared<map::Document>()),
      tool_(host::MakeRef<CommandItem>(kSelectToolName)) {}

void ApplicationBase::SetCurrentTool(const std::string& name) {
  if (name.empty()) {
    // An empty name leaves no current tool.
    tool_.Reset();
  } else {
    tool_ = host::MakeRef<CommandItem>(name);
  }
}

host::Ref<map::Map> ApplicationBase::FocusMap() const {
  // The check is needed because SetDocument can set an empty document.
  return document_ ? document_->Focus() : host::Ref<map::Map>();
}

}  // namespace tolvane::map
