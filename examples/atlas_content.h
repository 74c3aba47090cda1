// The content of an example atlas, generated deterministically in memory before anything is
// written: biology areas with their shapes, the biofile records, the area-to-record mapping, the
// shoreline, and the relationship classes each atlas declares.
//
//   atlas::Atlas north = atlas::GenerateAtlas(atlas::NorthRegion(), 120);
//   for (const atlas::BiofileRecord& r : north.records) Use(atlas::DescribeRecord(r));
//
// Every value comes from a fixed-seed generator of our own, so the same arguments give the same
// layers, records and shapes on every run and with every library version.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace atlas {

// SplitMix64: tiny, fast, and its output is fixed by its definition rather than by a library.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next();
  // Uniform in [0, 1).
  double Uniform();
  double Uniform(double lo, double hi) { return lo + (hi - lo) * Uniform(); }
  // Uniform integer in [lo, hi].
  int Between(int lo, int hi);

 private:
  uint64_t state_;
};

inline constexpr int kLayerCount = 6;
enum class Group { kBirds, kFish, kShellfish, kReptiles, kMarineMammals, kHabitats };

struct LayerInfo {
  Group group;
  const char* class_name;    // feature class name in the dataset, e.g. "BIRDS"
  const char* display_name;  // layer name in the map document, e.g. "Birds"
  const char* element;       // biofile.element and the layer's ELEMENT value
};
// The six biology layers, in the order they are written.
const std::array<LayerInfo, kLayerCount>& BiologyLayers();
const LayerInfo& InfoOf(Group group);

struct Species {
  const char* name;
  const char* gen_spec;
  const char* subelement;
  const char* s_f;  // "S" state, "F" federal, "S/F" both, "" not listed
  const char* t_e;  // "T" threatened, "E" endangered, "" neither
  int first_month;  // season of presence, 1-12; wraps over the new year when first > last
  int last_month;
};
const std::vector<Species>& SpeciesOf(Group group);

enum class ShapeKind : uint8_t { kRectangle, kHexagon, kEllipse };

struct Area {
  int32_t area_id;  // unique within the atlas, over all biology layers
  int32_t rarnum;   // the area's principal resource number (one of its mapped record groups)
  uint32_t seed;    // drives the per-area attributes that are derived when written
  ShapeKind shape;
  double cx, cy, rx, ry, rotation;  // degrees of longitude/latitude; rotation in radians
};

struct BiologyLayer {
  Group group;
  std::vector<Area> areas;
};

// One species record of a resource group; the strings are derived from species and seed.
struct BiofileRecord {
  int32_t rarnum;
  Group group;
  uint16_t species;
  uint32_t seed;
};

// A biofile record's 31 catalogue values, as written.
struct RecordValues {
  std::string element, subelement, name, gen_spec, s_f, t_e, nhp;
  bool has_date_pub;
  int date_year, date_month, date_day;
  std::string conc;
  std::array<std::string, 12> months;  // jan .. dec_
  std::array<std::string, 5> breed_stages;
  int32_t rarnum;
  int32_t g_source, s_source;
  std::string breed, seassum;
};
RecordValues DescribeRecord(const BiofileRecord& record);

// Per-area attributes derived when written.
std::string SiteName(const Area& area);
std::string Concentration(const Area& area);

struct MappingRow {
  int32_t area_id;
  int32_t rarnum;
};

struct ShoreSegment {
  int32_t seg_id;
  std::string shore_type;
  std::vector<std::array<double, 2>> points;
};

enum class Cardinality { kOneToMany, kManyToMany };

// A relationship class an atlas stores, with biofile as destination.
//   many-to-many: origin.AREA_ID = mapping.AREA_ID, mapping.RARNUM = biofile.rarnum
//   one-to-many:  origin.RARNUM = biofile.rarnum
struct RelationshipPlan {
  std::string name;
  Group origin;
  Cardinality cardinality;
  // Many-to-many: the table that physically holds the mapping rows. A File Geodatabase requires
  // the mapping table to carry the relationship's name, and its table names ignore case, so
  // "BIOREL", "biorel" and "Biorel" all share the one table written under the first spelling.
  std::string mapping_table;
};

struct Region {
  std::string name;  // "north" or "south"
  uint64_t seed;
  double lat_min, lat_max;
  double coast_lon;  // mean longitude of the coastline
  std::vector<RelationshipPlan> relationships;
};
Region NorthRegion();
Region SouthRegion();

struct Atlas {
  Region region;
  std::vector<BiologyLayer> layers;                          // in BiologyLayers() order
  std::vector<BiofileRecord> records;                        // ascending rarnum
  std::array<std::vector<MappingRow>, kLayerCount> mapping;  // per layer, by layer index
  std::vector<ShoreSegment> shoreline;
};

inline constexpr int kDefaultAreas = 120;
inline constexpr int kRecordsPerArea = 10;

// `total_areas` biology areas over the six layers (at least one each) and ten biofile records
// per area.
Atlas GenerateAtlas(const Region& region, int total_areas);

// The closed exterior ring of an area's shape, counter-clockwise, as (lon, lat) pairs.
std::vector<std::array<double, 2>> Ring(const Area& area);

}  // namespace atlas
