#include "platform/data/columnar_reader.h"

#include <ogr_recordbatch.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "host/error.h"
#include "platform/data/error.h"

namespace tolvane::data {

namespace {

// Owners of what the stream hands out: each is released once, whatever happens.
struct Stream {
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
  ArrowArray a{};
  ~Batch() {
    if (a.release) a.release(&a);
  }
};

// How one attribute column of the stream becomes a column of the model.
enum class Take : uint8_t { kInt32, kInt64, kInt16, kBool, kReal, kText, kDate };

// The stream's format for each field type as the feature loop reads it; anything else (a time
// zone, a 32-bit real, a list, binary) is left to the feature loop.
bool TakeOf(const OGRFieldDefn& field, std::string_view format, Take& take) {
  switch (field.GetType()) {
    case OFTInteger:
      if (format == "i")
        take = Take::kInt32;
      else if (format == "s" && StreamReadsSmallKindsRight())
        take = Take::kInt16;
      else if (format == "b" && StreamReadsSmallKindsRight())
        take = Take::kBool;
      else
        return false;
      return true;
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
      take = Take::kDate;
      return format == "tdD";
    default:
      return false;
  }
}

// Text of a run of rows built here (dates), in the layout ColumnRun takes.
struct TextBuffer {
  std::vector<char> text;
  std::vector<int32_t> offsets;
};

class LayerColumns {
 public:
  LayerColumns(map::Table& table, map::FeatureClass* fc, const std::string& display,
               const std::string& where, UnreadableShapes& unreadable)
      : table_(table), fc_(fc), display_(display), where_(where), unreadable_(unreadable) {}

  // Matches the stream's columns to the layer's fields: the identifier, the fields in order, then
  // the shape. False when they do not line up or a column is of a kind not taken.
  bool Match(OGRLayer& layer, const ArrowSchema& schema) {
    OGRFeatureDefn* defn = layer.GetLayerDefn();
    const int fields = defn->GetFieldCount();
    const int64_t shapes = fc_ ? 1 : 0;
    if (std::string_view(schema.format) != "+s" || schema.n_children < 1 + fields + shapes ||
        (!fc_ && schema.n_children != 1 + fields))
      return false;
    if (std::string_view(schema.children[0]->format) != "l") return false;
    take_.resize(static_cast<size_t>(fields));
    for (int i = 0; i < fields; ++i) {
      const ArrowSchema& child = *schema.children[1 + i];
      const OGRFieldDefn& field = *defn->GetFieldDefn(i);
      if (!child.name || std::strcmp(child.name, field.GetNameRef()) != 0 || child.dictionary ||
          !TakeOf(field, child.format, take_[static_cast<size_t>(i)]))
        return false;
    }
    if (fc_ && std::string_view(schema.children[1 + fields]->format) != "z") return false;
    return true;
  }

  // Moves one batch into the table.
  void Add(const ArrowArray& batch, int64_t& last_oid) {
    const size_t rows = static_cast<size_t>(batch.length);
    if (rows == 0) return;
    const size_t fields = take_.size();
    if (batch.n_children < static_cast<int64_t>(1 + fields + (fc_ ? 1 : 0)))
      throw DataError(display_, where_, "GDAL handed out a batch without every column");

    const ArrowArray& oid_column = *batch.children[0];
    const auto* oids =
        static_cast<const int64_t*>(oid_column.buffers[1]) + batch.offset + oid_column.offset;
    for (size_t r = 0; r < rows; ++r) {
      if (oids[r] < std::numeric_limits<int32_t>::min() ||
          oids[r] > std::numeric_limits<int32_t>::max())
        throw DataError(
            display_, where_,
            "object identifier " + std::to_string(oids[r]) + " is outside the 32-bit range");
      if (oids[r] <= last_oid) throw OutOfOrder{table_.DatasetName()};
      last_oid = oids[r];
    }

    runs_.assign(fields, {});
    converted_.resize(fields);
    dates_.resize(fields);
    for (size_t i = 0; i < fields; ++i) Column(*batch.children[1 + i], batch.offset, rows, i);

    map::RowRun run;
    run.rows = rows;
    run.oids = oids;
    run.columns = runs_;
    if (fc_) {
      Shapes(*batch.children[1 + fields], batch.offset, rows, oids);
      run.envelopes = envelopes_.data();
      run.payload_offsets = payload_offsets_.data();
      run.payload = payload_.data();
    }
    try {
      table_.AddRun(run);
    } catch (const host::Error& e) {
      throw DataError(display_, where_, e.Description());
    }
  }

 private:
  void Column(const ArrowArray& column, int64_t parent_offset, size_t rows, size_t i) {
    map::ColumnRun& run = runs_[i];
    const size_t base = static_cast<size_t>(parent_offset + column.offset);
    if (column.null_count == column.length && column.length > 0) {
      run.kind = map::ColumnRun::Kind::kNull;
      return;
    }
    run.validity = {static_cast<const uint8_t*>(column.buffers[0]), base};
    switch (take_[i]) {
      case Take::kInt32:
        run.kind = map::ColumnRun::Kind::kInt32;
        run.values = static_cast<const int32_t*>(column.buffers[1]) + base;
        break;
      case Take::kInt64:
        run.kind = map::ColumnRun::Kind::kInt64;
        run.values = static_cast<const int64_t*>(column.buffers[1]) + base;
        break;
      case Take::kInt16:
      case Take::kBool: {
        std::vector<int32_t>& out = converted_[i];
        out.resize(rows);
        const auto* bits = static_cast<const uint8_t*>(column.buffers[1]);
        const auto* shorts = static_cast<const int16_t*>(column.buffers[1]);
        for (size_t r = 0; r < rows; ++r)
          out[r] = take_[i] == Take::kInt16 ? shorts[base + r]
                                            : (bits[(base + r) >> 3] >> ((base + r) & 7)) & 1;
        run.kind = map::ColumnRun::Kind::kInt32;
        run.values = out.data();
        break;
      }
      case Take::kReal:
        run.kind = map::ColumnRun::Kind::kReal;
        run.values = static_cast<const double*>(column.buffers[1]) + base;
        break;
      case Take::kText:
        run.kind = map::ColumnRun::Kind::kText;
        run.values = static_cast<const int32_t*>(column.buffers[1]) + base;
        run.text = static_cast<const char*>(column.buffers[2]);
        break;
      case Take::kDate:
        Dates(column, base, rows, i);
        break;
    }
  }

  // Days since 1970 as the text the feature loop gives a date.
  void Dates(const ArrowArray& column, size_t base, size_t rows, size_t i) {
    TextBuffer& out = dates_[i];
    out.text.clear();
    out.offsets.assign(1, 0);
    const auto* days = static_cast<const int32_t*>(column.buffers[1]) + base;
    const map::Validity valid{static_cast<const uint8_t*>(column.buffers[0]), base};
    for (size_t r = 0; r < rows; ++r) {
      if (valid.Holds(r)) {
        const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days[r]}}};
        OGRField f{};
        f.Date.Year = static_cast<GInt16>(static_cast<int>(ymd.year()));
        f.Date.Month = static_cast<GByte>(static_cast<unsigned>(ymd.month()));
        f.Date.Day = static_cast<GByte>(static_cast<unsigned>(ymd.day()));
        char buf[64];
        const std::string_view text = FormatDate(f, OFTDate, buf);
        out.text.insert(out.text.end(), text.begin(), text.end());
      }
      out.offsets.push_back(static_cast<int32_t>(out.text.size()));
    }
    map::ColumnRun& run = runs_[i];
    run.kind = map::ColumnRun::Kind::kText;
    run.values = out.offsets.data();
    run.text = out.text.data();
  }

  // Envelopes of the shapes and their WKB as the feature loop stores it (little-endian ISO WKB;
  // anything else is written again). The WKB is parsed once here for the envelope; the model keeps
  // the bytes and parses them again only to draw or test a shape.
  void Shapes(const ArrowArray& column, int64_t parent_offset, size_t rows, const int64_t* oids) {
    const size_t base = static_cast<size_t>(parent_offset + column.offset);
    const map::Validity valid{static_cast<const uint8_t*>(column.buffers[0]), base};
    const auto* offsets = static_cast<const int32_t*>(column.buffers[1]) + base;
    const auto* data = static_cast<const uint8_t*>(column.buffers[2]);
    envelopes_.assign(rows, map::Envelope{});
    payload_offsets_.assign(1, 0);
    payload_.clear();
    for (size_t r = 0; r < rows; ++r) {
      if (!valid.Holds(r) || offsets[r + 1] == offsets[r])
        unreadable_.shapeless.push_back(oids[r]);
      else if (!Shape(data + offsets[r], static_cast<size_t>(offsets[r + 1] - offsets[r]), r))
        unreadable_.Add(oids[r]);
      if (payload_.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        throw DataError(display_, where_, "a batch of shapes is larger than 2 GB");
      payload_offsets_.push_back(static_cast<int32_t>(payload_.size()));
    }
  }

  // False when the bytes are not a shape the model can keep.
  bool Shape(const uint8_t* wkb, size_t size, size_t r) {
    OGRGeometry* raw = nullptr;
    if (OGRGeometryFactory::createFromWkb(wkb, nullptr, &raw, size, wkbVariantIso) != OGRERR_NONE)
      return false;
    std::unique_ptr<OGRGeometry> g(raw);
    if (g->IsEmpty()) return true;
    OGREnvelope e;
    g->getEnvelope(&e);
    if (!UsableEnvelope(e)) return false;
    envelopes_[r] = map::Envelope{e.MinX, e.MinY, e.MaxX, e.MaxY};
    uint32_t type = 0;
    if (size >= 5) std::memcpy(&type, wkb + 1, sizeof type);
    if (size >= 5 && wkb[0] == 1 && (type & 0xe0000000u) == 0) {
      payload_.insert(payload_.end(), wkb, wkb + size);
      return true;
    }
    const size_t at = payload_.size();
    payload_.resize(at + g->WkbSize());
    if (g->exportToWkb(wkbNDR, payload_.data() + at, wkbVariantIso) != OGRERR_NONE)
      payload_.resize(at);
    return true;
  }

  map::Table& table_;
  map::FeatureClass* fc_;
  const std::string& display_;
  const std::string& where_;
  UnreadableShapes& unreadable_;
  std::vector<Take> take_;
  std::vector<map::ColumnRun> runs_;
  std::vector<std::vector<int32_t>> converted_;
  std::vector<TextBuffer> dates_;
  std::vector<map::Envelope> envelopes_;
  std::vector<int32_t> payload_offsets_;
  std::vector<uint8_t> payload_;
};

}  // namespace

bool StreamReadsSmallKindsRight() {
  static const bool right = std::atoi(GDALVersionInfo("VERSION_NUM")) >= 3080300;
  return right;
}

bool StoredAsDeclared(GDALDataset& ds, OGRLayer& layer) {
  // Integers, reals and text of another storage class the stream converts as the loop does
  // (SQLite's own conversions); a date it reads from anything but text of a real date.
  OGRFeatureDefn* defn = layer.GetLayerDefn();
  std::string test;
  for (int i = 0; i < defn->GetFieldCount(); ++i) {
    const OGRFieldDefn& field = *defn->GetFieldDefn(i);
    if (field.GetType() != OFTDate) continue;
    const std::string c = QuoteSqlName(field.GetNameRef());
    test += (test.empty() ? "(" : " OR (") + c + " IS NOT NULL AND NOT (typeof(" + c +
            ") = 'text' AND date(" + c + ") IS substr(" + c + ", 1, 10)))";
  }
  if (test.empty()) return true;
  const std::string sql =
      "SELECT 1 FROM " + QuoteSqlName(layer.GetName()) + " WHERE " + test + " LIMIT 1";
  GdalErrors quiet;  // a table the check cannot read is read feature by feature
  OGRLayer* rows = ds.ExecuteSQL(sql.c_str(), nullptr, nullptr);
  if (!rows) return false;
  const bool stray = OGRFeatureUniquePtr(rows->GetNextFeature()) != nullptr;
  ds.ReleaseResultSet(rows);
  return !stray && !quiet.Failed();
}

bool HasFastArrowStream(const GDALDriver* driver) {
  return driver && std::string_view(driver->GetDescription()) == "GPKG";
}

bool ReadColumns(OGRLayer& layer, map::Table& table, map::FeatureClass* fc,
                 ProgressCounter& progress, const std::string& display, const std::string& where,
                 UnreadableShapes& unreadable) {
  GdalErrors errors;
  layer.ResetReading();
  Stream stream;
  // Batches small enough to stay in cache while they are moved into the model, and for GDAL's
  // buffers to be reused rather than mapped afresh for every batch.
  const char* const options[] = {"MAX_FEATURES_IN_BATCH=8192", nullptr};
  if (!layer.GetArrowStream(&stream.s, const_cast<char**>(options))) return false;
  Schema schema;
  if (stream.s.get_schema(&stream.s, &schema.s) != 0) return false;
  LayerColumns columns(table, fc, display, where, unreadable);
  if (!columns.Match(layer, schema.s)) return false;

  int64_t last_oid = std::numeric_limits<int64_t>::min();
  for (;;) {
    if (progress.Cancelled()) throw ReadCancelled(display, where);
    Batch batch;
    if (const int err = stream.s.get_next(&stream.s, &batch.a); err != 0) {
      const char* message = stream.s.get_last_error(&stream.s);
      throw DataError(display, where,
                      "cannot be read past row " + std::to_string(table.Size()) +
                          "; the dataset is damaged or cut short (GDAL: " +
                          (message && *message ? message
                           : errors.Failed()   ? errors.Failure().c_str()
                                               : std::strerror(err)) +
                          ")");
    }
    if (!batch.a.release) break;  // end of stream
    // A damaged GeoPackage can make GDAL hand out empty batches without end.
    if (batch.a.length == 0) break;
    columns.Add(batch.a, last_oid);
    progress.Add(static_cast<uint64_t>(batch.a.length));
  }
  if (errors.Failed())
    throw DataError(display, where,
                    "cannot be read past row " + std::to_string(table.Size()) +
                        "; the dataset is damaged or cut short (GDAL: " + errors.Failure() + ")");
  return true;
}

}  // namespace tolvane::data
