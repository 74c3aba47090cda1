// Gestures a person makes on the Qt dialogs, queued, for tests and for the desktop host's
// screenshots. Each step is taken on whatever dialog is on top when its turn comes, through the
// widgets (a click on the button, keys typed into the combo box, the close box), so a script
// exercises the same path a person's mouse and keyboard do.
//
//   auto script = std::make_shared<WidgetScript>();
//   script->Say("choose Birds").Say("press Select the fields to display");
//   script->Then([](FormDialog& d) { d.grab().save("fields.png"); }, "press OK");
//   toolkit.SetScript(script);
//
// Lines are the headless toolkit's user actions: choose, type, pause, check, uncheck, press,
// close (see ParseUserAction).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string_view>

#include "platform/forms/scripted_user.h"

namespace tolvane::forms::qt {

class FormDialog;

struct WidgetStep {
  // Runs first, on the dialog the step is taken on (look at it, grab it, check the world).
  std::function<void(FormDialog&)> before{};
  UserAction action{};
};

class WidgetScript {
 public:
  WidgetScript& Add(UserAction action, std::function<void(FormDialog&)> before = {});
  // One action line; Error 5 naming the line when it is not one.
  WidgetScript& Say(std::string_view line);
  WidgetScript& Then(std::function<void(FormDialog&)> before, std::string_view line);

  bool Empty() const { return steps_.empty(); }
  std::size_t Pending() const { return steps_.size(); }
  WidgetStep Take();
  // Every dialog each step was taken on, by caption, in order.
  const std::deque<std::string>& Captions() const { return captions_; }
  void NoteCaption(std::string caption) { captions_.push_back(std::move(caption)); }

 private:
  std::deque<WidgetStep> steps_;
  std::deque<std::string> captions_;
};

}  // namespace tolvane::forms::qt
