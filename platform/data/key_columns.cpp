/*
 * Reads chosen key columns of dataset tables (object identifiers, field values, and optionally
 * each row's envelope and shape) into KeyTables. ReadLayerKeys picks one path per table: the
 * program's own File Geodatabase reader, a Postgres reader, row ranges read on several threads,
 * GDAL's Arrow stream, or GDAL's feature loop, and then puts rows in ascending identifier order.
 * TableReader holds the two GDAL paths; Start must reset the output before rows are appended, and
 * Match must fill take_ and target_ before AddBatch decodes a batch with them. KeyColumnReader
 * opens a file dataset or Postgres tables, resolves every request before reading, and shares one
 * ProgressCounter across all tables, whose cancellation surfaces as ReadCancelled.
 */
#include "platform/data/key_columns.h"

#include <ogr_recordbatch.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <thread>

#include "host/error.h"
#include "platform/data/columnar_reader.h"
#include "platform/data/dataset_reader.h"
#include "platform/data/fgdb_table.h"
#include "platform/data/gdal_support.h"
#include "platform/data/layer_keys.h"
#include "platform/data/pg_copy.h"
#include "platform/data/postgres_source.h"
#include "platform/map/huge_pages.h"
#include "platform/map/table.h"

namespace tolvane::data {

namespace fs = std::filesystem;

namespace {

// Sizes must match first; each byte goes through tolower as unsigned char, because a negative char
// passed to tolower is undefined.
bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Both integer widths become kInteger and all three date and time kinds become kDate; any other
// kind, such as a list, maps to kOther, which the feature loop fills as text through
// GetFieldAsString.
map::FieldType TypeOf(OGRFieldType type) {
  switch (type) {
    case OFTInteger:
    case OFTInteger64:
      return map::kInteger;
    case OFTReal:
      return map::kDouble;
    case OFTString:
      return map::kString;
    case OFTDate:
    case OFTDateTime:
    case OFTTime:
      return map::kDate;
    default:
      return map::kOther;
  }
}

// Owners of what an Arrow stream hands out: each is released once, whatever happens.
struct Stream {
  // Zero-initialised, so a stream that GetArrowStream never filled has a null release and the
  // destructor does nothing.
  ArrowArrayStream s{};
  ~Stream() {
    if (s.release) s.release(&s);
  }
};
struct Schema {
  ArrowSchema s{};
  ~Schema() {
    if (s.release) s.release(&s);
  }
};
struct Batch {
  // get_next may leave release null at the end of the stream; the destructor then skips it.
  ArrowArray a{};
  ~Batch() {
    if (a.release) a.release(&a);
  }
};

// A text column is one buffer plus one end offset per row, after the leading 0 that Start pushes,
// so row i spans offsets[i] to offsets[i+1]. For example, "ab", null and "c" give text "abc" and
// offsets 0, 2, 2, 3.
void Append(KeyColumn& c, std::string_view text) {
  c.text.append(text);
  c.offsets.push_back(static_cast<int32_t>(c.text.size()));
}

// A layer that cannot start reading at a row index.
struct NoRange {};

// Fills one KeyTable from a layer, through the Arrow stream or feature by feature.
class TableReader {
 public:
  // Asking for shapes forces envelopes on, because both are filled in the same step. The reader
  // keeps references, so fields, display, where and progress must outlive it.
  TableReader(OGRLayer& layer, const std::vector<int>& fields, bool envelopes, LayerShapes* shapes,
              const std::string& display, const std::string& where, ProgressCounter& progress)
      : layer_(layer),
        fields_(fields),
        envelopes_(envelopes || shapes),
        shapes_(shapes),
        display_(display),
        where_(where),
        progress_(progress) {}

  // Makes one output column per wanted field, in the order of fields_, so that column c always
  // matches fields_[c].
  void Start(KeyTable& out) {
    OGRFeatureDefn* defn = layer_.GetLayerDefn();
    out.columns.clear();
    for (int k : fields_) {
      const OGRFieldDefn* f = defn->GetFieldDefn(k);
      KeyColumn c;
      c.name = f->GetNameRef();
      c.type = TypeOf(f->GetType());
      if (c.IsText()) c.offsets.push_back(0);
      out.columns.push_back(std::move(c));
    }
    out.ids.clear();
    out.envelopes.clear();
    if (shapes_) *shapes_ = LayerShapes{};
  }

  // False, with nothing kept, when the stream holds a column not taken as the feature loop
  // would read it.
  bool ReadStream(KeyTable& out) {
    // Catches GDAL failures raised on this thread during the read, including failures that do not
    // make get_next fail.
    GdalErrors errors;
    layer_.ResetReading();
    Stream stream;
    // Each batch holds at most 8192 rows, so cancellation and progress are checked at least that
    // often.
    const char* const options[] = {"MAX_FEATURES_IN_BATCH=8192", nullptr};
    // False when the driver gives no stream; ReadLayerKeys then falls back to ReadFeatures.
    if (!layer_.GetArrowStream(&stream.s, const_cast<char**>(options))) return false;
    Schema schema;
    if (stream.s.get_schema(&stream.s, &schema.s) != 0) return false;
    // Match runs before Start, so a rejected stream leaves out exactly as it was.
    if (!Match(schema.s)) return false;
    Start(out);
    for (;;) {
      CheckCancel();
      Batch batch;
      // The message comes from the stream's own last error when it has one, otherwise from GDAL's
      // captured failure, otherwise from the errno text of the code; Damaged always throws.
      if (const int err = stream.s.get_next(&stream.s, &batch.a); err != 0) {
        const char* message = stream.s.get_last_error(&stream.s);
        Damaged(out, message && *message ? message
                     : errors.Failed()   ? errors.Failure()
                                         : std::string(std::strerror(err)));
      }
      // A batch with no release, or with no rows, marks the end of the stream.
      if (!batch.a.release || batch.a.length == 0) break;  // the end (or a damaged file's)
      AddBatch(batch.a, out);
      progress_.Add(static_cast<uint64_t>(batch.a.length));
    }
    // A failure GDAL reported without breaking the stream still fails the read, so no damaged
    // table passes as complete.
    if (errors.Failed()) Damaged(out, errors.Failure());
    return true;
  }

  // Rows from the first-th on (in the layer's order), at most limit of them.
  void ReadFeatures(KeyTable& out, GIntBig first = 0,
                    GIntBig limit = std::numeric_limits<GIntBig>::max()) {
    Start(out);
    // Recorded so that Damaged gives the absolute row number: a range starting at row 1000 that
    // fails after 5 rows reports row 1005.
    row_base_ = static_cast<size_t>(first);
    GdalErrors errors;
    OGRFeatureDefn* defn = layer_.GetLayerDefn();
    std::vector<OGRFieldType> types;
    for (int k : fields_) types.push_back(defn->GetFieldDefn(k)->GetType());
    // Grown in place, not by doubling: copies and fresh pages cost more than the reading here.
    GIntBig expected = limit;
    // With no limit, asks for the count only when it is cheap (FALSE); GDAL returns -1 when it is
    // not, and the check below then skips the reservation.
    if (expected == std::numeric_limits<GIntBig>::max()) expected = layer_.GetFeatureCount(FALSE);
    if (expected > 0 && expected <= kMaxReserve) Reserve(out, static_cast<size_t>(expected));
    layer_.ResetReading();
    // ReadInParts catches NoRange and falls back to reading the table in one go.
    if (first > 0 && layer_.SetNextByIndex(first) != OGRERR_NONE) throw NoRange{};
    uint64_t pending = 0;
    for (GIntBig n = 0; n < limit; ++n) {
      OGRFeatureUniquePtr f{layer_.GetNextFeature()};
      if (!f) break;
      // A row without a FID cannot be keyed, so the whole read fails instead of dropping the row.
      if (f->GetFID() == OGRNullFID)
        throw DataError(display_, where_, "a row has no object identifier");
      out.ids.push_back(f->GetFID());
      for (size_t c = 0; c < fields_.size(); ++c) {
        KeyColumn& col = out.columns[c];
        const int k = fields_[c];
        // Every row pushes a null flag and a value into every column, even for null fields, so all
        // vectors stay aligned with ids.
        const bool null = !f->IsFieldSetAndNotNull(k);
        col.null.push_back(null ? 1 : 0);
        const OGRField& raw = *f->GetRawFieldRef(k);
        const OGRFieldType type = types[c];
        if (col.type == map::kInteger) {
          // The raw union holds a 32-bit value for OFTInteger and a 64-bit value for OFTInteger64;
          // a null reads as 0.
          col.integers.push_back(null ? 0 : type == OFTInteger ? raw.Integer : raw.Integer64);
        } else if (col.type == map::kDouble) {
          col.reals.push_back(null ? 0 : raw.Real);
        } else if (null) {
          Append(col, {});
        } else if (type == OFTString) {
          // Reads the raw string pointer directly, so no conversion through GetFieldAsString is
          // needed.
          Append(col, raw.String);
        } else if (col.type == map::kDate) {
          char buf[64];
          Append(col, FormatDate(raw, type, buf));
        } else {
          // Kinds mapped to kOther are read as GDAL's text form of the field.
          Append(col, f->GetFieldAsString(k));
        }
        // Checked after every append, because the column's offsets are int32 and would overflow
        // past the limit.
        CheckTextSize(col);
      }
      // Every row gets an envelope, and with shapes also an end offset; a missing or empty
      // geometry gives the default Envelope and zero shape bytes.
      if (envelopes_) {
        map::Envelope env;
        const OGRGeometry* g = f->GetGeometryRef();
        if (g && !g->IsEmpty()) {
          OGREnvelope e;
          g->getEnvelope(&e);
          env = map::Envelope{e.MinX, e.MinY, e.MaxX, e.MaxY};
          if (shapes_) {
            std::vector<uint8_t>& p = shapes_->payload;
            const size_t at = p.size();
            p.resize(at + g->WkbSize());
            // Shapes are stored as little-endian ISO WKB. When the export fails, the bytes already
            // written are dropped, so the row keeps an empty shape while its offset is still
            // pushed below.
            if (g->exportToWkb(wkbNDR, p.data() + at, wkbVariantIso) != OGRERR_NONE) p.resize(at);
          }
        }
        out.envelopes.push_back(env);
        if (shapes_) shapes_->offsets.push_back(shapes_->payload.size());
      }
      // Reports progress and checks for cancellation every 1024 rows; the remainder is reported
      // after the loop.
      if (++pending == 1024) {
        progress_.Add(pending);
        pending = 0;
        CheckCancel();
      }
    }
    progress_.Add(pending);
    if (errors.Failed()) Damaged(out, errors.Failure());
  }

 private:
  // Tells how AddBatch decodes each stream column: skipped, as one of the integer, boolean, real,
  // text or date kinds, or as the geometry.
  enum class Take : uint8_t { kSkip, kInt32, kInt64, kInt16, kBool, kReal, kText, kDate, kShape };

  // Rows a reader makes room for up front; a count beyond it is not trusted.
  static constexpr GIntBig kMaxReserve = 50'000'000;

  // Sizes every vector the loop will fill for the expected rows; a text column needs one more
  // offset than rows, for its leading 0.
  void Reserve(KeyTable& out, size_t rows) const {
    map::ReserveHuge(out.ids, rows);
    if (envelopes_) map::ReserveHuge(out.envelopes, rows);
    for (KeyColumn& c : out.columns) {
      map::ReserveHuge(c.null, rows);
      if (c.type == map::kInteger) map::ReserveHuge(c.integers, rows);
      if (c.type == map::kDouble) map::ReserveHuge(c.reals, rows);
      if (c.IsText()) map::ReserveHuge(c.offsets, rows + 1);
    }
  }

  void CheckCancel() const {
    if (progress_.Cancelled()) throw ReadCancelled();
  }

  // The row named is row_base_ plus the rows already kept, which is the first row that could not
  // be read.
  [[noreturn]] void Damaged(const KeyTable& out, const std::string& why) const {
    throw DataError(display_, where_,
                    "cannot be read past row " + std::to_string(row_base_ + out.ids.size()) +
                        "; the dataset is damaged or cut short (GDAL: " + why + ")");
  }

  // The limit is the int32 maximum, because text offsets are int32.
  void CheckTextSize(const KeyColumn& c) const {
    if (c.text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
      throw DataError(display_, where_, "field '" + c.name + "' holds more than 2 GB of text");
  }

  // Which stream column feeds which output; every wanted field must be there in a kind the
  // feature loop would read alike. Columns the driver sends beyond those are skipped.
  bool Match(const ArrowSchema& schema) {
    // The stream must be a struct ("+s") whose first child is int64 ("l"); AddBatch reads that
    // child as the object identifiers.
    if (std::string_view(schema.format) != "+s" || schema.n_children < 1) return false;
    if (std::string_view(schema.children[0]->format) != "l") return false;
    OGRFeatureDefn* defn = layer_.GetLayerDefn();
    const char* geometry = layer_.GetGeometryColumn();
    // When the layer reports no geometry column name, the name wkb_geometry is looked for instead.
    const std::string shape_name = geometry && *geometry ? geometry : "wkb_geometry";
    // Every stream column starts as skipped; only matched columns change their entry.
    take_.assign(static_cast<size_t>(schema.n_children), Take::kSkip);
    target_.assign(take_.size(), 0);
    std::vector<bool> found(fields_.size(), false);
    bool shape_found = false;
    for (int64_t i = 1; i < schema.n_children; ++i) {
      const ArrowSchema& child = *schema.children[i];
      // Unnamed and dictionary-encoded columns are never matched, so if a wanted field comes only
      // in that form, the whole stream is rejected.
      if (!child.name || child.dictionary) continue;
      const std::string_view format = child.format;
      const auto at = static_cast<size_t>(i);
      // The geometry must come as Arrow binary ("z") under the geometry column's name.
      if (envelopes_ && format == "z" && shape_name == child.name) {
        take_[at] = Take::kShape;
        shape_found = true;
        continue;
      }
      for (size_t c = 0; c < fields_.size(); ++c) {
        const OGRFieldDefn& field = *defn->GetFieldDefn(fields_[c]);
        // Names are matched exactly, and each wanted field takes the first stream column of its
        // name; a later column with the same name stays skipped.
        if (found[c] || std::strcmp(child.name, field.GetNameRef()) != 0) continue;
        // A wanted field in a format the loop would read differently rejects the whole stream, not
        // just that column.
        if (!TakeOf(field, format, take_[at])) return false;
        target_[at] = c;
        found[c] = true;
        break;
      }
    }
    if (envelopes_ && !shape_found) return false;
    return std::all_of(found.begin(), found.end(), [](bool b) { return b; });
  }

  // These are Arrow C format codes: "i" int32, "s" int16, "b" boolean, "l" int64, "g" double, "u"
  // UTF-8 text. The small kinds are taken for OFTInteger only when StreamReadsSmallKindsRight
  // allows it.
  static bool TakeOf(const OGRFieldDefn& field, std::string_view format, Take& take) {
    switch (field.GetType()) {
      case OFTInteger:
        take = format == "i"                                   ? Take::kInt32
               : format == "s" && StreamReadsSmallKindsRight() ? Take::kInt16
               : format == "b" && StreamReadsSmallKindsRight() ? Take::kBool
                                                               : Take::kSkip;
        return take != Take::kSkip;
      case OFTInteger64:
        take = Take::kInt64;
        return format == "l";
      case OFTReal:
        take = Take::kReal;
        return format == "g";
      case OFTString:
        take = Take::kText;
        return format == "u";
      case OFTDate:
        // The stream reads a DATE holding anything but a real date's text otherwise than the
        // loop does (see StoredAsDeclared); a date key is read by the loop.
        return false;
      default:
        return false;
    }
  }

  void AddBatch(const ArrowArray& batch, KeyTable& out) {
    const size_t rows = static_cast<size_t>(batch.length);
    // Match sized take_ for this schema, so a batch with a different number of children cannot be
    // decoded.
    if (batch.n_children != static_cast<int64_t>(take_.size()))
      throw DataError(display_, where_, "GDAL handed out a batch without every column");
    const ArrowArray& oid_column = *batch.children[0];
    const auto* oids =
        static_cast<const int64_t*>(oid_column.buffers[1]) + batch.offset + oid_column.offset;
    out.ids.insert(out.ids.end(), oids, oids + rows);
    for (size_t i = 1; i < take_.size(); ++i) {
      if (take_[i] == Take::kSkip) continue;
      const ArrowArray& column = *batch.children[i];
      const size_t base = static_cast<size_t>(batch.offset + column.offset);
      const map::Validity valid{
          column.null_count == 0 ? nullptr : static_cast<const uint8_t*>(column.buffers[0]), base};
      if (take_[i] == Take::kShape) {
        Envelopes(column, valid, base, rows, out, shapes_);
        continue;
      }
      KeyColumn& col = out.columns[target_[i]];
      const size_t first = col.null.size();
      col.null.resize(first + rows);
      // Null flags are appended for the whole batch before the values, which keeps them aligned
      // with ids.
      for (size_t r = 0; r < rows; ++r) col.null[first + r] = valid.Holds(r) ? 0 : 1;
      const void* values = column.buffers[1];
      switch (take_[i]) {
        case Take::kInt32:
          Numbers(col.integers, static_cast<const int32_t*>(values) + base, valid, rows);
          break;
        case Take::kInt64:
          Numbers(col.integers, static_cast<const int64_t*>(values) + base, valid, rows);
          break;
        case Take::kInt16:
          Numbers(col.integers, static_cast<const int16_t*>(values) + base, valid, rows);
          break;
        case Take::kBool: {
          const auto* bits = static_cast<const uint8_t*>(values);
          for (size_t r = 0; r < rows; ++r)
            col.integers.push_back(valid.Holds(r) ? (bits[(base + r) >> 3] >> ((base + r) & 7)) & 1
                                                  : 0);
          break;
        }
        case Take::kReal:
          Numbers(col.reals, static_cast<const double*>(values) + base, valid, rows);
          break;
        case Take::kText: {
          // There are rows+1 offsets starting at base; string r spans offsets[r] to offsets[r+1]
          // in the data buffer, buffers[2].
          const auto* offsets = static_cast<const int32_t*>(values) + base;
          const auto* text = static_cast<const char*>(column.buffers[2]);
          for (size_t r = 0; r < rows; ++r)
            Append(col, valid.Holds(r)
                            ? std::string_view(text + offsets[r],
                                               static_cast<size_t>(offsets[r + 1] - offsets[r]))
                            : std::string_view());
          break;
        }
        case Take::kDate: {
          const auto* days = static_cast<const int32_t*>(values) + base;
          for (size_t r = 0; r < rows; ++r) {
            if (!valid.Holds(r)) {
              Append(col, {});
              continue;
            }
            // An Arrow date32 value counts days since 1970-01-01, so 0 becomes 1970-01-01, which
            // is then formatted as the loop would format it.
            const std::chrono::year_month_day ymd{
                std::chrono::sys_days{std::chrono::days{days[r]}}};
            OGRField f{};
            f.Date.Year = static_cast<GInt16>(static_cast<int>(ymd.year()));
            f.Date.Month = static_cast<GByte>(static_cast<unsigned>(ymd.month()));
            f.Date.Day = static_cast<GByte>(static_cast<unsigned>(ymd.day()));
            char buf[64];
            Append(col, FormatDate(f, OFTDate, buf));
          }
          break;
        }
        case Take::kSkip:
        case Take::kShape:
          break;
      }
      // Checked once per batch, which is enough because one batch is at most 8192 rows.
      CheckTextSize(col);
    }
  }

  template <class T, class From>
  static void Numbers(std::vector<T>& out, const From* values, const map::Validity& valid,
                      size_t rows) {
    // Widens each value to the column's type and stores 0 for nulls, as the feature loop does.
    for (size_t r = 0; r < rows; ++r)
      out.push_back(valid.Holds(r) ? static_cast<T>(values[r]) : T{});
  }

  // The envelope of each shape's WKB, as the feature loop would see it (a shape GDAL cannot parse
  // has none), and with shapes the WKB as the loader keeps it (little-endian ISO WKB; anything
  // else written again).
  static void Envelopes(const ArrowArray& column, const map::Validity& valid, size_t base,
                        size_t rows, KeyTable& out, LayerShapes* shapes) {
    // Binary columns use int32 offsets into buffers[2], like text columns.
    const auto* offsets = static_cast<const int32_t*>(column.buffers[1]) + base;
    const auto* data = static_cast<const uint8_t*>(column.buffers[2]);
    for (size_t r = 0; r < rows; ++r) {
      map::Envelope env;
      // A null or zero-length value gives the default envelope and no shape bytes.
      if (valid.Holds(r) && offsets[r + 1] > offsets[r]) {
        OGRGeometry* raw = nullptr;
        // WKB that GDAL cannot parse leaves the row without an envelope or shape, as the loop sees
        // a missing geometry.
        if (OGRGeometryFactory::createFromWkb(data + offsets[r], nullptr, &raw,
                                              static_cast<size_t>(offsets[r + 1] - offsets[r]),
                                              wkbVariantIso) == OGRERR_NONE) {
          std::unique_ptr<OGRGeometry> g(raw);
          if (!g->IsEmpty()) {
            OGREnvelope e;
            g->getEnvelope(&e);
            env = map::Envelope{e.MinX, e.MinY, e.MaxX, e.MaxY};
            if (shapes)
              Keep(*g, data + offsets[r], static_cast<size_t>(offsets[r + 1] - offsets[r]),
                   shapes->payload);
          }
        }
      }
      out.envelopes.push_back(env);
      // One end offset is pushed per row even when no bytes were kept, so shape offsets stay
      // aligned with ids.
      if (shapes) shapes->offsets.push_back(shapes->payload.size());
    }
  }

  static void Keep(const OGRGeometry& g, const uint8_t* wkb, size_t size,
                   std::vector<uint8_t>& payload) {
    uint32_t type = 0;
    if (size >= 5) std::memcpy(&type, wkb + 1, sizeof type);
    // Copied as it is when the first byte marks little-endian order and none of the three high
    // type bits is set; those bits flag Z, M or an embedded SRID in extended WKB. Anything else is
    // written again as ISO WKB.
    if (size >= 5 && wkb[0] == 1 && (type & 0xe0000000u) == 0) {
      payload.insert(payload.end(), wkb, wkb + size);
      return;
    }
    const size_t at = payload.size();
    payload.resize(at + g.WkbSize());
    // A failed rewrite drops its partial bytes, leaving the row with no shape.
    if (g.exportToWkb(wkbNDR, payload.data() + at, wkbVariantIso) != OGRERR_NONE)
      payload.resize(at);
  }

  OGRLayer& layer_;
  // References into the caller's data, which must outlive the reader.
  const std::vector<int>& fields_;
  bool envelopes_;
  LayerShapes* shapes_;
  const std::string& display_;
  const std::string& where_;
  ProgressCounter& progress_;
  size_t row_base_ = 0;         // rows before the range read, for messages
  std::vector<Take> take_;      // per stream column
  std::vector<size_t> target_;  // per stream column: the output column it feeds
};

// Puts rows in ascending identifier order (the map model takes no other); a repeated identifier
// is an error.
void SortById(KeyTable& t, const std::string& display, const std::string& where) {
  // greater_equal finds the first pair that is not strictly rising, so an already sorted table
  // with no repeats returns untouched.
  if (std::adjacent_find(t.ids.begin(), t.ids.end(), std::greater_equal<>()) == t.ids.end()) return;
  std::vector<size_t> order(t.ids.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Repeated identifiers become neighbours after the sort, which the loop below relies on to find
  // them.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return t.ids[a] < t.ids[b]; });
  for (size_t i = 1; i < order.size(); ++i)
    if (t.ids[order[i]] == t.ids[order[i - 1]])
      throw DataError(display, where,
                      "object identifier " + std::to_string(t.ids[order[i]]) + " repeats");
  // Empty vectors are skipped, such as the integers of a text column or envelopes that were not
  // read.
  auto permute = [&](auto& v) {
    if (v.empty()) return;
    std::remove_reference_t<decltype(v)> sorted;
    sorted.reserve(v.size());
    for (size_t i : order) sorted.push_back(v[i]);
    v = std::move(sorted);
  };
  permute(t.ids);
  permute(t.envelopes);
  for (KeyColumn& c : t.columns) {
    permute(c.integers);
    permute(c.reals);
    permute(c.null);
    if (!c.IsText()) continue;
    // Text is rebuilt in the new row order: rows "b" and "a" sorted to "a" and "b" turn text "ba"
    // with offsets 0, 1, 2 into "ab" with 0, 1, 2.
    std::string text;
    std::vector<int32_t> offsets{0};
    text.reserve(c.text.size());
    offsets.reserve(c.offsets.size());
    for (size_t i : order) {
      text.append(c.TextAt(i));
      offsets.push_back(static_cast<int32_t>(text.size()));
    }
    c.text = std::move(text);
    c.offsets = std::move(offsets);
  }
}

// Rows per thread below which a second handle costs more than it saves.
constexpr GIntBig kRowsPerPart = 100'000;

// A large File Geodatabase table read in row ranges side by side, each on its own thread with its
// own read-only handle: the driver's feature loop is bound to one core. False, with nothing kept,
// when the table is small or the ranges do not join up into one ascending run of every row (the
// caller then reads it in one go).
bool ReadInParts(OGRLayer& layer, const std::vector<int>& fields, bool envelopes,
                 const fs::path& reopen, const std::string& display, const std::string& where,
                 ProgressCounter& progress, KeyTable& out) {
  // Needs a path to reopen the dataset and a driver that can jump to a row index cheaply.
  if (reopen.empty() || !layer.TestCapability(OLCFastSetNextByIndex)) return false;
  // Forces an exact count, because the ranges are cut from it and checked against it at the end.
  const GIntBig rows = layer.GetFeatureCount(TRUE);
  const auto cores = static_cast<GIntBig>(std::max(1u, std::thread::hardware_concurrency()));
  // For example, 8 cores and 450,000 rows give min(8, 4, 16) = 4 parts; fewer than 200,000 rows
  // always gives fewer than 2.
  const GIntBig parts = std::min<GIntBig>({cores, rows / kRowsPerPart, 16});
  if (parts < 2) return false;
  std::vector<KeyTable> pieces(static_cast<size_t>(parts));
  std::vector<std::exception_ptr> failures(pieces.size());
  std::atomic<bool> no_range{false};
  auto read = [&](size_t k) {
    // Range k covers rows*k/parts up to rows*(k+1)/parts, so the ranges touch without a gap: with
    // 450,000 rows in 4 parts, range 1 is 112,500 to 225,000.
    const GIntBig first = rows * static_cast<GIntBig>(k) / parts;
    const GIntBig next = rows * static_cast<GIntBig>(k + 1) / parts;
    try {
      DatasetPtr own;
      OGRLayer* l = &layer;
      std::optional<IgnoredFields> ignored;
      // Range 0 uses the caller's layer, whose ignored fields ReadLayerKeys already set; every
      // other range opens its own handle and sets the same ignored fields on it.
      if (k > 0) {
        own = OpenReadOnly(reopen, display);
        l = own->GetLayerByName(layer.GetName());
        if (!l) throw DataError(display, where, "does not exist any more");
        ignored.emplace(*l, fields, envelopes);
      }
      TableReader reader(*l, fields, envelopes, nullptr, display, where, progress);
      reader.ReadFeatures(pieces[k], first, next - first);
    } catch (const NoRange&) {
      no_range = true;
    } catch (...) {
      failures[k] = std::current_exception();
      progress.Cancel();  // the other ranges stop early; the read fails anyway
    }
  };
  std::vector<std::thread> threads;
  for (size_t k = 1; k < pieces.size(); ++k) threads.emplace_back(read, k);
  read(0);  // here, where progress is reported
  for (std::thread& t : threads) t.join();
  // The failure of the earliest range, as one reader going through in order would meet it; a
  // range that stopped because another failed tells less.
  for (const std::exception_ptr& f : failures) {
    if (!f) continue;
    try {
      std::rethrow_exception(f);
    } catch (const ReadCancelled&) {
    }
  }
  for (const std::exception_ptr& f : failures)
    if (f) std::rethrow_exception(f);
  if (no_range) return false;
  GIntBig read_rows = 0;
  int64_t last = std::numeric_limits<int64_t>::min();
  for (const KeyTable& piece : pieces) {
    read_rows += static_cast<GIntBig>(piece.ids.size());
    // Identifiers must rise strictly across all pieces in range order; otherwise the pieces are
    // discarded and the caller reads the table in one go.
    for (int64_t id : piece.ids) {
      if (id <= last) return false;
      last = id;
    }
  }
  // A count that differs from the rows actually read, such as one changed by edits since it was
  // taken, rejects the joined result.
  if (read_rows != rows) return false;
  out = std::move(pieces[0]);
  // Room for every range at once: growing by doubling would copy the first ranges again.
  const auto total = static_cast<size_t>(rows);
  map::ReserveHuge(out.ids, total);
  // Envelopes, integers and reals get room only when piece 0 has them, so vectors unused by a
  // column are not grown.
  map::ReserveHuge(out.envelopes, out.envelopes.empty() ? 0 : total);
  for (KeyColumn& c : out.columns) {
    map::ReserveHuge(c.null, total);
    if (!c.integers.empty()) map::ReserveHuge(c.integers, total);
    if (!c.reals.empty()) map::ReserveHuge(c.reals, total);
    if (c.IsText()) map::ReserveHuge(c.offsets, total + 1);
  }
  for (size_t k = 1; k < pieces.size(); ++k)
    if (const std::string field = AppendKeyRows(out, pieces[k]); !field.empty())
      throw DataError(display, where, "field '" + field + "' holds more than 2 GB of text");
  return true;
}

}  // namespace

// Uses the layer's stored FID column when it has one. Otherwise the name is "fid" for a GeoPackage
// or "OBJECTID", with _1, _2 and so on added until it is not a field name: a layer with OBJECTID
// and OBJECTID_1 gets OBJECTID_2.
std::string OidField(OGRLayer& layer, bool geopackage) {
  const char* stored = layer.GetFIDColumn();
  if (stored && *stored) return stored;
  const std::string usual = geopackage ? "fid" : "OBJECTID";
  std::string name = usual;
  for (int n = 1; layer.GetLayerDefn()->GetFieldIndex(name.c_str()) >= 0; ++n)
    name = usual + "_" + std::to_string(n);
  return name;
}

// Tells GDAL to skip every field not wanted, the geometry unless shapes are wanted, and the style,
// so rows are read with less work; the list must end with nullptr.
IgnoredFields::IgnoredFields(OGRLayer& layer, const std::vector<int>& wanted, bool shapes)
    : layer_(layer) {
  OGRFeatureDefn* defn = layer.GetLayerDefn();
  std::vector<const char*> names;
  for (int i = 0; i < defn->GetFieldCount(); ++i)
    if (std::find(wanted.begin(), wanted.end(), i) == wanted.end())
      names.push_back(defn->GetFieldDefn(i)->GetNameRef());
  if (!shapes) names.push_back("OGR_GEOMETRY");
  names.push_back("OGR_STYLE");
  names.push_back(nullptr);
  layer.SetIgnoredFields(names.data());
}

IgnoredFields::~IgnoredFields() {
  // Clears the ignore list on destruction, so the layer reads every field again even when the read
  // threw.
  layer_.SetIgnoredFields(nullptr);
}

namespace {

// On unless the environment says TOLVANE_OWN_FGDB_READER=0 (to compare, in any host).
std::atomic<bool> own_fgdb_reader{[] {
  // Read once, when the flag is first initialised; SetOwnFgdbReader can change it later.
  const char* v = std::getenv("TOLVANE_OWN_FGDB_READER");
  return !(v && std::string_view(v) == "0");
}()};
std::atomic<uint64_t> own_fgdb_reads{0};
std::atomic<uint64_t> own_fgdb_hand_overs{0};

// Whether reopen is a File Geodatabase folder (the only datasets our own reader takes).
bool IsFgdbFolder(const fs::path& path) {
  // Errors from the filesystem checks count as false, so a path that cannot be examined is not
  // taken as a File Geodatabase folder.
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec) &&
         fs::is_regular_file(path / "a00000001.gdbtable", ec);
}

// The table through our own reader, or nothing when it hands the table over to GDAL's loop
// (nothing of the attempt is kept: progress is counted again by the loop).
std::optional<KeyTable> ReadOwn(OGRLayer& layer, const std::vector<int>& fields,
                                const fs::path& gdb, ProgressCounter& progress) {
  // Declines when turned off or when the layer has a spatial or attribute filter, because the
  // request carries no filter.
  if (!own_fgdb_reader.load(std::memory_order_relaxed) || layer.GetSpatialFilter() ||
      (layer.GetAttrQueryString() && *layer.GetAttrQueryString()))
    return std::nullopt;
  FgdbKeyRequest request;
  request.gdb = gdb;
  request.table = layer.GetName();
  OGRFeatureDefn* defn = layer.GetLayerDefn();
  for (int i = 0; i < defn->GetFieldCount(); ++i) {
    const OGRFieldDefn* f = defn->GetFieldDefn(i);
    // Every field name is passed, and the indexes in request.fields point into this list.
    request.layer_fields.emplace_back(f->GetNameRef());
  }
  for (int k : fields) {
    // The model's type must be what the loop would give (TypeOf of GDAL's field type).
    const OGRFieldType type = defn->GetFieldDefn(k)->GetType();
    // Any other field type, dates included, hands the table to GDAL before any row is read.
    if (type != OFTInteger && type != OFTInteger64 && type != OFTReal && type != OFTString)
      return std::nullopt;
    request.fields.push_back(static_cast<size_t>(k));
  }
  // A cheap count only, which is -1 when the driver cannot give one.
  request.rows = layer.GetFeatureCount(FALSE);
  if (progress.Cancelled()) throw ReadCancelled();
  try {
    // The callback adds progress and throws ReadCancelled from inside the reader; that exception
    // is not caught here, so it reaches the caller.
    KeyTable t = ReadFgdbKeys(request, [&](uint64_t rows) {
      progress.Add(rows);
      if (progress.Cancelled()) throw ReadCancelled();
    });
    // The result is kept only when every column's type and name match what GDAL's loop would give;
    // otherwise it is handed over.
    for (size_t c = 0; c < fields.size(); ++c)
      if (t.columns[c].type != TypeOf(defn->GetFieldDefn(fields[c])->GetType()) ||
          t.columns[c].name != defn->GetFieldDefn(fields[c])->GetNameRef())
        throw FgdbHandOver{"a field reads as another type than GDAL's"};
    own_fgdb_reads.fetch_add(1, std::memory_order_relaxed);
    return t;
  } catch (const FgdbHandOver& h) {
    own_fgdb_hand_overs.fetch_add(1, std::memory_order_relaxed);
    CPLDebug("tolvane", "own File Geodatabase reader hands %s over: %s", layer.GetName(),
             h.why.c_str());
    return std::nullopt;
  }
}

}  // namespace

// Relaxed ordering is enough for a flag read once at the start of each ReadOwn.
void SetOwnFgdbReader(bool on) {
  own_fgdb_reader.store(on, std::memory_order_relaxed);
}

OwnFgdbCounts OwnFgdbReaderCounts() {
  return {own_fgdb_reads.load(std::memory_order_relaxed),
          own_fgdb_hand_overs.load(std::memory_order_relaxed)};
}

KeyTable ReadLayerKeys(OGRLayer& layer, const std::vector<int>& fields, bool envelopes,
                       LayerShapes* shapes, bool fast_stream, const std::string& display,
                       const std::string& where, ProgressCounter& progress,
                       const std::filesystem::path& reopen, PgKeyReader* pg) {
  KeyTable t;
  t.name = layer.GetName();
  t.has_shape = layer.GetLayerDefn()->GetGeomFieldCount() > 0;
  // Envelopes and shapes are dropped for a layer with no geometry field.
  envelopes = envelopes && t.has_shape;
  if (!t.has_shape) shapes = nullptr;
  std::optional<KeyTable> own;
  // The own reader runs only for a File Geodatabase folder with no Arrow stream and no envelopes
  // or shapes asked; a Postgres reader runs when one is given and no shapes are asked.
  if (!fast_stream && !shapes && !envelopes && IsFgdbFolder(reopen))
    own = ReadOwn(layer, fields, reopen, progress);
  else if (pg && !shapes)
    own = pg->Read(layer, fields, envelopes, where, progress);
  if (own) {
    own->name = t.name;
    own->has_shape = t.has_shape;
    // A database sends rows in its own order.
    if (pg) SortById(*own, display, where);
    return std::move(*own);
  }
  // Set for the rest of this read and cleared on return or throw.
  IgnoredFields ignored(layer, fields, envelopes || shapes);
  TableReader reader(layer, fields, envelopes, shapes, display, where, progress);
  // ReadInParts leaves t untouched when it returns false.
  const bool split = !fast_stream && !shapes &&
                     ReadInParts(layer, fields, envelopes, reopen, display, where, progress, t);
  // The order of attempts is: ranges, then the stream when it is fast, then the feature loop; a
  // rejected stream falls through to the loop.
  if (!split && (!fast_stream || !reader.ReadStream(t))) reader.ReadFeatures(t);
  // SortById does not reorder shape bytes, so with shapes the rows must already rise strictly, and
  // a repeated identifier fails too.
  if (!shapes) {
    SortById(t, display, where);
  } else if (std::adjacent_find(t.ids.begin(), t.ids.end(), std::greater_equal<>()) !=
             t.ids.end()) {
    throw DataError(display, where, "shapes do not come in identifier order");
  }
  // TableReader reads envelopes whenever shapes are asked; they are cleared here when the caller
  // did not ask for them.
  if (!envelopes) t.envelopes.clear();
  return t;
}

struct KeyColumnReader::State {
  std::string display;
  fs::path path;  // empty for a database
  DatasetPtr ds;
  bool postgres = false;
  PgTables pg_tables;
  bool fast_stream = false;
  bool geopackage = false;

  // For Postgres the requested name maps to a layer through the resolved tables. Otherwise an
  // exact name wins, and then the first name that differs only in case: "Roads" finds layer
  // "roads" only when no layer is named exactly "Roads".
  OGRLayer* Find(const std::string& name) const {
    if (postgres) {
      auto it = pg_tables.by_name.find(name);
      return it == pg_tables.by_name.end() ? nullptr : ds->GetLayerByName(it->second.layer.c_str());
    }
    OGRLayer* loose = nullptr;
    for (int i = 0; i < ds->GetLayerCount(); ++i) {
      OGRLayer* layer = ds->GetLayer(i);
      if (!layer) continue;
      if (name == layer->GetName()) return layer;
      if (!loose && EqualIgnoringCase(name, layer->GetName())) loose = layer;
    }
    return loose;
  }
};

KeyColumnReader::KeyColumnReader(const fs::path& path) : state_(std::make_unique<State>()) {
  state_->display = path.string();
  state_->path = path;
  // Throws DataError naming the path when it cannot be opened as a dataset.
  state_->ds = OpenReadOnly(path, state_->display);
  GDALDriver* driver = state_->ds->GetDriver();
  state_->fast_stream = HasFastArrowStream(driver);
  // A null driver leaves geopackage false, which makes OidField fall back to OBJECTID.
  state_->geopackage = driver && std::string_view(driver->GetDescription()) == "GPKG";
}

KeyColumnReader::KeyColumnReader(std::unique_ptr<State> state) : state_(std::move(state)) {}

KeyColumnReader KeyColumnReader::OpenPostgres(const std::string& source,
                                              const std::vector<std::string>& tables) {
  EnsureGdal();
  auto state = std::make_unique<State>();
  state->postgres = true;
  PgSource pg;
  try {
    pg = ParsePgSource(source);
  } catch (const PgSourceError& e) {
    // Parse errors are reported against the source with its secrets scrubbed, because no display
    // name exists yet.
    throw DataError(ScrubSecrets(source), "", e.problem);
  }
  state->display = pg.display;
  try {
    state->pg_tables = ResolvePgTables(pg, tables);
  } catch (const PgMissingTable& missing) {
    // A missing table is reported under its own name, before any dataset is opened.
    throw DataError(pg.display, "table '" + missing.name + "'", missing.problem);
  }
  state->ds = OpenPgTables(pg, state->pg_tables);
  return KeyColumnReader(std::move(state));
}

KeyColumnReader::~KeyColumnReader() = default;
KeyColumnReader::KeyColumnReader(KeyColumnReader&&) noexcept = default;
KeyColumnReader& KeyColumnReader::operator=(KeyColumnReader&&) noexcept = default;

const std::string& KeyColumnReader::Display() const noexcept {
  return state_->display;
}

std::vector<std::string> KeyColumnReader::TableNames() const {
  std::vector<std::string> names;
  for (int i = 0; i < state_->ds->GetLayerCount(); ++i)
    if (OGRLayer* layer = state_->ds->GetLayer(i)) names.emplace_back(layer->GetName());
  return names;
}

KeyTable KeyColumnReader::Read(const KeyRequest& request, const KeyReadControl& control) {
  auto tables = ReadTables({request}, control);
  return std::move(tables.front());
}

std::vector<KeyTable> KeyColumnReader::ReadTables(const std::vector<KeyRequest>& requests,
                                                  const KeyReadControl& control) {
  return Watched(PgWatchOf(state_->ds.get()), "",
                 [&] { return ReadTablesWatched(requests, control); });
}

std::vector<KeyTable> KeyColumnReader::ReadTablesWatched(const std::vector<KeyRequest>& requests,
                                                         const KeyReadControl& control) {
  State& s = *state_;
  std::optional<PgFetchSize> fetch_size;
  // Kept alive for the whole read when the source is Postgres.
  if (s.postgres) fetch_size.emplace();

  struct Plan {
    OGRLayer* layer;
    std::vector<int> fields;
    std::string where;
  };
  std::vector<Plan> plans;
  uint64_t total = 0;
  {
    // Resolves every table and field before reading, so a missing table or field fails before any
    // row is read; GDAL's messages during these lookups are collected instead of printed.
    GdalErrors quiet;
    for (const KeyRequest& r : requests) {
      Plan p{s.Find(r.table), {}, "table '" + r.table + "'"};
      if (!p.layer) throw DataError(s.display, p.where, "does not exist");
      OGRFeatureDefn* defn = p.layer->GetLayerDefn();
      for (const std::string& name : r.fields) {
        const int k = defn->GetFieldIndex(name.c_str());
        if (k < 0) throw DataError(s.display, p.where, "has no field '" + name + "'");
        p.fields.push_back(k);
      }
      // The forced counts are summed for progress; an unknown or negative count adds nothing.
      const GIntBig n = p.layer->GetFeatureCount(TRUE);
      if (n > 0) total += static_cast<uint64_t>(n);
      plans.push_back(std::move(p));
    }
  }

  ProgressCounter progress(control.progress, total);
  progress.StopWith(control.cancel);
  std::vector<KeyTable> out;
  for (size_t i = 0; i < plans.size(); ++i) {
    Plan& p = plans[i];
    // Shapes are never asked here, and a database has an empty path, which rules out the own
    // reader and the ranges.
    KeyTable t = ReadLayerKeys(*p.layer, p.fields, requests[i].envelopes, nullptr, s.fast_stream,
                               s.display, p.where, progress, s.path, PgKeysOf(s.ds.get()));
    t.oid_field = OidField(*p.layer, s.geopackage);
    out.push_back(std::move(t));
  }
  // Called only after every table has been read; a throw skips it.
  progress.Finish();
  return out;
}

}  // namespace tolvane::data
