/*
 * Keeps steps in a first-in, first-out queue: Say and Then parse an action line and append it
 * through Add, and Take hands out the front step.
 */
#include "platform/forms/qt/widget_script.h"

#include <utility>

namespace tolvane::forms::qt {

WidgetScript& WidgetScript::Add(UserAction action, std::function<void(FormDialog&)> before) {
  steps_.push_back({std::move(before), std::move(action)});
  return *this;
}

WidgetScript& WidgetScript::Say(std::string_view line) {
  return Add(ParseUserAction(line));
}

WidgetScript& WidgetScript::Then(std::function<void(FormDialog&)> before, std::string_view line) {
  return Add(ParseUserAction(line), std::move(before));
}

// The queue must not be empty; the Qt toolkit checks Empty before calling this.
WidgetStep WidgetScript::Take() {
  WidgetStep step = std::move(steps_.front());
  steps_.pop_front();
  return step;
}

}  // namespace tolvane::forms::qt
