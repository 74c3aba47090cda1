// tolvane-desktop: the desktop host.
#include <QApplication>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "apps/tolvane-desktop/desktop_platform.h"
#include "apps/tolvane-desktop/main_window.h"
#include "apps/tolvane-desktop/screenshots.h"
#include "platform/forms/qt/fonts.h"

namespace fs = std::filesystem;

namespace {

const char* const kUsage =
    "usage: tolvane-desktop [--registry FILE] [DOCUMENT]\n"
    "       tolvane-desktop [--registry FILE] --screenshot DIR [DOCUMENT]\n"
    "\n"
    "DOCUMENT is a map document (.json), a GeoPackage (.gpkg) or a File Geodatabase folder "
    "(.gdb).\n"
    "The commands come from the registry FILE, else $TOLVANE_REGISTRY, else\n"
    "~/.local/share/tolvane/registry.reg ('tolvane register --registry FILE' writes it).\n"
    "--screenshot links Birds through the dialogs, selects by location and writes\n"
    "biology-search.png, field-display.png and main-window.png into DIR (default DOCUMENT:\n"
    "build/example-atlas/example.tvmap.json). Run it with QT_QPA_PLATFORM=offscreen.\n";

struct Args {
  std::optional<fs::path> registry;
  std::optional<QString> screenshots;
  std::optional<QString> document;
};

// The example atlas of scripts/demo, from the build tree or the source tree.
QString DefaultDocument() {
  // Looks beside the executable first: for an executable at
  // build/apps/tolvane-desktop/tolvane-desktop, three parents up is build, giving
  // build/example-atlas. Then it tries build/example-atlas under the current directory; otherwise
  // it returns a relative path that may not exist.
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  std::vector<fs::path> candidates;
  if (!ec) candidates.push_back(exe.parent_path().parent_path().parent_path() / "example-atlas");
  candidates.push_back(fs::current_path(ec) / "build" / "example-atlas");
  for (const fs::path& folder : candidates) {
    const fs::path doc = folder / "example.tvmap.json";
    if (fs::exists(doc, ec)) return QString::fromStdString(doc.string());
  }
  return QStringLiteral("build/example-atlas/example.tvmap.json");
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  // argv is only read here; it is handed unchanged to QApplication below, which takes Qt's own
  // options from it.
  std::vector<std::string> words(argv + 1, argv + argc);
  // A lone "-" is treated as a plain word, because only words longer than one character are taken
  // as options.
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--help" || w == "-h") {
      std::cout << kUsage;
      return 0;
    }
    // Both options take the next word as their value; a missing value exits with status 2. The
    // first plain word is the document, and a second plain word also exits with status 2.
    if (w == "--registry" || w == "--screenshot") {
      if (i + 1 == words.size()) {
        std::cerr << "tolvane-desktop: " << w << " needs a value\n" << kUsage;
        return 2;
      }
      const std::string& value = words[++i];
      if (w == "--registry") {
        args.registry = value;
      } else {
        args.screenshots = QString::fromStdString(value);
      }
    } else if (w.size() > 1 && w[0] == '-') {
      // Qt's own options (-platform, -style) are left to QApplication.
      if (w == "-platform" || w == "-style" || w == "-display") ++i;
    } else if (!args.document) {
      args.document = QString::fromStdString(w);
    } else {
      std::cerr << "tolvane-desktop: too many arguments\n" << kUsage;
      return 2;
    }
  }

  QApplication app(argc, argv);
  // The organization and application names are set before the window is made, because the window's
  // default-constructed QSettings reads and writes under them.
  QApplication::setOrganizationName(QStringLiteral("tolvane"));
  QApplication::setApplicationName(QStringLiteral("tolvane-desktop"));
  tolvane::forms::qt::LoadDialogFonts();
  try {
    // The platform is declared before the window, so the window, which clears its hooks on the
    // platform when it is destroyed, goes first.
    tolvane::desktop::DesktopPlatform platform({args.registry.value_or(fs::path())});
    const bool screenshots = args.screenshots.has_value();
    // Screenshot runs are not interactive, so saved window geometry is neither restored nor saved.
    tolvane::desktop::MainWindow window(platform, !screenshots);
    window.show();
    // Without a document, an interactive session opens nothing, while a screenshot run falls back
    // to the example atlas.
    QString document = args.document.value_or(screenshots ? DefaultDocument() : QString());
    // A document that fails to open ends only a screenshot run, with status 1; an interactive
    // session carries on with nothing open.
    if (!document.isEmpty() && !window.OpenPath(document) && screenshots) return 1;
    if (screenshots) return tolvane::desktop::TakeScreenshots(window, platform, *args.screenshots);
    return app.exec();
  } catch (const host::Error& e) {
    std::cerr << "tolvane-desktop: " << e.Description() << '\n';
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "tolvane-desktop: " << e.what() << '\n';
    return 1;
  }
}
