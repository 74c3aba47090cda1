// Host interfaces of the map side: application, documents, maps, layers, stand-alone tables,
// field display information and table windows.
#pragma once

#include <cstdint>
#include <string>

#include "host/geodatabase.h"
#include "host/ref.h"

namespace host {

// Role codes for IMap::RelationshipClasses.
inline constexpr int32_t kRoleAny = 1;
inline constexpr int32_t kRoleOrigin = 2;
inline constexpr int32_t kRoleDestination = 3;
// Drawing phase of the selection, for partial redraws.
inline constexpr int32_t kPhaseSelection = 4;
// Codes of ITable::Select.
inline constexpr int32_t kSelectionTypeNormal = 3;
inline constexpr int32_t kSelectionOptionEmpty = 3;

class ILayer : public virtual Object {
 public:
  virtual std::string Name() const = 0;
  virtual void SetName(const std::string& name) = 0;
};

// Layers that hold layers.
class ICompositeLayer : public virtual Object {
 public:
  virtual int32_t Count() const = 0;
  virtual Ref<ILayer> Layer(int32_t index) const = 0;
};

class IGroupLayer : public virtual ILayer, public virtual ICompositeLayer {};

// What exposes an attribute table (feature layers, stand-alone tables).
class IAttributeTable : public virtual Object {
 public:
  virtual Ref<ITable> AttributeTable() const = 0;
};

// The table behind a layer or stand-alone table.
class IDisplayTable : public virtual Object {
 public:
  virtual Ref<ITable> DisplayTable() const = 0;
};

// A layer or table that offers a table selection.
class ITableSelection : public virtual Object {
 public:
  virtual Ref<ISelectionSet> SelectionSet() const = 0;
  // Replaces the selection. Silent by default (no event: each user action is carried across
  // once); with the host's "announce replacements" on, it raises the object's own selection event
  // at once, never the map's SelectionChanged. src/host/README.md has the whole contract.
  virtual void SetSelectionSet(const Ref<ISelectionSet>& selection) = 0;
};

// A layer that carries relationship classes (a marker the layer list tests for).
class IRelationshipClassCollection : public virtual Object {};

class IFeatureLayer : public virtual ILayer {
 public:
  virtual Ref<IFeatureClass> FeatureClass() const = 0;
  virtual void SetFeatureClass(const Ref<IFeatureClass>& feature_class) = 0;
  virtual bool Selectable() const = 0;
  virtual void SetSelectable(bool selectable) = 0;
};

class IFieldInfo : public virtual Object {
 public:
  virtual bool Visible() const = 0;
  virtual void SetVisible(bool visible) = 0;
  virtual std::string Alias() const = 0;
};

// The field list of a stand-alone table with display information per field.
class ITableFields : public virtual Object {
 public:
  virtual int32_t FieldCount() const = 0;
  virtual Ref<IField> Field(int32_t index) const = 0;
  virtual Ref<IFieldInfo> FieldInfo(int32_t index) const = 0;
  virtual int32_t FindField(const std::string& name) const = 0;
};

class IStandaloneTable : public virtual Object {
 public:
  virtual Ref<ITable> Table() const = 0;
  virtual void SetTable(const Ref<ITable>& table) = 0;
  // Its own name, or the dataset name of its table when it has none.
  virtual std::string Name() const = 0;
  virtual void SetName(const std::string& name) = 0;
};

class IActiveView : public virtual Object {
 public:
  // Redraws one phase; data and envelope empty mean everything, the whole view.
  virtual void PartialRefresh(int32_t phase, const Ref<Object>& data,
                              const Ref<Object>& envelope) = 0;
};

class IMap : public virtual Object {
 public:
  virtual std::string Name() const = 0;
  virtual int32_t LayerCount() const = 0;
  virtual Ref<ILayer> Layer(int32_t index) const = 0;
  virtual void AddLayer(const Ref<ILayer>& layer) = 0;
  virtual int32_t StandaloneTableCount() const = 0;
  virtual Ref<IStandaloneTable> StandaloneTable(int32_t index) const = 0;
  virtual void AddStandaloneTable(const Ref<IStandaloneTable>& table) = 0;
  // The relationship classes of the map's workspaces in which object_class takes the role
  // (kRoleAny, kRoleOrigin, kRoleDestination). Empty when there are none.
  virtual Ref<IEnumRelationshipClass> RelationshipClasses(const Ref<IObjectClass>& object_class,
                                                          int32_t role) const = 0;
};

class IPageLayout : public virtual Object {};

class IDocument : public virtual Object {
 public:
  virtual std::string Title() const = 0;
};

class IMxDocument : public virtual Object {
 public:
  virtual Ref<IMap> FocusMap() const = 0;
  virtual Ref<IPageLayout> PageLayout() const = 0;
};

class ICommandItem : public virtual Object {
 public:
  virtual std::string Name() const = 0;
};

class IApplication : public virtual Object {
 public:
  virtual Ref<IDocument> Document() const = 0;
  // The current tool; empty when there is none.
  virtual Ref<ICommandItem> CurrentTool() const = 0;
};

// Marker: the application is the map application.
class IMxApplication : public virtual Object {};

class ITableWindow : public virtual Object {
 public:
  // The open window of the table; empty when there is none.
  virtual Ref<ITableWindow> FindViaStandaloneTable(const Ref<IStandaloneTable>& table) const = 0;
  virtual Ref<IStandaloneTable> StandaloneTable() const = 0;
  virtual void SetStandaloneTable(const Ref<IStandaloneTable>& table) = 0;
  virtual void SetApplication(const Ref<IApplication>& app) = 0;
  // What a click on a row selects (2: the whole record).
  virtual int32_t TableSelectionAction() const = 0;
  virtual void SetTableSelectionAction(int32_t action) = 0;
  // Show only the selected records.
  virtual bool ShowSelected() const = 0;
  virtual void SetShowSelected(bool on) = 0;
  // Field aliases in the column headings.
  virtual bool ShowAliasNamesInColumnHeadings() const = 0;
  virtual void SetShowAliasNamesInColumnHeadings(bool on) = 0;
  virtual bool IsVisible() const = 0;
  virtual void Show(bool show) = 0;
  virtual void Refresh() = 0;
  virtual int64_t WindowHandle() const = 0;
};

}  // namespace host
