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
// Key tables follow what QGIS shows: committed edits of any layer over a table (features added,
// deleted, key values changed) are applied before the table is next used, a reload, a new data
// source, a filter or a changed field list read the table again. Features in an open edit buffer
// are left out until they are saved (told once per editing session, and only once a link uses
// the table).
//
// Key tables can be read ahead of any link (ReadAhead), quietly and two at a time; a link that
// asks for one still being read waits for it with progress (Prefetch), and a read no longer wanted
// stops.
//
//   KeyTables key_tables({.warn = log, .notice = message_bar});
//   key_tables.Refresh(project, layers_in_tree_order);   // again when layers or relations change
//   host::Ref<map::Table> birds = key_tables.TableOf(birds_layer);
//   for (auto& rel : key_tables.Relationships()) ...;
#pragma once

#include <QPointer>
#include <QString>
#include <QVariant>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/geodatabase.h"
#include "host/ref.h"
#include "platform/data/key_columns.h"
#include "platform/map/relationship.h"
#include "platform/map/table.h"

class QObject;
class QTimer;
class QgsProject;
class QgsVectorLayer;

namespace tolvane::qgis {

class KeyTables;

// A relationship class over key tables; brings them up to date before each query.
class Relationship final : public virtual host::IRelationshipClass, public virtual host::IDataset {
 public:
  Relationship(KeyTables& key_tables, map::RelationshipSpec definition,
               std::vector<std::string> keys);
  std::string Name() const override { return Current().Name(); }
  host::Ref<host::IObjectClass> OriginClass() const override { return Current().OriginClass(); }
  host::Ref<host::IObjectClass> DestinationClass() const override {
    return Current().DestinationClass();
  }
  host::Cardinality GetCardinality() const override { return Current().GetCardinality(); }
  host::Ref<host::ISet> GetObjectsRelatedToObjectSet(const host::Ref<host::ISet>& objects) override;
  const map::RelationshipSpec& Definition() const { return Current().Definition(); }
  // The key tables' keys: origin, destination and, for many-to-many, mapping.
  const std::vector<std::string>& Keys() const noexcept { return keys_; }

 private:
  // The class over the tables as they are now (a table read again is a new object).
  map::RelationshipClass& Current() const;

  KeyTables& key_tables_;
  std::vector<std::string> keys_;
  mutable std::unique_ptr<map::RelationshipClass> rel_;
};

class KeyTables {
 public:
  struct Listener {
    // Problems met while reading (a dataset that cannot be read, a relation whose field is
    // missing): skipped, and told here.
    std::function<void(const std::string&)> warn;
    // What a user of the map should know now (unsaved edits left out): one line.
    std::function<void(const std::string&)> notice;
    // A line told through notice no longer holds (editing stopped): the same text.
    std::function<void(const std::string&)> notice_over;
    // Reading key tables in the background: what is read and how far (0 .. 100); -1 when done.
    std::function<void(const std::string& what, int percent)> progress;
    // Reading ahead (see ReadAhead) is over: what was read, and how long it took. One line.
    std::function<void(const std::string&)> read_ahead;
  };
  explicit KeyTables(Listener listener);
  ~KeyTables();
  KeyTables(const KeyTables&) = delete;
  KeyTables& operator=(const KeyTables&) = delete;

  // Reads the datasets of layers not met before and the project's relations. A relationship
  // class that would need a key field a table already handed out lacks is skipped (warned).
  void Refresh(QgsProject* project, const std::vector<QgsVectorLayer*>& layers);
  // The key table of the layer as it is now (made on first request; the same object for layers
  // over one table until the table is read again).
  host::Ref<map::Table> TableOf(QgsVectorLayer* layer);
  // The table's rows read from its layer once, and kept up to date with its edits.
  void Fill(const host::Ref<map::Table>& table);
  // Every relationship class: the datasets' (in the order of their first layer, each in GDAL's
  // order), then the project's relations.
  const std::vector<host::Ref<Relationship>>& Relationships() const noexcept { return rels_; }
  // The project layer a key table was made for; null when the table is only in a dataset.
  QgsVectorLayer* LayerOf(const map::Table* table) const;
  // Where a table's rows come from, for adding it to the project: provider key and data source.
  std::pair<QString, QString> SourceOf(const map::Table* table) const;

  // Starts reading, on threads of their own, the key tables of every relationship class whose
  // origin is the layer's table (through GDAL; the others are read through QGIS when first used).
  // Reads already under way for them are now shown through progress.
  void Prefetch(QgsVectorLayer* origin);
  // Reads ahead, quietly (no progress, no notice) and two tables at a time, the key tables of the
  // relationship classes from a layer with shapes in `layers` to a table named in `destinations`
  // (any case), class by class: destination, mapping table, origin. Reads no longer wanted by
  // those layers stop. Only tables GDAL reads directly are read ahead; then the classes build
  // their indexes.
  void ReadAhead(const std::vector<QgsVectorLayer*>& layers,
                 const std::set<std::string>& destinations);
  // Stops every read under way or waiting (the project closes, the plugin goes): nothing of them
  // is kept; a table is read when next used. A WhenRead waiting is dropped.
  void CancelReads();
  // A link waits for a read Prefetch started that is not yet taken in: using its tables now
  // would hold QGIS's GUI thread until the thread is done.
  bool Reading() const;
  // Runs `then` on the GUI thread once nothing is Reading (at once if nothing is); a later call
  // takes the place of one still waiting.
  void WhenRead(std::function<void()> then);

  // Runs on each reading thread before it reads, told whether it reads ahead (tests hold a read
  // with it).
  std::function<void(bool ahead)> before_read;

  // The key table behind a key, up to date; read first when fill is set.
  host::Ref<map::Table> Current(const std::string& key, bool fill);

 private:
  struct Entry;
  struct Edit;
  struct Job;
  Entry& EntryFor(const std::string& key);
  Entry* Find(const std::string& key);
  Entry* EntryOf(const map::Table* table) const;
  void Make(Entry& e);
  void Adopt(Entry& e, QgsVectorLayer* layer);
  void Watch(QgsVectorLayer* layer);
  void TellEditsLeftOut(const QgsVectorLayer& layer);
  std::string KeyOf(const QgsVectorLayer& layer) const;
  void Sync(Entry& e);
  void FirstRead(Entry& e);
  void ReadAll(Entry& e);
  void ReadThroughProvider(Entry& e, host::Ref<map::Table> table);
  void Store(const data::KeyTable& keys, Entry& e, host::Ref<map::Table> table);
  void Filled(Entry& e, host::Ref<map::Table> table);
  data::KeyRequest Request(const Entry& e) const;
  static void SetGdalSource(Entry& e, const QgsVectorLayer* layer);
  static void SetGdalSource(Entry& e, const std::string& path, const std::string& table);
  void WarmRelationships();
  void StartJob(Entry& e, bool quiet);
  void StopJob(Entry& e);
  // A read ahead the user now waits for: read again beside it at the user's priority unless it
  // is well on and keeps moving.
  void Overtake(Entry& e, bool now);
  // Cancelled; let go of once its thread has ended, without waiting for it here.
  void Retire(std::unique_ptr<Job> job);
  // Of a read and the read ahead it overtook, the first to end with the table becomes the job;
  // the other is retired once either has ended (at once when ending: the job is waited for next).
  void KeepFirstEnded(Entry& e, bool ending);
  void EnsurePolling();
  void Poll();
  void Finish(Entry& e);
  // Takes the reading line off the bar, if it is there.
  void EndProgress();
  void Apply(Entry& e);
  host::Ref<map::Table> EmptyTable(const Entry& e) const;
  struct Pending;
  void ReadDataset(const std::string& path, std::vector<Pending>& pending);
  void ReadProjectRelations(QgsProject* project, std::vector<Pending>& pending);

  Listener listener_;
  std::unique_ptr<QObject> context_;  // of the layers' signal connections
  QTimer* poll_ = nullptr;            // progress of the reads, a child of context_
  bool announced_ = false;            // progress is being shown
  std::function<void()> when_read_;
  // Read ahead, in this order; and what the read-ahead has done since it started.
  std::vector<std::string> ahead_;
  std::set<std::string> ahead_keys_;  // every key the read-ahead wants, read or not
  std::set<const Relationship*> warmed_;
  bool warming_ = false;  // queries made only to build indexes: no table counts as used
  struct AheadTally {
    bool on = false;
    std::chrono::steady_clock::time_point started;
    std::string names;
    size_t rows = 0;
  } tally_;
  std::map<std::string, std::unique_ptr<Entry>> entries_;
  std::vector<Entry*> order_;
  std::map<const map::Table*, Entry*> by_table_;
  std::set<std::string> datasets_read_;
  std::set<std::string> relations_read_;
  // The entry each watched layer belongs to (its data source may change later).
  std::map<const QgsVectorLayer*, std::string> layer_keys_;
  std::vector<host::Ref<Relationship>> rels_;
  std::vector<std::unique_ptr<Job>> retired_;  // cancelled, their threads not yet ended
};

// The key of a layer's table: "ogr:<dataset path>|<table name, lower case>" for a GDAL dataset,
// "layer:<id>" for anything else.
std::string TableKey(const QgsVectorLayer& layer);

}  // namespace tolvane::qgis
