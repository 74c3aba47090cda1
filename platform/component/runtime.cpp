/*
 * Resolves a program identifier to a class identifier and then to a library path through the
 * registry, and keeps each loaded library once in the module table. Calls into a library are
 * wrapped so that anything they throw becomes a host::Error naming the library. Registration
 * installs the runtime's registry as the platform registry while the library's entry point runs.
 * If the entry point fails, the registry gets back a copy taken before the call, and the previous
 * platform is restored on every exit.
 */
#include "platform/component/runtime.h"

#include <exception>
#include <utility>

#include "host/platform.h"

namespace tolvane::component {

namespace {

// Runs a call into a library, turning anything it throws into an error naming the library.
template <class Fn>
auto Guarded(const std::filesystem::path& library, const std::string& what, Fn&& fn) {
  // A host::Error keeps its number but gains the library and the entry point in front of its
  // description. Any other exception becomes a host failure.
  try {
    return fn();
  } catch (const host::Error& e) {
    throw host::Error(e.Number(), library.string(),
                      what + " of " + library.string() + " failed: " + e.Description());
  } catch (const std::exception& e) {
    throw host::Error::HostFailure(library.string(),
                                   what + " of " + library.string() + " failed: " + e.what());
  } catch (...) {
    throw host::Error::HostFailure(library.string(), what + " of " + library.string() + " failed");
  }
}

}  // namespace

// A library without live objects unloads, and its module lets it release the thread's state
// first. A busy one stays loaded with its state intact: its objects may still use it.
Runtime::~Runtime() {
  FreeUnusedLibraries();
  for (auto& m : modules_) m->Pin();
}

std::string Runtime::ClassIdOf(const std::string& prog_id) const {
  // A string in braces is passed on unchecked. An empty name skips the lookup and is reported as
  // not registered.
  if (prog_id.starts_with("{")) return prog_id;
  auto clsid = prog_id.empty() ? std::nullopt
                               : registry_.GetValue("HKEY_CLASSES_ROOT\\" + prog_id + "\\CLSID");
  if (!clsid || clsid->empty())
    throw host::Error::HostFailure(
        prog_id, "class " + prog_id + " is not registered in " + registry_.Path().string(),
        kErrInvalidClassString);
  return *clsid;
}

std::filesystem::path Runtime::ServerOf(const std::string& clsid) const {
  auto server = registry_.GetValue("HKEY_CLASSES_ROOT\\CLSID\\" + clsid + "\\InprocServer32");
  if (!server || server->empty())
    throw host::Error::HostFailure(
        clsid, "class " + clsid + " has no library registered in " + registry_.Path().string(),
        host::err::kClassNotRegistered);
  return *server;
}

Module& Runtime::Load(const std::filesystem::path& library) {
  // The normalized absolute path is the table key, so "build/lib/x.so" and "./build/lib/x.so" find
  // one module. The comparison is by path text only.
  const auto path = std::filesystem::absolute(library).lexically_normal();
  for (auto& m : modules_)
    if (m->Path() == path) return *m;
  // The vector holds pointers, so the references handed out stay valid while their module stays in
  // the table.
  modules_.push_back(Module::Open(path));
  return *modules_.back();
}

std::size_t Runtime::FreeUnusedLibraries() {
  // erase_if destroys each module whose DllCanUnloadNow says yes and returns the count.
  return std::erase_if(modules_,
                       [](const std::unique_ptr<Module>& m) { return m->CanUnloadNow(); });
}

host::Ref<host::IClassFactory> Runtime::GetClassObject(const std::string& clsid) {
  Module& module = Load(ServerOf(clsid));
  auto* get = module.Require<DllGetClassObjectFn>("DllGetClassObject");
  void* out = nullptr;
  const int32_t hr = Guarded(module.Path(), "DllGetClassObject",
                             [&] { return get(clsid.c_str(), host::kIidIClassFactory, &out); });
  // Ownership of the Ref that DllGetClassObject allocated is taken before hr is checked, so it is
  // deleted on the throwing path too.
  std::unique_ptr<host::Ref<host::IClassFactory>> factory(
      static_cast<host::Ref<host::IClassFactory>*>(out));
  if (hr != host::kOk || !factory || !*factory)
    throw host::Error::HostFailure(module.Path().string(),
                                   "DllGetClassObject of " + module.Path().string() +
                                       " gave no class factory for " + clsid + " (" + HexCode(hr) +
                                       ")",
                                   hr != host::kOk ? hr : host::kClassNotAvailable);
  return std::move(*factory);
}

host::Ref<host::Object> Runtime::CreateInstance(const std::string& prog_id) {
  const std::string clsid = ClassIdOf(prog_id);
  auto factory = GetClassObject(clsid);
  host::Ref<host::Object> object;
  const int32_t hr = factory->CreateInstance(&object);
  if (hr != host::kOk || !object)
    throw host::Error::HostFailure(prog_id,
                                   "cannot create an object of class " + prog_id + " from " +
                                       ServerOf(clsid).string() + " (" + HexCode(hr) + ")",
                                   hr != host::kOk ? hr : host::err::kFail);
  return object;
}

void Runtime::RunRegistration(const std::filesystem::path& library, const char* entry,
                              Persist persist) {
  Module& module = Load(library);
  auto* fn = module.Require<DllRegisterServerFn>(entry);

  // A copy taken before the entry point runs, assigned back when it fails.
  RegistryFile before = registry_;
  // Its destructor runs on every exit, including a throw, restoring the platform and clearing the
  // module file name.
  struct Restore {
    host::Platform previous;
    RegistryFile& registry;
    ~Restore() {
      host::InstallPlatform(previous);
      registry.SetModuleFileName({});
    }
  } restore{host::CurrentPlatform(), registry_};
  // Only the registry of the current platform is replaced. The other services stay.
  host::Platform platform = restore.previous;
  platform.registry = &registry_;
  host::InstallPlatform(platform);
  registry_.SetModuleFileName(module.Path().string());

  int32_t hr = host::kOk;
  try {
    hr = Guarded(module.Path(), entry, fn);
  } catch (...) {
    registry_ = std::move(before);
    throw;
  }
  if (hr != host::kOk) {
    registry_ = std::move(before);
    throw host::Error::HostFailure(
        module.Path().string(),
        std::string(entry) + " of " + module.Path().string() + " failed with " + HexCode(hr), hr);
  }
  // Changes are saved only on success, and kInMemory keeps them in memory only. UnregisterServer
  // always saves.
  if (persist == Persist::kSave) registry_.Save();
}

void Runtime::RegisterServer(const std::filesystem::path& library, Persist persist) {
  RunRegistration(library, "DllRegisterServer", persist);
}

void Runtime::UnregisterServer(const std::filesystem::path& library) {
  RunRegistration(library, "DllUnregisterServer", Persist::kSave);
}

std::optional<std::vector<uint8_t>> Runtime::Resource(const std::filesystem::path& library,
                                                      const std::string& type, int32_t id) {
  // The library is loaded if needed just to read the resource, and it stays in the module table.
  return Load(library).Resource(type, id);
}

}  // namespace tolvane::component
