#pragma once
// Where the GDAL releases platform/data builds against differ: 3.6 (Debian 12), 3.10 (Debian 13)
// and 3.13 (Debian testing). The rest of platform/data writes one form; a new difference belongs
// here, not in an #if at its call site. Only code that derives from GDAL's classes meets them:
// an override must match its release's signature, a call works with any.

#include <gdal_priv.h>
#include <gdal_version.h>
#include <ogrsf_frmts.h>

#include <cstring>
#include <string>
#include <utility>

// 3.12 made the read-only members of OGRLayer and GDALDataset const, and with them what
// GetLayerDefn, GetSpatialRef and GDALDataset::GetLayer give; an override says
// `int GetLayerCount() TOLVANE_GDAL_CONST override`.
#if GDAL_VERSION_NUM >= GDAL_COMPUTE_VERSION(3, 12, 0)
#define TOLVANE_GDAL_CONST const
#else
#define TOLVANE_GDAL_CONST
#endif

namespace tolvane::data::compat {

#if GDAL_VERSION_NUM >= GDAL_COMPUTE_VERSION(3, 12, 0)
using LayerDefinition = const OGRFeatureDefn;
using LayerSpatialRef = const OGRSpatialReference;
using DatasetLayer = const OGRLayer;
#else
using LayerDefinition = OGRFeatureDefn;
using LayerSpatialRef = OGRSpatialReference;
using DatasetLayer = OGRLayer;
#endif
// 3.9 takes the names of ignored fields as a CSLConstList.
#if GDAL_VERSION_NUM >= GDAL_COMPUTE_VERSION(3, 9, 0)
using IgnoredFields = CSLConstList;
#else
using IgnoredFields = const char**;
#endif

// A stored shape the GeoPackage driver cannot decode: 3.6 hands the row out without it and says
// nothing, 3.10 and later do the same but raise a failure for each such row. The row is read in
// both; the shapes left out are found and told once by the loader, so this is no failure.
inline bool IsUndecodableShape(const char* message) {
  return message && std::strcmp(message, "Unable to read geometry") == 0;
}

// A layer read through another under a name of its own. In 3.11 the extent and the spatial
// filter became non-virtual members that call IGetExtent and ISetSpatialFilter.
class RenamedLayer final : public OGRLayer {
 public:
  RenamedLayer(OGRLayer& inner, std::string name) : inner_(inner), name_(std::move(name)) {
    SetDescription(name_.c_str());
  }
  const char* GetName() TOLVANE_GDAL_CONST override { return name_.c_str(); }
  LayerDefinition* GetLayerDefn() TOLVANE_GDAL_CONST override { return inner_.GetLayerDefn(); }
  void ResetReading() override { inner_.ResetReading(); }
  OGRFeature* GetNextFeature() override { return inner_.GetNextFeature(); }
  OGRFeature* GetFeature(GIntBig fid) override { return inner_.GetFeature(fid); }
  OGRErr SetNextByIndex(GIntBig index) override { return inner_.SetNextByIndex(index); }
  GIntBig GetFeatureCount(int force) override { return inner_.GetFeatureCount(force); }
  OGRErr SetAttributeFilter(const char* filter) override {
    return inner_.SetAttributeFilter(filter);
  }
  OGRErr SetIgnoredFields(IgnoredFields fields) override { return inner_.SetIgnoredFields(fields); }
  int TestCapability(const char* what) TOLVANE_GDAL_CONST override {
    return inner_.TestCapability(what);
  }
  const char* GetFIDColumn() TOLVANE_GDAL_CONST override { return inner_.GetFIDColumn(); }
  const char* GetGeometryColumn() TOLVANE_GDAL_CONST override { return inner_.GetGeometryColumn(); }
  LayerSpatialRef* GetSpatialRef() TOLVANE_GDAL_CONST override { return inner_.GetSpatialRef(); }
  OGRwkbGeometryType GetGeomType() TOLVANE_GDAL_CONST override { return inner_.GetGeomType(); }

#if GDAL_VERSION_NUM >= GDAL_COMPUTE_VERSION(3, 11, 0)
 protected:
  OGRErr IGetExtent(int field, OGREnvelope* extent, bool force) override {
    return inner_.GetExtent(field, extent, force);
  }
  OGRErr ISetSpatialFilter(int field, const OGRGeometry* filter) override {
    return inner_.SetSpatialFilter(field, filter);
  }
#else
  OGRErr GetExtent(OGREnvelope* extent, int force) override {
    return inner_.GetExtent(extent, force);
  }
  OGRErr GetExtent(int field, OGREnvelope* extent, int force) override {
    return inner_.GetExtent(field, extent, force);
  }
  void SetSpatialFilter(OGRGeometry* filter) override {
    inner_.SetSpatialFilter(filter);
  }
  void SetSpatialFilter(int field, OGRGeometry* filter) override {
    inner_.SetSpatialFilter(field, filter);
  }
#endif

 private:
  OGRLayer& inner_;
  std::string name_;
};

}  // namespace tolvane::data::compat
