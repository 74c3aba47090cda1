/*
 * Reads, edits and writes a registry export file in the registry editor's text format. The
 * constructor reads the file and parses it into sections, each keeping its raw text. SetValue and
 * DeleteKey edit sections and mark the file dirty, and Save writes it back, copying unchanged
 * sections byte for byte. Each write goes to a temporary file that is then renamed, under an
 * exclusive lock on the folder, which is taken at construction for kUpdate access or only during
 * the save otherwise; in that latter case Save refuses if the file changed since it was read.
 */
#include "platform/component/registry_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <thread>
#include <utility>

#include "host/error.h"
#include "platform/text/text.h"

namespace tolvane::component {

namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
constexpr std::string_view kRoot = "HKEY_CLASSES_ROOT";
// 16 << 20 bytes, that is 16 MiB; ReadText refuses larger files.
constexpr std::size_t kMaxFileBytes = 16u << 20;
constexpr auto kLockWait = std::chrono::seconds(30);

using text::Lower;

bool SameName(std::string_view a, std::string_view b) {
  return text::EqualIgnoringCase(a, b);
}

// Whether `key` is `root` or lies below it.
bool AtOrBelow(std::string_view key, std::string_view root) {
  // The prefix is compared case-insensitively and must then be followed by a backslash or the end,
  // so X\A\B lies below X\A but X\AB does not.
  return SameName(key.substr(0, root.size()), root) &&
         (key.size() == root.size() || key[root.size()] == '\\');
}

bool HasLineBreak(std::string_view s) {
  // CR and LF both count, since either would split the entry over two lines of the file.
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// Escapes only backslash and double quote, the two escapes Parse accepts, so text without line
// breaks reads back as written.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// "HKCR\X\" -> "HKEY_CLASSES_ROOT\X"; Error 5 for an empty key or one with a line break.
std::string NormalizeKey(std::string_view key) {
  while (!key.empty() && key.back() == '\\') key.remove_suffix(1);
  if (key.empty() || HasLineBreak(key))
    throw host::Error::InvalidArgument("registry", "bad key \"" + std::string(key) + "\"");
  // Five characters are checked so that "HKCRX" is not rewritten; "hkcr\CLSID" becomes
  // "HKEY_CLASSES_ROOT\CLSID" with the rest kept as written.
  if (SameName(key.substr(0, 5), "HKCR\\") || SameName(key, "HKCR"))
    return std::string(kRoot) + std::string(key.substr(4));
  return std::string(key);
}

host::Error FileError(const std::filesystem::path& path, const std::string& what) {
  return host::Error::HostFailure(path.string(), path.string() + ": " + what);
}

// The file a symbolic link leads to, there yet or not: saving replaces it and leaves the link.
std::filesystem::path Target(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  // If absolute fails, the path is used as given.
  if (ec) p = path;
  for (int hops = 0; fs::is_symlink(fs::symlink_status(p, ec)); ++hops) {
    // Gives up after 40 hops, so a cycle of links cannot loop forever.
    if (hops == 40) throw FileError(path, "is a loop of symbolic links; nothing was written");
    const fs::path next = fs::read_symlink(p, ec);
    // A link that cannot be read is treated as the target itself.
    if (ec) break;
    p = (next.is_absolute() ? next : p.parent_path() / next).lexically_normal();
  }
  // weakly_canonical resolves links in the folder part even when the file does not exist yet; on
  // failure the unresolved path is used.
  const fs::path folder = fs::weakly_canonical(p.parent_path(), ec);
  return ec ? p : folder / p.filename();
}

}  // namespace

// An exclusive flock on the registry's folder: the file itself is replaced on every save.
struct RegistryFile::Lock {
  // Closing the descriptor releases the flock, so the lock lasts as long as the last shared_ptr to
  // it.
  int fd = -1;
  ~Lock() {
    if (fd >= 0) ::close(fd);
  }
};

void RegistryFile::TakeLock() {
  // A second call does nothing, so Save can call it whether or not the constructor already did.
  if (lock_) return;
  const std::filesystem::path dir = Target(path_).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw FileError(path_, "cannot create its folder: " + ec.message());
  auto lock = std::make_shared<Lock>();
  // O_CLOEXEC keeps the descriptor, and with it the lock, out of programs started by exec.
  lock->fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock->fd < 0)
    throw FileError(path_, "cannot lock its folder: " + std::string(std::strerror(errno)));
  const auto give_up = std::chrono::steady_clock::now() + kLockWait;
  // Retries without blocking every 10 ms until kLockWait has passed; EWOULDBLOCK and EINTR are
  // retried, any other error ends the attempt.
  while (::flock(lock->fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR)
      throw FileError(path_, "cannot lock its folder: " + std::string(std::strerror(errno)));
    if (std::chrono::steady_clock::now() > give_up)
      throw FileError(path_, "another program keeps it locked; nothing was changed");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  lock_ = std::move(lock);
}

std::string RegistryFile::ReadText() const {
  std::error_code ec;
  const auto status = std::filesystem::status(path_, ec);
  // A missing file is no error: it reads as empty text, so the registry starts out empty.
  if (ec && ec != std::errc::no_such_file_or_directory)
    throw FileError(path_, "cannot be read: " + ec.message());
  if (!std::filesystem::exists(status)) return {};
  if (std::filesystem::is_directory(status)) throw FileError(path_, "is a directory");
  if (!std::filesystem::is_regular_file(status)) throw FileError(path_, "is not a regular file");
  std::ifstream in(path_, std::ios::binary);
  if (!in) throw FileError(path_, "cannot be read");
  std::string text;
  char chunk[1 << 16];
  // Reads in 64 KiB chunks and stops once past the limit, so a huge file is never read whole; that
  // text is then refused below.
  while (text.size() <= kMaxFileBytes && in.read(chunk, sizeof chunk).gcount() > 0)
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) throw FileError(path_, "cannot be read");
  if (text.size() > kMaxFileBytes)
    throw FileError(path_, "is larger than " + std::to_string(kMaxFileBytes >> 20) +
                               " MB, too large for a registry file");
  return text;
}

std::filesystem::path RegistryFile::DefaultPath() {
  // An explicit TOLVANE_REGISTRY wins; XDG_DATA_HOME is used only when it starts with '/',
  // otherwise HOME/.local/share.
  if (const char* explicit_path = std::getenv("TOLVANE_REGISTRY"); explicit_path && *explicit_path)
    return explicit_path;
  std::filesystem::path data;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    data = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    data = std::filesystem::path(home) / ".local" / "share";
  } else {
    throw host::Error::HostFailure("registry",
                                   "no place for the registry: set TOLVANE_REGISTRY or HOME");
  }
  return data / "tolvane" / "registry.reg";
}

RegistryFile::RegistryFile(std::filesystem::path path, Access access) : path_(std::move(path)) {
  // kUpdate takes the lock before reading and keeps it for the object's life, so no other holder
  // of the lock can change the file between reading and saving.
  if (access == Access::kUpdate) TakeLock();
  // Save compares on_disk_ with the file to detect changes made since; Text falls back to
  // original_ when no keys are left.
  original_ = on_disk_ = ReadText();
  Parse(original_);
  original_had_keys_ = !sections_.empty();
}

void RegistryFile::Parse(const std::string& text) {
  // Counts from 1, and every parse error reads "path:line: reason".
  int line_no = 0;
  auto error = [&](const std::string& why) {
    return host::Error::HostFailure(path_.string(),
                                    path_.string() + ":" + std::to_string(line_no) + ": " + why);
  };
  // A quoted string starting at s[i]; leaves i after the closing quote.
  auto quoted = [&](std::string_view s, std::size_t& i) {
    std::string out;
    for (++i; i < s.size(); ++i) {
      if (s[i] == '"') {
        ++i;
        return out;
      }
      if (s[i] == '\\') {
        // Only a doubled backslash and backslash-quote are valid; a backslash at the end of the
        // line is an error.
        if (++i == s.size() || (s[i] != '\\' && s[i] != '"')) throw error("bad escape in a string");
      }
      out += s[i];
    }
    throw error("unterminated string");
  };

  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    const std::string_view raw(text.data() + pos, next - pos);
    pos = next;
    ++line_no;
    std::string_view line = raw;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line_no == 1) {
      // A UTF-16 byte order mark, or a NUL in the first two bytes, marks UTF-16 text, which is
      // refused with a hint.
      if (line.starts_with("\xFF\xFE") || line.starts_with("\xFE\xFF") ||
          (line.size() > 1 && (line[0] == '\0' || line[1] == '\0')))
        throw error("is UTF-16 text; convert it to UTF-8 first (iconv -f UTF-16 -t UTF-8)");
      // A UTF-8 byte order mark is dropped before the header comparison, while raw, mark included,
      // goes to preamble_.
      if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
      if (line != kHeader) throw error("expected \"" + std::string(kHeader) + "\"");
      preamble_ += raw;
      continue;
    }
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty() || line.front() == ';') {
      (sections_.empty() ? preamble_ : sections_.back().raw) += raw;
      continue;
    }
    if (line.front() == '[') {
      // At least one character must stand between the brackets.
      if (line.back() != ']' || line.size() < 3) throw error("bad key line");
      const std::string_view key = line.substr(1, line.size() - 2);
      if (key.front() == '-') throw error("key deletions are not supported");
      if (key.find_first_not_of('\\') == std::string_view::npos)
        throw error("bad key line: the key has no name");
      std::string normalized = NormalizeKey(key);
      // Duplicates are found after normalizing and folding case, so [HKCR\A] and
      // [hkey_classes_root\a] clash.
      if (FindSection(normalized)) throw error("key " + normalized + " appears twice");
      AddSection({std::move(normalized), {}, std::string(raw), false});
      continue;
    }
    if (sections_.empty()) throw error("value outside a key");
    Entry entry;
    std::size_t i = 0;
    // @ is the unnamed default value, stored with an empty name, which is why a quoted empty name
    // is refused.
    if (line.front() == '@') {
      i = 1;
    } else if (line.front() == '"') {
      entry.name = quoted(line, i);
      if (entry.name.empty()) throw error("empty value name");
    } else {
      throw error("expected a key in brackets or a value");
    }
    if (i >= line.size() || line[i] != '=') throw error("expected '=' after the value name");
    ++i;
    if (i < line.size() && line[i] == '"') {
      entry.data = quoted(line, i);
      if (i != line.size()) throw error("text after the value");
    } else {
      const std::string_view data = line.substr(i);
      // Besides strings, only dword values are accepted: "dword:" plus eight hex digits, 14
      // characters in all, kept as written and never quoted.
      const bool dword = data.size() == 14 && data.starts_with("dword:") &&
                         std::all_of(data.begin() + 6, data.end(), [](char c) {
                           return std::isxdigit(static_cast<unsigned char>(c));
                         });
      if (!dword) throw error("unsupported value \"" + std::string(data) + "\"");
      entry.data = data;
      entry.is_string = false;
    }
    Section& section = sections_.back();
    // Value names must be unique within a section, ignoring case.
    for (const auto& e : section.entries)
      if (SameName(e.name, entry.name))
        throw error("value " + (entry.name.empty() ? std::string("@") : entry.name) +
                    " appears twice");
    section.entries.push_back(std::move(entry));
    // raw grows line by line, so the section can be written back untouched.
    section.raw += raw;
  }
}

RegistryFile::Section* RegistryFile::FindSection(const std::string& key) {
  // index_ maps each lowercased key to its position in sections_, so lookups ignore case; erasing
  // sections shifts positions, which is why DeleteKey calls Reindex.
  const auto it = index_.find(Lower(key));
  return it == index_.end() ? nullptr : &sections_[it->second];
}

RegistryFile::Section& RegistryFile::AddSection(Section section) {
  index_.emplace(Lower(section.key), sections_.size());
  sections_.push_back(std::move(section));
  return sections_.back();
}

void RegistryFile::Reindex() {
  index_.clear();
  for (std::size_t i = 0; i < sections_.size(); ++i) index_.emplace(Lower(sections_[i].key), i);
}

const RegistryFile::Section* RegistryFile::FindSection(const std::string& key) const {
  // The const lookup reuses the non-const one and changes nothing.
  return const_cast<RegistryFile*>(this)->FindSection(key);
}

void RegistryFile::SetValue(const std::string& key, const std::string& name,
                            const std::string& value) {
  const std::string normalized = NormalizeKey(key);
  if (HasLineBreak(name) || HasLineBreak(value))
    throw host::Error::InvalidArgument("registry", "line break in value " + name + " of " + key);
  Section* section = FindSection(normalized);
  // A new section is marked changed at once, since it has no raw text to write.
  if (!section) section = &AddSection({normalized, {}, {}, true});
  auto it = std::find_if(section->entries.begin(), section->entries.end(),
                         [&](const Entry& e) { return SameName(e.name, name); });
  if (it == section->entries.end()) {
    section->entries.push_back({name, value, true});
  } else if (it->is_string && it->data == value) {
    return;
  } else {
    *it = {it->name, value, true};
  }
  // changed makes Text rebuild the whole section from its entries instead of its raw text, so
  // comment lines inside it are not kept.
  section->changed = true;
  dirty_ = true;
}

void RegistryFile::DeleteKey(const std::string& key) {
  const std::string root = NormalizeKey(key);
  // Removes the key and every key below it; a sibling whose name only starts with the same text
  // stays.
  const auto removed =
      std::erase_if(sections_, [&](const Section& s) { return AtOrBelow(s.key, root); });
  // Deleting a key that is not there changes nothing and leaves the file clean.
  if (removed) {
    Reindex();
    dirty_ = true;
  }
}

std::optional<std::string> RegistryFile::GetValue(const std::string& key,
                                                  const std::string& name) const {
  const Section* section = FindSection(NormalizeKey(key));
  if (!section) return std::nullopt;
  for (const auto& e : section->entries)
    if (SameName(e.name, name) && e.is_string) return e.data;
  return std::nullopt;
}

bool RegistryFile::HasKey(const std::string& key) const {
  const std::string root = NormalizeKey(key);
  // Also true when only keys below it exist, with no section for the key itself.
  return std::any_of(sections_.begin(), sections_.end(),
                     [&](const Section& s) { return AtOrBelow(s.key, root); });
}

std::vector<std::string> RegistryFile::Keys() const {
  std::vector<std::string> keys;
  for (const auto& s : sections_) keys.push_back(s.key);
  return keys;
}

std::string RegistryFile::Text() const {
  // No keys left: a file that had none goes back to what it was, any other becomes empty.
  if (sections_.empty()) return original_had_keys_ ? std::string() : original_;
  // New sections follow the line endings of the file as it was read.
  const std::string eol = preamble_.find("\r\n") == std::string::npos ? "\n" : "\r\n";
  // With no preamble, as for a new file, the header and a blank line start the text.
  std::string out = preamble_.empty() ? std::string(kHeader) + eol + eol : preamble_;
  for (const auto& s : sections_) {
    // Each section starts on a new line, even when the last raw line had no line break.
    if (out.back() != '\n') out += eol;
    if (!s.changed) {
      out += s.raw;
      continue;
    }
    out += "[" + s.key + "]" + eol;
    for (const auto& e : s.entries)
      out += (e.name.empty() ? "@" : Quote(e.name)) + "=" + (e.is_string ? Quote(e.data) : e.data) +
             eol;
    // A blank line ends each rebuilt section.
    out += eol;
  }
  return out;
}

void RegistryFile::Save() {
  // Nothing is written, and no lock is taken, when nothing changed.
  if (!dirty_) return;
  // Without the lock from the start, hold it while saving, over the file as it was read.
  struct Release {
    RegistryFile* self;
    ~Release() {
      if (self) self->lock_.reset();
    }
  } release{lock_ ? nullptr : this};
  if (!lock_) {
    TakeLock();
    // The whole current file is compared with the text read before; any difference stops the save.
    if (ReadText() != on_disk_)
      throw FileError(path_,
                      "another program changed it since it was read; nothing was written: run "
                      "the command again");
  }
  const std::string text = Text();
  const std::filesystem::path target = Target(path_);
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  // An empty text with no file present writes nothing, as when every key was deleted from a
  // registry that never existed.
  if (text.empty() && !exists) {
    dirty_ = false;
    return;
  }
  // Only the owner's write bit is checked.
  if (exists && (st.st_mode & S_IWUSR) == 0)
    throw FileError(path_, "is read-only; nothing was written (make it writable to change it)");

  std::string temp =
      (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) throw FileError(path_, std::string("cannot write: ") + std::strerror(errno));
  // Keeps the permission bits of the old file, or 0644 for a new one, since mkstemp creates it
  // with 0600.
  const mode_t mode = exists ? (st.st_mode & 07777) : 0644;
  bool ok = ::fchmod(fd, mode) == 0;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A write interrupted by a signal is retried, and a short write continues from where it
    // stopped.
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // fsync comes before the rename, so the file that appears under the target's name already has
  // its data on disk.
  ok = ok && ::fsync(fd) == 0;
  // errno is saved before close can change it, so the reason reported is that of the failing write
  // or sync.
  const int saved_errno = errno;
  ok = (::close(fd) == 0) && ok;
  // On any failure the temporary file is removed and the target is left as it was.
  if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
    const std::string reason = std::strerror(ok ? errno : saved_errno);
    ::unlink(temp.c_str());
    throw FileError(path_, "cannot write: " + reason);
  }
  // The written text becomes the reference for the change check of the next Save.
  on_disk_ = text;
  dirty_ = false;
}

}  // namespace tolvane::component
