/*
 * Builds the session's platform: one window manager is shared by the object factory and the
 * on-screen window services, a platform scope is installed for the object's lifetime, and
 * callbacks route notices and failed calls to whatever hooks the main window sets. Open replaces
 * the loaded document and then loads the commands again against the same application.
 */
#include "apps/tolvane-desktop/desktop_platform.h"

#include <utility>

#include "platform/qt_host/icons.h"

namespace tolvane::desktop {

DesktopPlatform::DesktopPlatform(Options options)
    : options_(std::move(options)),
      windows_(std::make_shared<map::WindowManager>()),
      factory_(windows_),
      services_(windows_) {
  // An empty registry option means the default registry path.
  registry_ = std::make_unique<component::RegistryFile>(
      options_.registry.empty() ? component::RegistryFile::DefaultPath() : options_.registry);
  host::Platform platform = map::MakePlatform(factory_, *windows_);
  // The platform MakePlatform builds has its window and form services replaced by the on-screen
  // ones before it is installed.
  platform.windows = &services_;
  platform.forms = &toolkit_;
  platform_scope_ = std::make_unique<map::PlatformScope>(platform);
  if (data::HaveExactPredicates()) location_scope_ = std::make_unique<data::LocationQueryScope>();
  windows_->SetNoticeListener([this](const map::Notice& n) {
    if (n.kind == map::Notice::Kind::kCallStack && on_call_stack) on_call_stack(n.text);
    if (n.kind == map::Notice::Kind::kCancelled && on_cancelled) on_cancelled(n.text);
  });
  // The reporter this replaces is kept, and the destructor puts it back.
  previous_reporter_ = host::SetFailedCallReporter([this](const host::Error& e) {
    if (on_failed_call) on_failed_call(e);
  });
  runtime_ = std::make_unique<component::Runtime>(*registry_);
  app_ = host::MakeRef<map::Application>();
}

DesktopPlatform::~DesktopPlatform() {
  // Teardown runs roughly in reverse of construction; the two scopes go last because everything
  // above them still uses the platform they install.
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
  load.later = later_reads;
  // If this throws, nothing below runs, so the open document, its workspaces and the commands stay
  // as they were.
  data::LoadedDocument loaded = data::Open(path, load);
  // Each command's reference is let go of before the list is cleared and rebuilt for the new
  // document.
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
  for (auto& loaded : component::LoadCommands(*runtime_, app_, problems_)) {
    LoadedCommand command{std::move(loaded), {}};
    try {
      // A bitmap that cannot be turned into an image counts as a load problem, but the command is
      // still kept, with a null icon.
      if (command.bitmap)
        command.icon =
            qt_host::ImageFromDib(*command.bitmap, command.library.string() + " bitmap 101");
    } catch (const host::Error& e) {
      problems_.push_back(e.Description());
    }
    commands_.push_back(std::move(command));
  }
}

bool DesktopPlatform::Click(std::size_t index) {
  if (index >= commands_.size() || !commands_[index].command) return false;
  // Hold the command: a click may open a document that replaces the list.
  host::Ref<host::ICommand> command = commands_[index].command;
  return command->OnClick() == host::kOk;
}

}  // namespace tolvane::desktop
