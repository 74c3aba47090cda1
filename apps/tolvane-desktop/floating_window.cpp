/*
 * Shows a frame on the desk widget with a title bar, a close button, a size grip and one content
 * widget. It filters the mouse events of its bar, title and content: a press on any of them raises
 * the window and calls on_activate, and a press on the bar or title starts a drag that follows the
 * cursor until release, clamped by KeepInside.
 */
#include "apps/tolvane-desktop/floating_window.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QSizeGrip>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace tolvane::desktop {

FloatingWindow::FloatingWindow(const QString& title, QWidget* content, QWidget* desk)
    : QFrame(desk), title_(new QLabel(title)), content_(content) {
  setFrameShape(QFrame::Panel);
  setFrameShadow(QFrame::Raised);
  setLineWidth(2);
  setAutoFillBackground(true);
  auto* bar = new QWidget(this);
  bar->setAutoFillBackground(true);
  QPalette palette = bar->palette();
  palette.setColor(QPalette::Window, QColor(10, 36, 106));
  palette.setColor(QPalette::WindowText, Qt::white);
  bar->setPalette(palette);
  QFont bold = title_->font();
  bold.setBold(true);
  title_->setFont(bold);
  auto* close = new QToolButton(bar);
  close->setText(QStringLiteral("✕"));
  close->setAutoRaise(true);
  close->setPalette(palette);
  QObject::connect(close, &QToolButton::clicked, this, [this] {
    if (on_close) on_close();
  });
  auto* bar_layout = new QHBoxLayout(bar);
  bar_layout->setContentsMargins(6, 2, 2, 2);
  bar_layout->addWidget(title_, 1);
  bar_layout->addWidget(close);
  // The press can land on the bar or on the title label, so both are filtered to start a drag.
  bar->installEventFilter(this);
  title_->installEventFilter(this);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(2, 2, 2, 2);
  layout->setSpacing(0);
  layout->addWidget(bar);
  layout->addWidget(content_, 1);
  auto* grip = new QSizeGrip(this);
  layout->addWidget(grip, 0, Qt::AlignRight | Qt::AlignBottom);
  // The content is filtered only so that a press on it raises the window; it never starts a drag.
  content_->installEventFilter(this);
}

void FloatingWindow::SetTitle(const QString& title) {
  if (title_->text() != title) title_->setText(title);
}

QString FloatingWindow::Title() const {
  return title_->text();
}

void FloatingWindow::KeepInside() {
  const QWidget* desk = parentWidget();
  if (!desk) return;
  // At least this much of the title bar stays on the desk.
  constexpr int kGrip = 80;
  const int bar = title_->parentWidget()->height();
  // Example: a 300-wide window on a 1000-wide desk may sit with x from -220 to 920, so 80 pixels
  // of it stay on the desk either way.
  const int x = std::clamp(pos().x(), kGrip - width(), std::max(0, desk->width() - kGrip));
  // The top never goes above the desk, and the bar stays above the bottom edge with a 4-pixel
  // margin.
  const int y = std::clamp(pos().y(), 0, std::max(0, desk->height() - bar - 4));
  if (QPoint(x, y) != pos()) move(x, y);
}

bool FloatingWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress) {
    raise();
    if (on_activate) on_activate();
    if (watched != content_) {
      moving_ = true;
      // Cursor offset inside the window, kept so that the window does not jump under the cursor
      // while it is dragged.
      grab_ = mapFromGlobal(QCursor::pos());
      // Returning false lets the label and the bar still receive the press.
      return false;
    }
  } else if (event->type() == QEvent::MouseMove && moving_) {
    // The cursor in desk coordinates, less the grab offset, gives the new top-left corner; the
    // move event is consumed.
    move(parentWidget()->mapFromGlobal(QCursor::pos()) - grab_);
    KeepInside();
    return true;
  } else if (event->type() == QEvent::MouseButtonRelease) {
    moving_ = false;
  }
  return QFrame::eventFilter(watched, event);
}

void FloatingWindow::mousePressEvent(QMouseEvent* event) {
  raise();
  if (on_activate) on_activate();
  QFrame::mousePressEvent(event);
}

void FloatingWindow::mouseMoveEvent(QMouseEvent* event) {
  QFrame::mouseMoveEvent(event);
}

void FloatingWindow::mouseReleaseEvent(QMouseEvent* event) {
  moving_ = false;
  QFrame::mouseReleaseEvent(event);
}

}  // namespace tolvane::desktop
