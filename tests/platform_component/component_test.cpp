/*
 * Tests the component layer end to end. RegistryFile reads, edits and saves a registry text file,
 * and Runtime registers the test module and creates its classes through that file. The command,
 * resource, picture and DIB helpers build on these two. Each test works in its own temporary
 * folder, and several steps open a fresh RegistryFile from disk, as separate program runs would.
 * Two libraries take part: TEST_MODULE serves one widget class, and EMPTY_MODULE exports only
 * DllCanUnloadNow, so every other entry point lookup in it fails.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "host/error.h"
#include "host/platform.h"
#include "platform/component/commands.h"
#include "platform/component/pictures.h"
#include "platform/component/registry_file.h"
#include "platform/component/resources.h"
#include "platform/component/runtime.h"
#include "tests/support/allocations.h"
#include "widget.h"

namespace tolvane::component {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a missing or unreadable file gives an empty string.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the file's contents with text, creating the file if it is absent.
void Write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A hand-written file: comments, CRLF line endings, a dword, no blank line after the last key.
const std::string kOtherKeys =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "; kept as written\r\n"
    "[HKEY_CLASSES_ROOT\\Other.Thing\\CLSID]\r\n"
    "@=\"{11111111-2222-3333-4444-555555555555}\"\r\n"
    "\"Flags\"=dword:0000000a\r\n"
    "\r\n"
    "[HKEY_CLASSES_ROOT\\CLSID\\{11111111-2222-3333-4444-555555555555}]\r\n"
    "@=\"a \\\"quoted\\\" C:\\\\path\"\r\n";

class ComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Uses a folder named after the current test and empties it first, so leftovers from an
    // earlier run or another test cannot leak in.
    dir_ = fs::path(::testing::TempDir()) /
           ("tolvane_component_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "registry.reg";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Registers, creates a widget, unregisters, each step with its own registry read from disk, as
  // separate runs of a program would.
  void RoundTrip() {
    {
      RegistryFile registry(path_);
      // The temporary Runtime runs the module's registration against this registry. The next block
      // reads the file afresh, so the change must already be on disk when this block ends.
      Runtime(registry).RegisterServer(TEST_MODULE);
    }
    {
      RegistryFile registry(path_);
      // Lookups accept HKCR for HKEY_CLASSES_ROOT and ignore case in key and value names. GetValue
      // gives back the unescaped text the module set.
      EXPECT_EQ(registry.GetValue(std::string("HKCR\\CLSID\\") + kWidgetClsid),
                "Test \"Widget\" C:\\x");
      EXPECT_EQ(registry.GetValue(
                    std::string("hkey_classes_root\\clsid\\") + kWidgetClsid + "\\InprocServer32",
                    "threadingmodel"),
                "Apartment");
      Runtime runtime(registry);
      auto widget = host::As<IWidget>(runtime.CreateInstance(kWidgetProgId));
      EXPECT_EQ(widget->Answer(), 42);
    }
    RegistryFile registry(path_);
    Runtime(registry).UnregisterServer(TEST_MODULE);
  }

  fs::path dir_;
  fs::path path_;
};

TEST_F(ComponentTest, RegisterThenUnregisterLeavesFileByteIdentical) {
  // Both an empty file and a hand-written one must come back unchanged after the module adds and
  // removes its keys.
  for (const std::string& original : {std::string(), kOtherKeys}) {
    Write(path_, original);
    RoundTrip();
    EXPECT_EQ(Read(path_), original);
  }
  // With no file at all, Read gives an empty string whether the round trip left an empty file or
  // none.
  fs::remove(path_);
  RoundTrip();
  EXPECT_EQ(Read(path_), "");
}

TEST_F(ComponentTest, RegistryKeepsOtherSectionsVerbatimAndEscapesValues) {
  Write(path_, kOtherKeys);
  RegistryFile registry(path_);
  // The escaped quotes and doubled backslashes in the file come back as plain characters.
  EXPECT_EQ(registry.GetValue("HKCR\\CLSID\\{11111111-2222-3333-4444-555555555555}"),
            "a \"quoted\" C:\\path");
  EXPECT_FALSE(registry.GetValue("HKCR\\Other.Thing\\CLSID", "Flags"));  // not a string
  // The backslash and the quote in this value must each be written escaped.
  registry.SetValue("HKCR\\New\\Key\\Sub", "Name", "x\\\"y");
  registry.SetValue("HKCR\\New\\Key", "", "top");
  registry.Save();
  // New keys are appended after the existing text in the order they were first set, each section
  // followed by a blank line. The hand-written part is kept byte for byte.
  EXPECT_EQ(Read(path_), kOtherKeys +
                             "[HKEY_CLASSES_ROOT\\New\\Key\\Sub]\r\n\"Name\"=\"x\\\\\\\"y\"\r\n\r\n"
                             "[HKEY_CLASSES_ROOT\\New\\Key]\r\n@=\"top\"\r\n\r\n");
  // A fresh read of the saved file finds the value again, looked up in other letter cases.
  EXPECT_EQ(RegistryFile(path_).GetValue("HKCR\\NEW\\KEY\\SUB", "name"), "x\\\"y");

  registry.SetValue("HKCR\\NewSibling", "", "stays");
  // Deleting New removes New\Key and New\Key\Sub with it, but not NewSibling, whose name only
  // starts the same way.
  registry.DeleteKey("HKCR\\New");
  EXPECT_FALSE(registry.HasKey("HKCR\\New"));
  EXPECT_TRUE(registry.HasKey("hkcr\\newsibling"));
  EXPECT_TRUE(registry.HasKey("HKCR\\Other.Thing"));
  registry.DeleteKey("HKCR\\NewSibling");
  registry.Save();
  // After both deletions the save gives back exactly the hand-written file.
  EXPECT_EQ(Read(path_), kOtherKeys);
  // SetValue refuses a value that holds a line break.
  EXPECT_THROW(registry.SetValue("HKCR\\X", "", "two\nlines"), host::Error);
}

TEST_F(ComponentTest, MalformedRegistryNamesFileAndLine) {
  const std::string header = "Windows Registry Editor Version 5.00\n\n";
  const std::vector<std::pair<std::string, int>> cases = {
      {"REGEDIT4\n", 1},
      {header + "@=\"value outside a key\"\n", 3},
      {header + "[HKCR\\A]\n@=\"unterminated\n", 4},
      {header + "[HKCR\\A]\n@=\"bad \\n escape\"\n", 4},
      {header + "[HKCR\\A]\n\"x\"=hex:01,02\n", 4},
      {header + "[HKCR\\A]\n@=\"1\"\n@=\"2\"\n", 5},
      {header + "[HKCR\\A\n", 3},
      {header + "[-HKCR\\A]\n", 3},
      {header + "[HKCR\\A]\n\n[hkcr\\a]\n", 5},
      {header + "[HKCR\\A]\n@\"no equals\"\n", 4},
      {header + "[\\]\n", 3},
      {header + "[HKCR\\A]\n[\\\\\\]\n", 4},
      {"\xFF\xFEW\0i\0n\0", 1},
      {std::string("W\0i\0n\0d\0", 8), 1},
  };
  for (const auto& [text, line] : cases) {
    Write(path_, text);
    try {
      RegistryFile registry(path_);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const host::Error& e) {
      // The description must contain path:line: for the offending line.
      EXPECT_NE(e.Description().find(path_.string() + ":" + std::to_string(line) + ":"),
                std::string::npos)
          << e.Description();
    }
  }
}

TEST_F(ComponentTest, RegistryThatIsNoRegularFileOrInUtf16IsRefusedClearly) {
  const std::string header = "Windows Registry Editor Version 5.00\n\n";
  // Opening a FIFO for reading blocks until a writer appears, and /dev/zero never ends, so both
  // must be refused before any reading.
  mkfifo((dir_ / "fifo.reg").c_str(), 0600);
  fs::create_symlink("/dev/zero", dir_ / "zero.reg");
  Write(dir_ / "utf16.reg", std::string("\xFF\xFEW\0i\0n\0", 8));
  const std::pair<fs::path, std::string> cases[] = {
      {dir_ / "fifo.reg", "fifo.reg: is not a regular file"},
      {dir_ / "zero.reg", "zero.reg: is not a regular file"},
      {dir_, ": is a directory"},
      {dir_ / "utf16.reg", "utf16.reg:1: is UTF-16 text; convert it to UTF-8"},
  };
  for (const auto& [path, message] : cases) {
    try {
      RegistryFile registry(path);
      ADD_FAILURE() << "accepted " << path;
    } catch (const host::Error& e) {
      EXPECT_NE(e.Description().find(message), std::string::npos) << e.Description();
    }
  }
}

// Two programs registering at once: the second waits for the first to finish, and both keys
// stay. Without the lock the child reads, writes and is gone while the parent still holds the
// old text, which its save then puts back.
TEST_F(ComponentTest, ConcurrentUpdatesTakeTurnsAndLoseNothing) {
  int go[2];
  // The pipe is the start signal: the child blocks in read until the parent writes a byte.
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child waits for the signal, then asks for the file for update, which must wait until the
  // parent lets go.
  if (child == 0) {
    char c = 0;
    bool ok = read(go[0], &c, 1) == 1;
    try {
      RegistryFile registry(path_, RegistryFile::Access::kUpdate);
      registry.SetValue("HKCR\\Child", "", "c");
      registry.Save();
    } catch (...) {
      ok = false;
    }
    // _exit leaves without running the exit handlers and destructors the child inherited from the
    // parent; a failure shows only as exit status 1.
    _exit(ok ? 0 : 1);
  }
  {
    // kUpdate holds the file from this read until the object goes away, which forces the child to
    // wait.
    RegistryFile parent(path_, RegistryFile::Access::kUpdate);
    ASSERT_EQ(write(go[1], "!", 1), 1);  // the child starts while the parent holds the file
    // Gives the child time to reach its open and block there, so the two updates really overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    parent.SetValue("HKCR\\Parent", "", "p");
    parent.Save();
  }
  int status = 0;
  waitpid(child, &status, 0);
  close(go[0]);
  close(go[1]);
  // A failed read of the signal or any exception in the child shows up here as a nonzero status.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  RegistryFile after(path_);
  // Both keys being present means the child read the file only after the parent had saved and
  // released it.
  EXPECT_EQ(after.GetValue("HKCR\\Parent"), "p");
  EXPECT_EQ(after.GetValue("HKCR\\Child"), "c");
}

// A save that did not hold the lock from the start refuses to write over a newer file.
TEST_F(ComponentTest, SaveRefusesAFileChangedSinceItWasRead) {
  // Default access does not keep the lock, so both objects read the same missing file.
  RegistryFile first(path_), second(path_);
  first.SetValue("HKCR\\First", "", "1");
  first.Save();
  second.SetValue("HKCR\\Second", "", "2");
  try {
    // The file now differs from what second read, so this save must fail instead of dropping
    // First.
    second.Save();
    ADD_FAILURE() << "saved over the first";
  } catch (const host::Error& e) {
    EXPECT_NE(e.Description().find("another program changed it"), std::string::npos)
        << e.Description();
  }
  EXPECT_EQ(RegistryFile(path_).GetValue("HKCR\\First"), "1");
}

TEST_F(ComponentTest, SaveWritesThroughALinkAndRefusesAReadOnlyFile) {
  const fs::path real = dir_ / "real.reg";
  Write(real, kOtherKeys);
  // path_ is a relative link, resolved against its own folder to real.reg.
  fs::create_symlink("real.reg", path_);
  {
    RegistryFile registry(path_, RegistryFile::Access::kUpdate);
    registry.SetValue("HKCR\\Linked", "", "yes");
    registry.Save();
  }
  // The save writes through to the target, so the link stays a link.
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(RegistryFile(real).GetValue("HKCR\\Linked"), "yes");

  // With every write bit removed, the save must fail and leave both the target's bytes and the
  // link untouched.
  fs::permissions(real, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::string before = Read(real);
  RegistryFile registry(path_, RegistryFile::Access::kUpdate);
  registry.SetValue("HKCR\\Refused", "", "no");
  try {
    registry.Save();
    ADD_FAILURE() << "wrote a read-only file";
  } catch (const host::Error& e) {
    EXPECT_NE(e.Description().find("is read-only; nothing was written"), std::string::npos)
        << e.Description();
  }
  EXPECT_EQ(Read(real), before);
  EXPECT_TRUE(fs::is_symlink(path_));
}

// A link to a file not there yet is written through, and its folder made; a bare name is a file
// in the current folder; a loop of links is refused with nothing written.
TEST_F(ComponentTest, SaveFollowsDanglingLinksAndBareNamesAndRefusesLoops) {
  auto save = [](const fs::path& path) {
    RegistryFile registry(path, RegistryFile::Access::kUpdate);
    registry.SetValue("HKCR\\Saved", "", "yes");
    registry.Save();
  };
  // Neither the target sub/real.reg nor its folder exists yet.
  fs::create_symlink("sub/real.reg", path_);
  save(path_);
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(RegistryFile(dir_ / "sub" / "real.reg").GetValue("HKCR\\Saved"), "yes");

  const fs::path cwd = fs::current_path();
  // A bare name has no folder part, so the test moves into dir_ for the save and back afterwards.
  fs::current_path(dir_);
  save("bare.reg");
  fs::current_path(cwd);
  EXPECT_EQ(RegistryFile(dir_ / "bare.reg").GetValue("HKCR\\Saved"), "yes");

  fs::create_symlink("loop2.reg", dir_ / "loop1.reg");
  fs::create_symlink("loop1.reg", dir_ / "loop2.reg");
  // The two links point at each other, so resolving either one never reaches a file.
  try {
    save(dir_ / "loop1.reg");
    ADD_FAILURE() << "wrote through a loop of links";
  } catch (const host::Error& e) {
    EXPECT_NE(e.Description().find("loop1.reg: is a loop of symbolic links"), std::string::npos)
        << e.Description();
  }
  EXPECT_TRUE(fs::is_symlink(dir_ / "loop1.reg"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "loop2.reg"));
}

// Reading and querying many keys costs memory in proportion to the file.
TEST_F(ComponentTest, ManyKeysAreIndexedOnce) {
  // The bound is checked only where the allocation counter is available.
  if (!testing::kCountsAllocations)
    GTEST_SKIP() << "no allocation count beside the thread sanitizer";
  std::string text = "Windows Registry Editor Version 5.00\n\n";
  // Builds 3000 one-value keys; every seventh is queried below in lower case, 429 lookups in all.
  for (int i = 0; i < 3000; ++i)
    text +=
        "[HKEY_CLASSES_ROOT\\Key" + std::to_string(i) + "]\n@=\"v" + std::to_string(i) + "\"\n\n";
  Write(path_, text);
  const uint64_t before = testing::AllocatedBytes();
  RegistryFile registry(path_);
  for (int i = 0; i < 3000; i += 7)
    EXPECT_EQ(registry.GetValue("hkcr\\key" + std::to_string(i)), "v" + std::to_string(i));
  // Reading and all the lookups together must allocate less than 32 bytes for each byte of the
  // file.
  EXPECT_LT(testing::AllocatedBytes() - before, 32 * text.size());
}

TEST_F(ComponentTest, DefaultPathFollowsEnvironment) {
  ::setenv("TOLVANE_REGISTRY", "/x/explicit.reg", 1);
  // When TOLVANE_REGISTRY is set, it is used as given.
  EXPECT_EQ(RegistryFile::DefaultPath(), "/x/explicit.reg");
  ::unsetenv("TOLVANE_REGISTRY");
  ::setenv("XDG_DATA_HOME", "/data", 1);
  // Without it, the file goes in a tolvane folder under XDG_DATA_HOME.
  EXPECT_EQ(RegistryFile::DefaultPath(), "/data/tolvane/registry.reg");
  ::unsetenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  // With neither variable set, the file goes under HOME/.local/share.
  EXPECT_EQ(RegistryFile::DefaultPath(), fs::path(home) / ".local/share/tolvane/registry.reg");
}

TEST_F(ComponentTest, ModuleStaysLoadedWhileItsObjectsLive) {
  RegistryFile registry(path_);
  Runtime runtime(registry);
  runtime.RegisterServer(TEST_MODULE);
  EXPECT_EQ(host::CurrentPlatform().registry, nullptr);  // installed only during the call
  // Registration loaded the module. With no objects alive, its DllCanUnloadNow agrees to unload,
  // so the module is freed and the count is 1.
  EXPECT_EQ(runtime.FreeUnusedLibraries(), 1u);

  auto first = runtime.CreateInstance(kWidgetProgId);
  // One widget is created by ProgID and one by CLSID: two distinct objects from the one loaded
  // library.
  auto second = runtime.CreateInstance(kWidgetClsid);
  EXPECT_FALSE(host::SameObject(first, second));
  EXPECT_EQ(runtime.LoadedCount(), 1u);
  // live_objects stays above zero while either widget lives, so nothing is freed.
  EXPECT_EQ(runtime.FreeUnusedLibraries(), 0u);
  first.Reset();
  second.Reset();
  EXPECT_EQ(runtime.FreeUnusedLibraries(), 1u);
  EXPECT_EQ(runtime.LoadedCount(), 0u);
}

// A library's thread state is released only when it really unloads: a busy library keeps it.
TEST_F(ComponentTest, RuntimeGoingAwayDetachesOnlyTheLibrariesItUnloads) {
  auto probe = Module::Open(TEST_MODULE);  // keeps the library's counters readable
  auto detach_calls = probe->Require<int32_t()>("TestDetachCalls");
  const int32_t before = detach_calls();  // earlier tests count too: C++ libraries rarely unload
  RegistryFile registry(path_);
  host::Ref<host::Object> widget;
  {
    // This runtime goes away while widget still lives, so it must neither unload nor detach the
    // library.
    Runtime runtime(registry);
    runtime.RegisterServer(TEST_MODULE);
    widget = runtime.CreateInstance(kWidgetProgId);
  }
  EXPECT_EQ(detach_calls(), before);
  EXPECT_EQ(host::As<IWidget>(widget)->Answer(), 42);  // its code is still there

  widget.Reset();
  {
    Runtime runtime(registry);
    // Loading for a resource leaves the library loaded with nothing alive. The end of this runtime
    // unloads the library and so detaches it once.
    EXPECT_TRUE(runtime.Resource(TEST_MODULE, "BITMAP", 101));  // loaded, nothing alive
    EXPECT_EQ(detach_calls(), before);
  }
  EXPECT_EQ(detach_calls(), before + 1);
}

TEST_F(ComponentTest, FailuresNameLibraryOrClassAndReason) {
  RegistryFile registry(path_);
  // Bare.Thing points at EMPTY_MODULE, which has no DllGetClassObject.
  registry.SetValue("HKCR\\Bare.Thing\\CLSID", "", "{00000000-0000-0000-0000-00000000000B}");
  registry.SetValue("HKCR\\CLSID\\{00000000-0000-0000-0000-00000000000B}\\InprocServer32", "",
                    EMPTY_MODULE);
  // Gone.Thing's library path names a file that does not exist.
  registry.SetValue("HKCR\\Gone.Thing\\CLSID", "", "{00000000-0000-0000-0000-00000000000C}");
  registry.SetValue("HKCR\\CLSID\\{00000000-0000-0000-0000-00000000000C}\\InprocServer32", "",
                    (dir_ / "libgone.so").string());
  // Half.Thing maps to a CLSID that has no key of its own.
  registry.SetValue("HKCR\\Half.Thing\\CLSID", "", "{00000000-0000-0000-0000-00000000000D}");
  const std::string fifo = (dir_ / "libfifo.so").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  registry.SetValue("HKCR\\Fifo.Thing\\CLSID", "", "{00000000-0000-0000-0000-00000000000E}");
  registry.SetValue("HKCR\\CLSID\\{00000000-0000-0000-0000-00000000000E}\\InprocServer32", "",
                    fifo);
  // The error for this name must show the NUL as a backslash followed by 0.
  registry.SetValue("HKCR\\Nul.Thing\\CLSID", "", "{00000000-0000-0000-0000-00000000000F}");
  registry.SetValue("HKCR\\CLSID\\{00000000-0000-0000-0000-00000000000F}\\InprocServer32", "",
                    std::string(EMPTY_MODULE) + std::string(1, '\0') + ".other");
  Runtime runtime(registry);
  const std::string missing = (dir_ / "libmissing.so").string();

  struct Case {
    std::function<void()> call;
    std::vector<std::string> words;
  };
  // Each case must throw an Error with a negative number whose description contains every listed
  // word.
  const std::vector<Case> cases = {
      {[&] { runtime.RegisterServer(missing); }, {missing, "No such file"}},
      {[&] { runtime.RegisterServer(EMPTY_MODULE); }, {EMPTY_MODULE, "DllRegisterServer"}},
      {[&] { runtime.UnregisterServer(EMPTY_MODULE); }, {EMPTY_MODULE, "DllUnregisterServer"}},
      {[&] { runtime.CreateInstance("No.Such"); }, {"No.Such", "not registered"}},
      {[&] { runtime.CreateInstance("Bare.Thing"); }, {EMPTY_MODULE, "DllGetClassObject"}},
      {[&] { runtime.CreateInstance("Gone.Thing"); }, {"libgone.so", "cannot load"}},
      {[&] { runtime.CreateInstance("Half.Thing"); }, {"{00000000-0000-0000-0000-00000000000D}"}},
      // dlopen would wait on a FIFO for ever, and load EMPTY_MODULE for a name cut at the NUL.
      {[&] { runtime.RegisterServer(fifo); }, {fifo, "not a regular file"}},
      {[&] { runtime.CreateInstance("Fifo.Thing"); }, {fifo, "not a regular file"}},
      {[&] { runtime.CreateInstance("Nul.Thing"); }, {"\\0.other", "NUL character"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    try {
      cases[i].call();
      ADD_FAILURE() << "case " << i << " did not fail";
    } catch (const host::Error& e) {
      EXPECT_LT(e.Number(), 0) << "case " << i;
      for (const auto& word : cases[i].words)
        EXPECT_NE(e.Description().find(word), std::string::npos) << i << ": " << e.Description();
    }
  }
  EXPECT_FALSE(fs::exists(path_));  // failed registrations saved nothing
}

TEST_F(ComponentTest, CommandLoadingSkipsOtherClassesAndNamesEachClassThatFails) {
  RegistryFile registry(path_);
  Runtime runtime(registry);
  runtime.RegisterServer(TEST_MODULE);  // a class, but no command
  const std::string gone = "{00000000-0000-0000-0000-00000000000C}";
  // The gone class has InprocServer32, but its library cannot load.
  registry.SetValue("HKEY_CLASSES_ROOT\\CLSID\\" + gone + "\\InprocServer32", "",
                    (dir_ / "libgone.so").string());
  // Not a class's library: another root, a key below, a class without InprocServer32.
  registry.SetValue("HKCU\\CLSID\\{00000000-0000-0000-0000-00000000000E}\\InprocServer32", "", "x");
  registry.SetValue("HKCR\\CLSID\\" + gone + "\\InprocServer32\\More", "", "x");
  registry.SetValue("HKCR\\CLSID\\{00000000-0000-0000-0000-00000000000F}", "", "x");

  // Only HKCR\CLSID\{...} keys with InprocServer32 directly below them count, so the three decoy
  // keys are left out.
  EXPECT_EQ(RegisteredClasses(registry), (std::vector<std::string>{kWidgetClsid, gone}));
  std::vector<std::string> problems;
  // With a null second argument no commands come back. The widget class offers none and is skipped
  // without a problem, while gone fails.
  EXPECT_TRUE(LoadCommands(runtime, nullptr, problems).empty());
  ASSERT_EQ(problems.size(), 1u);
  // The one problem starts with the class id and a colon, then names the library.
  EXPECT_EQ(problems[0].rfind(gone + ": ", 0), 0u) << problems[0];
  EXPECT_NE(problems[0].find("libgone.so"), std::string::npos) << problems[0];
}

TEST_F(ComponentTest, ResourcesAndPictures) {
  RegistryFile registry(path_);
  Runtime runtime(registry);
  // BITMAP 101 is the only bitmap the test module serves, and EMPTY_MODULE serves no resources at
  // all.
  auto dib = runtime.Resource(TEST_MODULE, "BITMAP", 101);
  ASSERT_TRUE(dib);
  EXPECT_FALSE(runtime.Resource(TEST_MODULE, "BITMAP", 102));
  EXPECT_FALSE(runtime.Resource(EMPTY_MODULE, "BITMAP", 101));

  PictureTable pictures;
  // Add builds a picture from the DIB and gives it a nonzero handle that Find accepts.
  auto picture = pictures.Add(*dib, "bitmap 101");
  EXPECT_NE(picture->Handle(), 0);
  EXPECT_EQ(picture->Width(), 2);
  EXPECT_EQ(picture->BitsPerPixel(), 24);
  // The 2 x 2 bitmap comes out as RGB triples, top row first: red, green, blue, white.
  EXPECT_EQ(picture->Rgb(), (std::vector<uint8_t>{255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255}));
  EXPECT_TRUE(host::SameObject(pictures.Find(picture->Handle()), picture));
  const int32_t handle = picture->Handle();
  // The table does not keep pictures alive: once the last Ref goes, Find fails and Count drops to
  // 0.
  picture.Reset();
  EXPECT_FALSE(pictures.Find(handle));
  EXPECT_EQ(pictures.Count(), 0u);

  auto text = runtime.Resource(TEST_MODULE, "VERSION", 1);
  ASSERT_TRUE(text);
  // The VERSION resource is key=value lines. An empty value comes back as an empty string, and a
  // missing key as nothing.
  auto version = ParseVersionBlock(std::string(text->begin(), text->end()), "version");
  EXPECT_EQ(version.Get("FileVersion"), "1.02");
  EXPECT_EQ(version.Get("OLESelfRegister"), "");
  EXPECT_FALSE(version.Get("Missing"));
  // A line with no equals sign, an empty key and a repeated key are each refused.
  for (const char* bad : {"FileVersion", "=1.02", "A=1\nA=2"})
    EXPECT_THROW(ParseVersionBlock(bad, "version"), host::Error) << bad;
}

// An 8-bit bitmap, top row first, with a two-colour palette: (palette index per pixel).
std::vector<uint8_t> PaletteDib() {
  // Holds 40 header bytes, two 4-byte palette entries, then one row of three 1-byte pixels padded
  // to 4.
  std::vector<uint8_t> dib(40 + 8 + 4, 0);
  dib[0] = 40, dib[4] = 3, dib[8] = 0xFF, dib[9] = dib[10] = dib[11] = 0xFF;  // 3 x -1
  dib[12] = 1, dib[14] = 8, dib[32] = 2;                                      // 2 colours
  dib[40 + 2] = 200;                                                          // entry 0: red 200
  dib[44 + 0] = 100;                                                          // entry 1: blue 100
  // Sets the pixel indices 1, 0, 1.
  dib[48] = 1, dib[49] = 0, dib[50] = 1;
  return dib;
}

TEST_F(ComponentTest, DibParsingRejectsBadData) {
  const auto good = PaletteDib();
  // The negative height means top row first, and height reports its size, 1.
  const DibInfo info = ParseDib(good, "dib");
  EXPECT_TRUE(info.top_down);
  EXPECT_EQ(info.height, 1);
  // Indices 1, 0, 1 give blue 100, red 200 and blue 100 as RGB triples.
  EXPECT_EQ(DibToRgb(good, info), (std::vector<uint8_t>{0, 0, 100, 200, 0, 0, 0, 0, 100}));

  struct Case {
    const char* fault;
    std::size_t at;
    uint8_t value;
  };
  // Each case breaks one header field at its byte offset. The palette case sets the high byte of
  // the colour count, so the count asks for far more entries than the data holds. The truncated
  // case drops the last pixel byte.
  const std::vector<Case> cases = {
      {"header size", 0, 12}, {"width", 4, 0},        {"height", 8, 0},   {"planes", 12, 2},
      {"depth", 14, 7},       {"compression", 16, 1}, {"palette", 33, 1}, {"truncated", 0, 0},
  };
  for (const auto& c : cases) {
    auto dib = good;
    if (std::string(c.fault) == "truncated") {
      dib.pop_back();
    } else {
      // The height was -1 in all four bytes; clearing the upper three as well as the low one makes
      // it exactly 0.
      if (std::string(c.fault) == "height") dib[9] = dib[10] = dib[11] = 0;
      dib[c.at] = c.value;
    }
    try {
      ParseDib(dib, "bitmap 101");
      ADD_FAILURE() << c.fault;
    } catch (const host::Error& e) {
      // Every error starts with the name passed to ParseDib.
      EXPECT_EQ(e.Description().rfind("bitmap 101: ", 0), 0u) << e.Description();
    }
  }
  // 39 bytes cannot hold even the 40-byte header.
  EXPECT_THROW(ParseDib(std::vector<uint8_t>(39, 0), "dib"), host::Error);
}

}  // namespace
}  // namespace tolvane::component
