/*
 * Creates forms that share the toolkit's state, swaps the user, and reads the modal stack, whose
 * back is the top dialog.
 */
#include "platform/forms/toolkit.h"

#include <utility>

namespace tolvane::forms {

Toolkit::Toolkit() : state_(std::make_shared<ToolkitState>()) {}

std::unique_ptr<host::IForm> Toolkit::CreateForm(host::FormLayout layout) {
  return std::make_unique<Form>(state_, std::move(layout));
}

std::shared_ptr<User> Toolkit::SetUser(std::shared_ptr<User> user) {
  return std::exchange(state_->user, std::move(user));
}

std::vector<Form*> Toolkit::ShownForms() const {
  // A reversed copy, so element 0 is the top dialog.
  return {state_->shown.rbegin(), state_->shown.rend()};
}

Form* Toolkit::TopForm() const {
  return state_->shown.empty() ? nullptr : state_->shown.back();
}

}  // namespace tolvane::forms
