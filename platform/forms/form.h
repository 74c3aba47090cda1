// A dialog of the headless toolkit and its controls.
//
// A form is not loaded, loaded hidden or shown. Touching any control of a form that is not loaded
// loads it hidden, every control as laid out; Close() unloads it (control state is gone, click
// handlers stay), Hide() keeps it. ShowModal() runs the toolkit's user against the form until it
// is no longer shown:
//
//   Toolkit toolkit;
//   auto user = std::make_shared<ScriptedUser>();
//   user->Choose("Birds").Press("OK");
//   toolkit.SetUser(user);
//   auto form = toolkit.CreateForm(layout);
//   form->SetClickHandler("cmdOK", [&] { form->Hide(); });
//   form->ShowModal();
//
// The "user actions" below are what a person does to a shown dialog; users call them from Act().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/forms.h"

namespace tolvane::forms {

class Form;
struct ToolkitState;

// A caption on one line: line breaks become spaces.
std::string CaptionText(const std::string& caption);
// "label", "combo box", "check box", "option button", "command button".
const char* ControlKindName(host::ControlKind kind);

class Control : public virtual host::IControl {
 public:
  Control(Form& form, const host::ControlLayout& layout) : form_(form), layout_(layout) {}
  const std::string& Name() const override { return layout_.name; }
  const host::ControlLayout& Layout() const { return layout_; }
  host::ControlKind Kind() const { return layout_.kind; }
  // Puts the control back as laid out.
  virtual void Reset() = 0;

 protected:
  // Every access goes through here: it loads the window when it is not loaded.
  void Touch() const;
  Form& form_;
  const host::ControlLayout& layout_;
};

class Label final : public Control, public host::ILabel {
 public:
  using Control::Control;
  std::string Caption() const override;
  void SetCaption(const std::string& caption) override;
  void Reset() override { caption_ = layout_.caption; }

 private:
  std::string caption_;
};

// A drop-down-list combo box: the value is always one of the entries, or none.
class ComboBox final : public Control, public host::IComboBox {
 public:
  using Control::Control;
  void Clear() override;
  void AddItem(const std::string& text) override;
  int32_t ListCount() const override;
  std::string List(int32_t index) const override;
  // Selects the first entry with exactly that text; Error 383 when there is none.
  void SetText(const std::string& text) override;
  std::optional<std::string> Value() const override;
  std::string ToolTipText() const override;
  void Reset() override;

  // Position of the chosen entry, -1 for none.
  int32_t ListIndex() const;
  // Type-ahead: selects the first entry beginning with everything typed since the last reset,
  // ignoring letter case; the choice stays when no entry matches.
  void TypeChar(char c);
  void ResetTypeAhead() { typed_.clear(); }

 private:
  std::vector<std::string> entries_;
  int32_t chosen_ = -1;
  std::string typed_;
};

class CheckBox final : public Control, public host::ICheckBox {
 public:
  using Control::Control;
  bool Value() const override;
  void SetValue(bool checked) override;
  void Reset() override { checked_ = layout_.initial_value; }

 private:
  bool checked_ = false;
};

// Selecting one option button of a form unselects the others. Setting the value runs no handler.
class OptionButton final : public Control, public host::IOptionButton {
 public:
  using Control::Control;
  bool Value() const override;
  void SetValue(bool selected) override;
  void Reset() override { selected_ = false; }

 private:
  friend class Form;
  bool selected_ = false;
};

// Its value reads false, always: the dialogs test a Cancel button's value and rely on that.
class CommandButton final : public Control, public host::ICommandButton {
 public:
  using Control::Control;
  bool Value() const override;
  void Reset() override {}
};

class Form final : public host::IForm {
 public:
  enum class WindowState { kNotLoaded, kHidden, kShown };

  // Use Toolkit::CreateForm. Error 5 for a layout with unnamed or duplicate controls.
  Form(std::shared_ptr<ToolkitState> toolkit, host::FormLayout layout);
  ~Form() override;
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;

  const host::FormLayout& Layout() const override { return layout_; }
  void SetClickHandler(const std::string& control, std::function<void()> fn) override;
  // Error 400 when the form is already shown.
  void ShowModal() override;
  void Hide() override;
  void Close() override;
  bool IsShown() const override { return state_ == WindowState::kShown; }
  bool IsLoaded() const override { return state_ != WindowState::kNotLoaded; }

  // Error 5 naming the dialog when there is no control of that name and kind.
  host::ILabel& Label(const std::string& name) override;
  host::IComboBox& ComboBox(const std::string& name) override;
  host::ICheckBox& CheckBox(const std::string& name) override;
  host::IOptionButton& OptionButton(const std::string& name) override;
  host::ICommandButton& CommandButton(const std::string& name) override;

  WindowState State() const { return state_; }
  const std::string& Caption() const { return layout_.caption; }
  // Controls in layout order, and in tab order.
  const std::vector<std::unique_ptr<Control>>& Controls() const { return controls_; }
  std::vector<Control*> TabOrder() const;
  // The control of that name, or nullptr.
  Control* Find(const std::string& name) const;
  // Creates the window hidden, every control as laid out, unless it is loaded already.
  void EnsureLoaded();

  // --- User actions. Each needs the form shown, and throws a host::Error naming the dialog and
  // the control or entry when there is no such thing. Any action but typing resets type-ahead.

  // Chooses the entry with exactly that text in the named combo box (empty: the first one).
  void ChooseEntry(const std::string& entry, const std::string& combo = {});
  // Types characters into the combo box, each one refining the type-ahead search.
  void TypeText(const std::string& chars, const std::string& combo = {});
  // A pause in typing: the next character starts a new search.
  void PauseTyping();
  void SetCheck(const std::string& box, bool checked);
  // Presses a command or option button, found by name or caption (letter case ignored when
  // nothing matches exactly). An option button becomes selected, then its handler runs.
  void Press(const std::string& button);
  // The window's close box: closes the form and runs no handler.
  void PressCloseBox();
  // How many user actions were taken on this form.
  uint64_t ActionCount() const { return actions_; }

 private:
  template <class T>
  T& Get(const std::string& name, const char* kind);
  void SelectOption(tolvane::forms::OptionButton& button);
  void RunClickHandler(const std::string& control);
  // Counts a user action on the shown form; any but typing ends a type-ahead search.
  void BeginAction(bool typing = false);
  tolvane::forms::ComboBox& ComboFor(const std::string& combo);
  [[noreturn]] void Fail(const std::string& what) const;
  friend class tolvane::forms::OptionButton;

  std::shared_ptr<ToolkitState> toolkit_;
  host::FormLayout layout_;
  std::vector<std::unique_ptr<Control>> controls_;
  std::map<std::string, std::function<void()>> handlers_;
  WindowState state_ = WindowState::kNotLoaded;
  uint64_t actions_ = 0;
};

}  // namespace tolvane::forms
