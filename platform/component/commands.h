// The registered commands, as a host puts them on its toolbar: every class registered with a
// library (HKCR\CLSID\{...}\InprocServer32) is created through the component runtime, and those
// that are commands are handed the application and read for their presentation values and their
// library's bitmap resource 101.
//
//   std::vector<std::string> problems;
//   for (auto& c : LoadCommands(runtime, app, problems))
//     AddButton(c.caption, c.category, c.bitmap);   // the bitmap is a DIB, or none
//   for (auto& p : problems) Log(p);                  // one line per class that went wrong
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/component.h"
#include "host/ref.h"
#include "platform/component/registry_file.h"
#include "platform/component/runtime.h"

namespace tolvane::component {

// Class identifiers registered with a library, in registry order.
std::vector<std::string> RegisteredClasses(const RegistryFile& registry);

struct LoadedCommand {
  std::string clsid;
  std::filesystem::path library;
  host::Ref<host::ICommand> command;
  std::string name;
  std::string caption;
  std::string tooltip;
  std::string message;
  std::string category;
  bool enabled = true;
  // The library's bitmap resource 101 (a device-independent bitmap); none when it has none.
  std::optional<std::vector<uint8_t>> bitmap;
};

// Reads the presentation values again (Enabled can change); a value the command fails to give is
// empty (enabled stays as it was).
void ReadPresentation(LoadedCommand& command);

// One registered class: created, given app (OnCreate) and read; none when it is no command. A
// host::Error naming the class or library when it cannot be created. A command that refuses the
// application or whose bitmap cannot be read is kept, with one line in problems.
std::optional<LoadedCommand> LoadCommand(Runtime& runtime, const std::string& clsid,
                                         const host::Ref<host::Object>& app,
                                         std::vector<std::string>& problems);

// Every registered class that is a command (LoadCommand); a class that cannot be created is left
// out with one line in problems, "{clsid}: why".
std::vector<LoadedCommand> LoadCommands(Runtime& runtime, const host::Ref<host::Object>& app,
                                        std::vector<std::string>& problems);

}  // namespace tolvane::component
