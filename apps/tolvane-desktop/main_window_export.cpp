// "Export selected records...": the file dialog, its start folder and the export itself.
#include "apps/tolvane-desktop/main_window.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QStatusBar>
#include <filesystem>

#include "apps/tolvane-desktop/main_window_internal.h"
#include "apps/tolvane-desktop/table_dock.h"
#include "apps/tolvane-desktop/table_model.h"
#include "platform/qt_host/message_box.h"
#include "platform/writer/record_export.h"

namespace tolvane::desktop {

using namespace main_window_internal;

// Each candidate is tried in turn and skipped when it is empty, not a folder or not writable, so a
// last export folder that has since gone falls back to the document's folder; the answer is always
// an absolute path, and the home folder is used when the documents location is not a folder
// either.
QString MainWindow::ExportStartFolder() const {
  // The folder of the last export, else the data's own folder when it can be written to (data
  // often sits on read-only shares), else the person's documents.
  for (const QString& folder : {last_export_folder_, StartFolder()}) {
    const QFileInfo info(folder);
    if (!folder.isEmpty() && info.isDir() && info.isWritable()) return info.absoluteFilePath();
  }
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  return QFileInfo(documents).isDir() ? documents : QDir::homePath();
}

// Silently does nothing when the handle has no table window. The dialog is opened again, at the
// last folder and name chosen, after every refusal below, so the person can correct the name
// without retyping it.
void MainWindow::ChooseExport(int64_t handle) {
  TableDock* dock = TableDockOf(handle);
  if (!dock || !dock->Table()) return;
  const QString csv = QStringLiteral("CSV files (*.csv)");
  const QString gpkg = QStringLiteral("GeoPackage (*.gpkg)");
  // The format of the last export, as its folder.
  QString name =
      QStringLiteral("%1-selected.%2").arg(Q(dock->Table()->Name()), last_export_format_);
  QString filter = last_export_format_ == QStringLiteral("gpkg") ? gpkg : csv;
  QString folder = ExportStartFolder();
  QString path;
  // The dialog's own "replace it?" would be asked of a GeoPackage too, which is never replaced:
  // asked here instead, and only where Yes is honoured.
  for (;;) {
    QFileDialog dialog(this, QStringLiteral("Export selected records"), folder,
                       csv + QStringLiteral(";;") + gpkg);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // The overwrite question is asked by the loop below, where a GeoPackage and a Yes can be told
    // apart.
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    dialog.selectNameFilter(filter);
    dialog.selectFile(name);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    path = dialog.selectedFiles().front();
    filter = dialog.selectedNameFilter();
    // A bare name gets the suffix of the filter chosen: "roads" with the GeoPackage filter becomes
    // "roads.gpkg" and is then checked for existence like any other name.
    if (QFileInfo(path).suffix().isEmpty())
      path += filter == gpkg ? QStringLiteral(".gpkg") : QStringLiteral(".csv");
    const QFileInfo target(path);
    folder = target.absolutePath();
    name = target.fileName();
    if (!target.exists()) break;
    if (target.suffix().compare(QStringLiteral("gpkg"), Qt::CaseInsensitive) == 0) {
      ShowFailure(QStringLiteral("Export"),
                  QStringLiteral("%1 exists, and a GeoPackage is never replaced (it may hold "
                                 "other layers): choose a new name.")
                      .arg(path));
      continue;
    }
    // Yes on an existing file ends the loop and the export writes over it; No falls through to the
    // next check, which keeps looping because the target is still a file.
    if (target.isFile() && Confirm(QStringLiteral("Export"),
                                   QStringLiteral("%1 exists. Replace it?").arg(target.fileName())))
      break;
    if (!target.isFile()) break;  // refused, with its reason, by the export itself
  }
  // Folder and format are remembered only after a successful export, so a failed or cancelled one
  // leaves the next dialog where this one started; outside interactive runs nothing is written to
  // the stored settings.
  if (ExportSelected(handle, path)) {
    last_export_folder_ = QFileInfo(path).absolutePath();
    last_export_format_ =
        QFileInfo(path).suffix().compare(QStringLiteral("gpkg"), Qt::CaseInsensitive) == 0
            ? QStringLiteral("gpkg")
            : QStringLiteral("csv");
    if (interactive_) {
      QSettings settings;
      settings.setValue(QStringLiteral("export/folder"), last_export_folder_);
      settings.setValue(QStringLiteral("export/format"), last_export_format_);
    }
  }
}

// Returns false without a message when the handle has no window, model or table reference. The
// rows exported are those the window's model reports as selected, written with the table's shown
// fields.
bool MainWindow::ExportSelected(int64_t handle, const QString& path) {
  TableDock* dock = TableDockOf(handle);
  if (!dock || !dock->Model() || !dock->Table()->TableRef()) return false;
  const map::StandaloneTable& table = *dock->Table();
  const std::vector<std::size_t> rows = dock->Model()->SelectedRows();
  if (rows.empty()) {
    ShowFailure(
        QStringLiteral("Export"),
        QStringLiteral("No record of %1 is selected: nothing to export.").arg(Q(table.Name())));
    return false;
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  // The open document is read-only to us, whatever name the export is given.
  if (!current_path_.isEmpty() &&
      fs::equivalent(fs::path(path.toStdString()), fs::path(current_path_.toStdString()), ec)) {
    ShowFailure(QStringLiteral("Export"),
                QStringLiteral("Could not export to %1:\n\nit is the open document; choose "
                               "another name.")
                    .arg(path));
    return false;
  }
  // The wait cursor is restored on both the failure and the success path before any message or
  // status text appears.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  try {
    writer::ExportRecords(*table.TableRef(), rows, table.ShownFields(), path.toStdString(),
                          table.Name());
  } catch (const host::Error& e) {
    QApplication::restoreOverrideCursor();
    if (!TellIfCancelled(e))
      ShowFailure(QStringLiteral("Export"),
                  QStringLiteral("Could not export the selected records of %1:\n\n%2")
                      .arg(Q(table.Name()), PlainText(e.Description())));
    return false;
  }
  QApplication::restoreOverrideCursor();
  // %L1 groups the count by locale, so 12345 records read "12,345" in an English locale; the
  // message clears after 10 seconds.
  statusBar()->showMessage(QStringLiteral("Exported %L1 records of %2 to %3")
                               .arg(rows.size())
                               .arg(Q(table.Name()), path),
                           10000);
  return true;
}

}  // namespace tolvane::desktop
