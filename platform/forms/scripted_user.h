// A user that takes its actions from a queue: the tests' stand-in for a person.
//
//   auto user = std::make_shared<ScriptedUser>();
//   user->Choose("Birds").Press("Select the fields to display").Press("btnClrAll").Press("OK");
//   toolkit.SetUser(user);
//
// Each Act() takes the next action on whatever dialog is on top, so a button that opens a nested
// dialog hands the following actions to it. When the queue is empty the user takes no action and
// the toolkit closes the dialog with its close box.
#pragma once

#include <deque>
#include <string>
#include <string_view>

#include "platform/forms/toolkit.h"

namespace tolvane::forms {

struct UserAction {
  enum class Kind { kChoose, kType, kPause, kCheck, kUncheck, kPress, kCloseBox };
  Kind kind = Kind::kPress;
  std::string target;  // control name or caption; for the combo box actions, empty = the first
  std::string text;    // entry to choose, or characters to type
};

// Takes the action on the shown dialog (see Form's user actions for the errors).
void Perform(Form& form, const UserAction& action);

// One script line: "choose <entry>", "type <characters>", "pause", "check <box>",
// "uncheck <box>", "press <button name or caption>", "close". The argument is the rest of the line,
// optionally in double quotes; the verb ignores letter case. Error 5 naming the line otherwise.
UserAction ParseUserAction(std::string_view line);

class ScriptedUser final : public User {
 public:
  ScriptedUser& Add(UserAction action);
  // Chooses the entry with exactly that text.
  ScriptedUser& Choose(std::string entry, std::string combo = {});
  // Types characters into the combo box (type-ahead, letter case ignored).
  ScriptedUser& Type(std::string chars, std::string combo = {});
  ScriptedUser& Pause();
  ScriptedUser& Check(std::string box);
  ScriptedUser& Uncheck(std::string box);
  // A command or option button by name or caption.
  ScriptedUser& Press(std::string button);
  ScriptedUser& CloseBox();

  void Act(Form& form) override;
  std::size_t Pending() const { return queue_.size(); }

 private:
  std::deque<UserAction> queue_;
};

}  // namespace tolvane::forms
