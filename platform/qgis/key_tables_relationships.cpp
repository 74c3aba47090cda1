// Relationship classes over key tables: found in the layers' datasets and the project's relations.
#include "platform/qgis/key_tables.h"

#include <qgsproject.h>
#include <qgsrelationmanager.h>

#include "host/error.h"
#include "platform/data/relationship_definitions.h"
#include "platform/qgis/key_tables_internal.h"
#include "platform/text/text.h"

namespace tolvane::qgis {

using namespace key_tables_internal;

using text::Lower;

// keys holds the entry keys of the origin, the destination and, for a mapping, the mapping table,
// in that order.
Relationship::Relationship(KeyTables& key_tables, map::RelationshipSpec definition,
                           std::vector<std::string> keys)
    : key_tables_(key_tables),
      keys_(std::move(keys)),
      rel_(std::make_unique<map::RelationshipClass>(std::move(definition))) {}

// Rebuilds the class whenever KeyTables now holds a different table for any end than the
// definition does, as after a reread that makes a new table; with two keys the mapping is never
// compared or replaced.
map::RelationshipClass& Relationship::Current() const {
  const auto& def = rel_->Definition();
  host::Ref<map::Table> now[3];
  bool changed = false;
  const host::Ref<map::Table>* was[3] = {&def.origin, &def.destination, &def.mapping};
  for (size_t i = 0; i < keys_.size(); ++i) {
    now[i] = key_tables_.Current(keys_[i], false);
    changed |= now[i].Get() != was[i]->Get();
  }
  if (changed) {
    map::RelationshipSpec spec = def;
    spec.origin = now[0];
    spec.destination = now[1];
    if (keys_.size() > 2) spec.mapping = now[2];
    rel_ = std::make_unique<map::RelationshipClass>(std::move(spec));
  }
  return *rel_;
}

host::Ref<host::ISet> Relationship::GetObjectsRelatedToObjectSet(
    const host::Ref<host::ISet>& objects) {
  // Every end goes through KeyTables::Current with true before Current() checks, with false,
  // whether a table changed.
  for (const std::string& key : keys_) key_tables_.Current(key, true);
  return Current().GetObjectsRelatedToObjectSet(objects);
}

// Gathers candidate classes from each new layer's dataset and from the project's relations, then
// makes them in two passes.
void KeyTables::Refresh(QgsProject* project, const std::vector<QgsVectorLayer*>& layers) {
  std::vector<Pending> pending;
  for (QgsVectorLayer* layer : layers) {
    Watch(layer);
    Entry& e = EntryFor(KeyOf(*layer));
    // A layer already adopted is skipped; fresh is taken before Adopt so a dataset is read only
    // for a table not yet made, and datasets_read_ keeps each path to one read.
    if (e.layer) continue;
    const bool fresh = !e.table;
    Adopt(e, layer);
    if (!fresh) continue;
    const auto path = OgrTable(*layer).first;
    if (!path.empty() && datasets_read_.insert(path).second) ReadDataset(path, pending);
  }
  if (project) ReadProjectRelations(project, pending);

  // Every key a new class needs goes onto its tables before any table is made.
  std::vector<bool> usable(pending.size(), true);
  // First pass: every field a class needs is added to its tables' keys before any table is made. A
  // table already made cannot take a new field, so that class is skipped with a warning; the &&
  // chain stops at the first failure.
  for (size_t i = 0; i < pending.size(); ++i) {
    Pending& p = pending[i];
    auto need = [&](const std::string& key, const std::string& field) {
      Entry* e = Find(key);
      if (!e) return false;
      if (e->HasKey(field)) return true;
      if (e->table) {
        listener_.warn(p.where + ": skipped; reopen the project to use it (table '" + e->name +
                       "' is in use without its field '" + field + "')");
        return false;
      }
      e->keys.push_back(field);
      return true;
    };
    const auto& s = p.definition;
    usable[i] = need(p.origin, s.origin_key) && need(p.destination, s.destination_key) &&
                (p.mapping.empty() || (need(p.mapping, s.mapping_origin_key) &&
                                       need(p.mapping, s.mapping_destination_key)));
  }
  // Second pass: each table is made once and shared by every class that names it.
  for (size_t i = 0; i < pending.size(); ++i) {
    if (!usable[i]) continue;
    Pending& p = pending[i];
    try {
      auto table = [&](const std::string& key) {
        // Never null here: need returned false for a missing entry, so that class is not usable.
        Entry& e = *Find(key);
        if (!e.table) Make(e);
        return e.table;
      };
      p.definition.origin = table(p.origin);
      p.definition.destination = table(p.destination);
      std::vector<std::string> keys{p.origin, p.destination};
      if (!p.mapping.empty()) {
        p.definition.mapping = table(p.mapping);
        keys.push_back(p.mapping);
      }
      rels_.push_back(host::MakeRef<Relationship>(*this, std::move(p.definition), std::move(keys)));
    } catch (const host::Error& e) {
      listener_.warn(p.where + ": " + e.Description());
    }
  }
}

void KeyTables::ReadDataset(const std::string& path, std::vector<Pending>& pending) {
  data::DatasetDefinitions stored;
  try {
    stored = data::ReadDatasetDefinitions(path);
  } catch (const host::Error& e) {
    listener_.warn(e.Description());
    return;
  }
  // Example: path /d/a.gdb and table Parcels give "ogr:/d/a.gdb|parcels".
  auto key_of = [&](const std::string& table) { return "ogr:" + path + "|" + Lower(table); };
  for (const data::StoredTable& t : stored.tables) {
    // An existing entry takes the dataset's identifier field only while its table is not yet made.
    Entry* e = Find(key_of(t.name));
    if (e && !e->table && !t.oid_field.empty()) e->oid_field = t.oid_field;
  }
  // A table the relationship names: a project layer's, else one read on its own.
  auto entry = [&](const std::string& name) -> std::string {
    const std::string key = key_of(name);
    if (Find(key)) return key;
    for (const data::StoredTable& t : stored.tables) {
      if (!SameIgnoringCase(t.name, name)) continue;
      // A table no layer shows gets its own entry, opened through the ogr provider with a
      // layername URI and read directly by GDAL where SetGdalSource allows.
      Entry& e = EntryFor(key);
      e.provider = QStringLiteral("ogr");
      e.uri = QString::fromStdString(path) + QStringLiteral("|layername=") +
              QString::fromStdString(t.name);
      e.name = t.name;
      if (!t.oid_field.empty()) e.oid_field = t.oid_field;
      e.spatial = t.has_shape;
      SetGdalSource(e, path, t.name);
      return key;
    }
    return {};
  };
  for (const data::RelationshipDefinition& def : stored.relationships) {
    Pending p;
    p.where = path + ": relationship class '" + def.name + "'";
    p.origin = entry(def.origin);
    p.destination = entry(def.destination);
    const bool many = def.cardinality == host::Cardinality::kManyToMany;
    // Only a many-to-many class has a mapping table.
    if (many) p.mapping = entry(def.mapping);
    if (p.origin.empty() || p.destination.empty() || (many && p.mapping.empty())) {
      listener_.warn(p.where + ": skipped; one of its tables is not in the dataset");
      continue;
    }
    p.definition.name = def.name;
    p.definition.cardinality = def.cardinality;
    p.definition.origin_key = def.origin_key;
    p.definition.destination_key = def.destination_key;
    p.definition.mapping_origin_key = def.mapping_origin_key;
    p.definition.mapping_destination_key = def.mapping_destination_key;
    pending.push_back(std::move(p));
  }
}

void KeyTables::ReadProjectRelations(QgsProject* project, std::vector<Pending>& pending) {
  const auto relations = project->relationManager()->relations();
  for (auto it = relations.cbegin(); it != relations.cend(); ++it) {
    const QgsRelation& r = it.value();
    // relations_read_ keeps each relation to one attempt, even a skipped one.
    if (!relations_read_.insert(r.id().toStdString()).second) continue;
    Pending p;
    p.where = "project relation '" + r.name().toStdString() + "'";
    if (!r.isValid() || !r.referencedLayer() || !r.referencingLayer()) {
      listener_.warn(p.where + ": skipped; it is not valid in this project");
      continue;
    }
    const auto pairs = r.fieldPairs();
    if (pairs.size() != 1) {
      listener_.warn(p.where + ": skipped; only single-field keys are supported");
      continue;
    }
    // The referenced layer is the origin and the referencing layer the destination; both must
    // already have entries.
    p.origin = TableKey(*r.referencedLayer());
    p.destination = TableKey(*r.referencingLayer());
    if (!Find(p.origin) || !Find(p.destination)) {
      listener_.warn(p.where + ": skipped; its layers are not in the layer tree");
      continue;
    }
    p.definition.name = r.name().toStdString();
    // A project relation is always taken as one-to-many.
    p.definition.cardinality = host::Cardinality::kOneToMany;
    p.definition.origin_key = pairs[0].referencedField().toStdString();
    p.definition.destination_key = pairs[0].referencingField().toStdString();
    pending.push_back(std::move(p));
  }
}

}  // namespace tolvane::qgis
