/*
 * Wraps dlopen and dlsym around a component library. Open checks the path, then loads the library
 * with every symbol resolved at once, and the other methods look up its optional C entry points by
 * name and call them. Unless Pin was called, the destructor first lets the library drop the
 * current thread's state, then closes it.
 */
#include "platform/component/module.h"

#include <dlfcn.h>

#include <cstdio>

namespace tolvane::component {

std::string HexCode(int32_t code) {
  char text[16];
  // The code is printed as unsigned, so a negative code shows as eight hex digits: -1 gives
  // 0xFFFFFFFF, ten characters plus the terminator in a 16-byte buffer.
  std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(code));
  return text;
}

std::unique_ptr<Module> Module::Open(const std::filesystem::path& path) {
  auto refuse = [](const std::string& name, const std::string& problem) {
    return host::Error::HostFailure(name, "cannot load " + name + ": " + problem,
                                    kErrModuleNotFound);
  };
  // The name would end at it and load another library than the one written.
  if (const std::string& raw = path.native(); raw.find('\0') != std::string::npos) {
    std::string shown;
    // Each NUL is shown as backslash-zero, so the message stays readable and is not cut short.
    for (char c : raw) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    throw refuse(shown, "the name holds a NUL character");
  }
  const auto absolute = std::filesystem::absolute(path).lexically_normal();
  // dlopen would wait on a FIFO, or read a device without end.
  std::error_code ec;
  const auto status = std::filesystem::status(absolute, ec);
  // A missing file passes on to dlopen, which reports it; only existing entries that are not
  // regular files are refused here.
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
    throw refuse(absolute.string(), "is not a regular file");
  // With RTLD_NOW, unresolved symbols make the load fail here rather than at first call;
  // RTLD_LOCAL keeps the library's symbols out of lookups for libraries loaded later.
  void* handle = ::dlopen(absolute.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror may return null, and the fallback text keeps the message complete.
    const char* reason = ::dlerror();
    throw host::Error::HostFailure(
        absolute.string(),
        "cannot load " + absolute.string() + ": " + (reason ? reason : "unknown reason"),
        kErrModuleNotFound);
  }
  return std::unique_ptr<Module>(new Module(absolute, handle));
}

Module::~Module() {
  if (pinned_) return;
  try {
    DetachThread();
  } catch (...) {  // a library's failure while it goes away changes nothing here
  }
  ::dlclose(handle_);
}

void Module::DetachThread() const {
  // A library without DllDetachThread is fine: Symbol gives null and nothing is called.
  if (auto* detach = reinterpret_cast<DllDetachThreadFn*>(Symbol("DllDetachThread"))) detach();
}

void* Module::Symbol(const char* name) const {
  return ::dlsym(handle_, name);
}

bool Module::CanUnloadNow() const {
  auto* can_unload = reinterpret_cast<DllCanUnloadNowFn*>(Symbol("DllCanUnloadNow"));
  // A missing export counts as not ready to unload.
  return can_unload && can_unload() == 0;
}

std::optional<std::vector<uint8_t>> Module::Resource(const std::string& type, int32_t id) const {
  auto* get = reinterpret_cast<DllGetResourceFn*>(Symbol("DllGetResource"));
  const uint8_t* data = nullptr;
  std::size_t size = 0;
  // A missing export, a nonzero status or null data all give none; the bytes are copied because
  // the data stays owned by the library.
  if (!get || get(type.c_str(), id, &data, &size) != 0 || !data) return std::nullopt;
  return std::vector<uint8_t>(data, data + size);
}

}  // namespace tolvane::component
