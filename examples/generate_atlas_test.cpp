// Runs the example atlas generator once into a temporary folder and reads what it wrote back
// through GDAL, the way the data loader will: layers, biofile fields, relationship classes, the
// keys they join on, and the map document's references.

#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogrsf_frmts.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Lets DatasetPtr close datasets with GDALClose when it goes out of scope.
struct DatasetCloser {
  void operator()(GDALDataset* ds) const { GDALClose(ds); }
};
using DatasetPtr = std::unique_ptr<GDALDataset, DatasetCloser>;

// exit_code is -1 when the program did not exit normally, for example when it was killed by a
// signal.
struct RunResult {
  int exit_code;
  std::string err;
};

// Single-quotes text for /bin/sh, turning each embedded quote into '\'' (close, escaped quote,
// reopen). For example, it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class ExampleAtlasTest : public testing::Test {
 protected:
  // Runs the generator once with default options, and every test reads that output. The pid in the
  // folder name keeps concurrent runs apart. remove_all first clears anything left under the same
  // name.
  static void SetUpTestSuite() {
    GDALAllRegister();
    dir_ = fs::temp_directory_path() / ("tolvane_example_atlas_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    const RunResult r = Run(Quote(dir_.string()));
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // args go to the shell unquoted, so callers can pass several words and must quote paths
  // themselves. stdout is discarded. stderr goes to a file beside dir_, not inside it, so it never
  // appears among the outputs.
  static RunResult Run(const std::string& args) {
    const fs::path err = dir_.string() + ".stderr";
    const std::string command =
        Quote(TOLVANE_EXAMPLE_ATLAS) + " " + args + " >/dev/null 2>" + Quote(err.string());
    const int status = std::system(command.c_str());
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    fs::remove(err);
    // WIFEXITED and WEXITSTATUS decode the wait status that std::system returns.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
  }

  static DatasetPtr Open(const std::string& name) {
    DatasetPtr ds(GDALDataset::Open((dir_ / name).c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    // EXPECT rather than ASSERT, because this helper returns a value. Callers ASSERT on the
    // returned pointer themselves.
    EXPECT_TRUE(ds) << name;
    return ds;
  }

  // The set collapses duplicate values. A missing field records a failure and yields an empty set.
  // ResetReading rewinds a layer that an earlier loop may have left at its end.
  static std::set<int64_t> IntegerValues(OGRLayer* layer, const std::string& field) {
    std::set<int64_t> values;
    const int index = layer->GetLayerDefn()->GetFieldIndex(field.c_str());
    EXPECT_GE(index, 0) << layer->GetName() << "." << field;
    if (index < 0) return values;
    layer->ResetReading();
    for (auto& feature : *layer) values.insert(feature->GetFieldAsInteger64(index));
    return values;
  }

  static inline fs::path dir_;
};

// The 31 biofile field names, in the order the layer must list them. Note "dec_", with its
// underscore.
const char* const kBiofileFields[] = {
    "element", "subelement", "name",   "gen_spec", "s_f",      "t_e",    "nhp",    "date_pub",
    "conc",    "jan",        "feb",    "mar",      "apr",      "may",    "jun",    "jul",
    "aug",     "sep",        "oct",    "nov",      "dec_",     "breed1", "breed2", "breed3",
    "breed4",  "breed5",     "rarnum", "g_source", "s_source", "breed",  "seassum"};

TEST_F(ExampleAtlasTest, EveryDatasetHasTheBiologyLayersShorelineAndBiofile) {
  for (const char* file : {"north_atlas.gdb", "south_atlas.gdb", "north_atlas.gpkg"}) {
    SCOPED_TRACE(file);
    DatasetPtr ds = Open(file);
    ASSERT_TRUE(ds);
    for (const char* name :
         {"BIRDS", "FISH", "SHELLFISH", "REPTILES", "MARINE_MAMMALS", "HABITATS", "SHORELINE"}) {
      OGRLayer* layer = ds->GetLayerByName(name);
      ASSERT_NE(layer, nullptr) << name;
      EXPECT_STREQ(layer->GetName(), name);
      EXPECT_GT(layer->GetFeatureCount(), 0) << name;
      EXPECT_NE(layer->GetGeomType(), wkbNone) << name;
    }
    OGRLayer* biofile = ds->GetLayerByName("biofile");
    ASSERT_NE(biofile, nullptr);
    EXPECT_EQ(biofile->GetGeomType(), wkbNone);
    // 1200 is 10 × 120, the default scale stated in the generator's usage text. The suite runs
    // with no --scale.
    EXPECT_EQ(biofile->GetFeatureCount(), 1200);
    OGRFeatureDefn* defn = biofile->GetLayerDefn();
    ASSERT_EQ(defn->GetFieldCount(), 31);
    for (int i = 0; i < 31; ++i)
      EXPECT_STREQ(defn->GetFieldDefn(i)->GetNameRef(), kBiofileFields[i]);
    // The FID column name depends on the format: "OBJECTID" in a File Geodatabase, "fid" in a
    // GeoPackage.
    EXPECT_STREQ(biofile->GetFIDColumn(),
                 fs::path(file).extension() == ".gdb" ? "OBJECTID" : "fid");
  }
}

// left is the origin class, and the destination is always biofile. The three mapping members are
// empty strings for one-to-many classes.
struct ExpectedRelationship {
  const char* file;
  const char* name;
  GDALRelationshipCardinality cardinality;
  const char* left;
  const char* left_key;
  const char* right_key;
  const char* mapping;  // "" for one-to-many
  const char* mapping_left_key;
  const char* mapping_right_key;
};

// Grouped by file, and within each file listed in byte order, which puts upper case before lower
// case: "BIOREL" < "BIOREL_REPTILES" < "Biorel" < "biorel". The GeoPackage rows keep only
// many-to-many classes, keyed base_id and related_id. Birds keep "BIOREL", the other case variants
// become "BIOREL_<CLASS>", and HABITAT_BIOREL_1M is absent.
const ExpectedRelationship kRelationships[] = {
    {"north_atlas.gdb", "BIOREL", GRC_MANY_TO_MANY, "BIRDS", "AREA_ID", "rarnum", "BIOREL",
     "AREA_ID", "RARNUM"},
    {"north_atlas.gdb", "BIOREL_REPTILES", GRC_MANY_TO_MANY, "REPTILES", "AREA_ID", "rarnum",
     "BIOREL_REPTILES", "AREA_ID", "RARNUM"},
    {"north_atlas.gdb", "Biorel", GRC_MANY_TO_MANY, "SHELLFISH", "AREA_ID", "rarnum", "Biorel",
     "AREA_ID", "RARNUM"},
    {"north_atlas.gdb", "HABITAT_BIOREL_1M", GRC_ONE_TO_MANY, "HABITATS", "RARNUM", "rarnum", "",
     "", ""},
    {"north_atlas.gdb", "MARINE_MAMMALS_BIOREL", GRC_MANY_TO_MANY, "MARINE_MAMMALS", "AREA_ID",
     "rarnum", "MARINE_MAMMALS_BIOREL", "AREA_ID", "RARNUM"},
    {"north_atlas.gdb", "biorel", GRC_MANY_TO_MANY, "FISH", "AREA_ID", "rarnum", "biorel",
     "AREA_ID", "RARNUM"},
    {"south_atlas.gdb", "ARCHIVE_BIOREL_SHELLFISH", GRC_ONE_TO_MANY, "SHELLFISH", "RARNUM",
     "rarnum", "", "", ""},
    {"south_atlas.gdb", "BIOREL", GRC_MANY_TO_MANY, "SHELLFISH", "AREA_ID", "rarnum", "BIOREL",
     "AREA_ID", "RARNUM"},
    {"south_atlas.gdb", "Biorel", GRC_MANY_TO_MANY, "FISH", "AREA_ID", "rarnum", "Biorel",
     "AREA_ID", "RARNUM"},
    {"south_atlas.gdb", "HABITAT_BIOREL_1M", GRC_ONE_TO_MANY, "HABITATS", "RARNUM", "rarnum", "",
     "", ""},
    {"south_atlas.gdb", "MARINE_MAMMALS_Biorel", GRC_MANY_TO_MANY, "MARINE_MAMMALS", "AREA_ID",
     "rarnum", "MARINE_MAMMALS_Biorel", "AREA_ID", "RARNUM"},
    {"south_atlas.gdb", "REPTILES_biorel", GRC_MANY_TO_MANY, "REPTILES", "AREA_ID", "rarnum",
     "REPTILES_biorel", "AREA_ID", "RARNUM"},
    {"south_atlas.gdb", "biorel", GRC_MANY_TO_MANY, "BIRDS", "AREA_ID", "rarnum", "biorel",
     "AREA_ID", "RARNUM"},
    {"north_atlas.gpkg", "BIOREL", GRC_MANY_TO_MANY, "BIRDS", "AREA_ID", "rarnum", "BIOREL",
     "base_id", "related_id"},
    {"north_atlas.gpkg", "BIOREL_FISH", GRC_MANY_TO_MANY, "FISH", "AREA_ID", "rarnum",
     "BIOREL_FISH", "base_id", "related_id"},
    {"north_atlas.gpkg", "BIOREL_REPTILES", GRC_MANY_TO_MANY, "REPTILES", "AREA_ID", "rarnum",
     "BIOREL_REPTILES", "base_id", "related_id"},
    {"north_atlas.gpkg", "BIOREL_SHELLFISH", GRC_MANY_TO_MANY, "SHELLFISH", "AREA_ID", "rarnum",
     "BIOREL_SHELLFISH", "base_id", "related_id"},
    {"north_atlas.gpkg", "MARINE_MAMMALS_BIOREL", GRC_MANY_TO_MANY, "MARINE_MAMMALS", "AREA_ID",
     "rarnum", "MARINE_MAMMALS_BIOREL", "base_id", "related_id"},
};

TEST_F(ExampleAtlasTest, RelationshipClassesReadBackInNameOrder) {
  for (const char* file : {"north_atlas.gdb", "south_atlas.gdb", "north_atlas.gpkg"}) {
    SCOPED_TRACE(file);
    DatasetPtr ds = Open(file);
    ASSERT_TRUE(ds);
    std::vector<std::string> expected_names;
    for (const auto& e : kRelationships) {
      if (std::string(e.file) == file) expected_names.push_back(e.name);
    }
    // The whole vector is compared, so a missing, extra or reordered name all fail.
    EXPECT_EQ(ds->GetRelationshipNames(), expected_names);
  }
}

// Each relationship's keys exist, and following them from the origin reaches biofile records.
TEST_F(ExampleAtlasTest, RelationshipKeysJoinOriginToBiofile) {
  for (const auto& e : kRelationships) {
    SCOPED_TRACE(std::string(e.file) + " " + e.name);
    DatasetPtr ds = Open(e.file);
    ASSERT_TRUE(ds);
    const GDALRelationship* rel = ds->GetRelationship(e.name);
    ASSERT_NE(rel, nullptr);
    EXPECT_EQ(rel->GetName(), e.name);
    EXPECT_EQ(rel->GetCardinality(), e.cardinality);
    EXPECT_EQ(rel->GetLeftTableName(), e.left);
    EXPECT_EQ(rel->GetRightTableName(), "biofile");
    EXPECT_EQ(rel->GetLeftTableFields(), std::vector<std::string>{e.left_key});
    EXPECT_EQ(rel->GetRightTableFields(), std::vector<std::string>{e.right_key});
    EXPECT_EQ(rel->GetMappingTableName(), e.mapping);

    const std::set<int64_t> rarnums = IntegerValues(ds->GetLayerByName("biofile"), e.right_key);
    const std::set<int64_t> origin_keys = IntegerValues(ds->GetLayerByName(e.left), e.left_key);
    ASSERT_FALSE(origin_keys.empty());
    std::set<int64_t> reached;
    // For one-to-many, each origin key value is itself a biofile key, so every one must be found
    // in biofile.
    if (e.cardinality == GRC_ONE_TO_MANY) {
      reached = origin_keys;
    } else {
      EXPECT_EQ(rel->GetLeftMappingTableFields(), std::vector<std::string>{e.mapping_left_key});
      EXPECT_EQ(rel->GetRightMappingTableFields(), std::vector<std::string>{e.mapping_right_key});
      // File Geodatabase table names ignore case, so "biorel" finds the shared "BIOREL" table.
      OGRLayer* mapping = ds->GetLayerByName(e.mapping);
      ASSERT_NE(mapping, nullptr);
      const int left_index = mapping->GetLayerDefn()->GetFieldIndex(e.mapping_left_key);
      const int right_index = mapping->GetLayerDefn()->GetFieldIndex(e.mapping_right_key);
      ASSERT_GE(left_index, 0);
      ASSERT_GE(right_index, 0);
      // For many-to-many, the biofile keys taken are those on the right of mapping rows whose left
      // value is one of this origin's keys.
      for (auto& row : *mapping) {
        if (origin_keys.count(row->GetFieldAsInteger64(left_index)) != 0) {
          reached.insert(row->GetFieldAsInteger64(right_index));
        }
      }
    }
    ASSERT_FALSE(reached.empty());
    // count on a set is 0 or 1, so this checks that every reached key exists in biofile.
    for (int64_t rarnum : reached) EXPECT_EQ(rarnums.count(rarnum), 1u) << rarnum;
  }
}

// Flattens groups recursively, depth first and in document order. Non-group entries of any type
// are kept, and the caller filters them on "feature".
void CollectLayers(const nlohmann::json& layers, std::vector<nlohmann::json>& out) {
  for (const auto& layer : layers) {
    if (layer.at("type") == "group") {
      CollectLayers(layer.at("layers"), out);
    } else {
      out.push_back(layer);
    }
  }
}

TEST_F(ExampleAtlasTest, MapDocumentNamesWhatWasWritten) {
  std::ifstream in(dir_ / "example.tvmap.json");
  const nlohmann::json doc = nlohmann::json::parse(in);
  std::set<std::string> map_names;
  int groups = 0;
  for (const auto& map : doc.at("maps")) {
    map_names.insert(map.at("name").get<std::string>());
    // Counts groups only at the top level of each map. Nested groups are not counted.
    for (const auto& layer : map.at("layers")) groups += layer.at("type") == "group";
    std::vector<nlohmann::json> layers;
    CollectLayers(map.at("layers"), layers);
    for (const auto& layer : layers) {
      if (layer.at("type") != "feature") continue;
      // Open joins dir_ with the source. Under path joining an absolute source replaces dir_, so
      // relative and absolute sources both open.
      DatasetPtr ds = Open(layer.at("source"));
      ASSERT_TRUE(ds);
      const std::string class_name = layer.at("class");
      EXPECT_NE(ds->GetLayerByName(class_name.c_str()), nullptr) << class_name;
    }
    for (const auto& table : map.at("tables")) {
      DatasetPtr ds = Open(table.at("source"));
      ASSERT_TRUE(ds);
      EXPECT_NE(ds->GetLayerByName(table.at("table").get<std::string>().c_str()), nullptr);
    }
  }
  EXPECT_EQ(map_names, (std::set<std::string>{"North", "South", "North GeoPackage"}));
  // The focus must name one of the three maps.
  EXPECT_EQ(map_names.count(doc.at("focus")), 1u);
  EXPECT_GE(groups, 1);
  for (const auto& rel : doc.at("relationships")) {
    DatasetPtr origin = Open(rel.at("origin").at("source"));
    DatasetPtr destination = Open(rel.at("destination").at("source"));
    ASSERT_TRUE(origin && destination);
    OGRLayer* o = origin->GetLayerByName(rel.at("origin").at("class").get<std::string>().c_str());
    OGRLayer* d =
        destination->GetLayerByName(rel.at("destination").at("class").get<std::string>().c_str());
    ASSERT_TRUE(o && d);
    // The origin key is looked up on the origin class, but origin_foreign_key is looked up on the
    // destination class.
    EXPECT_GE(
        o->GetLayerDefn()->GetFieldIndex(rel.at("origin_primary_key").get<std::string>().c_str()),
        0);
    EXPECT_GE(
        d->GetLayerDefn()->GetFieldIndex(rel.at("origin_foreign_key").get<std::string>().c_str()),
        0);
  }
}

TEST_F(ExampleAtlasTest, ExistingOutputIsKeptUnlessForced) {
  const auto before = fs::last_write_time(dir_ / "example.tvmap.json");
  // The setup run left outputs in place, so this run must refuse. north_atlas.gdb is named because
  // it is the first of OwnPaths, and the error is one line. The map document is unchanged because
  // the refusal comes before any write.
  RunResult r = Run(Quote(dir_.string()));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("north_atlas.gdb: already exists"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(fs::last_write_time(dir_ / "example.tvmap.json"), before);

  // An unrelated folder must survive --force, showing that only the program's own paths are
  // removed.
  fs::create_directory(dir_ / "notes");
  r = Run("--force " + Quote(dir_.string()));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::is_directory(dir_ / "notes"));
  EXPECT_TRUE(Open("north_atlas.gdb"));
}

TEST_F(ExampleAtlasTest, UsageErrorsExitWithTwo) {
  // Each list fails in ParseArguments, before PrepareOutDir, so dir_ is never touched. "" gives no
  // folder, "--scale" lacks its number, "ten" is not a number, "--frobnicate" is unknown, and "a
  // b" names two folders.
  for (const char* args :
       {"", "--scale", "--scale 5 x", "--scale ten x", "--frobnicate x", "a b"}) {
    SCOPED_TRACE(args);
    const RunResult r = Run(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

}  // namespace
