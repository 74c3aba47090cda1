// Map documents and the bad-input table: every bad input is one DataError naming the file, the
// place inside it and the problem.

#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "platform/data/document.h"
#include "tests/platform_data/atlas_environment.h"

namespace tolvane::data {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::AtlasDir;
using testing::ScratchDir;

// Downcasts a layer handle to a concrete layer type; dynamic_pointer_cast gives a null pointer
// when the layer is of another type, so the tests check the result before they use it.
template <class T>
host::Ref<T> LayerAs(const host::Ref<host::ILayer>& layer) {
  return host::Ref<T>(std::dynamic_pointer_cast<T>(layer.Shared()));
}

// Maps and workspaces are expected in the order the example document lists them, and the first map
// is expected to be the focus.
TEST(ExampleDocument, MapsLayersTablesAndRelationships) {
  auto loaded = OpenDocument(AtlasDir() / "example.tvmap.json");
  const auto& doc = *loaded.document;
  EXPECT_EQ(doc.Title(), "example.tvmap.json");
  ASSERT_EQ(doc.Maps().size(), 3u);
  EXPECT_EQ(doc.Maps()[0]->Name(), "North");
  EXPECT_EQ(doc.Maps()[1]->Name(), "South");
  EXPECT_EQ(doc.Maps()[2]->Name(), "North GeoPackage");
  // SameObject compares identity: the focus must be the very map held first in Maps(), not an
  // equal copy.
  EXPECT_TRUE(host::SameObject(doc.FocusMap(), doc.Maps()[0]));

  ASSERT_EQ(loaded.workspaces.size(), 3u);
  EXPECT_EQ(loaded.workspaces[0]->Name(), "north_atlas.gdb");
  EXPECT_EQ(loaded.workspaces[1]->Name(), "south_atlas.gdb");
  EXPECT_EQ(loaded.workspaces[2]->Name(), "north_atlas.gpkg");

  const auto& north = *doc.Maps()[0];
  ASSERT_EQ(north.LayerCount(), 3);
  auto biology = LayerAs<map::GroupLayer>(north.Layers()[0]);
  ASSERT_TRUE(biology);
  EXPECT_EQ(biology->Name(), "Biology");
  std::vector<std::string> names;
  for (const auto& l : biology->Layers()) {
    auto fl = LayerAs<map::FeatureLayer>(l);
    ASSERT_TRUE(fl);
    EXPECT_TRUE(fl->Selectable());
    // Each layer of the Biology group must come from the first workspace, north_atlas.gdb.
    EXPECT_EQ(fl->Class()->OwningWorkspace(), loaded.workspaces[0]);
    // Joining layer name and dataset name as "Birds=BIRDS" lets one vector comparison check both
    // names and their order.
    names.push_back(fl->Name() + "=" + fl->Class()->DatasetName());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Birds=BIRDS", "Fish=FISH", "Shellfish=SHELLFISH",
                                             "Reptiles=REPTILES", "Marine mammals=MARINE_MAMMALS",
                                             "Habitats=HABITATS"}));
  auto shoreline = LayerAs<map::FeatureLayer>(north.Layers()[1]);
  ASSERT_TRUE(shoreline);
  // The group's layers are selectable but the shoreline layer is not, so the flag is read per
  // layer.
  EXPECT_FALSE(shoreline->Selectable());
  EXPECT_TRUE(LayerAs<map::ImageLayer>(north.Layers()[2]));
  EXPECT_EQ(north.Layers()[2]->Name(), "Bathymetry image");
  ASSERT_EQ(north.Tables().size(), 1u);
  EXPECT_EQ(north.Tables()[0]->Name(), "biofile");

  // A table without a name of its own reports its dataset's name.
  const auto& south = *doc.Maps()[1];
  ASSERT_EQ(south.Tables().size(), 1u);
  EXPECT_EQ(south.Tables()[0]->Name(), "biofile");
  EXPECT_EQ(south.Tables()[0]->TableRef()->OwningWorkspace(), loaded.workspaces[1]);
  // The GeoPackage map lists no stand-alone tables.
  EXPECT_EQ(doc.Maps()[2]->StandaloneTableCount(), 0);

  // The declared one-to-many class follows the GeoPackage's stored ones, and the map finds it.
  const auto& gpkg = *loaded.workspaces[2];
  // Six classes means five stored in the GeoPackage, with the declared one appended last.
  ASSERT_EQ(gpkg.RelationshipClasses().size(), 6u);
  const auto& declared = gpkg.RelationshipClasses().back()->Definition();
  EXPECT_EQ(declared.name, "HABITAT_BIOREL_1M");
  EXPECT_EQ(declared.cardinality, host::Cardinality::kOneToMany);
  EXPECT_EQ(declared.origin->DatasetName(), "HABITATS");
  EXPECT_EQ(declared.destination->DatasetName(), "biofile");
  // Looks up classes where HABITATS plays the origin role; the first one Next() yields must be the
  // declared class held by the workspace.
  auto rels = doc.Maps()[2]->RelationshipClasses(declared.origin, host::kRoleOrigin);
  ASSERT_TRUE(rels);
  EXPECT_TRUE(host::SameObject(rels->Next(), gpkg.RelationshipClasses().back()));
}

// The same GeoPackage is named twice, once through an extra "." segment, and the class is spelled
// in two cases; both layers must share one workspace and one class object.
TEST(ExampleDocument, EachDatasetOpenedOnceHoweverSpelled) {
  const fs::path dir = ScratchDir("spelling");
  const std::string a = (AtlasDir() / "north_atlas.gpkg").string();
  const std::string b = (AtlasDir() / "." / "north_atlas.gpkg").string();
  const Json doc = {
      {"maps",
       {{{"name", "M"},
         {"layers",
          {{{"type", "feature"}, {"name", "A"}, {"source", a}, {"class", "BIRDS"}},
           {{"type", "feature"}, {"name", "B"}, {"source", b}, {"class", "birds"}}}}}}}};
  // The temporary stream is flushed and closed at the end of this statement, before Open reads the
  // file.
  std::ofstream(dir / "doc.json") << doc.dump();
  // Open takes a document path here and a dataset path in the next test.
  auto loaded = Open(dir / "doc.json");
  ASSERT_EQ(loaded.workspaces.size(), 1u);
  const auto& layers = loaded.document->Focus()->Layers();
  EXPECT_TRUE(host::SameObject(LayerAs<map::FeatureLayer>(layers[0])->Class(),
                               LayerAs<map::FeatureLayer>(layers[1])->Class()));
}

// Opening a .gdb directly gives a single map named "Layers": a layer per feature class in the
// dataset's order, and the remaining tables as stand-alone tables.
TEST(DatasetAsDocument, OneMapWithEveryClassAndTable) {
  auto loaded = Open(AtlasDir() / "north_atlas.gdb");
  ASSERT_EQ(loaded.document->Maps().size(), 1u);
  const auto& m = *loaded.document->Focus();
  EXPECT_EQ(m.Name(), "Layers");
  std::vector<std::string> layers;
  for (const auto& l : m.Layers()) layers.push_back(l->Name());
  EXPECT_EQ(layers, (std::vector<std::string>{"BIRDS", "FISH", "SHELLFISH", "REPTILES",
                                              "MARINE_MAMMALS", "HABITATS", "SHORELINE"}));
  // Mapping tables are kept as stand-alone tables.
  std::vector<std::string> tables;
  // The relationship mapping tables BIOREL and the others are expected here next to biofile.
  for (const auto& t : m.Tables()) tables.push_back(t->Name());
  EXPECT_EQ(tables, (std::vector<std::string>{"biofile", "BIOREL", "BIOREL_REPTILES",
                                              "MARINE_MAMMALS_BIOREL"}));
}

// ---- Bad input

// A small valid document over the GeoPackage, for the cases to spoil.
Json GoodDocument() {
  // An absolute path, so the document resolves its sources wherever the scratch folder is.
  const std::string gpkg = (AtlasDir() / "north_atlas.gpkg").string();
  // One map with one feature layer and one table, a focus, and one declared one-to-many class from
  // HABITATS to biofile keyed on RARNUM and rarnum; each bad case changes a single part of it.
  return {{"maps",
           {{{"name", "North"},
             {"layers",
              {{{"type", "feature"}, {"name", "Birds"}, {"source", gpkg}, {"class", "BIRDS"}}}},
             {"tables", {{{"source", gpkg}, {"table", "biofile"}}}}}}},
          {"focus", "North"},
          {"relationships",
           {{{"name", "ONE_MANY"},
             {"origin", {{"source", gpkg}, {"class", "HABITATS"}}},
             {"destination", {{"source", gpkg}, {"class", "biofile"}}},
             {"origin_primary_key", "RARNUM"},
             {"origin_foreign_key", "rarnum"},
             {"cardinality", "one-to-many"}}}}};
}

void WriteText(const fs::path& path, const std::string& text) {
  // Binary mode writes the text byte for byte, with no newline translation; the temporary stream
  // closes at the end of the statement.
  std::ofstream(path, std::ios::binary) << text;
}

// Applies the case's change to the good document and writes it indented, so errors fall on
// separate lines; the file is always named doc.json.
fs::path WriteDocument(const fs::path& dir, const std::function<void(Json&)>& spoil) {
  Json doc = GoodDocument();
  spoil(doc);
  WriteText(dir / "doc.json", doc.dump(2));
  return dir / "doc.json";
}

// Keeps the given fraction of the copied file: with keep 0.5, a 1,000,000-byte file is cut to
// 500,000 bytes, the product truncated to whole bytes.
fs::path CopyCut(const fs::path& from, const fs::path& to, double keep) {
  fs::copy_file(from, to);
  fs::resize_file(to, static_cast<uintmax_t>(static_cast<double>(fs::file_size(to)) * keep));
  return to;
}

// name labels the test, make builds the input inside the case's scratch folder and returns the
// path to open, and message lists substrings that must all be found.
struct BadInput {
  const char* name;
  std::function<fs::path(const fs::path& dir)> make;
  std::vector<std::string> message;  // each must appear in the error's description
};

const BadInput kBadInputs[] = {
    {"MissingDataset",
     [](const fs::path& d) { return d / "none.gdb"; },
     {"none.gdb: no such file"}},
    {"MissingDocument",
     [](const fs::path& d) { return d / "none.tvmap.json"; },
     {"none.tvmap.json: no such file"}},
    {"TextFileNamedGpkg",
     [](const fs::path& d) {
       WriteText(d / "x.gpkg", "not a database\n");
       return d / "x.gpkg";
     },
     {"x.gpkg: is not a File Geodatabase"}},
    {"EmptyGdbFolder",
     [](const fs::path& d) {
       fs::create_directory(d / "x.gdb");
       return d / "x.gdb";
     },
     {"x.gdb: is not a File Geodatabase"}},
    {"TruncatedGeoPackage",
     [](const fs::path& d) {
       // Half a GeoPackage: SQLite should then report the file as malformed.
       return CopyCut(AtlasDir() / "north_atlas.gpkg", d / "cut.gpkg", 0.5);
     },
     {"cut.gpkg: cannot be opened", "malformed"}},
    {"TruncatedGdbTable",
     [](const fs::path& d) {
       // Copies the .gdb folder's files, then halves its largest .gdbtable; the expected message
       // shows that file to be biofile's.
       fs::copy(AtlasDir() / "north_atlas.gdb", d / "cut.gdb");
       fs::path biggest;
       // Ties keep the first file seen, since only a strictly bigger file replaces it.
       for (const auto& e : fs::directory_iterator(d / "cut.gdb"))
         if (e.path().extension() == ".gdbtable" &&
             (biggest.empty() || e.file_size() > fs::file_size(biggest)))
           biggest = e.path();
       fs::resize_file(biggest, fs::file_size(biggest) / 2);
       return d / "cut.gdb";
     },
     {"cut.gdb: table 'biofile': cannot be read past row ", "damaged or cut short"}},
    {"StoredRelationshipKeyMissing",
     [](const fs::path& d) {
       // The copy is edited through GDAL so that BIOREL's stored related primary column names a
       // field biofile lacks; the dataset closes when the lambda returns, before Open reads it.
       fs::copy_file(AtlasDir() / "north_atlas.gpkg", d / "edited.gpkg");
       std::unique_ptr<GDALDataset> ds(
           GDALDataset::Open((d / "edited.gpkg").c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE));
       ds->ExecuteSQL(
           "UPDATE gpkgext_relations SET related_primary_column = 'nope' WHERE "
           "mapping_table_name = 'BIOREL'",
           nullptr, nullptr);
       return d / "edited.gpkg";
     },
     {"edited.gpkg: relationship class 'BIOREL': ", "'nope' is not a field of biofile"}},
    {"NotJson",
     [](const fs::path& d) {
       WriteText(d / "doc.json", "{\n  \"maps\": [\n    }\n");
       return d / "doc.json";
     },
     {"doc.json: is not valid JSON: ", "line 3, column 5"}},
    {"EmptyDocument",
     [](const fs::path& d) {
       // A zero-byte file is reported as invalid JSON too.
       WriteText(d / "doc.json", "");
       return d / "doc.json";
     },
     {"doc.json: is not valid JSON"}},
    {"AbsurdlyNestedJson",
     [](const fs::path& d) {
       // 100,000 nested brackets; the expected message speaks only of the top level being a list,
       // not of the depth.
       WriteText(d / "doc.json", std::string(100000, '[') + std::string(100000, ']'));
       return d / "doc.json";
     },
     {"doc.json: the document must be a JSON object, not a list"}},
    {"NoMaps",
     [](const fs::path& d) { return WriteDocument(d, [](Json& j) { j.erase("maps"); }); },
     {"doc.json: 'maps' is missing"}},
    {"MisspelledMember",
     [](const fs::path& d) {
       // A misspelled member is rejected and reported by its full path in the document.
       return WriteDocument(d, [](Json& j) { j["maps"][0]["layers"][0]["selectible"] = false; });
     },
     {"doc.json: maps[0].layers[0].selectible: unknown member"}},
    {"WrongKind",
     [](const fs::path& d) {
       // Text where true or false is required; the message names the kind that was found.
       return WriteDocument(d, [](Json& j) { j["maps"][0]["layers"][0]["selectable"] = "yes"; });
     },
     {"maps[0].layers[0].selectable: must be true or false, not text"}},
    {"DocumentNamesMissingDataset",
     [](const fs::path& d) {
       // A relative source that does not exist: the dataset's own error is reported under the
       // document path that named it.
       return WriteDocument(d, [](Json& j) { j["maps"][0]["tables"][0]["source"] = "gone.gpkg"; });
     },
     {"doc.json: maps[0].tables[0].source: ", "gone.gpkg: no such file"}},
    {"DocumentNamesNonDataset",
     [](const fs::path& d) {
       // A five-byte file with a dataset extension, placed beside the document.
       WriteText(d / "notes.gpkg", "notes");
       return WriteDocument(d, [](Json& j) { j["maps"][0]["tables"][0]["source"] = "notes.gpkg"; });
     },
     {"doc.json: maps[0].tables[0].source: ", "notes.gpkg: is not a File Geodatabase"}},
    {"MissingFeatureClass",
     [](const fs::path& d) {
       // The class name only misses by one letter; the message names it and the dataset searched.
       return WriteDocument(d, [](Json& j) { j["maps"][0]["layers"][0]["class"] = "BIRDZ"; });
     },
     {"doc.json: maps[0].layers[0].class: no feature class 'BIRDZ' in "}},
    {"TableAsFeatureClass",
     [](const fs::path& d) {
       // biofile exists but has no shapes, so it cannot back a feature layer.
       return WriteDocument(d, [](Json& j) { j["maps"][0]["layers"][0]["class"] = "biofile"; });
     },
     {"maps[0].layers[0].class: 'biofile' in ", "is a table without shapes"}},
    {"MissingTable",
     [](const fs::path& d) {
       // A table name that exists with one letter less.
       return WriteDocument(d, [](Json& j) { j["maps"][0]["tables"][0]["table"] = "biofiles"; });
     },
     {"doc.json: maps[0].tables[0].table: no table 'biofiles' in "}},
    {"MissingFocusMap",
     [](const fs::path& d) { return WriteDocument(d, [](Json& j) { j["focus"] = "South"; }); },
     {"doc.json: focus: no map named 'South'"}},
    {"DuplicateMapName",
     [](const fs::path& d) {
       // Appends a copy of the first map, so two maps are named North; the error points at the
       // second and cites the first.
       return WriteDocument(d, [](Json& j) { j["maps"].push_back(j["maps"][0]); });
     },
     {"doc.json: maps[1].name: a map named 'North' exists already (maps[0])"}},
    {"RelationshipKeyMissing",
     [](const fs::path& d) {
       // The foreign key must be a field of the destination, biofile; RARNUMS is not.
       return WriteDocument(
           d, [](Json& j) { j["relationships"][0]["origin_foreign_key"] = "RARNUMS"; });
     },
     {"doc.json: relationships[0].origin_foreign_key: no field 'RARNUMS' in biofile"}},
    {"RelationshipMappingMissing",
     [](const fs::path& d) {
       // Many-to-many with both keys in place except a mapping, so the missing mapping is the only
       // fault.
       return WriteDocument(d, [](Json& j) {
         auto& r = j["relationships"][0];
         r["cardinality"] = "many-to-many";
         r.erase("origin_foreign_key");
         r["destination_primary_key"] = "rarnum";
       });
     },
     {"doc.json: relationships[0]: 'mapping' is missing"}},
    {"RelationshipAcrossDatasets",
     [](const fs::path& d) {
       // Moves the destination into the .gdb while the origin stays in the GeoPackage.
       return WriteDocument(d, [](Json& j) {
         j["relationships"][0]["destination"]["source"] = (AtlasDir() / "north_atlas.gdb").string();
       });
     },
     {"doc.json: relationships[0].destination.source: ", "joins tables of one dataset"}},
    {"FifoDocument",
     [](const fs::path& d) {
       // Opening a named pipe for reading would block until a writer appears, so the loader must
       // reject it by its file type first.
       mkfifo((d / "doc.json").c_str(), 0600);
       return d / "doc.json";
     },
     {"doc.json: is neither a regular file nor a folder"}},
    {"DeviceDocument",
     [](const fs::path&) { return fs::path("/dev/zero"); },
     {"/dev/zero: is neither a regular file nor a folder"}},
    {"DeviceDocumentNamedJson",
     [](const fs::path& d) {
       // A link ending in .json that points at a device; the expected message shows the target's
       // type is what is judged.
       fs::create_symlink("/dev/urandom", d / "doc.json");
       return d / "doc.json";
     },
     {"doc.json: is neither a regular file nor a folder"}},
    {"FifoSource",
     [](const fs::path& d) {
       // The pipe is a source named in an otherwise good document rather than the document itself.
       mkfifo((d / "fifo.gpkg").c_str(), 0600);
       return WriteDocument(d, [](Json& j) { j["maps"][0]["tables"][0]["source"] = "fifo.gpkg"; });
     },
     {"doc.json: maps[0].tables[0].source: ", "fifo.gpkg: is neither a regular file nor a folder"}},
    {"SourceWithNul",
     [](const fs::path& d) {
       // nlohmann::json escapes the NUL when dumping, so the document stays valid JSON and the NUL
       // reaches the loader inside the string.
       return WriteDocument(d, [](Json& j) {
         j["maps"][0]["tables"][0]["source"] =
             (AtlasDir() / "north_atlas.gpkg").string() + std::string(1, '\0') + ".old";
       });
     },
     {"doc.json: maps[0].tables[0].source: must not contain a NUL character"}},
    {"DuplicateMember",
     [](const fs::path& d) {
       // substr(1) drops the opening brace, so "focus" appears twice in the top object; a parser
       // that kept just one of the values would hide the fault.
       const std::string good = GoodDocument().dump();
       WriteText(d / "doc.json", "{\"focus\": \"South\", " + good.substr(1));
       return d / "doc.json";
     },
     {"doc.json: ", "the member 'focus' appears twice in one object"}},
    {"DuplicateNestedMember",
     [](const fs::path& d) {
       std::string text = GoodDocument().dump();
       // dump() orders keys by name, so the first "class": is inside maps[0].layers[0]; a replace
       // of zero characters inserts a second class member just before it.
       text.replace(text.find("\"class\":"), 0, "\"class\":\"FISH\",");
       WriteText(d / "doc.json", text);
       return d / "doc.json";
     },
     {"doc.json: ", "the member 'class' appears twice in one object"}},
    {"GroupsTooDeep",
     [](const fs::path& d) {
       return WriteDocument(d, [](Json& j) {
         // Forty wrappings around the good layer exceed the limit of 32; the error names the
         // outermost layer's path.
         Json layer = j["maps"][0]["layers"][0];
         for (int i = 0; i < 40; ++i)
           layer = {{"type", "group"}, {"name", "G"}, {"layers", Json::array({layer})}};
         j["maps"][0]["layers"] = Json::array({layer});
       });
     },
     {"doc.json: maps[0].layers[0]", "group layers nest deeper than 32 levels"}},
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const BadInput& input, std::ostream* out) {
  *out << input.name;
}

class BadInputTest : public ::testing::TestWithParam<BadInput> {};

// Every case gets its own scratch folder; Open must throw DataError, and any other exception
// escapes and fails the test.
TEST_P(BadInputTest, OneClearError) {
  const fs::path dir = ScratchDir(GetParam().name);
  const fs::path path = GetParam().make(dir);
  try {
    Open(path);
    ADD_FAILURE() << "opened";
  } catch (const DataError& e) {
    // Each part is searched for on its own, so a message may carry more text between and around
    // them.
    for (const std::string& part : GetParam().message)
      EXPECT_NE(e.Description().find(part), std::string::npos)
          << "missing \"" << part << "\" in: " << e.Description();
  }
}

// The test names come from the case names, so each must be unique and usable as a gtest name.
INSTANTIATE_TEST_SUITE_P(Table, BadInputTest, ::testing::ValuesIn(kBadInputs),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace tolvane::data
