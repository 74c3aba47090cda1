// Layers of a map: feature layers (with or without a table selection), group layers and an image
// layer that is no feature layer.
//
//   auto layer = host::MakeRef<FeatureLayer>(birds, "Birds");   // selectable, empty selection
//   layer->SetSelectionSet(sel);          // silent, unless the application announces replacements
//   layer->ReplaceSelection(sel);         // plain API: no event (the host tools raise later)
//   auto plain = host::MakeRef<NoSelectionFeatureLayer>(birds, "Birds");  // no ITableSelection
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/carto.h"
#include "host/events.h"
#include "platform/map/selection.h"
#include "platform/map/selection_events.h"
#include "platform/map/table.h"

namespace tolvane::map {

class FeatureLayerBase : public virtual host::IFeatureLayer,
                         public virtual host::IAttributeTable,
                         public virtual host::IDisplayTable,
                         public virtual host::IRelationshipClassCollection,
                         public FeatureLayerSelectionSource {
 public:
  std::string Name() const override { return name_; }
  void SetName(const std::string& name) override { name_ = name; }
  host::Ref<host::IFeatureClass> FeatureClass() const override { return class_; }
  // Error 13 for a feature class of another kind; the selection starts empty on the new class.
  void SetFeatureClass(const host::Ref<host::IFeatureClass>& feature_class) override;
  bool Selectable() const override { return selectable_; }
  void SetSelectable(bool selectable) override { selectable_ = selectable; }
  host::Ref<host::ITable> AttributeTable() const override { return class_; }
  host::Ref<host::ITable> DisplayTable() const override { return class_; }

  // Plain API.
  const host::Ref<map::FeatureClass>& Class() const noexcept { return class_; }
  // Empty while the layer has no feature class.
  const host::Ref<map::SelectionSet>& Selection() const noexcept { return selection_; }
  // Replaces the selection without raising the event.
  void ReplaceSelection(const host::Ref<host::ISelectionSet>& selection);

 protected:
  FeatureLayerBase(host::Ref<map::FeatureClass> feature_class, std::string name);

 private:
  std::string name_;
  host::Ref<map::FeatureClass> class_;
  host::Ref<map::SelectionSet> selection_;
  bool selectable_ = true;
};

// The usual feature layer, which offers its selection as a table selection.
class FeatureLayer final : public FeatureLayerBase, public virtual host::ITableSelection {
 public:
  explicit FeatureLayer(host::Ref<map::FeatureClass> feature_class = nullptr, std::string name = "")
      : FeatureLayerBase(std::move(feature_class), std::move(name)) {}
  host::Ref<host::ISelectionSet> SelectionSet() const override { return Selection(); }
  // Replaces the selection; raises FeatureLayerSelectionChanged (not the map's event) only when
  // the application announces replacements (map.h).
  void SetSelectionSet(const host::Ref<host::ISelectionSet>& selection) override;
};

// A feature layer that offers no table selection, as some layer kinds do.
class NoSelectionFeatureLayer final : public FeatureLayerBase {
 public:
  explicit NoSelectionFeatureLayer(host::Ref<map::FeatureClass> feature_class = nullptr,
                                   std::string name = "")
      : FeatureLayerBase(std::move(feature_class), std::move(name)) {}
};

class GroupLayer final : public virtual host::IGroupLayer,
                         public std::enable_shared_from_this<GroupLayer> {
 public:
  explicit GroupLayer(std::string name = "") : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  void SetName(const std::string& name) override { name_ = name; }
  int32_t Count() const override { return static_cast<int32_t>(layers_.size()); }
  // Error 9 for a position outside 0 .. Count() - 1.
  host::Ref<host::ILayer> Layer(int32_t index) const override;

  // host::Error when layer is empty, is this group, or holds it (a group may not contain itself).
  void Add(const host::Ref<host::ILayer>& layer);
  const std::vector<host::Ref<host::ILayer>>& Layers() const noexcept { return layers_; }

 private:
  std::string name_;
  std::vector<host::Ref<host::ILayer>> layers_;
};

// A layer that draws a picture and has no features: walks over layers must skip it.
class ImageLayer final : public virtual host::ILayer {
 public:
  explicit ImageLayer(std::string name = "") : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  void SetName(const std::string& name) override { name_ = name; }

 private:
  std::string name_;
};

// Calls fn for every feature layer under layers, depth first in order, through group layers.
void ForEachFeatureLayer(const std::vector<host::Ref<host::ILayer>>& layers,
                         const std::function<void(const host::Ref<FeatureLayerBase>&)>& fn);

}  // namespace tolvane::map
