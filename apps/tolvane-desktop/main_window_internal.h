// What the files of MainWindow share (one file per job: the window and its table of contents in
// main_window.cpp, menus and toolbars, docks, selections and the link, export, opening,
// messages and the reading dialog).
#pragma once

#include <QCloseEvent>
#include <QColor>
#include <QDockWidget>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QString>
#include <functional>
#include <string>

#include "platform/qt_host/message_box.h"

namespace tolvane::desktop::main_window_internal {

// A window of the manager other than a table window (the call-stack window, Identify).
class NoticeDock final : public QDockWidget {
 public:
  NoticeDock(const QString& title, QWidget* content, QWidget* parent) : QDockWidget(title, parent) {
    setWidget(content);
    setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable |
                QDockWidget::DockWidgetFloatable);
  }
  std::function<void()> on_close;

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (on_close) on_close();
    event->accept();
  }
};

inline QString Q(const std::string& s) {
  return QString::fromStdString(s);
}

inline QIcon Swatch(const QColor& colour) {
  QPixmap pixmap(14, 14);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  QColor fill = colour;
  fill.setAlpha(110);
  p.setPen(colour.darker(140));
  p.setBrush(fill);
  p.drawRect(1, 1, 11, 11);
  return QIcon(pixmap);
}

enum TocColumn { kLayerColumn, kKindColumn, kSelectableColumn, kSelectedColumn, kLinkColumn };

using qt_host::PlainText;

}  // namespace tolvane::desktop::main_window_internal
