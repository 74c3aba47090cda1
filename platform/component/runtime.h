// The component runtime: finds classes in the registry, loads their libraries, creates objects
// through the libraries' class factories, and registers and unregisters libraries.
//
//   RegistryFile registry(RegistryFile::DefaultPath());
//   Runtime runtime(registry);
//   runtime.RegisterServer("build/lib/libtolvane.so");     // runs DllRegisterServer, saves
//   auto command = host::As<host::ICommand>(runtime.CreateInstance("Tolvane.cAoTolvane"));
//
// Loaded libraries stay in the runtime's module table until FreeUnusedLibraries() finds that
// their DllCanUnloadNow answers yes. When the runtime goes away every loaded library is told to
// release this thread's state (DllDetachThread), and one that still has objects alive is never
// unloaded. So a host destroys the runtime before the platform services the libraries used. Every
// failure is a host::Error naming the library or class and why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/component.h"
#include "host/ref.h"
#include "platform/component/module.h"
#include "platform/component/registry_file.h"

namespace tolvane::component {

class Runtime {
 public:
  // The registry is the caller's and must outlive the runtime.
  explicit Runtime(RegistryFile& registry) : registry_(registry) {}
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  RegistryFile& Registry() { return registry_; }

  // The class identifier registered for a program identifier (HKCR\<ProgID>\CLSID); a string in
  // braces is taken as a class identifier already. Error 0x800401F3 when it is not registered.
  std::string ClassIdOf(const std::string& prog_id) const;
  // The library of a class (HKCR\CLSID\{clsid}\InprocServer32); Error 0x80040154 when missing.
  std::filesystem::path ServerOf(const std::string& clsid) const;

  // The loaded library at that path, loading it when needed.
  Module& Load(const std::filesystem::path& library);
  std::size_t LoadedCount() const { return modules_.size(); }
  // Unloads the libraries whose DllCanUnloadNow answers yes, each told first to release this
  // thread's state; returns how many.
  std::size_t FreeUnusedLibraries();

  // The class factory of a registered class, from its library's DllGetClassObject.
  host::Ref<host::IClassFactory> GetClassObject(const std::string& clsid);
  // A new object of the class named by program identifier (or class identifier in braces).
  host::Ref<host::Object> CreateInstance(const std::string& prog_id);

  // Runs the library's DllRegisterServer / DllUnregisterServer with this registry installed as
  // host::Registry() (the other platform services kept) and ModuleFileName() giving the library's
  // absolute path, then saves the registry (kInMemory: a host that registers the library it was
  // installed with, for this session only, writes nothing). On failure the registry is left as
  // it was.
  enum class Persist { kSave, kInMemory };
  void RegisterServer(const std::filesystem::path& library, Persist persist = Persist::kSave);
  void UnregisterServer(const std::filesystem::path& library);

  // A resource of a library ("BITMAP" or "VERSION"), or none.
  std::optional<std::vector<uint8_t>> Resource(const std::filesystem::path& library,
                                               const std::string& type, int32_t id);

 private:
  void RunRegistration(const std::filesystem::path& library, const char* entry, Persist persist);

  RegistryFile& registry_;
  std::vector<std::unique_ptr<Module>> modules_;
};

}  // namespace tolvane::component
