// The map-document reader: any text is a document or a DataError, never a crash or another kind
// of failure. Documents may name atlas.gpkg beside them, the example GeoPackage.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "platform/data/document.h"

using namespace tolvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietGdal();
  fuzz::FixtureCopy();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto path = fuzz::ScratchDir() / "input.tvmap.json";
  fuzz::WriteFile(path, data, size);
  try {
    data::LoadedDocument loaded = data::OpenDocument(path);
    if (!loaded.document) __builtin_trap();
  } catch (const data::DataError&) {
  }
  return 0;
}
