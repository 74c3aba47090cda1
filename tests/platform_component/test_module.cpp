// A tiny in-process component library: one class, registration, a bitmap and a version block.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/component.h"
#include "host/platform.h"
#include "widget.h"

namespace {

// DllCanUnloadNow allows unloading only while this is zero.
int live_objects = 0;  // widgets and factories
// Counts DllDetachThread calls; TestDetachCalls reports the count to the test.
int detach_calls = 0;

class Widget final : public IWidget {
 public:
  Widget() { ++live_objects; }
  ~Widget() override { --live_objects; }
  int32_t Answer() const override { return 42; }
};

class Factory final : public host::IClassFactory {
 public:
  Factory() { ++live_objects; }
  ~Factory() override { --live_objects; }
  // Rejects a null out pointer; otherwise each call makes a new Widget.
  host::HResult CreateInstance(host::Ref<host::Object>* object) noexcept override {
    if (!object) return host::kPointerInvalid;
    *object = host::MakeRef<Widget>();
    return host::kOk;
  }
  // Accepts every lock request without counting it, so locking never keeps the library loaded.
  host::HResult LockServer(bool) noexcept override { return host::kOk; }
};

// These keys use the full root name; the tests read them back through the HKCR form.
const std::string kClassKey = std::string("HKEY_CLASSES_ROOT\\CLSID\\") + kWidgetClsid;
const std::string kProgIdKey = std::string("HKEY_CLASSES_ROOT\\") + kWidgetProgId;

// 2 x 2 pixels, 24 bits, bottom row first: top row red, green; bottom row blue, white.
const std::vector<uint8_t> kBitmap = [] {
  // Each 6-byte row is padded to 8, so the rows start at offsets 40 and 48.
  std::vector<uint8_t> dib(40 + 2 * 8, 0);
  auto put32 = [&](std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) dib[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  // Sets header size 40, width 2 and height 2; the positive height means bottom row first.
  put32(0, 40), put32(4, 2), put32(8, 2);
  dib[12] = 1, dib[14] = 24;
  // rows[0] is the bottom row (blue, white), and rows[1] is the top row (red, green).
  const uint8_t rows[2][6] = {{255, 0, 0, 255, 255, 255}, {0, 0, 255, 0, 255, 0}};  // BGR
  std::memcpy(&dib[40], rows[0], 6);
  std::memcpy(&dib[48], rows[1], 6);
  return dib;
}();

// OLESelfRegister has an empty value, which Get returns as an empty string.
const std::string kVersion = "FileVersion=1.02\nProductName=Test Widget\nOLESelfRegister=\n";

}  // namespace

extern "C" {

// Clears out before any check, so a failed call leaves null there. It answers only for the widget
// class and the factory interface.
__attribute__((visibility("default"))) int32_t DllGetClassObject(const char* clsid, const char* iid,
                                                                 void** out) {
  if (!out) return host::kPointerInvalid;
  *out = nullptr;
  if (std::strcmp(clsid, kWidgetClsid) != 0) return host::kClassNotAvailable;
  if (std::strcmp(iid, host::kIidIClassFactory) != 0) return host::err::kNoInterface;
  *out = new host::Ref<host::IClassFactory>(host::MakeRef<Factory>());
  return host::kOk;
}

__attribute__((visibility("default"))) int32_t DllCanUnloadNow() {
  return live_objects == 0 ? host::kOk : host::kFalse;
}

// host::Registry is the registry the runtime installs for this call. ModuleFileName records this
// library's path as the class's server.
__attribute__((visibility("default"))) int32_t DllRegisterServer() {
  try {
    auto& registry = host::Registry();
    registry.SetValue(kClassKey, "", "Test \"Widget\" C:\\x");
    registry.SetValue(kClassKey + "\\InprocServer32", "", registry.ModuleFileName());
    registry.SetValue(kClassKey + "\\InprocServer32", "ThreadingModel", "Apartment");
    registry.SetValue(kProgIdKey + "\\CLSID", "", kWidgetClsid);
    return host::kOk;
  } catch (...) {
    return host::kSelfRegError;
  }
}

__attribute__((visibility("default"))) int32_t DllUnregisterServer() {
  try {
    // Removes both keys with their subkeys, which lets the round trip leave the file byte
    // identical.
    host::Registry().DeleteKey(kClassKey);
    host::Registry().DeleteKey(kProgIdKey);
    return host::kOk;
  } catch (...) {
    return host::kSelfRegError;
  }
}

__attribute__((visibility("default"))) int32_t DllGetResource(const char* type, int32_t id,
                                                              const uint8_t** data,
                                                              std::size_t* size) {
  // The data pointers point into static storage inside this library.
  if (std::strcmp(type, "BITMAP") == 0 && id == 101) {
    *data = kBitmap.data();
    *size = kBitmap.size();
    return host::kOk;
  }
  if (std::strcmp(type, "VERSION") == 0 && id == 1) {
    *data = reinterpret_cast<const uint8_t*>(kVersion.data());
    *size = kVersion.size();
    return host::kOk;
  }
  return host::err::kNotFound;
}

// Each call adds one to detach_calls, which TestDetachCalls reports.
__attribute__((visibility("default"))) void DllDetachThread() {
  ++detach_calls;
}
__attribute__((visibility("default"))) int32_t TestDetachCalls() {
  return detach_calls;
}

}  // extern "C"
