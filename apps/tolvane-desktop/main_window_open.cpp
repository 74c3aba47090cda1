// Opening a document (File > Open, the command line) and opening it again when it changed.
#include "apps/tolvane-desktop/main_window.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QProgressDialog>
#include <QStatusBar>

#include "apps/tolvane-desktop/main_window_internal.h"
#include "platform/data/dataset.h"
#include "platform/qt_host/message_box.h"

namespace tolvane::desktop {

using namespace main_window_internal;

QString MainWindow::StartFolder() const {
  if (current_path_.isEmpty()) return QString();
  // A File Geodatabase is a folder: start beside it, as for a file.
  return QFileInfo(current_path_).absolutePath();
}

void MainWindow::ChooseOpen(bool folder) {
  const QString path =
      folder ? QFileDialog::getExistingDirectory(this, QStringLiteral("Open a File Geodatabase"),
                                                 StartFolder())
             : QFileDialog::getOpenFileName(
                   this, QStringLiteral("Open a map document or GeoPackage"), StartFolder(),
                   QStringLiteral("Map documents and GeoPackages (*.json *.gpkg);;All files (*)"));
  if (!path.isEmpty()) OpenPath(path);
}

bool MainWindow::OpenPath(const QString& path) {
  QProgressDialog progress(QStringLiteral("Loading %1...").arg(path), QStringLiteral("Cancel"), 0,
                           1000, this);
  progress.setWindowTitle(QStringLiteral("Opening"));
  progress.setWindowModality(Qt::ApplicationModal);
  progress.setMinimumDuration(400);
  progress.setValue(0);
  std::atomic<bool> cancel{false};
  try {
    platform_.Open(
        path.toStdString(),
        [&](uint64_t done, uint64_t total) {
          progress.setValue(total ? static_cast<int>(1000 * done / total) : 1000);
          QCoreApplication::processEvents();
          if (progress.wasCanceled()) cancel = true;
        },
        &cancel);
  } catch (const data::ReadCancelled&) {
    progress.close();
    statusBar()->showMessage(QStringLiteral("Opening %1 was cancelled").arg(path), 5000);
    return false;
  } catch (const host::Error& e) {
    progress.close();
    ShowFailure(QStringLiteral("Cannot open"),
                QStringLiteral("Could not open %1:\n\n%2").arg(path, PlainText(e.Description())));
    return false;
  } catch (const std::exception& e) {
    progress.close();
    ShowFailure(QStringLiteral("Cannot open"),
                QStringLiteral("Could not open %1:\n\n%2").arg(path, QString::fromUtf8(e.what())));
    return false;
  }
  progress.setValue(1000);
  CloseDocumentWindows();
  canvas_->ForgetShapes();
  canvas_->SetMap(nullptr);
  toc_signature_.clear();
  RebuildCommands();
  current_path_ = QFileInfo(path).absoluteFilePath();
  Guarded([this] { RefreshAll(); });
  opened_ = path;
  statusBar()->showMessage(QStringLiteral("Opened %1").arg(path), 5000);
  return true;
}

// Columns not read yet are never read from a file that changed since the open: the document is
// opened again, and the status bar says why. Not while a dialog is up (it works on the document).
void MainWindow::ReopenIfChanged() {
  if (opened_.isEmpty() || QApplication::activeModalWidget()) return;
  const std::string changed = platform_.ChangedDataset();
  if (changed.empty()) return;
  const QString path = opened_;
  if (OpenPath(path))
    statusBar()->showMessage(QStringLiteral("%1 changed since it was opened: opened %2 again")
                                 .arg(QString::fromStdString(changed), path));
}

}  // namespace tolvane::desktop
