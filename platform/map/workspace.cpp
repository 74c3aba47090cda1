/*
 * Creates and holds a workspace's tables, feature classes and relationship classes, each kind in
 * its own list in creation order. Every create call first checks the new name against its own list
 * (tables and feature classes share one, relationship classes have another) and fails through Fail
 * on a clash. It then builds the object, using the workspace's identifier field unless the call
 * names one, and appends it. Tables and feature classes get weak_from_this() as their link back,
 * which is empty unless the workspace is owned by a shared_ptr, as Create makes it.
 */
#include "platform/map/workspace.h"

namespace tolvane::map {

std::shared_ptr<Workspace> Workspace::Create(std::string name, std::string oid_field) {
  return std::make_shared<Workspace>(std::move(name), std::move(oid_field));
}

// An empty oid_field falls back to "OBJECTID", so Create("x", "") and Create("x") give the same
// identifier field.
Workspace::Workspace(std::string name, std::string oid_field)
    : name_(std::move(name)), oid_field_(oid_field.empty() ? "OBJECTID" : std::move(oid_field)) {}

// A relationship class may share its name with a table (a GeoPackage one is named after its
// mapping table), so tables and relationship classes each have their own names.
void Workspace::CheckNewName(const std::string& name, bool relationship) const {
  // The lookups compare names exactly, so "Biofile" and "biofile" can both exist; a relationship
  // class may reuse a table's name.
  if (relationship ? static_cast<bool>(FindRelationshipClass(name))
                   : static_cast<bool>(FindTable(name)))
    Fail("workspace " + name_, std::string(relationship ? "a relationship class" : "a table") +
                                   " named '" + name + "' exists already");
}

host::Ref<Table> Workspace::CreateTable(std::string name, const std::vector<FieldSpec>& fields,
                                        std::string oid_field) {
  CheckNewName(name, false);
  // Any kGeometry field fails the call before the table is made, so the name stays free for a
  // later CreateFeatureClass.
  for (const auto& f : fields)
    if (f.type == kGeometry)
      Fail("workspace " + name_, "table '" + name + "' has a shape field: make a feature class");
  auto t = std::make_shared<Table>(std::move(name), fields,
                                   oid_field.empty() ? oid_field_ : std::move(oid_field),
                                   weak_from_this());
  tables_.push_back(t);
  return t;
}

host::Ref<FeatureClass> Workspace::CreateFeatureClass(std::string name,
                                                      const std::vector<FieldSpec>& fields,
                                                      std::string oid_field,
                                                      std::string shape_field) {
  CheckNewName(name, false);
  auto fc = std::make_shared<FeatureClass>(std::move(name), fields,
                                           oid_field.empty() ? oid_field_ : std::move(oid_field),
                                           std::move(shape_field), weak_from_this());
  tables_.push_back(fc);
  return fc;
}

host::Ref<RelationshipClass> Workspace::CreateRelationshipClass(RelationshipSpec def) {
  CheckNewName(def.name, true);
  // Each of the three table references that is set must come from this workspace; an empty one,
  // such as the mapping of a class without a mapping table, is passed over.
  for (const auto* t : {&def.origin, &def.destination, &def.mapping})
    if (*t && (*t)->OwningWorkspace().get() != this)
      Fail("relationship class " + def.name,
           "table " + (*t)->DatasetName() + " belongs to another workspace than " + name_);
  auto rel = std::make_shared<RelationshipClass>(std::move(def));
  relationships_.push_back(rel);
  return rel;
}

host::Ref<Table> Workspace::FindTable(std::string_view name) const {
  // A linear scan in creation order; CheckNewName keeps names unique per list, so the first match
  // is the only one.
  for (const auto& t : tables_)
    if (t->DatasetName() == name) return t;
  return nullptr;
}

host::Ref<RelationshipClass> Workspace::FindRelationshipClass(std::string_view name) const {
  for (const auto& r : relationships_)
    if (r->Name() == name) return r;
  return nullptr;
}

}  // namespace tolvane::map
