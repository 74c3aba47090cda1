/*
 * Fills a ScriptedUser's queue from builder calls, takes one queued action per Act, dispatches
 * each action to the matching Form call, and turns script lines into actions.
 */
#include "platform/forms/scripted_user.h"

#include <cctype>
#include <utility>

#include "host/error.h"
#include "platform/text/text.h"

namespace tolvane::forms {

ScriptedUser& ScriptedUser::Add(UserAction action) {
  queue_.push_back(std::move(action));
  return *this;
}

ScriptedUser& ScriptedUser::Choose(std::string entry, std::string combo) {
  // The aggregate order is kind, target, text, so the combo name comes before the entry although
  // the parameters take them the other way round.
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
  // The action is popped before Perform runs, so a nested dialog that calls Act again gets the
  // next action, not this one.
  const UserAction action = std::move(queue_.front());
  queue_.pop_front();
  Perform(form, action);
}

void Perform(Form& form, const UserAction& action) {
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

UserAction ParseUserAction(std::string_view line) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  const std::string_view text = trim(line);
  // Splits at the first space or tab: "press  Select the fields" gives verb "press" and, trimmed,
  // argument "Select the fields"; with no blank the whole line is the verb.
  const std::size_t space = text.find_first_of(" \t");
  const std::string verb = tolvane::text::Lower(text.substr(0, space));
  std::string_view arg =
      space == std::string_view::npos ? std::string_view{} : trim(text.substr(space));
  // Quotes are stripped after trimming, so type " a" gives the text " a" with its space kept; a
  // lone quote character stays as is.
  if (arg.size() >= 2 && arg.front() == '"' && arg.back() == '"')
    arg = arg.substr(1, arg.size() - 2);

  using K = UserAction::Kind;
  struct Verb {
    const char* name;
    K kind;
    bool takes_text;  // the argument is the text (entry, characters), else the control
    bool needs_arg;
  };
  static constexpr Verb kVerbs[] = {
      {"choose", K::kChoose, true, true},    {"type", K::kType, true, true},
      {"pause", K::kPause, false, false},    {"check", K::kCheck, false, true},
      {"uncheck", K::kUncheck, false, true}, {"press", K::kPress, false, true},
      {"close", K::kCloseBox, false, false},
  };
  for (const Verb& v : kVerbs) {
    if (verb != v.name) continue;
    // Rejects a mismatch either way: "press" alone is missing its argument, "close now" has one
    // too many, and press "" counts as missing.
    if (v.needs_arg == arg.empty())
      throw host::Error::InvalidArgument(
          "user action", std::string(v.needs_arg ? "missing" : "unexpected") + " argument in \"" +
                             std::string(text) + "\"");
    UserAction action{v.kind, {}, {}};
    (v.takes_text ? action.text : action.target) = arg;
    return action;
  }
  // Also reached for an empty line, whose verb is empty.
  throw host::Error::InvalidArgument("user action",
                                     "unknown action \"" + std::string(text) +
                                         "\" (choose, type, pause, check, uncheck, press, close)");
}

}  // namespace tolvane::forms
