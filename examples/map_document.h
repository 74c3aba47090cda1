// The example map document (example.tvmap.json): maps over the written atlases, a "Biology"
// group layer, the shoreline, placeholder image layers, biofile stand-alone tables (none in the
// GeoPackage map), and one relationship class the GeoPackage copy cannot store. The format is
// described in README.md.
//
//   WriteFile(dir / atlas::kMapDocument, atlas::MapDocumentText());
#pragma once

#include <string>
#include <vector>

#include "atlas_content.h"

namespace atlas {

inline constexpr const char* kNorthGdb = "north_atlas.gdb";
inline constexpr const char* kSouthGdb = "south_atlas.gdb";
inline constexpr const char* kNorthGpkg = "north_atlas.gpkg";
inline constexpr const char* kMapDocument = "example.tvmap.json";
inline constexpr const char* kPostgisDocument = "example.postgis.tvmap.json";

// The document's JSON text, ending in a newline; paths are relative to the document.
std::string MapDocumentText();

// The maps North and South over the atlases loaded into a database, one schema each, with the
// relationship classes of `regions` declared (the database stores none). `connection` is a
// "PG:" string without a password; each map's source adds its region's schema to it.
std::string PostgisDocumentText(const std::string& connection, const std::vector<Region>& regions);

}  // namespace atlas
