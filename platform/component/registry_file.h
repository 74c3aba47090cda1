// The registry the component runtime reads and libraries register themselves in, kept as a text
// file in the registry export format:
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32]
//   @="/usr/lib/tolvane/libtolvane.so"
//   "ThreadingModel"="Apartment"
//
// Keys and value names are matched ignoring letter case, as the registry does; "HKCR\" stands for
// "HKEY_CLASSES_ROOT\". Sections that an operation leaves alone are written back byte for byte and
// in their place, and a file that held no keys when loaded is written back as it was once it
// holds none again, so registering and then unregistering a library leaves the file unchanged.
//
//   RegistryFile registry(RegistryFile::DefaultPath(), RegistryFile::Access::kUpdate);
//   registry.SetValue("HKCR\\Tolvane.cAoTolvane\\CLSID", "", "{...}");
//   registry.Save();                                       // atomic: temporary file and rename
//
// Writers take turns: kUpdate holds an exclusive lock (flock on the file's folder) from reading to
// the object's end, and a Save() without it takes the lock while it writes and refuses to write
// over a file that another program changed since it was read. Saving writes through a symbolic link
// to its target and refuses a file without write permission. Only a regular file of at most 16 MB
// is read; a file in UTF-16 is refused with a hint to convert it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/component.h"

namespace tolvane::component {

class RegistryFile final : public host::IRegistry {
 public:
  // $TOLVANE_REGISTRY when set, else ($XDG_DATA_HOME or ~/.local/share)/tolvane/registry.reg.
  static std::filesystem::path DefaultPath();

  enum class Access { kRead, kUpdate };

  // Reads the file; a missing file is an empty registry. A malformed file throws a host::Error
  // naming the file and line.
  explicit RegistryFile(std::filesystem::path path, Access access = Access::kRead);

  // host::IRegistry. Values are strings without line breaks (Error 5 otherwise).
  void SetValue(const std::string& key, const std::string& name, const std::string& value) override;
  void DeleteKey(const std::string& key) override;
  std::string ModuleFileName() const override { return module_file_name_; }
  void SetModuleFileName(std::string path) { module_file_name_ = std::move(path); }

  // A string value ("" names the default value); none when the key, the value or a string is
  // missing.
  std::optional<std::string> GetValue(const std::string& key, const std::string& name = {}) const;
  // True when the key has a section of its own or below it.
  bool HasKey(const std::string& key) const;
  // The keys with sections, in file order.
  std::vector<std::string> Keys() const;

  // Writes the registry when it changed since it was read or last saved.
  void Save();
  // The file text Save() would write.
  std::string Text() const;
  const std::filesystem::path& Path() const { return path_; }

 private:
  struct Entry {
    std::string name;  // "" for the default value
    std::string data;  // the string, or the raw text of another type (dword:...)
    bool is_string = true;
  };
  struct Section {
    std::string key;
    std::vector<Entry> entries;
    std::string raw;  // as read, while unchanged
    bool changed = false;
  };

  struct Lock;

  void Parse(const std::string& text);
  void TakeLock();
  std::string ReadText() const;
  Section* FindSection(const std::string& key);
  const Section* FindSection(const std::string& key) const;
  Section& AddSection(Section section);
  void Reindex();

  std::filesystem::path path_;
  std::string original_;  // the file as read
  std::string on_disk_;   // the file as last read or written
  std::string preamble_;  // what comes before the first section
  bool original_had_keys_ = false;
  std::vector<Section> sections_;
  std::unordered_map<std::string, std::size_t> index_;  // lower-case key -> section
  std::shared_ptr<Lock> lock_;                          // shared by copies
  std::string module_file_name_;
  bool dirty_ = false;
};

}  // namespace tolvane::component
