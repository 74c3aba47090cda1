#include "platform/forms/scripted_user.h"

#include <utility>

namespace tolvane::forms {

ScriptedUser& ScriptedUser::Add(UserAction action) {
  queue_.push_back(std::move(action));
  return *this;
}

ScriptedUser& ScriptedUser::Choose(std::string entry, std::string combo) {
  return Add({UserAction::Kind::kChoose, std::move(combo), std::move(entry)});
}
ScriptedUser& ScriptedUser::Type(std::string chars, std::string combo) {
  return Add({UserAction::Kind::kType, std::move(combo), std::move(chars)});
}
ScriptedUser& ScriptedUser::Pause() {
  return Add({UserAction::Kind::kPause, {}, {}});
}
ScriptedUser& ScriptedUser::Check(std::string box) {
  return Add({UserAction::Kind::kCheck, std::move(box), {}});
}
ScriptedUser& ScriptedUser::Uncheck(std::string box) {
  return Add({UserAction::Kind::kUncheck, std::move(box), {}});
}
ScriptedUser& ScriptedUser::Press(std::string button) {
  return Add({UserAction::Kind::kPress, std::move(button), {}});
}
ScriptedUser& ScriptedUser::CloseBox() {
  return Add({UserAction::Kind::kCloseBox, {}, {}});
}

void ScriptedUser::Act(Form& form) {
  if (queue_.empty()) return;
  const UserAction action = std::move(queue_.front());
  queue_.pop_front();
  switch (action.kind) {
    case UserAction::Kind::kChoose:
      form.ChooseEntry(action.text, action.target);
      break;
    case UserAction::Kind::kType:
      form.TypeText(action.text, action.target);
      break;
    case UserAction::Kind::kPause:
      form.PauseTyping();
      break;
    case UserAction::Kind::kCheck:
    case UserAction::Kind::kUncheck:
      form.SetCheck(action.target, action.kind == UserAction::Kind::kCheck);
      break;
    case UserAction::Kind::kPress:
      form.Press(action.target);
      break;
    case UserAction::Kind::kCloseBox:
      form.PressCloseBox();
      break;
  }
}

}  // namespace tolvane::forms
