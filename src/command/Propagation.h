// The core both copies of the selection propagation share.
#pragma once

#include "host/host.h"

namespace Propagation {

// A new selection set on target_table holding the identifiers of the rows related, through rel,
// to the rows of source_selection: one cursor walk, one related-objects call, an array sized once.
host::Ref<host::ISelectionSet> RelatedSelection(
    const host::Ref<host::IRelationshipClass>& rel,
    const host::Ref<host::ISelectionSet>& source_selection,
    const host::Ref<host::ITable>& target_table);

// Raises a busy flag for one replacement and lowers it again however the replacement ends.
class BusyGuard {
 public:
  explicit BusyGuard(bool& flag) : flag_(flag) { flag_ = true; }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
  ~BusyGuard() { flag_ = false; }

 private:
  bool& flag_;
};

// Partial redraw of the selection phase over the whole of the map's view.
void RedrawSelection(const host::Ref<host::IMap>& map);

}  // namespace Propagation
