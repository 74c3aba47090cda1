// The registry file: any text is read or refused with a host::Error; what Text() writes after a
// change reads back to the same keys and values, and writes back byte for byte.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "host/error.h"
#include "platform/component/registry_file.h"

using namespace tolvane;
using component::RegistryFile;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto first = fuzz::ScratchDir() / "input.reg";
  const auto second = fuzz::ScratchDir() / "written.reg";
  fuzz::WriteFile(first, data, size);
  std::optional<RegistryFile> registry;
  try {
    registry.emplace(first);
  } catch (const host::Error&) {
    return 0;
  }
  // Unchanged, it is written back as it was read.
  Check(registry->Text() == std::string(reinterpret_cast<const char*>(data), size));

  const auto keys = registry->Keys();
  registry->SetValue("HKCR\\Fuzz.Thing\\CLSID", "", "{quote \" and \\ backslash}");
  if (!keys.empty()) {
    registry->SetValue(keys.front(), "Added", "value");
    registry->DeleteKey(keys.back() + "\\Below");
  }
  const std::string text = registry->Text();
  fuzz::WriteFile(second, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  RegistryFile again(second);  // what we wrote must read back
  Check(again.Keys() == registry->Keys());
  for (const auto& key : again.Keys()) {
    for (const char* name : {"", "Added", "ThreadingModel"})
      Check(again.GetValue(key, name) == registry->GetValue(key, name));
  }
  Check(again.Text() == text);
  return 0;
}
