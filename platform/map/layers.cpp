/*
 * Feature layers bind to a feature class of this platform's own kind and keep a selection set
 * built on that class. FeatureLayer adds a replacement path that may raise an event, depending on
 * the thread's announce setting. Group layers hold members in order and refuse cycles.
 * ForEachFeatureLayer walks nested groups depth first.
 */
#include "platform/map/layers.h"

#include "host/error.h"
#include "platform/map/map.h"

namespace tolvane::map {

FeatureLayerBase::FeatureLayerBase(host::Ref<map::FeatureClass> feature_class, std::string name)
    : name_(std::move(name)) {
  // Going through SetFeatureClass gives the constructor the same type check and the same fresh
  // empty selection.
  SetFeatureClass(host::Ref<host::IFeatureClass>(feature_class));
}

void FeatureLayerBase::SetFeatureClass(const host::Ref<host::IFeatureClass>& feature_class) {
  host::Ref<map::FeatureClass> fc;
  if (feature_class) {
    fc = std::dynamic_pointer_cast<map::FeatureClass>(feature_class.Shared());
    // A feature class from another implementation is refused with a type mismatch before anything
    // changes.
    if (!fc) throw host::Error::TypeMismatch("IFeatureLayer.FeatureClass of " + name_);
  }
  class_ = std::move(fc);
  // Every call, even with the same class, starts a new empty selection; a null class leaves no
  // selection at all.
  selection_ = class_ ? host::MakeRef<map::SelectionSet>(class_) : nullptr;
}

void FeatureLayerBase::ReplaceSelection(const host::Ref<host::ISelectionSet>& selection) {
  selection_ = AcceptSelection(selection, class_, "selection of layer " + name_);
}

void FeatureLayer::SetSelectionSet(const host::Ref<host::ISelectionSet>& selection) {
  ReplaceSelection(selection);
  // The selection is replaced first, so handlers already see the new set; the event fires only
  // when the thread's announce setting is on.
  if (AnnounceReplacements()) RaiseSelectionChanged();
}

host::Ref<host::ILayer> GroupLayer::Layer(int32_t index) const {
  // With three members, only 0, 1 and 2 are valid; 3 or -1 throws.
  if (index < 0 || index >= Count())
    throw host::Error(host::err::kSubscriptOutOfRange, "ICompositeLayer.Layer of " + name_,
                      "Subscript out of range: layer " + std::to_string(index));
  return layers_[static_cast<size_t>(index)];
}

namespace {
// True when layer is the group itself or contains it at any depth through nested groups.
bool Holds(const host::Ref<host::ILayer>& layer, const GroupLayer* group) {
  if (dynamic_cast<const GroupLayer*>(layer.Get()) == group) return true;
  if (auto* g = dynamic_cast<const GroupLayer*>(layer.Get()))
    for (const auto& member : g->Layers())
      if (Holds(member, group)) return true;
  return false;
}
}  // namespace

void GroupLayer::Add(const host::Ref<host::ILayer>& layer) {
  if (!layer) throw host::Error::ObjectNotSet("IGroupLayer.Add to " + name_);
  // For example, if group A is already inside B, then B.Add(A) is fine, but A.Add(B) fails because
  // Holds finds A inside B.
  if (Holds(layer, this)) Fail("group layer " + name_, "a group layer cannot contain itself");
  layers_.push_back(layer);
}

void ForEachFeatureLayer(const std::vector<host::Ref<host::ILayer>>& layers,
                         const std::function<void(const host::Ref<FeatureLayerBase>&)>& fn) {
  for (const auto& layer : layers) {
    // Feature layers of both kinds are matched first. Members of nested groups are visited in
    // place, and image layers and other kinds are skipped.
    if (auto fl = std::dynamic_pointer_cast<FeatureLayerBase>(layer.Shared())) {
      fn(fl);
    } else if (auto* g = dynamic_cast<GroupLayer*>(layer.Get())) {
      ForEachFeatureLayer(g->Layers(), fn);
    }
  }
}

}  // namespace tolvane::map
