/*
 * Carries a selection across a relationship. RelatedSelection copies the source selection's rows
 * into a set, asks the relationship for the objects related to that set, reads each related row's
 * object identifier, and adds those identifiers to a new, empty selection on the target table.
 * RedrawSelection repaints the selection phase of the map's active view.
 */
#include "command/Propagation.h"

#include <vector>

namespace Propagation {

host::Ref<host::ISelectionSet> RelatedSelection(
    const host::Ref<host::IRelationshipClass>& rel,
    const host::Ref<host::ISelectionSet>& source_selection,
    const host::Ref<host::ITable>& target_table) {
  // The Search call walks every selected row. Reset rewinds the filled set before the relationship
  // reads it.
  auto source_set = host::Objects().NewSet();
  auto cursor = source_selection->Search(nullptr, false);
  for (auto row = cursor->NextRow(); row; row = cursor->NextRow()) source_set->Add(row);
  source_set->Reset();

  auto related = rel->GetObjectsRelatedToObjectSet(source_set);
  const int32_t n = related->Count();
  std::vector<int32_t> ids;
  if (n > 0) {
    auto row = related->NextRow();
    ids.resize(static_cast<std::size_t>(n));
    // The field index is looked up once, on the first related row, and reused for every later row.
    const int32_t k = row->Fields()->FindField(target_table->OIDFieldName());
    std::size_t index = 0;
    while (row) {
      // If the related set yields more rows than Count reported, this throws a subscript error
      // named after GetRelatedSelection instead of writing past the array.
      if (index >= ids.size())
        throw host::Error(host::err::kSubscriptOutOfRange, "GetRelatedSelection",
                          "Subscript out of range");
      ids[index] = row->GetValue(k).ToLong();
      row = related->NextRow();
      ++index;
    }
  }

  // The empty-selection option starts the result with no rows. When nothing is related, that empty
  // selection is what the function returns.
  auto selection = target_table->Select(nullptr, host::kSelectionTypeNormal,
                                        host::kSelectionOptionEmpty, nullptr);
  if (related->Count() > 0) {
    for (int32_t id : ids) selection->Add(id);
  }
  return selection;
}

void RedrawSelection(const host::Ref<host::IMap>& map) {
  host::As<host::IActiveView>(map)->PartialRefresh(host::kPhaseSelection, nullptr, nullptr);
}

}  // namespace Propagation
