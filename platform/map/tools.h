// The host's own selection tools. Each replaces the selection of the layers it works on, then
// raises each such layer's FeatureLayerSelectionChanged (in map order) and then the map's
// SelectionChanged once. On a stand-alone table only the table's own SelectionChanged is raised.
//
//   SelectByRectangle(*app, Box(0, 0, 10, 10));                  // focus map, selectable layers
//   SelectByAttribute(*map, *layer, "RARNUM", 101);
//   SelectByIds(*biofile_table, std::vector<int32_t>{3, 4});
//   SetLocationQueryCompiler(MyGeosCompiler);                    // from the data layer
//   SelectByLocation(*map, "POLYGON((0 0,4 0,4 4,0 0))", SpatialRelation::kIntersects);
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "host/value.h"
#include "platform/map/map.h"
#include "platform/map/schema.h"

namespace tolvane::map {

// How the features a tool finds meet a layer's current selection: they replace it (a plain
// gesture), are added to it (Shift) or are taken out of it (Ctrl).
enum class Combination { kReplace, kAdd, kRemove };

// Selectable feature layers of map (through group layers) get the features whose envelope meets
// box.
void SelectByRectangle(Map& map, const Envelope& box, Combination how = Combination::kReplace);
// The same on the focus map; host::Error when the application has none.
void SelectByRectangle(ApplicationBase& app, const Envelope& box);

// A location query: the shapes whose envelope meets envelope are candidates, and exact (when
// set) decides for each candidate. The data layer supplies exact predicates (it knows GEOS); this
// library only stores shapes as envelope plus payload.
struct LocationQuery {
  Envelope envelope{};
  std::function<bool(const ShapeView& candidate)> exact{};
};
enum class SpatialRelation { kIntersects, kWithin };
// Turns a query polygon (WKT text) and a relation into a LocationQuery; host::Error on bad text.
using LocationQueryCompiler =
    std::function<LocationQuery(const std::string& polygon, SpatialRelation relation)>;
// Installs the compiler for this thread; returns the previous one.
LocationQueryCompiler SetLocationQueryCompiler(LocationQueryCompiler compiler);

// Selectable feature layers of map get the features the query accepts.
void SelectByLocation(Map& map, const LocationQuery& query,
                      Combination how = Combination::kReplace);
// Through the installed compiler; host::Error when there is none.
void SelectByLocation(Map& map, const std::string& polygon, SpatialRelation relation,
                      Combination how = Combination::kReplace);
// The same on one feature layer of map, selectable or not; raises its event, then the map's.
void SelectByLocationOn(Map& map, FeatureLayerBase& layer, const LocationQuery& query);
void SelectByLocationOn(Map& map, FeatureLayerBase& layer, const std::string& polygon,
                        SpatialRelation relation);

// Rows whose field equals value (null selects the null cells; text compares exactly; numbers
// compare as numbers). host::Error when the field is missing or is the shape field.
void SelectByAttribute(Map& map, FeatureLayerBase& layer, std::string_view field,
                       const host::Value& value);
void SelectByAttribute(StandaloneTable& table, std::string_view field, const host::Value& value);
// The rows of these identifiers that exist.
void SelectByIds(Map& map, FeatureLayerBase& layer, std::span<const int32_t> ids);
void SelectByIds(StandaloneTable& table, std::span<const int32_t> ids);
// Empties the selection of every feature layer of map.
void ClearSelection(Map& map);
void ClearSelection(StandaloneTable& table);

// Row indices of table whose field equals value (as SelectByAttribute), ascending.
std::vector<size_t> RowsWhere(const Table& table, std::string_view field, const host::Value& value);

}  // namespace tolvane::map
