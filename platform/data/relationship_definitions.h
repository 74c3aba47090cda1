// The relationship classes a dataset stores, as definitions (table and key names), and the
// identifier column of each of its tables, read without loading any rows. The loader resolves the
// names against its tables; a host that shows the dataset's tables through other means (the QGIS
// plugin) matches them to its own layers.
//
//   data::DatasetDefinitions d = data::ReadDatasetDefinitions("atlas/north_atlas.gdb");
//   for (const auto& rel : d.relationships) Use(rel.name, rel.origin, rel.origin_key);
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "host/geodatabase.h"

class GDALDataset;

namespace tolvane::data {

struct RelationshipDefinition {
  // A GeoPackage relationship is named after its mapping table (GDAL makes its own name up).
  std::string name;
  // Many-to-one reads as one-to-many from the other end.
  host::Cardinality cardinality = host::Cardinality::kOneToMany;
  std::string origin;
  std::string destination;
  std::string origin_key;
  // The foreign key in the destination; for many-to-many the destination's primary key.
  std::string destination_key;
  // Many-to-many only.
  std::string mapping;
  std::string mapping_origin_key;
  std::string mapping_destination_key;
};

struct StoredTable {
  std::string name;
  std::string oid_field;  // OBJECTID, fid, ...
  bool has_shape = false;
};

struct DatasetDefinitions {
  std::vector<StoredTable> tables;
  std::vector<RelationshipDefinition> relationships;  // in GDAL's order
};

// The relationship definitions of an open dataset. DataError naming display and the class when one
// cannot be read, has a key of several fields, or is many-to-many without a mapping table. Table
// and field names are as stored; whether they exist is for the caller to check.
std::vector<RelationshipDefinition> ReadRelationshipDefinitions(GDALDataset& ds,
                                                                const std::string& display);

// Opens the dataset read-only and reads its tables and relationship definitions.
DatasetDefinitions ReadDatasetDefinitions(const std::filesystem::path& path);

}  // namespace tolvane::data
