// What the propagation is measured against, over the same selected ids and giving the same result
// set (checked once per size against the propagation's core):
// - a bare hash join in plain std containers prepared outside the timed loop (the floor);
// - SQLite on a copy of the GeoPackage with indexes on the keys, the ids handed over through a
//   temporary table filled by one prepared insert in one transaction.
//
// Areas to records: the selected areas' AREA_ID -> mapping (AREA_ID -> RARNUM) -> biofile rows by
// rarnum. Records to areas: the selected records' rarnum -> mapping (RARNUM -> AREA_ID) -> areas.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "atlas_session.h"
#include "command/Propagation.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

// A size argument of zero or less asks Sample for SIZE_MAX ids, which is how the 0 entry in Sizes
// runs over the whole table; any positive argument is passed on as the wanted count.
size_t Wanted(const benchmark::State& state) {
  return state.range(0) <= 0 ? SIZE_MAX : static_cast<size_t>(state.range(0));
}

using Multi = std::unordered_map<int32_t, std::vector<int32_t>>;

// The atlas's tables as plain containers.
struct Plain {
  // AreaKeys binary-searches this vector and uses the position it finds as the row index into
  // area_key, so the order noted here is what the lookup depends on.
  std::vector<int32_t> area_oids;                    // BIRDS fid, ascending
  std::vector<int32_t> area_key;                     // BIRDS AREA_ID, per row
  // If two BIRDS rows share an AREA_ID, the later row's fid overwrites the earlier one.
  std::unordered_map<int32_t, int32_t> area_by_key;  // AREA_ID -> BIRDS fid
  std::vector<int32_t> record_oids;                  // biofile fid, ascending
  std::vector<int32_t> record_key;                   // biofile rarnum, per row
  // keys_of_area and areas_of_key are filled from the same mapping rows. A pair that appears twice
  // in the mapping appears twice here too, and the joins' seen sets skip the repeat.
  Multi keys_of_area;                                // mapping: AREA_ID -> RARNUMs
  Multi areas_of_key;                                // mapping: RARNUM -> AREA_IDs
  // Several biofile rows can share one rarnum, so each key holds a list of fids in row order.
  Multi records_of_key;                              // biofile: rarnum -> fids
  // Gives the row index into record_key, which is how JoinRecordsToAreas reaches a record's
  // rarnum.
  std::unordered_map<int32_t, int32_t> record_row;   // biofile fid -> row
};

// A missing value becomes INT32_MIN, so every null key falls into one group. For example, two
// records without a rarnum both land in records_of_key[INT32_MIN].
int32_t IntAt(const map::Table& t, size_t row, int32_t field) {
  return static_cast<int32_t>(t.IntegerAt(row, field).value_or(INT32_MIN));
}

// The static is built once, from the session passed on the first call; later calls ignore s and
// return the same tables. Callers reach this before their timed loop, so the build cost is never
// timed.
const Plain& PlainTables(AtlasSession& s) {
  static const Plain plain = [&] {
    Plain p;
    const auto& def = s.Biorel()->Definition();
    const map::Table& areas = *def.origin;
    const map::Table& records = *def.destination;
    const map::Table& mapping = *def.mapping;
    const int32_t ak = areas.RequireField(def.origin_key);
    const int32_t rk = records.RequireField(def.destination_key);
    const int32_t mo = mapping.RequireField(def.mapping_origin_key);
    const int32_t md = mapping.RequireField(def.mapping_destination_key);
    // area_key is filled in row order, and AreaKeys pairs position i of area_oids with
    // area_key[i], the key of row i.
    p.area_oids = areas.Oids();
    for (size_t r = 0; r < areas.Size(); ++r) {
      p.area_key.push_back(IntAt(areas, r, ak));
      p.area_by_key[p.area_key.back()] = areas.OidAt(r);
    }
    p.record_oids = records.Oids();
    for (size_t r = 0; r < records.Size(); ++r) {
      p.record_key.push_back(IntAt(records, r, rk));
      p.records_of_key[p.record_key.back()].push_back(records.OidAt(r));
      p.record_row[records.OidAt(r)] = static_cast<int32_t>(r);
    }
    for (size_t r = 0; r < mapping.Size(); ++r) {
      // Each mapping row is read into both directions at once, so the forward and backward maps
      // always hold the same pairs.
      p.keys_of_area[IntAt(mapping, r, mo)].push_back(IntAt(mapping, r, md));
      p.areas_of_key[IntAt(mapping, r, md)].push_back(IntAt(mapping, r, mo));
    }
    return p;
  }();
  return plain;
}

// Every oid must be in area_oids, because the position lower_bound returns is used without
// checking the element there. For example, with area_oids {3,5,9}, oid 5 lands at position 1 and
// gives area_key[1].
std::vector<int32_t> AreaKeys(const Plain& p, const std::vector<int32_t>& oids) {
  std::vector<int32_t> keys;
  keys.reserve(oids.size());
  for (int32_t oid : oids) {
    auto it = std::lower_bound(p.area_oids.begin(), p.area_oids.end(), oid);
    keys.push_back(p.area_key[static_cast<size_t>(it - p.area_oids.begin())]);
  }
  return keys;
}

// Each selected AREA_ID is followed through the mapping to rarnums. The seen set lets each rarnum
// add its fids only once, and areas with no mapping row are skipped. For example, area 7 mapped to
// rarnums {100,100,200}, with 100 -> fids {4,9} and 200 -> {2}, gives {4,9,2}, which the sort
// turns into {2,4,9}.
std::vector<int32_t> JoinAreasToRecords(const Plain& p, const std::vector<int32_t>& area_keys) {
  std::unordered_set<int32_t> seen;
  std::vector<int32_t> out;
  for (int32_t area : area_keys) {
    auto m = p.keys_of_area.find(area);
    if (m == p.keys_of_area.end()) continue;
    for (int32_t key : m->second) {
      if (!seen.insert(key).second) continue;
      auto r = p.records_of_key.find(key);
      if (r != p.records_of_key.end()) out.insert(out.end(), r->second.begin(), r->second.end());
    }
  }
  // The result is sorted ascending so Check can compare it element by element with the
  // propagation's ids.
  std::sort(out.begin(), out.end());
  return out;
}

// The path is fid, then row, then rarnum, then AREA_IDs, then BIRDS fid. Unknown fids, rarnums
// with no mapping and AREA_IDs with no BIRDS row add nothing, and seen keeps each AREA_ID to one
// output fid.
std::vector<int32_t> JoinRecordsToAreas(const Plain& p, const std::vector<int32_t>& record_oids) {
  std::unordered_set<int32_t> seen;
  std::vector<int32_t> out;
  for (int32_t oid : record_oids) {
    auto row = p.record_row.find(oid);
    if (row == p.record_row.end()) continue;
    auto m = p.areas_of_key.find(p.record_key[static_cast<size_t>(row->second)]);
    if (m == p.areas_of_key.end()) continue;
    for (int32_t area : m->second) {
      if (!seen.insert(area).second) continue;
      auto a = p.area_by_key.find(area);
      if (a != p.area_by_key.end()) out.push_back(a->second);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What the propagation's core gives for the same selection.
std::vector<int32_t> PropagationResult(AtlasSession& s, const std::vector<int32_t>& ids,
                                       bool from_areas) {
  // Forward goes from the BIRDS class to the biofile table; backward swaps the two.
  host::Ref<map::Table> from = from_areas ? s.Birds()->Class() : s.Biofile()->TableRef();
  host::Ref<map::Table> to = from_areas ? s.Biofile()->TableRef() : s.Birds()->Class();
  auto source = host::MakeRef<map::SelectionSet>(from, ids);
  auto result = Propagation::RelatedSelection(s.Biorel(), source, host::Ref<host::ITable>(to));
  return host::As<map::SelectionSet>(result)->Ids();
}

// Vector equality checks order as well as membership. On a mismatch the run is marked as skipped,
// and the message gives both sizes, which can be equal when only the ids differ.
void Check(benchmark::State& state, const std::vector<int32_t>& got,
           const std::vector<int32_t>& want) {
  if (got != want) {
    const std::string text =
        "result differs from the propagation's: " + std::to_string(got.size()) + " ids against " +
        std::to_string(want.size());
    state.SkipWithError(text.c_str());
  }
}

// A failure to get the session becomes a skip, and the nullptr tells the caller to return before
// doing any work.
AtlasSession* Session(benchmark::State& state) {
  try {
    return &AtlasSession::Get();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  return nullptr;
}

void BM_HashJoinAreas(benchmark::State& state) {
  AtlasSession* s = Session(state);
  if (!s) return;
  const Plain& p = PlainTables(*s);
  // RunSqlite passes the same table and third argument for areas, so both area benchmarks sample
  // alike.
  const auto oids = Sample(s->Birds()->Class()->Oids(), Wanted(state), 1);
  // The fid-to-key conversion happens outside the timed loop, so only the join is measured.
  const auto keys = AreaKeys(p, oids);
  std::vector<int32_t> result;
  for (auto _ : state) {
    result = JoinAreasToRecords(p, keys);
    benchmark::DoNotOptimize(result.data());
  }
  // The check runs once, after the loop, so the propagation's own cost stays out of the timing.
  Check(state, result, PropagationResult(*s, oids, true));
  state.counters["n"] = static_cast<double>(oids.size());
  state.counters["related"] = static_cast<double>(result.size());
}

void BM_HashJoinRecords(benchmark::State& state) {
  AtlasSession* s = Session(state);
  if (!s) return;
  const Plain& p = PlainTables(*s);
  const auto oids = Sample(s->Biofile()->TableRef()->Oids(), Wanted(state), 2);
  std::vector<int32_t> result;
  for (auto _ : state) {
    result = JoinRecordsToAreas(p, oids);
    benchmark::DoNotOptimize(result.data());
  }
  Check(state, result, PropagationResult(*s, oids, false));
  state.counters["n"] = static_cast<double>(oids.size());
  state.counters["related"] = static_cast<double>(result.size());
}

// ---- SQLite

class Sqlite {
 public:
  // The benchmark works on a copy named with the process id, so the added indexes and ANALYZE
  // leave the source GeoPackage as it was. overwrite_existing replaces a file left behind under
  // the same name.
  Sqlite() {
    const fs::path source = AtlasGeoPackage();
    path_ = fs::temp_directory_path() /
            ("tolvane-bench-" + std::to_string(::getpid()) + "-north_atlas.gpkg");
    fs::copy_file(source, path_, fs::copy_options::overwrite_existing);
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open " + path_.string());
    Exec("CREATE INDEX bench_map_base ON \"BIOREL\"(base_id)");
    Exec("CREATE INDEX bench_map_related ON \"BIOREL\"(related_id)");
    Exec("CREATE INDEX bench_biofile_rarnum ON biofile(rarnum)");
    Exec("CREATE INDEX bench_birds_area ON \"BIRDS\"(\"AREA_ID\")");
    // ANALYZE gathers the statistics the planner uses to choose among the new indexes.
    Exec("ANALYZE");
    // id is an INTEGER PRIMARY KEY, so the ids in one batch must be distinct; a repeated id fails
    // the insert, and Step throws. As a TEMP table, sel lives outside the copied file.
    Exec("CREATE TEMP TABLE sel(id INTEGER PRIMARY KEY)");
    insert_ = Prepare("INSERT INTO temp.sel(id) VALUES (?)");
    clear_ = Prepare("DELETE FROM temp.sel");
    // CROSS JOIN keeps the order written: from the few selected ids through the key indexes,
    // SQLite's best plan here (left to itself it scans the mapping table or the areas).
    forward_ = Prepare(
        "SELECT DISTINCT b.fid FROM temp.sel s CROSS JOIN \"BIOREL\" m ON m.base_id = s.id "
        "CROSS JOIN biofile b ON b.rarnum = m.related_id ORDER BY b.fid");
    backward_ = Prepare(
        "SELECT DISTINCT a.fid FROM temp.sel s CROSS JOIN biofile b ON b.fid = s.id "
        "CROSS JOIN \"BIOREL\" m ON m.related_id = b.rarnum "
        "CROSS JOIN \"BIRDS\" a ON a.\"AREA_ID\" = m.base_id ORDER BY a.fid");
  }
  // remove takes an error_code so that a failed delete cannot throw from the destructor.
  ~Sqlite() {
    for (sqlite3_stmt* st : {insert_, clear_, forward_, backward_}) sqlite3_finalize(st);
    sqlite3_close(db_);
    std::error_code ec;
    fs::remove(path_, ec);
  }

  // The related ids of ids (AREA_IDs forward, biofile fids backward), ascending.
  std::vector<int32_t> Related(const std::vector<int32_t>& ids, bool forward) {
    // Clearing and refilling sel happen inside one transaction, so the inserts do not each commit
    // on their own. The fill is inside the timed loop by design, since handing the ids over is
    // part of what SQLite costs.
    Exec("BEGIN");
    Step(clear_);
    for (int32_t id : ids) {
      sqlite3_bind_int(insert_, 1, id);
      Step(insert_);
    }
    Exec("COMMIT");
    sqlite3_stmt* q = forward ? forward_ : backward_;
    std::vector<int32_t> out;
    int rc;
    while ((rc = sqlite3_step(q)) == SQLITE_ROW) out.push_back(sqlite3_column_int(q, 0));
    // Any result code other than SQLITE_DONE after the rows means the step failed.
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    // The reset lets the same prepared query run again on the next call.
    sqlite3_reset(q);
    return out;
  }

  // The statement's own SQL is run under EXPLAIN QUERY PLAN, and column 3, the detail text of each
  // plan step, is joined with "; ".
  std::string Plan(bool forward) {
    std::string sql =
        std::string("EXPLAIN QUERY PLAN ") + sqlite3_sql(forward ? forward_ : backward_);
    sqlite3_stmt* st = Prepare(sql);
    std::string out;
    while (sqlite3_step(st) == SQLITE_ROW)
      out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 3))) + "; ";
    // This statement is prepared on each call, so it is finalized here rather than in the
    // destructor.
    sqlite3_finalize(st);
    return out;
  }

 private:
  // The message sqlite3_exec allocated is copied into the exception text and freed before the
  // throw; "?" stands in when none was given.
  void Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string text = sql + ": " + (error ? error : "?");
      sqlite3_free(error);
      throw std::runtime_error(text);
    }
  }
  sqlite3_stmt* Prepare(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) !=
        SQLITE_OK)
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    return st;
  }
  // This is for statements that return no rows. The reset makes the statement reusable, and
  // insert_ is bound afresh before each step.
  void Step(sqlite3_stmt* st) {
    if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    sqlite3_reset(st);
  }

  fs::path path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* clear_ = nullptr;
  sqlite3_stmt* forward_ = nullptr;
  sqlite3_stmt* backward_ = nullptr;
};

// One database copy serves the whole process. It is built on the first SQLite run, before that
// run's timed loop, and removed when statics are destroyed.
Sqlite& Db() {
  static Sqlite db;
  return db;
}

// Building the Sqlite object inside the try turns copy, index or prepare errors into a skip.
// Forward runs hand over AREA_IDs, because the SQL joins on base_id; backward runs hand over
// biofile fids directly.
void RunSqlite(benchmark::State& state, bool forward) {
  AtlasSession* s = Session(state);
  if (!s) return;
  try {
    const Plain& p = PlainTables(*s);
    Sqlite& db = Db();
    const auto oids = forward ? Sample(s->Birds()->Class()->Oids(), Wanted(state), 1)
                              : Sample(s->Biofile()->TableRef()->Oids(), Wanted(state), 2);
    const auto input = forward ? AreaKeys(p, oids) : oids;
    std::vector<int32_t> result;
    for (auto _ : state) result = db.Related(input, forward);
    Check(state, result, PropagationResult(*s, oids, forward));
    state.counters["n"] = static_cast<double>(oids.size());
    state.counters["related"] = static_cast<double>(result.size());
    // The label shows the join order SQLite actually used, so a plan change is visible in the
    // report.
    state.SetLabel(db.Plan(forward));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void BM_SqliteAreas(benchmark::State& state) {
  RunSqlite(state, true);
}
void BM_SqliteRecords(benchmark::State& state) {
  RunSqlite(state, false);
}

// The 0 argument means the whole table (see Wanted). Nine repetitions are run, and only their
// aggregates are reported.
void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {1000, 10000, 100000, 0}) b->Arg(n);
  b->ArgName("N")->Unit(benchmark::kMillisecond)->MinTime(0.1)->Repetitions(9);
  b->ReportAggregatesOnly(true);
}

BENCHMARK(BM_HashJoinAreas)->Apply(Sizes);
BENCHMARK(BM_HashJoinRecords)->Apply(Sizes);
BENCHMARK(BM_SqliteAreas)->Apply(Sizes);
BENCHMARK(BM_SqliteRecords)->Apply(Sizes);

}  // namespace
}  // namespace bench
