/*
 * Runs a scripted screenshot session and writes what it produced to standard output. It finds a
 * registered command and runs it while a widget script answers its dialogs and saves two of them.
 * It then selects by a fixed polygon, prints the selection counts, the front window and any shown
 * messages, and saves the main window. Framed draws a title bar around an offscreen dialog, Save
 * writes a PNG and prints its path, and Settle runs pending events between steps. Every failure
 * makes the return value 1, and a failed save does not stop the later grabs.
 */
#include "apps/tolvane-desktop/screenshots.h"

#include <QApplication>
#include <QDir>
#include <QPainter>
#include <iostream>
#include <memory>

#include "apps/tolvane-desktop/desktop_platform.h"
#include "apps/tolvane-desktop/main_window.h"
#include "platform/forms/qt/form_dialog.h"
#include "platform/map/layers.h"

namespace tolvane::desktop {

namespace {

// The spill outline of the example walk-through, over the north atlas.
constexpr const char* kSpill =
    "POLYGON((-70.5 42.4,-70.33 42.45,-70.36 42.62,-70.48 42.58,-70.5 42.4))";

// A dialog's client area under a plain title bar with its caption and close box, since an
// offscreen window has no frame of its own.
QImage Framed(QWidget& window) {
  const QPixmap body = window.grab();
  const int bar = 24;
  // The body sits at (2, bar) with a 2-pixel border left, right and below, so a 300×200 dialog
  // gives a 304×226 image.
  QImage image(body.width() + 4, body.height() + bar + 2, QImage::Format_RGB32);
  image.fill(QColor(212, 208, 200));
  QPainter p(&image);
  QLinearGradient gradient(0, 0, image.width(), 0);
  gradient.setColorAt(0, QColor(10, 36, 106));
  gradient.setColorAt(1, QColor(166, 202, 240));
  p.fillRect(2, 2, image.width() - 4, bar - 2, gradient);
  p.setPen(Qt::white);
  QFont font = QApplication::font();
  font.setBold(true);
  p.setFont(font);
  // The caption box stops 40 pixels short of the right edge, leaving room for the close mark's
  // 20-pixel box 6 pixels in from that edge.
  p.drawText(QRect(8, 2, image.width() - 40, bar - 2), Qt::AlignVCenter, window.windowTitle());
  p.drawText(QRect(image.width() - 26, 2, 20, bar - 2), Qt::AlignCenter, QStringLiteral("✕"));
  p.drawPixmap(2, bar, body);
  return image;
}

bool Save(const QImage& image, const QString& path) {
  if (!image.save(path, "PNG", 9)) {
    std::cerr << "tolvane-desktop: cannot write " << path.toStdString() << '\n';
    return false;
  }
  std::cout << path.toStdString() << '\n';
  return true;
}

void Settle() {
  // Several passes let events posted while handling earlier ones (deferred layouts, repaints) run
  // too.
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

}  // namespace

int TakeScreenshots(MainWindow& window, DesktopPlatform& platform, const QString& dir) {
  if (!QDir().mkpath(dir)) {
    std::cerr << "tolvane-desktop: cannot create " << dir.toStdString() << '\n';
    return 1;
  }
  const QDir out(dir);
  // The loop keeps the last command whose name or caption matches; a value equal to
  // Commands().size() means none matched.
  std::size_t command = platform.Commands().size();
  for (std::size_t i = 0; i < platform.Commands().size(); ++i)
    if (platform.Commands()[i].name.find("Tolvane") != std::string::npos ||
        platform.Commands()[i].caption.find("Biology") != std::string::npos)
      command = i;
  if (command == platform.Commands().size()) {
    std::cerr << "tolvane-desktop: the command is not registered in "
              << platform.RegistryPath().string() << ": run 'tolvane register --registry "
              << platform.RegistryPath().string() << "' first\n";
    return 1;
  }

  bool ok = true;
  // Each grab makes a script step that saves the dialog shown at that moment; a failed save clears
  // ok but the script goes on.
  auto grab = [&](const char* file) {
    return [&ok, path = out.filePath(QString::fromLatin1(file))](forms::qt::FormDialog& d) {
      // Save is called before the && so it still runs when ok is already false.
      ok = Save(Framed(d), path) && ok;
    };
  };
  auto script = std::make_shared<forms::qt::WidgetScript>();
  script->Say("choose Birds")
      .Then(grab("biology-search.png"), "press Select the fields to display")
      .Then(grab("field-display.png"), "press OK")
      .Say("press OK");
  // The script is only in force during ClickCommand; the previous script is put back right after.
  auto previous = platform.Toolkit().SetScript(script);
  window.ClickCommand(command);
  platform.Toolkit().SetScript(previous);
  // Steps left over mean a dialog never appeared or the run took another path, so the pictures
  // would not show what is expected.
  if (!script->Empty()) {
    std::cerr << "tolvane-desktop: the dialogs did not go as scripted (" << script->Pending()
              << " steps left)\n";
    return 1;
  }

  window.SelectPolygon(kSpill);
  // Events are settled both before and after SyncWindows, so the selection's repaints and the
  // window syncing have run before anything is grabbed.
  Settle();
  window.SyncWindows();
  Settle();
  // What the pictures should show, for whoever checks them without looking.
  if (auto focus = platform.FocusMap()) {
    map::ForEachFeatureLayer(focus->Layers(), [](const host::Ref<map::FeatureLayerBase>& layer) {
      if (layer->Selection() && layer->Selection()->Count() > 0)
        std::cout << "selected " << layer->Name() << ": " << layer->Selection()->Count() << '\n';
    });
    for (const auto& table : focus->Tables())
      if (table->Selection()->Count() > 0)
        std::cout << "selected " << table->Name() << ": " << table->Selection()->Count() << '\n';
  }
  const int64_t front = platform.Windows().Front();
  // A front value of 0 means no window is in front; a front window with no widget of its own is
  // marked as not shown.
  std::cout << "front: " << (front ? platform.Windows().Title(front) : std::string("(none)"))
            << (window.WindowOf(front) ? "" : " (not shown)") << '\n';
  for (const std::string& message : window.ShownMessages())
    std::cout << "message: " << message << '\n';
  // The main window is grabbed last, so it shows the polygon selection.
  ok = Save(window.grab().toImage(), out.filePath(QStringLiteral("main-window.png"))) && ok;
  return ok ? 0 : 1;
}

}  // namespace tolvane::desktop
