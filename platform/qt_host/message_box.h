// Message boxes in the window system's styles. The low three bits of a style choose the buttons
// (0 OK, 1 OK Cancel, 2 Abort Retry Ignore, 3 Yes No Cancel, 4 Yes No, 5 Retry Cancel), the
// next three the icon (16 critical, 32 question, 48 exclamation, 64 information). Answers are the
// window system's numbers: 1 OK, 2 Cancel, 3 Abort, 4 Retry, 5 Ignore, 6 Yes, 7 No.
//
//   int32_t answer = qt_host::ShowMessageBox(main_window, "Table not found", "Error!", 16);
#pragma once

#include <QMessageBox>
#include <QString>
#include <cstdint>
#include <string>
#include <vector>

class QWidget;

namespace tolvane::qt_host {

struct MessageBoxButton {
  QMessageBox::StandardButton button;
  int32_t answer;
};

QMessageBox::Icon MessageBoxIcon(int32_t style);
// The buttons of the style, the default one first.
std::vector<MessageBoxButton> MessageBoxButtons(int32_t style);
// Text with the system's CR LF line breaks as Qt shows it.
QString PlainText(const std::string& text);
// Shows the box modally over parent and returns the answer. The close box answers Cancel where
// the box has a Cancel button, else its default button's answer.
int32_t ShowMessageBox(QWidget* parent, const std::string& text, const std::string& title,
                       int32_t style);

}  // namespace tolvane::qt_host
