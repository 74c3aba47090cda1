/*
 * Opens a map document, a JSON file naming maps, layers, tables and relationship classes over
 * datasets, or a single dataset shown as a document, into a loaded document model. Open chooses
 * between the two; OpenDocument reads the text with a size cap, parses it while refusing repeated
 * members, and SpecReader checks its shape into a DocumentSpec without touching any data. A
 * DatasetSet then records every dataset mention and every join field, and LoadAll loads the
 * datasets, several at once where it can. DocumentBuilder finally turns the spec into relationship
 * classes, layers and standalone tables against the loaded workspaces. Every problem surfaces as a
 * DataError that carries the file and the JSON path of the member at fault.
 */
#include "platform/data/document.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "host/error.h"
#include "platform/data/dataset_reader.h"
#include "platform/data/error.h"
#include "platform/data/gdal_support.h"
#include "platform/data/lazy_dataset.h"
#include "platform/data/postgres_source.h"

namespace tolvane::data {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The cap in bytes, 64 << 20 = 67108864; messages show it as 64 MB by shifting back by 20.
constexpr size_t kMaxDocumentBytes = 64u << 20;

// ---- What the document says, checked for shape but not yet against the data.

struct DataRef {
  std::string source;       // as written; a database's display form (never a password)
  std::string source_path;  // JSON path of "source"
  std::string name;         // class or table
  // JSON path of the class or table name, where a missing table is reported.
  std::string name_path;
  std::shared_ptr<const PgSource> database;  // set for a PostgreSQL source
};

// One layer entry: data is filled only for a feature layer and members only for a group.
struct LayerSpec {
  enum class Kind { kFeature, kGroup, kPlaceholder } kind = Kind::kPlaceholder;
  std::string path;
  std::string name;
  DataRef data;
  // Stays true unless the document gives "selectable": false.
  bool selectable = true;
  std::vector<LayerSpec> members;
};

// name may be empty, since it is read with non_empty false.
struct TableSpec {
  DataRef data;
  std::string name;
};

struct MapSpec {
  std::string path;
  std::string name;
  std::vector<LayerSpec> layers;
  std::vector<TableSpec> tables;
};

// A join field's name, with the JSON path at which an absent field is reported.
struct KeyRef {
  std::string name;
  std::string path;
};

// Many-to-many classes fill destination_primary_key and the mapping members; other classes fill
// origin_foreign_key instead.
struct RelationshipSpecJson {
  std::string path;
  std::string name;
  host::Cardinality cardinality = host::Cardinality::kOneToMany;
  DataRef origin;
  DataRef destination;
  KeyRef origin_primary_key;
  KeyRef origin_foreign_key;
  KeyRef destination_primary_key;
  // True only for a many-to-many class, whose mapping is then required.
  bool has_mapping = false;
  DataRef mapping;
  KeyRef mapping_origin_key;
  KeyRef mapping_destination_key;
};

struct DocumentSpec {
  std::vector<MapSpec> maps;
  std::string focus;
  // Marks that "focus" was given; whether it names a map is checked only after the maps are built.
  bool has_focus = false;
  std::vector<RelationshipSpecJson> relationships;
};

// Names a value's JSON type for messages; every type not listed, the number types among them,
// reads as "a number".
const char* KindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::string:
      return "text";
    case Json::value_t::boolean:
      return "true or false";
    default:
      return "a number";
  }
}

// Extends a JSON path with a member: ("", "maps") gives "maps" and ("maps[0]", "name") gives
// "maps[0].name".
std::string Member(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

// Extends a JSON path with a list index: ("maps", 2) gives "maps[2]".
std::string Item(const std::string& path, size_t i) {
  return path + "[" + std::to_string(i) + "]";
}

// Checks the document's shape member by member and throws at the first problem it finds, so later
// members of a faulty document are never examined.
class SpecReader {
 public:
  explicit SpecReader(std::string file) : file_(std::move(file)) {}

  [[noreturn]] void Fail(const std::string& where, const std::string& problem) const {
    throw DataError(file_, where, problem);
  }

  // Map names must be unique, compared exactly; every map is checked in full before the next one
  // is read.
  DocumentSpec Document(const Json& root) {
    Object(root, "", "the document", {"maps", "focus", "relationships"});
    DocumentSpec doc;
    const Json& maps = Required(root, "", "maps");
    ListOf(maps, "maps");
    if (maps.empty()) Fail("maps", "a document needs at least one map");
    for (size_t i = 0; i < maps.size(); ++i) {
      MapSpec m = Map(maps[i], Item("maps", i));
      for (const MapSpec& other : doc.maps)
        if (other.name == m.name)
          Fail(Member(m.path, "name"),
               "a map named '" + m.name + "' exists already (" + other.path + ")");
      doc.maps.push_back(std::move(m));
    }
    if (root.contains("focus")) {
      doc.focus = Text(root, "", "focus");
      doc.has_focus = true;
    }
    if (root.contains("relationships")) {
      const Json& rels = root["relationships"];
      ListOf(rels, "relationships");
      for (size_t i = 0; i < rels.size(); ++i)
        doc.relationships.push_back(Relationship(rels[i], Item("relationships", i)));
    }
    return doc;
  }

 private:
  // Rejects anything but an object and any member outside allowed. For example {"maps": [],
  // "colour": 1} at the root fails at "colour" with "unknown member (expected maps, focus,
  // relationships)".
  void Object(const Json& v, const std::string& path, const char* what,
              std::initializer_list<const char*> allowed) const {
    if (!v.is_object()) Fail(path, std::string(what) + " must be a JSON object, not " + KindOf(v));
    for (const auto& item : v.items()) {
      const std::string& key = item.key();
      if (std::find_if(allowed.begin(), allowed.end(), [&](const char* a) { return key == a; }) !=
          allowed.end())
        continue;
      std::string list;
      for (const char* a : allowed) list += std::string(list.empty() ? "" : ", ") + a;
      Fail(Member(path, key), "unknown member (expected " + list + ")");
    }
  }

  void ListOf(const Json& v, const std::string& path) const {
    if (!v.is_array()) Fail(path, std::string("must be a list, not ") + KindOf(v));
  }

  // A missing member is reported at the path of the object that lacks it, since the member itself
  // has no path.
  const Json& Required(const Json& obj, const std::string& path, const char* key) const {
    auto it = obj.find(key);
    if (it == obj.end()) Fail(path, std::string("'") + key + "' is missing");
    return *it;
  }

  // NUL is refused even where empty text is allowed.
  std::string Text(const Json& obj, const std::string& path, const char* key,
                   bool non_empty = true) const {
    const Json& v = Required(obj, path, key);
    if (!v.is_string()) Fail(Member(path, key), std::string("must be text, not ") + KindOf(v));
    std::string s = v.get<std::string>();
    if (non_empty && s.empty()) Fail(Member(path, key), "must not be empty");
    // A path or name would end at it.
    if (s.find('\0') != std::string::npos)
      Fail(Member(path, key), "must not contain a NUL character (\\u0000)");
    return s;
  }

  KeyRef Key(const Json& obj, const std::string& path, const char* key) const {
    return {Text(obj, path, key), Member(path, key)};
  }

  // A source is an object of database fields, text that IsPgSource takes for a PostgreSQL source,
  // or a file path that DatasetSet::Mention resolves against the document's folder. Database
  // sources are replaced by their display form, which later lookups in DatasetSet use as their
  // key.
  DataRef Data(const Json& obj, const std::string& path, const char* name_key) const {
    DataRef ref;
    ref.source_path = Member(path, "source");
    const Json& source = Required(obj, path, "source");
    if (source.is_object()) {
      ref.database = std::make_shared<const PgSource>(Database(source, ref.source_path));
      ref.source = ref.database->display;
    } else {
      ref.source = Text(obj, path, "source");
      if (IsPgSource(ref.source)) {
        try {
          ref.database = std::make_shared<const PgSource>(ParsePgSource(ref.source));
        } catch (const PgSourceError& e) {
          Fail(ref.source_path, e.problem);  // never echoes the text: it may hold a password
        }
        ref.source = ref.database->display;
      }
    }
    ref.name = Text(obj, path, name_key);
    ref.name_path = Member(path, name_key);
    return ref;
  }

  // {"host", "port", "database", "schema", "user"}: a PostgreSQL database.
  PgSource Database(const Json& v, const std::string& path) const {
    // Checked before the allowed-member test, so a password gets this message rather than "unknown
    // member".
    if (v.contains("password"))
      Fail(Member(path, "password"),
           "a password does not belong in a map document; set PGPASSWORD or use ~/.pgpass");
    Object(v, path, "a database source", {"host", "port", "database", "schema", "user"});
    std::vector<std::pair<std::string, std::string>> fields;
    if (v.contains("host")) fields.emplace_back("host", Text(v, path, "host"));
    if (v.contains("port")) {
      const Json& port = v["port"];
      // Only a JSON unsigned integer passes, so -1, 5432.5 and "5432" all fail.
      const bool number =
          port.is_number_unsigned() && port.get<uint64_t>() >= 1 && port.get<uint64_t>() <= 65535;
      if (!number) Fail(Member(path, "port"), "must be a port number from 1 to 65535");
      fields.emplace_back("port", std::to_string(port.get<uint64_t>()));
    }
    fields.emplace_back("dbname", Text(v, path, "database"));
    if (v.contains("user")) fields.emplace_back("user", Text(v, path, "user"));
    // The schema goes to PgSourceFromFields apart from the connection fields.
    const std::string schema = v.contains("schema") ? Text(v, path, "schema") : "";
    try {
      return PgSourceFromFields(fields, schema);
    } catch (const PgSourceError& e) {
      // Fail never returns, so no value follows.
      Fail(path, e.problem);
    }
  }

  MapSpec Map(const Json& v, const std::string& path) {
    Object(v, path, "a map", {"name", "layers", "tables"});
    MapSpec m;
    m.path = path;
    m.name = Text(v, path, "name");
    // Top-level layers start at depth 0.
    m.layers = Layers(Required(v, path, "layers"), Member(path, "layers"), 0);
    if (v.contains("tables")) {
      const Json& tables = v["tables"];
      const std::string tables_path = Member(path, "tables");
      ListOf(tables, tables_path);
      for (size_t i = 0; i < tables.size(); ++i) {
        const std::string p = Item(tables_path, i);
        Object(tables[i], p, "a table", {"source", "table", "name"});
        TableSpec t;
        t.data = Data(tables[i], p, "table");
        if (tables[i].contains("name")) t.name = Text(tables[i], p, "name", false);
        m.tables.push_back(std::move(t));
      }
    }
    return m;
  }

  std::vector<LayerSpec> Layers(const Json& list, const std::string& path, int depth) {
    ListOf(list, path);
    std::vector<LayerSpec> out;
    for (size_t i = 0; i < list.size(); ++i) out.push_back(Layer(list[i], Item(path, i), depth));
    return out;
  }

  LayerSpec Layer(const Json& v, const std::string& path, int depth) {
    // Checked here because the allowed members are known only once type has been read.
    if (!v.is_object()) Fail(path, std::string("a layer must be a JSON object, not ") + KindOf(v));
    LayerSpec l;
    l.path = path;
    const std::string type = Text(v, path, "type");
    if (type == "feature") {
      Object(v, path, "a layer", {"type", "name", "source", "class", "selectable"});
      l.kind = LayerSpec::Kind::kFeature;
      l.data = Data(v, path, "class");
      if (v.contains("selectable")) {
        const Json& s = v["selectable"];
        if (!s.is_boolean())
          Fail(Member(path, "selectable"), std::string("must be true or false, not ") + KindOf(s));
        l.selectable = s.get<bool>();
      }
    } else if (type == "group") {
      Object(v, path, "a layer", {"type", "name", "layers"});
      l.kind = LayerSpec::Kind::kGroup;
      // Members of a group sit one level deeper than the group, so a group whose members would
      // reach kMaxGroupDepth + 1 fails.
      if (depth + 1 > kMaxGroupDepth)
        Fail(path, "group layers nest deeper than " + std::to_string(kMaxGroupDepth) + " levels");
      l.members = Layers(Required(v, path, "layers"), Member(path, "layers"), depth + 1);
    } else if (type == "placeholder") {
      Object(v, path, "a layer", {"type", "name"});
      l.kind = LayerSpec::Kind::kPlaceholder;
    } else {
      Fail(Member(path, "type"),
           "unknown layer type '" + type + "' (expected feature, group or placeholder)");
    }
    // Read after the type branches, so an unknown type or an unknown member is reported before a
    // bad name; the name may be empty.
    l.name = Text(v, path, "name", false);
    return l;
  }

  RelationshipSpecJson Relationship(const Json& v, const std::string& path) {
    Object(v, path, "a relationship class",
           {"name", "origin", "destination", "origin_primary_key", "origin_foreign_key",
            "destination_primary_key", "mapping", "cardinality"});
    RelationshipSpecJson r;
    r.path = path;
    r.name = Text(v, path, "name");
    const std::string card = Text(v, path, "cardinality");
    if (card == "one-to-one") {
      r.cardinality = host::Cardinality::kOneToOne;
    } else if (card == "one-to-many") {
      r.cardinality = host::Cardinality::kOneToMany;
    } else if (card == "many-to-many") {
      r.cardinality = host::Cardinality::kManyToMany;
    } else {
      Fail(Member(path, "cardinality"),
           "'" + card + "' is not one-to-one, one-to-many or many-to-many");
    }
    // Origin and destination are each an object of source and class.
    auto end = [&](const char* key) {
      const std::string p = Member(path, key);
      const Json& e = Required(v, path, key);
      Object(e, p, "a relationship end", {"source", "class"});
      return Data(e, p, "class");
    };
    r.origin = end("origin");
    r.destination = end("destination");
    r.origin_primary_key = Key(v, path, "origin_primary_key");
    // Without a mapping, the origin's primary key joins to origin_foreign_key, which must name a
    // field of the destination (see DocumentBuilder::Relationship).
    if (r.cardinality != host::Cardinality::kManyToMany) {
      r.origin_foreign_key = Key(v, path, "origin_foreign_key");
      for (const char* key : {"mapping", "destination_primary_key"})
        if (v.contains(key)) Fail(Member(path, key), "is used only by a many-to-many class");
      return r;
    }
    // Many-to-many classes join both ends through the mapping table's two keys.
    r.destination_primary_key = Key(v, path, "destination_primary_key");
    const std::string mp = Member(path, "mapping");
    const Json& m = Required(v, path, "mapping");
    Object(m, mp, "a mapping table", {"source", "table", "origin_key", "destination_key"});
    r.has_mapping = true;
    r.mapping = Data(m, mp, "table");
    r.mapping_origin_key = Key(m, mp, "origin_key");
    r.mapping_destination_key = Key(m, mp, "destination_key");
    return r;
  }

  std::string file_;
};

// ---- Datasets of a document, each opened once.

class DatasetSet {
 public:
  // file names the document in messages; folder is where relative sources are resolved.
  DatasetSet(std::string file, fs::path folder)
      : file_(std::move(file)), folder_(std::move(folder)) {}

  // Notes a mention of a dataset; the first mention of a file opens it. A database is opened
  // once every table it is asked for is known (LoadAll).
  void Mention(const DataRef& ref) {
    // A database is keyed by its display form; its entry gathers the table names asked of it, and
    // OpenDatabase resolves them all at once.
    if (ref.database) {
      auto [it, added] = by_key_.try_emplace(ref.source, entries_.size());
      if (added) {
        Entry e;
        e.first_mention = ref.source_path;
        e.database = ref.database;
        entries_.push_back(std::move(e));
      }
      // Every spelling of a source leads to its entry, so later lookups by ref.source need no
      // resolving.
      by_source_[ref.source] = it->second;
      entries_[it->second].table_mentions.emplace_back(ref.name, ref.name_path);
      return;
    }
    // A relative source is taken from the document's folder; an absolute one replaces the folder
    // entirely.
    const fs::path path = (folder_ / ref.source).lexically_normal();
    std::error_code ec;
    // "a.gpkg" and "sub/../a.gpkg" resolve to the same key and so share one opened dataset; when
    // canonicalizing fails, the normalized path serves as the key.
    fs::path key = fs::weakly_canonical(path, ec);
    if (ec) key = path;
    if (by_key_.count(key.string())) {
      by_source_[ref.source] = by_key_[key.string()];
      return;
    }
    try {
      Entry e;
      // Constructing the reader opens the file, so a dataset that cannot be opened fails at its
      // first mention, reported at that JSON path.
      e.reader = std::make_unique<DatasetReader>(path, path.string());
      e.first_mention = ref.source_path;
      entries_.push_back(std::move(e));
    } catch (const DataError& e) {
      throw DataError(file_, ref.source_path, e.Description());
    }
    by_key_[key.string()] = entries_.size() - 1;
    by_source_[ref.source] = entries_.size() - 1;
  }

  // Notes a field a relationship class of the document joins on.
  void Key(const DataRef& ref, const std::string& field) {
    // by_source_.at throws unless the source was mentioned first. A database keeps table names as
    // written, resolved through tables.by_name later; a file lowers them.
    Entry& e = entries_[by_source_.at(ref.source)];
    e.keys[e.database ? ref.name : Lower(ref.name)].insert(Lower(field));
  }

  // Loads every dataset; several at once on their own threads (each with its own GDAL handle),
  // the largest first, while this thread reports the progress of all of them as one.
  void LoadAll(const LoadOptions& options) {
    // Databases open only now, when every table mentioned for them is known.
    for (Entry& e : entries_)
      if (e.database) OpenDatabase(e);
    std::vector<uint64_t> rows;
    uint64_t total = 0;
    for (Entry& e : entries_) {
      e.reader->SetColumnar(!options.row_by_row);
      if (options.lazy) {
        KeyFields keys;
        for (const auto& [table, fields] : e.keys)
          keys[e.database ? Lower(e.tables.by_name.at(table).layer) : table].insert(fields.begin(),
                                                                                    fields.end());
        e.reader->SetLazy(std::move(keys), options.warning, options.later);
      }
      try {
        // A lazy open reads no rows, so its progress has nothing to count; each table is counted
        // once, as it is opened, on the dataset's own thread (a database counts by reading).
        rows.push_back(options.lazy ? 0 : e.reader->RowCount());
      } catch (const ReadCancelled&) {
        throw;
      } catch (const DataError& err) {  // a database that stopped answering while counting
        throw DataError(file_, e.first_mention,
                        e.database ? ScrubSecrets(err.Description()) : err.Description());
      }
      // With lazy loading every count is 0, so total is 0.
      total += rows.back();
    }
    ProgressCounter progress(options.progress, total);
    progress.StopWith(options.cancel);
    // For example, 3 datasets on 8 cores give 3 workers; hardware_concurrency may return 0, hence
    // the floor of 1, and row-by-row loading always uses one.
    const size_t workers =
        options.row_by_row
            ? 1
            : std::min<size_t>(entries_.size(), std::max(1u, std::thread::hardware_concurrency()));
    if (workers <= 1) {
      // Loaded one after another, the first failure propagates straight from Load.
      for (Entry& e : entries_) Load(e, progress);
      Finish(progress, options);
      return;
    }

    // Largest first, so a big dataset is not left for last; stable_sort keeps document order among
    // equals. Row counts {10, 500, 10} give the order 1, 0, 2.
    std::vector<size_t> order(entries_.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return rows[a] > rows[b]; });
    // Indexed by entry, not by position in order, so the rethrow below follows document order.
    std::vector<std::exception_ptr> failures(entries_.size());
    std::atomic<size_t> next{0};
    std::mutex mutex;
    std::condition_variable idle;
    size_t running = workers;
    auto work = [&] {
      // Each worker claims the next unclaimed position until none are left, so each dataset is
      // loaded exactly once.
      for (size_t k; (k = next.fetch_add(1)) < order.size();) {
        try {
          Load(entries_[order[k]], progress);
        } catch (const ReadCancelled&) {
        } catch (...) {
          failures[order[k]] = std::current_exception();
          // One failure stops the others, so the load does not run on past a reported error.
          progress.Cancel();
        }
      }
      // running changes only under the mutex, so the waiting loop cannot miss a finished worker.
      std::lock_guard lock(mutex);
      --running;
      idle.notify_one();
    };
    {
      // The jthreads join as this block ends, before any failure is rethrown.
      std::vector<std::jthread> threads;
      for (size_t i = 0; i < workers; ++i) threads.emplace_back(work);
      std::unique_lock lock(mutex);
      while (running > 0) {
        // Wakes at least every 40 ms to report progress from this thread, and drops the lock while
        // polling so finishing workers are not kept waiting.
        idle.wait_for(lock, std::chrono::milliseconds(40));
        lock.unlock();
        progress.Poll();
        lock.lock();
      }
    }
    // The first failing dataset in document order, as loading one after another would report.
    for (const std::exception_ptr& failure : failures)
      if (failure) std::rethrow_exception(failure);
    if (options.cancel && options.cancel->load())
      throw ReadCancelled(file_, "", "opening it was cancelled");
    Finish(progress, options);
  }

  // Warnings are reported after the progress ends, entry by entry in the order datasets were first
  // mentioned.
  void Finish(ProgressCounter& progress, const LoadOptions& options) const {
    progress.Finish();
    if (options.warning)
      for (const Entry& e : entries_)
        for (const std::string& line : e.warnings) options.warning(line);
  }
  std::shared_ptr<map::Workspace> Workspace(const DataRef& ref) const {
    // by_source_.at throws std::out_of_range for a source that was never mentioned.
    return entries_[by_source_.at(ref.source)].workspace;
  }
  std::vector<std::shared_ptr<map::Workspace>> Workspaces() const {
    std::vector<std::shared_ptr<map::Workspace>> out;
    for (const Entry& e : entries_) out.push_back(e.workspace);
    return out;
  }
  // The name the workspace knows a table by: a database's layer names carry their schema unless
  // it is the source's own.
  std::string TableName(const DataRef& ref) const {
    // A file's tables keep the name as written; a database maps it to the layer name
    // ResolvePgTables chose.
    const Entry& e = entries_[by_source_.at(ref.source)];
    if (!e.database) return ref.name;
    return e.tables.by_name.at(ref.name).layer;
  }

 private:
  // reader lives until Load replaces it with workspace; database, table_mentions and tables are
  // used only for PostgreSQL sources.
  struct Entry {
    std::unique_ptr<DatasetReader> reader;
    std::shared_ptr<map::Workspace> workspace;
    std::string first_mention;
    std::vector<std::string> warnings;  // what the load left out
    std::shared_ptr<const PgSource> database;
    std::vector<std::pair<std::string, std::string>> table_mentions;  // name, JSON path
    PgTables tables;
    KeyFields keys;  // of the document's relationship classes, by table name as written
  };

  // On a worker thread when datasets load side by side.
  void Load(Entry& e, ProgressCounter& progress) const {
    try {
      e.workspace = e.reader->Load(progress);
    } catch (const ReadCancelled&) {
      throw;
    } catch (const DataError& err) {
      throw DataError(file_, e.first_mention,
                      e.database ? ScrubSecrets(err.Description()) : err.Description());
    }
    e.warnings = e.reader->Warnings();
    if (e.database)
      for (std::string& line : e.warnings) line = ScrubSecrets(line);
    e.reader.reset();  // closes the dataset
  }

  // Resolves every mentioned table, opens them as one dataset and limits reading to those layers,
  // so the reader skips the rest of the database. A missing table is reported at the first mention
  // of its name.
  void OpenDatabase(Entry& e) {
    std::vector<std::string> names;
    for (const auto& [name, path] : e.table_mentions) names.push_back(name);
    try {
      e.tables = ResolvePgTables(*e.database, names);
      e.reader = std::make_unique<DatasetReader>(OpenPgTables(*e.database, e.tables),
                                                 e.database->display, e.database->database);
      std::set<std::string> layers;
      for (const auto& [name, t] : e.tables.by_name) layers.insert(t.layer);
      e.reader->SetLayers(std::move(layers));
    } catch (const PgMissingTable& missing) {
      for (const auto& [name, path] : e.table_mentions)
        if (name == missing.name) throw DataError(file_, path, missing.problem);
      throw DataError(file_, e.first_mention, missing.problem);
    } catch (const DataError& err) {
      throw DataError(file_, e.first_mention, ScrubSecrets(err.Description()));
    }
  }

  std::string file_;
  fs::path folder_;
  PgFetchSize fetch_size_;
  std::vector<Entry> entries_;
  // by_key_ maps a canonical path or a database's display form to an entry index; by_source_ maps
  // each source as written in refs.
  std::map<std::string, size_t> by_key_;
  std::map<std::string, size_t> by_source_;
};

// Only feature layers name data; a group contributes its members, and a placeholder contributes
// nothing.
void MentionLayers(DatasetSet& data, const std::vector<LayerSpec>& layers) {
  for (const LayerSpec& l : layers) {
    if (l.kind == LayerSpec::Kind::kFeature) data.Mention(l.data);
    MentionLayers(data, l.members);
  }
}

// ---- Building the model

class DocumentBuilder {
 public:
  // Keeps a reference to the DatasetSet, which must outlive the builder and must already have run
  // LoadAll.
  DocumentBuilder(std::string file, const DatasetSet& data) : file_(std::move(file)), data_(data) {}

  [[noreturn]] void Fail(const std::string& where, const std::string& problem) const {
    throw DataError(file_, where, problem);
  }

  host::Ref<map::Table> Table(const DataRef& ref, const char* what) const {
    auto ws = data_.Workspace(ref);
    // Tables are matched ignoring case, so "Roads" finds a table stored as "roads".
    auto t = FindTableIgnoringCase(*ws, data_.TableName(ref));
    if (!t) Fail(ref.name_path, std::string("no ") + what + " '" + ref.name + "' in " + ref.source);
    return t;
  }

  void RequireField(const map::Table& t, const KeyRef& key, const DataRef& ref) const {
    if (t.FindField(key.name) < 0)
      Fail(key.path, "no field '" + key.name + "' in " + t.DatasetName() +
                         (ref.database ? " of " + ref.source : ""));
  }

  host::Ref<host::ILayer> Layer(const LayerSpec& l) const {
    switch (l.kind) {
      case LayerSpec::Kind::kFeature: {
        auto fc = host::Ref<map::FeatureClass>(
            std::dynamic_pointer_cast<map::FeatureClass>(Table(l.data, "feature class").Shared()));
        if (!fc)
          Fail(l.data.name_path,
               "'" + l.data.name + "' in " + l.data.source + " is a table without shapes");
        auto layer = std::make_shared<map::FeatureLayer>(fc, l.name);
        layer->SetSelectable(l.selectable);
        return layer;
      }
      case LayerSpec::Kind::kGroup: {
        auto group = std::make_shared<map::GroupLayer>(l.name);
        for (const LayerSpec& m : l.members) group->Add(Layer(m));
        return group;
      }
      case LayerSpec::Kind::kPlaceholder:
        return std::make_shared<map::ImageLayer>(l.name);
    }
    return nullptr;
  }

  void Relationship(const RelationshipSpecJson& r) const {
    auto ws = data_.Workspace(r.origin);
    const bool many = r.cardinality == host::Cardinality::kManyToMany;
    // The mapping table is checked only for many-to-many; the nullptr entry is skipped. Workspaces
    // are compared by identity, one per dataset.
    for (const DataRef* end : {&r.destination, many ? &r.mapping : nullptr})
      if (end && data_.Workspace(*end) != ws)
        Fail(end->source_path, "a relationship class joins tables of one dataset; '" + end->source +
                                   "' is not '" + r.origin.source + "'");
    map::RelationshipSpec def;
    def.name = r.name;
    def.cardinality = r.cardinality;
    def.origin = Table(r.origin, "table or feature class");
    def.destination = Table(r.destination, "table or feature class");
    RequireField(*def.origin, r.origin_primary_key, r.origin);
    def.origin_key = r.origin_primary_key.name;
    if (many) {
      def.mapping = Table(r.mapping, "table");
      RequireField(*def.destination, r.destination_primary_key, r.destination);
      RequireField(*def.mapping, r.mapping_origin_key, r.mapping);
      RequireField(*def.mapping, r.mapping_destination_key, r.mapping);
      def.destination_key = r.destination_primary_key.name;
      def.mapping_origin_key = r.mapping_origin_key.name;
      def.mapping_destination_key = r.mapping_destination_key.name;
    } else {
      // For one-to-one and one-to-many the foreign key lives in the destination table.
      RequireField(*def.destination, r.origin_foreign_key, r.destination);
      def.destination_key = r.origin_foreign_key.name;
    }
    try {
      ws->CreateRelationshipClass(std::move(def));
    } catch (const host::Error& e) {
      Fail(r.path, e.Description());
    }
  }

 private:
  std::string file_;
  const DatasetSet& data_;
};

std::string ReadDocumentText(const fs::path& path, const std::string& display) {
  std::error_code ec;
  // Errors from status are ignored; an unreadable status reads as a missing file.
  const fs::file_status status = fs::status(path, ec);
  if (!fs::exists(status)) throw DataError(display, "", "no such file");
  if (fs::is_directory(status)) throw DataError(display, "", "is a folder, not a map document");
  if (!fs::is_regular_file(status))
    throw DataError(display, "", "is not a regular file, not a map document");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw DataError(display, "", "cannot be read");
  // Capped as it is read: the file may grow meanwhile.
  std::string text;
  char chunk[1 << 16];
  // Stops once the text exceeds the cap, so at most one extra chunk is read: a file of 67108865
  // bytes stops after 1025 chunks of 65536 bytes and is refused.
  while (text.size() <= kMaxDocumentBytes && in.read(chunk, sizeof chunk).gcount() > 0)
    text.append(chunk, static_cast<size_t>(in.gcount()));
  // Hitting end of file sets eof and fail, which are expected; only bad means a read error.
  if (in.bad()) throw DataError(display, "", "cannot be read");
  if (text.size() > kMaxDocumentBytes)
    throw DataError(display, "",
                    "is larger than " + std::to_string(kMaxDocumentBytes >> 20) +
                        " MB, too large for a map document");
  return text;
}

// Thrown from the parse callback to abort parsing at a repeated member.
struct DuplicateMember {
  std::string key;
};

Json ParseJson(const std::string& text, const std::string& display) {
  // The keys met so far in each open object, by depth: a repeated one would silently win.
  std::vector<std::set<std::string>> keys;
  // A key arrives one level deeper than its object's start. In {"a": {"a": 1}, "a": 2}, the inner
  // "a" goes to a fresh set at depth 2, while the second outer "a" repeats at depth 1 and is
  // refused. Clearing on each object start keeps sibling objects apart.
  auto refuse_repeats = [&keys](int depth, Json::parse_event_t event, Json& parsed) {
    const auto d = static_cast<size_t>(depth);
    if (event == Json::parse_event_t::object_start) {
      if (keys.size() < d + 2) keys.resize(d + 2);
      keys[d + 1].clear();
    } else if (event == Json::parse_event_t::key && d < keys.size() &&
               !keys[d].insert(parsed.get<std::string>()).second) {
      throw DuplicateMember{parsed.get<std::string>()};
    }
    // Returning true keeps every parsed value.
    return true;
  };
  try {
    return Json::parse(text, refuse_repeats);
  } catch (const DuplicateMember& e) {
    throw DataError(
        display, "",
        "is not a valid map document: the member '" + e.key + "' appears twice in one object");
  } catch (const Json::parse_error& e) {
    // "[json.exception.parse_error.101] parse error at line 3, column 5: ..." without the tag.
    std::string message = e.what();
    // rfind with position 0 tests for the prefix only.
    if (auto tag_end = message.find("] ");
        message.rfind("[json.", 0) == 0 && tag_end != std::string::npos)
      message.erase(0, tag_end + 2);
    throw DataError(display, "", "is not valid JSON: " + message);
  } catch (const Json::exception& e) {
    throw DataError(display, "", std::string("is not valid JSON: ") + e.what());
  }
}

// Only s is lowered, so suffix must be given in lower case: "MAP.GPKG" matches ".gpkg".
bool EndsWithIgnoringCase(const std::string& s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) != suffix[i])
      return false;
  return true;
}

}  // namespace

LoadedDocument OpenDocument(const fs::path& path, const LoadOptions& options) {
  const std::string display = path.string();
  const Json root = ParseJson(ReadDocumentText(path, display), display);
  const DocumentSpec def = SpecReader(display).Document(root);

  // Relative sources are resolved from the folder that holds the document.
  DatasetSet data(display, path.parent_path());
  for (const MapSpec& m : def.maps) {
    MentionLayers(data, m.layers);
    for (const TableSpec& t : m.tables) data.Mention(t.data);
  }
  for (const RelationshipSpecJson& r : def.relationships) {
    data.Mention(r.origin);
    data.Mention(r.destination);
    if (r.has_mapping) data.Mention(r.mapping);
  }
  // Keys come after all mentions, since DatasetSet::Key looks up entries that Mention created.
  for (const RelationshipSpecJson& r : def.relationships) {
    data.Key(r.origin, r.origin_primary_key.name);
    if (r.has_mapping) {
      data.Key(r.destination, r.destination_primary_key.name);
      data.Key(r.mapping, r.mapping_origin_key.name);
      data.Key(r.mapping, r.mapping_destination_key.name);
    } else {
      data.Key(r.destination, r.origin_foreign_key.name);
    }
  }
  // Every dataset is loaded before any model object is built.
  data.LoadAll(options);

  DocumentBuilder build(display, data);
  LoadedDocument out;
  out.document = host::MakeRef<map::Document>(path.filename().string());
  // Relationship classes are created in their workspaces before any layer or table of a map refers
  // to them.
  for (const RelationshipSpecJson& r : def.relationships) build.Relationship(r);
  for (const MapSpec& m : def.maps) {
    auto map = out.document->AddMap(m.name);
    for (const LayerSpec& l : m.layers) map->AddLayer(build.Layer(l));
    for (const TableSpec& t : m.tables)
      map->AddStandaloneTable(
          std::make_shared<map::StandaloneTable>(build.Table(t.data, "table"), t.name));
  }
  if (def.has_focus) {
    auto focus = out.document->FindMap(def.focus);
    // A focus naming no map fails only now, once every map exists.
    if (!focus) build.Fail("focus", "no map named '" + def.focus + "'");
    out.document->SetFocusMap(focus);
  }
  out.workspaces = data.Workspaces();
  return out;
}

// Shows one dataset as a single map named "Layers": each table with shapes becomes a feature layer
// named after its dataset name, and each other table becomes a standalone table, in the
// workspace's table order.
LoadedDocument OpenDatasetAsDocument(const fs::path& path, const LoadOptions& options) {
  LoadedDocument out;
  auto ws = OpenDataset(path, options);
  out.document = host::MakeRef<map::Document>(path.filename().string());
  auto map = out.document->AddMap("Layers");
  for (const auto& t : ws->Tables()) {
    if (auto fc = std::dynamic_pointer_cast<map::FeatureClass>(t.Shared())) {
      map->AddLayer(std::make_shared<map::FeatureLayer>(fc, fc->DatasetName()));
    } else {
      map->AddStandaloneTable(std::make_shared<map::StandaloneTable>(t));
    }
  }
  out.workspaces.push_back(std::move(ws));
  return out;
}

// Many tables share one lazy source, so each source is checked once; returns the display name of
// the first source that changed, or empty text when none has.
std::string ChangedDataset(const LoadedDocument& loaded) {
  std::set<const LazyDataset*> seen;
  for (const auto& ws : loaded.workspaces) {
    if (!ws) continue;
    for (const auto& t : ws->Tables()) {
      const auto* lazy = dynamic_cast<const LazyDataset*>(t->Source().get());
      if (lazy && seen.insert(lazy).second && lazy->Changed()) return lazy->Display();
    }
  }
  return {};
}

LoadedDocument Open(const fs::path& path, const LoadOptions& options) {
  RefuseNul(path);
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!fs::exists(status)) throw DataError(path.string(), "", "no such file or folder");
  if (!fs::is_regular_file(status) && !fs::is_directory(status))
    throw DataError(path.string(), "", "is neither a regular file nor a folder");
  const std::string name = path.filename().string();
  // Folders and .gpkg files, in any case of the extension, open as datasets.
  if (fs::is_directory(status) || EndsWithIgnoringCase(name, ".gpkg"))
    return OpenDatasetAsDocument(path, options);
  if (EndsWithIgnoringCase(name, ".json")) return OpenDocument(path, options);
  std::ifstream in(path, std::ios::binary);
  char c = 0;
  // Skips leading whitespace to find the first significant character.
  while (in.get(c) && std::isspace(static_cast<unsigned char>(c))) {
  }
  // A file whose content starts with '{' opens as a document; any other file, an empty one
  // included, opens as a dataset.
  return in && c == '{' ? OpenDocument(path, options) : OpenDatasetAsDocument(path, options);
}

}  // namespace tolvane::data
