/*
 * Reads every layer of a vector dataset through GDAL in two ways and returns counts of features,
 * values and bytes. ReadWithOgr walks the features one at a time and folds each identifier, field
 * and geometry into the totals, so every value is actually read. ReadWithArrow pulls the same
 * layers as Arrow batches and counts only rows and non-null cells. Both register the drivers, open
 * the dataset read-only, throw std::runtime_error when it cannot be opened, and close it when the
 * unique_ptr goes out of scope.
 */
#include "ogr_read.h"

#include <gdal_priv.h>
#include <ogr_recordbatch.h>
#include <ogrsf_frmts.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace bench {

OgrTotals ReadWithOgr(const std::filesystem::path& path) {
  GDALAllRegister();
  std::unique_ptr<GDALDataset> ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY,
                                                    nullptr, nullptr, nullptr));
  if (!ds) throw std::runtime_error("cannot open " + path.string());
  OgrTotals t;
  for (int i = 0; i < ds->GetLayerCount(); ++i) {
    OGRLayer* layer = ds->GetLayer(i);
    OGRFeatureDefn* defn = layer->GetLayerDefn();
    const int fields = defn->GetFieldCount();
    // Starts each layer from its first feature, even if it was read before.
    layer->ResetReading();
    // The unique pointer frees each feature at the end of its iteration; the loop stops when
    // GetNextFeature returns null.
    while (OGRFeatureUniquePtr f{layer->GetNextFeature()}) {
      ++t.features;
      // Adds the identifier's low bit (FID 7 adds 1, FID 8 adds 0), so values also includes these
      // bits besides the non-null fields.
      t.values += static_cast<uint64_t>(f->GetFID() & 1);
      for (int k = 0; k < fields; ++k) {
        if (!f->IsFieldSetAndNotNull(k)) continue;
        ++t.values;
        const OGRField& raw = *f->GetRawFieldRef(k);
        // The field type chooses which member of the raw union is read; folding it to one bit, a
        // sign or a length keeps each read cheap but still used.
        switch (defn->GetFieldDefnUnsafe(k)->GetType()) {
          case OFTInteger:
            t.bytes += static_cast<uint64_t>(raw.Integer & 1);
            break;
          case OFTInteger64:
            t.bytes += static_cast<uint64_t>(raw.Integer64 & 1);
            break;
          case OFTReal:
            t.bytes += raw.Real > 0 ? 1 : 0;
            break;
          case OFTString:
            t.bytes += std::strlen(raw.String);
            break;
          default:
            t.bytes += static_cast<uint64_t>(raw.Date.Day);
            break;
        }
      }
      if (const OGRGeometry* g = f->GetGeometryRef()) {
        OGREnvelope e;
        g->getEnvelope(&e);
        // Adds the WKB size, plus 1 when the envelope has a positive width.
        t.bytes += g->WkbSize() + (e.MinX < e.MaxX ? 1 : 0);
      }
    }
  }
  return t;
}

OgrTotals ReadWithArrow(const std::filesystem::path& path) {
  GDALAllRegister();
  std::unique_ptr<GDALDataset> ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY,
                                                    nullptr, nullptr, nullptr));
  if (!ds) throw std::runtime_error("cannot open " + path.string());
  OgrTotals t;
  for (int i = 0; i < ds->GetLayerCount(); ++i) {
    OGRLayer* layer = ds->GetLayer(i);
    ArrowArrayStream stream{};
    // A false return means the layer offers no Arrow stream.
    if (!layer->GetArrowStream(&stream, nullptr))
      throw std::runtime_error(std::string("no Arrow stream for ") + layer->GetName());
    for (;;) {
      ArrowArray batch{};
      // A non-zero return is an error; the stream is released before throwing.
      if (stream.get_next(&stream, &batch) != 0) {
        stream.release(&stream);
        throw std::runtime_error(std::string("cannot read ") + layer->GetName());
      }
      // The end of the stream is a batch whose release pointer is null.
      if (!batch.release) break;
      t.features += static_cast<uint64_t>(batch.length);
      for (int64_t c = 0; c < batch.n_children; ++c)
        t.values += static_cast<uint64_t>(batch.length - batch.children[c]->null_count);
      // Each batch is released before the next one is fetched.
      batch.release(&batch);
    }
    stream.release(&stream);
  }
  return t;
}

}  // namespace bench
