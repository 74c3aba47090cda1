// A loaded in-process component library (a shared object opened with RTLD_NOW | RTLD_LOCAL) and
// the C entry points it may export:
//
//   int32_t DllGetClassObject(const char* clsid, const char* iid, void** out);
//       on success *out is a new host::Ref<host::IClassFactory>*, which the caller deletes
//   int32_t DllCanUnloadNow();              // 0: no object of the library is alive
//   int32_t DllRegisterServer();            // writes its keys through host::Registry()
//   int32_t DllUnregisterServer();
//   int32_t DllGetResource(const char* type, int32_t id, const uint8_t** data, size_t* size);
//       optional; types "BITMAP" (a device-independent bitmap) and "VERSION" (Key=Value lines);
//       the data stays owned by the library
//   void DllDetachThread();                 // optional; releases the calling thread's state,
//                                           // called before the library is unloaded
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/error.h"

namespace tolvane::component {

// Failure codes of loading, as the component runtime of the original environment numbers them.
inline constexpr int32_t kErrModuleNotFound = static_cast<int32_t>(0x8007007Eu);
inline constexpr int32_t kErrProcNotFound = static_cast<int32_t>(0x8007007Fu);
inline constexpr int32_t kErrInvalidClassString = static_cast<int32_t>(0x800401F3u);

using DllGetClassObjectFn = int32_t(const char* clsid, const char* iid, void** out);
using DllCanUnloadNowFn = int32_t();
using DllRegisterServerFn = int32_t();
using DllDetachThreadFn = void();
using DllGetResourceFn = int32_t(const char* type, int32_t id, const uint8_t** data,
                                 std::size_t* size);

// "0x80040154".
std::string HexCode(int32_t code);

class Module {
 public:
  // Loads the library; a host::Error naming it and giving the loader's reason when that fails.
  static std::unique_ptr<Module> Open(const std::filesystem::path& path);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // The exported symbol, or nullptr.
  void* Symbol(const char* name) const;
  // The exported function; a host::Error naming library and symbol when it is missing.
  template <class F>
  F* Require(const char* name) const {
    if (void* p = Symbol(name)) return reinterpret_cast<F*>(p);
    throw host::Error::HostFailure(path_.string(), path_.string() + " does not export " + name,
                                   kErrProcNotFound);
  }
  // DllCanUnloadNow answers yes; false when the library does not export it.
  bool CanUnloadNow() const;
  // A resource of the library, or none when it has no such resource.
  std::optional<std::vector<uint8_t>> Resource(const std::string& type, int32_t id) const;
  // Lets the library release the calling thread's state (its DllDetachThread, when exported).
  void DetachThread() const;
  // Never unload: objects of the library may still be alive.
  void Pin() { pinned_ = true; }

 private:
  Module(std::filesystem::path path, void* handle) : path_(std::move(path)), handle_(handle) {}
  std::filesystem::path path_;
  void* handle_;
  bool pinned_ = false;
};

}  // namespace tolvane::component
