// Relationship classes: which rows of one class relate to which rows of another.
//
// One-to-one and one-to-many: origin_key (the origin's primary key) matches destination_key (the
// foreign key, which lives in the destination). Many-to-many: a mapping table holds pairs,
// mapping_origin_key matching origin_key and mapping_destination_key matching destination_key (the
// destination's primary key). Keys are integer or text fields: two integer fields compare as
// integers, anything else compares the text exactly (an integer as its decimal digits).
//
//   auto rel = ws->CreateRelationshipClass({.name = "BIOREL", .origin = birds,
//       .destination = biofile, .cardinality = host::Cardinality::kOneToMany,
//       .origin_key = "RARNUM", .destination_key = "rarnum"});
//
// The related-objects query is one pass over the given rows with hash indexes over the key fields,
// built on first use and caught up with rows added since.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/carto.h"
#include "host/geodatabase.h"
#include "platform/map/table.h"

namespace tolvane::map {

struct RelationshipSpec {
  std::string name;
  host::Ref<Table> origin{};
  host::Ref<Table> destination{};
  host::Cardinality cardinality = host::Cardinality::kOneToMany;
  std::string origin_key{};
  std::string destination_key{};
  // Many-to-many only.
  host::Ref<Table> mapping{};
  std::string mapping_origin_key{};
  std::string mapping_destination_key{};
};

// Rows of one table grouped by the value of one key field.
class KeyIndex {
 public:
  enum class Mode { kNumber, kText };
  KeyIndex(std::shared_ptr<Table> table, int32_t field, Mode mode)
      : table_(std::move(table)), field_(field), mode_(mode) {}

  // Indexes the rows added since the last call.
  void CatchUp();
  // Appends the rows whose key equals the key of row from_row of from (read in this index's mode)
  // to out, unless that key was met before in this query: seen, sized to the table's rows, marks
  // the groups already taken.
  void Collect(const Table& from, size_t from_row, int32_t from_field, std::vector<size_t>& out,
               std::vector<bool>& seen) const;
  const std::shared_ptr<Table>& TableRef() const noexcept { return table_; }

 private:
  int32_t Head(const Table& from, size_t from_row, int32_t from_field) const;
  // Integer keys: a direct table over the key range when the keys are dense, open addressing
  // otherwise; both hold the last row of each key, whose chain runs on through next_.
  void PlanIntegers();
  bool InsertInteger(int64_t key, int32_t row);
  // Position of the key in heads_; -1 when absent.
  int32_t FindInteger(int64_t key) const;
  // Direct table: where key sits past base_; out of range below base_.
  uint64_t Offset(int64_t key) const;
  void GrowHash();
  // The rows indexed so far, grouped by key position in one array, so a key's rows are read
  // together instead of one chain step at a time.
  void Snapshot();

  std::shared_ptr<Table> table_;
  int32_t field_;
  Mode mode_;
  size_t indexed_ = 0;
  bool direct_ = false;
  int64_t base_ = 0;                // direct: key of heads_[0]
  std::vector<int32_t> heads_;      // -1: no row
  std::vector<int64_t> hash_keys_;  // open addressing, beside heads_
  size_t hash_used_ = 0;
  std::unordered_map<std::string, int32_t> text_heads_;
  std::vector<int32_t> next_;  // per row: the next row with the same key, -1 at the end
  // Snapshot of the integer index: rows below grouped_ by key position, order_[start_[p] ..
  // start_[p + 1]); rows added since are reached through the chains, which run newest first.
  size_t grouped_ = 0;
  std::vector<int32_t> start_;
  std::vector<int32_t> order_;
};

class RelationshipClass final : public virtual host::IRelationshipClass,
                                public virtual host::IDataset {
 public:
  // host::Error naming the relationship class when a table or key field is missing or unsuitable.
  explicit RelationshipClass(RelationshipSpec def);

  std::string Name() const override { return spec_.name; }
  host::Ref<host::IObjectClass> OriginClass() const override { return spec_.origin; }
  host::Ref<host::IObjectClass> DestinationClass() const override { return spec_.destination; }
  host::Cardinality GetCardinality() const override { return spec_.cardinality; }
  // Rows of the origin give the related destination rows, rows of the destination the related
  // origin rows (when both ends are one class, the rows count as origin rows). The result holds
  // rows of one table, ascending by identifier, each once. Rows of another class, a mix of both
  // ends, or objects that are not rows raise host::Error.
  host::Ref<host::ISet> GetObjectsRelatedToObjectSet(const host::Ref<host::ISet>& objects) override;

  const RelationshipSpec& Definition() const noexcept { return spec_; }
  // Plain form of the query: row indices of one end in, ascending row indices of the other out.
  std::vector<size_t> RelatedRows(const std::vector<size_t>& rows, bool from_origin);

 private:
  struct Step {
    int32_t from_field;
    KeyIndex index;
  };
  static std::vector<size_t> Walk(const Table& from, const std::vector<size_t>& rows, Step& step);

  RelationshipSpec spec_;
  int32_t origin_key_ = -1;
  int32_t destination_key_ = -1;
  // Origin to destination: one step, or two through the mapping table; and the reverse path.
  std::vector<Step> forward_;
  std::vector<Step> backward_;
};

// An enumeration over a fixed list of relationship classes.
class EnumRelationshipClass final : public virtual host::IEnumRelationshipClass {
 public:
  explicit EnumRelationshipClass(std::vector<host::Ref<host::IRelationshipClass>> items)
      : items_(std::move(items)) {}
  host::Ref<host::IRelationshipClass> Next() override {
    return position_ < items_.size() ? items_[position_++] : nullptr;
  }
  void Reset() override { position_ = 0; }
  size_t Size() const noexcept { return items_.size(); }

 private:
  std::vector<host::Ref<host::IRelationshipClass>> items_;
  size_t position_ = 0;
};

// The role filter of IMap::RelationshipClasses, for every host that keeps its relationship classes
// in a list of its own (role codes host::kRoleAny, kRoleOrigin, kRoleDestination).
//
//   return RelationshipClassesInRole(all_in_stable_order, table, role, "IMap.RelationshipClasses");

// Error 5 for another role code, error 91 for an empty class; both name where.
void CheckRoleQuery(const host::Ref<host::IObjectClass>& object_class, int32_t role,
                    const std::string& where);
// Whether the table takes the role in the relationship class.
bool TakesRole(const RelationshipSpec& definition, const Table* table, int32_t role);

// The candidates, in their order, in which object_class takes the role; an empty Ref when none.
template <class Rel>
host::Ref<host::IEnumRelationshipClass> RelationshipClassesInRole(
    const std::vector<host::Ref<Rel>>& candidates,
    const host::Ref<host::IObjectClass>& object_class, int32_t role, const std::string& where) {
  CheckRoleQuery(object_class, role, where);
  const auto* table = dynamic_cast<const Table*>(object_class.Get());
  std::vector<host::Ref<host::IRelationshipClass>> found;
  for (const auto& rel : candidates)
    if (TakesRole(rel->Definition(), table, role)) found.emplace_back(rel);
  if (found.empty()) return {};
  return host::MakeRef<EnumRelationshipClass>(std::move(found));
}

}  // namespace tolvane::map
