/*
 * Turns a dataset's GDAL relationship classes into RelationshipDefinitions and lists its layers
 * with their identifier column and whether they hold shapes. A many-to-one class is turned around:
 * the right table and its fields become the origin, and the left ones become the destination. This
 * lets it be stored as one-to-many. Each key must be a single field, and many-to-many classes must
 * name a mapping table. Otherwise a DataError names the dataset's display and the class.
 */
#include "platform/data/relationship_definitions.h"

#include <string_view>

#include "platform/data/error.h"
#include "platform/data/gdal_support.h"

namespace tolvane::data {

namespace {

host::Cardinality CardinalityOf(GDALRelationshipCardinality c) {
  switch (c) {
    case GRC_ONE_TO_ONE:
      return host::Cardinality::kOneToOne;
    case GRC_MANY_TO_MANY:
      return host::Cardinality::kManyToMany;
    // GRC_MANY_TO_ONE also lands here and is treated as one-to-many, which is correct only because
    // the caller swaps its sides.
    default:
      return host::Cardinality::kOneToMany;
  }
}

bool IsGeoPackage(GDALDataset& ds) {
  const GDALDriver* driver = ds.GetDriver();
  return driver && std::string_view(driver->GetDescription()) == "GPKG";
}

}  // namespace

std::vector<RelationshipDefinition> ReadRelationshipDefinitions(GDALDataset& ds,
                                                                const std::string& display) {
  GdalErrors errors;
  const bool geopackage = IsGeoPackage(ds);
  std::vector<RelationshipDefinition> out;
  for (const std::string& gdal_name : ds.GetRelationshipNames()) {
    const GDALRelationship* rel = ds.GetRelationship(gdal_name);
    if (!rel) throw DataError(display, "relationship class '" + gdal_name + "'", "cannot be read");
    RelationshipDefinition def;
    def.name =
        geopackage && !rel->GetMappingTableName().empty() ? rel->GetMappingTableName() : gdal_name;
    const std::string where = "relationship class '" + def.name + "'";
    const bool swap = rel->GetCardinality() == GRC_MANY_TO_ONE;
    def.cardinality = CardinalityOf(rel->GetCardinality());
    def.origin = swap ? rel->GetRightTableName() : rel->GetLeftTableName();
    def.destination = swap ? rel->GetLeftTableName() : rel->GetRightTableName();
    // Returns the only field of a key. A key with zero or several fields stops the whole read,
    // e.g. "origin key has 2 fields; only single-field keys are supported".
    auto one = [&](const std::vector<std::string>& keys, const char* role) {
      if (keys.size() != 1)
        throw DataError(display, where,
                        std::string(role) + " has " + std::to_string(keys.size()) +
                            " fields; only single-field keys are supported");
      return keys[0];
    };
    def.origin_key =
        one(swap ? rel->GetRightTableFields() : rel->GetLeftTableFields(), "origin key");
    const char* dest_role = "foreign key";
    // The mapping keys are taken left and right as GDAL gives them, with no swap, since a
    // many-to-many class is never swapped. The destination's key is then reported as "destination
    // key" rather than "foreign key".
    if (def.cardinality == host::Cardinality::kManyToMany) {
      if (rel->GetMappingTableName().empty())
        throw DataError(display, where, "a many-to-many relationship without a mapping table");
      def.mapping = rel->GetMappingTableName();
      def.mapping_origin_key = one(rel->GetLeftMappingTableFields(), "mapping origin key");
      def.mapping_destination_key =
          one(rel->GetRightMappingTableFields(), "mapping destination key");
      dest_role = "destination key";
    }
    def.destination_key =
        one(swap ? rel->GetLeftTableFields() : rel->GetRightTableFields(), dest_role);
    out.push_back(std::move(def));
  }
  return out;
}

DatasetDefinitions ReadDatasetDefinitions(const std::filesystem::path& path) {
  const std::string display = path.string();
  DatasetPtr ds = OpenReadOnly(path, display);
  DatasetDefinitions definitions;
  for (int i = 0; i < ds->GetLayerCount(); ++i) {
    OGRLayer* layer = ds->GetLayer(i);
    // A layer GDAL cannot hand out is left out of the tables without an error.
    if (!layer) continue;
    definitions.tables.push_back(
        {layer->GetName(), layer->GetFIDColumn(), layer->GetLayerDefn()->GetGeomFieldCount() > 0});
  }
  // Relationships come from the same open dataset after its tables are listed. A malformed class
  // fails the whole call, tables included.
  definitions.relationships = ReadRelationshipDefinitions(*ds, display);
  return definitions;
}

}  // namespace tolvane::data
