#include "platform/qt_host/message_box.h"

namespace tolvane::qt_host {

QMessageBox::Icon MessageBoxIcon(int32_t style) {
  // Bits 4 to 6 pick the icon, so 48 (0x30) gives Warning; any other value shows no icon.
  switch (style & 0x70) {
    case 16:
      return QMessageBox::Critical;
    case 32:
      return QMessageBox::Question;
    case 48:
      return QMessageBox::Warning;
    case 64:
      return QMessageBox::Information;
    default:
      return QMessageBox::NoIcon;
  }
}

// The first button of each list becomes the default one, e.g. Yes for style 4.
std::vector<MessageBoxButton> MessageBoxButtons(int32_t style) {
  using B = QMessageBox;
  switch (style & 7) {
    case 1:
      return {{B::Ok, 1}, {B::Cancel, 2}};
    case 2:
      return {{B::Abort, 3}, {B::Retry, 4}, {B::Ignore, 5}};
    case 3:
      return {{B::Yes, 6}, {B::No, 7}, {B::Cancel, 2}};
    case 4:
      return {{B::Yes, 6}, {B::No, 7}};
    case 5:
      return {{B::Retry, 4}, {B::Cancel, 2}};
    default:
      return {{B::Ok, 1}};
  }
}

QString PlainText(const std::string& text) {
  QString s = QString::fromStdString(text);
  s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return s;
}

int32_t ShowMessageBox(QWidget* parent, const std::string& text, const std::string& title,
                       int32_t style) {
  const auto buttons = MessageBoxButtons(style);
  QMessageBox box(MessageBoxIcon(style), QString::fromStdString(title), PlainText(text),
                  QMessageBox::NoButton, parent);
  for (const auto& b : buttons) box.addButton(b.button);
  box.setDefaultButton(buttons.front().button);
  box.exec();
  const auto clicked = box.standardButton(box.clickedButton());
  for (const auto& b : buttons)
    if (b.button == clicked) return b.answer;
  // No listed button matched, as when the box is closed: Cancel where listed, else the first
  // button, so style 4 answers 6 (Yes).
  for (const auto& b : buttons)
    if (b.answer == 2) return 2;
  return buttons.front().answer;
}

}  // namespace tolvane::qt_host
