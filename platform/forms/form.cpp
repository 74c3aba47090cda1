/*
 * Implements the headless dialog model. A Form builds one control object per laid-out control,
 * tracks whether it is not loaded, hidden or shown, and runs the toolkit's user against it while
 * shown. Controls send every read and write through Touch, which loads the form, so control state
 * exists only while the form is loaded. Close throws that state away, and the next touch rebuilds
 * it from the layout. User actions are the only path that raises actions_, and ShowModal closes
 * the form itself when a user's turn raises it by none.
 */
#include "platform/forms/form.h"

#include <algorithm>
#include <set>
#include <utility>

#include "host/error.h"
#include "host/events.h"
#include "platform/forms/toolkit.h"
#include "platform/text/text.h"

namespace tolvane::forms {

namespace {

// Error numbers thrown by List for an index out of range, by SetText for text that is no entry,
// and by ShowModal on a form already shown.
constexpr int32_t kErrInvalidArrayIndex = 381;
constexpr int32_t kErrTextReadOnly = 383;
constexpr int32_t kErrAlreadyShown = 400;

using text::Lower;

// Only command and option buttons can be pressed or given a click handler.
bool IsButton(host::ControlKind kind) {
  return kind == host::ControlKind::kCommandButton || kind == host::ControlKind::kOptionButton;
}

}  // namespace

const char* ControlKindName(host::ControlKind kind) {
  switch (kind) {
    case host::ControlKind::kLabel:
      return "label";
    case host::ControlKind::kComboBox:
      return "combo box";
    case host::ControlKind::kCheckBox:
      return "check box";
    case host::ControlKind::kOptionButton:
      return "option button";
    case host::ControlKind::kCommandButton:
      return "command button";
  }
  // Reached only for a value outside the enumerators.
  return "control";
}

namespace {
std::string Quote(const std::string& s) {
  return "\"" + s + "\"";
}
}  // namespace

std::string CaptionText(const std::string& caption) {
  std::string out;
  for (std::size_t i = 0; i < caption.size(); ++i) {
    // A CR LF pair counts as one break: the CR is skipped and the LF becomes the space, so
    // "Save\r\nall" gives "Save all". A lone CR or LF also gives one space.
    if (caption[i] == '\r' && i + 1 < caption.size() && caption[i + 1] == '\n') continue;
    out += (caption[i] == '\r' || caption[i] == '\n') ? ' ' : caption[i];
  }
  return out;
}

// --- Controls

void Control::Touch() const {
  // Loading resets every control first, so a read on a form never loaded sees the laid-out values.
  form_.EnsureLoaded();
}

std::string Label::Caption() const {
  Touch();
  return caption_;
}

void Label::SetCaption(const std::string& caption) {
  Touch();
  caption_ = caption;
}

void ComboBox::Clear() {
  Touch();
  entries_.clear();
  chosen_ = -1;
  typed_.clear();
}

void ComboBox::AddItem(const std::string& text) {
  Touch();
  entries_.push_back(text);
}

int32_t ComboBox::ListCount() const {
  Touch();
  return static_cast<int32_t>(entries_.size());
}

std::string ComboBox::List(int32_t index) const {
  Touch();
  // The index is checked against ListCount, so -1 and any value from ListCount up throw. The
  // message names the dialog by caption, and the error source is the layout name plus the control
  // name.
  if (index < 0 || index >= ListCount())
    throw host::Error(kErrInvalidArrayIndex, form_.Layout().name + "." + Name(),
                      "Invalid property array index: " + std::to_string(index) + " in " + Name() +
                          " of dialog " + Quote(form_.Caption()));
  return entries_[static_cast<std::size_t>(index)];
}

void ComboBox::SetText(const std::string& text) {
  Touch();
  // With duplicate entries the first one wins; a miss throws and leaves the current choice as it
  // was.
  auto it = std::find(entries_.begin(), entries_.end(), text);
  if (it == entries_.end())
    throw host::Error(kErrTextReadOnly, form_.Layout().name + "." + Name(),
                      "'Text' property is read-only: " + Quote(text) + " is no entry of " + Name() +
                          " in dialog " + Quote(form_.Caption()));
  chosen_ = static_cast<int32_t>(it - entries_.begin());
}

std::optional<std::string> ComboBox::Value() const {
  Touch();
  // -1 means no entry is chosen, as after Clear, Reset or loading.
  if (chosen_ < 0) return std::nullopt;
  return entries_[static_cast<std::size_t>(chosen_)];
}

std::string ComboBox::ToolTipText() const {
  Touch();
  return layout_.tool_tip;
}

// Reset does not call Touch. EnsureLoaded calls Reset while the state is still not loaded, so
// touching here would start loading again without end.
void ComboBox::Reset() {
  entries_.clear();
  chosen_ = -1;
  typed_.clear();
}

int32_t ComboBox::ListIndex() const {
  Touch();
  return chosen_;
}

void ComboBox::TypeChar(char c) {
  Touch();
  // Kept lower-case as it grows: typing stays linear in the text typed.
  typed_ += text::LowerAscii(c);
  // The scan starts from the front each time, so the first entry with the typed prefix wins. When
  // none matches, chosen_ stays but typed_ keeps the extra character. With Birds and Bats, typing
  // b picks Birds (0), then a makes "ba" and picks Bats (1), then x makes "bax", which matches
  // nothing, so Bats stays.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const std::string& entry = entries_[i];
    if (entry.size() >= typed_.size() &&
        std::equal(typed_.begin(), typed_.end(), entry.begin(),
                   [](char t, char e) { return t == text::LowerAscii(e); })) {
      chosen_ = static_cast<int32_t>(i);
      return;
    }
  }
}

bool CheckBox::Value() const {
  Touch();
  return checked_;
}

void CheckBox::SetValue(bool checked) {
  Touch();
  checked_ = checked;
}

bool OptionButton::Value() const {
  Touch();
  return selected_;
}

void OptionButton::SetValue(bool selected) {
  Touch();
  // Selecting goes through the form so the other option buttons are cleared; unselecting touches
  // only this one and may leave none selected.
  if (selected)
    form_.SelectOption(*this);
  else
    selected_ = false;
}

bool CommandButton::Value() const {
  Touch();
  return false;
}

// --- Form

Form::Form(std::shared_ptr<ToolkitState> toolkit, host::FormLayout layout)
    : toolkit_(std::move(toolkit)), layout_(std::move(layout)) {
  // Names must be non-empty and unique because Find, Get, handlers_ and Press look controls up by
  // name alone.
  std::set<std::string> names;
  for (const auto& c : layout_.controls) {
    if (c.name.empty())
      throw host::Error::InvalidArgument(
          layout_.name, "dialog " + Quote(layout_.caption) + " has a control without a name");
    if (!names.insert(c.name).second)
      throw host::Error::InvalidArgument(
          layout_.name, "dialog " + Quote(layout_.caption) + " has two controls named " + c.name);
    switch (c.kind) {
      case host::ControlKind::kLabel:
        // Each control keeps a reference into layout_.controls, so that vector must not change
        // while the controls live.
        controls_.push_back(std::make_unique<tolvane::forms::Label>(*this, c));
        break;
      case host::ControlKind::kComboBox:
        controls_.push_back(std::make_unique<tolvane::forms::ComboBox>(*this, c));
        break;
      case host::ControlKind::kCheckBox:
        controls_.push_back(std::make_unique<tolvane::forms::CheckBox>(*this, c));
        break;
      case host::ControlKind::kOptionButton:
        controls_.push_back(std::make_unique<tolvane::forms::OptionButton>(*this, c));
        break;
      case host::ControlKind::kCommandButton:
        controls_.push_back(std::make_unique<tolvane::forms::CommandButton>(*this, c));
        break;
    }
  }
  // The state stays not loaded; EnsureLoaded resets every control again on the first touch.
  for (auto& c : controls_) c->Reset();
}

Form::~Form() {
  // Takes this form out of the toolkit's shown list so no pointer to it remains there.
  std::erase(toolkit_->shown, this);
}

void Form::Fail(const std::string& what) const {
  throw host::Error::InvalidArgument(layout_.name, "dialog " + Quote(layout_.caption) + " " + what);
}

Control* Form::Find(const std::string& name) const {
  for (const auto& c : controls_)
    if (c->Name() == name) return c.get();
  return nullptr;
}

std::vector<Control*> Form::TabOrder() const {
  std::vector<Control*> order;
  for (const auto& c : controls_) order.push_back(c.get());
  // stable_sort keeps layout order among controls with the same tab_index.
  std::stable_sort(order.begin(), order.end(), [](const Control* a, const Control* b) {
    return a->Layout().tab_index < b->Layout().tab_index;
  });
  return order;
}

template <class T>
T& Form::Get(const std::string& name, const char* kind) {
  // dynamic_cast yields null both for an unknown name and for a control of another kind; both end
  // in Fail, which throws.
  auto* control = dynamic_cast<T*>(Find(name));
  if (!control) Fail(std::string("has no ") + kind + " named " + name);
  return *control;
}

host::ILabel& Form::Label(const std::string& name) {
  return Get<tolvane::forms::Label>(name, "label");
}
host::IComboBox& Form::ComboBox(const std::string& name) {
  return Get<tolvane::forms::ComboBox>(name, "combo box");
}
host::ICheckBox& Form::CheckBox(const std::string& name) {
  return Get<tolvane::forms::CheckBox>(name, "check box");
}
host::IOptionButton& Form::OptionButton(const std::string& name) {
  return Get<tolvane::forms::OptionButton>(name, "option button");
}
host::ICommandButton& Form::CommandButton(const std::string& name) {
  return Get<tolvane::forms::CommandButton>(name, "command button");
}

void Form::SetClickHandler(const std::string& control, std::function<void()> fn) {
  const Control* c = Find(control);
  if (!c || !IsButton(c->Kind())) Fail("has no button named " + control);
  // A later call for the same control replaces the earlier handler.
  handlers_[control] = std::move(fn);
}

void Form::EnsureLoaded() {
  // A hidden or shown form keeps its control state; only an unloaded one is reset.
  if (state_ != WindowState::kNotLoaded) return;
  for (auto& c : controls_) c->Reset();
  state_ = WindowState::kHidden;
}

void Form::Hide() {
  // Hiding a form that was never loaded loads it first, so it ends hidden with laid-out controls.
  EnsureLoaded();
  state_ = WindowState::kHidden;
}

void Form::Close() {
  // Handlers are kept; control state is reset now and again on the next load.
  state_ = WindowState::kNotLoaded;
  for (auto& c : controls_) c->Reset();
}

void Form::ShowModal() {
  if (state_ == WindowState::kShown)
    throw host::Error(kErrAlreadyShown, layout_.name,
                      "Form already displayed; can't show modally: " + Quote(layout_.caption));
  // A hidden form keeps its control state when shown again; an unloaded one is loaded fresh.
  EnsureLoaded();
  state_ = WindowState::kShown;
  toolkit_->shown.push_back(this);
  // Removes the last entry of this form from the shown stack on every way out, return or throw, so
  // nested modal forms pop in reverse order.
  struct PopOnExit {
    Form* form;
    ~PopOnExit() {
      auto& shown = form->toolkit_->shown;
      auto it = std::find(shown.rbegin(), shown.rend(), form);
      if (it != shown.rend()) shown.erase(std::next(it).base());
    }
  } pop{this};
  try {
    while (state_ == WindowState::kShown) {
      const std::shared_ptr<User> user = toolkit_->user;  // the user may replace itself
      const uint64_t before = actions_;
      if (user) user->Act(*this);
      // A turn that leaves the form shown but counts no action means the user has nothing more to
      // do. The caption is recorded and the close box pressed, which unloads the form and ends the
      // loop. With no user at all, the first turn closes the form.
      if (state_ == WindowState::kShown && actions_ == before) {
        toolkit_->unattended_closes.push_back(layout_.caption);
        PressCloseBox();
      }
    }
  } catch (...) {
    // A failing user or handler leaves the form hidden rather than shown, so a later ShowModal
    // does not throw error 400.
    if (state_ == WindowState::kShown) state_ = WindowState::kHidden;
    throw;
  }
}

void Form::SelectOption(tolvane::forms::OptionButton& button) {
  // All option buttons of a form act as one group: the given one becomes selected and every other
  // is cleared.
  for (auto& c : controls_)
    if (auto* option = dynamic_cast<tolvane::forms::OptionButton*>(c.get()))
      option->selected_ = option == &button;
}

void Form::RunClickHandler(const std::string& control) {
  auto it = handlers_.find(control);
  if (it == handlers_.end() || !it->second) return;
  const auto fn = it->second;  // the handler may replace itself
  const std::string what = layout_.name + "." + control + "_Click";
  // Anything that escapes CallAndReport is reported as a host failure named after the _Click
  // routine, so a handler's exception never leaves Press.
  try {
    host::CallAndReport(fn, what);
  } catch (...) {
    host::ReportFailedCall(host::Error::HostFailure(what, "unknown exception"));
  }
}

void Form::BeginAction(bool typing) {
  // Any action on a form that is not shown fails with an error naming the dialog.
  if (state_ != WindowState::kShown) Fail("is not shown");
  ++actions_;
  // Typing keeps typed_, so consecutive TypeText calls continue one search; any other action
  // clears it in every combo box.
  if (typing) return;
  for (auto& c : controls_)
    if (auto* combo = dynamic_cast<tolvane::forms::ComboBox*>(c.get())) combo->ResetTypeAhead();
}

tolvane::forms::ComboBox& Form::ComboFor(const std::string& combo) {
  // An empty name picks the first combo box in layout order. Fail never returns, so no return is
  // needed after it.
  if (!combo.empty()) return Get<tolvane::forms::ComboBox>(combo, "combo box");
  for (auto& c : controls_)
    if (auto* box = dynamic_cast<tolvane::forms::ComboBox*>(c.get())) return *box;
  Fail("has no combo box");
}

void Form::ChooseEntry(const std::string& entry, const std::string& combo) {
  // The action is counted before the lookup, so even a choice that throws counts as taken.
  BeginAction();
  ComboFor(combo).SetText(entry);
}

void Form::TypeText(const std::string& chars, const std::string& combo) {
  // Each character refines the same search, and a later TypeText call continues it unless another
  // action came in between.
  BeginAction(/*typing=*/true);
  auto& box = ComboFor(combo);
  for (char c : chars) box.TypeChar(c);
}

void Form::PauseTyping() {
  BeginAction();
}

void Form::SetCheck(const std::string& box, bool checked) {
  BeginAction();
  Get<tolvane::forms::CheckBox>(box, "check box").SetValue(checked);
}

void Form::Press(const std::string& button) {
  BeginAction();
  // By name, then by caption, then either ignoring letter case.
  Control* target = Find(button);
  // Holds the first button whose name or caption matches when letter case is ignored; it is used
  // only when there is no exact name or caption match.
  Control* loose = nullptr;
  const std::string wanted = Lower(button);
  for (const auto& c : controls_) {
    // A control found by exact name may be of any kind. Once a target is set the scan stops, so
    // the first exact caption match wins.
    if (target) break;
    if (!IsButton(c->Kind())) continue;
    const std::string caption = CaptionText(c->Layout().caption);
    // With cmdOK captioned OK, Press("ok") finds no name and no exact caption, so loose takes
    // cmdOK because its lowered caption is "ok".
    if (caption == button) target = c.get();
    if (!loose && (Lower(c->Name()) == wanted || Lower(caption) == wanted)) loose = c.get();
  }
  if (!target) target = loose;
  if (!target) Fail("has no button " + Quote(button));
  // A name that belongs to a label, combo box or check box is found by Find and rejected here
  // rather than matched by caption.
  if (!IsButton(target->Kind()))
    Fail("cannot press " + button + ": it is a " + ControlKindName(target->Kind()));
  // The selection is made before the handler runs, so the handler sees this option selected.
  if (auto* option = dynamic_cast<tolvane::forms::OptionButton*>(target)) SelectOption(*option);
  RunClickHandler(target->Name());
}

void Form::PressCloseBox() {
  // The close box counts as an action, unloads the form and runs no handler; ShowModal's loop then
  // ends because the form is no longer shown.
  BeginAction();
  Close();
}

}  // namespace tolvane::forms
