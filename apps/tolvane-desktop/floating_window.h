// A window inside the main window's desk, above the map canvas: a title bar to drag it by (never
// out of reach: it stays inside the desk), a close button, and one content widget. Windows of the
// window manager (table windows, the call-stack window) are shown as these, so their order on the
// desk is the manager's z-order and a screenshot of the main window shows them.
#pragma once

#include <QFrame>
#include <QPoint>
#include <functional>

class QLabel;

namespace tolvane::desktop {

class FloatingWindow final : public QFrame {
 public:
  FloatingWindow(const QString& title, QWidget* content, QWidget* desk);

  void SetTitle(const QString& title);
  QString Title() const;
  // Moves the window so its title bar stays inside the desk, where it can be grabbed again.
  void KeepInside();
  QWidget* Content() const { return content_; }
  // The close button; the owner decides what closing means.
  std::function<void()> on_close;
  // A press anywhere on the window (it comes to the front).
  std::function<void()> on_activate;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QLabel* title_;
  QWidget* content_;
  bool moving_ = false;
  QPoint grab_;
};

}  // namespace tolvane::desktop
