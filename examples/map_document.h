// The example map document (example.tvmap.json): maps over the written atlases, a "Biology"
// group layer, the shoreline, placeholder image layers, biofile stand-alone tables (none in the
// GeoPackage map), and one relationship class the GeoPackage copy cannot store. The format is
// described in README.md.
//
//   WriteFile(dir / atlas::kMapDocument, atlas::MapDocumentText());
#pragma once

#include <string>

namespace atlas {

inline constexpr const char* kNorthGdb = "north_atlas.gdb";
inline constexpr const char* kSouthGdb = "south_atlas.gdb";
inline constexpr const char* kNorthGpkg = "north_atlas.gpkg";
inline constexpr const char* kMapDocument = "example.tvmap.json";

// The document's JSON text, ending in a newline; paths are relative to the document.
std::string MapDocumentText();

}  // namespace atlas
