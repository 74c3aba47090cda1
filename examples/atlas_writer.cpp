/*
 * Writes an Atlas into a File Geodatabase or a GeoPackage through GDAL. WriteAtlas builds a
 * one-shot Writer whose Write creates the dataset, then writes the six biology polygon layers, the
 * shoreline, the biofile table and finally the format's relationship classes, which name the
 * tables written before them. All rows go through WriteRows, which batches them into transactions
 * where the driver supports them and reports progress. Every failure becomes a WriteError carrying
 * the last GDAL message. GeoPackagePlan renames many-to-many plans whose names collide once
 * upper-cased, so each gets a mapping table of its own.
 */
#include "atlas_writer.h"

#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <memory>
#include <set>

namespace atlas {
namespace {

// The biofile table's catalogue fields, in catalogue order, with the dialog captions as aliases.
struct BiofileField {
  const char* name;
  OGRFieldType type;
  // A width of 0 leaves the driver's default, since AddField only sets widths above zero.
  int width;
  const char* alias;
};
// The order must match the order in which WriteBiofile's fill sets values, because it walks idx
// with a running counter; the 31 entries line up with the 31 values in RecordValues.
const std::array<BiofileField, 31> kBiofileFields = {{
    {"element", OFTString, 16, "Element"},
    {"subelement", OFTString, 24, "Subelement"},
    {"name", OFTString, 64, "Name"},
    {"gen_spec", OFTString, 64, "Genus/species"},
    {"s_f", OFTString, 3, "State/Federal"},
    {"t_e", OFTString, 1, "Threatened/Endangered"},
    {"nhp", OFTString, 1, "NHP (National Heritage Program)"},
    {"date_pub", OFTDate, 0, "Date Published (NHP)"},
    {"conc", OFTString, 16, "Concentration"},
    {"jan", OFTString, 1, "January"},
    {"feb", OFTString, 1, "February"},
    {"mar", OFTString, 1, "March"},
    {"apr", OFTString, 1, "April"},
    {"may", OFTString, 1, "May"},
    {"jun", OFTString, 1, "June"},
    {"jul", OFTString, 1, "July"},
    {"aug", OFTString, 1, "August"},
    {"sep", OFTString, 1, "September"},
    {"oct", OFTString, 1, "October"},
    {"nov", OFTString, 1, "November"},
    {"dec_", OFTString, 1, "December"},
    {"breed1", OFTString, 7, "Breed1"},
    {"breed2", OFTString, 7, "Breed2"},
    {"breed3", OFTString, 7, "Breed3"},
    {"breed4", OFTString, 7, "Breed4"},
    {"breed5", OFTString, 7, "Breed5"},
    {"rarnum", OFTInteger, 0, "RARNUM"},
    {"g_source", OFTInteger, 0, "Geographic Source"},
    {"s_source", OFTInteger, 0, "Seasonality Source"},
    {"breed", OFTString, 1, "Breed"},
    {"seassum", OFTString, 64, "Seasonality Summary"},
}};

// After this many rows, the open transaction is committed and a new one started.
constexpr int64_t kRowsPerTransaction = 100000;
// Progress is reported every this many rows and once more after the last row.
constexpr int64_t kProgressEvery = 20000;

// Closing through the deleter means that a thrown WriteError still closes a dataset held in ds_.
struct DatasetCloser {
  void operator()(GDALDataset* ds) const { GDALClose(ds); }
};
using DatasetPtr = std::unique_ptr<GDALDataset, DatasetCloser>;

struct FeatureDeleter {
  void operator()(OGRFeature* f) const { OGRFeature::DestroyFeature(f); }
};
using FeaturePtr = std::unique_ptr<OGRFeature, FeatureDeleter>;

// Converting through unsigned char keeps toupper defined for bytes above 127.
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Holds references to the atlas and the progress callback, so both must outlive the Writer;
// WriteAtlas uses it only as a temporary.
class Writer {
 public:
  Writer(const Atlas& atlas, std::filesystem::path path, Format format, const Progress& progress)
      : atlas_(atlas), path_(std::move(path)), format_(format), progress_(progress) {}

  void Write() {
    const char* driver_name = format_ == Format::kFileGeodatabase ? "OpenFileGDB" : "GPKG";
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(driver_name);
    if (driver == nullptr) Fail(std::string("GDAL has no ") + driver_name + " driver");
    // Error state is reset before each checked GDAL call so that Fail reports the message from
    // that call only.
    CPLErrorReset();
    ds_.reset(driver->Create(path_.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    if (!ds_) Fail("cannot create the dataset");
    transactions_ = ds_->TestCapability(ODsCTransactions) != 0;

    // Traditional GIS order makes points go in as (lon, lat), matching the order of the atlas's
    // coordinate pairs.
    srs_.importFromEPSG(4326);
    srs_.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);

    for (size_t i = 0; i < atlas_.layers.size(); ++i) WriteBiologyLayer(atlas_.layers[i]);
    WriteShoreline();
    WriteBiofile();
    if (format_ == Format::kFileGeodatabase) {
      WriteGeodatabaseRelationships();
    } else {
      WriteGeoPackageRelationships();
    }
    CPLErrorReset();
    // The dataset is released from ds_ and closed here so that errors raised while closing can be
    // checked; ds_ is then empty, so the deleter does not close it a second time.
    GDALDataset* ds = ds_.release();
    GDALClose(ds);
    if (CPLGetLastErrorType() >= CE_Failure) Fail("cannot finish writing the dataset");
  }

 private:
  // Appends GDAL's last error message when there is one.
  [[noreturn]] void Fail(const std::string& what) const {
    std::string message = what;
    const char* gdal_message = CPLGetLastErrorMsg();
    if (gdal_message != nullptr && *gdal_message != '\0')
      message += ": " + std::string(gdal_message);
    throw WriteError(path_, message);
  }

  // Tables without geometry get no spatial reference. A driver that changes a layer's name is
  // treated as an error, because relationships and mapping tables refer to the exact names.
  OGRLayer* CreateLayer(const std::string& name, OGRwkbGeometryType type) {
    CPLErrorReset();
    OGRLayer* layer =
        ds_->CreateLayer(name.c_str(), type == wkbNone ? nullptr : &srs_, type, nullptr);
    if (layer == nullptr) Fail("cannot create " + name);
    if (layer->GetName() != name) Fail("the driver renamed " + name + " to " + layer->GetName());
    return layer;
  }

  void AddField(OGRLayer* layer, const char* name, OGRFieldType type, int width = 0,
                const char* alias = nullptr) {
    OGRFieldDefn field(name, type);
    if (width > 0) field.SetWidth(width);
    if (alias != nullptr) field.SetAlternativeName(alias);
    CPLErrorReset();
    if (layer->CreateField(&field) != OGRERR_NONE) {
      Fail(std::string("cannot add field ") + name + " to " + layer->GetName());
    }
  }

  // Field indexes are looked up by name after creation instead of being assumed from creation
  // order.
  int FieldIndex(OGRLayer* layer, const char* name) {
    const int index = layer->GetLayerDefn()->GetFieldIndex(name);
    if (index < 0) Fail(std::string("field ") + name + " missing in " + layer->GetName());
    return index;
  }

  // Writes `count` rows; `fill(i, feature)` sets the values of row i.
  template <typename Fill>
  void WriteRows(OGRLayer* layer, int64_t count, Fill fill) {
    // One feature is reused for every row. Resetting its FID before each write lets the driver
    // assign a new id, and fill must set every field each time, because values not set stay from
    // the previous row.
    FeaturePtr feature(OGRFeature::CreateFeature(layer->GetLayerDefn()));
    const std::string what = std::string(layer->GetName());
    Begin();
    for (int64_t i = 0; i < count; ++i) {
      feature->SetFID(OGRNullFID);
      fill(i, *feature);
      CPLErrorReset();
      if (layer->CreateFeature(feature.get()) != OGRERR_NONE) {
        Fail("cannot write row " + std::to_string(i + 1) + " of " + what);
      }
      // The final Commit closes the last batch, which may be empty, including when count is 0.
      if ((i + 1) % kRowsPerTransaction == 0) {
        Commit();
        Begin();
      }
      if (progress_ && ((i + 1) % kProgressEvery == 0 || i + 1 == count)) {
        progress_(what, i + 1, count);
      }
    }
    Commit();
    CPLErrorReset();
    if (layer->SyncToDisk() != OGRERR_NONE) Fail("cannot write " + what);
  }

  // Without transaction support, Begin and Commit do nothing.
  void Begin() {
    if (transactions_ && ds_->StartTransaction() != OGRERR_NONE) Fail("cannot start a transaction");
  }
  void Commit() {
    if (transactions_ && ds_->CommitTransaction() != OGRERR_NONE) Fail("cannot commit rows");
  }

  void WriteBiologyLayer(const BiologyLayer& biology) {
    const LayerInfo& info = InfoOf(biology.group);
    OGRLayer* layer = CreateLayer(info.class_name, wkbPolygon);
    AddField(layer, "AREA_ID", OFTInteger);
    AddField(layer, "RARNUM", OFTInteger);
    AddField(layer, "ELEMENT", OFTString, 16);
    AddField(layer, "SITE_NAME", OFTString, 40);
    AddField(layer, "CONC", OFTString, 8);
    const int f_area = FieldIndex(layer, "AREA_ID");
    const int f_rarnum = FieldIndex(layer, "RARNUM");
    const int f_element = FieldIndex(layer, "ELEMENT");
    const int f_site = FieldIndex(layer, "SITE_NAME");
    const int f_conc = FieldIndex(layer, "CONC");
    const auto& areas = biology.areas;
    // The ring and polygon stay in unique_ptrs until ownership passes with addRingDirectly and
    // SetGeometryDirectly, so nothing leaks if an earlier step throws.
    WriteRows(layer, static_cast<int64_t>(areas.size()), [&](int64_t i, OGRFeature& f) {
      const Area& a = areas[static_cast<size_t>(i)];
      f.SetField(f_area, a.area_id);
      f.SetField(f_rarnum, a.rarnum);
      f.SetField(f_element, info.element);
      f.SetField(f_site, SiteName(a).c_str());
      f.SetField(f_conc, Concentration(a).c_str());
      auto ring = std::make_unique<OGRLinearRing>();
      for (const auto& p : Ring(a)) ring->addPoint(p[0], p[1]);
      auto polygon = std::make_unique<OGRPolygon>();
      polygon->addRingDirectly(ring.release());
      f.SetGeometryDirectly(polygon.release());
    });
  }

  void WriteShoreline() {
    OGRLayer* layer = CreateLayer(kShorelineClass, wkbLineString);
    AddField(layer, "SEG_ID", OFTInteger);
    AddField(layer, "SHORE_TYPE", OFTString, 32);
    const int f_id = FieldIndex(layer, "SEG_ID");
    const int f_type = FieldIndex(layer, "SHORE_TYPE");
    const auto& segments = atlas_.shoreline;
    WriteRows(layer, static_cast<int64_t>(segments.size()), [&](int64_t i, OGRFeature& f) {
      const ShoreSegment& s = segments[static_cast<size_t>(i)];
      f.SetField(f_id, s.seg_id);
      f.SetField(f_type, s.shore_type.c_str());
      auto line = std::make_unique<OGRLineString>();
      for (const auto& p : s.points) line->addPoint(p[0], p[1]);
      f.SetGeometryDirectly(line.release());
    });
  }

  void WriteBiofile() {
    // Row values are derived from each record's seed while its row is written, so the strings of
    // only one record exist at a time.
    OGRLayer* layer = CreateLayer(kBiofileTable, wkbNone);
    std::array<int, kBiofileFields.size()> idx{};
    for (const auto& field : kBiofileFields) {
      AddField(layer, field.name, field.type, field.width, field.alias);
    }
    for (size_t k = 0; k < kBiofileFields.size(); ++k) {
      idx[k] = FieldIndex(layer, kBiofileFields[k].name);
    }
    const auto& records = atlas_.records;
    WriteRows(layer, static_cast<int64_t>(records.size()), [&](int64_t i, OGRFeature& f) {
      const RecordValues v = DescribeRecord(records[static_cast<size_t>(i)]);
      size_t k = 0;
      auto text = [&](const std::string& s) { f.SetField(idx[k++], s.c_str()); };
      text(v.element);
      text(v.subelement);
      text(v.name);
      text(v.gen_spec);
      text(v.s_f);
      text(v.t_e);
      text(v.nhp);
      // The date is either set or nulled, and either way the counter advances so the following
      // fields stay aligned with kBiofileFields.
      if (v.has_date_pub) {
        f.SetField(idx[k++], v.date_year, v.date_month, v.date_day, 0, 0, 0.0f, 0);
      } else {
        f.SetFieldNull(idx[k++]);
      }
      text(v.conc);
      for (const auto& m : v.months) text(m);
      for (const auto& b : v.breed_stages) text(b);
      f.SetField(idx[k++], v.rarnum);
      f.SetField(idx[k++], v.g_source);
      f.SetField(idx[k++], v.s_source);
      text(v.breed);
      text(v.seassum);
    });
  }

  // Writes the mapping rows of the layers in `groups` to a new table with the two key fields.
  void WriteMappingTable(const std::string& name, const std::vector<Group>& groups,
                         const char* area_field, const char* rarnum_field) {
    // Rows of several layers go into one table, layer by layer in the given order; only pointers
    // into atlas_.mapping are collected.
    OGRLayer* layer = CreateLayer(name, wkbNone);
    AddField(layer, area_field, OFTInteger);
    AddField(layer, rarnum_field, OFTInteger);
    const int f_area = FieldIndex(layer, area_field);
    const int f_rarnum = FieldIndex(layer, rarnum_field);
    std::vector<const MappingRow*> rows;
    for (Group g : groups) {
      for (const MappingRow& row : atlas_.mapping[static_cast<size_t>(g)]) rows.push_back(&row);
    }
    WriteRows(layer, static_cast<int64_t>(rows.size()), [&](int64_t i, OGRFeature& f) {
      f.SetField(f_area, rows[static_cast<size_t>(i)]->area_id);
      f.SetField(f_rarnum, rows[static_cast<size_t>(i)]->rarnum);
    });
  }

  void WriteGeodatabaseRelationships() {
    // Mapping tables first, one per physical table, in plan order.
    std::vector<std::string> tables;
    // tables keeps the first-seen order of mapping tables, and groups_of_table collects each
    // table's distinct origin layers; for the north region, the three BIOREL plans yield one table
    // holding three layers' rows.
    std::map<std::string, std::vector<Group>> groups_of_table;
    for (const RelationshipPlan& plan : atlas_.region.relationships) {
      if (plan.cardinality != Cardinality::kManyToMany) continue;
      auto& groups = groups_of_table[plan.mapping_table];
      if (groups.empty()) tables.push_back(plan.mapping_table);
      if (std::find(groups.begin(), groups.end(), plan.origin) == groups.end()) {
        groups.push_back(plan.origin);
      }
    }
    for (const std::string& table : tables) {
      WriteMappingTable(table, groups_of_table[table], "AREA_ID", "RARNUM");
    }
    // The driver finds the tables it relates only once they are on disk.
    ds_->FlushCache(false);

    for (const RelationshipPlan& plan : atlas_.region.relationships) {
      const char* origin = InfoOf(plan.origin).class_name;
      std::unique_ptr<GDALRelationship> rel;
      // Many-to-many links origin AREA_ID to the mapping table's AREA_ID and the mapping table's
      // RARNUM to biofile rarnum; one-to-many links origin RARNUM directly to biofile rarnum.
      if (plan.cardinality == Cardinality::kManyToMany) {
        rel =
            std::make_unique<GDALRelationship>(plan.name, origin, kBiofileTable, GRC_MANY_TO_MANY);
        rel->SetLeftTableFields({"AREA_ID"});
        rel->SetRightTableFields({"rarnum"});
        // The driver wants the relationship's own name here; it finds the table ignoring case.
        rel->SetMappingTableName(plan.name);
        rel->SetLeftMappingTableFields({"AREA_ID"});
        rel->SetRightMappingTableFields({"RARNUM"});
      } else {
        rel = std::make_unique<GDALRelationship>(plan.name, origin, kBiofileTable, GRC_ONE_TO_MANY);
        rel->SetLeftTableFields({"RARNUM"});
        rel->SetRightTableFields({"rarnum"});
      }
      // Every class is an association, labelled forward with the biofile table and backward with
      // the origin layer.
      rel->SetType(GRT_ASSOCIATION);
      rel->SetForwardPathLabel(kBiofileTable);
      rel->SetBackwardPathLabel(origin);
      AddRelationship(std::move(rel));
    }
  }

  // Each GeoPackage plan gets its own mapping table with base_id and related_id columns. Then the
  // related-tables extension and one relation row per plan are recorded by SQL.
  void WriteGeoPackageRelationships() {
    const std::vector<RelationshipPlan> plans = GeoPackagePlan(atlas_.region);
    for (const RelationshipPlan& plan : plans) {
      WriteMappingTable(plan.mapping_table, {plan.origin}, "base_id", "related_id");
    }
    const char* kDefinition = "http://www.geopackage.org/18-000.html";
    Sql("CREATE TABLE IF NOT EXISTS gpkg_extensions (table_name TEXT, column_name TEXT, "
        "extension_name TEXT NOT NULL, definition TEXT NOT NULL, scope TEXT NOT NULL, "
        "CONSTRAINT ge_tce UNIQUE (table_name, column_name, extension_name))");
    Sql("CREATE TABLE gpkgext_relations (id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "base_table_name TEXT NOT NULL, base_primary_column TEXT NOT NULL DEFAULT 'id', "
        "related_table_name TEXT NOT NULL, related_primary_column TEXT NOT NULL DEFAULT 'id', "
        "relation_name TEXT NOT NULL, mapping_table_name TEXT NOT NULL UNIQUE)");
    auto add_extension = [&](const std::string& table) {
      Sql("INSERT INTO gpkg_extensions (table_name, column_name, extension_name, definition, "
          "scope) VALUES ('" +
          table + "', NULL, 'gpkg_related_tables', '" + kDefinition + "', 'read-write')");
    };
    add_extension("gpkgext_relations");
    for (const RelationshipPlan& plan : plans) {
      add_extension(plan.mapping_table);
      // A relation name of our own: GDAL then names the class after it rather than inventing
      // one, so the class and its mapping table carry the same name.
      Sql(std::string("INSERT INTO gpkgext_relations (base_table_name, base_primary_column, "
                      "related_table_name, related_primary_column, relation_name, "
                      "mapping_table_name) VALUES ('") +
          InfoOf(plan.origin).class_name + "', 'AREA_ID', '" + kBiofileTable + "', 'rarnum', '" +
          plan.name + "', '" + plan.mapping_table + "')");
    }
  }

  // Any result set is released, and failure is detected from GDAL's error state because ExecuteSQL
  // returns no status.
  void Sql(const std::string& statement) {
    CPLErrorReset();
    OGRLayer* result = ds_->ExecuteSQL(statement.c_str(), nullptr, nullptr);
    if (result != nullptr) ds_->ReleaseResultSet(result);
    if (CPLGetLastErrorType() >= CE_Failure) Fail("cannot record the related-tables extension");
  }

  void AddRelationship(std::unique_ptr<GDALRelationship> rel) {
    // The name is copied before rel is moved into the dataset; why receives the driver's reason
    // when adding fails.
    const std::string name = rel->GetName();
    std::string why;
    CPLErrorReset();
    if (!ds_->AddRelationship(std::move(rel), why)) {
      Fail("cannot add relationship class " + name + (why.empty() ? "" : " (" + why + ")"));
    }
  }

  const Atlas& atlas_;
  std::filesystem::path path_;
  Format format_;
  const Progress& progress_;
  DatasetPtr ds_;
  bool transactions_ = false;
  OGRSpatialReference srs_;
};

}  // namespace

void WriteAtlas(const Atlas& atlas, const std::filesystem::path& path, Format format,
                const Progress& progress) {
  Writer(atlas, path, format, progress).Write();
}

// Keeps only the many-to-many plans, in order. A name whose upper-cased form is already taken
// becomes BIOREL_ plus the origin's class name, and the mapping table takes the final name. For
// the north region, "BIOREL" stays, "biorel" becomes BIOREL_FISH and "Biorel" becomes
// BIOREL_SHELLFISH.
std::vector<RelationshipPlan> GeoPackagePlan(const Region& region) {
  std::vector<RelationshipPlan> plans;
  std::set<std::string> taken;  // upper-cased table names already used
  for (const RelationshipPlan& plan : region.relationships) {
    if (plan.cardinality != Cardinality::kManyToMany) continue;
    RelationshipPlan copy = plan;
    if (taken.count(Upper(copy.name)) != 0) {
      copy.name = std::string("BIOREL_") + InfoOf(plan.origin).class_name;
    }
    copy.mapping_table = copy.name;
    taken.insert(Upper(copy.name));
    plans.push_back(std::move(copy));
  }
  return plans;
}

}  // namespace atlas
