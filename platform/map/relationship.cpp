#include "platform/map/relationship.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "host/error.h"
#include "platform/map/selection.h"

namespace tolvane::map {

namespace {

bool IsNumeric(FieldType t) {
  return t == FieldType::kObjectId || t == FieldType::kInteger || t == FieldType::kDouble;
}

std::optional<int64_t> IntegerKey(const Table& t, size_t row, int32_t field) {
  if (auto i = t.IntegerAt(row, field)) return i;
  if (auto d = t.RealAt(row, field)) {
    if (std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) < 9.2e18)
      return static_cast<int64_t>(*d);
  }
  return std::nullopt;
}

std::optional<std::string> TextKey(const Table& t, size_t row, int32_t field) {
  if (auto s = t.TextAt(row, field)) return std::string(*s);
  if (t.IsNull(row, field)) return std::nullopt;
  return t.ValueAt(row, field).ToString();
}

}  // namespace

// ---- KeyIndex

void KeyIndex::CatchUp() {
  const Table& t = *table_;
  const size_t n = t.Size();
  if (indexed_ == n) return;
  next_.resize(n, -1);
  if (mode_ == Mode::kNumber) {
    int_heads_.reserve(n);
  } else {
    text_heads_.reserve(n);
  }
  for (size_t r = indexed_; r < n; ++r) {
    const auto row = static_cast<int32_t>(r);
    if (mode_ == Mode::kNumber) {
      auto key = IntegerKey(t, r, field_);
      if (!key) continue;
      auto [it, fresh] = int_heads_.try_emplace(*key, row);
      if (!fresh) {
        next_[r] = it->second;
        it->second = row;
      }
    } else {
      auto key = TextKey(t, r, field_);
      if (!key) continue;
      auto [it, fresh] = text_heads_.try_emplace(std::move(*key), row);
      if (!fresh) {
        next_[r] = it->second;
        it->second = row;
      }
    }
  }
  indexed_ = n;
}

int32_t KeyIndex::Head(const Table& from, size_t from_row, int32_t from_field) const {
  if (mode_ == Mode::kNumber) {
    auto key = IntegerKey(from, from_row, from_field);
    if (!key) return -1;
    auto it = int_heads_.find(*key);
    return it == int_heads_.end() ? -1 : it->second;
  }
  auto key = TextKey(from, from_row, from_field);
  if (!key) return -1;
  auto it = text_heads_.find(*key);
  return it == text_heads_.end() ? -1 : it->second;
}

void KeyIndex::Collect(const Table& from, size_t from_row, int32_t from_field,
                       std::vector<size_t>& out, std::vector<bool>& seen) const {
  int32_t r = Head(from, from_row, from_field);
  if (r < 0 || seen[static_cast<size_t>(r)]) return;
  seen[static_cast<size_t>(r)] = true;
  for (; r >= 0; r = next_[static_cast<size_t>(r)]) out.push_back(static_cast<size_t>(r));
}

// ---- RelationshipClass

RelationshipClass::RelationshipClass(RelationshipSpec spec) : spec_(std::move(spec)) {
  const std::string where =
      "relationship class " + (spec_.name.empty() ? std::string("(no name)") : spec_.name);
  if (spec_.name.empty()) Fail(where, "a relationship class needs a name");
  if (!spec_.origin) Fail(where, "no origin class");
  if (!spec_.destination) Fail(where, "no destination class");
  const int card = static_cast<int>(spec_.cardinality);
  if (card < 1 || card > 3) Fail(where, "cardinality code " + std::to_string(card));
  const bool many = spec_.cardinality == host::Cardinality::kManyToMany;
  if (many && !spec_.mapping) Fail(where, "a many-to-many relationship needs a mapping table");
  if (!many && spec_.mapping) Fail(where, "only a many-to-many relationship has a mapping table");

  auto key = [&](const Table& t, const std::string& name, const char* role) {
    if (name.empty()) Fail(where, std::string("no ") + role + " given");
    int32_t k = t.FindField(name);
    if (k < 0)
      Fail(where, std::string(role) + " '" + name + "' is not a field of " + t.DatasetName());
    if (t.TypeOf(k) == FieldType::kGeometry)
      Fail(where, std::string(role) + " '" + name + "' is a shape field");
    return k;
  };
  auto mode = [](const Table& a, int32_t fa, const Table& b, int32_t fb) {
    return IsNumeric(a.TypeOf(fa)) && IsNumeric(b.TypeOf(fb)) ? KeyIndex::Mode::kNumber
                                                              : KeyIndex::Mode::kText;
  };
  const Table& o = *spec_.origin;
  const Table& d = *spec_.destination;
  origin_key_ = key(o, spec_.origin_key, "origin key");
  destination_key_ = key(d, spec_.destination_key, "destination key");
  if (!many) {
    auto m = mode(o, origin_key_, d, destination_key_);
    forward_.push_back({origin_key_, KeyIndex(spec_.destination.Shared(), destination_key_, m)});
    backward_.push_back({destination_key_, KeyIndex(spec_.origin.Shared(), origin_key_, m)});
    return;
  }
  const Table& map = *spec_.mapping;
  const int32_t mo = key(map, spec_.mapping_origin_key, "mapping origin key");
  const int32_t md = key(map, spec_.mapping_destination_key, "mapping destination key");
  auto m_o = mode(o, origin_key_, map, mo);
  auto m_d = mode(d, destination_key_, map, md);
  forward_.push_back({origin_key_, KeyIndex(spec_.mapping.Shared(), mo, m_o)});
  forward_.push_back({md, KeyIndex(spec_.destination.Shared(), destination_key_, m_d)});
  backward_.push_back({destination_key_, KeyIndex(spec_.mapping.Shared(), md, m_d)});
  backward_.push_back({mo, KeyIndex(spec_.origin.Shared(), origin_key_, m_o)});
}

std::vector<size_t> RelationshipClass::Walk(const Table& from, const std::vector<size_t>& rows,
                                            Step& step) {
  step.index.CatchUp();
  std::vector<bool> seen(step.index.TableRef()->Size(), false);
  std::vector<size_t> out;
  for (size_t r : rows) step.index.Collect(from, r, step.from_field, out, seen);
  return out;
}

std::vector<size_t> RelationshipClass::RelatedRows(const std::vector<size_t>& rows,
                                                   bool from_origin) {
  auto& path = from_origin ? forward_ : backward_;
  const Table* from = from_origin ? spec_.origin.Get() : spec_.destination.Get();
  std::vector<size_t> current = rows;
  for (Step& step : path) {
    current = Walk(*from, current, step);
    from = step.index.TableRef().get();
  }
  // Each key group is taken once, so the last step yields every row once.
  std::sort(current.begin(), current.end());
  return current;
}

host::Ref<host::ISet> RelationshipClass::GetObjectsRelatedToObjectSet(
    const host::Ref<host::ISet>& objects) {
  const std::string where = "GetObjectsRelatedToObjectSet of " + spec_.name;
  if (!objects) throw host::Error::ObjectNotSet(where);

  Table* table = nullptr;
  std::vector<size_t> rows;
  auto take = [&](Table* owner, size_t row) {
    if (owner != spec_.origin.Get() && owner != spec_.destination.Get())
      Fail(where, "a row of " + owner->DatasetName() + ", which is neither its origin " +
                      spec_.origin->DatasetName() + " nor its destination " +
                      spec_.destination->DatasetName());
    if (table && table != owner) Fail(where, "the set holds rows of both ends");
    table = owner;
    rows.push_back(row);
  };
  auto take_object = [&](const host::Ref<host::Object>& item) {
    if (auto* row = dynamic_cast<const Row*>(item.Get()))
      return take(row->Owner().get(), row->Index());
    auto foreign = host::As<host::IRow>(item);  // Error 13 for what is no row
    if (!foreign) Fail(where, "the set holds an empty object");
    auto owner = std::dynamic_pointer_cast<Table>(foreign->Table().Shared());
    auto index = owner ? owner->RowOf(foreign->OID()) : std::nullopt;
    if (!index) Fail(where, "a row that belongs to no table of this workspace");
    take(owner.get(), *index);
  };

  if (auto* set = dynamic_cast<const ObjectSet*>(objects.Get())) {
    if (set->IsRowsOfOneTable() && set->RowTable()) {
      for (size_t r : set->RowIndices()) take(set->RowTable().Get(), r);
    } else {
      for (const auto& item : set->Items()) take_object(item);
    }
  } else {
    objects->Reset();
    while (auto item = objects->Next()) take_object(item);
  }
  if (!table) return host::MakeRef<ObjectSet>();
  const bool from_origin = table == spec_.origin.Get();
  auto related = RelatedRows(rows, from_origin);
  return host::MakeRef<ObjectSet>(from_origin ? spec_.destination : spec_.origin,
                                  std::move(related));
}

}  // namespace tolvane::map
