/*
 * Writes and removes the component's registry entries through host::IRegistry, every key built
 * under the classes root from the fixed identities in Identity.h. Register writes four groups: the
 * program identifier, the class with its in-process server and the module path, the type library,
 * and the default interface with its proxy and type library. Unregister deletes the root key of
 * each of those four groups.
 */
#include "command/Identity.h"

#include <string>

namespace Identity {

namespace {
const std::string kRoot = "HKEY_CLASSES_ROOT\\";
// The automation marshaler, which dual interfaces use.
constexpr const char* kOleAutomationProxy = "{00020424-0000-0000-C000-000000000046}";

// Gives the text before the last '/', or "." when there is none, so "lib/tolvane.so" yields "lib".
// Only '/' counts as a separator here, and the result is used as the type library's HELPDIR.
std::string Folder(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}
}  // namespace

void Register(host::IRegistry& r) {
  const std::string module = r.ModuleFileName();
  const std::string prog = kRoot + kProgId;
  r.SetValue(prog, "", kProgId);
  r.SetValue(prog + "\\Clsid", "", kClsid);

  const std::string cls = kRoot + "CLSID\\" + kClsid;
  r.SetValue(cls, "", kProgId);
  r.SetValue(cls + "\\InprocServer32", "", module);
  r.SetValue(cls + "\\InprocServer32", "ThreadingModel", "Apartment");
  r.SetValue(cls + "\\ProgID", "", kProgId);
  r.SetValue(cls + "\\VERSION", "", "1.0");
  r.SetValue(cls + "\\TypeLib", "", kLibid);

  const std::string lib = kRoot + "TypeLib\\" + kLibid + "\\1.0";
  r.SetValue(lib, "", "Tolvane");
  r.SetValue(lib + "\\409\\win32", "", module);
  r.SetValue(lib + "\\FLAGS", "", "0");
  r.SetValue(lib + "\\HELPDIR", "", Folder(module));

  const std::string itf = kRoot + "Interface\\" + kIid_cAoTolvane;
  r.SetValue(itf, "", "_cAoTolvane");
  r.SetValue(itf + "\\ProxyStubClsid32", "", kOleAutomationProxy);
  r.SetValue(itf + "\\TypeLib", "", kLibid);
  r.SetValue(itf + "\\TypeLib", "Version", "1.0");
}

// Every value that Register writes sits under one of these four keys, so deleting the four keys
// removes each of those values.
void Unregister(host::IRegistry& r) {
  r.DeleteKey(kRoot + kProgId);
  r.DeleteKey(kRoot + "CLSID\\" + kClsid);
  r.DeleteKey(kRoot + "TypeLib\\" + kLibid);
  r.DeleteKey(kRoot + "Interface\\" + kIid_cAoTolvane);
}

}  // namespace Identity
