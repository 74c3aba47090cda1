/*
 * Compiles a WKT query geometry into a map::LocationQuery that pairs an envelope, which the map
 * model uses to pick candidate shapes, with an exact test. The test is a closure over a shared
 * QueryGeometry, which parses each candidate's WKB payload and runs the GEOS predicate through
 * GDAL. RowsMatching applies the same two steps to one feature class: candidates from the envelope
 * index, then the exact test. LocationQueryScope installs the compiler for the map model and
 * restores the previous one when it ends.
 */
#include "platform/data/location_query.h"

#include <ogr_api.h>
#include <ogr_geometry.h>

#include <cctype>
#include <cmath>
#include <memory>

#include "platform/data/gdal_support.h"

namespace tolvane::data {

namespace {

const char* kWhere = "query polygon";

// Held through a shared_ptr by the exact-test closure, so the geometry and its prepared form live
// as long as any copy of the query; the destructor frees the prepared handle. An empty query
// geometry gets no prepared form and keeps a default envelope.
struct QueryGeometry {
  std::unique_ptr<OGRGeometry> geometry;
  OGRPreparedGeometryH prepared = nullptr;
  map::SpatialRelation relation = map::SpatialRelation::kIntersects;
  map::Envelope envelope;

  ~QueryGeometry() {
    if (prepared) OGRDestroyPreparedGeometry(prepared);
  }

  bool Accepts(const map::ShapeView& shape) const {
    if (shape.payload.empty()) return false;
    // Cheap rejection before the WKB is parsed: a shape whose envelope sticks out of the query's
    // envelope cannot lie within the query geometry.
    if (relation == map::SpatialRelation::kWithin && !envelope.Contains(shape.envelope))
      return false;
    // GEOS may complain about a broken stored shape; it then simply does not match.
    CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
    OGRGeometry* raw = nullptr;
    if (OGRGeometryFactory::createFromWkb(shape.payload.data(), nullptr, &raw, shape.payload.size(),
                                          wkbVariantIso) != OGRERR_NONE)
      return false;
    std::unique_ptr<OGRGeometry> candidate(raw);
    // Contains(query, shape) is Within(shape, query) with the operands swapped, so the prepared
    // query geometry serves both relations.
    if (prepared) {
      OGRGeometryH h = OGRGeometry::ToHandle(candidate.get());
      return relation == map::SpatialRelation::kIntersects
                 ? OGRPreparedGeometryIntersects(prepared, h) != 0
                 : OGRPreparedGeometryContains(prepared, h) != 0;
    }
    // Reached only for an empty query geometry, which was never prepared.
    return relation == map::SpatialRelation::kIntersects
               ? candidate->Intersects(geometry.get()) != 0
               : candidate->Within(geometry.get()) != 0;
  }
};

std::string Excerpt(const std::string& text) {
  // A 50-character text gives its first 37 characters plus "...", 40 in all; texts of up to 40
  // characters are kept whole.
  return text.size() <= 40 ? text : text.substr(0, 37) + "...";
}

}  // namespace

bool HaveExactPredicates() {
  EnsureGdal();
  return OGRGeometryFactory::haveGEOS();
}

map::LocationQuery CompileLocationQuery(const std::string& wkt, map::SpatialRelation relation) {
  if (!HaveExactPredicates())
    throw DataError("", kWhere, "GDAL was built without GEOS, so shapes cannot be compared");
  GdalErrors errors;
  const char* cursor = wkt.c_str();
  OGRGeometry* raw = nullptr;
  // createFromWkt moves cursor past the geometry it parsed, so the text left over can be checked:
  // for "POINT(1 2) x" the cursor stops at " x", and after the spaces "x" remains, which is
  // refused.
  const OGRErr err = OGRGeometryFactory::createFromWkt(&cursor, nullptr, &raw);
  std::unique_ptr<OGRGeometry> geometry(raw);
  if (err != OGRERR_NONE || !geometry)
    throw DataError("", kWhere, "'" + Excerpt(wkt) + "' is not well-known text (WKT)");
  while (*cursor && std::isspace(static_cast<unsigned char>(*cursor))) ++cursor;
  if (*cursor)
    throw DataError("", kWhere, "unexpected text after the geometry: '" + Excerpt(cursor) + "'");

  auto query = std::make_shared<QueryGeometry>();
  query->relation = relation;
  // An empty geometry skips the finiteness and validity checks and the preparing; its predicates
  // run unprepared in Accepts.
  if (!geometry->IsEmpty()) {
    OGREnvelope e;
    geometry->getEnvelope(&e);
    if (!std::isfinite(e.MinX) || !std::isfinite(e.MinY) || !std::isfinite(e.MaxX) ||
        !std::isfinite(e.MaxY))
      throw DataError("", kWhere, "has a coordinate that is not a finite number");
    // IsValid needs GEOS, which the check at the top has already required.
    if (!geometry->IsValid())
      throw DataError("", kWhere,
                      "'" + Excerpt(wkt) +
                          "' is not a valid geometry (a ring that is not closed, has too few "
                          "points or crosses itself)");
    query->envelope = map::Envelope{e.MinX, e.MinY, e.MaxX, e.MaxY};
    query->prepared = OGRCreatePreparedGeometry(OGRGeometry::ToHandle(geometry.get()));
  }
  query->geometry = std::move(geometry);

  map::LocationQuery out;
  out.envelope = query->envelope;
  // The lambda copies the shared_ptr, which keeps the QueryGeometry alive after this function
  // returns.
  out.exact = [query](const map::ShapeView& shape) { return query->Accepts(shape); };
  return out;
}

std::vector<size_t> RowsMatching(const map::FeatureClass& fc, const map::LocationQuery& query) {
  std::vector<size_t> rows = fc.RowsIntersecting(query.envelope);
  // A query without an exact test keeps every envelope candidate; erase_if keeps the survivors in
  // their order.
  if (query.exact) std::erase_if(rows, [&](size_t r) { return !query.exact(fc.ShapeAt(r)); });
  return rows;
}

// The compiler that was installed before is kept in previous_ and put back by the destructor, so
// nested scopes unwind in reverse order.
LocationQueryScope::LocationQueryScope()
    : previous_(map::SetLocationQueryCompiler(&CompileLocationQuery)) {}

LocationQueryScope::~LocationQueryScope() {
  map::SetLocationQueryCompiler(std::move(previous_));
}

}  // namespace tolvane::data
