/*
 * Finds the rows of one table that relate to given rows of another by matching key fields.
 * RelationshipClass checks its spec and builds a forward and a backward path of Steps. Each Step
 * pairs the field read in the current table with a KeyIndex over the next table: one step, or two
 * through the mapping table for many-to-many. RelatedRows walks a path step by step; Walk catches
 * the index up with added rows, then Collect takes each key group once. KeyIndex chains rows of
 * one key through next_, with heads in a direct array, an open-addressing table or a text map.
 */
#include "platform/map/relationship.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>

#include "host/error.h"
#include "platform/map/huge_pages.h"
#include "platform/map/selection.h"

namespace tolvane::map {

namespace {

bool IsNumeric(FieldType t) {
  return t == FieldType::kObjectId || t == FieldType::kInteger || t == FieldType::kDouble;
}

// A real value counts only when finite, whole and below 9.2e18, so the cast stays in int64 range;
// 2.5 or NaN gives no key.
std::optional<int64_t> IntegerKey(const Table& t, size_t row, int32_t field) {
  if (auto i = t.IntegerAt(row, field)) return i;
  if (auto d = t.RealAt(row, field)) {
    if (std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) < 9.2e18)
      return static_cast<int64_t>(*d);
  }
  return std::nullopt;
}

// Calls fn(row, key) for every row from first on with an integer key, straight over the stored
// column where the field is a read integer one: index building touches every row.
template <typename Fn>
void ForEachIntegerKey(const Table& t, int32_t field, size_t first, Fn&& fn) {
  std::span<const int64_t> values;
  std::span<const uint8_t> nulls;
  // When the field is a stored integer column, rows are read straight from it, and nulls flags the
  // rows without a value.
  if (t.IntegerColumn(field, values, nulls)) {
    for (size_t r = first; r < values.size(); ++r)
      if (!nulls[r]) fn(r, values[r]);
    return;
  }
  const size_t n = t.Size();
  for (size_t r = first; r < n; ++r)
    if (auto key = IntegerKey(t, r, field)) fn(r, *key);
}

// A null gives no key; non-text values are compared by their ToString text.
std::optional<std::string> TextKey(const Table& t, size_t row, int32_t field) {
  if (auto s = t.TextAt(row, field)) return std::string(*s);
  if (t.IsNull(row, field)) return std::nullopt;
  return t.ValueAt(row, field).ToString();
}

}  // namespace

// ---- KeyIndex

namespace {

// Spreads nearby keys across the table so linear probing does not form long runs.
uint64_t Mix(int64_t key) {
  auto x = static_cast<uint64_t>(key);
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

}  // namespace

void KeyIndex::PlanIntegers() {
  const Table& t = *table_;
  // These are replaced by the first key; with no keys, width below stays 0.
  int64_t lo = 0, hi = -1;
  size_t keyed = 0;
  ForEachIntegerKey(t, field_, 0, [&](size_t, int64_t key) {
    if (keyed++ == 0) lo = hi = key;
    lo = std::min(lo, key);
    hi = std::max(hi, key);
  });
  heads_.clear();
  hash_keys_.clear();
  hash_used_ = 0;
  grouped_ = 0;
  // Dense keys (the usual identifiers and resource numbers) index an array directly. The width
  // hi - lo is taken unsigned: it fits there even from INT64_MIN to INT64_MAX.
  const uint64_t width = keyed ? static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) : 0;
  // E.g. keys 100..1099 in 1000 rows: width 999 < 5024, so direct with 1000 slots; keys 0 and 10^9
  // in two rows go to hashing. The 2^31 cap keeps positions within int32.
  direct_ = keyed == 0 || (width < 4 * keyed + 1024 && width < (uint64_t{1} << 31) - 1);
  if (direct_) {
    base_ = lo;
    // With no keys there are no slots, so the first key added later falls outside and CatchUp
    // rebuilds.
    const size_t places = keyed ? static_cast<size_t>(width) + 1 : 0;
    GrowHuge(heads_, places);
    heads_.assign(places, -1);
    return;
  }
  // A power of two at least twice the keys, so masking works and the load starts at half or less;
  // 100 keys give 256.
  size_t capacity = 16;
  while (capacity < 2 * keyed) capacity *= 2;
  GrowHuge(heads_, capacity);
  GrowHuge(hash_keys_, capacity);
  heads_.assign(capacity, -1);
  hash_keys_.assign(capacity, 0);
}

uint64_t KeyIndex::Offset(int64_t key) const {
  // The maximum makes every caller's range check fail.
  if (key < base_) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(key) - static_cast<uint64_t>(base_);
}

void KeyIndex::GrowHash() {
  // Snapshot blocks are indexed by position; with grouped_ at 0, Collect reads every chain in
  // full.
  grouped_ = 0;  // positions move
  std::vector<int64_t> keys = std::move(hash_keys_);
  std::vector<int32_t> heads = std::move(heads_);
  // Doubling keeps the size a power of two for the mask.
  heads_.assign(heads.size() * 2, -1);
  hash_keys_.assign(heads.size() * 2, 0);
  const size_t mask = heads_.size() - 1;
  for (size_t i = 0; i < heads.size(); ++i) {
    if (heads[i] < 0) continue;
    size_t at = Mix(keys[i]) & mask;
    while (heads_[at] >= 0) at = (at + 1) & mask;
    heads_[at] = heads[i];
    hash_keys_[at] = keys[i];
  }
}

bool KeyIndex::InsertInteger(int64_t key, int32_t row) {
  int32_t* head = nullptr;
  if (direct_) {
    const uint64_t at = Offset(key);
    if (at >= heads_.size()) return false;
    head = &heads_[static_cast<size_t>(at)];
  } else {
    // Growing before the insert keeps the load at half or less, so an empty slot always ends a
    // probe.
    if (2 * (hash_used_ + 1) > heads_.size()) GrowHash();
    const size_t mask = heads_.size() - 1;
    size_t at = Mix(key) & mask;
    while (heads_[at] >= 0 && hash_keys_[at] != key) at = (at + 1) & mask;
    if (heads_[at] < 0) {
      hash_keys_[at] = key;
      ++hash_used_;
    }
    head = &heads_[at];
  }
  // The new row becomes the head; rows are added in ascending order, so each chain runs from high
  // rows to low.
  next_[static_cast<size_t>(row)] = *head;
  *head = row;
  return true;
}

int32_t KeyIndex::FindInteger(int64_t key) const {
  if (direct_) {
    const uint64_t at = Offset(key);
    // The position is returned even when its head is -1; callers treat that as no rows.
    return at < heads_.size() ? static_cast<int32_t>(at) : -1;
  }
  if (heads_.empty()) return -1;
  const size_t mask = heads_.size() - 1;
  for (size_t at = Mix(key) & mask;; at = (at + 1) & mask) {
    if (heads_[at] < 0) return -1;
    if (hash_keys_[at] == key) return static_cast<int32_t>(at);
  }
}

// Counting sort by position: counts go to start_[p + 1] and become prefix sums, e.g. counts 2, 0,
// 3 give 0, 2, 2, 5; order_ then takes each chain in turn.
void KeyIndex::Snapshot() {
  GrowHuge(start_, heads_.size() + 1);
  start_.assign(heads_.size() + 1, 0);
  for (size_t p = 0; p < heads_.size(); ++p)
    for (int32_t r = heads_[p]; r >= 0; r = next_[static_cast<size_t>(r)]) ++start_[p + 1];
  for (size_t p = 0; p < heads_.size(); ++p) start_[p + 1] += start_[p];
  GrowHuge(order_, static_cast<size_t>(start_.back()));
  order_.resize(static_cast<size_t>(start_.back()));
  for (size_t p = 0; p < heads_.size(); ++p) {
    auto at = static_cast<size_t>(start_[p]);
    for (int32_t r = heads_[p]; r >= 0; r = next_[static_cast<size_t>(r)]) order_[at++] = r;
  }
  grouped_ = indexed_;
}

void KeyIndex::CatchUp() {
  const Table& t = *table_;
  const size_t n = t.Size();
  if (indexed_ == n) return;
  // Loads the key column before the rows are read.
  t.ReadColumn(field_);
  GrowHuge(next_, n);
  next_.resize(n, -1);
  if (mode_ == Mode::kText) {
    text_heads_.reserve(n);
    for (size_t r = indexed_; r < n; ++r) {
      auto key = TextKey(t, r, field_);
      if (!key) continue;
      const auto row = static_cast<int32_t>(r);
      // The first row of a key becomes its head; a later row links to the old head and takes its
      // place.
      auto [it, fresh] = text_heads_.try_emplace(std::move(*key), row);
      if (!fresh) {
        next_[r] = it->second;
        it->second = row;
      }
    }
    indexed_ = n;
    return;
  }
  // Later rows are fitted into the existing layout; only a direct table can reject a key.
  if (indexed_ == 0) PlanIntegers();
  bool outside = false;
  ForEachIntegerKey(t, field_, indexed_, [&](size_t r, int64_t key) {
    // After the first rejection the rest are skipped, since everything is indexed again.
    if (!outside && !InsertInteger(key, static_cast<int32_t>(r))) outside = true;
  });
  if (outside) {
    // A key outside the direct table's range: index everything again.
    std::fill(next_.begin(), next_.end(), -1);
    indexed_ = 0;
    PlanIntegers();
    CatchUp();
    return;
  }
  indexed_ = n;
  // Regrouped once the rows since the last snapshot pass an eighth of it: linear overall.
  if (indexed_ - grouped_ > grouped_ / 8) Snapshot();
}

// Gives the newest row of the matching key group, or -1 when the key is absent or null.
int32_t KeyIndex::Head(const Table& from, size_t from_row, int32_t from_field) const {
  if (mode_ == Mode::kNumber) {
    auto key = IntegerKey(from, from_row, from_field);
    const int32_t at = key ? FindInteger(*key) : -1;
    return at < 0 ? -1 : heads_[static_cast<size_t>(at)];
  }
  auto key = TextKey(from, from_row, from_field);
  if (!key) return -1;
  auto it = text_heads_.find(*key);
  return it == text_heads_.end() ? -1 : it->second;
}

// The head row stands for its whole group, so marking it in seen keeps the group from being taken
// twice.
void KeyIndex::Collect(const Table& from, size_t from_row, int32_t from_field,
                       std::vector<size_t>& out, std::vector<bool>& seen) const {
  if (mode_ == Mode::kText) {
    int32_t r = Head(from, from_row, from_field);
    if (r < 0 || seen[static_cast<size_t>(r)]) return;
    seen[static_cast<size_t>(r)] = true;
    for (; r >= 0; r = next_[static_cast<size_t>(r)]) out.push_back(static_cast<size_t>(r));
    return;
  }
  auto key = IntegerKey(from, from_row, from_field);
  const int32_t at = key ? FindInteger(*key) : -1;
  if (at < 0) return;
  int32_t r = heads_[static_cast<size_t>(at)];
  if (r < 0 || seen[static_cast<size_t>(r)]) return;
  seen[static_cast<size_t>(r)] = true;
  // Chains descend by row, so the rows newer than the snapshot come first; the first row below
  // grouped_ means the rest are in the snapshot block.
  for (; r >= 0 && static_cast<size_t>(r) >= grouped_; r = next_[static_cast<size_t>(r)])
    out.push_back(static_cast<size_t>(r));
  if (r < 0) return;
  const auto p = static_cast<size_t>(at);
  // The block for position p holds exactly the group's rows below grouped_.
  for (int32_t i = start_[p]; i < start_[p + 1]; ++i)
    out.push_back(static_cast<size_t>(order_[static_cast<size_t>(i)]));
}

// ---- RelationshipClass

RelationshipClass::RelationshipClass(RelationshipSpec def) : spec_(std::move(def)) {
  const std::string where =
      "relationship class " + (spec_.name.empty() ? std::string("(no name)") : spec_.name);
  if (spec_.name.empty()) Fail(where, "a relationship class needs a name");
  if (!spec_.origin) Fail(where, "no origin class");
  if (!spec_.destination) Fail(where, "no destination class");
  // Only codes 1 to 3 are accepted, and many-to-many alone requires a mapping table.
  const int card = static_cast<int>(spec_.cardinality);
  if (card < 1 || card > 3) Fail(where, "cardinality code " + std::to_string(card));
  const bool many = spec_.cardinality == host::Cardinality::kManyToMany;
  if (many && !spec_.mapping) Fail(where, "a many-to-many relationship needs a mapping table");
  if (!many && spec_.mapping) Fail(where, "only a many-to-many relationship has a mapping table");

  // Each key must name an existing, non-shape field of its table.
  auto key = [&](const Table& t, const std::string& name, const char* role) {
    if (name.empty()) Fail(where, std::string("no ") + role + " given");
    int32_t k = t.FindField(name);
    if (k < 0)
      Fail(where, std::string(role) + " '" + name + "' is not a field of " + t.DatasetName());
    if (t.TypeOf(k) == FieldType::kGeometry)
      Fail(where, std::string(role) + " '" + name + "' is a shape field");
    return k;
  };
  // Numeric matching needs both fields numeric; otherwise both sides are read as text.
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
    // Forward reads the origin key and looks up the destination; backward does the reverse with
    // the same mode.
    forward_.push_back({origin_key_, KeyIndex(spec_.destination.Shared(), destination_key_, m)});
    backward_.push_back({destination_key_, KeyIndex(spec_.origin.Shared(), origin_key_, m)});
    return;
  }
  const Table& map = *spec_.mapping;
  const int32_t mo = key(map, spec_.mapping_origin_key, "mapping origin key");
  const int32_t md = key(map, spec_.mapping_destination_key, "mapping destination key");
  auto m_o = mode(o, origin_key_, map, mo);
  auto m_d = mode(d, destination_key_, map, md);
  // Origin key to the mapping rows, then their destination-side key to destination rows; backward
  // runs the same steps reversed.
  forward_.push_back({origin_key_, KeyIndex(spec_.mapping.Shared(), mo, m_o)});
  forward_.push_back({md, KeyIndex(spec_.destination.Shared(), destination_key_, m_d)});
  backward_.push_back({destination_key_, KeyIndex(spec_.mapping.Shared(), md, m_d)});
  backward_.push_back({mo, KeyIndex(spec_.origin.Shared(), origin_key_, m_o)});
}

std::vector<size_t> RelationshipClass::Walk(const Table& from, const std::vector<size_t>& rows,
                                            Step& step) {
  // CatchUp first, so rows added since the last query are found; seen is new for each step and
  // sized to the target table.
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
    // The next step reads keys from the table this step landed in.
    from = step.index.TableRef().get();
  }
  // Each key group is taken once, so the last step yields every row once. A large result comes
  // out ascending through a bitmap over the table's rows, cheaper than sorting it.
  const size_t rows_there = from->Size();
  // Sorting is used below 64 rows or under 1/256 of the table: with 1,000,000 rows, 3000 results
  // sort (12000 < 15625), 10000 use the bitmap.
  if (current.size() < 64 || current.size() * 4 < rows_there / 64) {
    std::sort(current.begin(), current.end());
    return current;
  }
  std::vector<uint64_t> bits((rows_there + 63) / 64, 0);
  // Rows are distinct, so the bitmap writes back exactly as many rows as it read.
  for (size_t r : current) bits[r / 64] |= uint64_t{1} << (r % 64);
  size_t i = 0;
  for (size_t w = 0; w < bits.size(); ++w)
    for (uint64_t b = bits[w]; b; b &= b - 1)
      current[i++] = w * 64 + static_cast<size_t>(std::countr_zero(b));
  return current;
}

host::Ref<host::ISet> RelationshipClass::GetObjectsRelatedToObjectSet(
    const host::Ref<host::ISet>& objects) {
  const std::string where = "GetObjectsRelatedToObjectSet of " + spec_.name;
  // A null set raises an error instead of returning an empty result.
  if (!objects) throw host::Error::ObjectNotSet(where);

  Table* table = nullptr;
  std::vector<size_t> rows;
  // When origin and destination are one table, both checks pass and the rows count as origin rows.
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
    // Own rows give their index directly; other rows are located through their table by OID.
    if (auto* row = dynamic_cast<const Row*>(item.Get()))
      return take(row->Owner().get(), row->Index());
    auto foreign = host::As<host::IRow>(item);  // Error 13 for what is no row
    if (!foreign) Fail(where, "the set holds an empty object");
    auto owner = std::dynamic_pointer_cast<Table>(foreign->Table().Shared());
    auto index = owner ? owner->RowOf(foreign->OID()) : std::nullopt;
    if (!index) Fail(where, "a row that belongs to no table of this workspace");
    take(owner.get(), *index);
  };

  // A set of one table's rows hands over indices without a per-item cast; other sets are read with
  // Reset and Next.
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
  // An empty input set gives an empty set.
  if (!table) return host::MakeRef<ObjectSet>();
  const bool from_origin = table == spec_.origin.Get();
  auto related = RelatedRows(rows, from_origin);
  return host::MakeRef<ObjectSet>(from_origin ? spec_.destination : spec_.origin,
                                  std::move(related));
}

void CheckRoleQuery(const host::Ref<host::IObjectClass>& object_class, int32_t role,
                    const std::string& where) {
  // The role is checked before the class, so a bad code is reported even when the class is empty.
  if (role < host::kRoleAny || role > host::kRoleDestination)
    throw host::Error::InvalidArgument(where, "role code " + std::to_string(role));
  if (!object_class) throw host::Error::ObjectNotSet(where);
}

bool TakesRole(const RelationshipSpec& definition, const Table* table, int32_t role) {
  const bool origin = definition.origin.Get() == table;
  const bool destination = definition.destination.Get() == table;
  // A table at both ends of one class takes each role.
  return (role == host::kRoleAny && (origin || destination)) ||
         (role == host::kRoleOrigin && origin) || (role == host::kRoleDestination && destination);
}

}  // namespace tolvane::map
