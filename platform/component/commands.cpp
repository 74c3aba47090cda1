/*
 * Finds the classes registered with an in-process server in a registry file and turns each one
 * that is a command into a LoadedCommand. LoadCommands walks RegisteredClasses and calls
 * LoadCommand for each class id. LoadCommand creates the object through the runtime, hands it the
 * application with OnCreate, reads its presentation strings with ReadPresentation and fetches
 * bitmap resource 101 of its library. Failures are gathered as text in problems, and the walk goes
 * on past them.
 */
#include "platform/component/commands.h"

#include <string_view>

#include "host/error.h"
#include "platform/text/text.h"

namespace tolvane::component {

namespace {

// Splits at every backslash and keeps empty parts: a doubled backslash gives an empty part between
// its neighbours, and a trailing backslash gives an empty last part.
std::vector<std::string_view> SplitKey(std::string_view key) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t end = key.find('\\');
    parts.push_back(key.substr(0, end));
    if (end == std::string_view::npos) break;
    key.remove_prefix(end + 1);
  }
  return parts;
}

}  // namespace

std::vector<std::string> RegisteredClasses(const RegistryFile& registry) {
  std::vector<std::string> out;
  for (const std::string& key : registry.Keys()) {
    const auto parts = SplitKey(key);
    // Only keys of exactly root, CLSID, id, InprocServer32 qualify; shallower or deeper keys of
    // the same class are skipped.
    if (parts.size() != 4 || !text::EqualIgnoringCase(parts[1], "clsid") ||
        !text::EqualIgnoringCase(parts[3], "inprocserver32"))
      continue;
    // Both the long and the short root name count, in any letter case.
    if (!text::EqualIgnoringCase(parts[0], "hkey_classes_root") &&
        !text::EqualIgnoringCase(parts[0], "hkcr"))
      continue;
    out.emplace_back(parts[2]);
  }
  return out;
}

void ReadPresentation(LoadedCommand& c) {
  // Calls one string getter through a member pointer; any result other than kOk gives an empty
  // string, so partial text from a failing getter is never kept.
  auto read = [&](host::HResult (host::ICommand::*get)(std::string*) noexcept) {
    std::string s;
    return ((*c.command).*get)(&s) == host::kOk ? s : std::string();
  };
  c.name = read(&host::ICommand::GetName);
  c.caption = read(&host::ICommand::GetCaption);
  c.tooltip = read(&host::ICommand::GetTooltip);
  c.message = read(&host::ICommand::GetMessage);
  c.category = read(&host::ICommand::GetCategory);
  bool enabled = true;
  // enabled is overwritten only on success, so a failed GetEnabled keeps the previous value.
  if (c.command->GetEnabled(&enabled) == host::kOk) c.enabled = enabled;
}

std::optional<LoadedCommand> LoadCommand(Runtime& runtime, const std::string& clsid,
                                         const host::Ref<host::Object>& app,
                                         std::vector<std::string>& problems) {
  LoadedCommand loaded;
  loaded.clsid = clsid;
  loaded.library = runtime.ServerOf(clsid);
  auto object = runtime.CreateInstance(clsid);
  // An object that is not an ICommand is dropped without a problem line.
  if (!host::Is<host::ICommand>(object)) return std::nullopt;
  loaded.command = host::As<host::ICommand>(object);
  // A refusal is recorded, but the command is still read and returned.
  if (loaded.command->OnCreate(app) != host::kOk)
    problems.push_back(clsid + ": the command refused the application");
  ReadPresentation(loaded);
  try {
    // A library without this resource gives an empty optional; only a thrown host::Error is
    // recorded.
    loaded.bitmap = runtime.Resource(loaded.library, "BITMAP", 101);
  } catch (const host::Error& e) {
    problems.push_back(e.Description());
  }
  return loaded;
}

std::vector<LoadedCommand> LoadCommands(Runtime& runtime, const host::Ref<host::Object>& app,
                                        std::vector<std::string>& problems) {
  std::vector<LoadedCommand> out;
  for (const std::string& clsid : RegisteredClasses(runtime.Registry())) {
    // Errors are caught per class, so the remaining classes still load.
    try {
      if (auto loaded = LoadCommand(runtime, clsid, app, problems))
        out.push_back(std::move(*loaded));
    } catch (const host::Error& e) {
      problems.push_back(clsid + ": " + e.Description());
    }
  }
  return out;
}

}  // namespace tolvane::component
