// The selection events of a feature layer and of a stand-alone table, raised alike by every host.
// A feature layer raises its own event and then the table selection event, so a watcher of table
// selections can follow a layer at the far end of a relationship; a stand-alone table raises only
// the table selection event.
//
//   class MyLayer : public virtual host::IFeatureLayer, ..., public FeatureLayerSelectionSource {};
//   layer->RaiseSelectionChanged();
#pragma once

#include "host/events.h"

namespace tolvane::map {

class FeatureLayerSelectionSource : public host::EventSource<host::FeatureLayerSelectionEvents>,
                                    public host::EventSource<host::TableSelectionEvents> {
 public:
  void RaiseSelectionChanged() {
    host::EventSource<host::FeatureLayerSelectionEvents>::Raise(
        &host::FeatureLayerSelectionEvents::FeatureLayerSelectionChanged);
    host::EventSource<host::TableSelectionEvents>::Raise(
        &host::TableSelectionEvents::SelectionChanged);
  }
};

class TableSelectionSource : public host::EventSource<host::TableSelectionEvents> {
 public:
  void RaiseSelectionChanged() { Raise(&host::TableSelectionEvents::SelectionChanged); }
};

}  // namespace tolvane::map
