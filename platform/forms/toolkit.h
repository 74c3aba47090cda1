// The headless forms toolkit: dialogs without a screen, worked by a user object that stands in
// for the person.
//
//   tolvane::forms::Toolkit toolkit;
//   toolkit.SetUser(std::make_shared<MyLineReader>());   // or a ScriptedUser in tests
//   host::InstallPlatform({..., .forms = &toolkit});
//
// While a modal dialog is shown the toolkit calls the user's Act() with that dialog, again and
// again, until the dialog is closed or hidden. Act() takes one user action on the form (see
// Form's user actions), which may open a nested dialog, itself worked by the same user. An Act()
// that takes no action means the user has nothing more to do: the toolkit closes the dialog with
// its close box and records that it did, so a run never hangs. An error leaving Act() ends the
// modal display (the dialog is left hidden) and passes to ShowModal's caller.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/forms.h"
#include "platform/forms/form.h"

namespace tolvane::forms {

// The person in front of the dialogs.
class User {
 public:
  virtual ~User() = default;
  // Takes one user action on the shown dialog `form`, or none when there is nothing to do.
  virtual void Act(Form& form) = 0;
};

// Shared by the toolkit and its forms, so that either may outlive the other.
struct ToolkitState {
  std::shared_ptr<User> user;
  std::vector<Form*> shown;  // the modal stack, bottom first
  std::vector<std::string> unattended_closes;
};

class Toolkit final : public host::IFormsToolkit {
 public:
  Toolkit();

  // A new dialog, not loaded. Error 5 for unnamed or duplicate control names.
  std::unique_ptr<host::IForm> CreateForm(host::FormLayout layout) override;

  // Installs the user that works modal dialogs; returns the previous one. No user: every modal
  // dialog is closed with its close box at once.
  std::shared_ptr<User> SetUser(std::shared_ptr<User> user);
  const std::shared_ptr<User>& GetUser() const { return state_->user; }

  // The dialogs shown modally, top first; the top one is what the user acts on.
  std::vector<Form*> ShownForms() const;
  Form* TopForm() const;

  // Captions of the dialogs the toolkit closed with the close box because the user took no
  // action, in order.
  const std::vector<std::string>& UnattendedCloses() const { return state_->unattended_closes; }
  void ClearUnattendedCloses() { state_->unattended_closes.clear(); }

 private:
  std::shared_ptr<ToolkitState> state_;
};

}  // namespace tolvane::forms
