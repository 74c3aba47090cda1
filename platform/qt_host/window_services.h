// The window services of a Qt host: each call is first recorded by the map application's window
// manager (the z-order, message boxes and beeps: the one record tests and notices read), then
// shown on screen.
//
//   auto record = std::make_shared<map::WindowManager>();
//   qt_host::WindowServices services(record, main_window);
//   services.Register(handle, dialog);         // SetWindowPos(handle, kHwndTop, ...) raises it
//   services.show_message_box = MyBox;          // else a box over main_window (none: OK unseen)
#pragma once

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "host/platform.h"
#include "platform/map/windows.h"

namespace tolvane::qt_host {

class WindowServices : public host::IWindowServices {
 public:
  explicit WindowServices(std::shared_ptr<map::WindowManager> record, QWidget* parent = nullptr);

  // Recorded; when the order changed, the registered widget is raised (without taking the
  // keyboard focus) and order_changed runs.
  bool SetWindowPos(int64_t window, int64_t insert_after, int32_t x, int32_t y, int32_t cx,
                    int32_t cy, int32_t flags) override;
  // Recorded; then show_message_box answers, else a box over the parent window, else (no parent)
  // the recorded answer, OK, unseen.
  int32_t MessageBox(const std::string& text, const std::string& title, int32_t style) override;
  // Recorded; then the system's beep.
  void Beep() override;

  map::WindowManager& Record() { return *record_; }
  const std::shared_ptr<map::WindowManager>& RecordRef() const { return record_; }
  QWidget* Parent() const { return parent_.data(); }
  // A widget shown under a handle of the record; it is raised when the handle is brought to the
  // front. A deleted widget is simply skipped.
  void Register(int64_t handle, QWidget* widget);

  std::function<int32_t(const std::string& text, const std::string& title, int32_t style)>
      show_message_box;
  std::function<void()> order_changed;

 protected:
  // Deletes the registered widgets that still exist (a host whose windows must not outlive it).
  void DeleteRegisteredWidgets();
  bool IsRegistered(const QWidget* widget) const;
  // Puts a widget brought to the front on screen; a host may keep it from covering something.
  virtual void Raise(QWidget& widget) { widget.raise(); }

 private:
  std::shared_ptr<map::WindowManager> record_;
  QPointer<QWidget> parent_;
  std::map<int64_t, QPointer<QWidget>> widgets_;
};

}  // namespace tolvane::qt_host
