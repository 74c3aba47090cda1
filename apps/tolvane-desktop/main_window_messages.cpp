// Messages, failures and the "Reading" dialog of reads after the open, and reads cancelled.
#include "apps/tolvane-desktop/main_window.h"

#include <QMessageBox>
#include <QStatusBar>
#include <iostream>

#include "apps/tolvane-desktop/main_window_internal.h"
#include "apps/tolvane-desktop/read_progress.h"
#include "platform/data/dataset.h"
#include "platform/qt_host/message_box.h"

namespace tolvane::desktop {

using namespace main_window_internal;

void MainWindow::ConnectMessagesAndReads() {
  // The host's message-box service goes through ShowMessageBox, so each box a call raises is
  // recorded and, without interaction, answered without waiting.
  platform_.Services().show_message_box = [this](const std::string& text, const std::string& title,
                                                 int32_t style) {
    return ShowMessageBox(text, title, style);
  };
  // The progress object exists before its reads are handed to the platform, so every later read
  // reports into it; the window, as its Qt parent, owns it.
  read_progress_ = new ReadProgress(this);
  platform_.later_reads = read_progress_->Reads();
  platform_.on_failed_call = [this](const host::Error& e) {
    // A cancelled read gets only the status-bar note from TellCancelled; any other failed call
    // gets a warning with its number and text.
    if (TellIfCancelled(e)) return;
    ShowFailure(QStringLiteral("Failed call"),
                QStringLiteral("Error %1: %2").arg(e.Number()).arg(PlainText(e.Description())));
  };
  platform_.on_cancelled = [this](const std::string& description) { TellCancelled(description); };
  platform_.on_call_stack = [this](const std::string& text) {
    // The text is kept, and SyncWindows is called so the open windows can pick it up.
    call_stack_text_ = text;
    SyncWindows();
  };
}

bool MainWindow::Confirm(const QString& title, const QString& text) {
  // Every question is recorded in shown_messages_, whether or not it is asked.
  shown_messages_.push_back(title.toStdString() + ": " + text.toStdString());
  if (!interactive_) {
    // Without interaction the question counts as answered Yes, and it shows in the status bar for
    // ten seconds.
    statusBar()->showMessage(title + QStringLiteral(": ") + text.simplified(), 10000);
    return true;
  }
  return QMessageBox::question(this, title, text, QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

int32_t MainWindow::ShowMessageBox(const std::string& text, const std::string& title,
                                   int32_t style) {
  shown_messages_.push_back(title + ": " + text);
  if (!interactive_) {
    statusBar()->showMessage(Q(title) + QStringLiteral(": ") + PlainText(text).simplified(), 10000);
    std::cerr << "[message] " << title << ": " << PlainText(text).simplified().toStdString()
              << '\n';
    // Without interaction the answer is the first button that MessageBoxButtons gives for this
    // style, as if it were pressed.
    return qt_host::MessageBoxButtons(style).front().answer;
  }
  return qt_host::ShowMessageBox(this, text, title, style);
}

void MainWindow::ShowFailure(const QString& title, const QString& text) {
  // Failures are recorded like messages; without interaction they go to the status bar and to
  // standard error instead of a warning box.
  shown_messages_.push_back(title.toStdString() + ": " + text.toStdString());
  if (!interactive_) {
    statusBar()->showMessage(title + QStringLiteral(": ") + text.simplified(), 10000);
    std::cerr << "[failure] " << title.toStdString() << ": " << text.simplified().toStdString()
              << '\n';
    return;
  }
  QMessageBox::warning(this, title, text);
}

bool MainWindow::TellIfCancelled(const std::exception& e) {
  // Only a data::ReadCancelled is handled here; for any other error this returns false and the
  // caller reports it.
  const auto* cancel = dynamic_cast<const data::ReadCancelled*>(&e);
  if (cancel) TellCancelled(cancel->Description());
  return cancel != nullptr;
}

void MainWindow::TellCancelled(const std::string& description) {
  statusBar()->showMessage(PlainText(description), 10000);
}
}  // namespace tolvane::desktop
