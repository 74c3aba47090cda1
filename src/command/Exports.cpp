// The library's exported entry points: registration, the class factory, unloading, resources.
// C linkage and status codes: no exception crosses them.
#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "command/Identity.h"
#include "command/Resources.h"
#include "command/cAoTolvane.h"
#include "command/modGlobals.h"
#include "host/host.h"

namespace {

// Counts LockServer(true) calls minus LockServer(false) calls. DllCanUnloadNow needs this count
// and the live-object count both at zero.
std::atomic<int32_t> g_locks{0};

// Compares two identifier strings letter by letter, ignoring case, so lowercase and uppercase
// spellings of the same identifier match. A null on either side never matches, and strings of
// different lengths fail before any letter is compared.
bool SameGuid(const char* a, const char* b) {
  if (!a || !b) return false;
  const std::size_t n = std::strlen(a);
  if (n != std::strlen(b)) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The factory adds itself to cAoTolvane's live-object count, so the library reports that it cannot
// unload while the host still holds a factory.
class cAoTolvaneFactory : public host::IClassFactory {
 public:
  cAoTolvaneFactory() { ++cAoTolvane::LiveObjects(); }
  ~cAoTolvaneFactory() override { --cAoTolvane::LiveObjects(); }

  // No exception leaves this method. A host::Error with a negative number is passed through as the
  // status, while a non-negative number becomes kFail and any other exception becomes kUnexpected.
  host::HResult CreateInstance(host::Ref<host::Object>* object) noexcept override {
    if (!object) return host::kPointerInvalid;
    try {
      *object = host::Ref<host::Object>(host::MakeRef<cAoTolvane>());
      return host::kOk;
    } catch (const host::Error& e) {
      return e.Number() < 0 ? e.Number() : host::err::kFail;
    } catch (...) {
      return host::kUnexpected;
    }
  }

  host::HResult LockServer(bool lock) noexcept override {
    g_locks += lock ? 1 : -1;
    return host::kOk;
  }
};

// Runs one registration step and turns any exception into a status code. Negative host::Error
// numbers are kept, and every other failure reports kSelfRegError.
template <class Fn>
int32_t Guarded(Fn&& fn) noexcept {
  try {
    fn();
    return host::kOk;
  } catch (const host::Error& e) {
    return e.Number() < 0 ? e.Number() : host::kSelfRegError;
  } catch (...) {
    return host::kSelfRegError;
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t DllRegisterServer() {
  return Guarded([] { Identity::Register(host::Registry()); });
}

__attribute__((visibility("default"))) int32_t DllUnregisterServer() {
  return Guarded([] { Identity::Unregister(host::Registry()); });
}

// out is cleared before the identifiers are checked, so the caller sees null on every failure. The
// class is checked before the interface, so an unknown class reports kClassNotAvailable even when
// the interface is also wrong. On success out holds a newly allocated Ref that this function does
// not free.
__attribute__((visibility("default"))) int32_t DllGetClassObject(const char* clsid, const char* iid,
                                                                 void** out) {
  if (!out) return host::kPointerInvalid;
  *out = nullptr;
  if (!SameGuid(clsid, Identity::kClsid)) return host::kClassNotAvailable;
  if (!SameGuid(iid, host::kIidIClassFactory)) return host::err::kNoInterface;
  try {
    *out = new host::Ref<host::IClassFactory>(host::MakeRef<cAoTolvaneFactory>());
    return host::kOk;
  } catch (...) {
    return host::kUnexpected;
  }
}

__attribute__((visibility("default"))) int32_t DllCanUnloadNow() {
  return cAoTolvane::LiveObjects() == 0 && g_locks == 0 ? host::kOk : host::kFalse;
}

// Resources of the module: type "BITMAP" id 101, type "VERSION" id 1.
__attribute__((visibility("default"))) int32_t DllGetResource(const char* type, int32_t id,
                                                              const uint8_t** data,
                                                              std::size_t* size) {
  // The type must match exactly, including letter case. The returned pointers refer to
  // function-local statics inside Resources, and an unknown type or id leaves data and size
  // untouched and returns kNotFound.
  if (!type || !data || !size) return host::kPointerInvalid;
  try {
    if (std::strcmp(type, "BITMAP") == 0 && id == Resources::kBitmapId) {
      const auto& dib = Resources::Bitmap101();
      *data = dib.data();
      *size = dib.size();
      return host::kOk;
    }
    if (std::strcmp(type, "VERSION") == 0 && id == 1) {
      const auto& block = Resources::VersionBlock();
      *data = reinterpret_cast<const uint8_t*>(block.data());
      *size = block.size();
      return host::kOk;
    }
  } catch (...) {
    return host::kUnexpected;
  }
  return host::err::kNotFound;
}

// Releases the calling thread's shared state, as the loader does when the library unloads.
__attribute__((visibility("default"))) void DllDetachThread() {
  modGlobals::ReleaseAll();
}

}  // extern "C"
