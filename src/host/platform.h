// The services the surrounding platform installs for the system on its thread: creating host
// objects, window-system services, the forms toolkit and the registry.
//
//   host::InstallPlatform({.objects = &factory, .windows = &windows, .forms = &toolkit});
//   auto set = host::Objects().NewSet();
//
// Asking for a service that was not installed raises an error that names it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/carto.h"
#include "host/component.h"
#include "host/forms.h"
#include "host/geodatabase.h"
#include "host/ref.h"

namespace host {

class ICallStackWindow : public virtual Object {
 public:
  virtual void SetText(const std::string& text) = 0;
  virtual void Show(bool show) = 0;
};

class IPicture : public virtual Object {
 public:
  virtual int32_t Handle() const = 0;
  virtual int32_t Width() const = 0;
  virtual int32_t Height() const = 0;
  virtual int32_t BitsPerPixel() const = 0;
};

class IObjectFactory {
 public:
  virtual ~IObjectFactory() = default;
  virtual Ref<ISet> NewSet() = 0;
  virtual Ref<IFeatureLayer> NewFeatureLayer() = 0;
  virtual Ref<IStandaloneTable> NewStandaloneTable() = 0;
  virtual Ref<ITableWindow> NewTableWindow() = 0;
  virtual Ref<ICallStackWindow> NewCallStackWindow() = 0;
  // A picture from a device-independent bitmap (header and pixels, as a bitmap resource holds).
  virtual Ref<IPicture> NewPictureFromBitmap(const std::vector<uint8_t>& dib) = 0;
};

// Message-box styles and answers used here.
inline constexpr int32_t kMbOkOnly = 0;
inline constexpr int32_t kMbIconCritical = 16;
inline constexpr int32_t kMbIconExclamation = 48;
inline constexpr int32_t kMbAnswerOk = 1;
// SetWindowPos flags and the top of the window order.
inline constexpr int32_t kSwpNoSize = 1;
inline constexpr int32_t kSwpNoMove = 2;
inline constexpr int64_t kHwndTop = 0;

class IWindowServices {
 public:
  virtual ~IWindowServices() = default;
  virtual bool SetWindowPos(int64_t window, int64_t insert_after, int32_t x, int32_t y, int32_t cx,
                            int32_t cy, int32_t flags) = 0;
  virtual int32_t MessageBox(const std::string& text, const std::string& title, int32_t style) = 0;
  virtual void Beep() = 0;
};

struct Platform {
  IObjectFactory* objects = nullptr;
  IWindowServices* windows = nullptr;
  IFormsToolkit* forms = nullptr;
  IRegistry* registry = nullptr;
};

// Installs the platform for this thread; returns the previous one.
Platform InstallPlatform(const Platform& platform);
const Platform& CurrentPlatform();

IObjectFactory& Objects();
IWindowServices& Windows();
IFormsToolkit& Forms();
IRegistry& Registry();

}  // namespace host
