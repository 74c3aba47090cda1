#include "apps/tolvane-desktop/desktop_platform.h"

#include <QApplication>
#include <QBitmap>
#include <QPixmap>
#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/component/resources.h"

namespace tolvane::desktop {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> SplitKey(const std::string& key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = key.find('\\', start);
    parts.push_back(key.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

QImage IconFromDib(const std::vector<uint8_t>& dib, const std::string& what) {
  const component::DibInfo info = component::ParseDib(dib, what);
  const std::vector<uint8_t> rgb = component::DibToRgb(dib, info);
  QImage image(info.width, info.height, QImage::Format_RGB888);
  for (int32_t y = 0; y < info.height; ++y) {
    const auto row = static_cast<std::size_t>(y) * static_cast<std::size_t>(info.width) * 3;
    std::copy_n(rgb.data() + row, static_cast<std::size_t>(info.width) * 3, image.scanLine(y));
  }
  // Toolbar bitmaps mark their background with the colour of the top left pixel.
  QPixmap pixmap = QPixmap::fromImage(image);
  pixmap.setMask(pixmap.createMaskFromColor(image.pixelColor(0, 0)));
  return pixmap.toImage();
}

}  // namespace

bool ScreenWindowServices::SetWindowPos(int64_t window, int64_t insert_after, int32_t x, int32_t y,
                                        int32_t cx, int32_t cy, int32_t flags) {
  const bool done = windows_.SetWindowPos(window, insert_after, x, y, cx, cy, flags);
  if (done && order_changed) order_changed();
  return done;
}

int32_t ScreenWindowServices::MessageBox(const std::string& text, const std::string& title,
                                         int32_t style) {
  const int32_t unseen = windows_.MessageBox(text, title, style);
  return show_message_box ? show_message_box(text, title, style) : unseen;
}

void ScreenWindowServices::Beep() {
  windows_.Beep();
  if (QApplication::instance()) QApplication::beep();
}

DesktopPlatform::DesktopPlatform(Options options)
    : options_(std::move(options)),
      windows_(std::make_shared<map::WindowManager>()),
      factory_(windows_),
      services_(*windows_) {
  registry_ = std::make_unique<component::RegistryFile>(
      options_.registry.empty() ? component::RegistryFile::DefaultPath() : options_.registry);
  host::Platform platform = map::MakePlatform(factory_, *windows_);
  platform.windows = &services_;
  platform.forms = &toolkit_;
  platform_scope_ = std::make_unique<map::PlatformScope>(platform);
  if (data::HaveExactPredicates()) location_scope_ = std::make_unique<data::LocationQueryScope>();
  windows_->SetNoticeListener([this](const map::Notice& n) {
    if (n.kind == map::Notice::Kind::kCallStack && on_call_stack) on_call_stack(n.text);
  });
  previous_reporter_ = host::SetFailedCallReporter([this](const host::Error& e) {
    if (on_failed_call) on_failed_call(e);
  });
  runtime_ = std::make_unique<component::Runtime>(*registry_);
  app_ = host::MakeRef<map::Application>();
}

DesktopPlatform::~DesktopPlatform() {
  commands_.clear();
  // The libraries let go of their dialogs and links before the platform they live on goes away.
  runtime_.reset();
  app_.Reset();
  workspaces_.clear();
  host::SetFailedCallReporter(std::move(previous_reporter_));
  windows_->SetNoticeListener(nullptr);
  location_scope_.reset();
  platform_scope_.reset();
}

host::Ref<map::Map> DesktopPlatform::FocusMap() const {
  return Doc() ? Doc()->Focus() : nullptr;
}

void DesktopPlatform::Open(const std::filesystem::path& path, const data::Progress& progress,
                           const std::atomic<bool>* cancel) {
  data::LoadOptions load;
  load.progress = progress;
  load.lazy = true;
  load.cancel = cancel;
  data::LoadedDocument loaded = data::Open(path, load);
  for (auto& c : commands_) c.command.Reset();
  commands_.clear();
  app_->SetDocument(loaded.document);
  workspaces_ = loaded.workspaces;
  loaded_ = std::move(loaded);
  LoadCommands();
}

std::string DesktopPlatform::ChangedDataset() const {
  return data::ChangedDataset(loaded_);
}

void DesktopPlatform::LoadCommands() {
  commands_.clear();
  problems_.clear();
  for (const std::string& key : registry_->Keys()) {
    const auto parts = SplitKey(key);
    if (parts.size() != 4 || Lower(parts[1]) != "clsid" || Lower(parts[3]) != "inprocserver32")
      continue;
    const std::string root = Lower(parts[0]);
    if (root != "hkey_classes_root" && root != "hkcr") continue;
    LoadedCommand loaded;
    loaded.clsid = parts[2];
    try {
      loaded.library = runtime_->ServerOf(loaded.clsid);
      auto object = runtime_->CreateInstance(loaded.clsid);
      if (!host::Is<host::ICommand>(object)) continue;
      loaded.command = host::As<host::ICommand>(object);
      if (loaded.command->OnCreate(app_) != host::kOk)
        problems_.push_back(loaded.clsid + ": the command refused the application");
      RefreshCommand(loaded);
    } catch (const host::Error& e) {
      problems_.push_back(loaded.clsid + ": " + e.Description());
      continue;
    }
    try {
      if (auto dib = runtime_->Resource(loaded.library, "BITMAP", 101))
        loaded.icon = IconFromDib(*dib, loaded.library.string() + " bitmap 101");
    } catch (const host::Error& e) {
      problems_.push_back(e.Description());
    }
    commands_.push_back(std::move(loaded));
  }
}

void DesktopPlatform::RefreshCommand(LoadedCommand& c) {
  auto text = [&](host::HResult (host::ICommand::*get)(std::string*) noexcept) {
    std::string s;
    return ((*c.command).*get)(&s) == host::kOk ? s : std::string();
  };
  c.name = text(&host::ICommand::GetName);
  c.caption = text(&host::ICommand::GetCaption);
  c.tooltip = text(&host::ICommand::GetTooltip);
  c.message = text(&host::ICommand::GetMessage);
  c.category = text(&host::ICommand::GetCategory);
  bool enabled = true;
  if (c.command->GetEnabled(&enabled) == host::kOk) c.enabled = enabled;
}

bool DesktopPlatform::Click(std::size_t index) {
  if (index >= commands_.size() || !commands_[index].command) return false;
  // Hold the command: a click may open a document that replaces the list.
  host::Ref<host::ICommand> command = commands_[index].command;
  return command->OnClick() == host::kOk;
}

}  // namespace tolvane::desktop
