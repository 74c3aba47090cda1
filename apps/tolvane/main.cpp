// tolvane: the terminal host.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "apps/tolvane/session.h"
#include "host/host.h"
#include "platform/component/registry_file.h"
#include "platform/component/resources.h"
#include "platform/component/runtime.h"
#include "platform/map/object_factory.h"
#include "platform/map/windows.h"

namespace fs = std::filesystem;
using namespace tolvane;

namespace {

constexpr const char* kProgId = "Tolvane.cAoTolvane";

// A type of its own so that main can tell a wrong command line (exit 2, with the usage text) from
// an operation that failed (exit 1).
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const char* const kUsage =
    "usage: tolvane COMMAND [OPTIONS]\n"
    "\n"
    "commands:\n"
    "  register [--registry FILE] [LIBRARY]    register the command library (default: the built\n"
    "                                          libtolvane.so)\n"
    "  unregister [--registry FILE] [LIBRARY]  remove exactly what register wrote\n"
    "  info [--registry FILE]                  load Tolvane.cAoTolvane and print what it tells\n"
    "  open [--registry FILE] PATH             an interactive session on a dataset or map "
    "document\n"
    "  run [--registry FILE] SCRIPT [PATH]     run the lines of SCRIPT ('-' for standard input);\n"
    "                                          stops at the first failing line\n"
    "\n"
    "The registry is FILE, else $TOLVANE_REGISTRY, else ~/.local/share/tolvane/registry.reg.\n"
    "A line of a script or session may be up to 16 MB long.\n"
    "Exit codes: 0 success, 1 failure, 2 usage error.\n";

// registry is set only when given on the command line; RegistryPath falls back otherwise.
struct Args {
  std::optional<fs::path> registry;
  std::vector<std::string> positional;
};

// Options may come anywhere among the positional arguments, and a later --registry replaces an
// earlier one. A lone "-" stays positional (standard input for run), while any other argument
// starting with '-' is rejected. Example: {"--registry=r.reg", "s.txt", "-"} with max_positional 2
// gives registry r.reg and positional {"s.txt", "-"}.
Args ParseArgs(const std::vector<std::string>& argv, std::size_t max_positional) {
  Args a;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& s = argv[i];
    if (s == "--registry") {
      if (i + 1 == argv.size()) throw UsageError("--registry needs a file");
      a.registry = argv[++i];
    } else if (s.rfind("--registry=", 0) == 0) {
      // 11 is the length of "--registry=", so the path is what follows the equals sign;
      // "--registry=" alone gives an empty path.
      a.registry = s.substr(11);
    } else if (s.size() > 1 && s[0] == '-' && s != "-") {
      throw UsageError("unknown option " + s);
    } else {
      a.positional.push_back(s);
    }
  }
  // Checked after the whole list is read, so an unknown option is reported before a surplus of
  // arguments.
  if (a.positional.size() > max_positional) throw UsageError("too many arguments");
  return a;
}

// Without --registry the path is whatever RegistryFile::DefaultPath gives.
fs::path RegistryPath(const Args& a) {
  return a.registry ? *a.registry : component::RegistryFile::DefaultPath();
}

// The built library beside this program: bin/tolvane -> lib/libtolvane.so.
fs::path DefaultLibrary() {
  std::error_code ec;
  // /proc/self/exe is Linux's link to the running program; two parent_path steps climb from the
  // file to its prefix, e.g. /opt/t/bin/tolvane gives /opt/t/lib/libtolvane.so.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("cannot find this program's folder: " + ec.message());
  return exe.parent_path().parent_path() / "lib" / "libtolvane.so";
}

// The platform a command object needs to come to life (its bitmap becomes a picture).
struct MinimalPlatform {
  // Members are built in this order, each from the one before, and destroyed in reverse, so the
  // scope ends before the factory and the window manager it uses.
  std::shared_ptr<map::WindowManager> windows = std::make_shared<map::WindowManager>();
  map::ObjectFactory factory{windows};
  map::PlatformScope scope{map::MakePlatform(factory, *windows)};
};

int Register(const std::vector<std::string>& argv, bool unregister) {
  Args a = ParseArgs(argv, 1);
  const fs::path library = a.positional.empty() ? DefaultLibrary() : fs::path(a.positional[0]);
  if (!fs::exists(library)) throw std::runtime_error(library.string() + ": no such library");
  // Declared before the registry and runtime, so the platform exists throughout registration and
  // goes only after both are destroyed.
  MinimalPlatform platform;
  // Opened for update here, unlike Info, which opens the registry with default access.
  component::RegistryFile registry(RegistryPath(a), component::RegistryFile::Access::kUpdate);
  component::Runtime runtime(registry);
  if (unregister) {
    runtime.UnregisterServer(library);
  } else {
    runtime.RegisterServer(library);
  }
  std::cout << (unregister ? "unregistered " : "registered ") << fs::absolute(library).string()
            << (unregister ? " from " : " in ") << registry.Path().string() << '\n';
  return 0;
}

int Info(const std::vector<std::string>& argv) {
  Args a = ParseArgs(argv, 0);
  MinimalPlatform platform;
  component::RegistryFile registry(RegistryPath(a));
  component::Runtime runtime(registry);
  std::string clsid;
  // Any host::Error from the lookup becomes a message naming the registry and the register command
  // that would fill it; the original error's text is dropped.
  try {
    clsid = runtime.ClassIdOf(kProgId);
  } catch (const host::Error&) {
    throw std::runtime_error(std::string(kProgId) + " is not registered in " +
                             registry.Path().string() + ": run 'tolvane register --registry " +
                             registry.Path().string() + "'");
  }
  const fs::path library = runtime.ServerOf(clsid);
  {
    auto command = host::As<host::ICommand>(runtime.CreateInstance(kProgId));
    std::string s;
    bool b = false;
    int32_t n = 0;
    // Each getter writes into the shared s before the lambda runs, so the lambda only checks the
    // result code and prints the key with that text.
    auto text = [&](const char* key, host::HResult hr) {
      if (hr != host::kOk) throw std::runtime_error(std::string("reading ") + key + " failed");
      std::cout << key << ": " << s << '\n';
    };
    text("Name", command->GetName(&s));
    text("Caption", command->GetCaption(&s));
    text("Tooltip", command->GetTooltip(&s));
    text("Message", command->GetMessage(&s));
    text("Category", command->GetCategory(&s));
    text("HelpFile", command->GetHelpFile(&s));
    command->GetHelpContextID(&n);
    std::cout << "HelpContextID: " << n << '\n';
    command->GetEnabled(&b);
    std::cout << "Enabled: " << (b ? "True" : "False") << '\n';
    command->GetChecked(&b);
    std::cout << "Checked: " << (b ? "True" : "False") << '\n';
    // A zero bitmap ends Info with a failure; otherwise the picture is taken from the library's
    // resource 101 whatever the number returned.
    command->GetBitmap(&n);
    if (n == 0) throw std::runtime_error("the command has no bitmap");
  }
  const auto dib = runtime.Resource(library, "BITMAP", 101);
  if (!dib) throw std::runtime_error(library.string() + ": no bitmap resource 101");
  const auto info = component::ParseDib(*dib, library.string() + " bitmap 101");
  std::cout << "Bitmap: " << info.width << "x" << info.height << "x" << info.bits_per_pixel << '\n';
  const auto block = runtime.Resource(library, "VERSION", 1);
  if (!block) throw std::runtime_error(library.string() + ": no version block");
  const auto version = component::ParseVersionBlock(
      std::string_view(reinterpret_cast<const char*>(block->data()), block->size()),
      library.string() + " version block");
  // A key missing from the version block prints with an empty value.
  for (const char* key : {"FileVersion", "ProductVersion", "ProductName", "Comments"})
    std::cout << key << ": " << version.Get(key).value_or("") << '\n';
  return 0;
}

// A LineSource over any input stream, counting lines from 1, so Where gives "name:count", e.g.
// "s.txt:3" after the third line.
class StreamSource final : public app::LineSource {
 public:
  StreamSource(std::istream& in, std::string name, bool prompt)
      : in_(in), name_(std::move(name)), prompt_(prompt) {}
  bool Next(std::string& line) override {
    if (!app::ReadLine(in_, line)) return false;
    ++line_;
    if (!prompt_) echo_ = line;
    return true;
  }
  std::string Where() const override { return name_ + ":" + std::to_string(line_); }
  // Only an interactive source prompts: "tolvane> " outside a dialog, "[name]> " inside one.
  void Prompt(const std::string& dialog) override {
    if (!prompt_) return;
    std::cout << (dialog.empty() ? "tolvane> " : "[" + dialog + "]> ") << std::flush;
  }

 private:
  std::istream& in_;
  std::string name_;
  bool prompt_;
  int line_ = 0;
  std::string echo_;
};

int Open(const std::vector<std::string>& argv) {
  Args a = ParseArgs(argv, 1);
  if (a.positional.empty()) throw UsageError("open needs a dataset or map document");
  app::SessionOptions options;
  options.registry = RegistryPath(a);
  // An interactive session goes on past a failing line; run keeps the default of options.
  options.stop_at_first_error = false;
  // Progress goes only to a terminal, so redirected error output holds errors alone.
  if (isatty(STDERR_FILENO)) options.progress = &std::cerr;
  app::Session session(options);
  session.Open(a.positional[0]);
  // The prompt and the closing newline appear only when standard input is a terminal; the newline
  // puts the shell's prompt on a fresh line after end of input.
  const bool tty = isatty(STDIN_FILENO) != 0;
  StreamSource source(std::cin, "stdin", tty);
  session.Run(source);
  if (tty) std::cout << '\n';
  return 0;
}

int Run(const std::vector<std::string>& argv) {
  Args a = ParseArgs(argv, 2);
  if (a.positional.empty()) throw UsageError("run needs a script ('-' for standard input)");
  app::SessionOptions options;
  options.registry = RegistryPath(a);
  if (isatty(STDERR_FILENO)) options.progress = &std::cerr;
  app::Session session(options);
  // The dataset, when given, is opened before the script runs, so the script's lines work on it.
  if (a.positional.size() == 2) session.Open(a.positional[1]);
  const std::string& script = a.positional[0];
  if (script == "-") {
    StreamSource source(std::cin, "stdin", false);
    // session.Run's result decides the exit code: 0 on true, 1 on false.
    return session.Run(source) ? 0 : 1;
  }
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be looked up gives a status for
  // which exists is false, reported as no such script.
  const fs::file_status status = fs::status(script, ec);
  if (!fs::exists(status)) throw std::runtime_error(script + ": no such script");
  if (!fs::is_regular_file(status))
    throw std::runtime_error(
        script + (fs::is_directory(status) ? ": is a folder" : ": is not a regular file") +
        ", not a script ('-' reads standard input)");
  std::ifstream file(script);
  if (!file) throw std::runtime_error(script + ": cannot open the script");
  StreamSource source(file, script, false);
  return session.Run(source) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // argv[0], the program's own name, is left out.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string command = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // --help anywhere after the command wins before any command is tried, so "tolvane foo --help"
  // prints the usage and exits 0.
  const bool help = command == "--help" || command == "-h" || command == "help" ||
                    std::find(rest.begin(), rest.end(), "--help") != rest.end();
  if (help) {
    std::cout << kUsage;
    return 0;
  }
  // UsageError is caught first, since as a std::runtime_error it would otherwise reach the last
  // handler and exit 1; bad_alloc likewise precedes std::exception to get its own message.
  try {
    if (command == "register") return Register(rest, false);
    if (command == "unregister") return Register(rest, true);
    if (command == "info") return Info(rest);
    if (command == "open") return Open(rest);
    if (command == "run") return Run(rest);
    throw UsageError("unknown command '" + command + "'");
  } catch (const UsageError& e) {
    std::cerr << "tolvane: " << e.what() << "\n" << kUsage;
    return 2;
  } catch (const host::Error& e) {
    std::cerr << "tolvane: " << e.Description() << '\n';
    return 1;
  } catch (const std::bad_alloc&) {
    std::cerr << "tolvane: out of memory: the input is too large for the memory this machine "
                 "has\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "tolvane: " << e.what() << '\n';
    return 1;
  }
}
