/*
 * Builds an example atlas in memory from a region's seed, using only a SplitMix-style generator so
 * the result depends on nothing but the arguments. GenerateAtlas places each layer's areas along a
 * wavy coastline, creates biofile records in resource groups numbered by consecutive rarnum, maps
 * areas to groups and lays out shoreline segments. Each record and area keeps only a seed;
 * DescribeRecord, SiteName and Concentration later expand those seeds into attribute values, and
 * Ring turns an area's centre, radii and rotation into a polygon ring. Static tables hold the
 * layers, species lists, area shares and offshore bands, with the per-layer tables indexed in
 * Group order.
 */
#include "atlas_content.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace atlas {

// Each call adds a fixed increment to the state and returns a mixed copy of it, so the whole
// sequence is fixed by the seed and replays exactly for the same seed.
uint64_t Rng::Next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double Rng::Uniform() {
  // Keeps the top 53 bits and scales them by 2^-53, so every result is an exact double in [0, 1)
  // and never reaches 1.
  return static_cast<double>(Next() >> 11) * 0x1.0p-53;
}

int Rng::Between(int lo, int hi) {
  // The span is computed in 64 bits so hi - lo + 1 cannot overflow int; for example, Between(-1,
  // 1) gives span 3 and returns -1 + Next() % 3. Callers must pass lo <= hi.
  const auto span = static_cast<uint64_t>(static_cast<int64_t>(hi) - lo + 1);
  return static_cast<int>(lo + static_cast<int64_t>(Next() % span));
}

namespace {

// Indexed by Group value, because IndexOf casts the enum straight to an index, so this order must
// match the enum's declaration order and the order of the other per-layer tables.
const std::array<LayerInfo, kLayerCount> kLayers = {{
    {Group::kBirds, "BIRDS", "Birds", "BIRD"},
    {Group::kFish, "FISH", "Fish", "FISH"},
    {Group::kShellfish, "SHELLFISH", "Shellfish", "SHELLFISH"},
    {Group::kReptiles, "REPTILES", "Reptiles", "REPTILE"},
    {Group::kMarineMammals, "MARINE_MAMMALS", "Marine mammals", "M_MAMMAL"},
    {Group::kHabitats, "HABITATS", "Habitats", "HABITAT"},
}};

// Share of the areas each layer gets, in layer order.
constexpr std::array<double, kLayerCount> kAreaShare = {0.25, 0.20, 0.15, 0.10, 0.10, 0.20};

// Where a layer's areas lie, in degrees of longitude east of the coastline.
constexpr std::array<std::array<double, 2>, kLayerCount> kOffshore = {{
    {-0.04, 0.12},
    {0.02, 0.35},
    {-0.01, 0.08},
    {-0.03, 0.20},
    {0.05, 0.40},
    {-0.08, 0.03},
}};

// Each row holds the name, scientific name, subelement, state/federal listing,
// threatened/endangered status, and the first and last month of presence. BiofileRecord stores an
// index into these lists, so reordering them changes which species every generated record names.
const std::vector<Species> kBirds = {
    {"Piping plover", "Charadrius melodus", "SHOREBIRD", "S/F", "T", 4, 8},
    {"Least tern", "Sternula antillarum", "GULL_TERN", "S", "T", 5, 8},
    {"Roseate tern", "Sterna dougallii", "GULL_TERN", "S/F", "E", 5, 9},
    {"Common tern", "Sterna hirundo", "GULL_TERN", "", "", 5, 9},
    {"Herring gull", "Larus argentatus", "GULL_TERN", "", "", 1, 12},
    {"Great black-backed gull", "Larus marinus", "GULL_TERN", "", "", 1, 12},
    {"Common eider", "Somateria mollissima", "WATERFOWL", "", "", 1, 12},
    {"American black duck", "Anas rubripes", "WATERFOWL", "", "", 9, 4},
    {"Great blue heron", "Ardea herodias", "WADING", "", "", 4, 10},
    {"Snowy egret", "Egretta thula", "WADING", "S", "T", 4, 9},
    {"Osprey", "Pandion haliaetus", "RAPTOR", "", "", 4, 9},
    {"Bald eagle", "Haliaeetus leucocephalus", "RAPTOR", "S", "T", 1, 12},
    {"Common loon", "Gavia immer", "DIVING", "", "", 9, 5},
    {"Double-crested cormorant", "Nannopterum auritum", "DIVING", "", "", 4, 10},
    {"Semipalmated sandpiper", "Calidris pusilla", "SHOREBIRD", "", "", 5, 9},
    {"Red knot", "Calidris canutus", "SHOREBIRD", "F", "T", 5, 10},
    {"Sanderling", "Calidris alba", "SHOREBIRD", "", "", 8, 5},
    {"Atlantic puffin", "Fratercula arctica", "DIVING", "S", "T", 4, 8},
    {"Black guillemot", "Cepphus grylle", "DIVING", "", "", 1, 12},
    {"Saltmarsh sparrow", "Ammospiza caudacuta", "PASSERINE", "S", "T", 5, 9},
};

// Fish seasons all run forward within one year; only the listed salmon and sturgeons carry a
// status, which DescribeRecord turns into a forced NHP "Y".
const std::vector<Species> kFish = {
    {"Atlantic salmon", "Salmo salar", "ANADROMOUS", "S/F", "E", 4, 11},
    {"Atlantic sturgeon", "Acipenser oxyrinchus", "ANADROMOUS", "F", "E", 4, 10},
    {"Shortnose sturgeon", "Acipenser brevirostrum", "ANADROMOUS", "S/F", "E", 1, 12},
    {"Alewife", "Alosa pseudoharengus", "ANADROMOUS", "", "", 4, 10},
    {"Blueback herring", "Alosa aestivalis", "ANADROMOUS", "", "", 4, 10},
    {"American shad", "Alosa sapidissima", "ANADROMOUS", "", "", 5, 10},
    {"Striped bass", "Morone saxatilis", "ANADROMOUS", "", "", 5, 10},
    {"Rainbow smelt", "Osmerus mordax", "ANADROMOUS", "", "", 1, 12},
    {"American eel", "Anguilla rostrata", "CATADROMOUS", "", "", 3, 11},
    {"Atlantic cod", "Gadus morhua", "MARINE_DEMERSAL", "", "", 1, 12},
    {"Winter flounder", "Pseudopleuronectes americanus", "ESTUARINE", "", "", 1, 12},
    {"Atlantic herring", "Clupea harengus", "MARINE_PELAGIC", "", "", 1, 12},
    {"Atlantic mackerel", "Scomber scombrus", "MARINE_PELAGIC", "", "", 5, 10},
    {"Bluefish", "Pomatomus saltatrix", "MARINE_PELAGIC", "", "", 6, 10},
    {"Atlantic silverside", "Menidia menidia", "ESTUARINE", "", "", 1, 12},
    {"Mummichog", "Fundulus heteroclitus", "ESTUARINE", "", "", 1, 12},
};

// Northern shrimp runs from 12 to 4, a season that wraps over the new year as InSeason allows.
const std::vector<Species> kShellfish = {
    {"American lobster", "Homarus americanus", "LOBSTER", "", "", 1, 12},
    {"Soft-shell clam", "Mya arenaria", "BIVALVE", "", "", 1, 12},
    {"Northern quahog", "Mercenaria mercenaria", "BIVALVE", "", "", 1, 12},
    {"Blue mussel", "Mytilus edulis", "BIVALVE", "", "", 1, 12},
    {"Eastern oyster", "Crassostrea virginica", "BIVALVE", "", "", 1, 12},
    {"Bay scallop", "Argopecten irradians", "BIVALVE", "", "", 1, 12},
    {"Sea scallop", "Placopecten magellanicus", "BIVALVE", "", "", 1, 12},
    {"Atlantic surfclam", "Spisula solidissima", "BIVALVE", "", "", 1, 12},
    {"Blue crab", "Callinectes sapidus", "CRAB", "", "", 4, 11},
    {"Atlantic rock crab", "Cancer irroratus", "CRAB", "", "", 1, 12},
    {"Northern shrimp", "Pandalus borealis", "SHRIMP", "", "", 12, 4},
    {"Horseshoe crab", "Limulus polyphemus", "HORSESHOE_CRAB", "", "", 4, 10},
};

const std::vector<Species> kReptiles = {
    {"Loggerhead sea turtle", "Caretta caretta", "SEA_TURTLE", "F", "T", 6, 10},
    {"Kemp's ridley sea turtle", "Lepidochelys kempii", "SEA_TURTLE", "S/F", "E", 6, 10},
    {"Leatherback sea turtle", "Dermochelys coriacea", "SEA_TURTLE", "S/F", "E", 6, 10},
    {"Green sea turtle", "Chelonia mydas", "SEA_TURTLE", "F", "T", 7, 9},
    {"Diamondback terrapin", "Malaclemys terrapin", "TERRAPIN", "S", "T", 4, 10},
    {"Snapping turtle", "Chelydra serpentina", "FRESHWATER_TURTLE", "", "", 4, 10},
    {"Northern water snake", "Nerodia sipedon", "SNAKE", "", "", 4, 10},
};

const std::vector<Species> kMarineMammals = {
    {"Harbor seal", "Phoca vitulina", "PINNIPED", "", "", 1, 12},
    {"Gray seal", "Halichoerus grypus", "PINNIPED", "", "", 1, 12},
    {"Harp seal", "Pagophilus groenlandicus", "PINNIPED", "", "", 1, 4},
    {"Harbor porpoise", "Phocoena phocoena", "PORPOISE", "", "", 1, 12},
    {"North Atlantic right whale", "Eubalaena glacialis", "WHALE", "S/F", "E", 1, 5},
    {"Humpback whale", "Megaptera novaeangliae", "WHALE", "", "", 4, 11},
    {"Fin whale", "Balaenoptera physalus", "WHALE", "S/F", "E", 4, 11},
    {"Common minke whale", "Balaenoptera acutorostrata", "WHALE", "", "", 4, 11},
    {"Atlantic white-sided dolphin", "Lagenorhynchus acutus", "DOLPHIN", "", "", 1, 12},
};

// SpeciesOf also falls through to this list, so it serves any Group value its switch does not
// return early for.
const std::vector<Species> kHabitats = {
    {"Eelgrass", "Zostera marina", "SAV", "", "", 1, 12},
    {"Widgeon grass", "Ruppia maritima", "SAV", "", "", 4, 10},
    {"Smooth cordgrass", "Spartina alterniflora", "SALT_MARSH", "", "", 1, 12},
    {"Saltmeadow cordgrass", "Spartina patens", "SALT_MARSH", "", "", 1, 12},
    {"Common reed", "Phragmites australis", "BRACKISH_MARSH", "", "", 1, 12},
    {"Sugar kelp", "Saccharina latissima", "KELP", "", "", 1, 12},
    {"Knotted wrack", "Ascophyllum nodosum", "ROCKWEED", "", "", 1, 12},
    {"Bladder wrack", "Fucus vesiculosus", "ROCKWEED", "", "", 1, 12},
};

// Life stages recorded in breed1..breed5, per layer; the rest stay empty.
constexpr std::array<int, kLayerCount> kStageCount = {4, 5, 4, 3, 3, 1};

// Both month tables are indexed by month - 1: the upper-case form builds breed stage ranges, and
// the title-case form builds the season summary.
constexpr std::array<const char*, 12> kMonthAbbrev = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                      "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<const char*, 12> kMonthTitle = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// SiteName joins one prefix with one suffix, which gives 18 × 12 = 216 possible names, so larger
// atlases repeat names across areas.
constexpr std::array<const char*, 18> kSitePrefix = {
    "Gull", "Heron", "Seal",   "Eagle", "Mussel", "Eel",        "Long", "Little", "Great",
    "Crow", "Pine",  "Spruce", "Ram",   "Otter",  "Grindstone", "Cod",  "Turtle", "Bass"};
constexpr std::array<const char*, 12> kSiteSuffix = {"Island", "Ledge", "Cove",  "Point",
                                                     "Harbor", "Marsh", "Flats", "Bay",
                                                     "Creek",  "Shoal", "Rock",  "Neck"};

// Each shoreline segment draws one of these types.
constexpr std::array<const char*, 10> kShoreTypes = {
    "Exposed rocky shore",  "Wave-cut platform",
    "Fine sand beach",      "Mixed sand and gravel beach",
    "Gravel beach",         "Riprap",
    "Exposed tidal flat",   "Sheltered rocky shore",
    "Sheltered tidal flat", "Salt marsh"};

// Relies on Group's enumerators running 0 to 5 in kLayers order.
size_t IndexOf(Group group) {
  return static_cast<size_t>(group);
}

// Maps any integer month onto 1..12, including negative inputs: Wrap(0) = ((-1 % 12) + 12) % 12 +
// 1 = 12 and Wrap(13) = 1. The inner + 12 is needed because % of a negative number is negative in
// C++.
int Wrap(int month) {
  return ((month - 1) % 12 + 12) % 12 + 1;
}

// When first > last, the season wraps over the new year, so a month counts if it is at or after
// first or at or before last: InSeason(1, 9, 4) is true and InSeason(6, 9, 4) is false.
bool InSeason(int month, int first, int last) {
  return first <= last ? (month >= first && month <= last) : (month >= first || month <= last);
}

// Both months must already be in 1..12; equal months give a single abbreviation such as "MAY", and
// otherwise the result is a range such as "NOV-JAN".
std::string MonthRange(int first, int last) {
  if (first == last) return kMonthAbbrev[first - 1];
  return std::string(kMonthAbbrev[first - 1]) + "-" + kMonthAbbrev[last - 1];
}

// Every stored coordinate goes through this rounding to seven decimal places, so shore points and
// ring vertices have bounded precision.
double Round7(double v) {
  return std::round(v * 1e7) / 1e7;
}

// The region's mean coast longitude plus two sine waves of amplitude 0.10 and 0.04 degrees, so the
// coast stays within 0.14 degrees of coast_lon. Areas and shoreline points both use it, which
// keeps each layer's offshore band measured from the drawn shore.
double CoastLon(const Region& region, double lat) {
  return region.coast_lon + 0.10 * std::sin(lat * 9.0) + 0.04 * std::sin(lat * 23.0 + 1.0);
}

// Gives each layer its share of total, rounded down but at least one, then puts the difference on
// the birds layer. With total 7, every share floors to 0 or 1 and is raised to 1, so 6 are used
// and birds end with 2.
std::vector<int> SplitAreas(int total) {
  std::vector<int> counts(kLayerCount);
  int used = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    counts[i] = std::max(1, static_cast<int>(kAreaShare[i] * total));
    used += counts[i];
  }
  counts[0] += total - used;
  return counts;
}

}  // namespace

const std::array<LayerInfo, kLayerCount>& BiologyLayers() {
  return kLayers;
}
const LayerInfo& InfoOf(Group group) {
  return kLayers[IndexOf(group)];
}

// kHabitats breaks out of the switch so the final return covers it, along with any value outside
// the enum.
const std::vector<Species>& SpeciesOf(Group group) {
  switch (group) {
    case Group::kBirds:
      return kBirds;
    case Group::kFish:
      return kFish;
    case Group::kShellfish:
      return kShellfish;
    case Group::kReptiles:
      return kReptiles;
    case Group::kMarineMammals:
      return kMarineMammals;
    case Group::kHabitats:
      break;
  }
  return kHabitats;
}

// Rebuilds a record's catalogue values from its species and seed alone, using a fresh generator
// drawn in a fixed order. Repeated calls therefore give identical values, but adding, removing or
// reordering any draw changes every value drawn after it. record.species must be a valid index
// into the group's list.
RecordValues DescribeRecord(const BiofileRecord& record) {
  const Species& sp = SpeciesOf(record.group)[record.species];
  Rng rng(record.seed);
  RecordValues v;
  v.element = InfoOf(record.group).element;
  v.subelement = sp.subelement;
  v.name = sp.name;
  v.gen_spec = sp.gen_spec;
  v.s_f = sp.s_f;
  v.t_e = sp.t_e;
  // A listed species (non-empty t_e) always gets NHP "Y"; other species get it one time in five.
  // The date is drawn even when it goes unpublished, which keeps the later draws in the same
  // position for both cases.
  const bool listed = *sp.t_e != '\0';
  v.nhp = (listed || rng.Between(0, 4) == 0) ? "Y" : "N";
  v.has_date_pub = v.nhp == "Y";
  v.date_year = rng.Between(1989, 2012);
  v.date_month = rng.Between(1, 12);
  // Days stop at 28 so every year and month pair forms a valid date.
  v.date_day = rng.Between(1, 28);

  // Birds are counted in pairs and marine mammals as individuals, habitats get a cover class, and
  // fish, shellfish and reptiles fall to the default level.
  switch (record.group) {
    case Group::kBirds:
      v.conc = std::to_string(rng.Between(2, 800)) + " PAIRS";
      break;
    case Group::kMarineMammals:
      v.conc = std::to_string(rng.Between(1, 300)) + " IND";
      break;
    case Group::kHabitats: {
      constexpr std::array<const char*, 3> kCover = {"DENSE", "PATCHY", "SPARSE"};
      v.conc = kCover[static_cast<size_t>(rng.Between(0, 2))];
      break;
    }
    default: {
      constexpr std::array<const char*, 4> kLevels = {"HIGH", "MEDIUM", "LOW", "RARE"};
      v.conc = kLevels[static_cast<size_t>(rng.Between(0, 3))];
      break;
    }
  }

  // Local seasons drift a month either way from the species' usual one.
  const bool all_year = sp.first_month == 1 && sp.last_month == 12;
  // Each end of a seasonal range shifts by -1, 0 or +1 month and wraps, so a 12 to 4 season can
  // become 1 to 3 or 11 to 5. Year-round species draw nothing here, which leaves them two draws
  // behind seasonal species from this point on.
  const int first = all_year ? 1 : Wrap(sp.first_month + rng.Between(-1, 1));
  const int last = all_year ? 12 : Wrap(sp.last_month + rng.Between(-1, 1));
  for (int m = 1; m <= 12; ++m)
    v.months[static_cast<size_t>(m - 1)] = InSeason(m, first, last) ? "X" : "";

  // Habitats always count as breeding, and for them the && short-circuits so no number is drawn;
  // other groups breed two times in three.
  const bool breeds = record.group == Group::kHabitats || rng.Between(0, 2) != 0;
  v.breed = breeds ? "Y" : "N";
  int breed_first = 0;
  int breed_last = 0;
  if (breeds) {
    const int stages = kStageCount[IndexOf(record.group)];
    // Breeding starts in March to June for year-round species, and otherwise at the season's first
    // month or the one after. Stage s starts s months later and lasts 0 to 2 extra months. With
    // breed_first 5 and three stages, the ranges could be "MAY", "JUN-AUG", "JUL", and breed_last
    // would be 7: the last stage's end, not the latest month.
    breed_first = all_year ? rng.Between(3, 6) : Wrap(first + rng.Between(0, 1));
    for (int s = 0; s < stages; ++s) {
      const int stage_first = Wrap(breed_first + s);
      const int stage_last = Wrap(stage_first + rng.Between(0, 2));
      v.breed_stages[static_cast<size_t>(s)] = MonthRange(stage_first, stage_last);
      breed_last = stage_last;
    }
  }
  v.rarnum = record.rarnum;
  // Both source numbers fall in 1..40.
  v.g_source = rng.Between(1, 40);
  v.s_source = rng.Between(1, 40);

  // Gives text such as "Present Apr-Oct; breeding May-Jul", with "growth" in place of "breeding"
  // for habitats.
  v.seassum = all_year
                  ? std::string("Present all year")
                  : std::string("Present ") + kMonthTitle[first - 1] + "-" + kMonthTitle[last - 1];
  if (breeds) {
    v.seassum += std::string(record.group == Group::kHabitats ? "; growth " : "; breeding ") +
                 kMonthTitle[breed_first - 1] + "-" + kMonthTitle[breed_last - 1];
  }
  return v;
}

// A fresh generator seeded with the area's seed fixes the name per area: the first draw picks the
// prefix and the second picks the suffix.
std::string SiteName(const Area& area) {
  Rng rng(area.seed);
  return std::string(kSitePrefix[rng.Next() % kSitePrefix.size()]) + " " +
         kSiteSuffix[rng.Next() % kSiteSuffix.size()];
}

// Reads bits of the seed directly instead of using a generator: (seed >> 8) % 3 selects the level,
// so seed 0x300 gives 3 % 3 = 0, which is HIGH.
std::string Concentration(const Area& area) {
  constexpr std::array<const char*, 3> kLevels = {"HIGH", "MEDIUM", "LOW"};
  return kLevels[(area.seed >> 8) % kLevels.size()];
}

// The fields are the name, seed, latitude band, mean coast longitude and relationship plans. The
// first three plans name the one mapping table "BIOREL", so the geodatabase writer puts the birds,
// fish and shellfish rows in a single table. The habitat plan is one-to-many and needs no mapping
// table.
Region NorthRegion() {
  return {"north",
          0x6E6F727468ull,
          42.0,
          43.0,
          -70.45,
          {
              {"BIOREL", Group::kBirds, Cardinality::kManyToMany, "BIOREL"},
              {"biorel", Group::kFish, Cardinality::kManyToMany, "BIOREL"},
              {"Biorel", Group::kShellfish, Cardinality::kManyToMany, "BIOREL"},
              {"BIOREL_REPTILES", Group::kReptiles, Cardinality::kManyToMany, "BIOREL_REPTILES"},
              {"MARINE_MAMMALS_BIOREL", Group::kMarineMammals, Cardinality::kManyToMany,
               "MARINE_MAMMALS_BIOREL"},
              {"HABITAT_BIOREL_1M", Group::kHabitats, Cardinality::kOneToMany, ""},
          }};
}

// Shellfish has two plans here: a many-to-many through the shared "biorel" table and a one-to-many
// archive plan, so one origin layer takes part in two relationship classes.
Region SouthRegion() {
  return {"south",
          0x736F757468ull,
          41.0,
          42.0,
          -70.65,
          {
              {"biorel", Group::kBirds, Cardinality::kManyToMany, "biorel"},
              {"Biorel", Group::kFish, Cardinality::kManyToMany, "biorel"},
              {"BIOREL", Group::kShellfish, Cardinality::kManyToMany, "biorel"},
              // Sorts before "BIOREL": the shellfish layer is listed through the exact name but
              // linked through this one.
              {"ARCHIVE_BIOREL_SHELLFISH", Group::kShellfish, Cardinality::kOneToMany, ""},
              {"REPTILES_biorel", Group::kReptiles, Cardinality::kManyToMany, "REPTILES_biorel"},
              {"MARINE_MAMMALS_Biorel", Group::kMarineMammals, Cardinality::kManyToMany,
               "MARINE_MAMMALS_Biorel"},
              {"HABITAT_BIOREL_1M", Group::kHabitats, Cardinality::kOneToMany, ""},
          }};
}

// Every value comes from one generator in a fixed order: area geometry first, then record groups,
// mapping extras and finally shore types. Changing the draws of any step shifts everything drawn
// after it. Fewer areas than layers is rejected because each layer must get at least one.
Atlas GenerateAtlas(const Region& region, int total_areas) {
  if (total_areas < kLayerCount) throw std::invalid_argument("fewer areas than biology layers");
  Rng rng(region.seed);
  Atlas atlas;
  atlas.region = region;

  const std::vector<int> area_counts = SplitAreas(total_areas);
  // Shapes shrink as areas multiply so the density stays that of the default atlas.
  const double shrink = std::min(1.0, std::sqrt(static_cast<double>(kDefaultAreas) / total_areas));

  // Area ids run from 1 upward across all layers in layer order, so they are unique over the whole
  // atlas.
  int32_t next_area_id = 1;
  for (size_t li = 0; li < kLayers.size(); ++li) {
    BiologyLayer layer{kLayers[li].group, {}};
    layer.areas.reserve(static_cast<size_t>(area_counts[li]));
    for (int i = 0; i < area_counts[li]; ++i) {
      Area a{};
      a.area_id = next_area_id++;
      // This stored seed later drives SiteName and Concentration.
      a.seed = static_cast<uint32_t>(rng.Next());
      // The value 0, 1 or 2 maps to rectangle, hexagon or ellipse in enum order.
      a.shape = static_cast<ShapeKind>(rng.Between(0, 2));
      // Centres keep 0.02 degrees inside the region's latitude band. Longitude is the coast at
      // that latitude plus the layer's offshore band, where negative offsets lie west of the
      // coast.
      a.cy = Round7(rng.Uniform(region.lat_min + 0.02, region.lat_max - 0.02));
      a.cx = Round7(CoastLon(region, a.cy) + rng.Uniform(kOffshore[li][0], kOffshore[li][1]));
      // The base radius of 0.008 to 0.03 degrees is scaled by shrink. The aspect ratio stretches
      // one axis and shrinks the other by the same factor, so rx * ry always equals r squared.
      const double r = rng.Uniform(0.008, 0.03) * shrink;
      const double aspect = rng.Uniform(0.6, 1.4);
      a.rx = r * aspect;
      a.ry = r / aspect;
      // Every shape is symmetric under a half turn, so [0, π) already covers every orientation.
      a.rotation = rng.Uniform(0.0, std::numbers::pi);
      layer.areas.push_back(a);
    }
    atlas.layers.push_back(std::move(layer));
  }

  // Records: habitat areas each own one small group (related one-to-many through their RARNUM);
  // the other layers share the rest in groups of one to five species, several groups per area.
  const int64_t total_records = static_cast<int64_t>(total_areas) * kRecordsPerArea;
  const size_t habitat_index = IndexOf(Group::kHabitats);
  int32_t next_rarnum = 1;
  std::array<std::vector<int32_t>, kLayerCount> groups_of_layer;  // first rarnum of each group
  std::vector<int> group_sizes;
  // Appends size records that share a new rarnum, taking consecutive species from a random start
  // and wrapping around the list; size 3 starting at index 6 of the 7 reptiles gives 6, 0, 1.
  // Sizes never exceed 5 and every list has at least 7 species, so a group never repeats a
  // species. Rarnums only increase, which keeps records in ascending rarnum.
  auto add_group = [&](Group group, int size) {
    const auto& species = SpeciesOf(group);
    const int start = rng.Between(0, static_cast<int>(species.size()) - 1);
    const int32_t rarnum = next_rarnum++;
    for (int k = 0; k < size; ++k) {
      const auto sp = static_cast<uint16_t>((start + k) % static_cast<int>(species.size()));
      atlas.records.push_back({rarnum, group, sp, static_cast<uint32_t>(rng.Next())});
    }
    groups_of_layer[IndexOf(group)].push_back(rarnum);
  };

  int64_t habitat_records = 0;
  std::vector<int> habitat_sizes;
  // Habitat group sizes (1 to 4 each, one per habitat area) are drawn first because the other
  // layers split what remains.
  for (int i = 0; i < area_counts[habitat_index]; ++i) {
    habitat_sizes.push_back(rng.Between(1, 4));
    habitat_records += habitat_sizes.back();
  }
  // Clamped at zero for small atlases whose habitat records could exceed the total.
  const int64_t other_records = std::max<int64_t>(total_records - habitat_records, 0);
  const int64_t other_areas = total_areas - area_counts[habitat_index];
  int64_t assigned = 0;
  atlas.records.reserve(static_cast<size_t>(total_records));
  for (size_t li = 0; li < kLayers.size(); ++li) {
    if (li == habitat_index) {
      for (int size : habitat_sizes) add_group(kLayers[li].group, size);
      continue;
    }
    // Marine mammals, second to last, is the last non-habitat layer, so it takes the remainder;
    // this way, rounding down in the proportional split loses no records. For example, 1140 other
    // records with 30 of 96 other areas give 1140 * 30 / 96 = 356, and the fraction is carried to
    // the last layer.
    const bool last_other = li + 2 == kLayers.size();
    int64_t target =
        last_other ? other_records - assigned : other_records * area_counts[li] / other_areas;
    assigned += target;
    while (target > 0) {
      // Each group holds 1 to 5 records, capped by what remains so the layer's target is met
      // exactly.
      const int size = static_cast<int>(std::min<int64_t>(rng.Between(1, 5), target));
      add_group(kLayers[li].group, size);
      target -= size;
    }
  }

  // Mapping: groups are dealt round-robin to the layer's areas, and every area also shares one
  // further group of its layer, so records relate to several areas and areas to several records.
  for (size_t li = 0; li < kLayers.size(); ++li) {
    auto& areas = atlas.layers[li].areas;
    const auto& groups = groups_of_layer[li];
    // A layer that got no groups writes no mapping rows, and its areas keep the rarnum 0 from
    // value-initialisation.
    if (groups.empty()) continue;
    std::vector<std::vector<int32_t>> per_area(areas.size());
    if (li == habitat_index) {
      // There is one habitat group per habitat area, so each area gets exactly one group and each
      // group one area: one-to-many through RARNUM.
      for (size_t a = 0; a < areas.size(); ++a) per_area[a].push_back(groups[a % groups.size()]);
    } else {
      // Group g goes to area g mod n. Areas left empty because there are fewer groups than areas
      // borrow one, and then every area draws an extra group, which is skipped when it is already
      // present.
      for (size_t g = 0; g < groups.size(); ++g) per_area[g % areas.size()].push_back(groups[g]);
      for (size_t a = 0; a < areas.size(); ++a) {
        if (per_area[a].empty()) per_area[a].push_back(groups[a % groups.size()]);
        const int32_t extra = groups[rng.Next() % groups.size()];
        if (std::find(per_area[a].begin(), per_area[a].end(), extra) == per_area[a].end()) {
          per_area[a].push_back(extra);
        }
      }
    }
    auto& rows = atlas.mapping[li];
    for (size_t a = 0; a < areas.size(); ++a) {
      // The principal rarnum is taken before sorting, so it is the first group dealt to the area,
      // not the smallest; rows then follow in area order with ascending rarnum within each area.
      areas[a].rarnum = per_area[a].front();
      std::sort(per_area[a].begin(), per_area[a].end());
      for (int32_t rarnum : per_area[a]) rows.push_back({areas[a].area_id, rarnum});
    }
  }

  // Shoreline: one line segment per 0.04 degrees of latitude along the coast.
  constexpr double kSegment = 0.04;
  constexpr int kPointsPerSegment = 10;
  // A one-degree band gives lround(1.0 / 0.04) = 25 segments of 11 points each. The last point of
  // a segment is computed from the same latitude as the first point of the next, so neighbouring
  // segments meet exactly.
  const int segments = static_cast<int>(std::lround((region.lat_max - region.lat_min) / kSegment));
  for (int s = 0; s < segments; ++s) {
    ShoreSegment seg;
    seg.seg_id = s + 1;
    seg.shore_type = kShoreTypes[rng.Next() % kShoreTypes.size()];
    for (int p = 0; p <= kPointsPerSegment; ++p) {
      const double lat =
          region.lat_min + kSegment * (s + static_cast<double>(p) / kPointsPerSegment);
      seg.points.push_back({Round7(CoastLon(region, lat)), Round7(lat)});
    }
    atlas.shoreline.push_back(std::move(seg));
  }
  return atlas;
}

// Each local point (x, y) is rotated by area.rotation about the centre, then rounded. Rectangle
// corners run (-,-), (+,-), (+,+), (-,+), and hexagons and ellipses are sampled at 6 or 32 equal
// angles from 0; both go counter-clockwise for positive radii. The first point is repeated to
// close the ring, giving 5, 7 or 33 points.
std::vector<std::array<double, 2>> Ring(const Area& area) {
  std::vector<std::array<double, 2>> ring;
  const double c = std::cos(area.rotation);
  const double s = std::sin(area.rotation);
  auto put = [&](double x, double y) {
    ring.push_back({Round7(area.cx + x * c - y * s), Round7(area.cy + x * s + y * c)});
  };
  switch (area.shape) {
    case ShapeKind::kRectangle:
      put(-area.rx, -area.ry);
      put(area.rx, -area.ry);
      put(area.rx, area.ry);
      put(-area.rx, area.ry);
      break;
    case ShapeKind::kHexagon:
    case ShapeKind::kEllipse: {
      const int n = area.shape == ShapeKind::kHexagon ? 6 : 32;
      for (int i = 0; i < n; ++i) {
        const double t = 2.0 * std::numbers::pi * i / n;
        put(area.rx * std::cos(t), area.ry * std::sin(t));
      }
      break;
    }
  }
  ring.push_back(ring.front());
  return ring;
}

}  // namespace atlas
