// Select by location with exact predicates: GDAL geometries with GEOS behind the map model's
// envelope index, so a query tests only the shapes whose envelope meets the query's.
//
//   data::LocationQueryScope engine;   // map::SelectByLocation(map, wkt, relation) now works
//   map::SelectByLocation(*map, "POLYGON((-70.6 42.1,-70.4 42.1,-70.4 42.3,-70.6 42.1))",
//                         map::SpatialRelation::kIntersects);           // every selectable layer
//   map::SelectByLocationOn(*map, *layer, wkt, map::SpatialRelation::kWithin);  // one layer
//   std::vector<size_t> rows = data::RowsMatching(*fc, data::CompileLocationQuery(wkt, rel));
//
// kIntersects selects the shapes that share any point with the query geometry, kWithin the shapes
// that lie inside it (ST_Intersects and ST_Within). Shapes without a payload (none, or empty)
// match nothing. The query geometry is WKT in the data's coordinates, usually a polygon; any
// geometry type is taken.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/data/error.h"
#include "platform/map/map.h"
#include "platform/map/tools.h"

namespace tolvane::data {

// Whether GDAL was built with GEOS; without it every function below raises DataError.
bool HaveExactPredicates();

// The query for the map model. DataError (naming the query polygon and what is wrong) for WKT
// that does not parse, has text after the geometry, is not a valid geometry (an unclosed or
// self-crossing ring) or has coordinates that are not finite.
map::LocationQuery CompileLocationQuery(const std::string& wkt, map::SpatialRelation relation);

// Row indices of fc that the query accepts, ascending.
std::vector<size_t> RowsMatching(const map::FeatureClass& fc, const map::LocationQuery& query);

// Installs CompileLocationQuery as this thread's compiler for map::SelectByLocation(map, wkt,
// relation) while it lives, and puts the previous one back.
class LocationQueryScope {
 public:
  LocationQueryScope();
  ~LocationQueryScope();
  LocationQueryScope(const LocationQueryScope&) = delete;
  LocationQueryScope& operator=(const LocationQueryScope&) = delete;

 private:
  map::LocationQueryCompiler previous_;
};

}  // namespace tolvane::data
