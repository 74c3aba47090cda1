/*
 * Keeps the installed Platform per thread and hands out its services. Each accessor throws a host
 * failure that names the missing service instead of returning a null reference.
 */
#include "host/platform.h"

#include "host/error.h"

namespace host {

namespace {
thread_local Platform t_platform;

template <class T>
T& Require(T* service, const char* what) {
  if (!service) throw Error::HostFailure("host platform", std::string("no ") + what + " installed");
  return *service;
}
}  // namespace

// Only the pointers are copied, so the services stay owned by the caller.
Platform InstallPlatform(const Platform& platform) {
  Platform previous = t_platform;
  t_platform = platform;
  return previous;
}

const Platform& CurrentPlatform() {
  return t_platform;
}

IObjectFactory& Objects() {
  return Require(t_platform.objects, "object factory");
}
IWindowServices& Windows() {
  return Require(t_platform.windows, "window services");
}
IFormsToolkit& Forms() {
  return Require(t_platform.forms, "forms toolkit");
}
IRegistry& Registry() {
  return Require(t_platform.registry, "registry");
}

}  // namespace host
