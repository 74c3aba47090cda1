// The map side of the seam over a QGIS project: the application, the document (the project), its
// one map (the layer tree), group layers (tree groups), feature layers (vector layers with
// geometry), stand-alone tables (vector layers without geometry) and other layers.
//
// Selections are QGIS's own (selectedFeatureIds / selectByIds). A replacement made through the
// seam is the adapter's own selectByIds: QGIS signals it like any other, so the context marks the
// layer being replaced and the signal is then silent, or, with the map application's "announce
// replacements" on (map::AnnounceReplacements), raises only the replaced object's own event
// (never the map's, whose handler would start over).
// A user's selection raises the layer's event and then, for a layer with geometry, the map's
// SelectionChanged.
//
// The selectable flag is the plugin's own, per layer and session: QGIS's Identifiable flag is left
// alone and nothing is saved in the project. Making a layer selectable makes it the current layer,
// the one QGIS's select tools act on.
//
// A host object whose layer leaves the project is retired: the map forgets it, so it raises no
// event again, and every call on it names the layer that left.
#pragma once

#include <qgslayertreegroup.h>
#include <qgsmapcanvas.h>
#include <qgsvectorlayer.h>

#include <QPointer>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/carto.h"
#include "host/events.h"
#include "platform/map/map.h"
#include "platform/map/selection_events.h"
#include "platform/qgis/key_tables.h"

class QgsMapLayer;
class QgsProject;
class QWidget;

namespace tolvane::qgis {

// What every host object of one session shares.
struct Context {
  QgsProject* project = nullptr;
  QPointer<QgsMapCanvas> canvas;
  // Makes a layer the current one (QGIS's layer tree view); unset: nothing to do.
  std::function<void(QgsMapLayer*)> make_current;
  // The name of the current tool when there is no canvas (tests).
  std::string tool_without_canvas = "QgsMapToolSelect";
  // The layer whose selection the adapter is replacing right now.
  QgsVectorLayer* replacing = nullptr;
  // Layers (by id) the system made not selectable; every other layer is.
  std::set<QString> unselectable;
  // The layer last made current: QGIS makes a layer added to the project current, and its select
  // tools must stay on this one (on a table they take QGIS down).
  QPointer<QgsMapLayer> current_layer;

  // Fields the link's table windows hide, by layer id. QGIS's stored table layout is left alone
  // (the project stays as the user saved it); a layer without an entry hides what that layout
  // hides.
  std::map<QString, std::set<QString>> hidden_fields;
  // Runs when a layer's entry above changed (its table window re-applies its columns).
  std::function<void(const QString& layer_id)> fields_changed;

  // selectByIds on the layer, marked as the adapter's own.
  void Replace(QgsVectorLayer* layer, const std::vector<int32_t>& ids);
  // The layer's hidden fields, taken from its stored layout on first use.
  std::set<QString>& HiddenFields(const QgsVectorLayer& layer);
};

class Map;

// What feature layers and stand-alone tables share: the vector layer, its key table, its
// selection.
class VectorBinding {
 public:
  QgsVectorLayer* Layer() const { return layer_.data(); }
  bool IsBound() const { return bound_; }
  // The layer leaves the project: from now on every call names it as gone.
  void Retire();
  // Whether the system watches this object's selection events.
  virtual bool Watched() const = 0;
  // The vector layer (host::Error when it has left the project).
  QgsVectorLayer& Require(const char* where) const;

 protected:
  VectorBinding(std::shared_ptr<Context> ctx, std::shared_ptr<KeyTables> key_tables,
                QgsVectorLayer* layer);
  virtual ~VectorBinding() = default;
  void Bind(std::shared_ptr<KeyTables> key_tables, QgsVectorLayer* layer);
  host::Ref<map::Table> KeyTable(const char* where) const;
  host::Ref<host::ISelectionSet> Selection(const char* where) const;
  void ReplaceSelection(const host::Ref<host::ISelectionSet>& selection, const char* where);

  std::shared_ptr<Context> ctx_;
  std::shared_ptr<KeyTables> key_tables_;
  QPointer<QgsVectorLayer> layer_;
  bool bound_ = false;
  bool retired_ = false;
  // Before the layer is bound, the name to give it; after, its name when bound or retired.
  std::string name_;
  host::Ref<map::Table> table_;
};

class FeatureLayer final : public virtual host::IFeatureLayer,
                           public virtual host::IAttributeTable,
                           public virtual host::IDisplayTable,
                           public virtual host::ITableSelection,
                           public virtual host::IRelationshipClassCollection,
                           public VectorBinding,
                           public map::FeatureLayerSelectionSource {
 public:
  FeatureLayer(std::shared_ptr<Context> ctx, std::shared_ptr<KeyTables> key_tables,
               QgsVectorLayer* layer);
  std::string Name() const override;
  void SetName(const std::string& name) override;
  host::Ref<host::IFeatureClass> FeatureClass() const override;
  // Only before the layer is in the project (it names what to add).
  void SetFeatureClass(const host::Ref<host::IFeatureClass>& feature_class) override;
  bool Selectable() const override;
  void SetSelectable(bool selectable) override;
  host::Ref<host::ITable> AttributeTable() const override { return FeatureClass(); }
  host::Ref<host::ITable> DisplayTable() const override { return FeatureClass(); }
  host::Ref<host::ISelectionSet> SelectionSet() const override;
  void SetSelectionSet(const host::Ref<host::ISelectionSet>& selection) override;

  bool Watched() const override {
    return host::EventSource<host::FeatureLayerSelectionEvents>::SinkCount() > 0 ||
           host::EventSource<host::TableSelectionEvents>::SinkCount() > 0;
  }
  using VectorBinding::Bind;
  const host::Ref<map::Table>& PendingTable() const { return table_; }
};

class StandaloneTable final : public virtual host::IStandaloneTable,
                              public virtual host::IAttributeTable,
                              public virtual host::IDisplayTable,
                              public virtual host::ITableSelection,
                              public virtual host::ITableFields,
                              public VectorBinding,
                              public map::TableSelectionSource {
 public:
  StandaloneTable(std::shared_ptr<Context> ctx, std::shared_ptr<KeyTables> key_tables,
                  QgsVectorLayer* layer);
  host::Ref<host::ITable> Table() const override;
  void SetTable(const host::Ref<host::ITable>& table) override;
  std::string Name() const override;
  void SetName(const std::string& name) override;
  host::Ref<host::ITable> AttributeTable() const override { return Table(); }
  host::Ref<host::ITable> DisplayTable() const override { return Table(); }
  host::Ref<host::ISelectionSet> SelectionSet() const override;
  void SetSelectionSet(const host::Ref<host::ISelectionSet>& selection) override;

  // Position 0 is the object identifier; when QGIS shows it as no field of its own (a File
  // Geodatabase's OBJECTID) it is added in front, so positions match the other hosts'.
  int32_t FieldCount() const override;
  host::Ref<host::IField> Field(int32_t index) const override;
  // Shown flags are those of the link's table window of the layer (Context::HiddenFields).
  host::Ref<host::IFieldInfo> FieldInfo(int32_t index) const override;
  int32_t FindField(const std::string& name) const override;

  bool Watched() const override { return SinkCount() > 0; }
  using VectorBinding::Bind;
  const host::Ref<map::Table>& PendingTable() const { return table_; }

 private:
  // 1 when position 0 is an identifier QGIS does not list, else 0.
  int32_t Offset() const;
  std::string OidName() const;
  std::shared_ptr<bool> oid_shown_ = std::make_shared<bool>(true);
  // The identifier's name for the data source it was asked for: finding the key table decodes
  // the source each time, and applying a field choice asks once per field.
  mutable QString oid_source_;
  mutable std::string oid_name_;
};

class GroupLayer final : public virtual host::IGroupLayer {
 public:
  GroupLayer(std::weak_ptr<const Map> map, QgsLayerTreeGroup* group)
      : map_(std::move(map)), group_(group) {}
  std::string Name() const override;
  void SetName(const std::string& name) override;
  int32_t Count() const override;
  host::Ref<host::ILayer> Layer(int32_t index) const override;

  bool Alive() const { return !group_.isNull(); }

 private:
  std::shared_ptr<const Map> Owner() const;
  // The group, while it and its map are there (host::Error otherwise).
  QgsLayerTreeGroup& Group() const;
  std::weak_ptr<const Map> map_;
  QPointer<QgsLayerTreeGroup> group_;
};

// Raster, mesh, point cloud, …: a layer that is not a feature layer.
class OtherLayer final : public virtual host::ILayer {
 public:
  explicit OtherLayer(QgsMapLayer* layer) : layer_(layer) {}
  std::string Name() const override;
  void SetName(const std::string& name) override;

 private:
  QPointer<QgsMapLayer> layer_;
};

class Map final : public virtual host::IMap,
                  public virtual host::IActiveView,
                  public host::EventSource<host::ActiveViewEvents>,
                  public std::enable_shared_from_this<Map> {
 public:
  Map(std::shared_ptr<Context> ctx, KeyTables::Listener listener);
  ~Map() override;

  // The project's title, else "Layers".
  std::string Name() const override;
  int32_t LayerCount() const override;
  host::Ref<host::ILayer> Layer(int32_t index) const override;
  // A feature layer or table the system made over a key table: the table's layer is added to the
  // project (and shown in the layer tree); ItemAdded follows.
  void AddLayer(const host::Ref<host::ILayer>& layer) override;
  int32_t StandaloneTableCount() const override;
  host::Ref<host::IStandaloneTable> StandaloneTable(int32_t index) const override;
  void AddStandaloneTable(const host::Ref<host::IStandaloneTable>& table) override;
  host::Ref<host::IEnumRelationshipClass> RelationshipClasses(
      const host::Ref<host::IObjectClass>& object_class, int32_t role) const override;
  // Repaints the canvas; counted.
  void PartialRefresh(int32_t phase, const host::Ref<host::Object>& data,
                      const host::Ref<host::Object>& envelope) override;

  // A vector layer's selection changed (QGIS's signal). While a link waits for its key tables the
  // change is held and raised once they are read.
  void OnSelectionChanged(QgsVectorLayer* layer);
  // Selections held (see OnSelectionChanged) not yet raised.
  bool HoldsSelections() const { return !held_.empty(); }
  // The host object of a tree node's layer (made once per layer).
  host::Ref<host::ILayer> LayerObject(QgsMapLayer* layer) const;
  host::Ref<host::ILayer> GroupObject(QgsLayerTreeGroup* group) const;
  host::Ref<tolvane::qgis::StandaloneTable> TableObject(QgsVectorLayer* layer) const;
  // The layers of a tree group as the seam lists them: stand-alone tables left out.
  std::vector<host::Ref<host::ILayer>> Members(QgsLayerTreeGroup* group) const;
  int32_t RefreshCount() const noexcept { return refreshes_; }
  KeyTables& GetKeyTables() const { return *key_tables_; }
  // The layers are leaving the project: their host objects are retired. Returns the names of
  // those the system was watching (the ends of a link), in the order given.
  std::vector<std::string> Release(const QList<QgsMapLayer*>& layers);
  // The names of the layers and tables the system watches, layers first.
  std::vector<std::string> WatchedNames() const;
  // The layers and tables the system watches, layers first.
  std::vector<QgsVectorLayer*> WatchedLayers() const;
  // Retires every object the system watches: a link whose other end left says nothing more.
  void ReleaseWatched();
  bool MapWatched() const { return SinkCount() > 0; }
  // Reads ahead the key tables the project's layers relate to tables named in `destinations`
  // (KeyTables::ReadAhead), leaving out the layers given as leaving the project. Without leaving
  // layers the layer tree and its datasets' relationship classes are read first.
  void ReadAhead(const std::set<std::string>& destinations, const QList<QgsMapLayer*>& leaving);

 private:
  // Reads the layer tree again (and lets the key tables meet new layers).
  void Walk() const;
  QgsVectorLayer* AddToProject(const host::Ref<map::Table>& table, const std::string& name);
  void ReleaseHeld();

  std::shared_ptr<Context> ctx_;
  std::shared_ptr<KeyTables> key_tables_;
  mutable std::map<QString, host::Ref<host::Object>> objects_;
  std::set<QString> held_;  // layer ids whose selection changed while keys were read
  mutable std::map<QgsLayerTreeGroup*, host::Ref<GroupLayer>>
      groups_;  // by address: see GroupObject
  mutable std::vector<host::Ref<host::ILayer>> top_;
  mutable std::vector<host::Ref<tolvane::qgis::StandaloneTable>> tables_;
  int32_t refreshes_ = 0;
};

class Document final : public virtual host::IDocument, public virtual host::IMxDocument {
 public:
  explicit Document(std::shared_ptr<Context> ctx);
  // The project's title, else its file's base name, else "Untitled".
  std::string Title() const override;
  host::Ref<host::IMap> FocusMap() const override { return map_; }
  host::Ref<host::IPageLayout> PageLayout() const override { return layout_; }
  // A new project: a new map, and FocusMapChanged on the page layout.
  void SetMap(host::Ref<Map> map);
  void RaiseFocusMapChanged() { layout_->RaiseFocusMapChanged(); }
  const host::Ref<Map>& MapRef() const { return map_; }

 private:
  std::shared_ptr<Context> ctx_;
  host::Ref<Map> map_;
  host::Ref<map::PageLayout> layout_;
};

class Application final : public virtual host::IApplication, public virtual host::IMxApplication {
 public:
  Application(std::shared_ptr<Context> ctx, host::Ref<tolvane::qgis::Document> doc)
      : ctx_(std::move(ctx)), doc_(std::move(doc)) {}
  host::Ref<host::IDocument> Document() const override { return doc_; }
  // The canvas's map tool: named after its action, else its class; empty when there is none.
  host::Ref<host::ICommandItem> CurrentTool() const override;
  const host::Ref<tolvane::qgis::Document>& Doc() const { return doc_; }

 private:
  std::shared_ptr<Context> ctx_;
  host::Ref<tolvane::qgis::Document> doc_;
};

}  // namespace tolvane::qgis
