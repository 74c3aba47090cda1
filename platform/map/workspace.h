// A workspace: one dataset with its tables, feature classes and relationship classes, in the
// order they were created.
//
//   auto ws = Workspace::Create("atlas");              // identifier field OBJECTID
//   auto gpkg = Workspace::Create("birds.gpkg", "fid");
//   auto t = ws->CreateTable("biofile", {{"rarnum", kInteger}});
//   auto fc = ws->CreateFeatureClass("BIRDS", {{"RARNUM", kInteger}});
//   auto rel = ws->CreateRelationshipClass({...});
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/ref.h"
#include "platform/map/relationship.h"
#include "platform/map/table.h"

namespace tolvane::map {

class Workspace final : public std::enable_shared_from_this<Workspace> {
 public:
  // oid_field names the identifier field of its tables unless a table names its own.
  static std::shared_ptr<Workspace> Create(std::string name, std::string oid_field = "OBJECTID");
  Workspace(std::string name, std::string oid_field);  // use Create

  const std::string& Name() const noexcept { return name_; }
  const std::string& OidFieldName() const noexcept { return oid_field_; }

  // host::Error when a table of that name exists (exact comparison) or the fields are bad.
  host::Ref<Table> CreateTable(std::string name, const std::vector<FieldSpec>& fields,
                               std::string oid_field = "");
  host::Ref<FeatureClass> CreateFeatureClass(std::string name, const std::vector<FieldSpec>& fields,
                                             std::string oid_field = "",
                                             std::string shape_field = "Shape");
  host::Ref<RelationshipClass> CreateRelationshipClass(RelationshipSpec def);

  // Tables and feature classes in creation order.
  const std::vector<host::Ref<Table>>& Tables() const noexcept { return tables_; }
  const std::vector<host::Ref<RelationshipClass>>& RelationshipClasses() const noexcept {
    return relationships_;
  }
  // By exact name; null when absent.
  host::Ref<Table> FindTable(std::string_view name) const;
  host::Ref<RelationshipClass> FindRelationshipClass(std::string_view name) const;

 private:
  void CheckNewName(const std::string& name, bool relationship) const;

  std::string name_;
  std::string oid_field_;
  std::vector<host::Ref<Table>> tables_;
  std::vector<host::Ref<RelationshipClass>> relationships_;
};

}  // namespace tolvane::map
