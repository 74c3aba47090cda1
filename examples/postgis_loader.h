// Loads the written File Geodatabases into a PostgreSQL/PostGIS database with GDAL's vector
// translation (ogr2ogr's library form), one schema per region, and indexes the join keys.
//
//   atlas::LoadIntoPostgis("PG:host=db dbname=atlas user=loader", "out", regions, false);
//
// Tables keep the File Geodatabase's names, field names and object identifiers (OBJECTID is the
// primary key; shapes in SHAPE with a GiST index). Refuses to replace tables that exist unless
// `force`, and then drops only the tables it writes. The password comes from PGPASSWORD or
// ~/.pgpass; a connection holding one is refused.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "atlas_content.h"

namespace atlas {

// Throws WriteError (path: the connection without a password) naming what failed.
void LoadIntoPostgis(const std::string& connection, const std::filesystem::path& dir,
                     const std::vector<Region>& regions, bool force);

// The connection as "PG:..." (prefix added when missing); WriteError when it holds a password.
std::string CheckConnection(const std::string& connection);

}  // namespace atlas
