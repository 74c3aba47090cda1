/*
 * Builds the example map documents as JSON text. MapDocumentText describes fixed maps over the
 * written North and South File Geodatabases and the North GeoPackage, while PostgisDocumentText
 * gives one map per region over database schemas. Both build layer entries with FeatureLayer, give
 * each map its biofile table entries and gather relationship classes into one top-level array.
 * AddRelationships turns each region's relationship plans into the same shape the GeoPackage
 * habitat class uses. ordered_json keeps keys in insertion order when dumped.
 */
#include "map_document.h"

#include <nlohmann/json.hpp>

#include "atlas_writer.h"

namespace atlas {
namespace {

using Json = nlohmann::ordered_json;

// One feature-layer entry; source is a path or a connection string, and class_name the stored
// class read from it.
Json FeatureLayer(const std::string& name, const std::string& source, const char* class_name,
                  bool selectable) {
  return Json{{"type", "feature"},
              {"name", name},
              {"source", source},
              {"class", class_name},
              {"selectable", selectable}};
}

// Every biology layer, in the order BiologyLayers gives them, as selectable layers read from one
// source.
Json BiologyLayerList(const char* source) {
  Json layers = Json::array();
  for (const LayerInfo& info : BiologyLayers()) {
    layers.push_back(FeatureLayer(info.display_name, source, info.class_name, true));
  }
  return layers;
}

// One region's relationship classes, keyed as the written atlases key them.
void AddRelationships(Json& out, const Json& source, const Region& region) {
  for (const RelationshipPlan& plan : region.relationships) {
    Json rel{{"name", plan.name},
             {"origin", Json{{"source", source}, {"class", InfoOf(plan.origin).class_name}}},
             {"destination", Json{{"source", source}, {"class", kBiofileTable}}}};
    // Many-to-many classes join through the plan's mapping table: its AREA_ID matches the origin's
    // AREA_ID and its RARNUM matches biofile's rarnum.
    if (plan.cardinality == Cardinality::kManyToMany) {
      rel["origin_primary_key"] = "AREA_ID";
      rel["destination_primary_key"] = "rarnum";
      rel["mapping"] = Json{{"source", source},
                            {"table", plan.mapping_table},
                            {"origin_key", "AREA_ID"},
                            {"destination_key", "RARNUM"}};
      rel["cardinality"] = "many-to-many";
    } else {
      // Otherwise the origin's RARNUM is matched directly against biofile's rarnum, with no
      // mapping table.
      rel["origin_primary_key"] = "RARNUM";
      rel["origin_foreign_key"] = "rarnum";
      rel["cardinality"] = "one-to-many";
    }
    out.push_back(std::move(rel));
  }
}

}  // namespace

std::string PostgisDocumentText(const std::string& connection, const std::vector<Region>& regions) {
  Json maps = Json::array();
  Json relationships = Json::array();
  for (const Region& region : regions) {
    // GDAL's connection option picks the region's schema: "PG:host=db dbname=atlas" with region
    // "north" gives "PG:host=db dbname=atlas active_schema=north".
    const std::string source = connection + " active_schema=" + region.name;
    Json layers = Json::array();
    for (const LayerInfo& info : BiologyLayers())
      layers.push_back(FeatureLayer(info.display_name, source, info.class_name, true));
    // The shoreline is shown but not selectable.
    layers.push_back(FeatureLayer("Shoreline", source, kShorelineClass, false));
    std::string name = region.name;
    // Expects a non-empty name starting with a lowercase ASCII letter, which is shifted to upper
    // case: "north" becomes the map name "North".
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    // The table named with its schema, as a database lets one name any table.
    maps.push_back(Json{{"name", name},
                        {"layers", layers},
                        {"tables", Json::array({Json{{"source", source},
                                                     {"table", region.name + "." + kBiofileTable},
                                                     {"name", kBiofileTable}}})}});
    // Relationships from all regions go into one shared array, each referring to its own region's
    // source.
    AddRelationships(relationships, source, region);
  }
  // The focus is the first region's map name.
  Json doc{{"maps", maps}, {"focus", maps[0]["name"]}, {"relationships", relationships}};
  // Two-space indentation and a closing newline.
  return doc.dump(2) + "\n";
}

std::string MapDocumentText() {
  Json north_layers = Json::array();
  north_layers.push_back(
      Json{{"type", "group"}, {"name", "Biology"}, {"layers", BiologyLayerList(kNorthGdb)}});
  // The shoreline and the placeholder sit beside the Biology group, not inside it.
  north_layers.push_back(FeatureLayer("Shoreline", kNorthGdb, kShorelineClass, false));
  north_layers.push_back(Json{{"type", "placeholder"}, {"name", "Bathymetry image"}});

  // The south map lists its layers without a group; its table has no name of its own.
  Json south_layers = BiologyLayerList(kSouthGdb);
  south_layers.push_back(FeatureLayer("Shoreline", kSouthGdb, kShorelineClass, false));
  south_layers.push_back(Json{{"type", "placeholder"}, {"name", "Nautical chart image"}});

  Json gpkg_layers = Json::array();
  gpkg_layers.push_back(
      Json{{"type", "group"}, {"name", "Biology"}, {"layers", BiologyLayerList(kNorthGpkg)}});
  gpkg_layers.push_back(FeatureLayer("Shoreline", kNorthGpkg, kShorelineClass, false));

  Json maps = Json::array();
  maps.push_back(Json{
      {"name", "North"},
      {"layers", north_layers},
      {"tables", Json::array({Json{
                     {"source", kNorthGdb}, {"table", kBiofileTable}, {"name", kBiofileTable}}})}});
  maps.push_back(
      Json{{"name", "South"},
           {"layers", south_layers},
           {"tables", Json::array({Json{{"source", kSouthGdb}, {"table", kBiofileTable}}})}});
  // No stand-alone table here: linking a layer adds biofile to the map, and the field dialog
  // meets a map without it.
  maps.push_back(
      Json{{"name", "North GeoPackage"}, {"layers", gpkg_layers}, {"tables", Json::array()}});

  // A GeoPackage keeps only many-to-many classes; the habitat class is declared here instead.
  Json relationships = Json::array();
  relationships.push_back(
      Json{{"name", "HABITAT_BIOREL_1M"},
           {"origin", Json{{"source", kNorthGpkg}, {"class", InfoOf(Group::kHabitats).class_name}}},
           {"destination", Json{{"source", kNorthGpkg}, {"class", kBiofileTable}}},
           {"origin_primary_key", "RARNUM"},
           {"origin_foreign_key", "rarnum"},
           {"cardinality", "one-to-many"}});

  Json doc{{"maps", maps}, {"focus", "North"}, {"relationships", relationships}};
  return doc.dump(2) + "\n";
}

}  // namespace atlas
