// The platform a desktop session runs the system on: the map model, the window services shown
// on screen, the Qt forms toolkit, the registry and component runtime, the open document and the
// registered commands.
//
//   DesktopPlatform platform({.registry = path});
//   platform.LoadCommands();                  // every registered class that is a command
//   platform.Open("atlas/example.tvmap.json", progress);
//   platform.Click(0);                        // the command's OnClick
#pragma once

#include <QImage>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"
#include "platform/component/commands.h"
#include "platform/component/registry_file.h"
#include "platform/component/runtime.h"
#include "platform/data/dataset.h"
#include "platform/data/document.h"
#include "platform/data/location_query.h"
#include "platform/forms/qt/qt_toolkit.h"
#include "platform/map/map.h"
#include "platform/map/object_factory.h"
#include "platform/map/windows.h"
#include "platform/qt_host/window_services.h"

namespace tolvane::desktop {

// One registered command with its toolbar picture.
struct LoadedCommand : component::LoadedCommand {
  QImage icon;  // from the library's bitmap resource 101; null when it has none
};

class DesktopPlatform {
 public:
  struct Options {
    std::filesystem::path registry;  // empty: the default registry
  };
  explicit DesktopPlatform(Options options);
  ~DesktopPlatform();
  DesktopPlatform(const DesktopPlatform&) = delete;
  DesktopPlatform& operator=(const DesktopPlatform&) = delete;

  // Opens a dataset or map document in place of the current one and hands the application to
  // every loaded command again. DataError naming the file; the open document stays on failure.
  // Opens lazily: what the link and the first picture need first, every other column when first
  // shown or queried. cancel (set from progress, say) stops it: data::ReadCancelled, and the open
  // document stays as it was.
  void Open(const std::filesystem::path& path, const data::Progress& progress = {},
            const std::atomic<bool>* cancel = nullptr);
  // The first dataset of the open document changed on disk since it was opened; empty when none.
  std::string ChangedDataset() const;
  // Loads every class registered with a library that is a command; problems are collected in
  // LoadProblems() (a class that cannot be made, a library without a bitmap).
  void LoadCommands();
  const std::vector<LoadedCommand>& Commands() const { return commands_; }
  const std::vector<std::string>& LoadProblems() const { return problems_; }
  // The command's click; false when it answered a failure status.
  bool Click(std::size_t index);

  map::Application& App() { return *app_; }
  const host::Ref<map::Application>& AppRef() const { return app_; }
  map::Document* Doc() const { return app_->Doc().Get(); }
  host::Ref<map::Map> FocusMap() const;
  map::WindowManager& Windows() { return *windows_; }
  // Message boxes answer OK unseen until show_message_box is set (the main window sets it).
  qt_host::WindowServices& Services() { return services_; }
  forms::qt::QtToolkit& Toolkit() { return toolkit_; }
  const std::filesystem::path& RegistryPath() const { return registry_->Path(); }
  // Told of the reads the documents opened from now on do after their open; may be null.
  std::shared_ptr<const data::LaterReads> later_reads;
  // Failed calls of event handlers and dialog buttons land here.
  std::function<void(const host::Error&)> on_failed_call;
  // The call-stack texts the system showed, with each Show.
  std::function<void(const std::string&)> on_call_stack;
  // A read the person cancelled inside a command member: its description, instead of a call stack.
  std::function<void(const std::string&)> on_cancelled;

 private:
  Options options_;
  std::shared_ptr<map::WindowManager> windows_;
  map::ObjectFactory factory_;
  qt_host::WindowServices services_;
  forms::qt::QtToolkit toolkit_;
  std::unique_ptr<component::RegistryFile> registry_;
  std::unique_ptr<map::PlatformScope> platform_scope_;
  std::unique_ptr<data::LocationQueryScope> location_scope_;
  host::FailedCallReporter previous_reporter_;
  std::unique_ptr<component::Runtime> runtime_;
  host::Ref<map::Application> app_;
  std::vector<std::shared_ptr<map::Workspace>> workspaces_;
  data::LoadedDocument loaded_;
  std::vector<LoadedCommand> commands_;
  std::vector<std::string> problems_;
};

}  // namespace tolvane::desktop
