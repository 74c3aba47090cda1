/*
 * Each window call is recorded by the shared map::WindowManager first and then acted on through
 * Qt: registered widgets are raised, boxes are shown over the parent, the system beeps.
 */
#include "platform/qt_host/window_services.h"

#include <QApplication>
#include <utility>

#include "platform/qt_host/message_box.h"

namespace tolvane::qt_host {

WindowServices::WindowServices(std::shared_ptr<map::WindowManager> record, QWidget* parent)
    : record_(std::move(record)), parent_(parent) {}

void WindowServices::Register(int64_t handle, QWidget* widget) {
  // Registering again under the same handle replaces the earlier widget.
  widgets_[handle] = widget;
}

void WindowServices::DeleteRegisteredWidgets() {
  // A destroyed widget's QPointer reads null, and deleting null does nothing.
  for (auto& [handle, widget] : widgets_) delete widget.data();
  widgets_.clear();
}

bool WindowServices::IsRegistered(const QWidget* widget) const {
  if (!widget) return false;
  for (const auto& [handle, registered] : widgets_)
    if (registered == widget) return true;
  return false;
}

bool WindowServices::SetWindowPos(int64_t window, int64_t insert_after, int32_t x, int32_t y,
                                  int32_t cx, int32_t cy, int32_t flags) {
  const bool done = record_->SetWindowPos(window, insert_after, x, y, cx, cy, flags);
  // A move the record refuses is neither raised nor announced to order_changed.
  if (!done) return false;
  if (auto it = widgets_.find(window); it != widgets_.end() && it->second) Raise(*it->second);
  if (order_changed) order_changed();
  return true;
}

int32_t WindowServices::MessageBox(const std::string& text, const std::string& title,
                                   int32_t style) {
  // The record is kept even when a callback or real box answers; its answer is returned only when
  // there is no parent.
  const int32_t unseen = record_->MessageBox(text, title, style);
  if (show_message_box) return show_message_box(text, title, style);
  if (!parent_) return unseen;
  return ShowMessageBox(parent_, text, title, style);
}

void WindowServices::Beep() {
  record_->Beep();
  // Without an application instance the beep is only recorded.
  if (QApplication::instance()) QApplication::beep();
}

}  // namespace tolvane::qt_host
