// What the system reads of a QGIS project's data: for every vector layer (and every table a
// relationship needs) a key table, and the relationship classes over them.
//
// A key table is an in-memory table (platform/map) with the layer's feature ids as object ids and
// only the fields some relationship class joins on, filled from the layer on first use. Related-
// object queries then run on platform/map's hash indexes: one pass over the given rows, never a
// feature request per row. The relationship classes come from each layer's dataset (File
// Geodatabase, GeoPackage: read through GDAL, matched to layers by data source and table name) and
// from the project's own one-to-many relations.
//
//   Catalog catalog(warn);
//   catalog.Refresh(project, layers_in_tree_order);   // again when layers or relations change
//   host::Ref<map::Table> birds = catalog.TableOf(birds_layer);
//   for (auto& rel : catalog.Relationships()) ...;
#pragma once

#include <QPointer>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/geodatabase.h"
#include "host/ref.h"
#include "platform/map/relationship.h"
#include "platform/map/table.h"

class QgsProject;
class QgsVectorLayer;

namespace tolvane::qgis {

class Catalog;

// A relationship class over key tables; fills them before the first query.
class Relationship final : public virtual host::IRelationshipClass, public virtual host::IDataset {
 public:
  Relationship(Catalog& catalog, map::RelationshipSpec definition);
  std::string Name() const override { return rel_.Name(); }
  host::Ref<host::IObjectClass> OriginClass() const override { return rel_.OriginClass(); }
  host::Ref<host::IObjectClass> DestinationClass() const override {
    return rel_.DestinationClass();
  }
  host::Cardinality GetCardinality() const override { return rel_.GetCardinality(); }
  host::Ref<host::ISet> GetObjectsRelatedToObjectSet(const host::Ref<host::ISet>& objects) override;
  const map::RelationshipSpec& Definition() const noexcept { return rel_.Definition(); }

 private:
  Catalog& catalog_;
  map::RelationshipClass rel_;
};

class Catalog {
 public:
  // Problems met while reading (a dataset that cannot be read, a relation whose field is missing):
  // skipped, and told here.
  using Warn = std::function<void(const std::string&)>;
  explicit Catalog(Warn warn);
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // Reads the datasets of layers not met before and the project's relations. A relationship
  // class that would need a key field a table already handed out lacks is skipped (warned).
  void Refresh(QgsProject* project, const std::vector<QgsVectorLayer*>& layers);
  // The key table of the layer (made on first request; the same object for layers over one table).
  host::Ref<map::Table> TableOf(QgsVectorLayer* layer);
  // The table's rows read from its layer once; later calls return at once.
  void Fill(const host::Ref<map::Table>& table);
  // Every relationship class: the datasets' (in the order of their first layer, each in GDAL's
  // order), then the project's relations.
  const std::vector<host::Ref<Relationship>>& Relationships() const noexcept { return rels_; }
  // The project layer a key table was made for; null when the table is only in a dataset.
  QgsVectorLayer* LayerOf(const map::Table* table) const;
  // Where a table's rows come from, for adding it to the project: provider key and data source.
  std::pair<QString, QString> SourceOf(const map::Table* table) const;

 private:
  struct Entry;
  Entry& EntryFor(const std::string& key);
  Entry* Find(const std::string& key);
  void Make(Entry& e);
  struct Pending;
  void ReadDataset(const std::string& path, std::vector<Pending>& pending);
  void ReadProjectRelations(QgsProject* project, std::vector<Pending>& pending);

  Warn warn_;
  std::map<std::string, std::unique_ptr<Entry>> entries_;
  std::vector<Entry*> order_;
  std::map<const map::Table*, Entry*> by_table_;
  std::set<std::string> datasets_read_;
  std::set<std::string> relations_read_;
  std::vector<host::Ref<Relationship>> rels_;
};

// The key of a layer's table: "ogr:<dataset path>|<table name, lower case>" for a GDAL dataset,
// "layer:<id>" for anything else.
std::string TableKey(const QgsVectorLayer& layer);

}  // namespace tolvane::qgis
