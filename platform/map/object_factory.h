// The object factory and the platform record for the system's thread.
//
//   auto windows = std::make_shared<WindowManager>();
//   ObjectFactory factory(windows);
//   host::Platform p = MakePlatform(factory, *windows);  // forms and registry left empty
//   p.forms = &toolkit;
//   PlatformScope scope(p);                              // installed until scope ends
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "host/platform.h"
#include "platform/map/map.h"
#include "platform/map/windows.h"

namespace tolvane::map {

class Picture final : public virtual host::IPicture {
 public:
  Picture(int32_t width, int32_t height, int32_t bits_per_pixel);
  int32_t Handle() const override { return handle_; }
  int32_t Width() const override { return width_; }
  int32_t Height() const override { return height_; }
  int32_t BitsPerPixel() const override { return bits_; }

 private:
  int32_t handle_;
  int32_t width_;
  int32_t height_;
  int32_t bits_;
};

// Reads a device-independent bitmap (a bitmap resource: info header, colour table, pixels; a
// leading "BM" file header is skipped). host::Error saying what is wrong with it otherwise.
host::Ref<Picture> PictureFromBitmap(std::span<const uint8_t> dib);

// What every host's factory makes alike: object sets and pictures.
class ObjectFactoryBase : public host::IObjectFactory {
 public:
  host::Ref<host::ISet> NewSet() override;
  host::Ref<host::IPicture> NewPictureFromBitmap(const std::vector<uint8_t>& dib) override;
};

class ObjectFactory final : public ObjectFactoryBase {
 public:
  explicit ObjectFactory(std::shared_ptr<WindowManager> windows);

  // A feature layer with no feature class, selectable.
  host::Ref<host::IFeatureLayer> NewFeatureLayer() override;
  // A stand-alone table with no table.
  host::Ref<host::IStandaloneTable> NewStandaloneTable() override;
  // A hidden table window not yet showing a table.
  host::Ref<host::ITableWindow> NewTableWindow() override;
  host::Ref<host::ICallStackWindow> NewCallStackWindow() override;

  const std::shared_ptr<WindowManager>& Windows() const noexcept { return windows_; }

 private:
  std::shared_ptr<WindowManager> windows_;
};

// A platform record with the factory and window services filled in; forms and registry empty.
host::Platform MakePlatform(ObjectFactory& factory, WindowManager& windows);

// Installs a platform for this thread, with replacements silent, and puts the previous platform
// and setting back when it ends.
class PlatformScope {
 public:
  explicit PlatformScope(const host::Platform& platform)
      : previous_(host::InstallPlatform(platform)),
        previous_announce_(SetAnnounceReplacements(false)) {}
  ~PlatformScope() {
    SetAnnounceReplacements(previous_announce_);
    host::InstallPlatform(previous_);
  }
  PlatformScope(const PlatformScope&) = delete;
  PlatformScope& operator=(const PlatformScope&) = delete;

 private:
  host::Platform previous_;
  bool previous_announce_;
};

}  // namespace tolvane::map
