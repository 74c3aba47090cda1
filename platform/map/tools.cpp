/*
 * Implements the selection tools over a map's feature layers and over stand-alone tables. Each
 * tool finds row indices, either by envelope, by a location query or by a field value. It turns
 * those rows into object ids through SelectionOfRows and, for map-wide tools, merges them with
 * each layer's current selection in Combined. The new selection sets are installed before any
 * event is raised, and the map's event always comes last. Polygon text becomes a LocationQuery
 * only through the per-thread compiler that SetLocationQueryCompiler installs.
 */
#include "platform/map/tools.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <optional>

#include "host/error.h"

namespace tolvane::map {

namespace {

// thread_local gives each thread its own compiler, so one installed on one thread is not visible
// on another.
thread_local LocationQueryCompiler t_compiler;

host::Ref<SelectionSet> SelectionOfRows(const host::Ref<Table>& table,
                                        const std::vector<size_t>& rows) {
  std::vector<int32_t> ids;
  ids.reserve(rows.size());
  for (size_t r : rows) ids.push_back(table->OidAt(r));
  return host::MakeRef<SelectionSet>(table, std::move(ids));
}

// set_union and set_difference treat both id lists as sorted ranges. For example, a current
// selection of {1, 3, 5} and found rows {3, 4} give {1, 3, 4, 5} with kAdd and {1, 5} with
// kRemove. A layer with no selection yet just takes what was found.
host::Ref<SelectionSet> Combined(const FeatureLayerBase& layer, const std::vector<size_t>& rows,
                                 Combination how) {
  const host::Ref<Table> table = layer.Class();
  host::Ref<SelectionSet> found = SelectionOfRows(table, rows);
  if (how == Combination::kReplace || !layer.Selection()) return found;
  const std::vector<int32_t>& now = layer.Selection()->Ids();
  const std::vector<int32_t>& add = found->Ids();
  std::vector<int32_t> ids;
  if (how == Combination::kAdd) {
    std::set_union(now.begin(), now.end(), add.begin(), add.end(), std::back_inserter(ids));
  } else {
    std::set_difference(now.begin(), now.end(), add.begin(), add.end(), std::back_inserter(ids));
  }
  return host::MakeRef<SelectionSet>(table, std::move(ids));
}

// Replaces the selections first and raises afterwards, so every handler sees the whole change.
void SelectInLayers(Map& map, const std::function<std::vector<size_t>(FeatureClass&)>& find,
                    Combination how = Combination::kReplace) {
  std::vector<host::Ref<FeatureLayerBase>> changed;
  ForEachFeatureLayer(map.Layers(), [&](const host::Ref<FeatureLayerBase>& layer) {
    // Layers that are not selectable or have no class are left out, and they raise no event.
    if (!layer->Selectable() || !layer->Class()) return;
    layer->ReplaceSelection(Combined(*layer, find(*layer->Class()), how));
    changed.push_back(layer);
  });
  // The map event is raised even when no layer changed.
  for (const auto& layer : changed) layer->RaiseSelectionChanged();
  map.RaiseSelectionChanged();
}

std::vector<size_t> RowsAt(const FeatureClass& fc, const LocationQuery& query) {
  auto rows = fc.RowsIntersecting(query.envelope);
  // Without an exact predicate, every row whose envelope meets the query's envelope is kept.
  if (query.exact) std::erase_if(rows, [&](size_t r) { return !query.exact(fc.ShapeAt(r)); });
  return rows;
}

std::optional<int64_t> AsInteger(const host::Value& v) {
  const auto& raw = v.Raw();
  if (auto* i = std::get_if<int64_t>(&raw)) return *i;
  // A double becomes an integer only if it is finite, whole and under 9.2e18 in size, which keeps
  // the cast within int64_t. So 101.0 gives 101, while 101.5 gives nothing.
  if (auto* d = std::get_if<double>(&raw))
    if (std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) < 9.2e18)
      return static_cast<int64_t>(*d);
  if (auto* s = std::get_if<std::string>(&raw)) {
    int64_t out = 0;
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), out);
    // A string must be consumed completely: "101" gives 101, while "101x" or " 101" gives nothing.
    if (ec == std::errc() && p == s->data() + s->size()) return out;
  }
  return std::nullopt;
}

std::optional<double> AsReal(const host::Value& v) {
  const auto& raw = v.Raw();
  if (auto* i = std::get_if<int64_t>(&raw)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&raw)) return *d;
  if (auto* s = std::get_if<std::string>(&raw)) {
    double out = 0;
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), out);
    if (ec == std::errc() && p == s->data() + s->size()) return out;
  }
  return std::nullopt;
}

}  // namespace

std::vector<size_t> RowsWhere(const Table& table, std::string_view field,
                              const host::Value& value) {
  const int32_t k = table.RequireField(field);
  const FieldType type = table.TypeOf(k);
  // Fail is expected to throw here; otherwise the shape field would reach the text comparison.
  if (type == FieldType::kGeometry)
    Fail("select by attribute on " + table.DatasetName(), "cannot compare the shape field");
  // The column is read before any of its cells.
  table.ReadColumn(k);
  std::vector<size_t> out;
  const size_t n = table.Size();
  if (value.IsNull()) {
    for (size_t r = 0; r < n; ++r)
      if (table.IsNull(r, k)) out.push_back(r);
    return out;
  }
  if (type == FieldType::kObjectId || type == FieldType::kInteger) {
    // A value that does not convert to a number matches no row, so the result is empty rather than
    // an error.
    if (auto want = AsInteger(value))
      for (size_t r = 0; r < n; ++r)
        if (table.IntegerAt(r, k) == want) out.push_back(r);
  } else if (type == FieldType::kDouble) {
    if (auto want = AsReal(value))
      for (size_t r = 0; r < n; ++r)
        if (table.RealAt(r, k) == want) out.push_back(r);
  } else {
    // Anything that is not a number, including field types not named above, is compared as text
    // through the value's string form.
    const std::string want = value.ToString();
    for (size_t r = 0; r < n; ++r)
      if (table.TextAt(r, k) == std::string_view(want)) out.push_back(r);
  }
  return out;
}

void SelectByRectangle(Map& map, const Envelope& box, Combination how) {
  SelectInLayers(
      map, [&](FeatureClass& fc) { return fc.RowsIntersecting(box); }, how);
}

void SelectByRectangle(ApplicationBase& app, const Envelope& box) {
  auto map = app.FocusMap();
  if (!map) Fail("select by rectangle", "the document has no focus map");
  SelectByRectangle(*map, box);
}

// Returns the previous compiler so a caller can put it back when it is done.
LocationQueryCompiler SetLocationQueryCompiler(LocationQueryCompiler compiler) {
  auto previous = std::move(t_compiler);
  t_compiler = std::move(compiler);
  return previous;
}

void SelectByLocation(Map& map, const LocationQuery& query, Combination how) {
  SelectInLayers(
      map, [&](FeatureClass& fc) { return RowsAt(fc, query); }, how);
}

namespace {
LocationQuery Compile(const std::string& polygon, SpatialRelation relation) {
  // Without an installed compiler, polygon text cannot be turned into a query.
  if (!t_compiler)
    Fail("select by location", "no geometry engine is installed to read the query polygon");
  return t_compiler(polygon, relation);
}

}  // namespace

void SelectByLocation(Map& map, const std::string& polygon, SpatialRelation relation,
                      Combination how) {
  SelectByLocation(map, Compile(polygon, relation), how);
}

// Unlike SelectByLocation, this ignores Selectable and always replaces the selection. It also
// raises the layer's event even when the layer has no rows in the query.
void SelectByLocationOn(Map& map, FeatureLayerBase& layer, const LocationQuery& query) {
  if (!layer.Class()) Fail("select by location", "layer " + layer.Name() + " has no data");
  layer.ReplaceSelection(SelectionOfRows(layer.Class(), RowsAt(*layer.Class(), query)));
  layer.RaiseSelectionChanged();
  map.RaiseSelectionChanged();
}

void SelectByLocationOn(Map& map, FeatureLayerBase& layer, const std::string& polygon,
                        SpatialRelation relation) {
  SelectByLocationOn(map, layer, Compile(polygon, relation));
}

void SelectByAttribute(Map& map, FeatureLayerBase& layer, std::string_view field,
                       const host::Value& value) {
  if (!layer.Class()) Fail("select by attribute", "layer " + layer.Name() + " has no data");
  // A field that is missing or is the shape field throws from RowsWhere before the selection
  // changes.
  layer.ReplaceSelection(SelectionOfRows(layer.Class(), RowsWhere(*layer.Class(), field, value)));
  layer.RaiseSelectionChanged();
  map.RaiseSelectionChanged();
}

void SelectByAttribute(StandaloneTable& table, std::string_view field, const host::Value& value) {
  if (!table.TableRef()) Fail("select by attribute", "table " + table.Name() + " has no data");
  table.ReplaceSelection(
      SelectionOfRows(table.TableRef(), RowsWhere(*table.TableRef(), field, value)));
  table.RaiseSelectionChanged();
}

namespace {
// Ids come out in the order given, duplicates included; only ids that RowOf does not find are
// dropped.
host::Ref<SelectionSet> ExistingIds(const host::Ref<Table>& table, std::span<const int32_t> ids) {
  std::vector<int32_t> kept;
  kept.reserve(ids.size());
  for (int32_t id : ids)
    if (table->RowOf(id)) kept.push_back(id);
  return host::MakeRef<SelectionSet>(table, std::move(kept));
}
}  // namespace

void SelectByIds(Map& map, FeatureLayerBase& layer, std::span<const int32_t> ids) {
  if (!layer.Class()) Fail("select by identifiers", "layer " + layer.Name() + " has no data");
  layer.ReplaceSelection(ExistingIds(layer.Class(), ids));
  layer.RaiseSelectionChanged();
  map.RaiseSelectionChanged();
}

void SelectByIds(StandaloneTable& table, std::span<const int32_t> ids) {
  if (!table.TableRef()) Fail("select by identifiers", "table " + table.Name() + " has no data");
  table.ReplaceSelection(ExistingIds(table.TableRef(), ids));
  table.RaiseSelectionChanged();
}

void ClearSelection(Map& map) {
  std::vector<host::Ref<FeatureLayerBase>> changed;
  // This clears layers regardless of Selectable, skipping only those with no class.
  ForEachFeatureLayer(map.Layers(), [&](const host::Ref<FeatureLayerBase>& layer) {
    if (!layer->Class()) return;
    layer->ReplaceSelection(nullptr);
    changed.push_back(layer);
  });
  for (const auto& layer : changed) layer->RaiseSelectionChanged();
  map.RaiseSelectionChanged();
}

void ClearSelection(StandaloneTable& table) {
  // A table with no data is left as it is and raises no event.
  if (!table.TableRef()) return;
  table.ReplaceSelection(nullptr);
  table.RaiseSelectionChanged();
}

}  // namespace tolvane::map
