// What the component runtime and the system agree on: status codes, the class factory, the
// registry the library registers itself in, and the host's command and property-page interfaces.
#pragma once

#include <cstdint>
#include <string>

#include "host/ref.h"

namespace host {

using HResult = int32_t;
inline constexpr HResult kOk = 0;
inline constexpr HResult kFalse = 1;
inline constexpr HResult kClassNotAvailable = static_cast<HResult>(0x80040111u);
inline constexpr HResult kPointerInvalid = static_cast<HResult>(0x80004003u);
inline constexpr HResult kUnexpected = static_cast<HResult>(0x8000FFFFu);
inline constexpr HResult kSelfRegError = static_cast<HResult>(0x80040200u);

inline constexpr const char* kIidIClassFactory = "{00000001-0000-0000-C000-000000000046}";
inline constexpr const char* kIidICommand = "{36B06538-4437-11D1-B970-080009EE4E51}";

class IClassFactory : public virtual Object {
 public:
  virtual HResult CreateInstance(Ref<Object>* object) noexcept = 0;
  virtual HResult LockServer(bool lock) noexcept = 0;
};

// The registry as the library sees it while it registers itself. Keys are full paths such as
// "HKEY_CLASSES_ROOT\\CLSID\\{...}\\InprocServer32"; an empty name is the key's default value.
class IRegistry {
 public:
  virtual ~IRegistry() = default;
  virtual void SetValue(const std::string& key, const std::string& name,
                        const std::string& value) = 0;
  // Removes the key with its values and subkeys.
  virtual void DeleteKey(const std::string& key) = 0;
  // Path of the module being registered.
  virtual std::string ModuleFileName() const = 0;
};

// The host's command interface. Members return status codes; errors never cross them.
class ICommand : public virtual Object {
 public:
  virtual HResult GetEnabled(bool* value) noexcept = 0;
  virtual HResult GetChecked(bool* value) noexcept = 0;
  virtual HResult GetName(std::string* value) noexcept = 0;
  virtual HResult GetCaption(std::string* value) noexcept = 0;
  virtual HResult GetTooltip(std::string* value) noexcept = 0;
  virtual HResult GetMessage(std::string* value) noexcept = 0;
  virtual HResult GetHelpFile(std::string* value) noexcept = 0;
  virtual HResult GetHelpContextID(int32_t* value) noexcept = 0;
  virtual HResult GetBitmap(int32_t* value) noexcept = 0;
  virtual HResult GetCategory(std::string* value) noexcept = 0;
  virtual HResult OnCreate(const Ref<Object>& hook) noexcept = 0;
  virtual HResult OnClick() noexcept = 0;
};

// The host's property-page interface, in the interface's member order.
class IComPropertyPage : public virtual Object {
 public:
  virtual HResult PutTitle(const std::string& title) noexcept = 0;
  virtual HResult GetTitle(std::string* title) noexcept = 0;
  virtual HResult PutPriority(int32_t priority) noexcept = 0;
  virtual HResult GetPriority(int32_t* priority) noexcept = 0;
  virtual HResult GetWidth(int32_t* width) noexcept = 0;
  virtual HResult GetHeight(int32_t* height) noexcept = 0;
  virtual HResult PutPageSite(const Ref<Object>& site) noexcept = 0;
  virtual HResult GetIsPageDirty(bool* dirty) noexcept = 0;
  virtual HResult GetHelpFile(std::string* file) noexcept = 0;
  virtual HResult GetHelpContextID(int32_t control_id, int32_t* context) noexcept = 0;
  virtual HResult Activate(int64_t* window) noexcept = 0;
  virtual HResult Deactivate() noexcept = 0;
  virtual HResult Applies(const Ref<Object>& objects, bool* applies) noexcept = 0;
  virtual HResult SetObjects(const Ref<Object>& objects) noexcept = 0;
  virtual HResult Show() noexcept = 0;
  virtual HResult Hide() noexcept = 0;
  virtual HResult Apply() noexcept = 0;
  virtual HResult Cancel() noexcept = 0;
};

}  // namespace host
